// The ray march: a 512^2 orthographic transmittance image (shadow marches, box and linear
// samplers) of a dense 128^3 smoke grid at 1 and 8 threads, beside the same image marched
// through OpenVDB's BoxSampler on a FloatGrid filled densely with the same values (same rays,
// same step in cells, written here); samples per ray are reported so a march that takes fewer
// samples shows as such.
#include "bench/volume_bench_grid.h"
#include "fluid/volume/illuminator.h"
#include "fluid/volume/volume_shader.h"

#include <benchmark/benchmark.h>
#include <openvdb/openvdb.h>
#include <openvdb/tools/Interpolation.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

using namespace TrnVolume;
using namespace volumeBench;

namespace {

constexpr int kCells = 128;
constexpr int kImage = 512;

float smoke(int x, int y, int z) {
    const float c = 0.5f * float(kCells - 1);
    const float r2 = (x - c) * (x - c) + (y - c) * (y - c) + (z - c) * (z - c);
    return std::exp(-r2 / (2.0f * 30.0f * 30.0f));
}

class CountingShader : public VolumeShader {
public:
    void sample(const Vector& p, SampleResult& r, int request, DisplacementSample* d, float time,
                int sampler) const override {
        samples.fetch_add(1, std::memory_order_relaxed);
        VolumeShader::sample(p, r, request, d, time, sampler);
    }
    mutable std::atomic<int64_t> samples{0};
};

struct World {
    std::unique_ptr<TorvaneFrameData> frame;
    CountingShader shader;
    openvdb::FloatGrid::Ptr grid;
    World() {
        frame = makeDenseFrame(kCells, kCells, kCells, {{2, smoke}});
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
                    acc.setValue({x, y, z}, smoke(x, y, z));
                }
            }
        }
    }
};

World& world() {
    static World w;
    return w;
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
    World& w = world();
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
            benchmark::DoNotOptimize(sum);
        });
    }
    state.counters["samples/ray"] =
        double(w.shader.samples.load()) / double(state.iterations()) / (kImage * kImage);
    state.SetLabel(state.range(0) == 0 ? "box" : "linear");
}
BENCHMARK(BM_OurTransmittanceImage)
    ->ArgsProduct({{0, 1}, {1, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The same rays at the shadow step through OpenVDB's trilinear sampler, the same opacity rule.
void BM_VdbTransmittanceImage(benchmark::State& state) {
    World& w = world();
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
}
BENCHMARK(BM_VdbTransmittanceImage)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
