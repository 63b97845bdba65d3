// The preparation passes: the transparency map of a 256^3 smoke grid at 1, 4 and 8 threads
// beside a plain serial scan that reads every cell's 2x2x2 neighbourhood once (the floor), and
// the motion-blur map of a 128^3 swirl beside a plain triple-loop splat with a separable blur
// written here.
#include "bench/volume_bench_grid.h"
#include "fluid/util/trn_parallel.h"
#include "fluid/volume/volume_shader.h"
#include "platform/kova/memory_tracker.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

using namespace TrnVolume;
using namespace volumeBench;

namespace {

// Registers its own manager as the process-wide one on construction, and the destructor does not
// unregister it, so a Pool has to outlive all threaded work. The benchmarks that use one hold it
// as a function-local static: it is built on first entry, outside the timed loop, and lives until
// the program exits. The second one built takes over the global pointer while the first stays
// alive.
struct Pool {
    KUtils::WinThreadManager manager{KUtils::getGlobalMemoryTracker()};
    Pool() { TRNUtils::setGlobalThreadManager(&manager); }
};

// A hard-edged ball, exactly 1 inside and 0 outside, centred between cells. For n = 256 the centre
// is 127.5 and the radius 76.8, so about 11% of the cells hold smoke and the rest are empty.
float ball(int x, int y, int z, int n) {
    const float c = 0.5f * float(n - 1);
    const float r = std::sqrt((x - c) * (x - c) + (y - c) * (y - c) + (z - c) * (z - c));
    return r < 0.3f * float(n) ? 1.0f : 0.0f;
}

struct Smoke {
    std::unique_ptr<TorvaneFrameData> frame;
    VolumeShader shader;
    explicit Smoke(int n) {
        frame =
            makeDenseFrame(n, n, n, {{2, [n](int x, int y, int z) { return ball(x, y, z, n); }}});
        setGrid(shader, n, n, n);
        bindChannel(shader, kSlotTransparency, *frame, 2);
        shader.flags &= ~kVolFlagVolumetric;
        shader.flags |= kVolFlagDiffuse; // the smoke is requested
        shader.params.sampler = 1;       // the box sampler gets no map
    }
};

void BM_OptimizeVolumetrics(benchmark::State& state) {
    static Pool pool;
    // Static because the library may enter this function several times per argument; the 256^3
    // fill is then paid once and the thread counts share one grid.
    static Smoke s(256);
    int result = 0;
    for (auto _ : state) {
        result = s.shader.optimizeVolumetrics(int(state.range(0)));
    }
    state.counters["result"] = result;
    state.SetItemsProcessed(int64_t(state.iterations()) * 256 * 256 * 256);
}
// Wall time is reported, since CPU time of the calling thread would leave out work done on pool
// threads.
BENCHMARK(BM_OptimizeVolumetrics)
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The floor: every cell's eight corners read once, serially, and a bit set where all are 0.
void BM_PlainNeighbourhoodScan(benchmark::State& state) {
    static Smoke s(256);
    const float* v = s.frame->getChannel(2)->values();
    const int n = 256;
    // One bit per cell. The bits are not cleared between iterations; the grid never changes, so a
    // later pass sets the same ones again.
    std::vector<uint32_t> bits(size_t(n) * n * n / 32 + 1);
    for (auto _ : state) {
        for (int z = 0; z < n; ++z) {
            for (int y = 0; y < n; ++y) {
                for (int x = 0; x < n; ++x) {
                    float m = 0.0f;
                    for (int k = 0; k < 8; ++k) {
                        // The bits of k choose the corner: k = 5 reads (x + 1, y, z + 1). On the
                        // upper faces the clamp repeats the last cell instead of reading past the
                        // grid.
                        const int xx = std::min(x + (k & 1), n - 1),
                                  yy = std::min(y + ((k >> 1) & 1), n - 1),
                                  zz = std::min(z + (k >> 2), n - 1);
                        m = std::max(m, v[(int64_t(zz) * n + yy) * n + xx]);
                    }
                    const int64_t i = (int64_t(z) * n + y) * n + x;
                    if (m <= 0.0f) {
                        // Word i / 32, bit i % 32: cell 37 is bit 5 of word 1.
                        bits[size_t(i >> 5)] |= 1u << (i & 31);
                    }
                }
            }
        }
        benchmark::DoNotOptimize(bits.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * n * n * n);
}
BENCHMARK(BM_PlainNeighbourhoodScan)->Unit(benchmark::kMillisecond);

// Rotation about the vertical line x = y = 63.5, the middle of 128 cells, plus a constant drift
// along z. Speed grows with distance from that line, from about 0.2 to 4.5 cells at the corners.
Vector swirl(const Vector& p) {
    const float c = 63.5f;
    return {-(p.y - c) * 0.05f, (p.x - c) * 0.05f, 0.2f};
}

// Answers velocity queries from the same formula the plain splat calls, so no velocity channel has
// to be filled or bound.
class SwirlShader : public VolumeShader {
public:
    void velocityAt(Vector& out, const Vector& p) const override { out = swirl(p); }
};

void BM_CalcMotionBlur(benchmark::State& state) {
    static Pool pool;
    static SwirlShader s;
    static bool once = [] {
        const int size[3] = {128, 128, 128};
        s.setGridSize(size);
        s.params.frameSeconds = 1.0f;
        s.params.shutterLength = 1.0f;
        s.params.mbSmooth = 2;
        return true;
    }();
    (void)once;
    for (auto _ : state) {
        benchmark::DoNotOptimize(s.calcMotionBlur(int(state.range(0))));
    }
}
BENCHMARK(BM_CalcMotionBlur)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same work plainly: one splat per cell and step along the path, then a 5-tap blur per axis.
void BM_PlainSplatAndBlur(benchmark::State& state) {
    const int n = 128;
    const size_t cells = size_t(n) * n * n;
    std::vector<Vector> acc(cells);
    std::vector<float> w(cells);
    // The weights sum to 1, so a uniform field keeps its value away from the faces.
    const float kernel[5] = {1 / 12.f, 3 / 12.f, 4 / 12.f, 3 / 12.f, 1 / 12.f};
    for (auto _ : state) {
        std::fill(acc.begin(), acc.end(), Vector{});
        std::fill(w.begin(), w.end(), 0.0f);
        for (int z = 0; z < n; ++z) {
            for (int y = 0; y < n; ++y) {
                for (int x = 0; x < n; ++x) {
                    const Vector c{float(x), float(y), float(z)};
                    const Vector v = swirl(c);
                    const float speed = std::sqrt(KUtils::dot(v, v));
                    // Keeps one step within a cell of travel: speed 4 gives step 0.25 and five
                    // splats, while any speed below 1 gives step 1 and two splats, at both ends.
                    // Zero speed divides to infinity, which fmin turns into 1.
                    const float step = std::fmax(std::fmin(1.0f, 1.0f / speed), 1e-6f);
                    for (float a = -0.5f; a <= 0.5f; a += step) {
                        const Vector p = c + v * a;
                        const int ix = int(p.x), iy = int(p.y), iz = int(p.z);
                        if (ix >= 0 && iy >= 0 && iz >= 0 && ix < n && iy < n && iz < n) {
                            const size_t i = (size_t(iz) * n + iy) * n + ix;
                            // The negated velocity is summed and the hits counted, for the average
                            // taken below.
                            acc[i] = acc[i] + v * -1.0f;
                            w[i] += 1.0f;
                        }
                    }
                }
            }
        }
        for (size_t i = 0; i < cells; ++i) {
            // Cells no path reached have weight 0 and become zero vectors, avoiding a division by
            // zero.
            acc[i] = w[i] > 0.001f ? acc[i] * (1.0f / w[i]) : Vector{};
        }
        const int64_t stride[3] = {1, n, int64_t(n) * n};
        std::vector<Vector> line(static_cast<size_t>(n));
        for (int axis = 0; axis < 3; ++axis) {
            for (size_t start = 0; start < cells; ++start) {
                // Only cells with coordinate 0 along the axis start a line. For axis 1 (stride
                // 128), start 5 passes, but 130 gives 130 / 128 = 1 and is skipped.
                if ((int64_t(start) / stride[axis]) % n != 0) {
                    continue;
                }
                for (int j = 0; j < n; ++j) {
                    Vector s;
                    for (int k = -2; k <= 2; ++k) {
                        const int jj = j + k;
                        // Taps outside the grid are dropped without rescaling, so at j = 0 the
                        // weights used sum to 8/12.
                        if (jj >= 0 && jj < n) {
                            s = s + acc[start + size_t(jj * stride[axis])] * kernel[k + 2];
                        }
                    }
                    // Results wait in a separate line because later cells still read the unblurred
                    // values up to two cells back.
                    line[size_t(j)] = s;
                }
                for (int j = 0; j < n; ++j) {
                    acc[start + size_t(j * stride[axis])] = line[size_t(j)];
                }
            }
        }
        benchmark::DoNotOptimize(acc.data());
    }
}
BENCHMARK(BM_PlainSplatAndBlur)->Unit(benchmark::kMillisecond);

} // namespace
