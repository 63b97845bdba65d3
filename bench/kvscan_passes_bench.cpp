// The scanned material's precomputation passes against plain anchors measured here:
// - BuildInverse of a 256-light table against the same per-cell work over a plain std::thread
//   parallel-for with the same slices (goal: within 1.2×: the runner's turns cost little);
// - the clear-coat spectrum's transform (1024 × 1024) against FFTW's single-precision 2-D
//   complex plan, FFTW_ESTIMATE (goal: within 4×, a scalar radix-2 against a vectorised
//   library), when FFTW is there;
// - CalcPlain of 64 × 16 palette images of 256² against one pass of a plain summation loop over
//   the same pixels (goal: within 1.3×).
#include "core/thread_count.h"
#include "materials/scanned/kvscan/lookup.h"
#include "materials/scanned/kvscan/scan_model.h"
#include "materials/scanned/util/module_log.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#ifdef KOVA_BENCH_FFTW
#include <fftw3.h>
#endif

namespace {

using KovaScan::DataHolder;
using KUtils::Color;
using KUtils::Vector;

// Each cell names the light nearest to it.
void nearestTable(KovaScan::BlendTable& t, const std::vector<Vector>& dirs) {
    t.cellStart.SetSize(KovaScan::kDirectionCells, nullptr, true);
    t.entries.SetSize(KovaScan::kDirectionCells, nullptr, true);
    for (int c = 0; c < KovaScan::kDirectionCells; ++c) {
        // One entry a cell, so cell number and entry number are the same.
        // BM_InverseOverPlainThreads relies on this when it reads entries[i] directly.
        t.cellStart[c] = c;
        const double e = ((c >> 10) + 0.5) * M_PI / 512, f = (c & 1023) * M_PI / 512;
        const Vector d{float(std::cos(f) * std::cos(e)), float(std::sin(f) * std::cos(e)),
                       float(std::sin(e))};
        int best = 0;
        // Starting at 1 lets a list of one direction work, as the view table needs: the loop is
        // skipped and entry 0 wins. On a tie the lower index stays.
        for (int i = 1; i < int(dirs.size()); ++i) {
            if (dot(dirs[size_t(i)], d) > dot(dirs[size_t(best)], d)) {
                best = i;
            }
        }
        // The single entry carries the full weight. The 8-bit index just reaches the last of 256
        // lights, 255, so a larger set would wrap.
        t.entries[c] = KovaScan::WTBL{65000, uint8_t(best), 0};
    }
}

// Builds the 256-light scan once, for both inverse benchmarks. They rewrite its tables in place,
// so each has to call clearTables before a build.
DataHolder& lights256() {
    static std::unique_ptr<DataHolder> holder = [] {
        KovaScan::setLogFilePath(nullptr);
        auto h = std::make_unique<DataHolder>();
        std::vector<Vector> dirs;
        for (int ring = 0; ring < 8; ++ring) {
            for (int a = 0; a < 32; ++a) {
                const double t = std::cos((5 + 10 * ring) * M_PI / 180), s = std::sqrt(1 - t * t);
                // Each ring is turned 5° further than the one below it, so lights of neighbouring
                // rings don't share an azimuth. Ring 1, light 0 sits at 5°, ring 2, light 0 at
                // 10°.
                const double p = (a * 360.0 / 32 + ring * 5) * M_PI / 180;
                dirs.push_back({float(std::cos(p) * s), float(std::sin(p) * s), float(t)});
            }
        }
        h->lightCount = 256;
        h->lights.SetSize(256, nullptr, true);
        for (int i = 0; i < 256; ++i) {
            h->lights[i] = KovaScan::LightInfo{dirs[size_t(i)], 1, 0, 0};
        }
        h->views.SetSize(1, nullptr, true);
        h->views[0] = Vector{0, 0, 1};
        nearestTable(h->lightBlendTable, dirs);
        nearestTable(h->viewBlendTable, {Vector{0, 0, 1}});
        // One shot more than there are lights; each holds a single one-pixel image whose red rises
        // with the index, from 0.2 at shot 0 to 0.455 at shot 255.
        h->lightShots.SetSize(257);
        for (int i = 0; i < 257; ++i) {
            h->lightShots[i].images.SetSize(1);
            h->lightShots[i].images[0].SetSize(1, 1, false);
            h->lightShots[i].images[0].data[0] = Color{0.2f + 0.001f * i, 0.3f, 0.4f};
        }
        // This first build also has to come before the anchor runs: the anchor writes into
        // transferColors and lightProbabilityBuffer without sizing them.
        h->BuildInverse();
        return h;
    }();
    return *holder;
}

// Empties the per-light inverse tables. The anchor appends to them with Add, so without this each
// iteration would pile its pairs on top of the last one's.
void clearTables(DataHolder& h) {
    for (int j = 0; j < h.lightCount; ++j) {
        h.lightShots[j].inverseTable.SetSize(0);
    }
}

void BM_BuildInverse(benchmark::State& state) {
    DataHolder& h = lights256();
    for (auto _ : state) {
        clearTables(h);
        h.BuildInverse();
        benchmark::DoNotOptimize(h.lightProbabilityBuffer.data);
    }
}
// Real time, because the benchmark's default CPU time covers the calling thread and would miss
// work done on others.
BENCHMARK(BM_BuildInverse)->Unit(benchmark::kMillisecond)->UseRealTime();

// The anchor: the transfer colours, the per-cell work and the ordered merge, over std::thread.
void BM_InverseOverPlainThreads(benchmark::State& state) {
    DataHolder& h = lights256();
    const int n = h.lightCount, J = KUtils::getNumThreads();
    for (auto _ : state) {
        clearTables(h);
        // 256 × 256 = 65,536 lookups run on the calling thread before a worker starts, so the
        // workers never see these colours change.
        for (int i = 0; i < n; ++i) {
            for (int j = 0; j < n; ++j) {
                Color c;
                h.sampleDeterministic(c, 0, 0, h.lights[i].direction, h.lights[j].direction,
                                      0x10000u, nullptr, 0);
                h.lightShots[i].transferColors[j] = c;
            }
        }
        // One set of lists for each thread, sized before the threads start. A worker only resizes
        // and fills its own slot, so no lock is needed.
        std::vector<std::vector<std::vector<KovaScan::PAIR>>> local(static_cast<size_t>(J));
        std::vector<std::thread> threads;
        for (int t = 0; t < J; ++t) {
            // t is captured by value, since the loop changes it while the thread is running; the
            // rest is captured by reference and outlives the joins.
            threads.emplace_back([&, t] {
                // Slice t ends where slice t + 1 starts, so the cells are covered once even when J
                // doesn't divide them: 10 cells over 3 threads give 0-3, 3-6 and 6-10. The 64-bit
                // product can't overflow.
                const int64_t first = int64_t(t) * KovaScan::kDirectionCells / J;
                const int64_t end = int64_t(t + 1) * KovaScan::kDirectionCells / J;
                auto& lists = local[size_t(t)];
                lists.resize(size_t(n));
                float p[KovaScan::kLightCdfSize];
                for (int64_t i = first; i < end; ++i) {
                    const float e = float(i >> 10) * float(M_PI / 512);
                    const float f = float(i & 1023) * float(M_PI / 512);
                    // The cell's weight shrinks with the cosine of its elevation, so cells near
                    // the pole count for less than those at the horizon.
                    const float w =
                        (2.0f * std::cos(e) * 0.006135923f - std::sin(e) * 1.8824774e-5f) / 2048;
                    const KovaScan::WTBL& entry = h.lightBlendTable.entries[int(i)];
                    lists[entry.index].push_back({float(entry.weight) * w, int32_t(i)});
                    h.lightCdf(
                        Vector{std::cos(f) * std::cos(e), std::sin(f) * std::cos(e), std::sin(e)},
                        p);
                    // Row i of the buffer, n values long. Slices don't overlap, so no two threads
                    // write the same row.
                    uint16_t* out = h.lightProbabilityBuffer.data + i * n;
                    for (int l = 0; l < n; ++l) {
                        // Scaled to 16 bits with truncation: 0.5 is stored as 32767, and 1 as
                        // 65534, which still fits.
                        out[l] = uint16_t(p[l] * 65534.9f);
                    }
                }
            });
        }
        // All workers must have finished before the merge reads their lists.
        for (std::thread& t : threads) {
            t.join();
        }
        // Merging in thread order keeps each light's pairs in rising cell order, as a single
        // thread would have added them, whatever order the threads finished in.
        for (int t = 0; t < J; ++t) {
            for (int l = 0; l < n; ++l) {
                for (const KovaScan::PAIR& p : local[size_t(t)][size_t(l)]) {
                    h.lightShots[l].inverseTable.Add(p);
                }
            }
        }
        benchmark::DoNotOptimize(h.lightProbabilityBuffer.data);
    }
}
BENCHMARK(BM_InverseOverPlainThreads)->Unit(benchmark::kMillisecond)->UseRealTime();

// The fixed seed gives both transforms the same 1024 × 1024 complex values.
std::vector<KovaScan::PointF> spectrumInput() {
    std::vector<KovaScan::PointF> v(size_t(1024) * 1024);
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-1, 1);
    for (KovaScan::PointF& p : v) {
        p = KovaScan::PointF{u(rng), u(rng)};
    }
    return v;
}

