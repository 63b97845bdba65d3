// Whole renders through the core (RenderJob: contexts, the sampler, the shading loop, BSDFs)
// beside a plain loop written like a small path tracer (camera ray, Embree closest hit, its own
// sampling, no contexts), on the same 1.3M-triangle sphere at 256 x 256 and 4 samples a pixel.
// Three cases: one cosine bounce off a Lambert sphere; direct light from one rectangle light
// with a shadow ray per hit; GI of depth 2 under a dome (the dome sampled with a shadow ray at
// each hit, one cosine bounce a level). Items per second are camera samples per second; the
// ratio the goals name is plain / ours of the same case and thread count. The emitter-quad case
// reports noise, not speed: a Lambert floor under a 2 x 2 emitter quad at 16 samples, the
// per-pixel standard deviation over four seeds relative to the pixel's mean, with the quad
// reached by the floor's draws alone (light sampling off) and sampled as a light as well.
#include "bench/sphere_mesh.h"
#include "platform/kova/render/core_lights.h"
#include "platform/kova/render/core_mesh.h"
#include "platform/kova/render/frame_buffer.h"
#include "platform/kova/render/layered_bsdf.h"
#include "platform/kova/render/render_camera.h"
#include "platform/kova/render/render_job.h"
#include "platform/kova/render/renderer.h"
#include "platform/kova/render/test_bsdfs.h"
#include "platform/kova/render/thread_data.h"
#include "platform/kova/render/trace_scene.h"
#include "platform/kova/valloc_testing.h"

#include <benchmark/benchmark.h>
#include <embree3/rtcore.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

using namespace KUtils;

// Both runners render 256 x 256 pixels at 4 samples, so one iteration counts as 262144 items and
// the items-per-second figures compare directly.
constexpr int kSize = 256;
constexpr int kSpp = 4;
constexpr float kPi = 3.14159265358979f;
constexpr float kAlbedo = 0.8f;
const Vector kEye(0.0f, 0.0f, -3.0f);
// The rectangle light: 1 x 1 at z = -2.5, x = 1.5 .. 2.5, facing the sphere.
const Vector kLightCentre(2.0f, 0.0f, -2.5f);

// The values index kCaseNames for the benchmark label, so a new case needs its name at the same
// position.
enum Case { kBounce = 0, kDirect = 1, kGI = 2 };
const char* const kCaseNames[] = {"bounce", "direct", "gi"};

// ---- ours

// The mesh's scene, built once as the plain loop's is.
struct OursScene {
    // The index returned by addTriangleMesh is what runOurs hands to setMeshMaterial; the mesh is
    // added before the commit so that the committed scene contains it.
    TraceScene scene;
    int mesh = -1;
    OursScene() {
        const benchmesh::Sphere& s = benchmesh::subdividedSphere();
        mesh = scene.addTriangleMesh(s.vertices, s.triangles);
        scene.commit();
    }
};

// Renders one case through RenderJob. The static scene is built on the first call and shared by
// later cases and thread counts, while the renderer, material, lights and camera are set up afresh
// per call, ahead of the timed loop. The renderer holds plain pointers to the material and the
// light integrator, so both must live until the last run.
void runOurs(benchmark::State& state, Case c) {
    static OursScene built;
    TraceScene& scene = built.scene;
    const int mesh = built.mesh;
    KovaRenderer renderer(scene);
    LambertMaterial lambert(Color{kAlbedo, kAlbedo, kAlbedo});
    renderer.setMeshMaterial(mesh, &lambert);
    CoreLightIntegrator lights;
    // These settings mirror the depth in Plain::sample: no bounce for direct light, one for the
    // bounce case, two for GI. Change one side and the ratio no longer compares equal work.
    renderer.settings.gi = c != kDirect;
    renderer.settings.giDepth = c == kGI ? 2 : 1;
    if (c == kDirect) {
        // Size, place and radiance must match the direct branch of Plain::sample, which has the
        // same centre, a 1 x 1 spread of points and the radiance 5 written into its formula.
        lights.add(std::make_unique<RectLight>(kLightCentre, Vector(1, 0, 0), Vector(0, 1, 0),
                                               Color{5, 5, 5}));
    } else if (c == kGI) {
        lights.add(std::make_unique<DomeLight>(Color{1, 1, 1}));
    }
    renderer.lightIntegrator = &lights;
    RenderCamera camera;
    std::string error;
    camera.setUp(true, {kEye.x, kEye.y, kEye.z}, {0, 0, 0}, {0, 1, 0}, 53.13, 1, kSize, kSize,
                 error);
    const int threads = int(state.range(0));
    for (auto _ : state) {
        // The frame is allocated inside the timed loop, as the plain loop's image is, so both
        // sides pay for their output buffer. Summing the image for the mean is timed on both sides
        // too.
        FrameBuffer frame(kSize, kSize);
        RenderJobResult r = RenderJob(renderer, camera).run(frame, kSpp, threads);
        benchmark::DoNotOptimize(r.rays);
        state.counters["rays"] = double(r.rays);
        double sum = 0.0;
        // The step of 4 picks the red channel of each RGBA pixel. Red is enough for a grey scene,
        // and the mean can be held against the plain loop's as a check that the two render alike.
        for (size_t i = 0; i < frame.rgba().size(); i += 4) {
            sum += frame.rgba()[i];
        }
        state.counters["mean"] = sum / (double(kSize) * kSize);
    }
    state.SetItemsProcessed(state.iterations() * int64_t(kSize) * kSize * kSpp);
    state.SetLabel(kCaseNames[c]);
}

