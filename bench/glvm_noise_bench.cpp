// The GLSL interpreter's noise3 kernel and its NOISE3 instruction per point against the floor,
// the lattice noise called three times plainly at p, 2p and 4p and averaged. The goal: at most
// 1.2x the floor.
#include "core/lattice_noise.h"
#include "shader/glsl/glvm/instructions.h"
#include "shader/glsl/glvm/noise.h"

#include <benchmark/benchmark.h>

#include <bit>
#include <random>
#include <vector>

namespace {

using namespace glvm_detail;

const std::vector<float>& points() {
    static const std::vector<float> p = [] {
        std::mt19937 rng(186);
        std::uniform_real_distribution<float> u(-50.0f, 50.0f);
        std::vector<float> out(3 * 1024);
        for (float& x : out) {
            x = u(rng);
        }
        return out;
    }();
    return p;
}

void BM_Noise3Lanes(benchmark::State& state) {
    const auto& p = points();
    Lane lanes[3], out[3];
    size_t i = 0;
    for (auto _ : state) {
        for (int k = 0; k < 3; ++k) {
            lanes[k] = std::bit_cast<Lane>(p[i + k]);
        }
        noise3Lanes(out, lanes, 3);
        benchmark::DoNotOptimize(out);
        i = (i + 3) % p.size();
    }
}

// The instruction's handler on a frame of its own: the point in T's lanes, NOISE3 3.
void BM_Noise3Instruction(benchmark::State& state) {
    const auto& p = points();
    Machine** list = createMachines(nullptr, 1);
    FunctionRecord fn{};
    Slot slot{};
    const unsigned char code[2] = {uint8_t(Op::NOISE3), 3};
    const Handler noise3 = handlerTable()[uint8_t(Op::NOISE3)];
    size_t i = 0;
    for (auto _ : state) {
        for (int k = 0; k < 3; ++k) {
            slot.lanes[k] = std::bit_cast<Lane>(p[i + k]);
        }
        Frame f{&fn, code, &slot, 1, 0};
        noise3(list[0], 0, &f);
        benchmark::DoNotOptimize(slot.lanes[0]);
        i = (i + 3) % p.size();
    }
    destroyMachines(list);
}

void BM_LatticeNoiseThreeTimes(benchmark::State& state) {
    const auto& p = points();
    const KUtils::NoiseTables& tables = KUtils::noiseTables();
    KUtils::NoiseParams params;
    size_t i = 0;
    for (auto _ : state) {
        const double x = p[i], y = p[i + 1], z = p[i + 2];
        const double v = (KUtils::latticeNoise3(tables, params, x, y, z) +
                          KUtils::latticeNoise3(tables, params, 2 * x, 2 * y, 2 * z) +
                          KUtils::latticeNoise3(tables, params, 4 * x, 4 * y, 4 * z)) /
                         3.0;
        benchmark::DoNotOptimize(v);
        i = (i + 3) % p.size();
    }
}

BENCHMARK(BM_Noise3Lanes);
BENCHMARK(BM_Noise3Instruction);
BENCHMARK(BM_LatticeNoiseThreeTimes);

} // namespace
