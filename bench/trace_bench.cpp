// The ray kernel against Embree called directly on the same geometry: primary rays (one per
// pixel of a 1024 x 1024 pinhole view) on a subdivided sphere of 1.3M triangles, and on 10,000
// analytic spheres as user geometry with the same intersection. Ours goes through TraceScene with
// the full query and the hit-record fill; items per second are rays per second. Shadow rays:
// the core's traceShadow from a grid of points towards a light behind the same sphere (blocked,
// its material opaque) or away from it (unblocked), against rtcOccluded1 on the same triangles
// with the same window.
#include "bench/sphere_mesh.h"
#include "platform/kova/render/kova_context.h"
#include "platform/kova/render/renderer.h"
#include "platform/kova/render/test_bsdfs.h"
#include "platform/kova/render/thread_data.h"
#include "platform/kova/render/trace_scene.h"

#include <benchmark/benchmark.h>
#include <embree3/rtcore.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace {

using namespace KUtils;

constexpr int kSize = 1024;

using benchmesh::Sphere;
using benchmesh::subdividedSphere;
using benchmesh::unit;

Vector primaryDirection(int x, int y) {
    float u = (float(x) + 0.5f) / kSize * 2.0f - 1.0f;
    float v = (float(y) + 0.5f) / kSize * 2.0f - 1.0f;
    return unit(Vector(u * 0.5f, v * 0.5f, 1.0f));
}

const Vector kEye(0.0f, 0.0f, -3.0f);

// Rows shared out to threads; body(x, y, threadIndex) traces one pixel. With more than one
// thread all are pool threads, as the render job runs them, and each calls its own copy of body:
// a capture read through the calling thread's stack (Embree's scene handle is a local there)
// shares lines the calling thread keeps writing when it traces too, and every other thread's
// read of it would miss. The row counter has a line of its own.
template <class Body>
void frame(int threads, const Body& body) {
    struct alignas(128) Counter {
        std::atomic<int> next{0};
    };
    auto nextRow = std::make_unique<Counter>();
    auto work = [&nextRow, body](int t) {
        const Body own = body;
        for (int y; (y = nextRow->next.fetch_add(1)) < kSize;) {
            for (int x = 0; x < kSize; ++x) {
                own(x, y, t);
            }
        }
    };
    if (threads == 1) {
        work(0);
        return;
    }
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back(work, t);
    }
    for (std::thread& th : pool) {
        th.join();
    }
}

void BM_MeshOurs(benchmark::State& state) {
    const Sphere& s = subdividedSphere();
    // On the heap, as Embree's own scene is: not beside the calling thread's per-ray stack data.
    auto owned = std::make_unique<TraceScene>();
    TraceScene& scene = *owned;
    scene.addTriangleMesh(s.vertices, s.triangles);
    scene.commit();
    int threads = int(state.range(0));
    for (auto _ : state) {
        frame(threads, [&](int x, int y, int t) {
            RaycastQuery q;
            q.setRay(kEye, primaryDirection(x, y), 0.0f, 1e18f);
            q.threadIndex = uint32_t(t);
            if (scene.intersect(q)) {
                HitRecord rec = scene.hitRecord(q); // the fill into a record made for it
                benchmark::DoNotOptimize(rec);
            }
        });
    }
    state.SetItemsProcessed(state.iterations() * kSize * kSize);
    state.counters["triangles"] = double(s.triangles.size());
}

void BM_MeshEmbreeDirect(benchmark::State& state) {
    const Sphere& s = subdividedSphere();
    RTCDevice device = rtcNewDevice(nullptr);
    RTCScene scene = rtcNewScene(device);
    rtcSetSceneBuildQuality(scene, RTC_BUILD_QUALITY_HIGH);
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
    int threads = int(state.range(0));
    for (auto _ : state) {
        frame(threads, [&](int x, int y, int) {
            Vector d = primaryDirection(x, y);
            RTCIntersectContext ctx;
            rtcInitIntersectContext(&ctx);
            RTCRayHit rh;
            rh.ray = {kEye.x, kEye.y, kEye.z, 0.0f, d.x, d.y, d.z, 0.0f, 1e18f, 0xFFFFFFFFu, 0, 0};
            rh.hit.geomID = RTC_INVALID_GEOMETRY_ID;
            rtcIntersect1(scene, &ctx, &rh);
            benchmark::DoNotOptimize(rh);
        });
    }
    state.SetItemsProcessed(state.iterations() * kSize * kSize);
    rtcReleaseScene(scene);
    rtcReleaseDevice(device);
}

struct SphereData {
    float c[3];
    float r;
};

// The one sphere intersection both sides run: the nearer root in (lo, hi), or -1.
inline float sphereRoot(const float o[3], const float d[3], const SphereData& s, float lo,
                        float hi) {
    float oc[3] = {o[0] - s.c[0], o[1] - s.c[1], o[2] - s.c[2]};
    float a = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
    float b = oc[0] * d[0] + oc[1] * d[1] + oc[2] * d[2];
    float c = oc[0] * oc[0] + oc[1] * oc[1] + oc[2] * oc[2] - s.r * s.r;
    float disc = b * b - a * c;
    if (disc < 0.0f) {
        return -1.0f;
    }
    float root = std::sqrt(disc);
    float t = (-b - root) / a;
    if (!(t > lo && t < hi)) {
        t = (-b + root) / a;
    }
    return t > lo && t < hi ? t : -1.0f;
}

