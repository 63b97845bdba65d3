// The subsurface member and its volumes: the adder's clamps, entry and volume hand-out; the
// transparent mode; the volumes' transmittance; the shadow transparency at grazing angles; the
// number of multiple-scattering samples and probes; the probe hit test; and the multiple
// scattering of a wide, evenly lit plane against the total diffuse reflectance of the dipole
// (the integral of the profile over the plane, in closed form).
#include "shader/bsdf/closure_list.h"

#include "core/ray_channel_data.h"
#include "platform/kova/render/core_lights.h"
#include "platform/kova/render/core_mesh.h"
#include "platform/kova/render/renderer.h"
#include "platform/kova/render/shade_loop.h"
#include "platform/kova/render/thread_data.h"
#include "platform/kova/render/trace_scene.h"
#include "platform/kova/render_channels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <thread>

namespace {

using namespace KUtils;

Vector unit(Vector v) {
    return v * (1.0f / std::sqrt(dot(v, v)));
}

// A square plane z = 0 of half-size h facing +z; with withOther its part x > 1 is another
// object, coplanar with the first.
struct PlaneScene {
    TraceScene scene;
    std::unique_ptr<CoreMesh> plane;
    std::unique_ptr<CoreMesh> other;
    KovaRenderer renderer{scene};
    CoreLightIntegrator lights;
    KovaThreadData td{0, 0};
    explicit PlaneScene(float h, bool withOther = false, int renderId = 0) {
        CoreMeshData data;
        const float edge = withOther ? 1.0f : h;
        data.positions = {{{-h, -h, 0}, {edge, -h, 0}, {edge, h, 0}, {-h, h, 0}}};
        data.faces = {{{0, 1, 2}}, {{0, 2, 3}}};
        data.renderId = renderId;
        std::string error;
        plane = CoreMesh::build(scene, std::move(data), error);
        EXPECT_TRUE(plane) << error;
        if (withOther) {
            CoreMeshData rest;
            rest.positions = {{{1, -h, 0}, {h, -h, 0}, {h, h, 0}, {1, h, 0}}};
            rest.faces = {{{0, 1, 2}}, {{0, 2, 3}}};
            rest.renderId = renderId;
            other = CoreMesh::build(scene, std::move(rest), error);
            EXPECT_TRUE(other) << error;
        }
        scene.commit();
        renderer.addCoreMesh(plane.get());
        if (other) {
            renderer.addCoreMesh(other.get());
        }
        renderer.settings.gi = false;
        renderer.lightIntegrator = &lights;
    }
    // A camera context at the plane's point (x, y), seen from straight above.
    KovaContext* shadingAt(float x, float y) {
        KovaContext* ctx = td.acquireContext(false);
        ctx->init(&td, &renderer);
        ctx->rayFlags = kRayCamera;
        const bool hit = traceProbe(*ctx, {x, y, 5}, {0, 0, -1}, 0.0f, 1e18f, nullptr, 1);
        EXPECT_TRUE(hit);
        ctx->lightAllocator = &td.lighting;
        ctx->lightSelectLayers = td.lightSelectLayers();
        ctx->lightSelectStamp = td.nextLightSelectStamp();
        return ctx;
    }
};

GLSLFastSSS2BSDF* member(GLSLBSDFList* list, int i) {
    return static_cast<GLSLFastSSS2BSDF*>(list->entries[i].bsdf);
}

TEST(SubsurfaceBSDF, AdderClampsAndHandsOutTheVolume) {
    PlaneScene s(1.0f);
    KovaContext* ctx = s.shadingAt(0, 0);
    BSDFPoolSet pools;
    pools.init(1, -1, nullptr);
    GLSLBSDFList* list = pools.newList(*ctx);
    ASSERT_NE(list, nullptr);
    ClosureArgs args(*ctx, list, {1, 1, 1});
    const Color diffuse{1.5f, std::nanf(""), 0.3f};
    ASSERT_TRUE(
        pools.addSSS(args, 1.3f, 5.0f, {-1, 2, 0.5f}, diffuse, 0, 1, 0, {0.5f, 0.5f, 0.5f}));
    ASSERT_EQ(list->entryCount, 1);
    EXPECT_EQ(list->entries[0].type, 10);
    EXPECT_EQ(list->entries[0].weight, (Color{0.5f, 0.5f, 0.5f}));
    EXPECT_EQ(list->entries[0].color.r, 1.5f); // the colour before clamping
    EXPECT_EQ(list->transparencyProduct, Color());
    GLSLFastSSS2BSDF* b = member(list, 0);
    EXPECT_FLOAT_EQ(b->params.phaseG, 0.99f);
    EXPECT_EQ(b->params.multipleScatterMethod, 2);
    EXPECT_EQ(b->coefficients.diffuseReflectance, (Color{1.0f, 0.0f, 0.3f}));
    EXPECT_EQ(b->coefficients.sigmaTr.r, 0.0f); // scatter -1 is 0: no mean free path
    EXPECT_EQ(b->getBRDF(1), nullptr);
    EXPECT_EQ(b->getBRDF(0), b);
    EXPECT_EQ(list->getVolume(*ctx), nullptr);
    // scatterMode 3: weight 0, the thread's volume with copies of the values.
    ASSERT_TRUE(pools.addSSS(args, 1.5f, -0.2f, {1, 1, 1}, {0.8f, 0.4f, 0.2f}, 0, 3, 0, {1, 1, 1}));
    EXPECT_EQ(list->entries[1].weight, Color());
    KovaVolume* v = list->getVolume(*ctx);
    ASSERT_EQ(v, &pools.volumesOf(0)->sss);
    EXPECT_EQ(member(list, 1)->getVolume(*ctx), v);
    EXPECT_FLOAT_EQ(v->getIOR(*ctx), 1.5f);
    EXPECT_EQ(pools.volumesOf(0)->sss.diffuse, (Color{0.8f, 0.4f, 0.2f}));
    // scatterMode 4 sets scatterGI and renders transparent black.
    ASSERT_TRUE(pools.addSSS(args, 1.5f, 0.0f, {1, 1, 1}, {0.8f, 0.4f, 0.2f}, 0, 4, 0, {1, 1, 1}));
    GLSLFastSSS2BSDF* t = member(list, 2);
    EXPECT_EQ(t->params.scatterGI, 1);
    ctx->resultColor = {5, 5, 5};
    t->traceForward(*ctx, true);
    EXPECT_EQ(ctx->resultColor, Color());
    EXPECT_EQ(ctx->resultTransparency, (Color{1, 1, 1}));
    EXPECT_EQ(ctx->resultOpacity, Color());
    pools.giveBack(list, 0);
    EXPECT_EQ(pools.sss.records()[0].handedOut, 0);
    // The next list starts without a volume.
    GLSLBSDFList* again = pools.newList(*ctx);
    EXPECT_EQ(again->getVolume(*ctx), nullptr);
    pools.giveBack(again, 0);
    s.td.releaseContext(ctx);
}

TEST(SubsurfaceBSDF, VolumesTransmittance) {
    PlaneScene s(1.0f);
    KovaContext* ctx = s.shadingAt(0, 0);
    GlassVolumeIOR glass;
    EXPECT_EQ(glass.getIOR(*ctx), 1.0f);
    EXPECT_EQ(glass.getUnitTransmittance(*ctx), (Color{1, 1, 1}));
    ctx->resultColor = {0.3f, 0.6f, 0.9f};
    glass.shadeSegment(*ctx, 0.0f, 10.0f);
    EXPECT_EQ(ctx->resultColor, (Color{0.3f, 0.6f, 0.9f}));

    FastSSS2Volume v;
    FastSSS2Params p;
    p.ior = 1.25f;
    p.scatterMode = 2;
    precomputeDiffusion(p, false);
    // Mode 2: sigma_a (0.5, 1, 2), no scattering at all: sigma_t = sigma_a, halfSigmaS 0.
    v.set(p, {0, 0, 0}, {0.5f, 1, 2}, 1.0f, 2);
    EXPECT_FLOAT_EQ(v.getUnitTransmittance(*ctx).g, std::exp(-0.5f));
    const auto before = subsurfaceCounters().singleSamples.load();
    const auto spawned = s.td.counters().spawned;
    ctx->rayDir = {0, 0, -1};
    ctx->resultColor = {1, 1, 1};
    v.shadeSegment(*ctx, 2.0f, 2.0f); // length 0
    EXPECT_EQ(ctx->resultColor, (Color{1, 1, 1}));
    ctx->resultColor = {1, 1, 1};
    v.shadeSegment(*ctx, 0.0f, 2.0f);
    EXPECT_NEAR(ctx->resultColor.r, std::exp(-1.0f), 1e-5f);
    EXPECT_NEAR(ctx->resultColor.b, std::exp(-4.0f), 1e-6f);
    // No scattering: no single-scattering samples, no contexts.
    EXPECT_EQ(subsurfaceCounters().singleSamples.load(), before);
    EXPECT_EQ(s.td.counters().spawned, spawned);
    // A shadow ray at cos 0.6: length 0 gives T = m = 0.6; otherwise the bent length
    // d c / sqrt(1 - (1 - c^2) / eta^2), only attenuated (mode 2).
    ctx->rayFlags = kRayShadow;
    ctx->rayDir = {0.8f, 0, -0.6f};
    ctx->shadingNormal = {0, 0, 1};
    ctx->resultColor = {1, 1, 1};
    v.shadeSegment(*ctx, 1.0f, 1.0f);
    EXPECT_NEAR(ctx->resultColor.g, 0.6f, 1e-6f);
    ctx->resultColor = {1, 1, 1};
    v.shadeSegment(*ctx, 0.0f, 1.0f);
    const float bent = 0.6f / std::sqrt(1.0f - 0.64f / (1.25f * 1.25f));
    EXPECT_NEAR(ctx->resultColor.g, 0.6f * std::exp(-bent), 1e-5f);
    // eta below 1 at a grazing angle: no refracted ray, nothing passes (not NaN).
    p.ior = 0.7f;
    v.set(p, {0, 0, 0}, {0.5f, 1, 2}, 1.0f, 2);
    ctx->resultColor = {1, 1, 1};
    v.shadeSegment(*ctx, 0.0f, 1.0f);
    EXPECT_EQ(ctx->resultColor, Color());
    s.td.releaseContext(ctx);
}

TEST(SubsurfaceBSDF, ShadowTransparencyFromInside) {
    PlaneScene s(1.0f);
    KovaContext* ctx = s.shadingAt(0, 0);
    GLSLFastSSS2BSDF b;
    b.params.ior = 0.7f;
    b.params.scatterMode = 1;
    precomputeDiffusion(b.params, false);
    ctx->backSide = true;
    b.setup(*ctx, b.params, {0.5f, 0.5f, 0.5f}, {1, 1, 1}, 1.0f, 0, 0, nullptr);
    ctx->rayFlags = kRayShadow;
    ctx->origin = {0, 0, 1};
    ctx->hitPoint = {0, 0, 0};
    ctx->shadingNormal = {0, 0, 1};
    ctx->rayDir = {0.9f, 0, -0.43588989f};
    const Color t = b.getTransparency(*ctx);
    EXPECT_EQ(t, Color()); // 1 - (1 - 0.19) / 0.49 < 0
    ctx->rayDir = {0, 0, -1};
    const Color straight = b.getTransparency(*ctx);
    EXPECT_NEAR(straight.r, std::exp(-b.coefficients.sigmaT.r), 1e-4f);
    ctx->rayFlags = kRayCamera;
    EXPECT_EQ(b.getTransparency(*ctx), Color());
    s.td.releaseContext(ctx);
}

TEST(SubsurfaceBSDF, HitTestObjectsAndClipper) {
    PlaneScene s(5.0f, true);
    KovaContext* ctx = s.shadingAt(0, 0);
    KovaContext* probe = s.td.acquireContext(false);
    probe->init(&s.td, &s.renderer);
    bool flip = false;
    ASSERT_TRUE(traceProbe(*probe, {0.2f, 0, 1}, {0, 0, -1}, 0.0f, 1e18f, nullptr));
    EXPECT_TRUE(subsurfaceHitCounts(*ctx, *probe, 0, 0, flip));
    // The part beyond x = 1 is another object: it counts only with anyObject.
    ASSERT_TRUE(traceProbe(*probe, {1.5f, 0, 1}, {0, 0, -1}, 0.0f, 1e18f, nullptr));
    EXPECT_EQ(probe->hit.mesh, s.other->meshId());
    EXPECT_FALSE(subsurfaceHitCounts(*ctx, *probe, 0, 0, flip));
    EXPECT_TRUE(subsurfaceHitCounts(*ctx, *probe, 1, 0, flip));
    EXPECT_FALSE(flip);
    s.td.releaseContext(probe);
    s.td.releaseContext(ctx);
    // Two objects of one render id: the other one's hit counts for that id only.
    PlaneScene same(5.0f, true, 7);
    KovaContext* at = same.shadingAt(0, 0);
    KovaContext* p = same.td.acquireContext(false);
    p->init(&same.td, &same.renderer);
    ASSERT_TRUE(traceProbe(*p, {1.5f, 0, 1}, {0, 0, -1}, 0.0f, 1e18f, nullptr));
    EXPECT_EQ(renderIdOf(*at), 7);
    EXPECT_TRUE(subsurfaceHitCounts(*at, *p, 0, renderIdOf(*at), flip));
    EXPECT_FALSE(subsurfaceHitCounts(*at, *p, 0, 8, flip));
    EXPECT_FALSE(subsurfaceHitCounts(*at, *p, 0, 0, flip));
    same.td.releaseContext(p);
    same.td.releaseContext(at);
}

TEST(SubsurfaceBSDF, MultipleScatteringSampleAndProbeCounts) {
    PlaneScene s(50.0f);
    FastSSS2Params p;
    p.scatterMode = 0;
    precomputeDiffusion(p, false);
    ScatterCoefficients c;
    initScatterCoefficients(c, p, {0.8f, 0.5f, 0.3f}, {1, 0.5f, 0.25f}, 1.0f, 0.0f, 0);
    struct Case {
        int giDepth, samples;
    };
    for (const Case k : {Case{0, 64}, Case{1, 1}}) {
        KovaContext* ctx = s.shadingAt(0, 0);
        ctx->giDepth = k.giDepth;
        auto& n = subsurfaceCounters();
        const auto samples = n.multipleSamples.load(), passes = n.probePasses.load();
        FastSSS2BSDF::computeMultipleScattering(c, *ctx, nullptr, *ctx);
        EXPECT_EQ(n.multipleSamples.load() - samples, uint64_t(k.samples)) << k.giDepth;
        EXPECT_EQ(n.probePasses.load() - passes, uint64_t(2 * k.samples)) << k.giDepth;
        EXPECT_EQ(s.td.counters().live, 1) << "the probe context is released";
        s.td.releaseContext(ctx);
    }
}

TEST(SubsurfaceBSDF, AnotherObjectAddsNothing) {
    // The shading point lies 0.02 from the edge of its plane; the coplanar rest is another
    // object, whose exit points add only with anyObject (then the plane is whole again).
    PlaneScene s(50.0f, true);
    s.lights.add(std::make_unique<DirectionalLight>(Vector(0, 0, -1), Color{3, 3, 3}));
    FastSSS2Params p;
    p.scatterMode = 0;
    p.subdivs = 16;
    precomputeDiffusion(p, false);
    ScatterCoefficients c;
    initScatterCoefficients(c, p, {0.8f, 0.8f, 0.8f}, {0.5f, 0.5f, 0.5f}, 1.0f, 0.0f, 0);
    KovaContext* ctx = s.shadingAt(0.98f, 0);
    const Color own = FastSSS2BSDF::computeMultipleScattering(c, *ctx, nullptr, *ctx);
    p.anyObject = 1;
    const Color any = FastSSS2BSDF::computeMultipleScattering(c, *ctx, nullptr, *ctx);
    // About half of the profile lies beyond the edge.
    EXPECT_GT(own.r, 0.2f * any.r);
    EXPECT_LT(own.r, 0.8f * any.r);
    s.td.releaseContext(ctx);
}

// Jensen's total diffuse reflectance of the dipole: the profile integrated over the plane.
double totalReflectance(double ap, double A) {
    const double s = std::sqrt(3.0 * (1.0 - ap));
    return ap / 2.0 * (1.0 + std::exp(-4.0 / 3.0 * A * s)) * std::exp(-s);
}

TEST(SubsurfaceBSDF, EvenlyLitPlaneGivesTheTotalReflectance) {
    PlaneScene s(200.0f);
    const Vector towards = unit(Vector(0.3f, 0.2f, -1.0f));
    s.lights.add(std::make_unique<DirectionalLight>(towards, Color{2, 2, 2}));
    FastSSS2Params p;
    p.scatterMode = 0;
    p.subdivs = 24;
    p.ior = 1.3f;
    precomputeDiffusion(p, false);
    ScatterCoefficients c;
    initScatterCoefficients(c, p, {0.9f, 0.6f, 0.3f}, {1, 0.5f, 0.25f}, 1.0f, 0.0f, 0);
    // What a white Lambert takes from the light at the plane.
    KovaContext* ctx = s.shadingAt(0.1f, -0.2f);
    DiffuseBRDF_roughness lambert;
    lambert.color = {1, 1, 1};
    lambert.normal = {0, 0, 1};
    const Color E = s.lights.computeLighting(*ctx, lambert);
    ASSERT_GT(E.r, 0.0f);
    Color sum;
    const int points = 8;
    for (int i = 0; i < points; ++i) {
        KovaContext* at = s.shadingAt(0.37f * float(i), -0.21f * float(i));
        at->pixel[0] = i;
        const Color m = FastSSS2BSDF::computeMultipleScattering(c, *at, nullptr, *at);
        sum = {sum.r + m.r, sum.g + m.g, sum.b + m.b};
        s.td.releaseContext(at);
    }
    for (int ch = 0; ch < 3; ++ch) {
        const double want = totalReflectance(channel(c.albedoPrime, ch), p.fresnelA) * E.r;
        EXPECT_NEAR(channel(sum, ch) / points, want, 0.03 * want) << ch;
    }
    s.td.releaseContext(ctx);
}

} // namespace

