// The frame list's playback and grid smoothing.
// - BM_LoadReusedFrame/NEAREST: FramePlayback::loadFrame alternating between two frames of a
//   folder of 2,000 native frame files that other playbacks hold, so every call resolves the
//   file and reuses the listed frame (the common viewport redraw); nearest loading (1) lists the
//   folder (kept while the folder is unchanged), exact (0) builds the name. Beside
//   BM_StatResolvedFile, a bare stat of the resolved file (goals: within 10x with nearest
//   loading, within 2x without).
// - BM_MTSmooth beside BM_OpenVDBFilterMean: the smoothing of a 128^3 channel and OpenVDB's
//   tools::Filter::mean (one iteration, width 1) on the same values in a dense-filled grid;
//   reported as a ratio, no goal.
#include "core/thread_manager.h"
#include "fluid/cache/frame_list.h"
#include "fluid/cache/grid_smooth.h"
#include "fluid/cache/testing/frame_builder.h"
#include "fluid/cache/testing/ixt_builder.h"
#include "fluid/util/trn_parallel.h"
#include "platform/kova/memory_tracker.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openvdb/openvdb.h>
#include <openvdb/tools/Filter.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>

namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 2000;
constexpr int kTicks = 160;

struct Folder {
    std::string dir;
    Folder() {
        char name[] = "/tmp/playback_bench_XXXXXX";
        dir = mkdtemp(name);
        for (int frame = 0; frame < kFiles; ++frame) {
            cacheTesting::IxtBuilder b(5);
            b.tag(1).body.i32(0);
            b.tag(4).body.i32(frame);
            b.tag(8).body.f32(float(frame));
            const cacheTesting::Bytes bytes = b.build();
            char file[64];
            std::snprintf(file, sizeof file, "/fire_%04d.ixt", frame);
            FILE* f = std::fopen((dir + file).c_str(), "wb");
            std::fwrite(bytes.data(), 1, bytes.size(), f);
            std::fclose(f);
        }
        // A cache written before the session, as one played back usually is: the frame list
        // keeps a folder's listing only once the folder has been unchanged for a second.
        const timespec hourAgo[2] = {{std::time(nullptr) - 3600, 0},
                                     {std::time(nullptr) - 3600, 0}};
        utimensat(AT_FDCWD, dir.c_str(), hourAgo, 0);
    }
    ~Folder() { fs::remove_all(dir); }
    std::string pattern() const { return dir + "/fire_####.ixt"; }
};

const Folder& folder() {
    static const Folder f;
    return f;
}

int load(FramePlayback& p, int frame, bool nearest) {
    static const std::string pattern = folder().pattern(); // the caller's, built once
    FrameLoadResult r;
    const float zero[3] = {0, 0, 0};
    p.loadFrame(r, frame * kTicks, pattern.c_str(), 0, kTicks, zero, 1.0f, true, false, !nearest, 0,
                0, "");
    return r.code;
}

void BM_LoadReusedFrame(benchmark::State& state) {
    const bool nearest = state.range(0) != 0;
    FramePlayback holdA, holdB, p;
    load(holdA, 1000, nearest);
    load(holdB, 1001, nearest);
    int frame = 1000;
    for (auto _ : state) {
        frame = frame == 1000 ? 1001 : 1000;
        if (load(p, frame, nearest) != 6) {
            state.SkipWithError("the frame was not reused");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoadReusedFrame)->Arg(0)->Arg(1);

void BM_StatResolvedFile(benchmark::State& state) {
    const std::string file = folder().dir + "/fire_1000.ixt";
    struct stat s {};
    for (auto _ : state) {
        benchmark::DoNotOptimize(::stat(file.c_str(), &s));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StatResolvedFile);

constexpr int kSide = 128;

float field(int x, int y, int z) {
    const float c = kSide / 2.0f;
    const float r = std::sqrt((x - c) * (x - c) + (y - c) * (y - c) + (z - c) * (z - c));
    return std::fmax(0.0f, 1.0f - r / c) + 0.05f * std::sin(float(x * 7 + y * 3 + z));
}

void BM_MTSmooth(benchmark::State& state) {
    KUtils::WinThreadManager manager{KUtils::getGlobalMemoryTracker()};
    TRNUtils::setGlobalThreadManager(&manager);
    TorvaneFrameData frame;
    cacheTesting::setSize(frame, kSide, kSide, kSide);
    const float identity[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
    for (auto _ : state) {
        state.PauseTiming();
        cacheTesting::setDenseChannel(frame, 2, field);
        state.ResumeTiming();
        MTSmooth smooth;
        smooth.run(frame.getChannel(2), frame.gridSize, identity, 0.0f, 0.5f, 0.0f, 3);
    }
    TRNUtils::releaseGlobalThreadManager();
    state.SetItemsProcessed(state.iterations() * int64_t(kSide) * kSide * kSide);
}
BENCHMARK(BM_MTSmooth)->Unit(benchmark::kMillisecond);

void BM_OpenVDBFilterMean(benchmark::State& state) {
    openvdb::initialize();
    for (auto _ : state) {
        state.PauseTiming();
        auto grid = openvdb::FloatGrid::create(0.0f);
        auto acc = grid->getAccessor();
        for (int z = 0; z < kSide; ++z)
            for (int y = 0; y < kSide; ++y)
                for (int x = 0; x < kSide; ++x)
                    acc.setValueOn(openvdb::Coord(x, y, z), field(x, y, z));
        state.ResumeTiming();
        openvdb::tools::Filter<openvdb::FloatGrid> filter(*grid);
        filter.mean(1, 1);
    }
    state.SetItemsProcessed(state.iterations() * int64_t(kSide) * kSide * kSide);
}
BENCHMARK(BM_OpenVDBFilterMean)->Unit(benchmark::kMillisecond);

} // namespace
