// One shading point of the BSDF family on warm pools: take a closure list, add diffuse members
// (Lambert and Oren-Nayar alternating), evaluate 16 light directions, draw one diffuse ray, give
// the list back; heap calls per cycle are counted (0 once the pools are warm). Beside it, the
// anchor: a plain Lambert and Oren-Nayar written after pbrt-v4's DiffuseBxDF (and pbrt's
// Oren-Nayar), doing the same evaluations and one cosine sample, with no pools or contexts.
// Items per second are cycles per second; the goal is ours at most 1.5 x the anchor's time for
// two members, and a cost linear in the members (1, 4, 16).
#include "platform/kova/render/renderer.h"
#include "platform/kova/render/thread_data.h"
#include "platform/kova/render/trace_scene.h"
#include "platform/kova/valloc_testing.h"
#include "shader/bsdf/closure_list.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

using namespace KUtils;

constexpr float kPi = 3.14159265358979f;

std::vector<Vector> lightDirections() {
    std::vector<Vector> out;
    for (int i = 0; i < 16; ++i) {
        const float z = (float(i) + 0.5f) / 16.0f, phi = 2.39996f * float(i);
        const float r = std::sqrt(1.0f - z * z);
        out.emplace_back(r * std::cos(phi), r * std::sin(phi), z);
    }
    return out;
}

void closureListCycle(benchmark::State& state) {
    const int members = int(state.range(0));
    TraceScene scene;
    scene.commit();
    KovaRenderer renderer(scene);
    KovaThreadData td(0, 0);
    KovaContext* ctx = td.acquireContext(false);
    ctx->init(&td, &renderer);
    ctx->shadingNormal = ctx->baseNormal = ctx->geomNormal = Vector(0, 0, 1);
    ctx->rayDir = Vector(0.0f, 0.6f, -0.8f);
    BSDFPoolSet pools;
    pools.init(1, -1, nullptr);
    const std::vector<Vector> lights = lightDirections();
    Color sum;
    auto cycle = [&] {
        GLSLBSDFList* list = pools.newList(*ctx);
        for (int m = 0; m < members; ++m) {
            ClosureArgs args(*ctx, list, {0.5f, 0.5f, 0.5f});
            pools.addDiffuse(args, (m & 1) ? 0.5f : 0.0f, {1, 1, 1});
        }
        BRDFSampler* b = list->getBRDF(0);
        for (const Vector& l : lights) {
            Color c{1, 1, 1}, u{1, 1, 1};
            const Color e = b->eval(*ctx, l, c, u, 1e18f, kEvalDiffuse);
            sum = {sum.r + e.r, sum.g + e.g, sum.b + e.b};
        }
        int id = 0;
        if (KovaContext* nc = b->getNewContext(*ctx, id, kDrawDiffuse)) {
            sum.r += b->setupContext(*ctx, *nc, 0.37f, kDrawDiffuse);
            ctx->releaseContext(nc);
        }
        pools.giveBack(list, 0);
    };
    for (int i = 0; i < 4; ++i) {
        cycle(); // warm: the blocks and the entry table exist
    }
    const int64_t before = vallocTesting::figures().totalAllocations;
    for (auto _ : state) {
        cycle();
    }
    benchmark::DoNotOptimize(sum);
    state.counters["heap_calls_per_cycle"] = benchmark::Counter(
        double(vallocTesting::figures().totalAllocations - before) / double(state.iterations()));
    state.SetItemsProcessed(state.iterations());
    td.releaseContext(ctx);
}
BENCHMARK(closureListCycle)->Arg(1)->Arg(2)->Arg(4)->Arg(16);

// The anchor: pbrt-style diffuse reflection in a local frame (normal +z).
struct PlainDiffuse {
    float r = 0.5f, a = 1.0f, b = 0.0f;
    bool orenNayar = false;
    float f(const Vector& wo, const Vector& wi) const {
        if (wo.z * wi.z <= 0.0f) {
            return 0.0f;
        }
        if (!orenNayar) {
            return r / kPi;
        }
        const float sinI = std::sqrt(std::max(0.0f, 1.0f - wi.z * wi.z));
        const float sinO = std::sqrt(std::max(0.0f, 1.0f - wo.z * wo.z));
        float maxCos = 0.0f;
        if (sinI > 1e-4f && sinO > 1e-4f) {
            const float cosPhiI = wi.x / sinI, sinPhiI = wi.y / sinI;
            const float cosPhiO = wo.x / sinO, sinPhiO = wo.y / sinO;
            maxCos = std::max(0.0f, cosPhiI * cosPhiO + sinPhiI * sinPhiO);
        }
        float sinAlpha, tanBeta;
        if (std::fabs(wi.z) > std::fabs(wo.z)) {
            sinAlpha = sinO;
            tanBeta = sinI / std::fabs(wi.z);
        } else {
            sinAlpha = sinI;
            tanBeta = sinO / std::fabs(wo.z);
        }
        return r / kPi * (a + b * maxCos * sinAlpha * tanBeta);
    }
    Vector sample(float u1, float u2, float& pdf) const {
        const float rr = std::sqrt(u1), phi = 2.0f * kPi * u2;
        const Vector d(rr * std::cos(phi), rr * std::sin(phi), std::sqrt(1.0f - u1));
        pdf = d.z / kPi;
        return d;
    }
};

void plainDiffuseCycle(benchmark::State& state) {
    const int members = int(state.range(0));
    const std::vector<Vector> lights = lightDirections();
    const Vector wo(0.0f, -0.6f, 0.8f);
    std::vector<PlainDiffuse> bxdfs(static_cast<size_t>(members));
    for (int m = 0; m < members; ++m) {
        if (m & 1) {
            const float s = 0.25f;
            bxdfs[size_t(m)] = {0.5f, 1.0f - 0.5f * s / (s + 0.33f), 0.45f * s / (s + 0.09f), true};
        }
    }
    float sum = 0.0f;
    for (auto _ : state) {
        for (const PlainDiffuse& d : bxdfs) {
            for (const Vector& l : lights) {
                sum += d.f(wo, l) * l.z;
            }
        }
        float pdf = 0.0f;
        sum += bxdfs[0].sample(0.37f, 0.61f, pdf).z * pdf;
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(plainDiffuseCycle)->Arg(1)->Arg(2)->Arg(4)->Arg(16);

} // namespace