namespace {

// Two render threads add subsurface closures of one material with their own indices: each
// thread's volume and members answer its own, never the other's.
TEST(SubsurfaceBSDF, ThreadsKeepTheirOwnVolumes) {
    TraceScene scene;
    scene.commit();
    KovaRenderer renderer(scene);
    BSDFPoolSet pools;
    pools.init(2, -1, nullptr);
    int wrong[2] = {0, 0};
    auto run = [&](int t) {
        KovaThreadData td{uint32_t(t), uint32_t(t)};
        KovaContext* ctx = td.acquireContext(false);
        ctx->init(&td, &renderer);
        ctx->shadingNormal = ctx->baseNormal = ctx->geomNormal = Vector(0, 0, 1);
        ctx->rayDir = {0, 0, -1};
        for (int i = 0; i < 200; ++i) {
            const float ior = 1.1f + 0.5f * float(t) + 0.001f * float(i);
            GLSLBSDFList* list = pools.newList(*ctx);
            ClosureArgs args(*ctx, list, {1, 1, 1});
            pools.addSSS(args, ior, 0.0f, {1, 1, 1}, {0.5f, 0.5f, 0.5f}, 0, 3, 0, {1, 1, 1});
            KovaVolume* v = list->getVolume(*ctx);
            if (!v || v->getIOR(*ctx) != ior ||
                static_cast<GLSLFastSSS2BSDF*>(list->entries[0].bsdf)->params.ior != ior) {
                ++wrong[t];
            }
            pools.giveBack(list, uint32_t(t));
        }
        td.releaseContext(ctx);
    };
    std::thread a(run, 0), b(run, 1);
    a.join();
    b.join();
    EXPECT_EQ(wrong[0], 0);
    EXPECT_EQ(wrong[1], 0);
    EXPECT_NE(pools.volumesOf(0), pools.volumesOf(1));
}

} // namespace

