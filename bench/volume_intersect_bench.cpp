// Intersect calls per second per thread on a 128^3 sphere grid through the renderer core, at 1
// and 8 threads, beside OpenVDB's VolumeRayIntersector with a plain density march to the first
// contributing sample over the same grid (the same work a volume intersection does).
#include "fluid/render/synthetic_volume.h"
#include "fluid/render/volume_primitive.h"
#include "platform/kova/render/kova_context.h"
#include "platform/kova/render/thread_data.h"
#include "platform/kova/render/trace_scene.h"

#include <benchmark/benchmark.h>
#include <openvdb/openvdb.h>
#include <openvdb/tools/Interpolation.h>
#include <openvdb/tools/RayIntersector.h>

#include <cmath>
#include <memory>
#include <mutex>
#include <random>

namespace {

using namespace TrnRender;

// Shoots the same kind of random rays at one shared sphere volume through two intersectors and
// reports rays per second with the fraction that hit. The volume is built once, then copied cell
// by cell into an OpenVDB grid placed over the same world box. Benchmark threads share that data
// but own their ray source and per-thread query state. Comparable hit fractions are the check that
// both sides do similar work.
constexpr int kCells = 128;

struct World {
    World() {
        sphere.build(volume, kCells, 2.0f, false);
        volume.allocateStores(1);
        scene.addPrimitive(&volume);
        scene.commit();
        // The same densities in an OpenVDB grid, index space = our grid's cells.
        openvdb::initialize();
        grid = openvdb::FloatGrid::create(0.0f);
        const float* v = volume.channels[TrnVolume::kSlotTransparency].values();
        auto acc = grid->getAccessor();
        for (int z = 0; z < kCells; ++z) {
            for (int y = 0; y < kCells; ++y) {
                for (int x = 0; x < kCells; ++x) {
                    const float d = v[(int64_t(z) * kCells + y) * kCells + x];
                    // Zero cells stay unset background, so only cells with density become active
                    // and the OpenVDB intersector can skip the empty space around them.
                    if (d > 0.0f) {
                        acc.setValue({x, y, z}, d);
                    }
                }
            }
        }
        grid->setGridClass(openvdb::GRID_FOG_VOLUME);
        // Scale first, then shift: a cell is 2 / 128 = 0.015625 wide, so index 0 maps to -1, 64 to
        // 0 and 128 to 1.
        grid->setTransform(openvdb::math::Transform::createLinearTransform(2.0 / kCells));
        grid->transform().postTranslate(openvdb::Vec3d(-1.0, -1.0, -1.0));
    }
    VolumeShaderKova volume;
    SyntheticSphere sphere;
    // Declared after the volume whose address it was given, so it is destroyed before that volume.
    KUtils::TraceScene scene;
    openvdb::FloatGrid::Ptr grid;
};

World& world() {
    static std::once_flag once;
    static std::unique_ptr<World> w;
    // Benchmark threads may arrive here together; one builds the world and the others wait until
    // it is complete.
    std::call_once(once, [] { w = std::make_unique<World>(); });
    return *w;
}

// Rays from a sphere of radius 3 towards points of the box.
struct RaySource {
    // Seeding by thread index gives both benchmarks the same ray sequence for a given thread:
    // index 0 seeds with 1, index 1 with 7920.
    explicit RaySource(int seed) : rng(uint32_t(seed) * 7919u + 1u) {}
    void next(KUtils::Vector& o, KUtils::Vector& d) {
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        KUtils::Vector a{u(rng), u(rng), u(rng)};
        // The small term keeps the division below finite even if the drawn point is the origin.
        const float l = std::sqrt(KUtils::dot(a, a)) + 1e-6f;
        o = a * (3.0f / l);
        const KUtils::Vector target{0.6f * u(rng), 0.6f * u(rng), 0.6f * u(rng)};
        d = target - o;
        // The length cannot be zero: the origin is about 3 from the centre, the target at most 0.6
        // * sqrt(3), about 1.04.
        d = d * (1.0f / std::sqrt(KUtils::dot(d, d)));
    }
    std::mt19937 rng;
};

void BM_VolumeIntersect(benchmark::State& state) {
    World& w = world();
    KUtils::KovaThreadData thread(uint32_t(state.thread_index()), 0);
    RaySource rays(state.thread_index());
    // The thread index sits above the low 24 bits, so ids differ between threads while each traces
    // fewer than 16,777,216 rays; thread 1 starts at 16,777,217.
    uint32_t id = uint32_t(state.thread_index()) << 24;
    int64_t hits = 0;
    for (auto _ : state) {
        KUtils::Vector o, d;
        rays.next(o, d);
        KUtils::KovaContext ctx;
        ctx.threadData = &thread;
        ctx.rayFlags = KUtils::kRayShadow; // opacity only, as a shadow or coverage query
        ctx.rayId = ++id;
        KUtils::RaycastQuery q;
        q.setRay(o, d, 0.0f, 1e18f);
        q.context = &ctx;
        q.threadIndex = thread.threadIndex();
        hits += w.scene.intersect(q) != 0;
    }
    state.SetItemsProcessed(state.iterations());
    // Each thread reports its own fraction and kAvgThreads averages them: 0.4 and 0.6 from two
    // threads show as 0.5.
    state.counters["hit_fraction"] = benchmark::Counter(double(hits) / double(state.iterations()),
                                                        benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_VolumeIntersect)->Threads(1)->Threads(8)->UseRealTime();

void BM_OpenVDBIntersectAndMarch(benchmark::State& state) {
    World& w = world();
    RaySource rays(state.thread_index());
    openvdb::tools::VolumeRayIntersector<openvdb::FloatGrid> intersector(*w.grid);
    // Accessors cache the tree nodes they visit, so each thread needs its own even though the grid
    // is only read.
    auto acc = w.grid->getConstAccessor();
    openvdb::tools::GridSampler<openvdb::FloatGrid::ConstAccessor, openvdb::tools::BoxSampler>
        sampler(acc, w.grid->transform());
    const float step = 0.8f * 2.0f / float(kCells); // the primitive's march step, in world units
    // Log of the transmittance over one step at density 1: ln(0.92) * 0.8 is about -0.0667.
    // Multiplying by the density and taking exp gives the transmittance of a sample.
    const float stepLog = std::log(0.92f) * 0.8f;
    int64_t hits = 0;
    for (auto _ : state) {
        KUtils::Vector o, d;
        rays.next(o, d);
        const openvdb::math::Ray<double> ray(openvdb::Vec3d(o.x, o.y, o.z),
                                             openvdb::Vec3d(d.x, d.y, d.z).unit());
        bool hit = false;
        // False when the ray misses the active region, which counts as no hit.
        if (intersector.setWorldRay(ray)) {
            double t0 = 0, t1 = 0;
            while (!hit && intersector.march(t0, t1)) {
                // Index-space times back to world distances along the unit ray.
                const openvdb::Vec3d a = w.grid->indexToWorld(intersector.getIndexPos(t0));
                const openvdb::Vec3d b = w.grid->indexToWorld(intersector.getIndexPos(t1));
                // The ray direction has unit length, so projecting the span's end points on it
                // gives distances from the eye, in the same units as step.
                double ta = (a - ray.eye()).dot(ray.dir()), tb = (b - ray.eye()).dot(ray.dir());
                for (double t = ta + step; t <= tb; t += step) {
                    const float dens = sampler.wsSample(ray(t));
                    // Opacity must exceed 0.008, which takes a density above about 0.12: 0.1 gives
                    // 0.0066 and marches on, 0.2 gives 0.0133 and stops.
                    if (1.0f - std::exp(dens * stepLog) > 0.01f * 0.8f) {
                        hit = true;
                        break;
                    }
                }
            }
        }
        hits += hit;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["hit_fraction"] = benchmark::Counter(double(hits) / double(state.iterations()),
                                                        benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_OpenVDBIntersectAndMarch)->Threads(1)->Threads(8)->UseRealTime();

} // namespace
