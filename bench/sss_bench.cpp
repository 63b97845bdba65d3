// The subsurface multiple scattering at points of the benchmarks' subdivided sphere (subdivs 8:
// 64 samples of two probes each, one directional light), beside its trace-bound floor: as many
// rays as the run cast, counted by it (probe traces, and one shadow ray per lit exit point),
// cast with rtcIntersect1 and rtcOccluded1 on an Embree scene of the same triangles from the
// same kind of points (just below the surface, over the hemisphere, within the profile's
// reach). The goal is at most 2x the floor per shading point. Beside them the albedo lookup
// through the 129-entry table against the bisection it replaces (goal: at least 20x faster).
#include "bench/sphere_mesh.h"
#include "platform/kova/render/core_lights.h"
#include "platform/kova/render/core_mesh.h"
#include "platform/kova/render/renderer.h"
#include "platform/kova/render/thread_data.h"
#include "shader/bsdf/sss_bsdf.h"

#include <benchmark/benchmark.h>
#include <embree3/rtcore.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace KUtils;

constexpr int kPoints = 64;
const Vector kLight = benchmesh::unit(Vector(0.3f, -0.4f, -1.0f));

float hash01(uint32_t a, uint32_t b) {
    uint32_t h = a * 0x9E3779B1u ^ (b + 0x7F4A7C15u) * 0x85EBCA77u;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    return float(h >> 8) / 16777216.0f;
}

