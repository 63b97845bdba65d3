// Frame blending and the liquid rebuild from particles.
// - BM_Blend/METHOD: blendFrames of two 128^3 frames (smoke, temperature, velocity, advection
//   origins) at a = 0.4 with grid method 0 (linear), 1 (velocity matching, the search included)
//   and 2 (precise tracing), in cells of the blended grid per second of real time (the work is
//   on the pool's workers, not the caller's thread). The job count is the pool's default: run
//   once with KOVA_NUM_THREADS=1 and once with KOVA_NUM_THREADS=8 (the counter "threads" says
//   which).
// - BM_ParticlesToGrid beside BM_OpenVDBParticlesToLevelSet: 10^6 particles rebuilt into a 256^3
//   liquid channel, and OpenVDB's tools::ParticlesToLevelSet rasterising the same particles as
//   spheres of radius one cell into a level set of the same voxel size (goal: no slower).
#include "core/thread_count.h"
#include "core/thread_manager.h"
#include "fluid/cache/frame_blend.h"
#include "fluid/cache/particles_to_grid.h"
#include "fluid/cache/testing/frame_builder.h"
#include "fluid/util/trn_parallel.h"
#include "platform/kova/memory_tracker.h"

#include <benchmark/benchmark.h>
#include <openvdb/openvdb.h>
#include <openvdb/tools/ParticlesToLevelSet.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace {

struct Pool {
    KUtils::WinThreadManager manager{KUtils::getGlobalMemoryTracker()};
    Pool() { TRNUtils::setGlobalThreadManager(&manager); }
    ~Pool() { TRNUtils::releaseGlobalThreadManager(); }
};

constexpr int kSide = 128;

std::unique_ptr<TorvaneFrameData> source(float phase) {
    auto f = std::make_unique<TorvaneFrameData>();
    cacheTesting::setSize(*f, kSide, kSide, kSide);
    f->timeStep = 1.0f / 24.0f;
    const float c = kSide / 2.0f;
    cacheTesting::setDenseChannel(*f, 2, [c, phase](int x, int y, int z) {
        const float r =
            std::sqrt((x - c - phase) * (x - c - phase) + (y - c) * (y - c) + (z - c) * (z - c));
        return std::fmax(0.0f, 1.0f - r / (0.7f * c));
    });
    cacheTesting::setDenseChannel(*f, 1, [](int, int, int z) { return 300.0f + 4.0f * z; });
    cacheTesting::setDenseChannel(*f, 4, [c](int, int y, int) { return (y - c) * 0.5f; });
    cacheTesting::setDenseChannel(*f, 5, [c](int x, int, int) { return (c - x) * 0.5f; });
    cacheTesting::setDenseChannel(*f, 6, [](int, int, int) { return 12.0f; });
    cacheTesting::setDenseChannel(*f, 15, [](int x, int, int) { return float(x) / kSide; });
    cacheTesting::setDenseChannel(*f, 16, [](int, int y, int) { return float(y) / kSide; });
    cacheTesting::setDenseChannel(*f, 17, [](int, int, int z) { return float(z) / kSide; });
    return f;
}

void BM_Blend(benchmark::State& state) {
    Pool pool;
    const auto first = source(0.0f);
    const auto last = source(3.0f);
    const int method = int(state.range(0));
    int64_t cells = 0;
    for (auto _ : state) {
        FrameLoadResult r;
        float* buffers[32] = {};
        auto* blended = new TorvaneFrameData;
        blendFrames(r, first.get(), last.get(), blended, 0.4f, method, true, buffers, 0.0f);
        if (r.code == 2) {
            state.SkipWithError("the blend failed");
            delete blended;
            break;
        }
        cells += int64_t(blended->gridSize[0]) * blended->gridSize[1] * blended->gridSize[2];
        FrameDataArray::release(blended);
        for (float* b : buffers) {
            KUtils::vfree(b);
        }
    }
    state.counters["threads"] = KUtils::getDefaultThreadCount();
    state.SetItemsProcessed(cells);
}
BENCHMARK(BM_Blend)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();

constexpr int kGrid = 256;
constexpr int kParticles = 1000000;

// A liquid body: a slab in the lower third plus a falling blob, in grid-index units.
const std::vector<float>& positions() {
    static const std::vector<float> p = [] {
        std::vector<float> v;
        v.reserve(size_t(kParticles) * 3);
        std::mt19937 random(11);
        std::uniform_real_distribution<float> unit(0.0f, 1.0f);
        for (int i = 0; i < kParticles; ++i) {
            if (i % 4 != 0) {
                v.insert(v.end(), {4.0f + 248.0f * unit(random), 4.0f + 248.0f * unit(random),
                                   4.0f + 60.0f * unit(random)});
            } else {
                const float a = 6.2831853f * unit(random), b = std::acos(2.0f * unit(random) - 1);
                const float r = 30.0f * std::cbrt(unit(random));
                v.insert(v.end(),
                         {128.0f + r * std::sin(b) * std::cos(a),
                          128.0f + r * std::sin(b) * std::sin(a), 160.0f + r * std::cos(b)});
            }
        }
        return v;
    }();
    return p;
}

void BM_ParticlesToGrid(benchmark::State& state) {
    Pool pool;
    TorvaneFrameData frame;
    cacheTesting::setSize(frame, kGrid, kGrid, kGrid);
    frame.fileSlots[1].allocate(frame.gridSize);
    frame.slots[1].share(frame.fileSlots[1]);
    TorvaneFramePartSys* s = cacheTesting::addParticleSystem(frame, "Liquid", kParticles);
    cacheTesting::setParticleChannel(
        *s, 0, 0, cacheTesting::bytesOf(positions().data(), positions().size() * 4));
    s->channelData(0, true);
    for (auto _ : state) {
        uint8_t flags[32] = {};
        benchmark::DoNotOptimize(rebuildChannelsFromParticles(frame, *s, 1, flags, -1));
    }
    state.counters["threads"] = KUtils::getDefaultThreadCount();
    state.SetItemsProcessed(state.iterations() * kParticles);
}
BENCHMARK(BM_ParticlesToGrid)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// OpenVDB's particle list interface over the same positions, radius one cell.
struct VdbParticles {
    using PosType = openvdb::Vec3R;
    size_t size() const { return positions().size() / 3; }
    void getPos(size_t n, PosType& xyz) const {
        const float* p = &positions()[3 * n];
        xyz = PosType(p[0], p[1], p[2]);
    }
    void getPosRad(size_t n, PosType& xyz, openvdb::Real& radius) const {
        getPos(n, xyz);
        radius = 1.0;
    }
};

void BM_OpenVDBParticlesToLevelSet(benchmark::State& state) {
    openvdb::initialize();
    const VdbParticles particles;
    for (auto _ : state) {
        auto grid = openvdb::createLevelSet<openvdb::FloatGrid>(1.0, 3.0);
        openvdb::tools::ParticlesToLevelSet<openvdb::FloatGrid> raster(*grid);
        raster.setRmin(0.5);
        raster.rasterizeSpheres(particles);
        raster.finalize();
        benchmark::DoNotOptimize(grid->activeVoxelCount());
    }
    state.SetItemsProcessed(state.iterations() * kParticles);
}
BENCHMARK(BM_OpenVDBParticlesToLevelSet)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

} // namespace
