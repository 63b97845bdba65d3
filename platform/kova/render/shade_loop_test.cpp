#include "platform/kova/render/core_lights.h"
#include "platform/kova/render/frame_buffer.h"
#include "platform/kova/render/kova_context.h"
#include "platform/kova/render/light_interface.h"
#include "platform/kova/render/render_camera.h"
#include "platform/kova/render/render_job.h"
#include "platform/kova/render/test_bsdfs.h"
#include "platform/kova/render/testing/test_primitives.h"
#include "platform/kova/render/thread_data.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr float kPi = 3.14159265358979f;

using namespace KUtils;

// A sphere primitive shaded by a given shadeable, normals outward.
struct Ball final : KUtils::testing::ShapePrimitive {
    Ball(Shadeable* s, Vector centre, float radius)
        : ShapePrimitive(0, centre, radius, true), s_(s), centre_(centre), radius_(radius) {}
    Shadeable* getShadeable() override { return s_; }
    void fillHitRecord(const RaycastQuery&, HitRecord& rec) override {
        rec.geometricNormal = rec.shadingNormal = (rec.point - centre_) * (1.0f / radius_);
    }
    Shadeable* s_;
    Vector centre_;
    float radius_;
};

// A quad z = height, |x|, |y| <= half, as two triangles.
int addQuad(TraceScene& scene, float height, float half, float x0 = 0.0f) {
    std::vector<Vector> v = {{x0 - half, -half, height},
                             {x0 + half, -half, height},
                             {x0 + half, half, height},
                             {x0 - half, half, height}};
    std::vector<TriangleIndices> t = {{{0, 1, 2}}, {{0, 2, 3}}};
    return scene.addTriangleMesh(v, t);
}

// A fresh camera-kind context of td's pool.
KovaContext* rayContext(KovaThreadData& td, KovaRenderer& r, Vector o, Vector d) {
    KovaContext* ctx = td.acquireContext(false);
    ctx->init(&td, &r);
    ctx->setRay(o, d, 0.0f, 1e18f);
    ctx->rayFlags = kRayCamera;
    return ctx;
}

// A fresh context of td's pool shading the origin, facing up.
KovaContext* pointContext(KovaThreadData& td, KovaRenderer& r) {
    KovaContext* ctx = td.acquireContext(false);
    ctx->init(&td, &r);
    ctx->hitPoint = Vector(0, 0, 0);
    ctx->shadingNormal = Vector(0, 0, 1);
    return ctx;
}

class ProbeVolume final : public KovaVolume {
public:
    struct Call {
        float start, end;
        int depth;
    };
    void shadeSegment(KovaContext& ctx, float tStart, float tEnd) override {
        calls.push_back({tStart, tEnd, ctx.rayDepth});
    }
    std::vector<Call> calls;
};

TEST(VolumeStack, ProbeInsideGlassGetsTheChordOfEachRay) {
    // Glass of index 1 bends nothing and never reflects: the ray's path is the straight line.
    ProbeVolume probe;
    DielectricMaterial glass(1.0f, &probe);
    Ball ball(&glass, Vector(0, 0, 0), 1.0f);
    TraceScene scene;
    scene.addPrimitive(&ball);
    scene.commit();
    KovaRenderer renderer(scene);
    renderer.settings.gi = false;
    KovaThreadData td(0, 0);
    for (float b : {0.0f, 0.5f, 0.8f}) {
        probe.calls.clear();
        KovaContext* ctx = rayContext(td, renderer, Vector(b, -5, 0), Vector(0, 1, 0));
        ctx->trace();
        ASSERT_EQ(probe.calls.size(), 1u) << b;
        EXPECT_EQ(probe.calls[0].start, 0.0f);
        EXPECT_NEAR(probe.calls[0].end, 2.0f * std::sqrt(1.0f - b * b), 1e-4f) << b;
        EXPECT_EQ(probe.calls[0].depth, 1); // the ray inside; the one leaving has closed it
        td.releaseContext(ctx);
        td.releaseOutstanding();
    }
    // A ray that starts inside: from its origin to where it leaves.
    probe.calls.clear();
    KovaContext* inside = rayContext(td, renderer, Vector(0, 0, 0), Vector(1, 0, 0));
    inside->pushVolume(&probe);
    inside->trace();
    ASSERT_EQ(probe.calls.size(), 1u);
    EXPECT_EQ(probe.calls[0].start, 0.0f);
    EXPECT_NEAR(probe.calls[0].end, 1.0f, 1e-5f);
    EXPECT_EQ(probe.calls[0].depth, 0);
    td.releaseContext(inside);
    td.releaseOutstanding();
}