struct Fixture {
    TraceScene scene;
    std::unique_ptr<CoreMesh> mesh;
    KovaRenderer renderer{scene};
    CoreLightIntegrator lights;
    KovaThreadData td{0, 0};
    FastSSS2Params params;
    ScatterCoefficients coefficients;
    std::vector<Vector> points;
    Fixture() {
        const benchmesh::Sphere& s = benchmesh::subdividedSphere();
        CoreMeshData data;
        data.positions = {s.vertices};
        data.faces = s.triangles;
        std::string error;
        mesh = CoreMesh::build(scene, std::move(data), error);
        scene.commit();
        renderer.addCoreMesh(mesh.get());
        renderer.settings.gi = false;
        lights.add(std::make_unique<DirectionalLight>(kLight, Color{2, 2, 2}));
        renderer.lightIntegrator = &lights;
        params.scatterMode = 0;
        precomputeDiffusion(params, false);
        initScatterCoefficients(coefficients, params, {0.8f, 0.5f, 0.3f}, {0.1f, 0.05f, 0.03f},
                                1.0f, 0.0f, 0);
        for (int i = 0; i < kPoints; ++i) {
            const float z = 2.0f * hash01(uint32_t(i), 1) - 1.0f;
            const float phi = 6.2831853f * hash01(uint32_t(i), 2);
            const float r = std::sqrt(std::max(0.0f, 1.0f - z * z));
            points.push_back(Vector(r * std::cos(phi), r * std::sin(phi), z));
        }
    }
    KovaContext* at(int i) {
        KovaContext* ctx = td.acquireContext(false);
        ctx->init(&td, &renderer);
        ctx->rayFlags = kRayCamera;
        ctx->pixel[0] = i;
        const Vector p = points[size_t(i)];
        traceProbe(*ctx, p * 2.0f, p * -1.0f, 0.0f, 1e18f, nullptr, 1);
        ctx->lightAllocator = &td.lighting;
        ctx->lightSelectLayers = td.lightSelectLayers();
        ctx->lightSelectStamp = td.nextLightSelectStamp();
        return ctx;
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_MultipleScattering(benchmark::State& state) {
    Fixture& f = fixture();
    auto& n = subsurfaceCounters();
    const uint64_t traces = n.probeTraces.load();
    int64_t items = 0;
    for (auto _ : state) {
        for (int i = 0; i < kPoints; ++i) {
            KovaContext* ctx = f.at(i);
            benchmark::DoNotOptimize(
                FastSSS2BSDF::computeMultipleScattering(f.coefficients, *ctx, nullptr, *ctx));
            f.td.releaseContext(ctx);
        }
        items += kPoints;
    }
    state.SetItemsProcessed(items);
    state.counters["probes/point"] =
        double(n.probeTraces.load() - traces) / double(std::max<int64_t>(items, 1));
}
BENCHMARK(BM_MultipleScattering)->Unit(benchmark::kMillisecond);

// The floor: per point the run's probe traces (1 + 64 x 2 x its mean pass length) and as many
// shadow rays, on Embree directly.
void BM_TraceFloor(benchmark::State& state) {
    Fixture& f = fixture();
    const benchmesh::Sphere& s = benchmesh::subdividedSphere();
    RTCDevice device = rtcNewDevice(nullptr);
    RTCScene scene = rtcNewScene(device);
    std::vector<Vector> vertices = s.vertices;
    vertices.push_back(Vector());
    RTCGeometry g = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_TRIANGLE);
    rtcSetSharedGeometryBuffer(g, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3, vertices.data(), 0,
                               sizeof(Vector), s.vertices.size());
    rtcSetSharedGeometryBuffer(g, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3, s.triangles.data(), 0,
                               sizeof(TriangleIndices), s.triangles.size());
    rtcCommitGeometry(g);
    rtcAttachGeometry(scene, g);
    rtcReleaseGeometry(g);
    rtcCommitScene(scene);
    // The rays one point casts, measured from the run.
    auto& n = subsurfaceCounters();
    const uint64_t before = n.probeTraces.load();
    {
        KovaContext* ctx = f.at(0);
        FastSSS2BSDF::computeMultipleScattering(f.coefficients, *ctx, nullptr, *ctx);
        f.td.releaseContext(ctx);
    }
    const int perPoint = int(n.probeTraces.load() - before);
    const float reach = 2.0f / std::min({f.coefficients.sigmaTr.r, f.coefficients.sigmaTr.g,
                                         f.coefficients.sigmaTr.b});
    int64_t items = 0;
    uint32_t key = 0;
    for (auto _ : state) {
        for (int i = 0; i < kPoints; ++i) {
            const Vector p = f.points[size_t(i)] * 0.995f;
            for (int k = 0; k < perPoint; ++k, ++key) {
                const Vector d = benchmesh::unit(
                    Vector(hash01(key, 3) - 0.5f, hash01(key, 4) - 0.5f, hash01(key, 5) - 0.5f));
                RTCIntersectContext ic;
                rtcInitIntersectContext(&ic);
                RTCRayHit rh;
                rh.ray = {p.x, p.y,  p.z,          0.0f,        d.x, d.y,
                          d.z, 0.0f, 2.0f * reach, 0xFFFFFFFFu, 0,   0};
                rh.hit.geomID = RTC_INVALID_GEOMETRY_ID;
                rtcIntersect1(scene, &ic, &rh);
                const float t = rh.hit.geomID == RTC_INVALID_GEOMETRY_ID ? 0.0f : rh.ray.tfar;
                const Vector q = p + d * t;
                RTCRay ray = {q.x,       q.y,  q.z,   1e-4f,       -kLight.x, -kLight.y,
                              -kLight.z, 0.0f, 1e18f, 0xFFFFFFFFu, 0,         0};
                rtcOccluded1(scene, &ic, &ray);
                benchmark::DoNotOptimize(ray.tfar);
            }
        }
        items += kPoints;
    }
    state.SetItemsProcessed(items);
    state.counters["rays/point"] = double(2 * perPoint);
    rtcReleaseScene(scene);
    rtcReleaseDevice(device);
}
BENCHMARK(BM_TraceFloor)->Unit(benchmark::kMillisecond);

void BM_AlbedoLookup(benchmark::State& state) {
    FastSSS2Params p;
    p.ior = 1.3f;
    precomputeDiffusion(p, state.range(0) != 0);
    float r = 0.0f, sum = 0.0f;
    for (auto _ : state) {
        r = r + 0.001953125f;
        r = r > 1.0f ? 0.0f : r;
        sum += lookupAlbedo(p, 1, r);
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_AlbedoLookup)->Arg(0)->Arg(1);

} // namespace
