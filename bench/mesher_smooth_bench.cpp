// Mesh smoothing of the liquid mesher on the marching-cubes mesh of a 256^3 sphere field (about
// 300k triangles): 10 projection passes of smoothMesh and the vertex normals job, one job and
// all jobs (one a core the process may run on). Beside them, written plainly here on one
// thread over a CSR vertex-to-triangle adjacency: the uniform Laplacian relaxation with
// area-weighted fan centroids (the work of a pass without the projection) and the area-weighted
// vertex normals. No Debian library smooths triangle meshes this way (OpenVDB filters level
// sets, not meshes), so the floor is that plain loop; OpenVDB's volumeToMesh of the same grid
// shows what the smoothing adds to a mesh build. Counters: the time a pass (perPass), the
// mesh's checksum, and the allocations a pass makes beyond those of the call (counted through
// the allocator; the goal is none).
#include "bench/mesher_bench_common.h"
#include "core/thread_manager.h"
#include "fluid/mesher/mesher.h"
#include "platform/kova/memory_tracker.h"
#include "platform/kova/valloc_testing.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <thread>
#include <vector>

namespace {

using KUtils::Vector;

constexpr int kN = 256;
constexpr int kPasses = 10;

class BenchParams : public MesherParams {
public:
    void displacementAtGridPoint(Vector& out, const Vector&) override { out = {}; }
};

std::vector<float> sphereField() {
    std::vector<float> v(size_t(kN) * kN * kN);
    const float c = float(kN) * 0.5f, r = float(kN) * 0.35f;
    size_t i = 0;
    for (int z = 0; z < kN; ++z)
        for (int y = 0; y < kN; ++y)
            for (int x = 0; x < kN; ++x) {
                const float dx = float(x) - c, dy = float(y) - c, dz = float(z) - c;
                v[i++] = r - std::sqrt(dx * dx + dy * dy + dz * dz);
            }
    return v;
}

// The sphere mesh with its adjacency, its raw positions, and a plain CSR of the same
// adjacency; built once.
struct Fixture {
    BenchParams params;
    KUtils::WinThreadManager pool{KUtils::getGlobalMemoryTracker()};
    TrnModifiableMesh mesh;
    std::vector<Vector> raw;
    std::vector<int32_t> first, fan; // CSR: vertex v's triangles are fan[first[v] .. first[v+1])

    Fixture() {
        params.setDisplacementParams(4, 1, 0.0f, false, 0, false, 0.5f, 50, 1, false, 0, 0, 0.1f,
                                     0.06f, true, 20, false, 20, false, 20, false, 0);
        const int32_t res[3] = {kN, kN, kN};
        params.setup(nullptr, res, KUtils::ColumnTransform::identity(),
                     KUtils::RowMatrix34::identity(), false, false, 1.0f, nullptr, {0, 0, 1});
        const std::vector<float> values = sphereField();
        TRNUtils::TrnArray<float, int64_t> grid;
        grid.appendValues(values.data(), int64_t(values.size()));
        Mesher mesher(&pool);
        mesher.marchCubes(grid, params, nullptr, mesh, meshBench::allJobs());
        const int64_t n = mesh.vertices.count;
        raw.resize(size_t(n));
        first.assign(size_t(n) + 1, 0);
        for (int64_t i = 0; i < n; ++i) {
            raw[size_t(i)] = mesh.vertices.data[i].position;
        }
        for (int64_t t = 0; t < mesh.triangles.count; ++t) {
            for (int32_t v : mesh.triangles.data[t].v) {
                ++first[size_t(v) + 1];
            }
        }
        for (size_t i = 0; i < size_t(n); ++i) {
            first[i + 1] += first[i];
        }
        fan.resize(size_t(first.back()));
        std::vector<int32_t> at(first.begin(), first.end() - 1);
        for (int64_t t = 0; t < mesh.triangles.count; ++t) {
            for (int32_t v : mesh.triangles.data[t].v) {
                fan[size_t(at[size_t(v)]++)] = int32_t(t);
            }
        }
    }

