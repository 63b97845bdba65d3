// Shaded camera rays per second per thread through a 128^3 smoke sphere lit by one point light:
// the volume primitive intersected and shaded by the renderer core (grid light cache on and
// off), at 1, 4 and 8 threads, beside the same march and light sum written plainly over OpenVDB's
// grid sampler. Both sides do the same work per ray: trilinear samples 0.8 cells apart along
// the ray's major axis, density to opacity per step, samples below the skip threshold passed,
// one light evaluation (the light's falloff times the smoke's scattering) per remaining sample,
// front to back until the transmittance falls below the primitive's stop threshold; the
// counters lit_samples (light evaluations per ray) and mean_red show it. Rays start on a sphere
// around the grid and aim at its middle, so every ray crosses smoke. lit_per_thread is the lit
// samples a second per thread; scaling is a run's rays a second over its one-thread run's (the
// one-thread run of a benchmark comes first).
#include "fluid/render/synthetic_volume.h"
#include "fluid/render/volume_primitive.h"
#include "fluid/volume/grid_light_cache.h"
#include "fluid/volume/volume_flags.h"
#include "platform/kova/render/core_lights.h"
#include "platform/kova/render/kova_context.h"
#include "platform/kova/render/renderer.h"
#include "platform/kova/render/thread_data.h"
#include "platform/kova/render/trace_scene.h"

#include <benchmark/benchmark.h>
#include <openvdb/openvdb.h>
#include <openvdb/tools/Interpolation.h>
#include <openvdb/tools/RayIntersector.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <random>

