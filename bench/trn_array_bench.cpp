// TrnArray beside std::vector: 10 million appends of an int and of a 16-byte record, and a
// setSize of 10 million elements with a fill value beside resize. The ratio of each pair is
// what matters (the goal: within 1.2x); run scripts/bench and compare the pairs' times.
#include "fluid/util/trn_array.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

// Times pairs of benchmarks that do the same work, one on TrnArray and one on std::vector. Both
// sides build a new container in every iteration and let it go out of scope there, so allocation,
// growth from empty and release are all inside the measured time. The shared count keeps the
// pair's loops and item rates comparable.
constexpr int kCount = 10000000;

struct Record16 {
    int a, b, c, d;
};

void TrnArrayAppendInt(benchmark::State& state) {
    for (auto _ : state) {
        TRNUtils::TrnArray<int> a;
        for (int i = 0; i < kCount; ++i) {
            // No capacity is set beforehand, so the figure includes whatever reallocation and
            // copying the growth to 10 million elements costs.
            a.append(i);
        }
        // Makes the storage pointer an observed value, so the optimiser cannot discard the
        // container and its appends as unused.
        benchmark::DoNotOptimize(a.data);
    }
    state.SetItemsProcessed(state.iterations() * kCount);
}

void VectorPushBackInt(benchmark::State& state) {
    for (auto _ : state) {
        std::vector<int> v;
        for (int i = 0; i < kCount; ++i) {
            v.push_back(i);
        }
        benchmark::DoNotOptimize(v.data());
    }
    state.SetItemsProcessed(state.iterations() * kCount);
}

void TrnArrayAppendRecord16(benchmark::State& state) {
    for (auto _ : state) {
        TRNUtils::TrnArray<Record16> a;
        for (int i = 0; i < kCount; ++i) {
            // The largest field is i + 3 = 10,000,002, well inside int.
            a.append(Record16{i, i + 1, i + 2, i + 3});
        }
        benchmark::DoNotOptimize(a.data);
    }
    state.SetItemsProcessed(state.iterations() * kCount);
}

void VectorPushBackRecord16(benchmark::State& state) {
    for (auto _ : state) {
        std::vector<Record16> v;
        for (int i = 0; i < kCount; ++i) {
            v.push_back(Record16{i, i + 1, i + 2, i + 3});
        }
        benchmark::DoNotOptimize(v.data());
    }
    state.SetItemsProcessed(state.iterations() * kCount);
}

void TrnArraySetSizeFill(benchmark::State& state) {
    const Record16 fill{1, 2, 3, 4};
    for (auto _ : state) {
        TRNUtils::TrnArray<Record16> a;
        // The fill goes in by address here and by reference in the vector's resize; both start
        // from an empty container.
        a.setSize(kCount, &fill);
        benchmark::DoNotOptimize(a.data);
    }
    state.SetItemsProcessed(state.iterations() * kCount);
}

void VectorResizeFill(benchmark::State& state) {
    const Record16 fill{1, 2, 3, 4};
    for (auto _ : state) {
        std::vector<Record16> v;
        v.resize(kCount, fill);
        benchmark::DoNotOptimize(v.data());
    }
    state.SetItemsProcessed(state.iterations() * kCount);
}

} // namespace

BENCHMARK(TrnArrayAppendInt)->Unit(benchmark::kMillisecond);
BENCHMARK(VectorPushBackInt)->Unit(benchmark::kMillisecond);
BENCHMARK(TrnArrayAppendRecord16)->Unit(benchmark::kMillisecond);
BENCHMARK(VectorPushBackRecord16)->Unit(benchmark::kMillisecond);
BENCHMARK(TrnArraySetSizeFill)->Unit(benchmark::kMillisecond);
BENCHMARK(VectorResizeFill)->Unit(benchmark::kMillisecond);