const std::vector<SphereData>& spheres() {
    static const std::vector<SphereData> all = [] {
        std::mt19937 rng(1);
        std::uniform_real_distribution<float> pos(-1.0f, 1.0f), radius(0.005f, 0.03f);
        std::vector<SphereData> out(10000);
        for (SphereData& s : out) {
            s = {{pos(rng), pos(rng), pos(rng)}, radius(rng)};
        }
        return out;
    }();
    return all;
}

class BenchSphere : public DynamicPrimitive<StaticBox> {
public:
    explicit BenchSphere(SphereData s) : s_(s) {}
    int intersect(RaycastQuery& q) override {
        float o[3] = {q.origin.x, q.origin.y, q.origin.z};
        float d[3] = {q.direction.x, q.direction.y, q.direction.z};
        float t = sphereRoot(o, d, s_, q.tMin, q.hitDistance);
        if (t < 0.0f) {
            return 0;
        }
        q.hitDistance = t;
        q.hitPrimitive = this;
        return 1;
    }
    StaticBox computeBounds() override {
        return StaticBox(Vector(s_.c[0] - s_.r, s_.c[1] - s_.r, s_.c[2] - s_.r),
                         Vector(s_.c[0] + s_.r, s_.c[1] + s_.r, s_.c[2] + s_.r));
    }

private:
    SphereData s_;
};

void BM_SpheresOurs(benchmark::State& state) {
    std::vector<std::unique_ptr<BenchSphere>> prims;
    auto owned = std::make_unique<TraceScene>();
    TraceScene& scene = *owned;
    for (const SphereData& s : spheres()) {
        prims.push_back(std::make_unique<BenchSphere>(s));
        scene.addPrimitive(prims.back().get());
    }
    scene.commit();
    int threads = int(state.range(0));
    for (auto _ : state) {
        frame(threads, [&](int x, int y, int t) {
            RaycastQuery q;
            q.setRay(kEye, primaryDirection(x, y), 0.0f, 1e18f);
            q.threadIndex = uint32_t(t);
            if (scene.intersect(q)) {
                HitRecord rec = scene.hitRecord(q); // the fill into a record made for it
                benchmark::DoNotOptimize(rec);
            }
        });
    }
    state.SetItemsProcessed(state.iterations() * kSize * kSize);
}

void sphereIntersect(const RTCIntersectFunctionNArguments* args) {
    if (!args->valid[0]) {
        return;
    }
    const SphereData& s = static_cast<const SphereData*>(args->geometryUserPtr)[args->primID];
    RTCRayHit* rh = reinterpret_cast<RTCRayHit*>(args->rayhit);
    float o[3] = {rh->ray.org_x, rh->ray.org_y, rh->ray.org_z};
    float d[3] = {rh->ray.dir_x, rh->ray.dir_y, rh->ray.dir_z};
    float t = sphereRoot(o, d, s, rh->ray.tnear, rh->ray.tfar);
    if (t < 0.0f) {
        return;
    }
    rh->ray.tfar = t;
    rh->hit.geomID = args->geomID;
    rh->hit.primID = args->primID;
}

void sphereBounds(const RTCBoundsFunctionArguments* args) {
    const SphereData& s = static_cast<const SphereData*>(args->geometryUserPtr)[args->primID];
    *args->bounds_o = {s.c[0] - s.r, s.c[1] - s.r, s.c[2] - s.r, 0.0f,
                       s.c[0] + s.r, s.c[1] + s.r, s.c[2] + s.r, 0.0f};
}

void BM_SpheresEmbreeDirect(benchmark::State& state) {
    RTCDevice device = rtcNewDevice(nullptr);
    RTCScene scene = rtcNewScene(device);
    rtcSetSceneBuildQuality(scene, RTC_BUILD_QUALITY_MEDIUM);
    RTCGeometry g = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_USER);
    rtcSetGeometryUserPrimitiveCount(g, unsigned(spheres().size()));
    rtcSetGeometryUserData(g, const_cast<SphereData*>(spheres().data()));
    rtcSetGeometryBoundsFunction(g, sphereBounds, nullptr);
    rtcSetGeometryIntersectFunction(g, sphereIntersect);
    rtcCommitGeometry(g);
    rtcAttachGeometry(scene, g);
    rtcReleaseGeometry(g);
    rtcCommitScene(scene);
    int threads = int(state.range(0));
    for (auto _ : state) {
        frame(threads, [&](int x, int y, int) {
            Vector d = primaryDirection(x, y);
            RTCIntersectContext ctx;
            rtcInitIntersectContext(&ctx);
            RTCRayHit rh;
            rh.ray = {kEye.x, kEye.y, kEye.z, 0.0f, d.x, d.y, d.z, 0.0f, 1e18f, 0xFFFFFFFFu, 0, 0};
            rh.hit.geomID = RTC_INVALID_GEOMETRY_ID;
            rtcIntersect1(scene, &ctx, &rh);
            benchmark::DoNotOptimize(rh);
        });
    }
    state.SetItemsProcessed(state.iterations() * kSize * kSize);
    rtcReleaseScene(scene);
    rtcReleaseDevice(device);
}