void BM_SpectrumTransform(benchmark::State& state) {
    KovaScan::setLogFilePath(nullptr);
    const std::vector<KovaScan::PointF> input = spectrumInput();
    KovaScan::CplxSpectrum2 s;
    // The sizes are set before allocate, and the buffer is then reused by all iterations.
    s.setSizes(1024, 1024);
    s.allocate();
    for (auto _ : state) {
        state.PauseTiming();
        // Transform works in place, so the input is put back before each run, with the clock
        // stopped; otherwise an iteration would transform the last one's output.
        std::memcpy(static_cast<void*>(s.data), input.data(), input.size() * sizeof(input[0]));
        state.ResumeTiming();
        s.Transform(-1);
        benchmark::DoNotOptimize(s.data);
    }
}
BENCHMARK(BM_SpectrumTransform)->Unit(benchmark::kMillisecond)->UseRealTime();

#ifdef KOVA_BENCH_FFTW
void BM_FftwPlan2d(benchmark::State& state) {
    const std::vector<KovaScan::PointF> input = spectrumInput();
    // FFTW's own allocator aligns the buffer for its vector code; it has to be given back with
    // fftwf_free.
    fftwf_complex* a = fftwf_alloc_complex(input.size());
    // The same pointer for input and output makes this an in-place transform. The plan is made
    // once, outside the timed loop, and is tied to this buffer.
    fftwf_plan plan = fftwf_plan_dft_2d(1024, 1024, a, a, FFTW_BACKWARD, FFTW_ESTIMATE);
    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(a, input.data(), input.size() * sizeof(input[0]));
        state.ResumeTiming();
        fftwf_execute(plan);
        benchmark::DoNotOptimize(a);
    }
    fftwf_destroy_plan(plan);
    fftwf_free(a);
}
BENCHMARK(BM_FftwPlan2d)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

