// The worker-thread pool beside OpenMP: the latency of dispatching a run to warm threads and
// waiting for it, the throughput of 1e6 tiny items handed out one at a time from a shared
// counter (the pool's parallel-for scheme) against OpenMP's parallel for, and the real
// MultiThreadedFor over items of about 1 and 10 microseconds of work beside OpenMP's
// schedule(dynamic, 1) doing the same items. The pool's one-thread run wakes a worker, so
// OpenMP's one-thread region (run on the caller) has a one-worker counterpart beside it.
//
// OpenMP's wait policy is fixed when its runtime is loaded: unless OMP_WAIT_POLICY is set, the
// program runs its OpenMP cases in a fresh copy of itself with the active policy, then runs
// everything in another with the passive one. Every OpenMP result is labelled with its policy.
#include "core/multi_threaded_for.h"
#include "core/thread_manager.h"

#include <benchmark/benchmark.h>

#if KOVA_BENCH_OPENMP
#include <omp.h>
#endif

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <string>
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

// Work of about `steps` dependent multiply-adds; each item's result is kept, so that none is
// left out, and checked against a run on one thread.
inline float work(int item, int steps) {
    float v = float(item & 1023) * 1e-3f;
    for (int i = 0; i < steps; ++i) {
        v = v * 0.999f + 0.5f;
    }
    return v;
}

// Steps of about 1 and 10 microseconds (a multiply-add chain takes some 4 cycles a step).
constexpr int kStepsOneMicro = 700;
constexpr int kItemsOf(int steps) {
    return steps > kStepsOneMicro ? 2000 : 20000;
}

std::vector<float>& workOutput() {
    static std::vector<float> out(20000);
    return out;
}

bool workChecked(int steps) {
    const int n = kItemsOf(steps);
    for (int i = 0; i < n; ++i) {
        if (workOutput()[size_t(i)] != work(i, steps)) {
            return false;
        }
    }
    return true;
}

class WorkItems : public MultiThreadedFor {
public:
    explicit WorkItems(int steps) : m_steps(steps) {}
    void processItem(int32_t item, std::atomic<int32_t>*, int32_t, int32_t) override {
        workOutput()[size_t(item)] = work(item, m_steps);
    }

private:
    int m_steps;
};

// The tiny items through MultiThreadedFor itself: its own item hand-out, not the counter of a
// job of ours.
class TinyForItems : public MultiThreadedFor {
public:
    explicit TinyForItems(float* out) : m_out(out) {}
    void processItem(int32_t item, std::atomic<int32_t>*, int32_t, int32_t) override {
        m_out[item] = tinyItem(item);
    }

private:
    float* m_out;
};

