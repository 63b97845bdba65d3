// Marching cubes of the liquid mesher beside OpenVDB's volumeToMesh on the same values: a
// sphere distance field and a noise-modulated one, 256^3 (64^3 for a quick look), one job and
// all jobs. Reports cells a second, triangles, and the allocator's live bytes per million
// triangles the finished mesh holds (vertices, triangles and adjacency, with their reserves).
#include "bench/mesher_bench_common.h"
#include "core/thread_manager.h"
#include "fluid/mesher/mesher.h"
#include "platform/kova/memory_tracker.h"
#include "platform/kova/valloc_testing.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <thread>
#include <vector>

namespace {

// Adds no displacement at a grid point, so the surface follows the grid values alone.
class BenchParams : public MesherParams {
public:
    void displacementAtGridPoint(KUtils::Vector& out, const KUtils::Vector&) override { out = {}; }
};

// Samples are positive inside the sphere and negative outside, stored with x running fastest, then
// y, then z. For n = 256 the centre is 128 and the radius 89.6, so the centre sample is 89.6 and
// the one at (0, 0, 0) about -132. The surface stays some 38 cells from the border, so it is
// closed.
std::vector<float> field(int n, bool noisy) {
    std::vector<float> v(size_t(n) * n * n);
    const float c = float(n) * 0.5f, r = float(n) * 0.35f;
    size_t i = 0;
    for (int z = 0; z < n; ++z)
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x) {
                const float dx = float(x) - c, dy = float(y) - c, dz = float(z) - c;
                float d = r - std::sqrt(dx * dx + dy * dy + dz * dz);
                if (noisy) {
                    // The product of sines lies within 3 of zero, so the surface moves at most 3
                    // cells along the radius: between 86.6 and 92.6 for n = 256.
                    d += 3.0f * std::sin(0.37f * float(x)) * std::cos(0.29f * float(y)) *
                         std::sin(0.41f * float(z));
                }
                v[i++] = d;
            }
    return v;
}

void BM_MarchCubes(benchmark::State& state) {
    const int n = int(state.range(0));
    const bool noisy = state.range(1) != 0;
    const int jobs = state.range(2) ? meshBench::allJobs() : 1;
    const std::vector<float> values = field(n, noisy);
    // Declared before the mesher, which is given its address, so the pool is destroyed after it.
    KUtils::WinThreadManager pool(KUtils::getGlobalMemoryTracker());
    BenchParams params;
    params.setDisplacementParams(4, 1, 0.0f, false, 0, false, 0.5f, 50, 1, false, 0, 0, 0.1f, 0.06f,
                                 true, 20, false, 20, false, 20, false, 0);
    const int32_t res[3] = {n, n, n};
    params.setup(nullptr, res, KUtils::ColumnTransform::identity(), KUtils::RowMatrix34::identity(),
                 false, false, 1.0f, nullptr, {0, 0, 1});
    Mesher mesher(&pool);
    int64_t triangles = 0, peak = 0;
    for (auto _ : state) {
        state.PauseTiming();
        TRNUtils::TrnArray<float, int64_t> grid;
        grid.appendValues(values.data(), int64_t(values.size()));
        TrnModifiableMesh mesh;
        // Read once the grid copy exists, so the copy stays out of the difference taken after the
        // call.
        const int64_t before = KUtils::vallocTesting::figures().liveBytes;
        state.ResumeTiming();
        mesher.marchCubes(grid, params, nullptr, mesh, jobs);
        state.PauseTiming();
        triangles = mesh.triangles.count;
        // Live bytes are sampled after marchCubes returns, so scratch memory freed during the call
        // doesn't show; the largest difference of the iterations is kept.
        peak = std::max(peak, KUtils::vallocTesting::figures().liveBytes - before);
        state.ResumeTiming();
    }
    state.counters["cells/s"] = benchmark::Counter(
        double(values.size()) * double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["triangles"] = double(triangles);
    // The two factors of 1e6 cancel, so this is also bytes per triangle: 50e6 bytes over 2e6
    // triangles gives 25. An empty mesh reports 0 instead of dividing by zero.
    state.counters["liveMB/Mtri"] = triangles ? double(peak) / 1e6 / (double(triangles) / 1e6) : 0;
}

void BM_VolumeToMesh(benchmark::State& state) {
    const int n = int(state.range(0));
    const std::vector<float> values = field(n, state.range(1) != 0);
    meshBench::volumeToMeshLoop(state, values.data(), n, n, n, -1e9f, 0.0);
    state.counters["cells/s"] = benchmark::Counter(
        double(values.size()) * double(state.iterations()), benchmark::Counter::kIsRate);
}

// (size, noisy, all jobs)
BENCHMARK(BM_MarchCubes)
    ->Args({64, 0, 1})
    ->Args({256, 0, 0})
    ->Args({256, 0, 1})
    ->Args({256, 1, 1})
    ->Unit(benchmark::kMillisecond);
// Two arguments each, as the function reads no job flag.
BENCHMARK(BM_VolumeToMesh)
    ->Args({64, 0})
    ->Args({256, 0})
    ->Args({256, 1})
    ->Unit(benchmark::kMillisecond);

} // namespace