namespace {

using namespace TrnRender;

constexpr int kCells = 128;
// One ray-data slot per benchmark thread.
constexpr int kMaxThreads = 8;
const KUtils::Vector kLight{2.5f, 3.0f, -2.0f};
constexpr float kLightPower = 30.0f;

struct World {
    explicit World(bool cache) : core(scene) {
        sphere.build(volume, kCells, 2.0f, false);
        // Trilinear, as OpenVDB's box sampler.
        volume.params.sampler = 1;
        volume.allocateStores(kMaxThreads);
        scene.addPrimitive(&volume);
        scene.commit();
        lights.add(std::make_unique<KUtils::PointLight>(
            kLight, KUtils::Color{kLightPower, kLightPower, kLightPower}));
        core.lightIntegrator = &lights;
        core.settings.gi = false;
        volume.renderer = &core;
        if (cache) {
            volume.VolumeShader::flags |= TrnVolume::kVolFlagLightCache;
            // Setting the grid size made the cache; it is sized here.
            if (!volume.lightCache) {
                volume.lightCache = volume.newGridLightCache();
            }
            volume.lightCache->allocateGridLightCache(volume, volume.gridSize);
        }
    }
    // The grid outlives the shader that shares its channels.
    SyntheticSphere sphere;
    VolumeShaderKova volume;
    KUtils::TraceScene scene;
    KUtils::KovaRenderer core;
    KUtils::CoreLightIntegrator lights;
};

World& world(bool cache) {
    static std::once_flag once[2];
    static std::unique_ptr<World> w[2];
    std::call_once(once[cache], [&] { w[cache] = std::make_unique<World>(cache); });
    return *w[cache];
}

struct VdbWorld {
    VdbWorld() {
        openvdb::initialize();
        World& w = world(false);
        grid = openvdb::FloatGrid::create(0.0f);
        const float* v = w.volume.channels[TrnVolume::kSlotTransparency].values();
        auto acc = grid->getAccessor();
        for (int z = 0; z < kCells; ++z) {
            for (int y = 0; y < kCells; ++y) {
                for (int x = 0; x < kCells; ++x) {
                    const float d = v[(int64_t(z) * kCells + y) * kCells + x];
                    if (d > 0.0f) {
                        acc.setValue({x, y, z}, d);
                    }
                }
            }
        }
        grid->setGridClass(openvdb::GRID_FOG_VOLUME);
        grid->setTransform(openvdb::math::Transform::createLinearTransform(2.0 / kCells));
        grid->transform().postTranslate(openvdb::Vec3d(-1.0, -1.0, -1.0));
    }
    openvdb::FloatGrid::Ptr grid;
};

VdbWorld& vdb() {
    static VdbWorld w;
    return w;
}

// Rays a second of each benchmark's one-thread run, for the scaling of its later runs.
std::atomic<double> g_oneThreadRate[3];

// The run's counters: rays a ray, lit samples a second per thread, and the scaling.
class RunCounters {
public:
    explicit RunCounters(benchmark::State& state, int rateSlot)
        : m_state(state), m_slot(rateSlot), m_start(std::chrono::steady_clock::now()) {}
    void finish(double sum, double litSamples) {
        benchmark::State& state = m_state;
        const double iterations = double(state.iterations());
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
        if (state.threads() == 1 && seconds > 0.0) {
            g_oneThreadRate[m_slot].store(iterations / seconds);
        }
        state.SetItemsProcessed(state.iterations());
        state.counters["mean_red"] =
            benchmark::Counter(sum / iterations, benchmark::Counter::kAvgThreads);
        state.counters["lit_samples"] =
            benchmark::Counter(litSamples / iterations, benchmark::Counter::kAvgThreads);
        state.counters["lit_per_thread"] = benchmark::Counter(
            litSamples, benchmark::Counter::kIsRate | benchmark::Counter::kAvgThreads);
        // Each thread's rays a second over the one-thread rate, summed over the threads.
        const double one = g_oneThreadRate[m_slot].load();
        if (one > 0.0 && seconds > 0.0) {
            state.counters["scaling"] = benchmark::Counter(iterations / seconds / one);
        }
    }

private:
    benchmark::State& m_state;
    int m_slot;
    std::chrono::steady_clock::time_point m_start;
};

struct RaySource {
    explicit RaySource(int seed) : rng(uint32_t(seed) * 7919u + 1u) {}
    void next(KUtils::Vector& o, KUtils::Vector& d) {
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        KUtils::Vector a{u(rng), u(rng), u(rng)};
        const float l = std::sqrt(KUtils::dot(a, a)) + 1e-6f;
        o = a * (3.0f / l);
        const KUtils::Vector target{0.3f * u(rng), 0.3f * u(rng), 0.3f * u(rng)};
        d = target - o;
        d = d * (1.0f / std::sqrt(KUtils::dot(d, d)));
    }
    std::mt19937 rng;
};

void BM_VolumeShade(benchmark::State& state) {
    World& w = world(state.range(0) != 0);
    KUtils::KovaThreadData thread(uint32_t(state.thread_index()), uint32_t(state.thread_index()));
    RaySource rays(state.thread_index());
    uint32_t id = uint32_t(state.thread_index()) << 24;
    const float stop = w.volume.params.stopTransp;
    double sum = 0, lit_samples = 0;
    RunCounters counters(state, int(state.range(0) != 0));
    for (auto _ : state) {
        KUtils::Vector o, d;
        rays.next(o, d);
        KUtils::KovaContext ctx;
        ctx.threadData = &thread;
        ctx.threadDataIndex = thread.threadDataIndex();
        ctx.renderer = &w.core;
        ctx.rayFlags = KUtils::kRayCamera;
        ctx.rayId = ++id;
        ctx.origin = o;
        ctx.rayDir = d;
        float transmittance = 1.0f, lit = 0.0f, from = 0.0f;
        for (int segment = 0; segment < 100000 && transmittance > stop; ++segment) {
            KUtils::RaycastQuery q;
            q.setRay(o, d, from, 1e18f);
            q.context = &ctx;
            q.threadIndex = thread.threadIndex();
            if (w.scene.intersect(q) != 2) {
                break;
            }
            from = q.hitDistance;
            ctx.hitPoint = q.pointAt(from);
            w.volume.shade(ctx);
            lit_samples += 1;
            lit += transmittance * ctx.resultColor.r;
            transmittance *= std::clamp(1.0f - ctx.resultOpacity.r, 0.0f, 1.0f);
        }
        sum += lit;
    }
    // The sums reach the counters, which keeps the work (DoNotOptimize on the double gave a
    // wrong sum under GCC 12 -O3 here).
    counters.finish(sum, lit_samples);
}
BENCHMARK(BM_VolumeShade)
    ->ArgName("cache")
    ->Arg(0)
    ->Arg(1)
    ->Threads(1)
    ->Threads(4)
    ->Threads(8)
    ->UseRealTime();

void BM_OpenVDBMarchAndLight(benchmark::State& state) {
    VdbWorld& w = vdb();
    RaySource rays(state.thread_index());
    openvdb::tools::VolumeRayIntersector<openvdb::FloatGrid> intersector(*w.grid);
    auto acc = w.grid->getConstAccessor();
    openvdb::tools::GridSampler<openvdb::FloatGrid::ConstAccessor, openvdb::tools::BoxSampler>
        sampler(acc, w.grid->transform());
    const TrnVolume::VolumeShaderParams& params = world(false).volume.params;
    double sum = 0, lit_samples = 0;
    RunCounters counters(state, 2);
    for (auto _ : state) {
        KUtils::Vector o, d;
        rays.next(o, d);
        // The primitive's step is its length in cells along the ray's major axis.
        const float major = std::max({std::fabs(d.x), std::fabs(d.y), std::fabs(d.z)});
        const float cells = params.rendStep / major;
        const float step = cells * 2.0f / float(kCells);
        const float stepLog = params.smokeTranspLog * cells;
        const float skip = cells * params.skipTransp;
        const openvdb::math::Ray<double> ray(openvdb::Vec3d(o.x, o.y, o.z),
                                             openvdb::Vec3d(d.x, d.y, d.z).unit());
        float transmittance = 1.0f, lit = 0.0f;
        if (intersector.setWorldRay(ray)) {
            double t0 = 0, t1 = 0;
            while (transmittance > params.stopTransp && intersector.march(t0, t1)) {
                const openvdb::Vec3d a = w.grid->indexToWorld(intersector.getIndexPos(t0));
                const openvdb::Vec3d b = w.grid->indexToWorld(intersector.getIndexPos(t1));
                const double ta = (a - ray.eye()).dot(ray.dir());
                const double tb = (b - ray.eye()).dot(ray.dir());
                for (double t = ta + step; t <= tb && transmittance > params.stopTransp;
                     t += step) {
                    const openvdb::Vec3d p = ray(t);
                    const float dens = sampler.wsSample(p);
                    const float alpha = 1.0f - std::exp(dens * stepLog);
                    if (!(alpha > skip)) {
                        continue;
                    }
                    lit_samples += 1;
                    const float dx = kLight.x - float(p.x()), dy = kLight.y - float(p.y()),
                                dz = kLight.z - float(p.z());
                    const float light =
                        params.brdfScatter * kLightPower / (dx * dx + dy * dy + dz * dz);
                    lit += transmittance * alpha * light;
                    transmittance *= 1.0f - alpha;
                }
            }
        }
        sum += lit;
    }
    // The sums reach the counters, which keeps the work (DoNotOptimize on the double gave a
    // wrong sum under GCC 12 -O3 here).
    counters.finish(sum, lit_samples);
}
BENCHMARK(BM_OpenVDBMarchAndLight)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

} // namespace
