// The glossy lobes of the BSDF family per direction pair: eval (flags 2, a light of probability
// 1) and one lobe draw of GGXBSDF and CookTorranceBSDF, over a table of pairs; beside them the
// anchors, a plain Trowbridge-Reitz and Beckmann microfacet reflection written after pbrt-v4's
// microfacet distributions (D, Smith's G1 and G, a half vector drawn from D cos(theta_h)) doing
// the same value and draw. Items are pairs; the goal is ours at most 1.5 x the anchor's time
// per pair, and no heap calls (counted) while measuring.
#include "platform/kova/render/renderer.h"
#include "platform/kova/render/thread_data.h"
#include "platform/kova/render/trace_scene.h"
#include "platform/kova/valloc_testing.h"
#include "shader/bsdf/glossy_bsdf.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

using namespace KUtils;

constexpr float kPi = 3.14159265358979f;
constexpr int kPairs = 4096;

struct Pair {
    Vector v, l; // v towards the surface, l away from it
    float u1, u2;
};

const std::vector<Pair>& pairs() {
    static const std::vector<Pair> table = [] {
        std::vector<Pair> out;
        uint32_t s = 12345;
        auto next = [&] {
            s = s * 1664525u + 1013904223u;
            return float(s >> 8) / 16777216.0f;
        };
        for (int i = 0; i < kPairs; ++i) {
            auto dir = [&](float sign) {
                const float z = 0.05f + 0.95f * next(), phi = 2.0f * kPi * next();
                const float r = std::sqrt(1.0f - z * z);
                return Vector(r * std::cos(phi), r * std::sin(phi), sign * z);
            };
            const Vector v = dir(-1.0f), l = dir(1.0f);
            out.push_back({v, l, next(), next()});
        }
        return out;
    }();
    return table;
}

template <class T>
void ourLobe(benchmark::State& state) {
    TraceScene scene;
    scene.commit();
    KovaRenderer renderer(scene);
    KovaThreadData td(0, 0);
    KovaContext* ctx = td.acquireContext(false);
    ctx->init(&td, &renderer);
    ctx->shadingNormal = ctx->baseNormal = ctx->geomNormal = Vector(0, 0, 1);
    ctx->rayDir = Vector(0, 0, -1);
    GlossyLayerArgs a;
    a.colour = {0.8f, 0.8f, 0.8f};
    a.highlightGlossiness = a.reflectionGlossiness = 0.6f;
    a.softenEdge = 0.0f;
    T b;
    if constexpr (std::is_same_v<T, GGXBSDF>) {
        a.samplingVariant = 2;
        b.init(*ctx, a, 2.0f);
    } else {
        b.initGlossyLayer(*ctx, a);
    }
    const std::vector<Pair>& table = pairs();
    float sum = 0.0f;
    const int64_t before = vallocTesting::figures().totalAllocations;
    size_t i = 0;
    for (auto _ : state) {
        const Pair& p = table[i];
        i = (i + 1) & (kPairs - 1);
        ctx->rayDir = p.v;
        Color c{1, 1, 1}, u{1, 1, 1};
        sum += b.eval(*ctx, p.l, c, u, 1.0f, kEvalHighlight).r;
        float density = 1e18f, weight = 1.0f;
        const Vector d = b.sampleDirection(p.u1, p.u2, p.v, density, weight);
        sum += d.z * weight + density;
        benchmark::DoNotOptimize(sum);
    }
    state.counters["heap_calls"] =
        benchmark::Counter(double(vallocTesting::figures().totalAllocations - before));
    state.SetItemsProcessed(state.iterations());
    td.releaseContext(ctx);
}

void ggxLobe(benchmark::State& state) {
    ourLobe<GGXBSDF>(state);
}
void cookTorranceLobe(benchmark::State& state) {
    ourLobe<CookTorranceBSDF>(state);
}
BENCHMARK(ggxLobe);
BENCHMARK(cookTorranceLobe);

