// Render ramps per shading sample: MultiCurve::evaluate over 10 million x values for Linear,
// Spline and Bezier curves of 8 keys, and Gradient::evaluate in modes 1 and 7, beside a plain
// piecewise-linear interpolation over the same keys (one binary search and one lerp a sample).
// Counters: ns per sample, and allocations per call from the allocator stand-in's figures
// (the goal: none). Goals: Linear within 2x of the floor, Spline and Bezier within 10x.
#include "fluid/util/ramps.h"
#include "platform/kova/valloc_testing.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

constexpr int kSamples = 10000000;
constexpr int kKeys = 8;

float keyY(int i) {
    return 0.5f + 0.4f * std::sin(float(i) * 1.3f);
}

IxtRamps::MultiCurve makeCurve(int type) {
    IxtRamps::MultiCurve c;
    for (int i = 0; i < kKeys; ++i) {
        const float x = float(i) / (kKeys - 1), y = keyY(i);
        if (type == IxtRamps::FreeBezier) {
            c.insertPoint(c.pointCount(), IxtRamps::InHandle, x - 0.03f, y);
            c.insertPoint(c.pointCount(), type, x, y);
            c.insertPoint(c.pointCount(), IxtRamps::OutHandle, x + 0.03f, y);
        } else {
            c.insertPoint(c.pointCount(), type, x, y);
        }
    }
    c.rebuildSplines();
    return c;
}

void setCounters(benchmark::State& state, int64_t allocationsBefore) {
    const int64_t allocations =
        KUtils::vallocTesting::figures().totalAllocations - allocationsBefore;
    state.counters["ns_per_sample"] =
        benchmark::Counter(double(state.iterations()) * kSamples,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["allocations_per_call"] =
        double(allocations) / (double(state.iterations()) * kSamples);
}

void Curve(benchmark::State& state) {
    const IxtRamps::MultiCurve c = makeCurve(int(state.range(0)));
    const int64_t before = KUtils::vallocTesting::figures().totalAllocations;
    for (auto _ : state) {
        float sum = 0;
        for (int i = 0; i < kSamples; ++i) {
            sum += c.evaluate(float(i) * (1.0f / kSamples), 0);
        }
        benchmark::DoNotOptimize(sum);
    }
    setCounters(state, before);
    state.SetLabel(state.range(0) == 1 ? "Linear" : state.range(0) == 3 ? "Spline" : "Bezier");
}

void GradientModes(benchmark::State& state) {
    IxtRamps::Gradient g;
    for (int i = 0; i < kKeys; ++i) {
        const float c[3] = {keyY(i), keyY(i + 3), keyY(i + 5)};
        g.addKey(float(i) / (kKeys - 1), c);
    }
    g.mode = int(state.range(0));
    const int64_t before = KUtils::vallocTesting::figures().totalAllocations;
    for (auto _ : state) {
        float sum = 0, c[3];
        for (int i = 0; i < kSamples; ++i) {
            g.evaluate(float(i) * (1.0f / kSamples), c);
            sum += c[0];
        }
        benchmark::DoNotOptimize(sum);
    }
    setCounters(state, before);
}

// The floor: a binary search over the keys and one lerp.
void PiecewiseLinearFloor(benchmark::State& state) {
    std::vector<float> xs(kKeys), ys(kKeys);
    for (int i = 0; i < kKeys; ++i) {
        xs[size_t(i)] = float(i) / (kKeys - 1);
        ys[size_t(i)] = keyY(i);
    }
    const int64_t before = KUtils::vallocTesting::figures().totalAllocations;
    for (auto _ : state) {
        float sum = 0;
        for (int i = 0; i < kSamples; ++i) {
            const float x = float(i) * (1.0f / kSamples);
            const auto it = std::upper_bound(xs.begin() + 1, xs.end() - 1, x);
            const size_t k = size_t(it - xs.begin()) - 1;
            const float t = (x - xs[k]) / (xs[k + 1] - xs[k]);
            sum += ys[k] + t * (ys[k + 1] - ys[k]);
        }
        benchmark::DoNotOptimize(sum);
    }
    setCounters(state, before);
}

} // namespace

BENCHMARK(PiecewiseLinearFloor)->Unit(benchmark::kMillisecond);
BENCHMARK(Curve)
    ->Arg(IxtRamps::Linear)
    ->Arg(IxtRamps::Spline)
    ->Arg(IxtRamps::FreeBezier)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(GradientModes)->Arg(1)->Arg(7)->Unit(benchmark::kMillisecond);
