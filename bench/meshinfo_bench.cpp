// Mesh descriptions of a voxel of 500k quads (1M triangles with hidden diagonals): loading
// with the polygon reconstruction, and the area-weighted vertex normals; beside OpenMesh
// building a polygon mesh from the same quads and updating its vertex normals.
#include "scene/proxymesh/mesh_channel.h"
#include "scene/proxymesh/mesh_voxel.h"
#include "scene/subdivision/mesh_voxel_mesh_info.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

#ifdef KOVA_BENCH_OPENMESH
#include <OpenMesh/Core/Mesh/PolyMesh_ArrayKernelT.hh>
#endif

using namespace KUtils;

namespace {

// 1000 x 500 quads need 1001 x 501 = 501,501 vertices, hence the inclusive bounds in the vertex
// loops below.
constexpr int kColumns = 1000;
constexpr int kRows = 500;

struct Grid {
    std::vector<float> xyz;
    std::vector<int32_t> quads; // four vertices each
};

// Built on the first call and shared afterwards, so both libraries get the same vertices and
// quads.
const Grid& grid() {
    static const Grid g = [] {
        Grid out;
        for (int j = 0; j <= kRows; ++j) {
            for (int i = 0; i <= kColumns; ++i) {
                // The height is a sine along x scaled by j % 7, so rows 0, 7, 14 and so on are
                // flat and the quads are in general not planar.
                out.xyz.insert(out.xyz.end(),
                               {float(i), float(j), std::sin(float(i) * 0.05f) * float(j % 7)});
            }
        }
        for (int j = 0; j < kRows; ++j) {
            for (int i = 0; i < kColumns; ++i) {
                const int a = j * (kColumns + 1) + i;
                // Corners run counter-clockwise seen from +z. For j = 1, i = 2, a is 1003 and the
                // quad is 1003, 1004, 2005, 2004. Keeping one winding for all quads matters:
                // OpenMesh refuses a face that runs along a shared edge in the same direction as
                // its neighbour.
                out.quads.insert(out.quads.end(), {a, a + 1, a + kColumns + 2, a + kColumns + 1});
            }
        }
        return out;
    }();
    return g;
}

// Each element is 12 bytes, three 4-byte values, so data must hold count * 12 bytes. The channel
// has to be initialised before the copy, which writes into its data.
void addChannel(MeshVoxel& voxel, uint16_t id, uint32_t flags, const void* data, uint32_t count) {
    MeshChannel c;
    c.init(12, count, id, id == 0 ? 1 : 0, flags, true);
    std::memcpy(c.data, data, size_t(count) * 12);
    voxel.addChannel(c);
}

// The quads as (a, b, c) and (a, c, d) with the diagonal hidden, as the proxies store them.
MeshVoxel& quadVoxel() {
    // One voxel serves both benchmarks; the flag keeps a later call from adding the channels a
    // second time.
    static MeshVoxel voxel;
    static bool made = false;
    if (!made) {
        const Grid& g = grid();
        std::vector<int32_t> faces, info;
        for (size_t q = 0; q < g.quads.size(); q += 4) {
            const int32_t* v = &g.quads[q];
            faces.insert(faces.end(), {v[0], v[1], v[2], v[0], v[2], v[3]});
            // One triple per triangle, in the order of faces. The middle value acts as a mask of
            // visible edges: 3 keeps a-b and b-c and hides c-a, 6 hides a-c and keeps c-d and d-a.
            // The hidden edge is the same diagonal in both triangles, which is what lets them be
            // joined into a quad again.
            info.insert(info.end(), {0, 3, 0, 0, 6, 0});
        }
        addChannel(voxel, kChannelVertices, kChannelPerVertex, g.xyz.data(),
                   uint32_t(g.xyz.size() / 3));
        addChannel(voxel, kChannelFaces, kChannelIndexList, faces.data(),
                   uint32_t(faces.size() / 3));
        addChannel(voxel, kChannelFaceInfo, kChannelPerFace, info.data(),
                   uint32_t(info.size() / 3));
        made = true;
    }
    return voxel;
}

void BM_LoadFromVoxel(benchmark::State& state) {
    // Fetched before the loop so that building the voxel isn't timed.
    MeshVoxel& voxel = quadVoxel();
    for (auto _ : state) {
        // A new object for each iteration, so every load starts from an empty description; its
        // construction and destruction count in the time.
        MeshVoxelMeshInfo mesh;
        mesh.loadFromVoxel(voxel);
        benchmark::DoNotOptimize(mesh.getNumPolygons());
    }
    // Items are quads, not triangles: 500,000 an iteration, the same unit as in the OpenMesh runs.
    state.SetItemsProcessed(state.iterations() * int64_t(kColumns) * kRows);
}
BENCHMARK(BM_LoadFromVoxel)->Unit(benchmark::kMillisecond);

void BM_ComputeNormals(benchmark::State& state) {
    MeshVoxelMeshInfo mesh;
    // Loading happens once, outside the loop, which leaves the normals alone to be timed.
    mesh.loadFromVoxel(quadVoxel());
    for (auto _ : state) {
        mesh.computeNormals();
        benchmark::DoNotOptimize(mesh.getNormals());
    }
    state.SetItemsProcessed(state.iterations() * int64_t(kColumns) * kRows);
}
BENCHMARK(BM_ComputeNormals)->Unit(benchmark::kMillisecond);

#ifdef KOVA_BENCH_OPENMESH
using OpenMeshPoly = OpenMesh::PolyMesh_ArrayKernelT<>;

void buildOpenMesh(OpenMeshPoly& mesh) {
    const Grid& g = grid();
    std::vector<OpenMeshPoly::VertexHandle> handles;
    handles.reserve(g.xyz.size() / 3);
    for (size_t i = 0; i < g.xyz.size(); i += 3) {
        // Handles are pushed in grid order, so a quad's vertex index is also its index in this
        // list.
        handles.push_back(
            mesh.add_vertex(OpenMeshPoly::Point(g.xyz[i], g.xyz[i + 1], g.xyz[i + 2])));
    }
    for (size_t q = 0; q < g.quads.size(); q += 4) {
        mesh.add_face(handles[size_t(g.quads[q])], handles[size_t(g.quads[q + 1])],
                      handles[size_t(g.quads[q + 2])], handles[size_t(g.quads[q + 3])]);
    }
}

// Times adding the vertices as well as the faces, along with the growth of the mesh's own arrays,
// as only the handle list is reserved.
void BM_OpenMeshBuildQuads(benchmark::State& state) {
    for (auto _ : state) {
        OpenMeshPoly mesh;
        buildOpenMesh(mesh);
        benchmark::DoNotOptimize(mesh.n_faces());
    }
    state.SetItemsProcessed(state.iterations() * int64_t(kColumns) * kRows);
}
BENCHMARK(BM_OpenMeshBuildQuads)->Unit(benchmark::kMillisecond);

void BM_OpenMeshVertexNormals(benchmark::State& state) {
    OpenMeshPoly mesh;
    buildOpenMesh(mesh);
    // Normals are optional properties in OpenMesh and must be requested before update_normals can
    // fill them. The vertex normals are made from the face normals, so both are needed, and each
    // iteration computes both.
    mesh.request_face_normals();
    mesh.request_vertex_normals();
    for (auto _ : state) {
        mesh.update_normals();
        benchmark::DoNotOptimize(mesh.normal(OpenMeshPoly::VertexHandle(0)));
    }
    state.SetItemsProcessed(state.iterations() * int64_t(kColumns) * kRows);
}
BENCHMARK(BM_OpenMeshVertexNormals)->Unit(benchmark::kMillisecond);
#endif

} // namespace
