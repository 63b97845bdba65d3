// Per-sample colour and opacity of the volume shader, beside the same arithmetic written with
// std::exp and a plain array index; and the fast exponential and logarithm beside std::exp and
// logf over the same data.
#include "fluid/volume/fast_math.h"
#include "fluid/volume/volume_shader.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

using namespace TrnVolume;

namespace {

// Measures single-thread throughput of the shader's per-sample lookups and of the fast math
// functions, each against a standard-library loop. The benchmarks draw on one lazily built,
// read-only Data, fetched before the timed loop so that filling it is not measured. Results are
// added into a sum handed to DoNotOptimize, which keeps the compiler from dropping the work.
constexpr int kSamples = 1000000;

struct Data {
    std::vector<SampleResult> samples;
    std::vector<float> transparency;
    std::vector<Color> emission;
    std::vector<float> xs;
    Data() : samples(kSamples), transparency(8000), emission(8000), xs(kSamples) {
        std::mt19937 rng(1);
        std::uniform_real_distribution<float> u(0.0f, 1.0f);
        for (SampleResult& s : samples) {
            s.values[0] = u(rng);
            s.values[2] = u(rng);
        }
        for (int i = 0; i < 8000; ++i) {
            // The table holds logarithms of transmittance, from 0 down to nearly -3, so exp(entry
            // * length) is what passes through and one minus that is the opacity.
            transparency[size_t(i)] = -3.0f * float(i) / 8000.0f;
            emission[size_t(i)] = {float(i) / 8000.0f, 0.5f, 0.25f};
        }
        // This range gives exponentials from about 2e-9 to 148; the logarithm benchmarks take
        // absolute values of the same data.
        std::uniform_real_distribution<float> x(-20.0f, 5.0f);
        for (float& v : xs) {
            v = x(rng);
        }
    }
};

const Data& data() {
    static const Data d;
    return d;
}

void BM_ShaderSample(benchmark::State& state) {
    const Data& d = data();
    VolumeShader s;
    s.flags |= kVolFlagEmission;
    // The shader receives bare pointers with no length; the static Data keeps both tables alive
    // beyond it.
    s.transparencyLut = d.transparency.data();
    s.emissionLut = d.emission.data();
    for (auto _ : state) {
        float sum = 0.0f;
        for (const SampleResult& r : d.samples) {
            Color o, e;
            s.smokeOpacity(o, r, 0.8f);
            s.emissionColor(e, r, 0.8f);
            sum += o.r + e.r;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kSamples);
}
BENCHMARK(BM_ShaderSample);

// The same arithmetic in the plain form: std::exp and a clamped, rounded index.
void BM_PlainSample(benchmark::State& state) {
    const Data& d = data();
    for (auto _ : state) {
        float sum = 0.0f;
        for (const SampleResult& r : d.samples) {
            // A value of 0.99995 rounds to index 8000, one past the end, hence the clamp to 7999.
            const int ti = std::min(7999, std::max(0, int(std::lround(r.values[2] * 8000.0f))));
            const float t = d.transparency[size_t(ti)];
            // A value of 0.5 picks entry 4000, which is -1.5, and gives 1 - exp(-1.2), about 0.70.
            // A zero entry skips the exponential, as its opacity is zero anyway.
            const float o = t != 0.0f ? 1.0f - std::exp(t * 0.8f) : 0.0f;
            const int ei = std::min(7999, std::max(0, int(std::lround(r.values[0] * 8000.0f))));
            Color e = d.emission[size_t(ei)];
            // Written this way round, the test turns NaN into 0 as well as negative values.
            e.r = e.r >= 0.0f ? e.r : 0.0f;
            sum += o + e.r;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kSamples);
}
BENCHMARK(BM_PlainSample);

void BM_FastExp(benchmark::State& state) {
    const Data& d = data();
    for (auto _ : state) {
        float sum = 0.0f;
        for (float x : d.xs) {
            sum += fastExp(x);
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kSamples);
}
BENCHMARK(BM_FastExp);

void BM_StdExp(benchmark::State& state) {
    const Data& d = data();
    for (auto _ : state) {
        float sum = 0.0f;
        for (float x : d.xs) {
            sum += std::exp(x);
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kSamples);
}
BENCHMARK(BM_StdExp);

void BM_FastLog4(benchmark::State& state) {
    const Data& d = data();
    for (auto _ : state) {
        float sum = 0.0f;
        // Four values are used per step. kSamples is a multiple of 4, so no tail is left out and
        // the item count matches the work; keep it so.
        for (size_t i = 0; i + 4 <= d.xs.size(); i += 4) {
            const Float4 in{{std::fabs(d.xs[i]), std::fabs(d.xs[i + 1]), std::fabs(d.xs[i + 2]),
                             std::fabs(d.xs[i + 3])}};
            const Float4 out = fastLog4(in);
            sum += out.v[0] + out.v[1] + out.v[2] + out.v[3];
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kSamples);
}
BENCHMARK(BM_FastLog4);

void BM_Logf(benchmark::State& state) {
    const Data& d = data();
    for (auto _ : state) {
        float sum = 0.0f;
        for (float x : d.xs) {
            sum += std::log(std::fabs(x));
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kSamples);
}
BENCHMARK(BM_Logf);

} // namespace
