// The worker-thread pool beside OpenMP: the latency of dispatching a run to warm threads and
// waiting for it, and the throughput of 1e6 tiny items handed out one at a time from a shared
// counter (the pool's parallel-for scheme) against OpenMP's parallel for.
#include "core/thread_manager.h"

#include <benchmark/benchmark.h>

#if KOVA_BENCH_OPENMP
#include <omp.h>
#endif

#include <atomic>
#include <cmath>
#include <vector>

using namespace KUtils;

namespace {

constexpr int kItems = 1000000;

WinThreadManager& pool() {
    static WinThreadManager manager(nullptr);
    return manager;
}

class EmptyJob : public MultiThreaded {
public:
    int32_t run(std::atomic<int32_t>*, std::atomic<int32_t>*, int32_t, int32_t) override {
        return 0;
    }
};

inline float tinyItem(int i) {
    return std::sqrt(float(i)) * 0.5f + 1.0f;
}

// One item at a time from a shared counter, as the parallel-for jobs take them.
class TinyItems : public MultiThreaded {
public:
    explicit TinyItems(float* out) : m_out(out) {}
    void reset() { m_next.store(0, std::memory_order_relaxed); }
    int32_t run(std::atomic<int32_t>* stop, std::atomic<int32_t>* items, int32_t,
                int32_t) override {
        while (stop->load(std::memory_order_relaxed) == 0) {
            int i = m_next.fetch_add(1, std::memory_order_relaxed);
            if (i >= kItems) {
                break;
            }
            m_out[i] = tinyItem(i);
            items->store(items->load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        }
        return stop->load(std::memory_order_relaxed);
    }

private:
    float* m_out;
    std::atomic<int> m_next{0};
};

std::vector<float>& output() {
    static std::vector<float> out(kItems);
    return out;
}

void BM_PoolDispatch(benchmark::State& state) {
    const int n = int(state.range(0));
    EmptyJob job;
    pool().run(n, &job, nullptr, 0); // make the threads
    for (auto _ : state) {
        benchmark::DoNotOptimize(pool().run(n, &job, nullptr, 0));
    }
}

void BM_PoolTinyItems(benchmark::State& state) {
    const int n = int(state.range(0));
    TinyItems job(output().data());
    pool().run(n, &job, nullptr, 0);
    for (auto _ : state) {
        job.reset();
        pool().run(n, &job, nullptr, 0);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}

BENCHMARK(BM_PoolDispatch)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime();
BENCHMARK(BM_PoolTinyItems)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

#if KOVA_BENCH_OPENMP

void BM_OmpDispatch(benchmark::State& state) {
    const int n = int(state.range(0));
    omp_set_dynamic(0);
    std::atomic<int> sink{0};
    for (auto _ : state) {
#pragma omp parallel num_threads(n)
        { sink.fetch_add(0, std::memory_order_relaxed); }
    }
    benchmark::DoNotOptimize(sink.load());
}

void BM_OmpTinyItemsDynamic1(benchmark::State& state) {
    const int n = int(state.range(0));
    float* out = output().data();
    for (auto _ : state) {
#pragma omp parallel for schedule(dynamic, 1) num_threads(n)
        for (int i = 0; i < kItems; ++i) {
            out[i] = tinyItem(i);
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}

void BM_OmpTinyItemsStatic(benchmark::State& state) {
    const int n = int(state.range(0));
    float* out = output().data();
    for (auto _ : state) {
#pragma omp parallel for schedule(static) num_threads(n)
        for (int i = 0; i < kItems; ++i) {
            out[i] = tinyItem(i);
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}

BENCHMARK(BM_OmpDispatch)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime();
BENCHMARK(BM_OmpTinyItemsDynamic1)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OmpTinyItemsStatic)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

#endif

} // namespace
