// Building the voxel of a generated 1 M-face quad grid with UVs and computed normals, beside the
// floor: reading the same arrays from the archive and a plain fan triangulation.
#include "platform/alembic/testing.h"
#include "scene/alembic/alembic_mesh.h"

#include <benchmark/benchmark.h>

#include <vector>

using namespace KUtils;
using namespace Alembic::AbcTesting;

namespace {

// Two ways of turning one generated quad mesh into triangles are timed against each other.
// archive() builds the mesh on its first call and keeps it, so neither timed loop pays for it.
// Both benchmarks take the object "grid" from that archive and count triangles as items, 2 x 1000
// x 1000 per iteration, so their rates compare directly.
constexpr int kSide = 1000; // kSide x kSide quads

const IArchive& archive() {
    static const IArchive a = [] {
        // A side of 1000 quads needs 1001 points, and neighbouring quads share them: 1,002,001
        // points in all.
        const int n = kSide + 1;
        MeshSampleSpec s;
        std::vector<V2f> uv;
        for (int y = 0; y < n; ++y) {
            for (int x = 0; x < n; ++x) {
                // The height steps through 0 to 0.4, so the faces are tilted differently and the
                // computed normals vary.
                s.positions.emplace_back(float(x), float(y), float((x * y) % 5) * 0.1f);
                uv.emplace_back(float(x) / kSide, float(y) / kSide);
            }
        }
        for (int y = 0; y < kSide; ++y) {
            for (int x = 0; x < kSide; ++x) {
                // v is the quad's corner of lowest x and y, and a step of n goes one row up. With
                // n = 1001, the quad at x = 2, y = 1 gets 1003, 1004, 2005, 2004.
                const int v = y * n + x;
                s.faceIndices.insert(s.faceIndices.end(), {v, v + 1, v + n + 1, v + n});
                s.faceCounts.push_back(4);
            }
        }
        ArchiveBuilder b;
        auto& mesh = b.top().addPolyMesh("grid", {s});
        mesh.properties().child(".geom").geomParam<V2fTPTraits>("uv", {uv}, {}, kVertexScope);
        return b.archive();
    }();
    return a;
}

// range(0): normals mode (1 computes them, 0 reads none from this file).
void BM_BuildVoxel(benchmark::State& state) {
    AlembicFileRecord file;
    file.settings.normalsMode = int32_t(state.range(0));
    // The mesh is given the record's address, so the record is declared first and outlives it.
    AlembicPolyMesh mesh(&file, AlembicPolyMesh::Object(archive().getTop().getChild("grid"),
                                                        Alembic::Abc::kWrapExisting));
    for (auto _ : state) {
        MeshVoxel* v = mesh.buildVoxel(0, 0.0, 1.0f / 24);
        benchmark::DoNotOptimize(v);
        // Releasing the voxel is part of the timed work, and one voxel at a time is alive.
        v->freeData();
        delete v;
    }
    state.SetItemsProcessed(state.iterations() * int64_t(2) * kSide * kSide);
}

void BM_ReadAndFan(benchmark::State& state) {
    const Alembic::AbcGeom::IPolyMesh object(archive().getTop().getChild("grid"),
                                             Alembic::Abc::kWrapExisting);
    const auto& schema = object.getSchema();
    for (auto _ : state) {
        const auto sample = schema.getValue();
        const auto uv = schema.getUVsParam().getValueProperty().getValue();
        // counts and indices are bare pointers into arrays that sample keeps alive, so sample must
        // stay in scope until the loop ends.
        const int32_t* counts = sample.getFaceCounts()->get();
        const int32_t* indices = sample.getFaceIndices()->get();
        std::vector<int32_t> triangles;
        triangles.reserve(size_t(6) * kSide * kSide);
        size_t at = 0;
        for (size_t f = 0; f < sample.getFaceCounts()->size(); ++f) {
            const int32_t n = counts[f];
            for (int32_t k = 0; k + 2 < n; ++k) {
                // The fan turns around the face's last corner and runs backwards, which reverses
                // the stored winding. A quad with corners 0, 1, 2, 3 gives 3, 2, 1 and then 3, 1,
                // 0; a face of fewer than three corners gives nothing.
                triangles.insert(triangles.end(),
                                 {indices[at + size_t(n) - 1], indices[at + size_t(n - 2 - k)],
                                  indices[at + size_t(n - 3 - k)]});
            }
            at += size_t(n);
        }
        benchmark::DoNotOptimize(triangles.data());
        benchmark::DoNotOptimize(uv.get());
    }
    state.SetItemsProcessed(state.iterations() * int64_t(2) * kSide * kSide);
}

} // namespace

BENCHMARK(BM_BuildVoxel)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadAndFan)->Unit(benchmark::kMillisecond);