// ---- the plain loop

// A per-sample hash to [0, 1): enough for a benchmark's jitter and directions.
float hash01(uint32_t a, uint32_t b) {
    // a is the sample's key and b the number of the draw within it. Keeping the top 24 bits and
    // dividing by 2^24 gives at most 16777215 / 16777216, which a float holds exactly, so the
    // result never rounds up to 1.
    uint32_t h = a * 0x9E3779B9u ^ (b + 0x7F4A7C15u + (a << 6) + (a >> 2));
    h ^= h >> 16;
    h *= 0x85EBCA6Bu;
    h ^= h >> 13;
    h *= 0xC2B2AE35u;
    h ^= h >> 16;
    return float(h >> 8) * (1.0f / 16777216.0f);
}

Vector cross(Vector a, Vector b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

// Draws a cosine-weighted direction about n, which must be of unit length. A point on the unit
// disc at radius sqrt(u1) is lifted to height sqrt(1 - u1): u1 = 0.25 gives radius 0.5 and height
// 0.866. Since the density is cos / pi, a Lambert bounce is weighted by the albedo alone.
Vector cosineAbout(Vector n, float u1, float u2) {
    // The helper axis must not be parallel to n, or the cross product would be zero. With |n.x|
    // above 0.5, n cannot lie along y; otherwise it cannot lie along x.
    Vector t = std::fabs(n.x) > 0.5f ? Vector(0, 1, 0) : Vector(1, 0, 0);
    Vector b1 = benchmesh::unit(cross(n, t)), b2 = cross(n, b1);
    float r = std::sqrt(u1), phi = 2.0f * kPi * u2;
    return b1 * (r * std::cos(phi)) + b2 * (r * std::sin(phi)) +
           n * std::sqrt(std::max(0.0f, 1.0f - u1));
}

// The plain loop's Embree scene and its path tracer. After construction the queries only read it,
// each with its own ray and context on the stack, so the worker threads share one const object
// without locks.
struct Plain {
    RTCDevice device;
    RTCScene scene;
    // Embree reads this buffer in place instead of copying it, so the vector must not be resized
    // or freed while the scene is in use.
    std::vector<Vector> vertices;
    // The index buffer points straight into this mesh's triangles, so the mesh must outlive the
    // scene as well.
    const benchmesh::Sphere& s = benchmesh::subdividedSphere();

    Plain() {
        device = rtcNewDevice(nullptr);
        scene = rtcNewScene(device);
        rtcSetSceneBuildQuality(scene, RTC_BUILD_QUALITY_HIGH);
        vertices = s.vertices;
        // Embree may load a vertex with a 16-byte read, which would run past the end of the array
        // at the last one. The spare element keeps that read inside the allocation; the count
        // passed below leaves it out, so it is no vertex of the mesh.
        vertices.push_back(Vector());
        RTCGeometry g = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_TRIANGLE);
        rtcSetSharedGeometryBuffer(g, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3, vertices.data(),
                                   0, sizeof(Vector), s.vertices.size());
        rtcSetSharedGeometryBuffer(g, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3,
                                   s.triangles.data(), 0, sizeof(TriangleIndices),
                                   s.triangles.size());
        // The geometry is committed before the scene, whose commit builds the acceleration
        // structure from it. Attaching gives the scene its own reference, so the local one can be
        // released straight away.
        rtcCommitGeometry(g);
        rtcAttachGeometry(scene, g);
        rtcReleaseGeometry(g);
        rtcCommitScene(scene);
    }
    ~Plain() {
        rtcReleaseScene(scene);
        rtcReleaseDevice(device);
    }

    // The closest hit from o along d: distance and the unit normal facing against d.
    bool hit(Vector o, Vector d, float tMin, float& t, Vector& n) const {
        RTCIntersectContext ctx;
        rtcInitIntersectContext(&ctx);
        RTCRayHit rh;
        // The fields after the direction are time, tfar, mask, id and flags. The mask has all bits
        // set so that it excludes no geometry, and 1e18 stands for no far limit. Distances come
        // out in units of d's length, so callers pass unit directions.
        rh.ray = {o.x, o.y, o.z, tMin, d.x, d.y, d.z, 0.0f, 1e18f, 0xFFFFFFFFu, 0, 0};
        // Embree writes the hit only when it finds one, so the id has to be invalid beforehand for
        // the test below to recognise a miss.
        rh.hit.geomID = RTC_INVALID_GEOMETRY_ID;
        rtcIntersect1(scene, &ctx, &rh);
        if (rh.hit.geomID == RTC_INVALID_GEOMETRY_ID) {
            return false;
        }
        t = rh.ray.tfar;
        // Embree's geometric normal is not normalised and its side follows the triangle's winding,
        // hence the scaling and the flip. Flipping lets the shading code treat the side the ray
        // came from as the outside.
        n = benchmesh::unit(Vector(rh.hit.Ng_x, rh.hit.Ng_y, rh.hit.Ng_z));
        if (dot(n, d) > 0.0f) {
            n = n * -1.0f;
        }
        return true;
    }
    bool occluded(Vector o, Vector d, float tMin, float tMax) const {
        RTCIntersectContext ctx;
        rtcInitIntersectContext(&ctx);
        RTCRay ray = {o.x, o.y, o.z, tMin, d.x, d.y, d.z, 0.0f, tMax, 0xFFFFFFFFu, 0, 0};
        rtcOccluded1(scene, &ctx, &ray);
        // Embree reports an occluder by setting tfar to minus infinity and leaves it unchanged
        // otherwise, so the sign alone answers the query.
        return ray.tfar < 0.0f;
    }

    // One camera sample's radiance (its red channel: the scene is grey).
    float sample(Case c, int x, int y, int s) const {
        // Each pixel sample has its own key: x = 10, y = 2, s = 3 gives (2 * 256 + 10) * 4 + 3 =
        // 2091. As the draws depend on nothing else, the image is the same for every thread count
        // and iteration.
        const uint32_t key = uint32_t((y * kSize + x) * kSpp + s);
        // Half of 53.13 degrees has a tangent of about 0.5, so at the origin, 3 units from the
        // eye, the view reaches about 1.5 to each side. The angle must equal the one given to the
        // camera in runOurs.
        const float half = std::tan(53.13f * kPi / 360.0f);
        const float sx = (float(x) + hash01(key, 0)) / kSize * 2.0f - 1.0f;
        // The sign is turned against sx so that row 0 is the top of the image: y = 0 with a jitter
        // of 0.5 gives about +0.996.
        const float sy = 1.0f - (float(y) + hash01(key, 1)) / kSize * 2.0f;
        Vector o = kEye, d = benchmesh::unit(Vector(sx * half, sy * half, 1.0f));
        float throughput = 1.0f, radiance = 0.0f, t = 0.0f;
        Vector n;
        // Counts the bounces after the camera hit. A GI path therefore has at most three hits,
        // each with a dome shadow ray, or six rays in all. In the bounce case nothing adds to the
        // radiance, so it times the tracing alone and its mean is 0.
        const int depth = c == kGI ? 2 : c == kBounce ? 1 : 0;
        for (int bounce = 0;; ++bounce) {
            // A bounced ray starts slightly off the surface so that it does not hit the triangle
            // it leaves; the camera ray needs no offset. A miss adds nothing, because the dome's
            // light is already gathered by the shadow ray at each hit.
            if (!hit(o, d, bounce ? 1e-4f : 0.0f, t, n)) {
                break;
            }
            const Vector p = o + d * t;
            if (c == kDirect) {
                const Vector q =
                    kLightCentre + Vector(hash01(key, 2) - 0.5f, hash01(key, 3) - 0.5f, 0.0f);
                const Vector l = q - p;
                const float dist = std::sqrt(dot(l, l));
                const Vector w = l * (1.0f / dist);
                // The light faces +z: it sends along +z, towards the sphere, and w points back at
                // it.
                const float cosS = dot(n, w), cosL = -w.z;
                // Both cosines must be positive: the surface has to face the light and the point
                // has to lie on the light's emitting side. The shadow ray is cut just short of the
                // sampled point.
                if (cosS > 0.0f && cosL > 0.0f && !occluded(p, w, 1e-4f, dist * 0.9999f)) {
                    // Lambert albedo / pi times radiance 5 times the geometry term. The light's
                    // area is 1, so a uniform point has density 1 and no division is needed. With
                    // both cosines 1 and a distance of 2 this adds 0.8 / pi * 5 / 4, about 0.318.
                    radiance += throughput * kAlbedo / kPi * 5.0f * cosS * cosL / (dist * dist);
                }
            } else if (c == kGI) {
                // Draw numbers must not collide within a sample, or the directions would be
                // correlated: 0 and 1 jitter the pixel, 2 and 3 pick the light point, 4 to 7 steer
                // the bounces, and 10 to 12 with 20 to 22 aim at the dome.
                const Vector w = cosineAbout(n, hash01(key, 10 + bounce), hash01(key, 20 + bounce));
                if (!occluded(p, w, 1e-4f, 1e18f)) {
                    radiance += throughput * kAlbedo; // dome radiance 1, cosine-sampled
                }
            }
            if (bounce >= depth) {
                break;
            }
            throughput *= kAlbedo;
            o = p;
            d = cosineAbout(n, hash01(key, 4 + 2 * bounce), hash01(key, 5 + 2 * bounce));
        }
        return radiance;
    }
};

