// The distance-measurer library's nearest-surface query beside a brute-force loop over every
// triangle (the floor of correctness, on 1,000 of the points, scaled per query) and beside
// OpenVDB's signed distance field of the same mesh (tools::meshToSignedDistanceField at a voxel of
// 0.01 x the mesh size, read with tools::BoxSampler; its build reported on its own and, in the
// million-query case, amortised over the queries). The mesh: a displaced sphere of about 200,000
// triangles; the points: 10^6 random points within the search distance of its surface.
// Counters: the largest distance error against brute force (the measurer) and against the
// measurer (OpenVDB, where its band holds the point).
// The mesh tree's rebuild of the same mesh as a host node (MeshTreeMax::Update: the mesh copy,
// the KD tree, the render normals) beside Embree's BVH build of its triangles (rtcCommitScene on
// one thread, the tree's own build being serial, and on all threads).
#include "bench/mesher_bench_common.h"
#include "fluid/mesher/host/mesh_tree_max.h"
#include "platform/distmeasure/distance_measurer.h"
#include "platform/host/host_core.h"
#include "platform/host/triobj.h"

#include <benchmark/benchmark.h>
#include <embree3/rtcore.h>
#include <openvdb/openvdb.h>
#include <openvdb/tools/Interpolation.h>
#include <openvdb/tools/MeshToVolume.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace {

using V3 = std::array<float, 3>;

constexpr int kRings = 316, kSegments = 316; // 2 x 316 x (316 - 1) = 199,080 triangles
constexpr float kSearch = 0.05f;             // the mesh is about 2.1 across
constexpr size_t kQueries = 1000000;

float radiusAt(float theta, float phi) {
    return 1.0f + 0.05f * std::sin(8.0f * theta) * std::sin(8.0f * phi);
}

V3 onSphere(float theta, float phi, float r) {
    return {r * std::sin(theta) * std::cos(phi), r * std::sin(theta) * std::sin(phi),
            r * std::cos(theta)};
}

struct Scene {
    std::vector<V3> vertices;
    std::vector<std::array<int32_t, 3>> faces;
    std::vector<V3> points;
    std::unique_ptr<MeshDistanceMeasurer, int32_t (*)(MeshDistanceMeasurer*)> measurer{
        nullptr, destroyMeshDistanceMeasurer};
};

// Rings of vertices between the poles (the poles themselves shared), displaced radially.
const Scene& scene() {
    static const Scene s = [] {
        Scene s;
        const float pi = 3.14159265358979f;
        s.vertices.push_back({0, 0, radiusAt(0, 0)});
        for (int i = 1; i < kRings; ++i) {
            const float theta = pi * float(i) / float(kRings);
            for (int j = 0; j < kSegments; ++j) {
                const float phi = 2 * pi * float(j) / float(kSegments);
                s.vertices.push_back(onSphere(theta, phi, radiusAt(theta, phi)));
            }
        }
        const int32_t south = int32_t(s.vertices.size());
        s.vertices.push_back({0, 0, -radiusAt(pi, 0)});
        auto at = [](int ring, int seg) { return 1 + (ring - 1) * kSegments + seg % kSegments; };
        for (int j = 0; j < kSegments; ++j) {
            s.faces.push_back({0, at(1, j), at(1, j + 1)});
            s.faces.push_back({south, at(kRings - 1, j + 1), at(kRings - 1, j)});
        }
        for (int i = 1; i + 1 < kRings; ++i) {
            for (int j = 0; j < kSegments; ++j) {
                s.faces.push_back({at(i, j), at(i + 1, j), at(i + 1, j + 1)});
                s.faces.push_back({at(i, j), at(i + 1, j + 1), at(i, j + 1)});
            }
        }
        std::mt19937 rng(7);
        std::uniform_real_distribution<float> u(0.0f, 1.0f);
        s.points.reserve(kQueries);
        while (s.points.size() < kQueries) {
            const float theta = std::acos(1 - 2 * u(rng)), phi = 2 * pi * u(rng);
            s.points.push_back(
                onSphere(theta, phi, radiusAt(theta, phi) + kSearch * 0.9f * (2 * u(rng) - 1)));
        }
        s.measurer.reset(createMeshDistanceMeasurer());
        s.measurer->begin(int32_t(s.vertices.size()), int32_t(s.faces.size()), 0.0f);
        for (size_t i = 0; i < s.vertices.size(); ++i) {
            s.measurer->setVertex(int32_t(i), s.vertices[i].data(), 1.0f);
        }
        for (size_t i = 0; i < s.faces.size(); ++i) {
            s.measurer->setFace(int32_t(i), s.faces[i][0], s.faces[i][1], s.faces[i][2]);
        }
        s.measurer->build(nullptr);
        return s;
    }();
    return s;
}