TEST(VolumeStack, OpenVolumeByKeyAndMisses) {
    TraceScene scene;
    scene.commit();
    KovaRenderer renderer(scene);
    ProbeVolume a, b;
    int keyA = 0, keyB = 0, unknown = 0;
    renderer.volumes.add(&keyA, &a, false);
    renderer.volumes.add(&keyB, &b, false);
    EXPECT_EQ(renderer.getInterfaceByID(kGlobalVolumeListId), &renderer.volumes);
    EXPECT_EQ(renderer.volumes.count(), 2);
    EXPECT_EQ(renderer.volumes.key(1), &keyB);
    KovaThreadData td(0, 0);
    KovaContext* ctx = rayContext(td, renderer, Vector(0, 0, 0), Vector(0, 0, 1));
    EXPECT_TRUE(ctx->openVolume(&keyA));
    EXPECT_TRUE(ctx->openVolume(&keyB));
    EXPECT_FALSE(ctx->openVolume(&unknown));
    EXPECT_EQ(renderer.volumeMisses.load(), 1u);
    EXPECT_EQ(ctx->currentVolume(0), &b);
    EXPECT_EQ(ctx->currentVolume(1), &a);
    EXPECT_EQ(ctx->currentVolume(2), nullptr);
    // A miss: both volumes shade the whole ray, innermost first.
    ctx->trace();
    ASSERT_EQ(b.calls.size(), 1u);
    ASSERT_EQ(a.calls.size(), 1u);
    EXPECT_EQ(b.calls[0].end, 1e18f);
    // Spawned contexts inherit the stack.
    KovaContext* child = ctx->newSpawnContext(kRayGI, Color{1, 1, 1}, kRayGI, Vector(0, 0, 1), -1);
    EXPECT_EQ(child->currentVolume(0), &b);
    EXPECT_TRUE(child->popVolume(&b));
    EXPECT_EQ(child->currentVolume(0), &a);
    EXPECT_EQ(ctx->currentVolume(0), &b);
    td.releaseOutstanding();
}

// A sheet y = 0 (|x|, |z| <= 1) that shades grey with transmission 0.5 and records every
// intersect it is asked.
class ProbeSheet final : public DynamicPrimitive<StaticBox>, public Shadeable {
public:
    struct Call {
        uint32_t serial;
        uint32_t rayId;
        float tMin;
        uint64_t rayFlags;
        int depth;
    };
    int intersect(RaycastQuery& q) override {
        const auto* ctx = static_cast<const KovaContext*>(q.context);
        calls.push_back({q.raySerial, ctx ? ctx->rayId : 0, q.tMin, ctx ? ctx->rayFlags : 0,
                         ctx ? ctx->rayDepth : -1});
        if (q.direction.y == 0.0f) {
            return 0;
        }
        float t = -q.origin.y / q.direction.y;
        Vector p = q.origin + q.direction * t;
        if (!(t > q.tMin) || t > q.tMax || t > q.hitDistance || std::fabs(p.x) > 1 ||
            std::fabs(p.z) > 1) {
            return 0;
        }
        q.hitDistance = t;
        q.hitPrimitive = this;
        return 1;
    }
    StaticBox computeBounds() override {
        return StaticBox(Vector(-1, -0.01f, -1), Vector(1, 0.01f, 1));
    }
    bool flag17() override { return true; }
    Shadeable* getShadeable() override { return this; }
    void fillHitRecord(const RaycastQuery&, HitRecord& rec) override {
        rec.geometricNormal = rec.shadingNormal = Vector(0, -1, 0);
    }
    void shade(KovaContext& ctx) override {
        ctx.resultColor = Color{0.5f, 0.5f, 0.5f};
        ctx.resultTransparency = Color{0.5f, 0.5f, 0.5f};
    }
    std::vector<Call> calls;
};

TEST(Transparency, TheSameRayGoesOnBehindATransparentHit) {
    ProbeSheet sheet;
    EmitterMaterial white(Color{1, 1, 1});
    TraceScene scene;
    scene.addPrimitive(&sheet);
    // The emitter: a quad y = 2 facing the camera.
    std::vector<Vector> v = {{-2, 2, -2}, {2, 2, -2}, {2, 2, 2}, {-2, 2, 2}};
    std::vector<TriangleIndices> t = {{{0, 1, 2}}, {{0, 2, 3}}};
    KovaRenderer renderer(scene);
    renderer.setMeshMaterial(scene.addTriangleMesh(v, t), &white);
    scene.commit();
    KovaThreadData td(0, 0);
    KovaContext* ctx = rayContext(td, renderer, Vector(0, -5, 0), Vector(0, 1, 0));
    ctx->trace();
    EXPECT_NEAR(ctx->resultColor.r, 0.5f + 0.5f * 1.0f, 1e-6f);
    ASSERT_GE(sheet.calls.size(), 2u);
    EXPECT_EQ(sheet.calls[1].serial, sheet.calls[0].serial);
    EXPECT_EQ(sheet.calls[1].rayId, sheet.calls[0].rayId);
    EXPECT_NE(sheet.calls[0].rayId, 0u);
    EXPECT_EQ(sheet.calls[1].tMin, 5.0f);
    td.releaseContext(ctx);
    // A new ray gets a new identity; with no transparency levels left the sheet stays alone.
    sheet.calls.clear();
    renderer.settings.maxTransparencyLevels = 0;
    ctx = rayContext(td, renderer, Vector(0, -5, 0), Vector(0, 1, 0));
    ctx->trace();
    EXPECT_NEAR(ctx->resultColor.r, 0.5f, 1e-6f);
    EXPECT_EQ(renderer.transparencyOverflows.load(), 1u);
    ASSERT_EQ(sheet.calls.size(), 1u);
    td.releaseContext(ctx);
    EXPECT_EQ(td.counters().live, 0);
}

