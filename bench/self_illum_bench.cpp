// The self-illumination pass on a 128^3 reduced grid (a ball of smoke, base 1) with 10^3, 10^4
// and 10^5 emitting cells at 1, 4 and 8 threads, beside the floor: a plain triple loop that
// visits, for every emitter, each reduced cell of its reach once with one multiply-add. The
// reach is measured on one emitter of the same grid: the cube around it that holds every cell
// its light reached; cells_per_emitter counts the cells it lit.
#include "bench/volume_bench_grid.h"
#include "fluid/util/trn_parallel.h"
#include "fluid/volume/volume_flags.h"
#include "fluid/volume/volume_shader.h"
#include "platform/kova/memory_tracker.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

using namespace TrnVolume;
using namespace volumeBench;

namespace {

constexpr int kN = 128;

struct Pool {
    KUtils::WinThreadManager manager{KUtils::getGlobalMemoryTracker()};
    Pool() { TRNUtils::setGlobalThreadManager(&manager); }
};

float smoke(int x, int y, int z) {
    const float c = 0.5f * float(kN - 1);
    const float r2 = (x - c) * (x - c) + (y - c) * (y - c) + (z - c) * (z - c);
    return r2 < 0.16f * kN * kN ? 0.2f : 0.0f;
}

// About `emitters` cells inside the smoke ball, spread by a hash.
bool fires(int x, int y, int z, int emitters) {
    if (smoke(x, y, z) == 0.0f) {
        return false;
    }
    uint32_t h = uint32_t(x) * 73856093u ^ uint32_t(y) * 19349663u ^ uint32_t(z) * 83492791u;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    // The ball holds about 0.268 of the grid's cells.
    const double share = double(emitters) / (0.268 * kN * kN * kN);
    return double(h % 1000000u) < share * 1e6;
}

struct Scene {
    std::unique_ptr<TorvaneFrameData> frame;
    VolumeShader shader;
    explicit Scene(int emitters) {
        auto fire = [emitters](int x, int y, int z) {
            return fires(x, y, z, emitters) ? 1.0f : 0.0f;
        };
        frame = makeDenseFrame(kN, kN, kN, {{2, smoke}, {7, fire}, {8, fire}, {9, fire}});
        setGrid(shader, kN, kN, kN);
        bindChannel(shader, kSlotTransparency, *frame, 2);
        for (int k = 0; k < 3; ++k) {
            bindChannel(shader, kSlotRed + k, *frame, 7 + k);
        }
        shader.flags |= kVolFlagEmission;
        shader.params.fireOpacityMode = 1;
        shader.params.selfIllumMinPow = 0.0f;
        shader.params.simpleColor[0] = shader.params.simpleColor[1] = shader.params.simpleColor[2] =
            0.5f;
    }
    int64_t emitterCount() const {
        int64_t e = 0;
        const float* v = frame->getChannel(7)->values();
        for (int64_t i = 0; i < int64_t(kN) * kN * kN; ++i) {
            e += v[i] > 0.0f;
        }
        return e;
    }
};

// One emitter in the middle of the ball: its lit cells and the half-width of their cube.
struct Reach {
    int64_t cells = 0;
    int radius = 0;
};
Reach measureReach() {
    static Pool pool;
    Scene s(0);
    const int c = kN / 2;
    float* fire[3];
    for (int k = 0; k < 3; ++k) {
        fire[k] = s.frame->getChannel(7 + k)->values();
    }
    const int64_t at = c + int64_t(kN) * (c + int64_t(kN) * c);
    for (int k = 0; k < 3; ++k) {
        fire[k][at] = 1.0f;
    }
    s.shader.calcSelfIllumMap(1.0f, 1.0f, 0, 1);
    Reach r;
    const Vector* m = s.shader.selfIllumMap.map->elements.data;
    for (int z = 0; z < kN; ++z) {
        for (int y = 0; y < kN; ++y) {
            for (int x = 0; x < kN; ++x) {
                if (m[x + int64_t(kN) * (y + int64_t(kN) * z)].x > 0.0f) {
                    ++r.cells;
                    r.radius =
                        std::max({r.radius, std::abs(x - c), std::abs(y - c), std::abs(z - c)});
                }
            }
        }
    }
    return r;
}

const Reach& reach() {
    static const Reach r = measureReach();
    return r;
}

Scene& scene(int emitters) {
    static std::map<int, std::unique_ptr<Scene>> scenes;
    std::unique_ptr<Scene>& s = scenes[emitters];
    if (!s) {
        s = std::make_unique<Scene>(emitters);
    }
    return *s;
}

void BM_CalcSelfIllumMap(benchmark::State& state) {
    static Pool pool;
    Scene& s = scene(int(state.range(0)));
    for (auto _ : state) {
        s.shader.calcSelfIllumMap(1.0f, 1.0f, 0, int(state.range(1)));
    }
    state.counters["emitters"] = double(s.emitterCount());
    state.counters["cells_per_emitter"] = double(reach().cells);
}
BENCHMARK(BM_CalcSelfIllumMap)
    ->ArgsProduct({{1000, 10000, 100000}, {1, 4, 8}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

// The floor: every emitter's reach cube, one multiply-add a cell, serially.
void BM_PlainReachLoop(benchmark::State& state) {
    Scene& s = scene(int(state.range(0)));
    const int r = reach().radius;
    std::vector<int32_t> cells;
    const float* fire = s.frame->getChannel(7)->values();
    for (int z = 0; z < kN; ++z) {
        for (int y = 0; y < kN; ++y) {
            for (int x = 0; x < kN; ++x) {
                if (fire[x + int64_t(kN) * (y + int64_t(kN) * z)] > 0.0f) {
                    cells.insert(cells.end(), {x, y, z});
                }
            }
        }
    }
    std::vector<float> map(size_t(kN) * kN * kN, 0.0f);
    int64_t visited = 0;
    for (auto _ : state) {
        visited = 0;
        for (size_t e = 0; e < cells.size(); e += 3) {
            const int ex = cells[e], ey = cells[e + 1], ez = cells[e + 2];
            for (int z = std::max(ez - r, 0); z <= std::min(ez + r, kN - 1); ++z) {
                for (int y = std::max(ey - r, 0); y <= std::min(ey + r, kN - 1); ++y) {
                    float* row = map.data() + int64_t(kN) * (y + int64_t(kN) * z);
                    const int x0 = std::max(ex - r, 0), x1 = std::min(ex + r, kN - 1);
                    for (int x = x0; x <= x1; ++x) {
                        row[x] += 0.41f * row[x];
                    }
                    visited += x1 - x0 + 1;
                }
            }
        }
        benchmark::DoNotOptimize(map.data());
    }
    state.counters["emitters"] = double(cells.size() / 3);
    state.counters["cells_per_emitter"] =
        cells.empty() ? 0.0 : double(visited) / double(cells.size() / 3);
}
BENCHMARK(BM_PlainReachLoop)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

} // namespace
