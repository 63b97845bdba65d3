// The cosine spectrum: forward and backward transforms of 64^3 and 128^3 grids at 1 and 8
// threads, beside FFTW3's REDFT10 / REDFT01 plans (DCT-II and DCT-III) on the same data when
// FFTW is installed; and a whole spectrum smoothing pass (forward, table filter, backward).
#include "fluid/util/trn_parallel.h"
#include "fluid/volume/cos_spectrum.h"
#include "platform/kova/memory_tracker.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#ifdef KOVA_BENCH_FFTW
#include <fftw3.h>
#endif

namespace {

using TRNUtils::CosSpectrum;

struct Pool {
    KUtils::WinThreadManager manager{KUtils::getGlobalMemoryTracker()};
    Pool() { TRNUtils::setGlobalThreadManager(&manager); }
};

std::vector<float> grid(int n) {
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> u(-1, 1);
    std::vector<float> v(size_t(n) * n * n);
    for (float& x : v) {
        x = u(rng);
    }
    return v;
}

void BM_CosSpectrum(benchmark::State& state) {
    static Pool pool;
    const int n = int(state.range(0));
    const int dir = state.range(2) ? -1 : 1;
    const std::vector<float> v = grid(n);
    CosSpectrum<3> s;
    const int size[3] = {n, n, n};
    for (auto _ : state) {
        state.PauseTiming();
        TRNUtils::sizeSpectrum(s, size);
        std::copy(v.begin(), v.end(), s.data);
        state.ResumeTiming();
        TRNUtils::transformSpectrum(s, dir, int(state.range(1)));
    }
    state.SetLabel(dir == 1 ? "forward" : "backward");
}
BENCHMARK(BM_CosSpectrum)
    ->ArgsProduct({{64, 128}, {1, 8}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_SmoothingPass(benchmark::State& state) {
    static Pool pool;
    const int n = int(state.range(0));
    const std::vector<float> v = grid(n);
    std::vector<float> out(v.size());
    CosSpectrum<3> s;
    const int size[3] = {n, n, n};
    for (auto _ : state) {
        TRNUtils::loadSpectrum(s, v.data(), size, 1);
        TRNUtils::filterTable(s);
        TRNUtils::unloadSpectrum(s, out.data(), size, 1);
    }
}
BENCHMARK(BM_SmoothingPass)->Arg(128)->Unit(benchmark::kMillisecond)->UseRealTime();

#ifdef KOVA_BENCH_FFTW
void BM_FftwDct(benchmark::State& state) {
    const int n = int(state.range(0));
    const bool backward = state.range(2) != 0;
    static const bool threaded = fftwf_init_threads() != 0;
    (void)threaded;
    fftwf_plan_with_nthreads(int(state.range(1)));
    std::vector<float> v = grid(n), out(v.size());
    fftwf_plan plan =
        fftwf_plan_r2r_3d(n, n, n, v.data(), out.data(), backward ? FFTW_REDFT01 : FFTW_REDFT10,
                          backward ? FFTW_REDFT01 : FFTW_REDFT10,
                          backward ? FFTW_REDFT01 : FFTW_REDFT10, FFTW_ESTIMATE);
    for (auto _ : state) {
        fftwf_execute(plan);
        benchmark::DoNotOptimize(out.data());
    }
    fftwf_destroy_plan(plan);
    state.SetLabel(backward ? "REDFT01" : "REDFT10");
}
BENCHMARK(BM_FftwDct)
    ->ArgsProduct({{64, 128}, {1, 8}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
#endif

} // namespace
