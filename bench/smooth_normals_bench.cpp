// The angle-limited smoothed normals of a 1 M-triangle height field beside the usual
// smoothing-group algorithm written plainly: per-vertex face lists, and at every corner the
// sum of the face normals around its vertex within the angle of the corner's face.
#include "scene/alembic/smoothed_normals.h"
#include "scene/proxymesh/mesh_channel.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

using namespace KUtils;

namespace {

// Compares two ways of computing smoothed normals on one shared mesh. field() builds the mesh on
// first use, before either timed loop, and keeps it until exit, so both benchmarks may hold
// pointers or references into it. One hands the mesh to computeSmoothedNormals; the other works in
// three passes, from face normals to the faces around each vertex to one sum per corner. Both
// include allocating and freeing their results in the timing and report triangles as items, which
// makes their rates comparable.
constexpr uint32_t kSide = 708; // 708 × 708 quads: 1002528 triangles

struct Field {
    std::vector<float> vertices;
    std::vector<uint32_t> triangles;
};

// A bumpy surface with ridges sharp enough that some edges stay hard at 30 degrees.
const Field& field() {
    static const Field f = [] {
        Field m;
        for (uint32_t y = 0; y <= kSide; ++y) {
            for (uint32_t x = 0; x <= kSide; ++x) {
                // The second term lifts alternate 16 x 16 blocks by 0.8. Between x = 15 and x = 16
                // the surface climbs that much over one unit, a tilt of about 39 degrees before
                // the gentle waves are added, which is past the 30 degree limit.
                const float h = 0.3f * std::sin(float(x) * 0.37f) * std::cos(float(y) * 0.23f) +
                                ((x / 16 + y / 16) % 2 ? 0.8f : 0.0f);
                m.vertices.insert(m.vertices.end(), {float(x), float(y), h});
            }
        }
        for (uint32_t y = 0; y < kSide; ++y) {
            for (uint32_t x = 0; x < kSide; ++x) {
                // A row holds kSide + 1 = 709 points, one more than its quads, so c and d lie 710
                // and 709 past a. The first quad is 0, 1, 710, 709, split along a-c, with both
                // triangles wound the same way so that their normals point to +z.
                const uint32_t a = y * (kSide + 1) + x, b = a + 1, c = a + kSide + 2,
                               d = a + kSide + 1;
                m.triangles.insert(m.triangles.end(), {a, b, c, a, c, d});
            }
        }
        return m;
    }();
    return f;
}

void BM_SmoothedNormals_AngleLimited(benchmark::State& state) {
    const Field& f = field();
    SmoothMeshInfoBuffer info;
    info.vertexCount = uint32_t(f.vertices.size() / 3);
    info.triangleCount = int32_t(f.triangles.size() / 3);
    info.angle = 30.0f;
    info.useAngle = 1;
    // The info borrows the arrays of the static mesh, which outlives the loop; the counts above
    // are of points and triangles, hence the division by 3.
    info.vertices = f.vertices.data();
    info.triangles = f.triangles.data();
    uint32_t normals = 0;
    for (auto _ : state) {
        MeshChannel n, i;
        MeshVoxelSmoothMeshCreator creator(&n, &i);
        if (!computeSmoothedNormals(creator, info)) {
            state.SkipWithError("refused");
        }
        // Read before freeData, while the channel still holds this pass's result. Both channels
        // are released on every pass, so memory does not build up over the iterations.
        normals = n.elementCount;
        n.freeData();
        i.freeData();
    }
    state.counters["normals"] = double(normals);
    state.SetItemsProcessed(state.iterations() * info.triangleCount);
}

// Per corner: the unit face normals of the faces around its vertex whose normal lies within
// the angle of the corner's face, summed, one stored normal per corner.
void BM_SmoothedNormals_PlainFaceLists(benchmark::State& state) {
    const Field& f = field();
    const uint32_t vertices = uint32_t(f.vertices.size() / 3);
    const uint32_t triangles = uint32_t(f.triangles.size() / 3);
    // The angle test becomes a comparison of cosines: unit normals within 30 degrees have a dot
    // product of at least about 0.866, which spares an acos per pair.
    const float threshold = std::cos(30.0f * 0.017453292f);
    size_t normalCount = 0;
    for (auto _ : state) {
        std::vector<float> faceNormals(3 * size_t(triangles));
        for (uint32_t t = 0; t < triangles; ++t) {
            const float* a = &f.vertices[3 * f.triangles[3 * t]];
            const float* b = &f.vertices[3 * f.triangles[3 * t + 1]];
            const float* c = &f.vertices[3 * f.triangles[3 * t + 2]];
            const float u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
            const float v[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
            float* n = &faceNormals[3 * size_t(t)];
            n[0] = u[1] * v[2] - u[2] * v[1];
            n[1] = u[2] * v[0] - u[0] * v[2];
            n[2] = u[0] * v[1] - u[1] * v[0];
            const float l = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
            // Guards the division: a face without area would keep a zero normal. In this mesh the
            // z part of each cross product is 1, so every face gets a unit normal.
            if (l > 0) {
                n[0] /= l, n[1] /= l, n[2] /= l;
            }
        }
        // Turns the triangle list round, from vertex to faces, so the corner loop need not search
        // the mesh. A vertex inside the grid collects six faces.
        std::vector<std::vector<uint32_t>> facesOf(vertices);
        for (uint32_t t = 0; t < triangles; ++t) {
            for (int k = 0; k < 3; ++k) {
                facesOf[f.triangles[3 * t + uint32_t(k)]].push_back(t);
            }
        }
        std::vector<float> normals;
        std::vector<int32_t> corners(3 * size_t(triangles));
        for (uint32_t t = 0; t < triangles; ++t) {
            const float* own = &faceNormals[3 * size_t(t)];
            for (int k = 0; k < 3; ++k) {
                const uint32_t w = f.triangles[3 * t + uint32_t(k)];
                float sum[3] = {0, 0, 0};
                for (uint32_t s : facesOf[w]) {
                    const float* other = &faceNormals[3 * size_t(s)];
                    // The test is against the corner's own face, so corners sharing a vertex can
                    // get different sums. Across a 39 degree crease the dot product is about 0.78
                    // and the other face is left out, while the own face gives 1 and is kept.
                    if (own[0] * other[0] + own[1] * other[1] + own[2] * other[2] >= threshold) {
                        sum[0] += other[0], sum[1] += other[1], sum[2] += other[2];
                    }
                }
                const float l = std::sqrt(sum[0] * sum[0] + sum[1] * sum[1] + sum[2] * sum[2]);
                // Taken before the insert, so it is the index of the normal about to be appended:
                // 0 for the first corner, 1 for the next.
                corners[3 * size_t(t) + size_t(k)] = int32_t(normals.size() / 3);
                // l is above zero here, because the sum holds at least the corner's own face and
                // all face normals of this height field have a positive z.
                normals.insert(normals.end(), {sum[0] / l, sum[1] / l, sum[2] / l});
            }
        }
        normalCount = normals.size() / 3;
        benchmark::DoNotOptimize(corners.data());
    }
    // Nothing is shared between corners, so this is three times the triangles, 3007584, a measure
    // for the count the other benchmark reports.
    state.counters["normals"] = double(normalCount);
    state.SetItemsProcessed(state.iterations() * int64_t(triangles));
}

} // namespace

BENCHMARK(BM_SmoothedNormals_AngleLimited)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SmoothedNormals_PlainFaceLists)->Unit(benchmark::kMillisecond);