namespace {

// The plane z = 0 lit straight down, its part x < 0 shadowed by a blocker at z = 1: the
// multiple scattering in the shadow falls off as the profile integrated over the lit
// half-plane, worked out here by quadrature, normalised at the edge, at 0.5, 1 and 2 mean free
// paths (1 / sigma'_t, the entry points' depth) from it.
TEST(SubsurfaceBSDF, LightBleedsUnderAShadowEdgeAsTheProfile) {
    PlaneScene s(60.0f);
    CoreMeshData blocker;
    blocker.positions = {{{-60, -60, 1}, {0, -60, 1}, {0, 60, 1}, {-60, 60, 1}}};
    blocker.faces = {{{0, 1, 2}}, {{0, 2, 3}}};
    std::string error;
    // A fresh scene: the plane and the blocker.
    TraceScene scene;
    CoreMeshData plane;
    plane.positions = {{{-60, -60, 0}, {60, -60, 0}, {60, 60, 0}, {-60, 60, 0}}};
    plane.faces = {{{0, 1, 2}}, {{0, 2, 3}}};
    auto p0 = CoreMesh::build(scene, std::move(plane), error);
    auto p1 = CoreMesh::build(scene, std::move(blocker), error);
    ASSERT_TRUE(p0 && p1) << error;
    scene.commit();
    KovaRenderer renderer(scene);
    renderer.addCoreMesh(p0.get());
    renderer.addCoreMesh(p1.get());
    renderer.settings.gi = false;
    CoreLightIntegrator lights;
    lights.add(std::make_unique<DirectionalLight>(Vector(0, 0, -1), Color{1, 1, 1}));
    renderer.lightIntegrator = &lights;
    KovaThreadData td(0, 0);
    FastSSS2Params p;
    p.scatterMode = 0;
    p.subdivs = 40;
    p.ior = 1.3f;
    precomputeDiffusion(p, false);
    ScatterCoefficients c;
    const float mfp = 0.5f;
    initScatterCoefficients(c, p, {0.7f, 0.7f, 0.7f}, {mfp, mfp, mfp}, 1.0f, 0.0f, 0);
    auto shaded = [&](float x) {
        double sum = 0;
        const int points = 16;
        for (int i = 0; i < points; ++i) {
            KovaContext* ctx = td.acquireContext(false);
            ctx->init(&td, &renderer);
            ctx->rayFlags = kRayCamera;
            ctx->pixel[0] = i;
            ctx->pixel[1] = int(x * 100.0f);
            traceProbe(*ctx, {x, 0.7f * float(i) - 5.0f, 0.5f}, {0, 0, -1}, 0.0f, 1e18f, nullptr,
                       1);
            ctx->lightAllocator = &td.lighting;
            ctx->lightSelectLayers = td.lightSelectLayers();
            ctx->lightSelectStamp = td.nextLightSelectStamp();
            sum += FastSSS2BSDF::computeMultipleScattering(c, *ctx, nullptr, *ctx).g;
            td.releaseContext(ctx);
        }
        return sum / points;
    };
    // Rd over the half-plane x' > 0 seen from (x, 0): midpoint rule on a fine grid.
    const double ap = c.albedoPrime.g, tr = c.sigmaTr.g, zr = c.zr.g, zv = c.zv.g;
    auto rd = [&](double r2) {
        const double dr = std::sqrt(r2 + zr * zr), dv = std::sqrt(r2 + zv * zv);
        return 0.25 * ap *
               (zr * (1 + tr * dr) * std::exp(-tr * dr) / (dr * dr * dr) +
                zv * (1 + tr * dv) * std::exp(-tr * dv) / (dv * dv * dv));
    };
    auto litHalf = [&](double x) {
        const double h = 0.004, reach = 12.0 * mfp;
        double sum = 0;
        for (double u = h / 2; u < reach; u += h) {
            for (double y = h / 2; y < reach; y += h) {
                sum += 2.0 * rd((u - x) * (u - x) + y * y);
            }
        }
        return sum * h * h;
    };
    const double edge = shaded(0.0f), edgeQ = litHalf(0.0);
    ASSERT_GT(edge, 0.0);
    // The mean free path of the entry points, 1 / sigma'_t.
    const float free = 1.0f / c.sigmaTPrime.g;
    for (float k : {0.5f, 1.0f, 2.0f}) {
        const float x = -k * free;
        const double got = shaded(x) / edge, want = litHalf(x) / edgeQ;
        EXPECT_NEAR(got, want, 0.1 * want) << k << " mean free paths";
    }
}

// scatterMode 4 renders nothing: a camera ray through a subsurface quad sees the background.
class SubsurfaceQuad final : public Shadeable, public BSDFInterface {
public:
    explicit SubsurfaceQuad(int mode) : mode_(mode) { pools_.init(1, -1, nullptr); }
    void shade(KovaContext& ctx) override { shadeWithBSDF(ctx, *this); }
    PluginBase* getPlugin() const override { return const_cast<SubsurfaceQuad*>(this); }
    BSDFSampler* newBSDF(const KovaContext& hit, int) override {
        KovaContext& ctx = const_cast<KovaContext&>(hit);
        GLSLBSDFList* list = pools_.newList(ctx);
        ClosureArgs args(ctx, list, {1, 1, 1});
        pools_.addSSS(args, 1.3f, 0.0f, {1, 1, 1}, {0.8f, 0.4f, 0.2f}, 0, mode_, 0, {1, 1, 1});
        return list;
    }
    void deleteBSDF(const KovaContext& ctx, BSDFSampler* b) override {
        pools_.giveBack(static_cast<GLSLBSDFList*>(b), ctx.getThreadData()->threadIndex());
    }

private:
    int mode_;
    BSDFPoolSet pools_;
};

TEST(SubsurfaceBSDF, TransparentModeShowsWhatIsBehind) {
    for (int mode : {4, 1, 3}) {
        SubsurfaceQuad quad(mode);
        TraceScene scene;
        CoreMeshData data;
        data.positions = {{{-1, -1, 0}, {1, -1, 0}, {1, 1, 0}, {-1, 1, 0}}};
        data.faces = {{{0, 1, 2}}, {{0, 2, 3}}};
        std::string error;
        auto mesh = CoreMesh::build(scene, std::move(data), error);
        ASSERT_TRUE(mesh) << error;
        mesh->material = &quad;
        scene.commit();
        KovaRenderer renderer(scene);
        renderer.addCoreMesh(mesh.get());
        renderer.settings.gi = false;
        renderer.background = {0.2f, 0.5f, 0.9f};
        CoreLightIntegrator lights;
        lights.add(std::make_unique<DirectionalLight>(Vector(0, 0, -1), Color{1, 1, 1}));
        renderer.lightIntegrator = &lights;
        KovaThreadData td(0, 0);
        KovaContext* ctx = td.acquireContext(false);
        ctx->init(&td, &renderer);
        ctx->setRay({0.1f, 0.2f, 3}, {0, 0, -1}, 0.0f, 1e18f);
        ctx->rayFlags = kRayCamera;
        ctx->trace();
        if (mode == 4) {
            EXPECT_EQ(ctx->resultColor, (Color{0.2f, 0.5f, 0.9f}));
        } else {
            // Lit and opaque, within (0, 1] with the diffuse colour's hue.
            EXPECT_GT(ctx->resultColor.r, ctx->resultColor.g);
            EXPECT_GT(ctx->resultColor.g, ctx->resultColor.b);
            EXPECT_GT(ctx->resultColor.b, 0.0f);
            EXPECT_LE(ctx->resultColor.r, 1.0f);
        }
        td.releaseContext(ctx);
        td.releaseOutstanding();
    }
}

} // namespace