// A shadow ray through a primitive that keeps records by ray identifier is a ray of its own:
// its context has the shadow type, the next depth and an identifier no other ray has.
TEST(Transparency, AShadowRayHasItsOwnIdentity) {
    ProbeSheet sheet;
    LambertMaterial grey(Color{0.5f, 0.5f, 0.5f});
    TraceScene scene;
    scene.addPrimitive(&sheet);
    // The lit quad y = -1, seen from y = 5 through the sheet; the light above the sheet, on the
    // quad's lit side (a Lambert surface sends no shadow rays to lights behind it).
    std::vector<Vector> v = {{-2, -1, -2}, {2, -1, -2}, {2, -1, 2}, {-2, -1, 2}};
    std::vector<TriangleIndices> t = {{{0, 1, 2}}, {{0, 2, 3}}};
    KovaRenderer renderer(scene);
    renderer.setMeshMaterial(scene.addTriangleMesh(v, t), &grey);
    renderer.settings.gi = false;
    scene.commit();
    CoreLightIntegrator lights;
    lights.add(std::make_unique<PointLight>(Vector(0, 3, 0), Color{1, 1, 1}));
    renderer.lightIntegrator = &lights;
    KovaThreadData td(0, 0);
    KovaContext* ctx = rayContext(td, renderer, Vector(0, 5, 0.1f), Vector(0, -1, 0));
    ctx->trace();
    int shadows = 0;
    for (const ProbeSheet::Call& c : sheet.calls) {
        if (!(c.rayFlags & kRayShadow)) {
            continue;
        }
        ++shadows;
        EXPECT_NE(c.rayId, 0u);
        EXPECT_NE(c.rayId, ctx->rayId);
        EXPECT_EQ(c.rayId, c.serial);
        EXPECT_EQ(c.depth, ctx->rayDepth + 1);
    }
    EXPECT_GT(shadows, 0);
    td.releaseContext(ctx);
    td.releaseOutstanding();
}

// Records what eval receives, answers the light.
class ProbeBRDF final : public BRDFSampler {
public:
    Color eval(const KovaContext&, const Vector&, Color& light, Color&, float, int) override {
        lights.push_back(light);
        return light;
    }
    std::vector<Color> lights;
};

// Each case with and without a module primitive far off the ray: with one the walk is asked
// after an any-hit query, without one at once; the light sees the same either way.
TEST(Transparency, ShadowRaysThroughTransparentBlockers) {
    struct Case {
        const char* what;
        std::vector<float> transparentAt; // heights of 0.5-transmission quads
        bool opaqueBlocker;
        int maxLevels;
        float expected; // the light eval receives: 4 / 2^2 times the transmission
        uint64_t overflows;
    };
    const Case cases[] = {
        {"open", {}, false, 50, 1.0f, 0},
        {"one transparent", {1.0f}, false, 50, 0.5f, 0},
        {"two transparent", {0.7f, 1.4f}, false, 50, 0.25f, 0},
        {"transparent over opaque", {1.4f}, true, 50, 0.0f, 0},
        {"deeper than allowed", {0.5f, 1.0f, 1.5f}, false, 2, 0.0f, 1},
    };
    for (const Case& c : cases) {
        for (bool withPrimitive : {false, true}) {
            TransparentMaterial half(Color{0.5f, 0.5f, 0.5f});
            LambertMaterial opaque(Color{0.5f, 0.5f, 0.5f});
            TraceScene scene;
            KovaRenderer renderer(scene);
            for (float h : c.transparentAt) {
                renderer.setMeshMaterial(addQuad(scene, h, 1.0f), &half);
            }
            if (c.opaqueBlocker) {
                renderer.setMeshMaterial(addQuad(scene, 0.6f, 1.0f), &opaque);
            }
            KUtils::testing::ShapePrimitive faraway(0, Vector(100, 100, 100), 1.0f, true);
            if (withPrimitive) {
                ASSERT_TRUE(scene.addPrimitive(&faraway));
            }
            ASSERT_EQ(scene.hasPrimitives(), withPrimitive);
            scene.commit();
            renderer.settings.maxTransparencyLevels = c.maxLevels;
            CoreLightIntegrator lights;
            lights.add(std::make_unique<PointLight>(Vector(0, 0, 2), Color{4, 4, 4}));
            KovaThreadData td(0, 0);
            KovaContext* ctx = pointContext(td, renderer);
            ProbeBRDF probe;
            Color lit;
            lights.lightBRDF(lit, *ctx, probe);
            ASSERT_EQ(probe.lights.size(), 1u) << c.what;
            // The light unit: what arrives over pi.
            EXPECT_NEAR(probe.lights[0].r, c.expected / kPi, 1e-6f)
                << c.what << " " << withPrimitive;
            EXPECT_EQ(renderer.transparencyOverflows.load(), c.overflows) << c.what;
            EXPECT_EQ(faraway.calls.load(), 0) << c.what;
            td.releaseContext(ctx);
        }
    }
}