void runPlain(benchmark::State& state, Case c) {
    static const Plain plain;
    const int threads = int(state.range(0));
    for (auto _ : state) {
        std::vector<float> image(size_t(kSize) * kSize);
        // Workers claim rows by incrementing this counter, so a slow row does not hold up the
        // others. A row belongs to one worker, which lets the image be written without a lock; a
        // worker stops once its number reaches kSize.
        std::atomic<int> nextRow{0};
        auto work = [&] {
            for (int y; (y = nextRow.fetch_add(1)) < kSize;) {
                for (int x = 0; x < kSize; ++x) {
                    float sum = 0.0f;
                    for (int s = 0; s < kSpp; ++s) {
                        sum += plain.sample(c, x, y, s);
                    }
                    image[size_t(y) * kSize + size_t(x)] = sum / kSpp;
                }
            }
        };
        // As the render job runs its threads: with more than one, all on pool threads, so none
        // writes its stack beside the captures the others read.
        if (threads == 1) {
            work();
        } else {
            std::vector<std::thread> pool;
            for (int t = 0; t < threads; ++t) {
                pool.emplace_back(work);
            }
            // The workers capture the image and the counter by reference, so all must be joined
            // before the image is summed and both go out of scope.
            for (std::thread& th : pool) {
                th.join();
            }
        }
        benchmark::DoNotOptimize(image.data());
        double sum = 0.0;
        for (float v : image) {
            sum += v;
        }
        state.counters["mean"] = sum / (double(kSize) * kSize);
    }
    state.SetItemsProcessed(state.iterations() * int64_t(kSize) * kSize * kSpp);
    state.SetLabel(kCaseNames[c]);
}