// A shadow ray of pixel (x, y): from a point of the plane z = -3 under the sphere towards a light
// at (0, 0, 3) behind it (blocked) or the same distance the other way (unblocked).
struct ShadowRay {
    Vector origin, dir;
    float dist;
};
ShadowRay shadowRay(int x, int y, bool blocked) {
    const float u = (float(x) + 0.5f) / kSize - 0.5f, v = (float(y) + 0.5f) / kSize - 0.5f;
    ShadowRay r;
    r.origin = Vector(u, v, -3.0f);
    const Vector to = Vector(0, 0, 3) - r.origin;
    r.dist = std::sqrt(dot(to, to));
    r.dir = to * ((blocked ? 1.0f : -1.0f) / r.dist);
    return r;
}

// The window traceShadow takes: off the point by its scale, short of the light by 1e-5.
float shadowNear(const Vector& p) {
    return 1e-4f * std::max({std::fabs(p.x), std::fabs(p.y), std::fabs(p.z), 1.0f});
}

void BM_ShadowOurs(benchmark::State& state) {
    const Sphere& s = subdividedSphere();
    auto owned = std::make_unique<TraceScene>();
    TraceScene& scene = *owned;
    const int mesh = scene.addTriangleMesh(s.vertices, s.triangles);
    scene.commit();
    LambertMaterial grey(Color{0.5f, 0.5f, 0.5f});
    auto renderer = std::make_unique<KovaRenderer>(scene);
    renderer->setMeshMaterial(mesh, &grey);
    const int threads = int(state.range(0));
    const bool blocked = state.range(1) != 0;
    // A thread's data and shading context of its own, as the render job gives each thread.
    std::vector<std::unique_ptr<KovaThreadData>> data;
    std::vector<std::unique_ptr<KovaContext>> contexts;
    for (int t = 0; t < threads; ++t) {
        data.push_back(std::make_unique<KovaThreadData>(uint32_t(t), 0));
        contexts.push_back(std::make_unique<KovaContext>(data.back().get(), renderer.get()));
    }
    std::vector<KovaContext*> ctx;
    for (auto& c : contexts) {
        ctx.push_back(c.get());
    }
    uint64_t lit = 0;
    for (auto _ : state) {
        std::atomic<uint64_t> through{0};
        frame(threads, [&renderer, &through, blocked, ctx](int x, int y, int t) {
            const ShadowRay r = shadowRay(x, y, blocked);
            KovaContext& c = *ctx[t];
            c.hitPoint = r.origin;
            const Color got = renderer->traceShadow(c, r.dir, r.dist);
            if (got.r > 0.0f) {
                through.fetch_add(1, std::memory_order_relaxed);
            }
        });
        lit = through.load();
    }
    state.SetItemsProcessed(state.iterations() * kSize * kSize);
    state.counters["unblocked"] = double(lit);
}

void BM_ShadowEmbreeDirect(benchmark::State& state) {
    const Sphere& s = subdividedSphere();
    RTCDevice device = rtcNewDevice(nullptr);
    RTCScene scene = rtcNewScene(device);
    rtcSetSceneBuildQuality(scene, RTC_BUILD_QUALITY_HIGH);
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
    const int threads = int(state.range(0));
    const bool blocked = state.range(1) != 0;
    uint64_t lit = 0;
    for (auto _ : state) {
        std::atomic<uint64_t> through{0};
        frame(threads, [&](int x, int y, int) {
            const ShadowRay r = shadowRay(x, y, blocked);
            RTCIntersectContext ctx;
            rtcInitIntersectContext(&ctx);
            RTCRay ray = {r.origin.x, r.origin.y, r.origin.z, shadowNear(r.origin),    r.dir.x,
                          r.dir.y,    r.dir.z,    0.0f,       r.dist * (1.0f - 1e-5f), 0xFFFFFFFFu,
                          0,          0};
            rtcOccluded1(scene, &ctx, &ray);
            if (ray.tfar >= 0.0f) {
                through.fetch_add(1, std::memory_order_relaxed);
            }
        });
        lit = through.load();
    }
    state.SetItemsProcessed(state.iterations() * kSize * kSize);
    state.counters["unblocked"] = double(lit);
    rtcReleaseScene(scene);
    rtcReleaseDevice(device);
}

BENCHMARK(BM_MeshOurs)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MeshEmbreeDirect)
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_SpheresOurs)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SpheresEmbreeDirect)
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ShadowOurs)
    ->ArgsProduct({{1, 4, 8}, {1, 0}})
    ->ArgNames({"threads", "blocked"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ShadowEmbreeDirect)
    ->ArgsProduct({{1, 4, 8}, {1, 0}})
    ->ArgNames({"threads", "blocked"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