// A medium that lets half of a shadow ray through and records the segments it is handed.
class HalvingVolume final : public KovaVolume {
public:
    struct Call {
        float start, end;
        uint64_t rayFlags;
        void* samplingField;
        int depth;
        uint32_t rayId;
        const KovaContext* parent;
    };
    void shadeSegment(KovaContext& ctx, float tStart, float tEnd) override {
        calls.push_back({tStart, tEnd, ctx.rayFlags, ctx.samplingField, ctx.rayDepth, ctx.rayId,
                         ctx.parentContext});
        ctx.resultColor = scale(ctx.resultColor, 0.5f);
    }
    static Color scale(Color c, float s) { return Color{c.r * s, c.g * s, c.b * s}; }
    std::vector<Call> calls;
};

// Global volumes the shading ray travels in attenuate its shadow rays over the whole way to
// the light, handed from the point outwards; a volume entered through a surface does not (its
// far side is a surface the shadow ray does not follow), nothing is asked of a volume once a
// blocker stopped the ray, and a context marked to see no volumes passes them.
TEST(Transparency, GlobalVolumesAttenuateShadowRays) {
    struct Case {
        const char* what;
        int global;       // open global volumes
        bool local;       // an open volume that is not global
        bool transparent; // a 0.5-transmission quad on the way
        bool opaque;
        bool marked;    // the context carries the no-volume marker
        float expected; // the light eval receives (4 / 2^2 times the transmission)
        size_t calls;   // segments each global volume is handed
    };
    const Case cases[] = {
        {"no volumes", 0, false, false, false, false, 1.0f, 0},
        {"one global", 1, false, false, false, false, 0.5f, 1},
        {"two global", 2, false, false, false, false, 0.25f, 1},
        {"global behind a transparent quad", 1, false, true, false, false, 0.25f, 1},
        {"global behind an opaque quad", 1, false, false, true, false, 0.0f, 0},
        {"a volume entered through a surface", 0, true, false, false, false, 1.0f, 0},
        {"a context that sees no volumes", 1, false, false, false, true, 1.0f, 0},
    };
    for (const Case& c : cases) {
        TransparentMaterial half(Color{0.5f, 0.5f, 0.5f});
        LambertMaterial opaque(Color{0.5f, 0.5f, 0.5f});
        TraceScene scene;
        KovaRenderer renderer(scene);
        if (c.transparent) {
            renderer.setMeshMaterial(addQuad(scene, 1.0f, 1.0f), &half);
        }
        if (c.opaque) {
            renderer.setMeshMaterial(addQuad(scene, 1.0f, 1.0f), &opaque);
        }
        scene.commit();
        HalvingVolume fog[2], inner;
        int keys[3];
        CoreLightIntegrator lights;
        lights.add(std::make_unique<PointLight>(Vector(0, 0, 2), Color{4, 4, 4}));
        KovaThreadData td(0, 0);
        KovaContext* ctx = pointContext(td, renderer);
        if (c.marked) {
            for (int k = 0; k < 3; ++k) {
                ctx->marker[k] = kNoVolumeMarker[k];
            }
        }
        for (int i = 0; i < c.global; ++i) {
            renderer.volumes.add(&keys[i], &fog[i], true);
            ctx->pushVolume(&fog[i]);
        }
        if (c.local) {
            renderer.volumes.add(&keys[2], &inner, false);
            ctx->pushVolume(&inner);
        }
        ProbeBRDF probe;
        Color lit;
        lights.lightBRDF(lit, *ctx, probe);
        ASSERT_EQ(probe.lights.size(), 1u) << c.what;
        EXPECT_NEAR(probe.lights[0].r, c.expected / kPi, 1e-6f) << c.what; // the light unit
        EXPECT_TRUE(inner.calls.empty()) << c.what;
        for (int i = 0; i < c.global; ++i) {
            ASSERT_EQ(fog[i].calls.size(), c.calls) << c.what;
            for (const HalvingVolume::Call& call : fog[i].calls) {
                EXPECT_TRUE(call.rayFlags & kRayShadow) << c.what;
                EXPECT_TRUE(call.rayFlags & kRaySegmentOrdered) << c.what;
                EXPECT_LT(call.start, 1e-3f) << c.what;
                EXPECT_NEAR(call.end, 2.0f, 1e-3f) << c.what;
                // The shadow ray's own context, also in a scene of triangles only.
                EXPECT_EQ(call.depth, ctx->rayDepth + 1) << c.what;
                EXPECT_NE(call.rayId, 0u) << c.what;
                EXPECT_NE(call.rayId, ctx->rayId) << c.what;
                EXPECT_EQ(call.parent, ctx) << c.what;
            }
        }
        td.releaseContext(ctx);
    }
}