namespace {

// The render channels: the cheap path of a secondary ray (colour, raw and lit diffuse
// lighting) and the full path of a camera ray (the lit part by the realised reflectance, the
// multiple scattering in 133).
TEST(SubsurfaceBSDF, TraceForwardWritesItsChannels) {
    RecordingChannelType three{3, 0.0f, 0.0f};
    RenderChannelLayoutOwner owner{{{101, &three, 12, "albedo"},
                                    {108, &three, 12, "lit"},
                                    {110, &three, 12, "raw"},
                                    {129, &three, 12, "lit2"},
                                    {130, &three, 12, "raw2"},
                                    {133, &three, 12, "sss"}}};
    auto block = owner.newValueBlock();
    RayChannelData store{};
    store.layout = owner.layout();
    store.values = block.get();
    PlaneScene s(40.0f);
    s.lights.add(std::make_unique<DirectionalLight>(Vector(0, 0, -1), Color{1, 1, 1}));
    auto at = [&](int ch) { return static_cast<const float*>(store.getChannelPtr(ch)); };
    for (uint64_t flags : {kRayReflect, kRayCamera}) {
        store.reset(0);
        KovaContext* ctx = s.shadingAt(0, 0);
        ctx->rayFlags = flags;
        ctx->channelData = &store;
        GLSLFastSSS2BSDF b;
        b.params.scatterMode = 1;
        precomputeDiffusion(b.params, false);
        b.setup(*ctx, b.params, {0.8f, 0.4f, 0.2f}, {0.5f, 0.5f, 0.5f}, 1.0f, 0, 0, nullptr);
        b.traceForward(*ctx, true);
        // A white Lambert's E under the directional light: 1 / pi.
        const float e = 1.0f / 3.14159265f;
        EXPECT_NEAR(at(110)[0], e, 1e-5f) << flags;
        EXPECT_NEAR(at(130)[1], e, 1e-5f) << flags;
        if (flags == kRayReflect) {
            EXPECT_EQ(b.lightsOnly, 1);
            EXPECT_NEAR(at(101)[0], 0.8f, 1e-6f);
            EXPECT_NEAR(at(129)[1], 0.4f * e, 1e-6f);
            EXPECT_NEAR(at(108)[2], 0.2f * e, 1e-6f);
            EXPECT_NEAR(ctx->resultColor.r, 0.8f * e, 1e-6f);
            EXPECT_EQ(at(133)[0], 0.0f);
        } else {
            EXPECT_EQ(b.lightsOnly, 0);
            EXPECT_NEAR(at(129)[0], b.coefficients.realizedReflectance.r * e, 1e-6f);
            EXPECT_GT(at(133)[0], 0.0f);
            EXPECT_GT(ctx->resultColor.r, at(133)[0]);
        }
        s.td.releaseContext(ctx);
    }
}

} // namespace

