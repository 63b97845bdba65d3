// Grid sampling: ns per sample of the box, linear and spherical kernels over a dense 128^3
// smoke grid at random points and along coherent ray lattices, beside OpenVDB's BoxSampler,
// PointSampler and QuadraticSampler through a value accessor on a FloatGrid filled densely with
// the same values; and the whole VolumeShader::sample (remap and uvw) beside the bare kernel.
// (A 512^3 grid, half a gigabyte per copy, is left out on the shared machines.)
#include "bench/volume_bench_grid.h"
#include "fluid/volume/sampling_kernels.h"
#include "fluid/volume/volume_shader.h"

#include <benchmark/benchmark.h>
#include <openvdb/openvdb.h>
#include <openvdb/tools/Interpolation.h>

#include <cmath>
#include <random>
#include <vector>

using namespace TrnVolume;
using namespace volumeBench;

namespace {

constexpr int kCells = 128;
constexpr int kPoints = 1 << 20;

struct World {
    std::unique_ptr<TorvaneFrameData> frame;
    VolumeShader shader;
    openvdb::FloatGrid::Ptr grid;
    std::vector<Vector> random, lattice;

    World() {
        auto smoke = [](int x, int y, int z) {
            return 0.5f + 0.5f * std::sin(x * 0.1f) * std::cos(y * 0.13f) * std::sin(z * 0.07f);
        };
        frame = makeDenseFrame(kCells, kCells, kCells, {{2, smoke}});
        setGrid(shader, kCells, kCells, kCells);
        bindChannel(shader, kSlotTransparency, *frame, 2);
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
        std::mt19937 rng(1);
        std::uniform_real_distribution<float> u(0.0f, float(kCells - 1));
        for (int i = 0; i < kPoints; ++i) {
            random.push_back({u(rng), u(rng), u(rng)});
        }
        // Rays along x through a lattice of (y, z), half-cell steps: coherent access.
        for (int i = 0; i < kPoints; ++i) {
            const int ray = i / 256;
            lattice.push_back(
                {0.5f * float(i % 256), float(ray % 120) + 0.3f, float((ray / 120) % 120) + 0.7f});
        }
    }
};

World& world() {
    static World w;
    return w;
}

const std::vector<Vector>& points(int which) {
    return which == 0 ? world().random : world().lattice;
}

void BM_OurKernel(benchmark::State& state) {
    World& w = world();
    const ChannelKernel k = channelSamplerTable[state.range(0) * 8];
    const std::vector<Vector>& p = points(int(state.range(1)));
    for (auto _ : state) {
        float sum = 0.0f;
        for (const Vector& q : p) {
            float values[7] = {0, 0, 0, 0, 0, 0, 0};
            const float at[3] = {q.x, q.y, q.z};
            k(w.shader.channels, at, values, 7, 1u << kSlotTransparency, 0, -1);
            sum += values[kSlotTransparency];
        }
        benchmark::DoNotOptimize(sum);
    }
    static const char* const kinds[] = {"box", "linear", "spherical"};
    state.SetLabel(std::string(kinds[state.range(0)]) + (state.range(1) ? " lattice" : " random"));
    state.SetItemsProcessed(int64_t(state.iterations()) * kPoints);
}
BENCHMARK(BM_OurKernel)->ArgsProduct({{0, 1, 2}, {0, 1}});

template <class Sampler>
void vdbSample(benchmark::State& state, const char* name) {
    World& w = world();
    const std::vector<Vector>& p = points(int(state.range(0)));
    for (auto _ : state) {
        auto acc = w.grid->getConstAccessor();
        float sum = 0.0f;
        for (const Vector& q : p) {
            sum += Sampler::sample(acc, openvdb::Vec3R(q.x, q.y, q.z));
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetLabel(std::string(name) + (state.range(0) ? " lattice" : " random"));
    state.SetItemsProcessed(int64_t(state.iterations()) * kPoints);
}

// Our box kernel takes the nearest cell (PointSampler), our linear one is trilinear
// (BoxSampler), our spherical one the quadratic B-spline (QuadraticSampler).
void BM_VdbPoint(benchmark::State& s) {
    vdbSample<openvdb::tools::PointSampler>(s, "point");
}
void BM_VdbBox(benchmark::State& s) {
    vdbSample<openvdb::tools::BoxSampler>(s, "box");
}
void BM_VdbQuadratic(benchmark::State& s) {
    vdbSample<openvdb::tools::QuadraticSampler>(s, "quadratic");
}
BENCHMARK(BM_VdbPoint)->Arg(0)->Arg(1);
BENCHMARK(BM_VdbBox)->Arg(0)->Arg(1);
BENCHMARK(BM_VdbQuadratic)->Arg(0)->Arg(1);

void BM_ShaderSample(benchmark::State& state) {
    World& w = world();
    const std::vector<Vector>& p = points(0);
    for (auto _ : state) {
        float sum = 0.0f;
        for (const Vector& q : p) {
            SampleResult r;
            w.shader.sample(q, r, 1 << kSlotTransparency, nullptr, 0.0f, int(state.range(0)));
            sum += r.values[kSlotTransparency] + r.uvw.x;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kPoints);
}
BENCHMARK(BM_ShaderSample)->Arg(0)->Arg(1)->Arg(2);

} // namespace
