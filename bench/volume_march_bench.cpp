// The ray march: a 512^2 orthographic transmittance image (shadow marches, box and linear
// samplers) of a dense 128^3 and 256^3 smoke grid at 1 and 8 threads, beside the same image
// marched through OpenVDB's BoxSampler on a FloatGrid filled densely with the same values (same
// rays, same step in cells, written here); samples per ray are reported so a march that takes
// fewer samples shows as such. Then the lit image: 128^2 primary rays, a shadow march toward a
// directional light from every sample, front to back until the transmittance falls below
// 0.005, beside OpenVDB's own tools::VolumeRender doing that work on the same grid with the same
// steps, opacity rule and cut-off (unthreaded, as ours at one thread).
#include "bench/volume_bench_grid.h"
#include "fluid/volume/illuminator.h"
#include "fluid/volume/volume_shader.h"

#include <benchmark/benchmark.h>
#include <openvdb/openvdb.h>
#include <openvdb/tools/Interpolation.h>
#include <openvdb/tools/RayTracer.h>

#include <atomic>
#include <cmath>
#include <map>
#include <memory>
#include <thread>
#include <vector>

using namespace TrnVolume;
using namespace volumeBench;

namespace {

constexpr int kImage = 512;
constexpr int kLitImage = 128;
constexpr float kCutOff = 0.005f;

// A Gaussian ball of smoke whose width grows with the grid, so both grids hold the same shape.
float smoke(int cells, int x, int y, int z) {
    const float c = 0.5f * float(cells - 1);
    const float sigma = 30.0f * float(cells) / 128.0f;
    const float r2 = (x - c) * (x - c) + (y - c) * (y - c) + (z - c) * (z - c);
    return std::exp(-r2 / (2.0f * sigma * sigma));
}

// Counts samples per thread and adds them to the total once a row: one shared counter bumped
// at every sample made the threads contend for its cache line.
class CountingShader : public VolumeShader {
public:
    void sample(const Vector& p, SampleResult& r, int request, DisplacementSample* d, float time,
                int sampler) const override {
        ++local();
        VolumeShader::sample(p, r, request, d, time, sampler);
    }
    void flush() const {
        samples.fetch_add(local(), std::memory_order_relaxed);
        local() = 0;
    }
    static int64_t& local() {
        thread_local int64_t n = 0;
        return n;
    }
    mutable std::atomic<int64_t> samples{0};
};

struct World {
    int kCells;
    std::unique_ptr<TorvaneFrameData> frame;
    CountingShader shader;
    openvdb::FloatGrid::Ptr grid;
    explicit World(int cells) : kCells(cells) {
        frame =
            makeDenseFrame(kCells, kCells, kCells,
                           {{2, [cells](int x, int y, int z) { return smoke(cells, x, y, z); }}});
        setGrid(shader, kCells, kCells, kCells);
        bindChannel(shader, kSlotTransparency, *frame, 2);
        shader.flags &= ~(kVolFlagJitter | kVolFlagLightCache);
        shader.flags |= kVolFlagDiffuse;
        openvdb::initialize();
        grid = openvdb::FloatGrid::create(0.0f);
        auto acc = grid->getAccessor();
        for (int z = 0; z < kCells; ++z) {
            for (int y = 0; y < kCells; ++y) {
                for (int x = 0; x < kCells; ++x) {
                    acc.setValue({x, y, z}, smoke(kCells, x, y, z));
                }
            }
        }
    }
};

World& world(int cells) {
    static std::map<int, std::unique_ptr<World>> worlds;
    auto& w = worlds[cells];
    if (!w) {
        w = std::make_unique<World>(cells);
    }
    return *w;
}

template <class F>
void rows(int threads, F f) {
    std::vector<std::thread> pool;
    for (int k = 0; k < threads; ++k) {
        pool.emplace_back([&, k] {
            for (int y = k; y < kImage; y += threads) {
                f(y);
            }
        });
    }
    for (auto& t : pool) {
        t.join();
    }
}

void BM_OurTransmittanceImage(benchmark::State& state) {
    World& w = world(int(state.range(2)));
    const int kCells = w.kCells;
    w.shader.params.sampler = int(state.range(0));
    const int threads = int(state.range(1));
    const float scale = float(kCells) / float(kImage);
    w.shader.samples = 0;
    for (auto _ : state) {
        rows(threads, [&](int y) {
            VolumeShader::Illuminator il;
            float sum = 0.0f;
            for (int x = 0; x < kImage; ++x) {
                MarchState st;
                initMarchState(st,
                               GridRay::make({(x + 0.5f) * scale, (y + 0.5f) * scale, -1.0f},
                                             {0, 0, 1}, 1.0f, float(kCells) + 1.0f),
                               &w.shader, true);
                float T = 1.0f;
                for (bool first = true; w.shader.marchRay(st, &il, 0.0f, first, nullptr);
                     first = false) {
                    T *= 1.0f - st.opacity[0];
                }
                sum += T;
            }
            w.shader.flush();
            benchmark::DoNotOptimize(sum);
        });
    }
    state.counters["samples/ray"] =
        double(w.shader.samples.load()) / double(state.iterations()) / (kImage * kImage);
    state.counters["threads"] = threads; // our rows on as many std::threads, no other pool
    state.SetLabel(state.range(0) == 0 ? "box" : "linear");
}
BENCHMARK(BM_OurTransmittanceImage)
    ->ArgsProduct({{0, 1}, {1, 4, 8}, {128, 256}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The same rays at the shadow step through OpenVDB's trilinear sampler, the same opacity rule.
void BM_VdbTransmittanceImage(benchmark::State& state) {
    World& w = world(int(state.range(1)));
    const int kCells = w.kCells;
    const int threads = int(state.range(0));
    const float scale = float(kCells) / float(kImage);
    const float step = w.shader.stepFraction(false);
    const float k = w.shader.params.smokeTranspLog;
    for (auto _ : state) {
        rows(threads, [&](int y) {
            auto acc = w.grid->getConstAccessor();
            float sum = 0.0f;
            for (int x = 0; x < kImage; ++x) {
                float T = 1.0f;
                for (float z = 0.0f; z < float(kCells); z += step) {
                    const float d = openvdb::tools::BoxSampler::sample(
                        acc, openvdb::Vec3R((x + 0.5f) * scale, (y + 0.5f) * scale, z));
                    T *= std::exp(d * k * step);
                }
                sum += T;
            }
            benchmark::DoNotOptimize(sum);
        });
    }
    state.counters["samples/ray"] = double(kCells) / double(step);
    state.counters["threads"] = threads; // the same rows on as many std::threads
}
BENCHMARK(BM_VdbTransmittanceImage)
    ->ArgsProduct({{1, 4, 8}, {128, 256}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

const Vector kLightDir = [] {
    const float l = 1.0f / std::sqrt(3.0f);
    return Vector(l, l, l);
}();

// The lit image through our march: a primary march down -z, at every sample a shadow march
// toward the light; luminance sums transmittance x opacity x light transmittance.
void BM_OurLitImage(benchmark::State& state) {
    World& w = world(int(state.range(0)));
    const int cells = w.kCells;
    w.shader.params.sampler = 1; // trilinear, as OpenVDB's BoxSampler
    const float scale = float(cells) / float(kLitImage);
    w.shader.samples = 0;
    double luminance = 0.0;
    for (auto _ : state) {
        luminance = 0.0;
        for (int y = 0; y < kLitImage; ++y) {
            VolumeShader::Illuminator il;
            for (int x = 0; x < kLitImage; ++x) {
                MarchState st;
                initMarchState(
                    st,
                    GridRay::make({(x + 0.5f) * scale, (y + 0.5f) * scale, float(cells) + 1.0f},
                                  {0, 0, -1}, 1.0f, float(cells) + 1.0f),
                    &w.shader, true);
                float T = 1.0f, L = 0.0f;
                for (bool first = true;
                     T > kCutOff && w.shader.marchRay(st, &il, 0.0f, first, nullptr);
                     first = false) {
                    const float a = st.opacity[0];
                    MarchState sh;
                    initMarchState(
                        sh,
                        GridRay::make({st.samplePoint[0], st.samplePoint[1], st.samplePoint[2]},
                                      kLightDir, 0.0f, 2.0f * float(cells)),
                        &w.shader, true);
                    float Ts = 1.0f;
                    for (bool f2 = true;
                         Ts * Ts > kCutOff && w.shader.marchRay(sh, &il, 0.0f, f2, nullptr);
                         f2 = false) {
                        Ts *= 1.0f - sh.opacity[0];
                    }
                    L += T * a * Ts;
                    T *= 1.0f - a;
                }
                luminance += L;
            }
            w.shader.flush();
        }
    }
    state.counters["samples/ray"] =
        double(w.shader.samples.load()) / double(state.iterations()) / (kLitImage * kLitImage);
    state.counters["luminance"] = luminance;
}
BENCHMARK(BM_OurLitImage)->Arg(128)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same picture through OpenVDB's volume renderer: orthographic camera down -z over the
// grid, primary and shadow steps the march's, extinction the smoke's opacity rule.
void BM_VdbVolumeRender(benchmark::State& state) {
    World& w = world(int(state.range(0)));
    const int cells = w.kCells;
    openvdb::tools::Film film(kLitImage, kLitImage);
    const double c = 0.5 * cells;
    openvdb::tools::OrthographicCamera camera(film, openvdb::Vec3R(0.0),
                                              openvdb::Vec3R(c, c, cells + 1.0), double(cells));
    using Intersector = openvdb::tools::VolumeRayIntersector<openvdb::FloatGrid>;
    Intersector intersector(*w.grid);
    openvdb::tools::VolumeRender<Intersector, openvdb::tools::BoxSampler> render(intersector,
                                                                                 camera);
    const float extinction = -w.shader.params.smokeTranspLog;
    render.setPrimaryStep(w.shader.stepFraction(false));
    render.setShadowStep(w.shader.stepFraction(false));
    render.setScattering(extinction, extinction, extinction);
    render.setAbsorption(0.0, 0.0, 0.0);
    render.setLightDir(kLightDir.x, kLightDir.y, kLightDir.z);
    render.setLightColor(1.0, 1.0, 1.0);
    render.setLightGain(0.0);
    render.setCutOff(kCutOff);
    double luminance = 0.0;
    for (auto _ : state) {
        render.render(false);
        luminance = 0.0;
        for (int y = 0; y < kLitImage; ++y) {
            for (int x = 0; x < kLitImage; ++x) {
                luminance += film.pixel(size_t(x), size_t(y)).r;
            }
        }
    }
    state.counters["luminance"] = luminance;
}
BENCHMARK(BM_VdbVolumeRender)->Arg(128)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
