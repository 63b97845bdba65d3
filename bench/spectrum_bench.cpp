// The cosine spectrum: forward and backward transforms of 64^3 and 128^3 grids at 1 and 8
// threads, beside FFTW3's REDFT10 / REDFT01 plans (DCT-II and DCT-III) on the same data when
// FFTW is installed; a whole spectrum smoothing pass (forward, table filter, backward); and a
// whole displacement preparation of a 128^3 sphere.
#include "fluid/util/trn_parallel.h"
#include "fluid/volume/cos_spectrum.h"
#include "fluid/volume/volume_shader.h"
#include "platform/kova/memory_tracker.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#ifdef KOVA_BENCH_FFTW
#include <fftw3.h>
#endif

namespace {

using TRNUtils::CosSpectrum;

// Times the cosine transforms, a smoothing pass built on them and the displacement preparation of
// a volume shader. A Pool registers the address of its own member as the global thread manager, so
// it must outlive the work that uses it; the benchmarks that need one keep it as a function-local
// static, built on the first call. Both transform benchmarks take their input from one seeded
// generator, so they see the same numbers. Wall time is reported because the work may run on
// threads whose CPU time the main thread's clock would miss.
struct Pool {
    KUtils::WinThreadManager manager{KUtils::getGlobalMemoryTracker()};
    Pool() { TRNUtils::setGlobalThreadManager(&manager); }
};

// The fixed seed gives the same n*n*n values between -1 and 1 on each call, so runs with different
// thread counts or libraries stay comparable. The first factor is widened to size_t, so the
// product is not formed in int.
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
    // The third argument picks the direction: 0 becomes dir 1 (forward) and 1 becomes dir -1
    // (backward).
    const int dir = state.range(2) ? -1 : 1;
    const std::vector<float> v = grid(n);
    CosSpectrum<3> s;
    const int size[3] = {n, n, n};
    for (auto _ : state) {
        // The transform works on s itself, so the grid is copied in again with the clock stopped;
        // otherwise an iteration would start from the previous result. Sizing comes first because
        // the copy needs s.data to have room.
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
        // The filter has to sit between the two other calls, while s holds the spectrum. The input
        // is const and the result goes to out, so each iteration smooths the same grid.
        TRNUtils::loadSpectrum(s, v.data(), size, 1);
        TRNUtils::filterTable(s);
        TRNUtils::unloadSpectrum(s, out.data(), size, 1);
    }
}
BENCHMARK(BM_SmoothingPass)->Arg(128)->Unit(benchmark::kMillisecond)->UseRealTime();

// A sphere's surface channel (radius - distance) with a constant map 6: the four passes of the
// render-time displacement, seven fields through the spectrum.
class SphereShader : public TrnVolume::VolumeShader {
public:
    explicit SphereShader(int n) {
        const int size[3] = {n, n, n};
        setGridSize(size);
        ChannelSlot& surface = channels[TrnVolume::kSlotSurface];
        surface.allocate(size);
        float* v = surface.values();
        // Values are positive inside the sphere and negative outside. For n = 128, c is 64 and r
        // is 38.4, so voxel (64, 64, 64) gets 38.4 and voxel (0, 0, 0) about -72.5. The write
        // pointer only moves forward, so x must stay the innermost loop and z the outermost.
        const float c = 0.5f * float(n), r = 0.3f * float(n);
        for (int z = 0; z < n; ++z) {
            for (int y = 0; y < n; ++y) {
                for (int x = 0; x < n; ++x) {
                    const float dx = float(x) - c, dy = float(y) - c, dz = float(z) - c;
                    *v++ = r - std::sqrt(dx * dx + dy * dy + dz * dz);
                }
            }
        }
        params.surfLevel = 0.0f;
        params.displ2d = 1;
    }
    bool hasTexmap(int map) const override { return map == TrnVolume::kMapDisplacement; }
    TrnVolume::AColor& evalTexmap(TrnVolume::AColor& out, int, const TrnVolume::Vector&,
                                  const TrnVolume::Vector&) const override {
        out = {1, 1, 1, 1};
        return out;
    }
};

void BM_PrepareDisplacement(benchmark::State& state) {
    static Pool pool;
    SphereShader shader(int(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(shader.prepareDisplacement(true));
    }
    state.SetLabel("default thread count");
}
BENCHMARK(BM_PrepareDisplacement)->Arg(128)->Unit(benchmark::kMillisecond)->UseRealTime();

#ifdef KOVA_BENCH_FFTW
void BM_FftwDct(benchmark::State& state) {
    const int n = int(state.range(0));
    const bool backward = state.range(2) != 0;
    // The static runs the thread setup once per program, ahead of the first plan. The thread count
    // set next applies to plans made after it, so it must precede the planning call.
    static const bool threaded = fftwf_init_threads() != 0;
    (void)threaded;
    fftwf_plan_with_nthreads(int(state.range(1)));
    std::vector<float> v = grid(n), out(v.size());
    // FFTW_ESTIMATE plans without touching the arrays, which is why v can be filled beforehand.
    // The plan keeps both addresses, so neither vector may be resized before it is destroyed.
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
