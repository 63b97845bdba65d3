// The car paint's flake map: the whole build (placement, tree, rasterising on the pool's
// threads) at 1024 and 4096 texels, densities 0.5 and 4, simple and directional filtering, on 1
// and 8 threads; beside it the placement alone, and the map's S² nearest queries through its own
// tree and through nanoflann's kd-tree over the same records (one thread each).
#include "core/point_tree.h"
#include "core/thread_manager.h"
#include "materials/carpaint/render/flake_map.h"

#include <benchmark/benchmark.h>

#if KOVA_BENCH_NANOFLANN
#include <nanoflann.hpp>
#endif

#include <memory>
#include <vector>

namespace {

using namespace KUtils;

// Times the flake map's build against its parts on fixed inputs. distributionOf turns the integer
// benchmark arguments into a distribution, and recordsOf runs the placement and collects its
// output. The build benchmark drives a whole FlakesMap through the shared thread manager. The two
// query benchmarks prepare records and tree before the timed loop and then ask the same S² points,
// so their times compare directly. Seed and flake size are shared, so equal arguments give the
// placement equal input.
constexpr uint32_t kSeed = 1;
constexpr float kFlakeSize = 0.5f;

FlakeDistribution distributionOf(int densityTimes10) {
    FlakeDistribution d;
    d.setup(float(densityTimes10) / 10.0f, 0.01f, kFlakeSize, 1);
    return d;
}

// Created on the first call and kept until the process ends, so builds with different arguments
// share one manager. The custom deleter returns it through deleteThreadManager instead of plain
// delete.
ThreadManager* manager() {
    static std::unique_ptr<ThreadManager, void (*)(ThreadManager*)> m(createThreadManager(),
                                                                      deleteThreadManager);
    return m.get();
}

std::vector<FlakeRecord> recordsOf(int mapSize, int densityTimes10) {
    std::vector<FlakeRecord> records;
    // Placement receives a quarter of the map size, so a 1024 map passes 256.
    placeFlakeRecords(distributionOf(densityTimes10), mapSize / 4, kFlakeSize, kSeed,
                      [&](const FlakeRecord& r) { records.push_back(r); });
    return records;
}

// Arguments: map size, density × 10, filtering, threads.
void BM_FlakeMapBuild(benchmark::State& state) {
    const int size = int(state.range(0)), density = int(state.range(1));
    const FlakeDistribution d = distributionOf(density);
    FlakesMap map;
    for (auto _ : state) {
        map.buildOnThreads(d, manager(), size, int(state.range(2)), kSeed, int(state.range(3)));
    }
    // Read after the loop, so the counters describe the last build.
    state.counters["records"] = double(map.storedRecords);
    state.counters["pool_bytes"] = double(map.buildMemory);
    state.counters["texels"] = double(map.texelsPerSide) * map.texelsPerSide;
}
// Wall time is needed here: the work runs on pool threads, which the calling thread's CPU time
// would miss.
BENCHMARK(BM_FlakeMapBuild)
    ->ArgsProduct({{1024, 4096}, {5, 40}, {0, 1}, {1, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_FlakePlacement(benchmark::State& state) {
    for (auto _ : state) {
        // The vector grows from empty and is freed inside the timed loop, so its allocations count
        // towards the placement's time.
        std::vector<FlakeRecord> records = recordsOf(int(state.range(0)), int(state.range(1)));
        benchmark::DoNotOptimize(records.data());
    }
}
BENCHMARK(BM_FlakePlacement)->ArgsProduct({{1024, 4096}, {5, 40}})->Unit(benchmark::kMillisecond);

// The S² queries of the rasteriser, (j/S, i/S) for every texel, through the map's own tree.
void BM_FlakeNearestOwnTree(benchmark::State& state) {
    // Rounds down to a multiple of four; 1024 stays 1024 and gives 1,048,576 queries per
    // iteration.
    const int size = int(state.range(0)), S = size / 4 * 4;
    const std::vector<FlakeRecord> records = recordsOf(size, int(state.range(1)));
    FlakesMap map;
    for (const FlakeRecord& r : records) {
        *map.tree.points.allocate(1) = r;
    }
    buildPointTree(map.tree);
    // Sized from maxDepth, so it must follow buildPointTree. One allocation serves all queries and
    // stays out of the timing.
    std::vector<const PointTreeNode*> stack(size_t(map.tree.maxDepth) + 5);
    for (auto _ : state) {
        double sum = 0.0;
        for (int i = 0; i < S; ++i) {
            for (int j = 0; j < S; ++j) {
                float d2;
                map.findNearest(float(j) / float(S), float(i) / float(S), &d2, stack.data());
                sum += d2;
            }
        }
        benchmark::DoNotOptimize(sum);
    }
    state.counters["records"] = double(records.size());
}
BENCHMARK(BM_FlakeNearestOwnTree)
    ->ArgsProduct({{1024, 4096}, {5, 40}})
    ->Unit(benchmark::kMillisecond);

#if KOVA_BENCH_NANOFLANN
// Point source in the form nanoflann expects. It borrows the records, so the vector must outlive
// the index and stay unchanged.
struct FlakeCloud {
    const std::vector<FlakeRecord>* records;
    size_t kdtree_get_point_count() const { return records->size(); }
    float kdtree_get_pt(size_t i, size_t d) const { return (*records)[i].position[d]; }
    template <class B>
    bool kdtree_get_bbox(B&) const {
        // False tells nanoflann to compute the bounding box itself.
        return false;
    }
};

void BM_FlakeNearestNanoflann(benchmark::State& state) {
    const int size = int(state.range(0)), S = size / 4 * 4;
    const std::vector<FlakeRecord> records = recordsOf(size, int(state.range(1)));
    FlakeCloud cloud{&records};
    using Index =
        nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<float, FlakeCloud>,
                                            FlakeCloud, 2>;
    // Two dimensions, at most 8 points per leaf. Constructed outside the timed loop, so the loop
    // holds queries alone.
    Index index(2, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(8));
    for (auto _ : state) {
        double sum = 0.0;
        for (int i = 0; i < S; ++i) {
            for (int j = 0; j < S; ++j) {
                const float query[2] = {float(j) / float(S), float(i) / float(S)};
                unsigned found = 0; // the index type of the adaptor
                float d2 = 0.0f;
                // L2_Simple_Adaptor yields squared distances.
                index.knnSearch(query, 1, &found, &d2);
                sum += d2;
            }
        }
        benchmark::DoNotOptimize(sum);
    }
    state.counters["records"] = double(records.size());
}
BENCHMARK(BM_FlakeNearestNanoflann)
    ->ArgsProduct({{1024, 4096}, {5, 40}})
    ->Unit(benchmark::kMillisecond);
#endif

} // namespace
