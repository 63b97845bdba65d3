// The hair BSDF's costs: eval's specular lobes by the four-lane path (evalHairLobes with the
// cached normalisations) and setupContext's draws, each over 10^6 direction pairs, beside the
// same three lobes written plainly here (std::asin, std::acos and std::exp one value at a time,
// the same cached normalisations); the goal is the four-lane path at least 1.5 x faster. Also the
// cold build of the three tables (250,000 lobe evaluations) and the first fill of one cache cell
// (10,000 evaluations), in milliseconds.
#include "platform/kova/render/renderer.h"
#include "platform/kova/render/thread_data.h"
#include "platform/kova/render/trace_scene.h"
#include "shader/bsdf/hair_bsdf.h"
#include "shader/bsdf/hair_tables.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace {

using namespace KUtils;

constexpr int kPairs = 1000000;
constexpr float kPi = 3.14159265358979f;
constexpr float kS[4] = {0.3f, 0.45f, 0.4f, 0.55f};

struct Pairs {
    std::vector<Vector> wi, wo;
    Vector tangent = Vector(0.0f, 0.0f, 1.0f);
};

const Pairs& pairs() {
    static const Pairs p = [] {
        Pairs out;
        std::mt19937 rng(3);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        auto unitRandom = [&] {
            Vector v;
            do {
                v = Vector(u(rng), u(rng), u(rng));
            } while (dot(v, v) > 1.0f || dot(v, v) < 1e-3f);
            return v * (1.0f / std::sqrt(dot(v, v)));
        };
        // A few views (so the caches are warm after the first pass), many lights.
        Vector views[16];
        for (Vector& v : views) {
            v = unitRandom();
        }
        for (int i = 0; i < kPairs; ++i) {
            out.wi.push_back(unitRandom());
            out.wo.push_back(views[i % 16]);
        }
        return out;
    }();
    return p;
}

float plainGaussian(float s, float x) {
    return s < 1e-6f ? 0.0f : std::exp(-x * x / (2 * s * s)) / (s * 2.5066283f);
}

// The three lobes one value at a time.
HairLobeValues plainLobes(const Vector& wi, const Vector& wo, const Vector& t,
                          const HairLobeTable& pt, const HairLobeTable& tt) {
    HairLobeValues out;
    const float si = dot(wi, t), so = dot(wo, t);
    if (std::fabs(si) > 0.999999f || std::fabs(so) > 0.999999f) {
        return out;
    }
    const Vector pi = wi - t * si, po = t * so - wo;
    const float prod = dot(pi, pi) * dot(po, po);
    const float cphi = prod > 1e-12f ? dot(pi, po) / std::sqrt(prod) : 0.0f;
    const float ti = std::asin(si), tr = std::asin(-so);
    const float th = (ti + tr) / 2, cd = std::cos((tr - ti) / 2);
    const float k = std::sqrt(std::max(1 - si * si, 0.0f)) / (cd * cd);
    const float h = (cphi + 1) / 2, c = h >= 0 && h <= 1 ? std::sqrt(h) : 0.0f;
    const float phi = std::acos(std::clamp(cphi, -1.0f, 1.0f));
    const float n1 = cachedNormR(pt, std::sqrt(kS[0]), so);
    const float n2 = cachedNormR(pt, std::sqrt(kS[1]), so);
    const float n3 = cachedNormTT(tt, std::sqrt(kS[2]), so, std::sqrt(kS[3]));
    out.primary = k * c * plainGaussian(kS[0], th) / n1;
    out.secondary = k * c * plainGaussian(kS[1], th) / n2;
    out.transmission = k * plainGaussian(kS[3], kPi - phi) * plainGaussian(kS[2], th) / n3;
    return out;
}

void hairEvalFourLane(benchmark::State& state) {
    const Pairs& p = pairs();
    const HairTablePointers t = processHairTables();
    float sum = 0;
    for (auto _ : state) {
        for (int i = 0; i < kPairs; ++i) {
            const HairLobeValues v =
                evalHairLobes(p.wi[size_t(i)], p.wo[size_t(i)], p.tangent, t.primary,
                              t.transmission, kS[0], kS[1], kS[2], kS[3]);
            sum += v.primary + v.secondary + v.transmission;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kPairs);
}
BENCHMARK(hairEvalFourLane)->Unit(benchmark::kMillisecond);

void hairEvalPlain(benchmark::State& state) {
    const Pairs& p = pairs();
    const HairTablePointers t = processHairTables();
    float sum = 0;
    for (auto _ : state) {
        for (int i = 0; i < kPairs; ++i) {
            const HairLobeValues v = plainLobes(p.wi[size_t(i)], p.wo[size_t(i)], p.tangent,
                                                *t.primary, *t.transmission);
            sum += v.primary + v.secondary + v.transmission;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kPairs);
}
BENCHMARK(hairEvalPlain)->Unit(benchmark::kMillisecond);

// setupContext's draws for 16 views, 10^6 draws in all.
void hairSetupContext(benchmark::State& state) {
    const Pairs& p = pairs();
    const HairTablePointers t = processHairTables();
    TraceScene scene;
    scene.commit();
    KovaRenderer renderer(scene);
    KovaThreadData td(0, 0);
    KovaContext* ctx = td.acquireContext(false);
    ctx->init(&td, &renderer);
    ctx->shadingNormal = ctx->baseNormal = ctx->geomNormal = Vector(0, 0, 1);
    HairLobeRecord lobes;
    lobes.primaryColor = lobes.secondaryColor = lobes.transmissionColor = {0.2f, 0.2f, 0.2f};
    lobes.glossiness[0] = 1 - kS[0];
    lobes.glossiness[1] = 1 - kS[1];
    lobes.glossiness[2] = 1 - kS[2];
    lobes.glossiness[3] = 1 - kS[3];
    lobes.primaryTable = t.primary;
    lobes.transmissionTable = t.transmission;
    lobes.diffuseTable = t.diffuse;
    const HairRecord hair{{0.2f, 0.2f, 0.2f}, {}, p.tangent};
    HairBSDF h[16];
    for (int v = 0; v < 16; ++v) {
        ctx->rayDir = p.wo[size_t(v)];
        h[v].init(*ctx, hair, lobes);
        h[v].getBRDF(0);
    }
    KovaContext nc;
    float sum = 0;
    for (auto _ : state) {
        for (int i = 0; i < kPairs; ++i) {
            ctx->rayDir = p.wo[size_t(i % 16)];
            nc.sampleSequenceIndex = i;
            sum +=
                h[i % 16].setupContext(*ctx, nc, (float(i) + 0.5f) / kPairs, 2) * nc.spawnWeight.r;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kPairs);
    td.releaseContext(ctx);
}
BENCHMARK(hairSetupContext)->Unit(benchmark::kMillisecond);

void hairTablesCold(benchmark::State& state) {
    for (auto _ : state) {
        HairTableSet set;
        buildHairTables(set);
        benchmark::DoNotOptimize(set.lobe.cdf.get());
    }
}
BENCHMARK(hairTablesCold)->Unit(benchmark::kMillisecond)->Iterations(3);

void hairCacheCellFirstFill(benchmark::State& state) {
    float sum = 0;
    int k = 0;
    for (auto _ : state) {
        HairLobeTable t;
        t.d0 = t.d1 = 50;
        t.d2 = 1;
        t.data = std::make_unique<float[]>(2500);
        sum += cachedNormR(t, 0.5f + 0.001f * float(k++ % 10), 0.3f);
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(hairCacheCellFirstFill)->Unit(benchmark::kMillisecond);

} // namespace