V3 sub(const V3& a, const V3& b) {
    return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}
float dot(const V3& a, const V3& b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// The squared distance from p to triangle abc: the closest point by its Voronoi region.
float distanceSquared(const V3& p, const V3& a, const V3& b, const V3& c) {
    const V3 ab = sub(b, a), ac = sub(c, a), ap = sub(p, a);
    const float d1 = dot(ab, ap), d2 = dot(ac, ap);
    auto length2 = [](const V3& v) { return dot(v, v); };
    if (d1 <= 0 && d2 <= 0) {
        return length2(ap);
    }
    const V3 bp = sub(p, b);
    const float d3 = dot(ab, bp), d4 = dot(ac, bp);
    if (d3 >= 0 && d4 <= d3) {
        return length2(bp);
    }
    const float vc = d1 * d4 - d3 * d2;
    if (vc <= 0 && d1 >= 0 && d3 <= 0) {
        const float v = d1 / (d1 - d3);
        return length2(sub(ap, {ab[0] * v, ab[1] * v, ab[2] * v}));
    }
    const V3 cp = sub(p, c);
    const float d5 = dot(ab, cp), d6 = dot(ac, cp);
    if (d6 >= 0 && d5 <= d6) {
        return length2(cp);
    }
    const float vb = d5 * d2 - d1 * d6;
    if (vb <= 0 && d2 >= 0 && d6 <= 0) {
        const float w = d2 / (d2 - d6);
        return length2(sub(ap, {ac[0] * w, ac[1] * w, ac[2] * w}));
    }
    const float va = d3 * d6 - d5 * d4;
    if (va <= 0 && (d4 - d3) >= 0 && (d5 - d6) >= 0) {
        const float w = (d4 - d3) / ((d4 - d3) + (d5 - d6));
        const V3 bc = sub(c, b);
        return length2(sub(bp, {bc[0] * w, bc[1] * w, bc[2] * w}));
    }
    const float denom = 1 / (va + vb + vc);
    const float v = vb * denom, w = vc * denom;
    const V3 q = {a[0] + ab[0] * v + ac[0] * w, a[1] + ab[1] * v + ac[1] * w,
                  a[2] + ab[2] * v + ac[2] * w};
    return length2(sub(p, q));
}

float bruteForce(const Scene& s, const V3& p) {
    float best = INFINITY;
    for (const auto& f : s.faces) {
        best = std::min(best, distanceSquared(p, s.vertices[size_t(f[0])], s.vertices[size_t(f[1])],
                                              s.vertices[size_t(f[2])]));
    }
    return std::sqrt(best);
}

float measured(const Scene& s, const V3& p) {
    MeshDistanceResult r{};
    s.measurer->nearestSurface(&r, p.data(), kSearch, 0);
    return r.found ? r.distance : INFINITY;
}

void BM_MeasurerNearest(benchmark::State& state) {
    const Scene& s = scene();
    size_t next = 0;
    double sum = 0;
    for (auto _ : state) {
        for (int k = 0; k < 10000; ++k, next = (next + 1) % kQueries) {
            sum += measured(s, s.points[next]);
        }
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * 10000);
}

// The measurer's build of the mesh (begin, vertices, faces, build).
void BM_MeasurerBuild(benchmark::State& state) {
    const Scene& s = scene();
    for (auto _ : state) {
        MeshDistanceMeasurer* m = createMeshDistanceMeasurer();
        m->begin(int32_t(s.vertices.size()), int32_t(s.faces.size()), 0.0f);
        for (size_t i = 0; i < s.vertices.size(); ++i) {
            m->setVertex(int32_t(i), s.vertices[i].data(), 1.0f);
        }
        for (size_t i = 0; i < s.faces.size(); ++i) {
            m->setFace(int32_t(i), s.faces[i][0], s.faces[i][1], s.faces[i][2]);
        }
        m->build(nullptr);
        destroyMeshDistanceMeasurer(m);
    }
}

// Every triangle for each of 1,000 points; items are queries, so the rate compares directly.
void BM_BruteForceNearest(benchmark::State& state) {
    const Scene& s = scene();
    float worst = 0;
    for (auto _ : state) {
        for (size_t k = 0; k < 1000; ++k) {
            const V3& p = s.points[k * (kQueries / 1000)];
            const float d = bruteForce(s, p);
            worst = std::max(worst, std::fabs(d - measured(s, p)));
        }
    }
    state.SetItemsProcessed(state.iterations() * 1000);
    state.counters["measurer_max_error"] = worst;
}

struct Field {
    openvdb::FloatGrid::Ptr grid;
    float voxel = 0;
};

Field buildField(const Scene& s) {
    openvdb::initialize();
    Field f;
    f.voxel = 0.01f * 2.1f;
    auto xform = openvdb::math::Transform::createLinearTransform(f.voxel);
    std::vector<openvdb::Vec3s> points;
    for (const V3& v : s.vertices) {
        points.emplace_back(v[0], v[1], v[2]); // world space: the transform maps them
    }
    std::vector<openvdb::Vec3I> triangles;
    for (const auto& t : s.faces) {
        triangles.emplace_back(t[0], t[1], t[2]);
    }
    std::vector<openvdb::Vec4I> quads;
    // The band holds every point within the search distance, with two voxels to spare.
    const float band = std::ceil(kSearch / f.voxel) + 2;
    f.grid = openvdb::tools::meshToSignedDistanceField<openvdb::FloatGrid>(
        *xform, points, triangles, quads, band, band);
    return f;
}

const Field& field() {
    static const Field f = buildField(scene());
    return f;
}

void BM_OpenVDBBuild(benchmark::State& state) {
    const Scene& s = scene();
    for (auto _ : state) {
        benchmark::DoNotOptimize(buildField(s).grid);
    }
}

void BM_OpenVDBLookup(benchmark::State& state) {
    const Scene& s = scene();
    const Field& f = field();
    openvdb::FloatGrid::ConstAccessor acc = f.grid->getConstAccessor();
    openvdb::tools::GridSampler<openvdb::FloatGrid::ConstAccessor, openvdb::tools::BoxSampler>
        sampler(acc, f.grid->transform());
    size_t next = 0;
    double sum = 0;
    float worst = 0;
    for (auto _ : state) {
        for (int k = 0; k < 10000; ++k, next = (next + 1) % kQueries) {
            const V3& p = s.points[next];
            sum += sampler.wsSample(openvdb::Vec3d(p[0], p[1], p[2]));
        }
    }
    // Against the measurer on 1,000 points: within about a voxel where the field is exact.
    for (size_t k = 0; k < 1000; ++k) {
        const V3& p = s.points[k * (kQueries / 1000)];
        const float d = std::fabs(sampler.wsSample(openvdb::Vec3d(p[0], p[1], p[2])));
        worst = std::max(worst, std::fabs(d - measured(s, p)));
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * 10000);
    state.counters["max_error_vs_measurer"] = worst;
    state.counters["voxel"] = f.voxel;
}

// The goal's comparison: 10^6 queries each, OpenVDB's build included in its time.
void BM_MeasurerMillion(benchmark::State& state) {
    const Scene& s = scene();
    double sum = 0;
    for (auto _ : state) {
        for (const V3& p : s.points) {
            sum += measured(s, p);
        }
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * int64_t(kQueries));
}

// The same 10^6 queries split among one thread a core, as the mesher's jobs query at once (the
// measurer's queries are made for that); OpenVDB's build above is serial here whatever the cores.
void BM_MeasurerMillionAllThreads(benchmark::State& state) {
    const Scene& s = scene();
    const size_t jobs = size_t(meshBench::allJobs());
    std::vector<double> sums(jobs, 0.0);
    for (auto _ : state) {
        std::vector<std::thread> threads;
        for (size_t j = 0; j < jobs; ++j) {
            threads.emplace_back([&, j] {
                double sum = 0;
                for (size_t i = j * kQueries / jobs; i < (j + 1) * kQueries / jobs; ++i) {
                    sum += measured(s, s.points[i]);
                }
                sums[j] += sum;
            });
        }
        for (std::thread& t : threads) {
            t.join();
        }
    }
    benchmark::DoNotOptimize(sums.data());
    state.SetItemsProcessed(state.iterations() * int64_t(kQueries));
    state.counters["threads"] = double(jobs);
}

void BM_OpenVDBMillionWithBuild(benchmark::State& state) {
    const Scene& s = scene();
    double sum = 0;
    for (auto _ : state) {
        const Field f = buildField(s);
        openvdb::FloatGrid::ConstAccessor acc = f.grid->getConstAccessor();
        openvdb::tools::GridSampler<openvdb::FloatGrid::ConstAccessor, openvdb::tools::BoxSampler>
            sampler(acc, f.grid->transform());
        for (const V3& p : s.points) {
            sum += sampler.wsSample(openvdb::Vec3d(p[0], p[1], p[2]));
        }
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * int64_t(kQueries));
}

// A holder of the tree, as the gizmo record keeps it.
class TreeUser : public ReferenceMaker {
public:
    int NumRefs() override { return 1; }
    RefTargetHandle GetReference(int) override { return target; }
    void SetReference(int, RefTargetHandle t) override { target = t; }
    ReferenceTarget* target = nullptr;
};

void BM_MeshTreeMaxUpdate(benchmark::State& state) {
    const Scene& s = scene();
    TriObject* tri = CreateNewTriObject();
    Mesh& m = tri->mesh;
    m.setNumVerts(int(s.vertices.size()));
    for (size_t i = 0; i < s.vertices.size(); ++i) {
        m.setVert(int(i), s.vertices[i][0], s.vertices[i][1], s.vertices[i][2]);
    }
    m.setNumFaces(int(s.faces.size()));
    for (size_t i = 0; i < s.faces.size(); ++i) {
        m.faces[i].setVerts(s.faces[i][0], s.faces[i][1], s.faces[i][2]);
        m.faces[i].setSmGroup(1);
    }
    INode* node = KovaHost::HostCore::instance().CreateObjectNode(tri);
    TreeUser user;
    MeshTreeMax* tree = MeshTreeMax::findOrCreate(node, true, 0);
    user.ReplaceReference(0, tree);
    int64_t built = 0;
    for (auto _ : state) {
        tree->markStale();
        built += tree->Update(0) ? 1 : 0;
    }
    state.counters["faces"] = double(tree->primitiveCount);
    state.counters["rebuilt"] = double(built);
    user.DeleteAllRefs();
    KovaHost::HostCore::instance().resetScene();
}

void BM_EmbreeCommitScene(benchmark::State& state) {
    const Scene& s = scene();
    const bool oneThread = state.range(0) == 1;
    RTCDevice device = rtcNewDevice(oneThread ? "threads=1" : nullptr);
    // Embree reads vertices 16 bytes at a time: one spare vertex after the last.
    std::vector<float> vertices;
    for (const V3& v : s.vertices) {
        vertices.insert(vertices.end(), v.begin(), v.end());
    }
    vertices.insert(vertices.end(), {0, 0, 0});
    std::vector<uint32_t> indices;
    for (const auto& f : s.faces) {
        indices.insert(indices.end(), {uint32_t(f[0]), uint32_t(f[1]), uint32_t(f[2])});
    }
    for (auto _ : state) {
        RTCScene scene = rtcNewScene(device);
        RTCGeometry g = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_TRIANGLE);
        rtcSetSharedGeometryBuffer(g, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3, vertices.data(),
                                   0, 3 * sizeof(float), s.vertices.size());
        rtcSetSharedGeometryBuffer(g, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3, indices.data(), 0,
                                   3 * sizeof(uint32_t), s.faces.size());
        rtcCommitGeometry(g);
        rtcAttachGeometry(scene, g);
        rtcReleaseGeometry(g);
        rtcCommitScene(scene);
        rtcReleaseScene(scene);
    }
    state.counters["error"] = double(rtcGetDeviceError(device));
    rtcReleaseDevice(device);
}

BENCHMARK(BM_MeasurerNearest);
BENCHMARK(BM_MeasurerBuild)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BruteForceNearest)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_OpenVDBBuild)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_OpenVDBLookup);
BENCHMARK(BM_MeasurerMillion)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_MeasurerMillionAllThreads)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();
BENCHMARK(BM_OpenVDBMillionWithBuild)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_MeshTreeMaxUpdate)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_EmbreeCommitScene)
    ->ArgName("one_thread")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

} // namespace