// --- the anchors, in the local frame (normal +z), isotropic alpha.

float cos2Theta(const Vector& w) {
    return w.z * w.z;
}
float tan2Theta(const Vector& w) {
    return std::max(0.0f, 1.0f - w.z * w.z) / (w.z * w.z);
}

struct TrowbridgeReitz {
    float alpha;
    float d(const Vector& wm) const {
        const float t2 = tan2Theta(wm);
        if (std::isinf(t2)) {
            return 0.0f;
        }
        const float c4 = cos2Theta(wm) * cos2Theta(wm);
        const float e = t2 / (alpha * alpha);
        return 1.0f / (kPi * alpha * alpha * c4 * (1.0f + e) * (1.0f + e));
    }
    float lambda(const Vector& w) const {
        const float t2 = tan2Theta(w);
        return (std::sqrt(1.0f + alpha * alpha * t2) - 1.0f) / 2.0f;
    }
    float g(const Vector& wo, const Vector& wi) const {
        return 1.0f / (1.0f + lambda(wo) + lambda(wi));
    }
    Vector sampleWm(float u1, float u2) const {
        const float t2 = alpha * alpha * u1 / (1.0f - u1);
        const float c = 1.0f / std::sqrt(1.0f + t2), s = std::sqrt(std::max(0.0f, 1.0f - c * c));
        const float phi = 2.0f * kPi * u2;
        return {s * std::cos(phi), s * std::sin(phi), c};
    }
};

struct Beckmann {
    float alpha;
    float d(const Vector& wm) const {
        const float t2 = tan2Theta(wm);
        if (std::isinf(t2)) {
            return 0.0f;
        }
        const float c4 = cos2Theta(wm) * cos2Theta(wm);
        return std::exp(-t2 / (alpha * alpha)) / (kPi * alpha * alpha * c4);
    }
    float lambda(const Vector& w) const {
        const float a = 1.0f / (alpha * std::sqrt(tan2Theta(w)));
        if (a >= 1.6f) {
            return 0.0f;
        }
        return (1.0f - 1.259f * a + 0.396f * a * a) / (3.535f * a + 2.181f * a * a);
    }
    float g(const Vector& wo, const Vector& wi) const {
        return 1.0f / (1.0f + lambda(wo) + lambda(wi));
    }
    Vector sampleWm(float u1, float u2) const {
        const float t2 = -alpha * alpha * std::log(1.0f - u1);
        const float c = 1.0f / std::sqrt(1.0f + t2), s = std::sqrt(std::max(0.0f, 1.0f - c * c));
        const float phi = 2.0f * kPi * u2;
        return {s * std::cos(phi), s * std::sin(phi), c};
    }
};

template <class D>
void anchor(benchmark::State& state, D dist) {
    const std::vector<Pair>& table = pairs();
    float sum = 0.0f;
    size_t i = 0;
    for (auto _ : state) {
        const Pair& p = table[i];
        i = (i + 1) & (kPairs - 1);
        const Vector wo = -p.v, wi = p.l;
        Vector wm = wo + wi;
        wm = wm * (1.0f / std::sqrt(dot(wm, wm)));
        // f cos(theta_i) of the reflection.
        sum += dist.d(wm) * dist.g(wo, wi) / (4.0f * wo.z);
        // A half vector from D cos(theta_h), the reflection and its pdf.
        const Vector h = dist.sampleWm(p.u1, p.u2);
        const Vector r = h * (2.0f * dot(wo, h)) - wo;
        const float pdf = dist.d(h) * h.z / (4.0f * std::fabs(dot(wo, h)));
        sum += r.z + pdf;
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations());
}

void trowbridgeReitzAnchor(benchmark::State& state) {
    anchor(state, TrowbridgeReitz{0.16f});
}
void beckmannAnchor(benchmark::State& state) {
    anchor(state, Beckmann{0.4f});
}
BENCHMARK(trowbridgeReitzAnchor);
BENCHMARK(beckmannAnchor);

} // namespace
