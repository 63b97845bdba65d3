// TrnParallel beside OpenMP on all the process's processors: an empty pass on warm jobs (beside an
// empty parallel region and the core pool's run of an empty job), a pass over 1,000,000 tiny
// items split into the jobs' ranges (beside a static parallel for), and 100 barriers in a pass
// (beside 100 omp barriers). Goals: the item pass within 1.1x of OpenMP's, an empty pass within
// 20x and a barrier within 10x.
#include "core/thread_manager.h"
#include "fluid/util/trn_parallel.h"
#include "platform/kova/memory_tracker.h"

#include <benchmark/benchmark.h>
#include <omp.h>
#include <sched.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

constexpr int kItems = 1000000;

// The processors this process may run on (a taskset narrows them), as OpenMP counts them.
int threads() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        return CPU_COUNT(&set);
    }
    return int(std::thread::hardware_concurrency());
}

KUtils::WinThreadManager& pool() {
    static KUtils::WinThreadManager manager(KUtils::getGlobalMemoryTracker());
    return manager;
}

std::vector<float>& data() {
    static std::vector<float> d(kItems, 1.0f);
    return d;
}

class Pass : public TRNUtils::TrnParallel {
public:
    using TrnParallel::TrnParallel;
    void work(TRNUtils::Job& job) override {
        if (job.mode == 1) {
            float* d = data().data();
            for (int64_t i = job.start; i < job.end; ++i) {
                d[i] = d[i] * 0.5f + 1.0f;
            }
        } else if (job.mode == 2) {
            for (int b = 0; b < 100; ++b) {
                barrier();
            }
        }
    }
};

Pass& pass() {
    static Pass* p = [] {
        auto* q = new Pass(&pool());
        q->init(threads());
        q->split(kItems);
        return q;
    }();
    return *p;
}

void TrnParallelEmptyPass(benchmark::State& state) {
    Pass& p = pass();
    for (auto _ : state) {
        p.run(0);
    }
}

void OpenMPEmptyRegion(benchmark::State& state) {
    std::atomic<int> n{0};
    for (auto _ : state) {
#pragma omp parallel num_threads(threads())
        { n.fetch_add(0, std::memory_order_relaxed); }
    }
}

class EmptyJob : public KUtils::MultiThreaded {
public:
    int32_t run(std::atomic<int32_t>*, std::atomic<int32_t>*, int32_t, int32_t) override {
        return 0;
    }
};

void CorePoolEmptyRun(benchmark::State& state) {
    EmptyJob job;
    for (auto _ : state) {
        pool().run(threads(), &job, nullptr, 0);
    }
}

void TrnParallelItems(benchmark::State& state) {
    Pass& p = pass();
    for (auto _ : state) {
        p.run(1);
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}

void OpenMPParallelFor(benchmark::State& state) {
    float* d = data().data();
    for (auto _ : state) {
#pragma omp parallel for schedule(static) num_threads(threads())
        for (int i = 0; i < kItems; ++i) {
            d[i] = d[i] * 0.5f + 1.0f;
        }
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}

void TrnParallel100Barriers(benchmark::State& state) {
    Pass& p = pass();
    for (auto _ : state) {
        p.run(2);
    }
}

void OpenMP100Barriers(benchmark::State& state) {
    for (auto _ : state) {
#pragma omp parallel num_threads(threads())
        {
            for (int b = 0; b < 100; ++b) {
#pragma omp barrier
            }
        }
    }
}

} // namespace

BENCHMARK(TrnParallelEmptyPass)->UseRealTime();
BENCHMARK(OpenMPEmptyRegion)->UseRealTime();
BENCHMARK(CorePoolEmptyRun)->UseRealTime();
BENCHMARK(TrnParallelItems)->UseRealTime();
BENCHMARK(OpenMPParallelFor)->UseRealTime();
BENCHMARK(TrnParallel100Barriers)->UseRealTime();
BENCHMARK(OpenMP100Barriers)->UseRealTime();