void BM_BounceOurs(benchmark::State& state) {
    runOurs(state, kBounce);
}
void BM_BouncePlain(benchmark::State& state) {
    runPlain(state, kBounce);
}
void BM_DirectOurs(benchmark::State& state) {
    runOurs(state, kDirect);
}
void BM_DirectPlain(benchmark::State& state) {
    runPlain(state, kDirect);
}
void BM_GIOurs(benchmark::State& state) {
    runOurs(state, kGI);
}
void BM_GIPlain(benchmark::State& state) {
    runPlain(state, kGI);
}

// A 2 x 2 emitter quad at height 1 over a Lambert floor, seen from above beside it at 64 x 64
// and 16 samples.
void BM_EmitterQuadNoise(benchmark::State& state) {
    const bool sampled = state.range(0) != 0;
    TraceScene scene;
    LambertMaterial floorMaterial(Color{kAlbedo, kAlbedo, kAlbedo});
    EmitterMaterial glow(Color{4, 4, 4});
    // Builds a square from x0 to x1 in both x and y at height z, as two triangles sharing a
    // diagonal. The mesh keeps only a pointer to the material, so the materials are declared first
    // and outlive it.
    auto mesh = [&](float x0, float x1, float z, Shadeable* material) {
        CoreMeshData data;
        data.positions = {{{x0, x0, z}, {x1, x0, z}, {x1, x1, z}, {x0, x1, z}}};
        data.faces = {{{0, 1, 2}}, {{0, 2, 3}}};
        std::string error;
        auto m = CoreMesh::build(scene, std::move(data), error);
        m->material = material;
        return m;
    };
    auto floor = mesh(-20, 20, 0, &floorMaterial);
    auto quad = mesh(-1, 1, 1, &glow);
    scene.commit();
    KovaRenderer renderer(scene);
    renderer.addCoreMesh(floor.get());
    renderer.addCoreMesh(quad.get());
    renderer.settings.giDepth = 1;
    CoreLightIntegrator lights;
    lights.addEmitters(*quad);
    lights.sampleAreaLights = sampled;
    renderer.lightIntegrator = &lights;
    RenderCamera camera;
    std::string error;
    // The eye is at height 0.5 and looks straight down at the floor at x = 2.5, outside the quad's
    // edge at x = 1, so the quad does not block the view.
    camera.setUp(false, {2.5, 0, 0.5}, {2.5, 0, 0}, {0, 1, 0}, 45, 3.0, 64, 64, error);
    constexpr int kSeeds = 4;
    double relative = 0;
    for (auto _ : state) {
        std::vector<FrameBuffer> frames;
        for (int seed = 0; seed < kSeeds; ++seed) {
            // The seed is the only setting that differs between the four frames, so their spread
            // at a pixel is sampling noise. The seeds repeat in each iteration.
            renderer.settings.seed = uint32_t(seed + 1);
            frames.emplace_back(64, 64);
            RenderJob(renderer, camera).run(frames.back(), 16, 4);
        }
        double sum = 0;
        int counted = 0;
        for (size_t i = 0; i < frames[0].rgba().size(); i += 4) {
            double mean = 0, square = 0;
            for (const FrameBuffer& f : frames) {
                mean += f.rgba()[i];
                square += double(f.rgba()[i]) * f.rgba()[i];
            }
            mean /= kSeeds;
            // Mean of squares minus squared mean, scaled by 4 / 3 for the sample variance of four
            // frames. Values 1, 1, 3, 3 give mean 2, mean square 5 and variance 1.333, a relative
            // deviation of 0.577. The clamp keeps a rounding error below zero out of the square
            // root.
            const double variance =
                std::max(0.0, square / kSeeds - mean * mean) * kSeeds / (kSeeds - 1);
            // Pixels that are black in all frames have no relative deviation and would divide by
            // zero, so they are left out of the average too.
            if (mean > 1e-6) {
                sum += std::sqrt(variance) / mean;
                ++counted;
            }
        }
        relative = counted ? sum / counted : 0;
    }
    state.counters["relative_sd_pct"] = 100 * relative;
    state.SetLabel(sampled ? "quad sampled as a light" : "quad reached by draws only");
}

} // namespace