namespace {

bool finite(const Color& c) {
    return std::isfinite(c.r) && std::isfinite(c.g) && std::isfinite(c.b);
}

// Any finite closure values: every answer of the member stays finite.
TEST(SubsurfaceBSDF, ExtremeValuesStayFinite) {
    PlaneScene s(10.0f);
    s.lights.add(std::make_unique<DirectionalLight>(Vector(0.2f, 0, -1), Color{1, 1, 1}));
    BSDFPoolSet pools;
    pools.init(1, -1, nullptr);
    struct Case {
        float ior, phase;
        Color scatter, diffuse;
        int coefficientMode, scatterMode;
    };
    const Case cases[] = {
        {0.0f, 0.0f, {1, 1, 1}, {0.5f, 0.5f, 0.5f}, 0, 2},
        {-1.0f, 5.0f, {0, 1e30f, 1e-30f}, {1, 0, 0.5f}, 0, 1},
        {1e6f, -5.0f, {1e-12f, 1e12f, 1}, {1e30f, -1e30f, 0}, 1, 2},
        {0.5f, 0.99f, {0, 0, 0}, {0, 0, 0}, 2, 3},
        {1.33f, 0.0f, {1e12f, 1e12f, 1e12f}, {1, 1, 1}, 2, 9},
        {1.0f, -0.99f, {1, 2, 3}, {0.9f, 0.9f, 0.9f}, 7, -4},
    };
    for (const Case& k : cases) {
        KovaContext* ctx = s.shadingAt(0.5f, 0.5f);
        GLSLBSDFList* list = pools.newList(*ctx);
        ClosureArgs args(*ctx, list, {1, 1, 1});
        ASSERT_TRUE(pools.addSSS(args, k.ior, k.phase, k.scatter, k.diffuse, k.coefficientMode,
                                 k.scatterMode, 0, {1, 1, 1}));
        auto* b = static_cast<GLSLFastSSS2BSDF*>(list->entries[0].bsdf);
        for (Vector l :
             {Vector(0, 0, 1), unit(Vector(1, 0, 0.01f)), unit(Vector(-0.3f, 0.4f, 0.8f))}) {
            Color light{1, 1, 1}, unscaled{1, 1, 1};
            EXPECT_TRUE(finite(b->eval(*ctx, l, light, unscaled, 1.0f, 3))) << k.ior;
        }
        b->traceForward(*ctx, true);
        EXPECT_TRUE(finite(ctx->resultColor)) << k.ior << " " << k.scatterMode;
        ctx->rayFlags = kRayShadow;
        ctx->origin = {0, 0, 1};
        for (bool inside : {false, true}) {
            b->fromInside = inside;
            EXPECT_TRUE(finite(b->getTransparency(*ctx))) << k.ior;
        }
        if (KovaVolume* v = list->getVolume(*ctx)) {
            ctx->rayFlags = kRayCamera;
            ctx->resultColor = {1, 1, 1};
            v->shadeSegment(*ctx, 0.0f, 1e18f);
            EXPECT_TRUE(finite(ctx->resultColor)) << k.ior;
            EXPECT_TRUE(finite(v->getUnitTransmittance(*ctx)));
        }
        pools.giveBack(list, 0);
        s.td.releaseContext(ctx);
        s.td.releaseOutstanding();
    }
}

} // namespace