    void restore() {
        for (size_t i = 0; i < raw.size(); ++i) {
            mesh.vertices.data[i].position = raw[i];
        }
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

int64_t allocations() {
    return KUtils::vallocTesting::figures().totalAllocations;
}

void BM_SmoothMesh(benchmark::State& state) {
    Fixture& f = fixture();
    const int jobs = state.range(0) ? meshBench::allJobs() : 1;
    Mesher mesher(&f.pool);
    mesher.init(jobs);
    // What one pass allocates beyond the call's own: a call of kPasses against a call of one,
    // after a first call has made what is made once.
    f.restore();
    mesher.smoothMesh(f.mesh, f.params, 1, nullptr, false);
    int64_t a = allocations();
    mesher.smoothMesh(f.mesh, f.params, 1, nullptr, false);
    const int64_t onePass = allocations() - a;
    int64_t many = 0;
    uint32_t checksum = 0;
    for (auto _ : state) {
        state.PauseTiming();
        f.restore();
        a = allocations();
        state.ResumeTiming();
        mesher.smoothMesh(f.mesh, f.params, kPasses, nullptr, false);
        state.PauseTiming();
        many = allocations() - a;
        checksum = meshBench::checksumOf(f.mesh);
        state.ResumeTiming();
    }
    state.counters["checksum"] = double(checksum);
    state.counters["perPass"] = benchmark::Counter(
        double(state.iterations()) * kPasses,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::kIs1000);
    state.counters["allocs/pass"] = double(many - onePass) / double(kPasses - 1);
    state.counters["triangles"] = double(f.mesh.triangles.count);
    state.counters["jobs"] = jobs;
}

void BM_VertexNormals(benchmark::State& state) {
    Fixture& f = fixture();
    const int jobs = state.range(0) ? meshBench::allJobs() : 1;
    Mesher mesher(&f.pool);
    mesher.init(jobs);
    f.restore();
    const uint8_t normalise = 1;
    Mesher::NormalsWork work{&f.mesh, &f.params, &normalise};
    for (auto _ : state) {
        mesher.workRecord = &work;
        mesher.runMemberJob(Mesher::computeVertexNormalsJob, nullptr);
        benchmark::DoNotOptimize(f.mesh.vertices.data);
    }
    state.counters["jobs"] = jobs;
}

Vector faceNormal(const std::vector<Vector>& p, const TrnModifiableMesh::Triangle& t) {
    const Vector a = p[size_t(t.v[0])];
    return KUtils::cross(p[size_t(t.v[1])] - a, p[size_t(t.v[2])] - a);
}

// The floor of a pass: every vertex to the area-weighted centroid of its fan, Jacobi style.
void BM_PlainLaplacian(benchmark::State& state) {
    Fixture& f = fixture();
    const TrnModifiableMesh::Triangle* tris = f.mesh.triangles.data;
    std::vector<Vector> p, q(f.raw.size());
    for (auto _ : state) {
        state.PauseTiming();
        p = f.raw;
        state.ResumeTiming();
        for (int pass = 0; pass < kPasses; ++pass) {
            for (size_t v = 0; v < p.size(); ++v) {
                float area = 0.0f;
                Vector centroid;
                for (int32_t k = f.first[v]; k < f.first[v + 1]; ++k) {
                    const TrnModifiableMesh::Triangle& t = tris[f.fan[size_t(k)]];
                    const float e = KUtils::length(faceNormal(p, t));
                    area += e;
                    centroid =
                        centroid +
                        (p[size_t(t.v[0])] + p[size_t(t.v[1])] + p[size_t(t.v[2])]) * (e / 3.0f);
                }
                q[v] = area > 0.0f ? centroid * (1.0f / area) : p[v];
            }
            p.swap(q);
        }
        benchmark::DoNotOptimize(p.data());
    }
    state.counters["perPass"] = benchmark::Counter(
        double(state.iterations()) * kPasses,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::kIs1000);
}

void BM_PlainNormals(benchmark::State& state) {
    Fixture& f = fixture();
    const TrnModifiableMesh::Triangle* tris = f.mesh.triangles.data;
    std::vector<Vector> normals(f.raw.size());
    for (auto _ : state) {
        for (size_t v = 0; v < f.raw.size(); ++v) {
            Vector sum;
            for (int32_t k = f.first[v]; k < f.first[v + 1]; ++k) {
                sum = sum + faceNormal(f.raw, tris[f.fan[size_t(k)]]);
            }
            const float len = KUtils::length(sum);
            normals[v] = len > 0.0f ? sum * (1.0f / len) : sum;
        }
        benchmark::DoNotOptimize(normals.data());
    }
}

void BM_VolumeToMesh(benchmark::State& state) {
    const std::vector<float> values = sphereField();
    meshBench::volumeToMeshLoop(state, values.data(), kN, kN, kN, -1e9f, 0.0);
}

// (all jobs)
BENCHMARK(BM_SmoothMesh)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VertexNormals)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainLaplacian)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainNormals)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VolumeToMesh)->Unit(benchmark::kMillisecond);

} // namespace