// The argument is the thread count. Wall time is used because the work runs on other threads,
// which the main thread's CPU time would miss. Each Ours entry needs a Plain entry with the same
// arguments and unit to be paired in the ratios.
BENCHMARK(BM_BounceOurs)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BouncePlain)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DirectOurs)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DirectPlain)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GIOurs)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GIPlain)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EmitterQuadNoise)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- the layered BSDF: a shading point's getBRDF, 16 evals and traceForward of a two-layer
// stack (a Phong coat over a Lambert) against the same two BRDFs called and summed by hand;
// heap calls after the warm-up are counted (none expected).
namespace {

class BenchLambert final : public BRDFSampler {
public:
    Color getDiffuseColor(Color&) override { return {kAlbedo, kAlbedo, kAlbedo}; }
    Color eval(const KovaContext& ctx, const Vector& dir, Color& light, Color&, float,
               int flags) override {
        const float c = (flags & kEvalDiffuse) ? std::max(0.0f, dot(dir, ctx.shadingNormal)) : 0;
        return {kAlbedo * c * light.r, kAlbedo * c * light.g, kAlbedo * c * light.b};
    }
    void traceForward(KovaContext& ctx, bool) override {
        ctx.resultColor = {kAlbedo, kAlbedo, kAlbedo};
    }
};

class BenchPhong final : public BRDFSampler {
public:
    Color eval(const KovaContext& ctx, const Vector& dir, Color& light, Color&, float,
               int flags) override {
        if (!(flags & kEvalHighlight)) {
            return Color();
        }
        const Vector n = ctx.shadingNormal;
        // Mirrors the incoming ray about the normal: the benchmark's ray (0.3, 0, -0.954) about +z
        // becomes (0.3, 0, 0.954), where the lobe peaks.
        const Vector r = ctx.rayDir - n * (2.0f * dot(ctx.rayDir, n));
        const float k =
            11.0f * std::pow(std::max(0.0f, dot(dir, r)), 20.0f) * std::max(0.0f, dot(dir, n));
        return {k * light.r, k * light.g, k * light.b};
    }
    void traceForward(KovaContext& ctx, bool) override { ctx.resultColor = {0.04f, 0.04f, 0.04f}; }
};

// Hands out the same BRDF for any argument and does not own it.
struct BenchHolder final : BSDFSampler {
    explicit BenchHolder(BRDFSampler* b) : brdf(b) {}
    BRDFSampler* getBRDF(int) override { return brdf; }
    BRDFSampler* brdf;
};

// One shading point shared by both layered benchmarks. Member order matters: the holders take the
// addresses of the BRDFs above them and the renderer refers to the scene. The context is borrowed
// from td and returned in the destructor body, while td still exists.
struct LayeredPoint {
    BenchLambert lambert;
    BenchPhong phong;
    BenchHolder base{&lambert}, coat{&phong};
    TraceScene scene;
    KovaRenderer renderer{scene};
    KovaThreadData td{0, 0};
    KovaContext* ctx = nullptr;
    Vector dirs[16];
    const Color coatColour{0.9f, 0.9f, 0.9f};
    LayeredPoint() {
        scene.commit();
        ctx = td.acquireContext(false);
        ctx->init(&td, &renderer);
        ctx->shadingNormal = ctx->baseNormal = ctx->geomNormal = Vector(0, 0, 1);
        ctx->rayDir = Vector(0.3f, 0.0f, -0.954f);
        for (int i = 0; i < 16; ++i) {
            // The heights run from 0.2 to 0.95 and the angles stop just short of a full turn, so
            // the 16 unit directions are spread around the normal and all lie above the surface.
            const float a = 0.39f * float(i), z = 0.2f + 0.05f * float(i);
            dirs[i] =
                Vector(std::cos(a) * std::sqrt(1 - z * z), std::sin(a) * std::sqrt(1 - z * z), z);
        }
    }
    ~LayeredPoint() { td.releaseContext(ctx); }
};

void BM_LayeredOurs(benchmark::State& state) {
    LayeredPoint p;
    LayeredBSDF stack;
    Color sum;
    auto shade = [&] {
        // The stack is refilled on each call, as at a new shading point: first the layer count,
        // then the slots, with the coat at index 0 on top of the base.
        stack.setNumBSDFs(*p.ctx, 2, 0);
        stack.setBSDF(0, &p.coat, p.coatColour, 0);
        stack.setBSDF(1, &p.base, Color(), 0);
        BRDFSampler* b = stack.getBRDF(0);
        for (const Vector& d : p.dirs) {
            // eval takes these by non-const reference and may change them, so each direction
            // starts with fresh values.
            Color light{1, 1, 1}, unshadowed{1, 1, 1};
            const Color e = b->eval(*p.ctx, d, light, unshadowed, 1.0f, kEvalDiffuseAndHighlight);
            sum = {sum.r + e.r, sum.g + e.g, sum.b + e.b};
        }
        b->traceForward(*p.ctx, true);
        sum.r += p.ctx->resultColor.r;
    };
    shade(); // the warm-up
    // Read after the warm-up so that storage obtained on the first fill is not charged to the
    // timed calls.
    const int64_t heapAtStart = vallocTesting::figures().totalAllocations;
    for (auto _ : state) {
        shade();
        benchmark::DoNotOptimize(sum);
    }
    state.counters["heap_calls"] = double(vallocTesting::figures().totalAllocations - heapAtStart) /
                                   double(state.iterations());
}

void BM_LayeredPlain(benchmark::State& state) {
    LayeredPoint p;
    Color sum;
    for (auto _ : state) {
        BRDFSampler* top = p.coat.getBRDF(0);
        BRDFSampler* bottom = p.base.getBRDF(0);
        // The coat colour is the share passed on to the base: 0.9 leaves weight 0.1 for the coat
        // and 0.9 for the Lambert layer.
        const Color w0{1 - p.coatColour.r, 1 - p.coatColour.g, 1 - p.coatColour.b};
        const Color w1 = p.coatColour;
        for (const Vector& d : p.dirs) {
            Color l0{1, 1, 1}, u0{1, 1, 1}, l1{1, 1, 1}, u1{1, 1, 1};
            const Color a = top->eval(*p.ctx, d, l0, u0, 1.0f, kEvalDiffuseAndHighlight);
            const Color c = bottom->eval(*p.ctx, d, l1, u1, 1.0f, kEvalDiffuseAndHighlight);
            sum = {sum.r + w0.r * a.r + w1.r * c.r, sum.g + w0.g * a.g + w1.g * c.g,
                   sum.b + w0.b * a.b + w1.b * c.b};
        }
        top->traceForward(*p.ctx, true);
        // Both layers write to the same resultColor, so the coat's value is copied before the base
        // overwrites it. The mix is 0.1 * 0.04 + 0.9 * 0.8 = 0.724.
        const Color a = p.ctx->resultColor;
        bottom->traceForward(*p.ctx, true);
        const Color c = p.ctx->resultColor;
        p.ctx->resultColor = {w0.r * a.r + w1.r * c.r, w0.g * a.g + w1.g * c.g,
                              w0.b * a.b + w1.b * c.b};
        sum.r += p.ctx->resultColor.r;
        benchmark::DoNotOptimize(sum);
    }
}

} // namespace