namespace {

// Raytraced single scattering (scatterMode 2): subdivs^2 distance samples at a camera point,
// one at a GI point; none for scatterMode 1 or a back-side hit without a volume.
TEST(SubsurfaceBSDF, SingleScatteringSampleCounts) {
    PlaneScene s(10.0f);
    struct Case {
        int mode, giDepth;
        bool back;
        uint64_t samples;
    };
    for (const Case k :
         {Case{2, 0, false, 64}, Case{2, 1, false, 1}, Case{1, 0, false, 0}, Case{2, 0, true, 0}}) {
        KovaContext* ctx = s.shadingAt(0, 0);
        ctx->giDepth = k.giDepth;
        GLSLFastSSS2BSDF b;
        b.params.scatterMode = k.mode;
        precomputeDiffusion(b.params, false);
        b.setup(*ctx, b.params, {0.8f, 0.5f, 0.3f}, {1, 1, 1}, 1.0f, 0, 0, nullptr);
        ctx->backSide = k.back;
        const auto before = subsurfaceCounters().singleSamples.load();
        const Color c = b.singleScattering(*ctx);
        EXPECT_EQ(subsurfaceCounters().singleSamples.load() - before, k.samples) << k.mode;
        EXPECT_TRUE(std::isfinite(c.r) && c.r >= 0.0f);
        EXPECT_EQ(s.td.counters().live, 1) << "the spawned context is released";
        s.td.releaseContext(ctx);
    }
}

} // namespace
