// A whole render through the core (RenderJob, 128 x 128, 4 samples a pixel, 8 threads) of a
// ground plane lit by the fire lights of a 64^3 fire grid (a ball of fire a grid's height above
// the plane; the grid's emission condensed into point lights with a radius, packs, sampling by
// intensity and shadow rays), beside the same render lit by one core point light of the same
// power at the lights' power centroid: the floor of the light loop. Items per second are camera
// samples per second; the "ratio" counter is point light / fire lights of samples per second.
#include "fluid/cache/frame_data.h"
#include "fluid/render/fire_lights.h"
#include "fluid/volume/additional_lights.h"
#include "fluid/volume/volume_flags.h"
#include "fluid/volume/volume_shader.h"
#include "platform/kova/render/core_lights.h"
#include "platform/kova/render/frame_buffer.h"
#include "platform/kova/render/render_camera.h"
#include "platform/kova/render/render_job.h"
#include "platform/kova/render/renderer.h"
#include "platform/kova/render/test_bsdfs.h"
#include "platform/kova/render/trace_scene.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace KUtils;

constexpr int kSize = 128;
constexpr int kSpp = 4;
constexpr int kThreads = 8;
constexpr int kCells = 64;

// The fire grid: emission 1 - r / R inside a ball of radius 24 cells, one world unit a cell, the
// grid's corner at (-32, -32, 8) so the ball floats above the plane z = 0.
class FireGrid : public TrnVolume::VolumeShader {
public:
    FireGrid() : ramp(8000) {
        for (int i = 0; i < 8000; ++i) {
            const float x = float(i) / 8000.0f;
            ramp[size_t(i)] = Color{4.0f * x, 2.0f * x * x, 0.5f * x * x * x};
        }
        frame.gridSize[0] = frame.gridSize[1] = frame.gridSize[2] = kCells;
        ChannelSlot& fire = frame.slots[1];
        fire.allocate(frame.gridSize);
        float* v = fire.values();
        const float c = 0.5f * kCells, R = 24.0f;
        for (int z = 0; z < kCells; ++z) {
            for (int y = 0; y < kCells; ++y) {
                for (int x = 0; x < kCells; ++x) {
                    const float dx = x + 0.5f - c, dy = y + 0.5f - c, dz = z + 0.5f - c;
                    const float r = std::sqrt(dx * dx + dy * dy + dz * dz);
                    v[(int64_t(z) * kCells + y) * kCells + x] = std::max(0.0f, 1.0f - r / R);
                }
            }
        }
        frame.channelMask |= 1 << 1;
        const int size[3] = {kCells, kCells, kCells};
        setGridSize(size);
        channels[TrnVolume::kSlotEmission].share(fire);
        emissionLut = ramp.data();
        flags |= TrnVolume::kVolFlagEmission;
        params.fireOpacityMode = 1;
        params.selfIllumMinPow = 0.0f;
        params.gridReductInv = 1.0f;
        TrnVolume::GridTM w2g;
        w2g.t = TrnVolume::Vector(32.0f, 32.0f, -8.0f);
        TrnVolume::GridTM g2w;
        g2w.t = TrnVolume::Vector(-32.0f, -32.0f, 8.0f);
        setTransforms(w2g, w2g, g2w);
    }
    TorvaneFrameData frame;
    std::vector<Color> ramp;
};

struct Scene {
    Scene() : renderer(scene) {
        const std::vector<Vector> v = {
            {-200, -200, 0}, {200, -200, 0}, {200, 200, 0}, {-200, 200, 0}};
        const std::vector<TriangleIndices> t = {{{0, 1, 2}}, {{0, 2, 3}}};
        renderer.setMeshMaterial(scene.addTriangleMesh(v, t), &grey);
        scene.commit();
        renderer.settings.gi = false;
        renderer.lightIntegrator = &lights;
        std::string error;
        camera.setUp(true, {0, -140, 90}, {0, 0, 0}, {0, 0, 1}, 45, 1, kSize, kSize, error);
    }
    double render() {
        FrameBuffer out(kSize, kSize);
        RenderJob(renderer, camera).run(out, kSpp, kThreads);
        double mean = 0;
        for (int y = 0; y < kSize; ++y) {
            for (int x = 0; x < kSize; ++x) {
                const AColor c = out.pixel(x, y);
                mean += (c.r + c.g + c.b) / 3.0;
            }
        }
        return mean / (kSize * kSize);
    }
    TraceScene scene;
    KovaRenderer renderer;
    LambertMaterial grey{Color{0.6f, 0.6f, 0.6f}};
    CoreLightIntegrator lights;
    RenderCamera camera;
};

// The grid's fire lights, built once.
const TrnVolume::FireLightArray& fireLights() {
    static const TrnVolume::FireLightArray lights = [] {
        FireGrid grid;
        TrnVolume::FireLightArray out;
        grid.calcAdditionalLights(0, out, 2, -1);
        return out;
    }();
    return lights;
}

// Camera samples per second of the timed loop.
double samplesPerSecond(benchmark::State& state, double seconds) {
    return seconds > 0 ? double(state.iterations()) * kSize * kSize * kSpp / seconds : 0.0;
}

double g_fireRate = 0; // of the fire-light case, for the ratio

void BM_FireLights(benchmark::State& state) {
    FireGrid grid;
    TrnRender::FireLightsKova fire;
    fire.volume = &grid;
    TrnRender::FireLightSettings s;
    s.decay = 2;
    s.subdivs = 4;
    s.causticSubdivs = 4;
    s.cutoff = 1e-3f;
    if (!fire.configure(fireLights(), s)) {
        state.SkipWithError("the fire lights could not be built");
        return;
    }
    fire.makeShadowSamplers(kThreads);
    Scene sc;
    sc.lights.addModuleLight(&fire);
    double mean = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        mean = sc.render();
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    g_fireRate = samplesPerSecond(state, seconds);
    state.SetItemsProcessed(state.iterations() * kSize * kSize * kSpp);
    state.counters["lights"] = double(fire.lights.count);
    state.counters["packs"] = double(fire.packs.count);
    state.counters["mean"] = mean;
}

void BM_PointLightOfEqualPower(benchmark::State& state) {
    // Each fire light gives colour x radius^2 / d^2 beyond its radius; one point light of the
    // summed colour x radius^2 at the power-weighted centre gives the same far away.
    Color power{};
    Vector centre{};
    double weight = 0;
    const TrnVolume::FireLightArray& lights = fireLights();
    for (int i = 0; i < lights.count; ++i) {
        const TrnVolume::FireLightProps& l = lights.data[i];
        const float r2 = l.radius * l.radius;
        power = Color{power.r + l.color.r * r2, power.g + l.color.g * r2, power.b + l.color.b * r2};
        const double w = (l.color.r + l.color.g + l.color.b) * r2;
        centre = centre + Vector(l.position.x, l.position.y, l.position.z) * float(w);
        weight += w;
    }
    if (weight > 0) {
        centre = centre * float(1.0 / weight);
    }
    Scene sc;
    sc.lights.add(std::make_unique<PointLight>(centre, power));
    double mean = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        mean = sc.render();
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetItemsProcessed(state.iterations() * kSize * kSize * kSpp);
    state.counters["mean"] = mean;
    // Point light / fire lights, samples per second (goal: at most 4).
    if (g_fireRate > 0) {
        state.counters["ratio"] = samplesPerSecond(state, seconds) / g_fireRate;
    }
}

} // namespace

BENCHMARK(BM_FireLights)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PointLightOfEqualPower)->Unit(benchmark::kMillisecond)->UseRealTime();