// Neither function reads the argument; it puts "/1" into the name, without which RatioReporter
// would not find "Ours/" and would print no ratio for this pair.
BENCHMARK(BM_LayeredOurs)->Arg(1)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_LayeredPlain)->Arg(1)->Unit(benchmark::kNanosecond);

namespace {

// The console's lines, then each case's ratio at each thread count: the plain loop's samples
// per second over ours, of the fastest repetition of each.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Coloured on a terminal only, as the library's own console lines are.
    RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Color : OO_None) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            // Aggregates such as mean and median, and failed runs, must not compete for the
            // fastest time.
            if (r.run_type != Run::RT_Iteration || r.error_occurred) {
                continue;
            }
            const double t = r.GetAdjustedRealTime();
            auto [it, fresh] = fastest_.try_emplace(r.benchmark_name(), t);
            if (!fresh && t < it->second) {
                it->second = t;
            }
        }
    }
    // Pairs results by name, so it is called after all runs are in. "BM_GIOurs/4/real_time" looks
    // up "BM_GIPlain/4/real_time" and prints "GI" and "4". A case whose partner was filtered out
    // is skipped.
    void printRatios() const {
        for (const auto& [name, ours] : fastest_) {
            const size_t at = name.find("Ours/");
            if (at == std::string::npos) {
                continue;
            }
            std::string plainName = name;
            plainName.replace(at, 4, "Plain");
            auto plain = fastest_.find(plainName);
            if (plain == fastest_.end() || !(plain->second > 0.0)) {
                continue;
            }
            const std::string rest = name.substr(at + 5);
            std::printf("%s, %s threads: plain / ours samples per second %.2f (a frame: ours %.3g "
                        "ms, plain %.3g ms)\n",
                        name.substr(3, at - 3).c_str(), rest.substr(0, rest.find('/')).c_str(),
                        ours / plain->second, ours, plain->second);
        }
    }

private:
    std::map<std::string, double> fastest_;
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // A mistyped flag ends the program here with a failure code instead of starting a long run
    // with the wrong settings.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios();
    benchmark::Shutdown();
    return 0;
}
