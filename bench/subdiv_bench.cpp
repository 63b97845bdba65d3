// MeshVoxel::subdivide of a 10,000-quad voxel with one map channel at levels 1 to 3 on the
// pool; the subdivider on one thread beside OpenSubdiv doing the same work (one refiner,
// RefineUniform, PrimvarRefiner interpolation of the positions and the map vertices), with
// OpenSubdiv's topology and interpolation also timed apart; and four map channels on one
// thread and on all of them.
#include "core/thread_count.h"
#include "core/thread_manager.h"
#include "scene/proxymesh/mesh_channel.h"
#include "scene/proxymesh/mesh_voxel.h"
#include "scene/subdivision/mesh_subdivider.h"
#include "scene/subdivision/mesh_voxel_mesh_info.h"

#include <opensubdiv/far/primvarRefiner.h>
#include <opensubdiv/far/topologyDescriptor.h>
#include <opensubdiv/far/topologyRefinerFactory.h>

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

using namespace KUtils;
namespace Far = OpenSubdiv::Far;
namespace Sdc = OpenSubdiv::Sdc;

namespace {

// Times Catmull-Clark subdivision of one curved grid of quads, through the project's own classes
// and through OpenSubdiv. The grid is built once and kept in two forms: quads for OpenSubdiv, and
// triangles with face records for the voxel. Voxels, meshes and subdividers are made anew for each
// iteration with the clock stopped, so no run starts from an already subdivided mesh. The
// benchmarks differ in what they leave inside the timed part, which matters when their numbers are
// compared.
constexpr int kSide = 100;

// With kSide = 100 there are 101 * 101 = 10201 vertices, 10000 quads and 20000 triangles.
// Positions and map vertices have three floats each and the same count, so one set of vertex
// weights fits both.
struct Grid {
    std::vector<float> xyz, uv;
    std::vector<int32_t> quads, triangles, info;
};

const Grid& grid() {
    static const Grid g = [] {
        Grid out;
        for (int j = 0; j <= kSide; ++j) {
            for (int i = 0; i <= kSide; ++i) {
                // The cosine bends the sheet along its diagonal, so smoothing really moves the
                // vertices.
                out.xyz.insert(out.xyz.end(), {float(i), float(j), std::cos(float(i + j) * 0.1f)});
                out.uv.insert(out.uv.end(), {float(i) / kSide, float(j) / kSide, 0.0f});
            }
        }
        for (int j = 0; j < kSide; ++j) {
            for (int i = 0; i < kSide; ++i) {
                // A row holds kSide + 1 vertices. For i = 2 and j = 1, a is 103 and the quad is
                // 103, 104, 205, 204, which walks around its border.
                const int a = j * (kSide + 1) + i;
                const int v[4] = {a, a + 1, a + kSide + 2, a + kSide + 1};
                out.quads.insert(out.quads.end(), v, v + 4);
                // Both triangles use the diagonal from v[0] to v[2] and keep the winding of the
                // quad.
                out.triangles.insert(out.triangles.end(), {v[0], v[1], v[2], v[0], v[2], v[3]});
                // Three integers per triangle, so dividing the size by 3 gives one face record for
                // each triangle.
                out.info.insert(out.info.end(), {0, 3, 0, 0, 6, 0});
            }
        }
        return out;
    }();
    return g;
}

// Elements are fixed at 12 bytes, three floats or three 32-bit integers, so data must hold at
// least count * 12 bytes. The channel has to be initialised before the copy, which writes into
// c.data.
void addChannel(MeshVoxel& voxel, uint16_t id, uint16_t related, uint32_t flags, const void* data,
                uint32_t count) {
    MeshChannel c;
    c.init(12, count, id, related, flags, true);
    std::memcpy(c.data, data, size_t(count) * 12);
    voxel.addChannel(c);
}

void fillVoxel(MeshVoxel& voxel, int mapChannels) {
    const Grid& g = grid();
    addChannel(voxel, kChannelVertices, 1, kChannelPerVertex, g.xyz.data(),
               uint32_t(g.xyz.size() / 3));
    addChannel(voxel, kChannelFaces, 0, kChannelIndexList, g.triangles.data(),
               uint32_t(g.triangles.size() / 3));
    addChannel(voxel, kChannelFaceInfo, 0, kChannelPerFace, g.info.data(),
               uint32_t(g.info.size() / 3));
    // Map channel n is a pair: vertices under id 1000 + n and their triangle indices under 2000 +
    // n, named as the related channel. All pairs carry the same data. More than 1000 map channels
    // would make the two id ranges overlap.
    for (int n = 0; n < mapChannels; ++n) {
        addChannel(voxel, uint16_t(1000 + n), uint16_t(2000 + n), kChannelPerVertex, g.uv.data(),
                   uint32_t(g.uv.size() / 3));
        addChannel(voxel, uint16_t(2000 + n), 0, kChannelIndexList, g.triangles.data(),
                   uint32_t(g.triangles.size() / 3));
    }
}

void BM_MeshVoxelSubdivide(benchmark::State& state) {
    ThreadManager* pool = createThreadManager();
    // Only the second entry changes between runs; it carries the level from the benchmark
    // argument.
    const int32_t settings[5] = {0, int32_t(state.range(0)), 0, 0, 1};
    for (auto _ : state) {
        state.PauseTiming();
        auto voxel = std::make_unique<MeshVoxel>();
        fillVoxel(*voxel, 1);
        state.ResumeTiming();
        benchmark::DoNotOptimize(voxel->subdivide(settings, pool));
        state.PauseTiming();
        // The voxel is freed with the clock stopped, so releasing the subdivided data does not
        // count.
        voxel.reset();
        state.ResumeTiming();
    }
    deleteThreadManager(pool);
}
BENCHMARK(BM_MeshVoxelSubdivide)->DenseRange(1, 3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The element type that OpenSubdiv's PrimvarRefiner works on: it clears a destination and then
// adds weighted source points to it. The struct must stay three packed floats, because
// farInterpolate copies raw float arrays into it.
struct Point {
    float x, y, z;
    void Clear(void* = nullptr) { x = y = z = 0.0f; }
    void AddWithWeight(const Point& p, float w) {
        x += w * p.x;
        y += w * p.y;
        z += w * p.z;
    }
};

// The quads as OpenSubdiv's refiner takes them, with the subdivider's options, refined
// uniformly to `level`.
std::unique_ptr<Far::TopologyRefiner> farRefiner(int level) {
    const Grid& g = grid();
    // The descriptor below stores plain pointers, so this array and the grid's indices must be
    // alive while the factory reads them. It has one entry of 4 per quad.
    static const std::vector<int> sizes(g.quads.size() / 4, 4);
    Far::TopologyDescriptor d;
    d.numVertices = int(g.xyz.size() / 3);
    d.numFaces = int(sizes.size());
    d.numVertsPerFace = sizes.data();
    d.vertIndicesPerFace = g.quads.data();
    Sdc::Options options;
    // Boundary edges are treated as sharp but corners are not, so the outline becomes a smooth
    // curve and the four corners of the grid are rounded.
    options.SetVtxBoundaryInterpolation(Sdc::Options::VTX_BOUNDARY_EDGE_ONLY);
    options.SetFVarLinearInterpolation(Sdc::Options::FVAR_LINEAR_ALL);
    options.SetCreasingMethod(Sdc::Options::CREASE_UNIFORM);
    options.SetTriangleSubdivision(Sdc::Options::TRI_SUB_CATMARK);
    using Factory = Far::TopologyRefinerFactory<Far::TopologyDescriptor>;
    std::unique_ptr<Far::TopologyRefiner> refiner(
        Factory::Create(d, Factory::Options(Sdc::SCHEME_CATMARK, options)));
    refiner->RefineUniform(Far::TopologyRefiner::UniformOptions(level));
    return refiner;
}

// One primvar of the base mesh interpolated through every level of the refiner.
std::vector<Point> farInterpolate(const Far::TopologyRefiner& refiner,
                                  const std::vector<float>& values) {
    // The number of triples must equal the base vertex count of the refiner, since the first step
    // reads one point per base vertex.
    std::vector<Point> current(values.size() / 3);
    std::memcpy(current.data(), values.data(), values.size() * sizeof(float));
    const Far::PrimvarRefiner primvars(refiner);
    // Level 0 is the input, so the loop starts at 1, and each level is computed from the one
    // before. For the grid the sizes go from 10201 to 40401, 160801 and 641601 points.
    for (int l = 1; l <= refiner.GetMaxLevel(); ++l) {
        std::vector<Point> next(size_t(refiner.GetLevel(l).GetNumVertices()));
        // Interpolate takes its destination by non-const reference, so it needs a named pointer
        // and not the temporary that data() returns.
        Point* dst = next.data();
        primvars.Interpolate(l, current.data(), dst);
        current.swap(next);
    }
    return current;
}

// The subdivider's work on one thread (OpenSubdiv's refiner has one): the positions and one
// map channel, from the loaded mesh to the subdivided one.
void BM_SubdivideOneThread(benchmark::State& state) {
    ThreadManager* pool = createThreadManager();
    for (auto _ : state) {
        state.PauseTiming();
        auto voxel = std::make_unique<MeshVoxel>();
        fillVoxel(*voxel, 1);
        auto mesh = std::make_unique<MeshVoxelMeshInfo>();
        mesh->loadFromVoxel(*voxel);
        std::unique_ptr<MeshInfoSubdivider> subdivider(createMeshInfoSubdivider());
        // The pool is still passed to subdivide, so this setting is what holds the work to one
        // thread.
        setSubdividerThreadCount(*subdivider, 1);
        SubdivisionRequest request;
        request.mesh = mesh.get();
        request.level = int32_t(state.range(0));
        request.smoothMapChannels = 1;
        state.ResumeTiming();
        // setup is inside the timed part here, so that preparing the topology is counted as it is
        // in BM_FarDirect. Loading the mesh from the voxel is not.
        subdivider->setup(request);
        benchmark::DoNotOptimize(subdivider->subdivide(pool));
        state.PauseTiming();
        // The request holds a raw pointer to the mesh, so the subdivider goes first, then the
        // mesh, then the voxel it was loaded from.
        subdivider.reset();
        mesh.reset();
        voxel.reset();
        state.ResumeTiming();
    }
    deleteThreadManager(pool);
}
BENCHMARK(BM_SubdivideOneThread)->DenseRange(1, 3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same work through OpenSubdiv: one refiner, then the positions and the map vertices.
void BM_FarDirect(benchmark::State& state) {
    const int level = int(state.range(0));
    for (auto _ : state) {
        auto refiner = farRefiner(level);
        // The returned vector lives until the end of the statement, so the pointer is valid when
        // it is used, and freeing the points is part of the time.
        benchmark::DoNotOptimize(farInterpolate(*refiner, grid().xyz).data());
        benchmark::DoNotOptimize(farInterpolate(*refiner, grid().uv).data());
    }
}
BENCHMARK(BM_FarDirect)->DenseRange(1, 3)->Unit(benchmark::kMillisecond)->UseRealTime();

// Its two halves apart: topology refinement, and the primvar interpolation on a built refiner.
void BM_FarTopology(benchmark::State& state) {
    const int level = int(state.range(0));
    for (auto _ : state) {
        // The refiner is a temporary destroyed at the end of the statement, so its release is
        // timed together with its construction.
        benchmark::DoNotOptimize(farRefiner(level).get());
    }
}
BENCHMARK(BM_FarTopology)->DenseRange(1, 3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FarPrimvars(benchmark::State& state) {
    // Built once before the loop, so the topology cost stays out and only the two interpolations
    // are measured.
    const auto refiner = farRefiner(int(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(farInterpolate(*refiner, grid().xyz).data());
        benchmark::DoNotOptimize(farInterpolate(*refiner, grid().uv).data());
    }
}
BENCHMARK(BM_FarPrimvars)->DenseRange(1, 3)->Unit(benchmark::kMillisecond)->UseRealTime();

// Four map channels at level 2 on one thread, then on every thread of the pool.
void BM_FourMapChannels(benchmark::State& state) {
    ThreadManager* pool = createThreadManager();
    // Argument 0 stands for all threads, as in the registration below; other values are taken as
    // the count itself.
    const int threads = state.range(0) == 0 ? getNumThreads() : int(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        auto voxel = std::make_unique<MeshVoxel>();
        fillVoxel(*voxel, 4);
        auto mesh = std::make_unique<MeshVoxelMeshInfo>();
        mesh->loadFromVoxel(*voxel);
        std::unique_ptr<MeshInfoSubdivider> subdivider(createMeshInfoSubdivider());
        setSubdividerThreadCount(*subdivider, threads);
        SubdivisionRequest request;
        request.mesh = mesh.get();
        request.level = 2;
        request.smoothMapChannels = 1;
        // Unlike in BM_SubdivideOneThread, setup runs before the clock starts. The result covers
        // subdivide alone and should not be set directly against that benchmark.
        subdivider->setup(request);
        state.ResumeTiming();
        benchmark::DoNotOptimize(subdivider->subdivide(pool));
        state.PauseTiming();
        subdivider.reset();
        mesh.reset();
        voxel.reset();
        state.ResumeTiming();
    }
    // Reports the resolved count, which the argument 0 in the benchmark's name does not show.
    state.counters["threads"] = threads;
    deleteThreadManager(pool);
}
BENCHMARK(BM_FourMapChannels)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
