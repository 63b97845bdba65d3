// The glass BSDFs' refraction per ray: the sharp and the glossy glass (getNewContext, which
// refracts, then setupContext, which aims the ray) over 10^6 ray directions, beside a plain
// Snell refraction with Fresnel-free transmission written here after pbrt-v4's Refract; the
// goal is at most 1.5 x its time per ray.
#include "platform/kova/render/renderer.h"
#include "platform/kova/render/thread_data.h"
#include "platform/kova/render/trace_scene.h"
#include "shader/bsdf/glass_brdf.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

using namespace KUtils;

constexpr int kRays = 1000000;

const std::vector<Vector>& rays() {
    static const std::vector<Vector> r = [] {
        std::vector<Vector> out;
        std::mt19937 rng(5);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        while (int(out.size()) < kRays) {
            Vector v(u(rng), u(rng), -std::fabs(u(rng)) - 0.05f);
            out.push_back(v * (1.0f / std::sqrt(dot(v, v))));
        }
        return out;
    }();
    return r;
}

// pbrt-v4's Refract: wi towards the viewer, n on its side, eta = n_t / n_i.
bool refractPlain(const Vector& wi, Vector n, float eta, Vector& wt) {
    float cosI = dot(n, wi);
    if (cosI < 0.0f) {
        eta = 1.0f / eta;
        cosI = -cosI;
        n = -n;
    }
    const float sin2I = std::max(0.0f, 1.0f - cosI * cosI);
    const float sin2T = sin2I / (eta * eta);
    if (sin2T >= 1.0f) {
        return false;
    }
    const float cosT = std::sqrt(1.0f - sin2T);
    wt = -wi * (1.0f / eta) + n * (cosI / eta - cosT);
    return true;
}

void BM_PlainSnell(benchmark::State& state) {
    const std::vector<Vector>& r = rays();
    for (auto _ : state) {
        Vector sum;
        for (const Vector& d : r) {
            Vector t;
            if (refractPlain(-d, {0, 0, 1}, 1.5f, t)) {
                sum = sum + t;
            }
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kRays);
}

void glassRays(benchmark::State& state, float glossiness) {
    TraceScene scene;
    scene.commit();
    KovaRenderer renderer(scene);
    renderer.settings.maxDepth = 8;
    KovaThreadData td(0, 0);
    KovaContext* ctx = td.acquireContext(false);
    ctx->init(&td, &renderer);
    ctx->shadingNormal = ctx->baseNormal = ctx->geomNormal = Vector(0, 0, 1);
    ctx->rayFlags = kRayCamera;
    GlossyGlassBRDF g;
    GlassParams p;
    g.init(*ctx, {1, 1, 1}, {}, p);
    g.setGlossy(glossiness, 1);
    const std::vector<Vector>& r = rays();
    for (auto _ : state) {
        Vector sum;
        for (const Vector& d : r) {
            ctx->rayDir = d;
            int id = 0;
            KovaContext* nc = g.getNewContext(*ctx, id, 0);
            if (nc) {
                g.setupContext(*ctx, *nc, 0.5f, 0);
                sum = sum + nc->rayDir;
                ctx->releaseContext(nc);
            }
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kRays);
    td.releaseContext(ctx);
}

void BM_SharpGlass(benchmark::State& state) {
    glassRays(state, 1.0f);
}

void BM_GlossyGlass(benchmark::State& state) {
    glassRays(state, 0.8f);
}

BENCHMARK(BM_PlainSnell)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SharpGlass)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GlossyGlass)->Unit(benchmark::kMillisecond);

} // namespace
