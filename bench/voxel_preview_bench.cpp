// The voxel preview's cell sampling over a 256^3 grid with smoke, temperature and velocity
// shown: PreviewDataReader::sampleVoxel cell by cell and a row sampler (what the gathering calls;
// also with its four-lane loop alone), cells per second on one thread, beside the physical floor (a
// loop reading the same five dense channels cell by cell and summing them; goal: within 3x of it);
// and the whole gathering of that grid on all threads at downsampling 1 (goal: within 200 ms of
// thread CPU time per thread on a 2-core machine; the counter cpu_ms_per_thread is the process's
// CPU time over the job count, the mean per worker).
#include "core/thread_manager.h"
#include "fluid/cache/frame_data.h"
#include "fluid/cache/testing/frame_builder.h"
#include "fluid/util/preview/preview_cache.h"
#include "fluid/util/trn_parallel.h"
#include "platform/kova/memory_tracker.h"

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cmath>
#include <memory>

namespace {

double processSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto s = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) * 1e-6; };
    return s(u.ru_utime) + s(u.ru_stime);
}

constexpr int kSide = 256;
constexpr int64_t kCells = int64_t(kSide) * kSide * kSide;

struct Pool {
    KUtils::WinThreadManager manager{KUtils::getGlobalMemoryTracker()};
    Pool() { TRNUtils::setGlobalThreadManager(&manager); }
    ~Pool() { TRNUtils::releaseGlobalThreadManager(); }
};

// One frame for the whole program: a smoke ball with a temperature gradient and a swirl.
TorvaneFrameData& frame() {
    static std::unique_ptr<TorvaneFrameData> f = [] {
        auto fr = std::make_unique<TorvaneFrameData>();
        cacheTesting::setSize(*fr, kSide, kSide, kSide);
        const float c = kSide / 2.0f;
        cacheTesting::setDenseChannel(*fr, 2, [c](int x, int y, int z) {
            const float r = std::sqrt((x - c) * (x - c) + (y - c) * (y - c) + (z - c) * (z - c));
            return std::fmax(0.0f, 1.0f - r / c);
        });
        cacheTesting::setDenseChannel(*fr, 1, [](int, int, int z) { return 300.0f + 6.0f * z; });
        cacheTesting::setDenseChannel(*fr, 4, [c](int, int y, int) { return (y - c) * 0.5f; });
        cacheTesting::setDenseChannel(*fr, 5, [c](int x, int, int) { return (c - x) * 0.5f; });
        cacheTesting::setDenseChannel(*fr, 6, [](int, int, int) { return 5.0f; });
        return fr;
    }();
    return *f;
}

TRNUtils::PreviewSettings shown() {
    TRNUtils::PreviewSettings s;
    s.showVelocity = 1;
    s.showRgb = 0;
    s.autoRanges = 0;
    s.autoReduction = 0;
    return s;
}

void BM_SampleVoxel(benchmark::State& state) {
    TRNUtils::PreviewDataReaderFrame reader(&frame());
    reader.settings = shown();
    reader.colours = TRNUtils::getColorConverter();
    reader.load();
    reader.computeWidths();
    int64_t accepted = 0;
    for (auto _ : state) {
        for (int z = 0; z < kSide; ++z) {
            for (int y = 0; y < kSide; ++y) {
                for (int x = 0; x < kSide; ++x) {
                    accepted += reader.sampleVoxel(x, y, z).count;
                }
            }
        }
    }
    benchmark::DoNotOptimize(accepted);
    state.SetItemsProcessed(state.iterations() * kCells);
}
BENCHMARK(BM_SampleVoxel)->Unit(benchmark::kMillisecond)->Iterations(2);

// The gathering's way: one row sampler a job, whole rows 64 cells a call, each cell's
// channel count read as the gathering reads it.
void sampleRows(benchmark::State& state) {
    TRNUtils::PreviewDataReaderFrame reader(&frame());
    reader.settings = shown();
    reader.colours = TRNUtils::getColorConverter();
    reader.load();
    reader.computeWidths();
    int64_t accepted = 0;
    TRNUtils::DepictionRow row;
    for (auto _ : state) {
        const TRNUtils::PreviewDataReader::RowSampler rows(reader);
        for (int z = 0; z < kSide; ++z) {
            for (int y = 0; y < kSide; ++y) {
                for (int x = 0; x < kSide; x += TRNUtils::DepictionRow::kCells) {
                    rows.sample(x, y, z, 1, TRNUtils::DepictionRow::kCells, row);
                    for (int32_t count : row.count) {
                        accepted += count;
                    }
                }
            }
        }
    }
    benchmark::DoNotOptimize(accepted);
    state.SetItemsProcessed(state.iterations() * kCells);
}
void BM_SampleRow(benchmark::State& state) {
    sampleRows(state);
}
BENCHMARK(BM_SampleRow)->Unit(benchmark::kMillisecond)->Iterations(2);

// The same on the four-lane loop alone, as on a processor without AVX2.
void BM_SampleRowFourLanes(benchmark::State& state) {
    TRNUtils::PreviewDataReader::RowSampler::allowWideRows(false);
    sampleRows(state);
    TRNUtils::PreviewDataReader::RowSampler::allowWideRows(true);
}
BENCHMARK(BM_SampleRowFourLanes)->Unit(benchmark::kMillisecond)->Iterations(2);

// The floor: the same five dense channels read cell by cell and summed.
void BM_DenseReadFloor(benchmark::State& state) {
    TorvaneFrameData& f = frame();
    const float* ch[5] = {f.getChannel(1)->values(), f.getChannel(2)->values(),
                          f.getChannel(4)->values(), f.getChannel(5)->values(),
                          f.getChannel(6)->values()};
    double sum = 0.0;
    for (auto _ : state) {
        for (int64_t i = 0; i < kCells; ++i) {
            sum += ch[0][i] + ch[1][i] + ch[2][i] + ch[3][i] + ch[4][i];
        }
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * kCells);
}
BENCHMARK(BM_DenseReadFloor)->Unit(benchmark::kMillisecond)->Iterations(2);

// The whole gathering on all threads at downsampling 1 (a stride of 2).
void BM_GatherAllThreads(benchmark::State& state) {
    Pool pool;
    TRNUtils::PreviewSettings s = shown();
    s.downsampling = 1;
    double cpu = 0.0;
    int64_t n = 0;
    for (auto _ : state) {
        TRNUtils::PreviewDataReaderFrame reader(&frame());
        TRNUtils::PreviewVoxelCache cache;
        const double before = processSeconds();
        benchmark::DoNotOptimize(TRNUtils::updatePreviewCache(s, reader, cache));
        cpu += processSeconds() - before;
        ++n;
    }
    const int threads = KUtils::getDefaultThreadCount();
    state.counters["cpu_ms_per_thread"] = cpu / double(n) * 1000.0 / threads;
    state.SetItemsProcessed(state.iterations() * kCells);
}
BENCHMARK(BM_GatherAllThreads)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

} // namespace