void BM_ParallelForTinyItems(benchmark::State& state) {
    const int n = int(state.range(0));
    TinyForItems job(output().data());
    MultiThreadedFor::run(&job, &pool(), 1, n, nullptr, 0); // make the threads
    for (auto _ : state) {
        MultiThreadedFor::run(&job, &pool(), kItems, n, nullptr, 0);
        benchmark::ClobberMemory();
    }
    for (int i = 0; i < kItems; ++i) {
        if (output()[size_t(i)] != tinyItem(i)) {
            state.SkipWithError("an item was not processed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}

// state.range(0): threads; range(1): steps an item.
void BM_ParallelForWork(benchmark::State& state) {
    const int n = int(state.range(0));
    const int steps = int(state.range(1));
    WorkItems job(steps);
    MultiThreadedFor::run(&job, &pool(), 1, n, nullptr, 0); // make the threads
    for (auto _ : state) {
        MultiThreadedFor::run(&job, &pool(), kItemsOf(steps), n, nullptr, 0);
        benchmark::ClobberMemory();
    }
    if (!workChecked(steps)) {
        state.SkipWithError("an item was not processed");
    }
    state.SetItemsProcessed(state.iterations() * kItemsOf(steps));
}

void workArgs(benchmark::internal::Benchmark* b) {
    for (int steps : {kStepsOneMicro, 10 * kStepsOneMicro}) {
        for (int threads : {1, 2, 4, 8}) {
            b->Args({threads, steps});
        }
    }
}

BENCHMARK(BM_PoolDispatch)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime();
BENCHMARK(BM_ParallelForWork)->Apply(workArgs)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParallelForTinyItems)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime();
BENCHMARK(BM_PoolTinyItems)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

#if KOVA_BENCH_OPENMP

const char* waitPolicy() {
    const char* policy = std::getenv("OMP_WAIT_POLICY");
    return policy ? policy : "default";
}

void BM_OmpDispatch(benchmark::State& state) {
    const int n = int(state.range(0));
    state.SetLabel(waitPolicy());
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
    state.SetLabel(waitPolicy());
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
    state.SetLabel(waitPolicy());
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

void BM_OmpWorkDynamic1(benchmark::State& state) {
    const int n = int(state.range(0));
    const int steps = int(state.range(1));
    const int items = kItemsOf(steps);
    state.SetLabel(waitPolicy());
    float* out = workOutput().data();
    for (auto _ : state) {
#pragma omp parallel for schedule(dynamic, 1) num_threads(n)
        for (int i = 0; i < items; ++i) {
            out[i] = work(i, steps);
        }
        benchmark::ClobberMemory();
    }
    if (!workChecked(steps)) {
        state.SkipWithError("an item was not processed");
    }
    state.SetItemsProcessed(state.iterations() * items);
}

// At one thread OpenMP runs the region on the caller, while the pool hands it to a worker and
// waits: the like-for-like figure for the pool's one-thread run is a region whose work goes to
// one other thread while the caller only waits at the region's end.
void BM_OmpDispatchOneWorker(benchmark::State& state) {
    state.SetLabel(waitPolicy());
    omp_set_dynamic(0);
    std::atomic<int> sink{0};
    for (auto _ : state) {
#pragma omp parallel num_threads(2)
        {
            if (omp_get_thread_num() == 1) {
                sink.fetch_add(0, std::memory_order_relaxed);
            }
        }
    }
    benchmark::DoNotOptimize(sink.load());
}

BENCHMARK(BM_OmpDispatch)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime();
BENCHMARK(BM_OmpDispatchOneWorker)->UseRealTime();
BENCHMARK(BM_OmpWorkDynamic1)->Apply(workArgs)->UseRealTime()->Unit(benchmark::kMillisecond);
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

int main(int argc, char** argv) {
    // The arguments as given: Initialize takes its own flags out of argv.
    const std::vector<std::string> given(argv, argv + argc);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
#if KOVA_BENCH_OPENMP
    // OpenMP reads its wait policy when the program is loaded, so each policy needs a program
    // of its own: the active one runs the OpenMP cases in a child, then the program starts
    // afresh with the passive one for everything.
    if (!std::getenv("OMP_WAIT_POLICY")) {
        auto execWith = [&](const char* policy, const std::string* filter) {
            setenv("OMP_WAIT_POLICY", policy, 1);
            std::vector<std::string> args = given;
            if (filter) {
                args.push_back("--benchmark_filter=" + *filter);
                // The child's results go to a file of their own: the passive run that follows
                // would write over a shared one.
                const std::string out = "--benchmark_out=";
                for (std::string& a : args) {
                    if (a.compare(0, out.size(), out) == 0) {
                        a += std::string(".") + policy;
                    }
                }
            }
            std::vector<char*> pointers;
            for (std::string& a : args) {
                pointers.push_back(a.data());
            }
            pointers.push_back(nullptr);
            execv("/proc/self/exe", pointers.data());
        };
        // The child runs the OpenMP cases only: all, or those of a filter that names them.
        const std::string filter = benchmark::GetBenchmarkFilter();
        const bool everything = filter.empty() || filter == "." || filter == "all";
        if (everything || filter.find("Omp") != std::string::npos) {
            const std::string ompOnly = everything ? "Omp" : filter;
            const pid_t child = fork();
            if (child == 0) {
                execWith("active", &ompOnly);
                std::_Exit(127);
            }
            if (child > 0) {
                int status = 0;
                waitpid(child, &status, 0);
            }
        }
        execWith("passive", nullptr);
        // Without a fresh program the cases run under the policy OpenMP started with.
    }
#endif
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