// A shadow context tracing its ray hands the volumes what it records of its light (the fire
// lights' mark of their own shadow rays); other contexts' marks stay with them.
TEST(Transparency, AShadowContextsLightMarkReachesTheVolumes) {
    TraceScene scene;
    KovaRenderer renderer(scene);
    scene.commit();
    HalvingVolume fog;
    int key = 0, mark = 0;
    renderer.volumes.add(&key, &fog, true);
    KovaThreadData td(0, 0);
    KovaContext* ctx = rayContext(td, renderer, Vector(0, 0, 1), Vector(0, 0, -1));
    ctx->hitPoint = Vector(0, 0, 0);
    ctx->pushVolume(&fog);
    ctx->samplingField = &key;
    KovaContext* shadow =
        ctx->newSpawnContext(kSpawnShadow, Color{1, 1, 1}, ctx->rayFlags, Vector(0, 0, 1), -1);
    ASSERT_TRUE(shadow);
    shadow->hitPoint = ctx->hitPoint;
    shadow->samplingField = &mark;
    EXPECT_NEAR(shadow->traceShadow(Vector(0, 0, 1), 2.0f).r, 0.5f, 1e-6f);
    EXPECT_NEAR(ctx->traceShadow(Vector(0, 0, 1), 2.0f).r, 0.5f, 1e-6f);
    ASSERT_EQ(fog.calls.size(), 2u);
    EXPECT_EQ(fog.calls[0].samplingField, &mark);
    EXPECT_EQ(fog.calls[1].samplingField, nullptr);
    ctx->releaseContext(shadow);
    td.releaseContext(ctx);
    td.releaseOutstanding();
}

TEST(GlobalIllumination, InsideAnEmittingLambertSphere) {
    // Every path inside sees emission Le at each bounce, weighted rho^k: L = Le (1 - rho^(d+1)) /
    // (1 - rho) for GI depth d, exactly, whatever the directions.
    struct Case {
        bool gi;
        int depth;
        float expected;
    };
    const Case cases[] = {
        {true, 64, 2.0f},
        {true, 1, 1.5f},
        {true, 2, 1.75f},
        {false, 64, 1.0f},
    };
    for (const Case& c : cases) {
        LambertMaterial wall(Color{0.5f, 0.5f, 0.5f}, Color{1, 1, 1});
        Ball ball(&wall, Vector(0, 0, 0), 1.0f);
        TraceScene scene;
        scene.addPrimitive(&ball);
        scene.commit();
        KovaRenderer renderer(scene);
        renderer.settings.gi = c.gi;
        renderer.settings.giDepth = c.depth;
        renderer.settings.maxDepth = 70;
        RenderCamera cam;
        std::string error;
        ASSERT_TRUE(cam.setUp(true, {0, 0, 0}, {0, 1, 0}, {0, 0, 1}, 60, 1.0, 4, 4, error));
        FrameBuffer fb(4, 4);
        RenderJob(renderer, cam).run(fb, 8, 2);
        for (int y = 0; y < 4; ++y) {
            for (int x = 0; x < 4; ++x) {
                EXPECT_NEAR(fb.pixel(x, y).r, c.expected, 0.02f * c.expected)
                    << c.gi << " " << c.depth << " " << x << "," << y;
            }
        }
    }
}