// 64 lights by 16 views of 256 × 256 pixels, built once and read by both summing benchmarks, so
// they go over the same 67,108,864 pixels.
DataHolder& plainImages() {
    static std::unique_ptr<DataHolder> holder = [] {
        KovaScan::setLogFilePath(nullptr);
        auto h = std::make_unique<DataHolder>();
        h->lightCount = 64;
        h->lights.SetSize(64, nullptr, true);
        for (int i = 0; i < 64; ++i) {
            h->lights[i] = KovaScan::LightInfo{Vector{0, 0, 1}, 1, 0, 0};
        }
        h->views.SetSize(16, nullptr, true);
        h->lightShots.SetSize(64);
        std::mt19937 rng(9);
        for (int i = 0; i < 64; ++i) {
            h->lightShots[i].images.SetSize(16);
            for (int v = 0; v < 16; ++v) {
                KovaScan::Img& img = h->lightShots[i].images[v];
                // SetSize comes first, for the image's dimensions. Its pixel buffer is then
                // released and replaced by a 256-colour palette; without the vfree that buffer
                // would leak.
                img.SetSize(256, 256, false);
                // A palette image: 256 colours, one index a pixel.
                KUtils::vfree(img.data);
                img.data = KUtils::allocOrNull<Color>(256);
                img.indices = KUtils::allocOrNull<KovaScan::uchar>(256 * 256);
                for (int k = 0; k < 256; ++k) {
                    img.data[k] = Color{k / 255.0f, 0.5f, 0.25f};
                }
                for (int k = 0; k < 256 * 256; ++k) {
                    // Truncation to a byte keeps each index inside the 256-entry palette.
                    img.indices[k] = KovaScan::uchar(rng());
                }
            }
        }
        return h;
    }();
    return *holder;
}

void BM_CalcPlain(benchmark::State& state) {
    DataHolder& h = plainImages();
    for (auto _ : state) {
        h.CalcPlain(false, true);
        benchmark::DoNotOptimize(h.lightShots[0].averageColors.data);
    }
}
BENCHMARK(BM_CalcPlain)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainSummation(benchmark::State& state) {
    DataHolder& h = plainImages();
    for (auto _ : state) {
        Color total{};
        for (int i = 0; i < h.lightShots.count; ++i) {
            for (int v = 0; v < h.lightShots[i].images.count; ++v) {
                const KovaScan::Img& img = h.lightShots[i].images[v];
                Color s{};
                // The loop runs over the pixels, not over data, which has only 256 entries here;
                // each pixel costs an index read and a palette read.
                for (int64_t k = 0; k < img.cells(); ++k) {
                    const Color c = img.data[img.indices[k]];
                    s.r += c.r;
                    s.g += c.g;
                    s.b += c.b;
                }
                total.r += s.r;
            }
        }
        benchmark::DoNotOptimize(total);
    }
}
BENCHMARK(BM_PlainSummation)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
