// The glass BSDFs against Snell's law and the law of reflection written out here: the lobe
// exponent, the sharp refraction, total internal reflection, the depth limit's straight pass,
// the transparent glass, the sides, the relative index across nested volumes, the glossy
// sample's microfacet and no-bending cases, and the pool set's glass adder.
#include "shader/bsdf/glass_brdf.h"

#include "shader/bsdf/closure_list.h"
#include "shader/bsdf/sss_volume.h"

#include "platform/kova/render/renderer.h"
#include "platform/kova/render/thread_data.h"
#include "platform/kova/render/trace_scene.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace KUtils;

Vector unit(Vector v) {
    return v * (1.0f / std::sqrt(dot(v, v)));
}

Vector crossOf(Vector a, Vector b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

// Snell's law in the plane of d and n (n against d): the transmitted direction for the index
// ratio k = n_from / n_to.
Vector snell(Vector d, Vector n, float k) {
    const float c = -dot(d, n);
    const Vector along = (d + n * c) * k; // tangential part, scaled
    const float sinT2 = dot(along, along);
    return along - n * std::sqrt(1.0f - sinT2);
}

void expectNear(Vector a, Vector b, float eps, const char* what) {
    EXPECT_NEAR(a.x, b.x, eps) << what;
    EXPECT_NEAR(a.y, b.y, eps) << what;
    EXPECT_NEAR(a.z, b.z, eps) << what;
}

struct Fixture {
    TraceScene scene;
    KovaRenderer renderer{scene};
    KovaThreadData td{0, 0};
    KovaContext* ctx = nullptr;
    Fixture() {
        scene.commit();
        ctx = td.acquireContext(false);
        ctx->init(&td, &renderer);
        ctx->shadingNormal = ctx->baseNormal = ctx->geomNormal = Vector(0, 0, 1);
        ctx->rayDir = unit({1, 0, -1});
        ctx->rayFlags = kRayCamera;
        ctx->hitPoint = {0, 0, 0};
        ctx->transmitOrigin = {0, 0, -1e-4f};
        ctx->dDdx = {0.01f, 0, 0};
        ctx->dDdy = {0, 0.01f, 0};
    }
    ~Fixture() { td.releaseContext(ctx); }
    // A glass set up at ctx (no volume unless given).
    void setUp(GlossyGlassBRDF& g, float ior, float glossiness, Color t = Color(),
               KovaVolume* volume = nullptr, int depthLimit = -1) {
        GlassParams p;
        p.ior = ior;
        p.volume = volume;
        p.depthLimit = depthLimit;
        g.init(*ctx, {1, 1, 1}, t, p);
        g.setGlossy(glossiness, 4);
    }
};

TEST(GlassBRDF, LobeExponent) {
    struct Case {
        float g, exponent;
    };
    const Case cases[] = {{1.0f, -1.0f},
                          {0.99995f, -1.0f},
                          {2.0f, -1.0f},
                          {NAN, -1.0f},
                          {INFINITY, -1.0f},
                          {0.0f, 0.0f},
                          {0.5f, float(std::pow(0.5, -3.5) - 1.0)},
                          {0.9f, float(std::pow(0.1, -3.5) - 1.0)}};
    for (const Case& c : cases) {
        EXPECT_NEAR(glassExponent(c.g), c.exponent, std::fabs(c.exponent) * 1e-5f) << c.g;
    }
    // Below 0 the lobe is wider than uniform: a negative exponent, taken as sharp.
    EXPECT_LT(glassExponent(-0.5f), 0.0f);
    GlossyGlassBRDF g;
    g.setGlossy(0.5f, 3);
    EXPECT_EQ(g.sampleCount, 9);
}

TEST(GlassBRDF, SharpRefractionFollowsSnell) {
    Fixture f;
    GlossyGlassBRDF g;
    f.setUp(g, 1.5f, 1.0f);
    EXPECT_EQ(g.exponent, -1.0f);
    EXPECT_EQ(g.getSampleCount(*f.ctx), 0);
    int id = 0;
    KovaContext* nc = g.getNewContext(*f.ctx, id, 0);
    ASSERT_NE(nc, nullptr);
    EXPECT_EQ(nc->rayFlags & 0xffff, 0x8004u);
    EXPECT_FALSE(g.totalInternalReflection);
    const Vector want = snell(f.ctx->rayDir, {0, 0, 1}, 1.0f / 1.5f);
    expectNear(g.refractedDir, want, 1e-5f, "refracted");
    // sin(out) = sin(in) / 1.5
    EXPECT_NEAR(g.refractedDir.x / std::sqrt(dot(g.refractedDir, g.refractedDir)),
                std::sqrt(0.5f) / 1.5f, 1e-5f);
    EXPECT_EQ(nc->spawnWeight, (Color{1, 1, 1}));
    EXPECT_EQ(nc->sampleDensity, f.ctx->sampleDensity);
    f.ctx->lightSelectMult = {0.5f, 0.25f, 2};
    nc->writtenChannelMask = 7;
    for (float u : {0.1f, 0.9f}) {
        ASSERT_EQ(g.setupContext(*f.ctx, *nc, u, 0), 1.0f);
        expectNear(nc->rayDir, want, 1e-5f, "every sample the exact direction");
        expectNear(nc->secondDir, want, 1e-5f, "second direction");
    }
    EXPECT_EQ(nc->origin, f.ctx->transmitOrigin);
    EXPECT_EQ(nc->writtenChannelMask, 0u);
    EXPECT_EQ(nc->lightAllocator, &f.td.lighting);
    EXPECT_EQ(nc->lightSelectMult, f.ctx->lightSelectMult);
    EXPECT_EQ(nc->rayFlags & kRay0x1000, 0u);
    f.ctx->releaseContext(nc);
    // Mode 2 and a path weight at the cut-off make no ray.
    EXPECT_EQ(g.getNewContext(*f.ctx, id, 2), nullptr);
    f.ctx->rayWeight = {0.001f, 0.001f, 0.001f};
    EXPECT_EQ(g.getNewContext(*f.ctx, id, 0), nullptr);
    f.ctx->rayWeight = {1, 1, 1};
    f.renderer.settings.refraction = false;
    EXPECT_EQ(g.getNewContext(*f.ctx, id, 0), nullptr);
    f.renderer.settings.refraction = true;
    f.renderer.settings.refractGIRays = false;
    f.ctx->rayFlags = kRayGI;
    EXPECT_EQ(g.getNewContext(*f.ctx, id, 0), nullptr);
    f.ctx->rayFlags = kRayCamera;
    f.ctx->rayDepth = f.renderer.maxDepth();
    EXPECT_EQ(g.getNewContext(*f.ctx, id, 0), nullptr);
}

TEST(GlassBRDF, TotalInternalReflectionReflects) {
    Fixture f;
    // From inside the glass at 60 degrees: sin 60 x 1.5 > 1.
    f.ctx->rayDir = unit({std::sqrt(3.0f), 0, 1});
    f.ctx->backSide = true;
    GlossyGlassBRDF g;
    f.setUp(g, 1.5f, 0.5f);
    int id = 0;
    KovaContext* nc = g.getNewContext(*f.ctx, id, 0);
    ASSERT_NE(nc, nullptr);
    EXPECT_TRUE(g.totalInternalReflection);
    EXPECT_EQ(nc->rayFlags & 0xffff, 0x8002u);
    EXPECT_EQ(g.getSampleCount(*f.ctx), 0) << "glossy, yet no samples";
    const Vector d = f.ctx->rayDir, n{0, 0, 1};
    const Vector mirror = d - n * (2.0f * dot(d, n));
    ASSERT_EQ(g.setupContext(*f.ctx, *nc, 0.3f, 0), 1.0f);
    expectNear(nc->rayDir, mirror, 1e-5f, "reflected");
    // The reflection leaves from the side it arrived on, not through the surface.
    EXPECT_EQ(nc->origin, f.ctx->hitPoint);
    f.ctx->releaseContext(nc);
    // Just below the critical angle it refracts out: sin(out) = 1.5 sin(in).
    const float sinIn = 0.6f;
    f.ctx->rayDir = {sinIn, 0, std::sqrt(1.0f - sinIn * sinIn)};
    nc = g.getNewContext(*f.ctx, id, 0);
    ASSERT_NE(nc, nullptr);
    EXPECT_FALSE(g.totalInternalReflection);
    EXPECT_NEAR(g.refractedDir.x, 1.5f * sinIn, 1e-5f);
    EXPECT_GT(g.refractedDir.z, 0.0f);
    f.ctx->releaseContext(nc);
}

TEST(GlassBRDF, DepthLimitPassesStraightThrough) {
    Fixture f;
    GlossyGlassBRDF g;
    f.setUp(g, 1.5f, 0.5f, Color(), nullptr, 2);
    EXPECT_EQ(g.depthLimit, 2);
    f.ctx->rayDepth = 2;
    int id = 0;
    KovaContext* nc = g.getNewContext(*f.ctx, id, 0);
    ASSERT_NE(nc, nullptr);
    EXPECT_EQ(g.refractedDir, f.ctx->rayDir);
    EXPECT_EQ(g.refractedDdx, f.ctx->dDdx);
    EXPECT_EQ(g.refractedDdy, f.ctx->dDdy);
    // A glossy sample at the limit goes along the ray too.
    ASSERT_EQ(g.setupContext(*f.ctx, *nc, 0.4f, 0), 1.0f);
    EXPECT_EQ(nc->rayDir, f.ctx->rayDir);
    f.ctx->releaseContext(nc);
    // -1 takes the renderer's depth.
    GlossyGlassBRDF r;
    f.setUp(r, 1.5f, 1.0f);
    EXPECT_EQ(r.depthLimit, f.renderer.maxDepth());
}

TEST(GlassBRDF, TransparencyShadowTintAndSides) {
    Fixture f;
    GlossyGlassBRDF g;
    f.setUp(g, 1.5f, 1.0f, {1, 1, 1});
    EXPECT_EQ(g.color, Color());
    Color light{0.3f, 0.6f, 0.9f}, unscaled{2, 2, 2};
    EXPECT_EQ(g.eval(*f.ctx, {0, 0, 1}, light, unscaled, 1e18f, 3), Color());
    EXPECT_EQ(light, (Color{0.3f, 0.6f, 0.9f}));
    EXPECT_EQ(unscaled, (Color{2, 2, 2}));
    EXPECT_EQ(g.getTransparency(*f.ctx), (Color{1, 1, 1}));
    EXPECT_EQ(g.getBRDFFlags(*f.ctx), 0);
    EXPECT_EQ(g.getBRDF(0), &g);
    EXPECT_EQ(g.getBRDF(1), nullptr);
    int id = 0;
    EXPECT_EQ(g.getNewContext(*f.ctx, id, 0), nullptr) << "black: below the cut-off";
    // A shadow ray below the camera reports the (black) colour as transparency.
    f.ctx->rayFlags = kRayShadow;
    f.ctx->rayDepth = 1;
    f.setUp(g, 1.5f, 1.0f, {1, 1, 1});
    EXPECT_EQ(g.shadowTint, 1);
    EXPECT_EQ(g.getTransparency(*f.ctx), Color());
    EXPECT_EQ(g.getCoverage(*f.ctx, {}), (Color{1, 1, 1}));
    // A tinted glass: the light multiplier takes its colour.
    GlossyGlassBRDF tinted;
    GlassParams p;
    tinted.init(*f.ctx, {1, 0.5f, 0}, {0.5f, 0.5f, 0.5f}, p);
    Color w{1, 1, 1};
    EXPECT_EQ(tinted.getLightMult(w), Color());
    EXPECT_EQ(w, (Color{0.5f, 0.25f, 0}));
    // Refracted rays (flag 4) write no refraction channels.
    EXPECT_EQ(tinted.getChannelInfo(*f.ctx), RenderChannelsInfo::refractChannels);
    f.ctx->rayFlags = kRayRefract;
    tinted.init(*f.ctx, {1, 1, 1}, {}, p);
    EXPECT_EQ(tinted.getChannelInfo(*f.ctx), nullptr);
    EXPECT_EQ(tinted.shadowTint, 0);
}

TEST(GlassBRDF, RelativeIndexAcrossNestedVolumes) {
    Fixture f;
    GlassVolumeIOR glass, water, other;
    glass.ior = 1.5f;
    water.ior = 1.33f;
    other.ior = 2.0f;
    GlossyGlassBRDF g;
    f.setUp(g, 1.5f, 1.0f, Color(), &glass);
    EXPECT_EQ(g.getVolume(*f.ctx), &glass);
    f.ctx->volume = &glass;
    struct Case {
        const char* what;
        std::vector<KovaVolume*> stack; // outermost first
        float rayZ;                     // the sign of rayDir . geomNormal
        int normalFlipped;
        float want;
    };
    const Case cases[] = {
        {"entering from air", {}, -1, 0, 1.5f},
        {"entering glass in water", {&water}, -1, 0, 1.5f / 1.33f},
        {"leaving into water", {&water, &glass}, 1, 0, 1.5f / 1.33f},
        {"leaving at a flipped exit", {&water, &glass}, -1, 1, 1.5f / 1.33f},
        {"leaving into air", {&glass}, 1, 0, 1.5f},
        {"leaving another volume", {&glass, &other}, 1, 0, 1.0f},
    };
    for (const Case& c : cases) {
        f.ctx->volumeCount = 0;
        for (KovaVolume* v : c.stack) {
            ASSERT_TRUE(f.ctx->pushVolume(v));
        }
        f.ctx->rayDir = unit({1, 0, c.rayZ});
        f.ctx->normalFlipped = c.normalFlipped;
        EXPECT_NEAR(g.relativeIOR(*f.ctx), c.want, 1e-6f) << c.what;
    }
    // getNewContext refracts with it: from glass into water, Snell with 1.5 / 1.33.
    f.ctx->volumeCount = 0;
    ASSERT_TRUE(f.ctx->pushVolume(&water));
    ASSERT_TRUE(f.ctx->pushVolume(&glass));
    f.ctx->normalFlipped = 0;
    f.ctx->backSide = true;
    f.ctx->rayDir = unit({0.5f, 0, 1});
    int id = 0;
    KovaContext* nc = g.getNewContext(*f.ctx, id, 0);
    ASSERT_NE(nc, nullptr);
    EXPECT_NEAR(g.ior, 1.5f / 1.33f, 1e-6f);
    EXPECT_NEAR(g.refractedDir.x, f.ctx->rayDir.x * 1.5f / 1.33f, 1e-5f);
    f.ctx->releaseContext(nc);
    // No volume on the context: the glass's own index.
    f.ctx->volume = nullptr;
    g.ior = 1.7f;
    EXPECT_EQ(g.relativeIOR(*f.ctx), 1.7f);
}

TEST(GlassBRDF, GlossySampleAboutTheMicrofacetNormal) {
    Fixture f;
    GlossyGlassBRDF g;
    f.setUp(g, 1.5f, 0.0f);
    EXPECT_EQ(g.exponent, 0.0f);
    int id = 0;
    KovaContext* nc = g.getNewContext(*f.ctx, id, 0);
    ASSERT_NE(nc, nullptr);
    EXPECT_EQ(g.getSampleCount(*f.ctx), 16);
    // u = 1: the microfacet normal is the normal itself, so the sample obeys Snell.
    ASSERT_EQ(g.setupContext(*f.ctx, *nc, 1.0f, 0), 1.0f);
    expectNear(nc->rayDir, snell(f.ctx->rayDir, {0, 0, 1}, 1.0f / 1.5f), 1e-5f, "u = 1");
    EXPECT_NE(nc->rayFlags & kRay0x1000, 0u);
    EXPECT_EQ(nc->dDdx, g.refractedDdx);
    // A sample's microfacet normal tilts from the normal by acos(u) (exponent 0: cos = u); the
    // direction is Snell's about that normal, so it bends less towards -n than the sharp one
    // only in its own plane: check it is unit and below the surface.
    for (float u : {0.3f, 0.6f, 0.9f}) {
        ASSERT_EQ(g.setupContext(*f.ctx, *nc, u, 0), 1.0f);
        EXPECT_NEAR(dot(nc->rayDir, nc->rayDir), 1.0f, 1e-5f);
        EXPECT_LT(nc->rayDir.z, 0.0f) << u;
    }
    // The rejection rules with the microfacet normal put in place (u = 1 picks it).
    g.normalFrameN = {0, 0, 1};
    // c >= 0 (leaving along m) with s = sin 60 x 1.5 >= 1: rejected.
    KovaContext rc = *f.ctx;
    rc.rayDir = unit({std::sqrt(3.0f), 0, 1});
    EXPECT_EQ(g.setupContext(rc, *nc, 1.0f, 0), 0.0f);
    // c < 0 with s >= 1 (an index below 1): s is taken as 0.95.
    g.ior = 0.5f;
    rc.rayDir = unit({std::sqrt(3.0f), 0, -1});
    ASSERT_EQ(g.setupContext(rc, *nc, 1.0f, 0), 1.0f);
    const Vector m{0, 0, 1};
    const Vector t = crossOf(m, rc.rayDir);
    const float eta = 2.0f, cosT = -std::sqrt(1.0f - 0.95f * 0.95f);
    expectNear(nc->rayDir, unit(crossOf(t, m) * eta + m * cosT), 1e-5f, "clamped");
    EXPECT_LT(nc->rayDir.z, 0.0f);
    // An index below 1e-6 passes straight along the ray.
    g.ior = 0.0f;
    ASSERT_EQ(g.setupContext(rc, *nc, 0.5f, 0), 1.0f);
    EXPECT_EQ(nc->rayDir, rc.rayDir);
    // Shadow-path rays (0x20) and pass kind 3 ask no samples.
    f.ctx->rayFlags = kRay0x20;
    EXPECT_EQ(g.getSampleCount(*f.ctx), 0);
    f.ctx->rayFlags = kRayCamera;
    f.ctx->passKind = 3;
    EXPECT_EQ(g.getSampleCount(*f.ctx), 0);
    f.ctx->releaseContext(nc);
}

TEST(GlassBRDF, IndexOneSpreadsAboutTheRayWithoutBending) {
    Fixture f;
    GlossyGlassBRDF g;
    f.setUp(g, 1.0005f, 0.0f);
    int id = 0;
    KovaContext* nc = g.getNewContext(*f.ctx, id, 0);
    ASSERT_NE(nc, nullptr);
    ASSERT_EQ(g.setupContext(*f.ctx, *nc, 1.0f, 0), 1.0f);
    expectNear(nc->rayDir, f.ctx->rayDir, 1e-6f, "u = 1 along the ray");
    EXPECT_EQ(nc->dDdx, f.ctx->dDdx);
    for (float u : {0.2f, 0.5f, 0.8f}) {
        ASSERT_EQ(g.setupContext(*f.ctx, *nc, u, 0), 1.0f);
        // The lobe about the ray: cos to the ray = u^(1 / (exponent + 1)) = u.
        EXPECT_NEAR(dot(nc->rayDir, f.ctx->rayDir), u, 1e-5f);
        EXPECT_NE(nc->rayFlags & kRay0x1000, 0u);
    }
    f.ctx->releaseContext(nc);
}

TEST(GlassBRDF, AdderSetsTheThreadsGlassVolume) {
    Fixture f;
    BSDFPoolSet pools;
    pools.init(1, 7, nullptr);
    GLSLBSDFList* list = pools.newList(*f.ctx);
    ASSERT_NE(list, nullptr);
    ClosureArgs args(*f.ctx, list, {0.8f, 0.9f, 1.0f});
    args.transparency = {0.25f, 0.25f, 0.25f};
    args.subdivs = 3;
    ASSERT_TRUE(pools.addGlass(args, 0.5f, 1.33f, args.subdivs, {1, 1, 1}));
    ASSERT_EQ(list->entryCount, 1);
    EXPECT_EQ(list->entries[0].type, 4);
    EXPECT_EQ(list->hasRefraction, 1);
    EXPECT_EQ(list->hasGlassVolume, 1);
    auto* g = static_cast<GlossyGlassBRDF*>(list->entries[0].bsdf);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->volume, &pools.volumesOf(0)->glass);
    EXPECT_EQ(pools.volumesOf(0)->glass.ior, 1.33f);
    EXPECT_EQ(list->getVolume(*f.ctx), g->volume);
    EXPECT_EQ(g->cutoff, 0.001f);
    EXPECT_EQ(g->depthLimit, 7);
    EXPECT_EQ(g->sampleCount, 9);
    EXPECT_NEAR(g->color.r, 0.8f * 0.75f, 1e-6f);
    EXPECT_EQ(g->transparency, (Color{0.25f, 0.25f, 0.25f}));
    pools.giveBack(list, 0);
    // The member went back to the glass pool: the next glass reuses it.
    list = pools.newList(*f.ctx);
    ClosureArgs again(*f.ctx, list, {1, 1, 1});
    ASSERT_TRUE(pools.addGlass(again, 1.0f, 1.5f, 8, {1, 1, 1}));
    EXPECT_EQ(static_cast<GlossyGlassBRDF*>(list->entries[0].bsdf), g);
    EXPECT_EQ(pools.glass.records()[0].handedOut, 1);
    pools.giveBack(list, 0);
}

} // namespace