TEST(GlobalIllumination, EvalIndirectIsTheDiffuseEstimateTimesTheWeight) {
    LambertMaterial wall(Color{0.5f, 0.5f, 0.5f}, Color{1, 1, 1});
    Ball ball(&wall, Vector(0, 0, 0), 1.0f);
    TraceScene scene;
    scene.addPrimitive(&ball);
    scene.commit();
    KovaRenderer renderer(scene);
    renderer.settings.giDepth = 64;
    renderer.settings.maxDepth = 70;
    KovaThreadData td(0, 0);
    KovaContext* ctx = td.acquireContext(false);
    ctx->init(&td, &renderer);
    ctx->hitPoint = Vector(0, 0, -0.999f);
    ctx->shadingNormal = ctx->baseNormal = Vector(0, 0, 1);
    ctx->hasHit = true;
    // Radiance 2 from every direction inside.
    Color e = renderer.globalLights.evalIndirect(*ctx, AColor(0.5f, 0.25f, 1.0f, 1.0f), 0);
    EXPECT_NEAR(e.r, 1.0f, 0.02f);
    EXPECT_NEAR(e.g, 0.5f, 0.01f);
    EXPECT_NEAR(e.b, 2.0f, 0.04f);
    EXPECT_TRUE(renderer.giOn(*ctx));
    Color none = renderer.globalLights.evalIndirect(*ctx, AColor(0, 0, 0, 1), 0);
    EXPECT_EQ(none.r, 0.0f);
    renderer.settings.gi = false;
    EXPECT_FALSE(renderer.giOn(*ctx));
    EXPECT_EQ(renderer.globalLights.evalIndirect(*ctx, AColor(1, 1, 1, 1), 0).r, 0.0f);
    td.releaseContext(ctx);
    td.releaseOutstanding();
}

TEST(RenderChannels, ListAliasesLightSelectAndRepeats) {
    RenderChannelTable list;
    EXPECT_TRUE(list.add("normal", kAliasNormal));
    EXPECT_TRUE(list.add("KovaLightSelect", 0, {"key"}));
    EXPECT_TRUE(list.add("ls2", kLightSelectAlias, {"fill"}));
    EXPECT_TRUE(list.add("lightselect", kAliasZDepth)); // an alias wins over the name
    EXPECT_FALSE(list.add("normal", kAliasGI));
    EXPECT_EQ(list.getChannelCount(), 4);
    EXPECT_EQ(list.getChannelAlias(0), kAliasNormal);
    EXPECT_EQ(list.getChannelAlias(9), 0);
    EXPECT_EQ(list.getChannelName(9), nullptr);
    EXPECT_EQ(list.findByAlias(kLightSelectAlias), 2);
    EXPECT_EQ(list.findByAlias(kAliasGI), -1);
    EXPECT_FALSE(list.isLightSelect(0));
    EXPECT_TRUE(list.isLightSelect(1));
    EXPECT_TRUE(list.isLightSelect(2));
    EXPECT_FALSE(list.isLightSelect(3));
    EXPECT_EQ(list.getRendererFlags(), kRendererFlagLightSelect);
    RenderChannelTable plain;
    plain.add("normal");
    EXPECT_EQ(plain.getRendererFlags(), 0u);
    TraceScene scene;
    KovaRenderer renderer(scene);
    EXPECT_EQ(renderer.getInterfaceByID(kRenderChannelTableId), nullptr);
    renderer.channels = &list;
    EXPECT_EQ(renderer.getInterfaceByID(kRenderChannelTableId), &list);
}

