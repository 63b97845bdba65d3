// The sphere-tree build over 1M random spheres on 1, 2 and all threads, beside Embree 3's BVH
// build over the same spheres (on one thread and on as many as the widest build) and
// nanoflann's kd-tree over their centres; an anchor whose library is missing is left out.
#include "core/thread_count.h"
#include "core/thread_manager.h"
#include "scene/proxymesh/sphere_tree.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#if KOVA_BENCH_EMBREE
#include <embree3/rtcore.h>
#endif
#if KOVA_BENCH_NANOFLANN
#include <nanoflann.hpp>
#endif

namespace {

using namespace KUtils;

// Measures how long three libraries take to build a spatial index over one shared random set of
// spheres. The set is generated on first use and then only read, so each build sees the same data.
// The sphere tree and Embree start from an empty structure in each iteration, while thread pools
// and devices are made outside the timed loop.
constexpr int kSpheres = 1000000;

// Positions are packed as x, y, z triples in the unit cube, so sphere i starts at positions[3 *
// i]. The radii lie between 0.0005 and 0.001: a draw of 0 gives 0.001 * 0.5 and a draw near 1
// gives nearly 0.001.
struct Spheres {
    std::vector<float> positions, radii;
    ParticleSystemDesc desc;
    Spheres() {
        std::mt19937 rng(1);
        std::uniform_real_distribution<float> u(0.0f, 1.0f);
        for (int i = 0; i < kSpheres; ++i) {
            positions.insert(positions.end(), {u(rng), u(rng), u(rng)});
            radii.push_back(0.001f * (0.5f + 0.5f * u(rng)));
        }
        desc.count = kSpheres;
    }
};

// The object is allocated once and kept until the process ends, so no destructor runs for it at
// exit.
Spheres& spheres() {
    static Spheres* s = new Spheres;
    return *s;
}

void BM_SphereTreeBuild(benchmark::State& state) {
    Spheres& s = spheres();
    const int threads = int(state.range(0));
    // A single-threaded run gets a null pool, and the same test turns off the flag passed to
    // setBuildParameters, so the three settings agree.
    ThreadManager* pool = threads > 1 ? createThreadManager() : nullptr;
    for (auto _ : state) {
        SphereTree tree;
        tree.setBuildParameters(2.0f, 0.0f, 32, threads > 1);
        tree.setBuildThreadCount(threads);
        // The tree is handed raw pointers into the shared arrays, which therefore must not be
        // resized while a tree uses them.
        tree.addParticleSystem({&s.desc, -1, s.positions.data(), s.radii.data(), nullptr});
        tree.build(nullptr, pool, nullptr, 1);
        benchmark::DoNotOptimize(tree.leafCount());
    }
    if (pool) {
        deleteThreadManager(pool);
    }
}
// The last argument is evaluated when the benchmark is registered, before main runs. On a machine
// where it returns 2, that thread count is measured twice.
BENCHMARK(BM_SphereTreeBuild)
    ->Arg(1)
    ->Arg(2)
    ->Arg(getNumThreads())
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

#if KOVA_BENCH_EMBREE
void BM_EmbreeBuild(benchmark::State& state) {
    Spheres& s = spheres();
    // Arg 0: as many threads as the tree's widest build below (getNumThreads()).
    const std::string threads = "threads=" + std::to_string(getNumThreads());
    RTCDevice device = rtcNewDevice(state.range(0) == 1 ? "threads=1" : threads.c_str());
    for (auto _ : state) {
        RTCScene scene = rtcNewScene(device);
        RTCGeometry geometry = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_SPHERE_POINT);
        auto* v = static_cast<float*>(rtcSetNewGeometryBuffer(geometry, RTC_BUFFER_TYPE_VERTEX, 0,
                                                              RTC_FORMAT_FLOAT4, 16, kSpheres));
        // Each vertex is 16 bytes, the centre followed by the radius. Embree owns this buffer, so
        // filling it is part of the timed build.
        for (int i = 0; i < kSpheres; ++i) {
            v[4 * i] = s.positions[3 * size_t(i)];
            v[4 * i + 1] = s.positions[3 * size_t(i) + 1];
            v[4 * i + 2] = s.positions[3 * size_t(i) + 2];
            v[4 * i + 3] = s.radii[size_t(i)];
        }
        rtcCommitGeometry(geometry);
        rtcAttachGeometry(scene, geometry);
        // Attaching gave the scene its own reference, so the local one can be dropped here and the
        // geometry goes away with the scene.
        rtcReleaseGeometry(geometry);
        rtcCommitScene(scene);
        rtcReleaseScene(scene);
    }
    rtcReleaseDevice(device);
}
BENCHMARK(BM_EmbreeBuild)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

#if KOVA_BENCH_NANOFLANN
struct Cloud {
    const std::vector<float>* p;
    size_t kdtree_get_point_count() const { return p->size() / 3; }
    float kdtree_get_pt(size_t i, size_t d) const { return (*p)[3 * i + d]; }
    template <class B>
    bool kdtree_get_bbox(B&) const {
        // False tells nanoflann to work out the bounding box from the points itself.
        return false;
    }
};
void BM_NanoflannBuild(benchmark::State& state) {
    Cloud cloud{&spheres().positions};
    for (auto _ : state) {
        // The Cloud holds only a pointer to the shared positions, so no coordinates are copied for
        // the index. The 20 is the largest number of points in a leaf.
        nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<float, Cloud>, Cloud, 3>
            index(3, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(20));
        benchmark::DoNotOptimize(&index);
    }
}
BENCHMARK(BM_NanoflannBuild)->Unit(benchmark::kMillisecond);
#endif

} // namespace