TEST(RenderChannels, PlanesOfATwoObjectSceneAndLightSelectSums) {
    // Seen from z = 10 by an orthographic camera 4 wide: a ground z = 0 and a raised quad z = 1
    // over x < 0.
    LambertMaterial grey(Color{0.5f, 0.5f, 0.5f});
    TraceScene scene;
    KovaRenderer renderer(scene);
    renderer.setMeshMaterial(addQuad(scene, 0.0f, 10.0f), &grey);
    renderer.setMeshMaterial(addQuad(scene, 1.0f, 1.0f, -1.0f), &grey);
    scene.commit();
    renderer.settings.gi = false;
    RenderChannelTable list;
    list.add("normal");
    list.add("zdepth");
    list.add("objectid");
    list.add("lighting");
    renderer.channels = &list;
    renderer.lightSelectPlanes = {{"a", 0}, {"b", 1}};
    CoreLightIntegrator lights;
    auto a = std::make_unique<PointLight>(Vector(-1, 0, 5), Color{20, 20, 20});
    a->lightSelect = 0;
    auto b = std::make_unique<PointLight>(Vector(2, 1, 5), Color{10, 5, 30});
    b->lightSelect = 1;
    lights.add(std::move(a));
    lights.add(std::move(b));
    renderer.lightIntegrator = &lights;
    RenderCamera cam;
    std::string error;
    ASSERT_TRUE(cam.setUp(false, {0, 0, 10}, {0, 0, 0}, {0, 1, 0}, 60, 4.0, 8, 8, error));
    FrameBuffer fb(8, 8);
    RenderJob(renderer, cam).run(fb, 4, 2);
    auto plane = [&](const char* name) -> const std::vector<float>& {
        for (const auto& [n, p] : fb.channels()) {
            if (n == name) {
                return p;
            }
        }
        static const std::vector<float> none;
        ADD_FAILURE() << "no plane " << name;
        return none;
    };
    const auto& nz = plane("normal.B");
    const auto& depth = plane("zdepth");
    const auto& id = plane("objectid");
    const auto& la = plane("ls_a.R");
    const auto& lb = plane("ls_b.R");
    const auto& lbb = plane("ls_b.B");
    const auto& lit = plane("lighting.R");
    ASSERT_EQ(depth.size(), 64u);
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 8; ++x) {
            size_t i = size_t(y * 8 + x);
            // Pixel centres at x = -1.75 + 0.5 px: the raised quad covers x in [-2, 0].
            bool raised = x < 4 && y >= 2 && y < 6;
            EXPECT_FLOAT_EQ(nz[i], 1.0f) << x << "," << y;
            EXPECT_NEAR(depth[i], raised ? 9.0f : 10.0f, 1e-4f) << x << "," << y;
            EXPECT_EQ(id[i], raised ? 2.0f : 1.0f) << x << "," << y;
            EXPECT_NEAR(la[i] + lb[i], fb.pixel(x, y).r, 1e-5f) << x << "," << y;
            EXPECT_NEAR(lit[i], fb.pixel(x, y).r, 1e-5f) << x << "," << y;
            EXPECT_NEAR(lbb[i], fb.pixel(x, y).b - plane("ls_a.B")[i], 1e-5f);
        }
    }
}

TEST(LightSelect, OnlyWantedEntriesAreWrittenAndRemapped) {
    TraceScene scene;
    scene.commit();
    KovaRenderer renderer(scene);
    CoreLightIntegrator lights;
    for (int id : {3, 7, -1}) {
        auto p = std::make_unique<PointLight>(Vector(0, 0, 1), Color{1, 1, 1});
        p->lightSelect = id;
        lights.add(std::move(p));
    }
    KovaThreadData td(0, 0);
    KovaContext* ctx = td.acquireContext(false);
    ctx->init(&td, &renderer);
    ctx->shadingNormal = Vector(0, 0, 1);
    ctx->enabledChannelMask = uint64_t(1) << 3;
    ProbeBRDF probe;
    Color lit;
    lights.lightBRDF(lit, *ctx, probe);
    EXPECT_EQ(ctx->writtenChannelMask, uint64_t(1) << 3);
    ASSERT_NE(ctx->lightingResults, nullptr);
    EXPECT_FLOAT_EQ(ctx->lightingResults[3 * 4], 1.0f / kPi); // the light unit: 1 / pi
    // Added into a written entry on a second pass.
    lights.lightBRDF(lit, *ctx, probe);
    EXPECT_FLOAT_EQ(ctx->lightingResults[3 * 4], 2.0f / kPi);
    // A remapping list puts id 7 at entry 0.
    renderer.lightSelectRemap = {7, 3};
    EXPECT_EQ(renderer.getRemappedLightSelectIndex(7), 0);
    EXPECT_EQ(renderer.getRemappedLightSelectIndex(3), 1);
    EXPECT_EQ(renderer.getRemappedLightSelectIndex(5), -1);
    renderer.lightSelectRemap.clear();
    EXPECT_EQ(renderer.getRemappedLightSelectIndex(5), 5);
    EXPECT_EQ(renderer.getRemappedLightSelectIndex(64), -1);
    td.releaseContext(ctx);
    EXPECT_EQ(td.lighting.outstanding(), 0);
}

class ProbeSampler final : public AdaptiveColorSampler {
public:
    Color sample(Color& out, KovaContext&, KovaContext*, float u, bool& valid) override {
        us.push_back(u);
        out = us.size() == 2 && poison ? Color{NAN, 0, 0} : Color{u, 1, 0};
        return out;
    }
    void scale(float factor) override { scales.push_back(factor); }
    std::vector<float> us;
    std::vector<float> scales;
    bool poison = false;
};

TEST(AdaptiveSampler, ExactCountsOneScaleAndTagKeyedSequences) {
    TraceScene scene;
    KovaRenderer renderer(scene);
    KovaThreadData td(0, 0);
    KovaContext* ctx = td.acquireContext(false);
    ctx->init(&td, &renderer);
    ProbeSampler s1, s2, s3, none;
    EXPECT_EQ(s1.value0, -1.0f);
    EXPECT_EQ(s1.value1, -1.0f);
    Color out;
    runAdaptive(out, s1, *ctx, nullptr, 9, kSamplerTagScatter);
    ASSERT_EQ(s1.us.size(), 9u);
    ASSERT_EQ(s1.scales.size(), 1u);
    EXPECT_FLOAT_EQ(s1.scales[0], 1.0f / 9.0f);
    EXPECT_FLOAT_EQ(out.g, 1.0f);
    runAdaptive(out, s2, *ctx, nullptr, 9, kSamplerTagScatter);
    EXPECT_EQ(s2.us, s1.us);
    runAdaptive(out, s3, *ctx, nullptr, 9, kSamplerTagShader);
    EXPECT_NE(s3.us, s1.us);
    runAdaptive(out, none, *ctx, nullptr, 0, kSamplerTagDefault);
    EXPECT_TRUE(none.us.empty());
    EXPECT_TRUE(none.scales.empty());
    // A non-finite sample is dropped and counted; no NaN reaches the result.
    ProbeSampler bad;
    bad.poison = true;
    uint64_t before = adaptiveDropped();
    runAdaptive(out, bad, *ctx, nullptr, 4, kSamplerTagDefault);
    EXPECT_EQ(adaptiveDropped(), before + 1);
    EXPECT_TRUE(std::isfinite(out.r));
    td.releaseContext(ctx);
}

class ProbeLight final : public LightInterface {
public:
    PluginBase* getPlugin() const override { return nullptr; }
    void illuminate(Color& out, KovaContext&, BRDFSampler&, int skip) override {
        log.push_back("illuminate " + std::to_string(skip));
        out = colour;
    }
    bool isEnabledFor(const KovaContext&) override {
        log.push_back("enabled");
        return enabled;
    }
    int photonCount() override { return photons; }
    void emitPhoton(KovaContext&, float energyScale) override { scales.push_back(energyScale); }
    std::vector<std::string> log;
    bool enabled = true;
    Color colour{0.25f, 0.5f, 1.0f};
    int photons = 0;
    std::vector<float> scales;
};

// The photon pass asks each module light for its photons, at most the cap, each with its share
// of the light's power.
TEST(ModuleLights, ThePhotonPassStartsEachLightsPhotonsWithItsShare) {
    ProbeLight few, many, none;
    few.photons = 4;
    many.photons = 1000;
    LightManager manager;
    for (ProbeLight* l : {&few, &many, &none}) {
        manager.addModuleLight(l);
    }
    KovaContext ctx;
    EXPECT_EQ(manager.emitPhotons(ctx, 10), 14);
    EXPECT_EQ(few.scales, std::vector<float>(4, 0.25f));
    EXPECT_EQ(many.scales, std::vector<float>(10, 0.1f));
    EXPECT_TRUE(none.scales.empty());
}

TEST(ModuleLights, AskedEnabledThenIlluminatePerPoint) {
    ProbeLight light;
    EXPECT_EQ(light.getInterfaceID(), 0x77780005);
    EXPECT_STREQ(light.getExtensionName(), "EXT_LIGHT");
    TraceScene scene;
    KovaRenderer renderer(scene);
    LightManager manager;
    manager.addModuleLight(&light);
    manager.addModuleLight(nullptr);
    EXPECT_EQ(manager.moduleLightCount(), 1);
    renderer.lightIntegrator = &manager;
    KovaThreadData td(0, 0);
    KovaContext* ctx = td.acquireContext(false);
    ctx->init(&td, &renderer);
    ProbeBRDF brdf;
    Color c = ctx->evalBSDF(brdf);
    EXPECT_EQ(light.log, (std::vector<std::string>{"enabled", "illuminate -1"}));
    EXPECT_FLOAT_EQ(c.b, 1.0f);
    light.enabled = false;
    light.log.clear();
    c = ctx->evalBSDF(brdf);
    EXPECT_EQ(light.log, (std::vector<std::string>{"enabled"}));
    EXPECT_EQ(c.b, 0.0f);
    // Photons are logged as started; a non-finite power is not.
    renderer.photons.startPhoton(*ctx, Vector(1, 2, 3), Vector(0, 0, -1), 0.5f, Color{1, 2, 3},
                                 kPhotonDiffuseOnly);
    renderer.photons.startPhoton(*ctx, Vector(1, 2, 3), Vector(0, 0, -1), 0.5f,
                                 Color{INFINITY, 0, 0}, 0);
    auto photons = renderer.photons.records();
    ASSERT_EQ(photons.size(), 1u);
    EXPECT_EQ(photons[0].flags, kPhotonDiffuseOnly);
    EXPECT_EQ(photons[0].power.g, 2.0f);
    EXPECT_EQ(renderer.photons.dropped(), 1u);
    td.releaseContext(ctx);
}

} // namespace
