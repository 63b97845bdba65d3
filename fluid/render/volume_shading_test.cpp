/*
 * Checks the volume's shading against worked numbers, against a plainly written march and against
 * itself with the light cache switched on. The gamma step, the seed, the BRDFs and the pools are
 * called directly. The shade tests first shoot a ray through a synthetic smoke sphere, because the
 * intersection leaves the record that shade reads. The rendered pictures share one lit scene; they
 * come either from a hand-written loop that adds the samples front to back or from the core's
 * render job. The last test checks the flags an illuminator derives from its context.
 */
#include "fluid/render/volume_shading.h"

#include "core/exception_msg.h"
#include "fluid/render/synthetic_volume.h"
#include "fluid/render/testing/volume_rays.h"
#include "fluid/volume/volume_flags.h"
#include "platform/kova/render/core_lights.h"
#include "platform/kova/render/frame_buffer.h"
#include "platform/kova/render/render_camera.h"
#include "platform/kova/render/render_channel_list.h"
#include "platform/kova/render/render_job.h"
#include "platform/kova/render/renderer.h"
#include "platform/kova/render/trace_scene.h"
#include "platform/kova/valloc_testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

using namespace TrnRender;
using KUtils::Color;
using KUtils::KovaContext;
using renderTesting::VolumeRay;

// In the squared case 1.0 over 0.5 is 2, its square 4 and the result 4 x 0.5 = 2. A colour equal
// to its opacity has ratio 1, which no exponent changes.
TEST(VolumeGamma, Cases) {
    struct Case {
        const char* what;
        float colour[3], opacity[3], e, want[3];
    } cases[] = {
        {"exponent 1", {0.3f, 2.0f, 0.0f}, {0.5f, 0.5f, 0.5f}, 1.0f, {0.3f, 2.0f, 0.0f}},
        {"colour equal to opacity",
         {0.5f, 0.2f, 0.7f},
         {0.5f, 0.2f, 0.7f},
         0.5f,
         {0.5f, 0.2f, 0.7f}},
        {"squared ratio", {0.25f, 1.0f, 0.5f}, {0.5f, 0.5f, 0.5f}, 2.0f, {0.125f, 2.0f, 0.5f}},
        {"zero ratio stays black",
         {0.0f, 0.5f, 0.0f},
         {0.5f, 0.5f, 0.5f},
         0.5f,
         {0.0f, 0.5f, 0.0f}},
        {"no opacity leaves the colour",
         {0.3f, 0.3f, 0.3f},
         {0.0f, 0.0f, 0.0f},
         2.0f,
         {0.3f, 0.3f, 0.3f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        float colour[3];
        // The function works in place, so each case is copied to keep the table constant.
        std::memcpy(colour, c.colour, sizeof colour);
        applyVolumeGamma(colour, c.opacity, c.e);
        for (int i = 0; i < 3; ++i) {
            // The tolerance grows with the expected value and is still 1e-4 at black, which leaves
            // room for the fast logarithm and exponential.
            EXPECT_NEAR(colour[i], c.want[i], 1e-4f * (1.0f + c.want[i]));
        }
    }
    // A huge exponent is clamped, never infinite.
    float colour[3] = {1.0f, 1.0f, 1.0f};
    const float opacity[3] = {0.5f, 0.5f, 0.5f};
    // The ratio is 2, so the unclamped exponent would be about 693147. Clamped, the exponential is
    // near 2.4e38, and half of that is still finite and above the bound.
    applyVolumeGamma(colour, opacity, 1e6f);
    EXPECT_TRUE(std::isfinite(colour[0]));
    EXPECT_GT(colour[0], 1e37f);
}

TEST(LightCacheSeed, BitExact) {
    // Worked with arbitrary-precision integers reduced modulo 2^32 at every step.
    const std::pair<uint32_t, uint32_t> cases[] = {
        {0, 0x264ecc6cu},     {1, 0xc6a7f139u},     {2, 0xa7b35fa2u},
        {12345, 0xc2ddf875u}, {65537, 0xf9101cdau},
    };
    // The square of 65537 is 4295098369, which wraps to 131073, so that case covers overflow in
    // the very first step; 0 leaves only the constants at work.
    for (const auto& [n, seed] : cases) {
        EXPECT_EQ(lightCacheCellSeed(n), seed) << n;
    }
}

// A sphere volume with its ray stores ready, without scene or lights. The checks are EXPECT
// because a fatal gtest assertion cannot be used in a constructor.
struct Smoke {
    Smoke() {
        EXPECT_TRUE(sphere.build(volume, 16, 2.0f, false));
        EXPECT_TRUE(volume.allocateStores(1));
    }
    VolumeShaderKova volume;
    SyntheticSphere sphere;
};

TEST(VolumeShade, ShadowAndCameraRays) {
    Smoke s;
    VolumeRay camera;
    camera.ctx.rayId = 1;
    ASSERT_EQ(camera.shoot(s.volume, {0, 0, -3}, {0, 0, 1}), 2);
    // The record is read before shading, so the expected values come from the march and not from
    // the code under test.
    const RayData rd = camera.record(s.volume);
    const float o = rd.march.opacity[0];
    ASSERT_GT(o, 0.0f);
    s.volume.shade(camera.ctx);
    EXPECT_FLOAT_EQ(camera.ctx.resultOpacity.r, o);
    EXPECT_FLOAT_EQ(camera.ctx.resultTransparency.g, 1.0f - o);
    EXPECT_FLOAT_EQ(camera.ctx.resultColor.r, rd.march.emission[0]);

    VolumeRay shadow;
    shadow.ctx.rayId = 2;
    shadow.ctx.rayFlags = KUtils::kRayShadow;
    ASSERT_EQ(shadow.shoot(s.volume, {0, 0, -3}, {0, 0, 1}), 2);
    // Even with an emission in the record a shadow ray gets no colour.
    RayData sr = shadow.record(s.volume);
    sr.march.emission[0] = 5.0f;
    // The changed record goes back into the store under the same context; black can then only mean
    // that shade ignored the emission.
    ASSERT_TRUE(storeRayData(s.volume.store(0), shadow.ctx, sr));
    s.volume.shade(shadow.ctx);
    EXPECT_EQ(shadow.ctx.resultColor.r, 0.0f);
    EXPECT_FLOAT_EQ(shadow.ctx.resultTransparency.b, 1.0f - sr.march.opacity[2]);

    // No record: nothing is written.
    VolumeRay none(1, 0);
    // This ray was never shot, so no record matches it, and the 7 set beforehand has to survive.
    none.ctx.rayId = 3;
    none.ctx.resultColor = {7, 7, 7};
    s.volume.shade(none.ctx);
    EXPECT_EQ(none.ctx.resultColor.r, 7.0f);
}

TEST(VolumeShade, HeatHazeIsOpaque) {
    Smoke s;
    s.volume.VolumeShader::flags |= TrnVolume::kVolFlagHeatHaze;
    VolumeRay ray;
    ray.ctx.rayId = 1;
    ASSERT_EQ(ray.shoot(s.volume, {0, 0, -3}, {0, 0, 1}), 2);
    // The bent continuation starts at the context's hit point, which shade reads but does not
    // compute, so it is set here from the query.
    ray.ctx.hitPoint = ray.query.pointAt(ray.query.hitDistance);
    s.volume.shade(ray.ctx);
    // The continuation has already added what lies behind, so the result is opaque whatever
    // opacity the march found.
    EXPECT_EQ(ray.ctx.resultOpacity.r, 1.0f);
    EXPECT_EQ(ray.ctx.resultTransparency.r, 0.0f);
    EXPECT_EQ(ray.thread.counters().live, 0) << "the spawned context is released";
    EXPECT_EQ(ray.thread.counters().spawned, 1);
}

// With light 1, unshadowed light 2, diffuse 0.5 and giScatter 1, a probability of 0.5 makes the
// multiplier 0.25 / 0.5 = 0.5. The result is then 0.5 x 1 x 0.5 = 0.25 and the accumulated part
// 0.5 x (2 - 1) = 0.5. Beyond the GI depth the multiplier stays 1, and with GI off it is 0.25.
TEST(WhiteBRDF, LightEvaluation) {
    KUtils::TraceScene scene;
    KUtils::KovaRenderer core(scene);
    struct Case {
        const char* what;
        bool gi;
        int giDepth;
        uint32_t ctxFlags;
        KUtils::Vector dir;
        int flags;
        float prob;
        float want; // result red for light 1 and diffuse 0.5
        float accumulated;
        size_t samples;
    } cases[] = {
        {"GI on, first bounce: p^2 / (p^2 + 0.25)",
         true,
         0,
         0,
         {0, 0, 1},
         0x1,
         0.5f,
         0.5f * 1.0f * 0.5f,
         0.5f * (2.0f - 1.0f),
         0},
        {"GI on, beyond the GI depth: plain multiplier",
         true,
         9,
         0,
         {0, 0, 1},
         0x1,
         0.5f,
         1.0f * 0.5f,
         1.0f,
         0},
        {"GI off: the no-GI multiplier", false, 0, 0, {0, 0, 1}, 0x1, 0.5f, 0.25f * 0.5f, 0.25f, 0},
        {"without bit 0x1 no result", true, 0, 0, {0, 0, 1}, 0x2, 0.5f, 0.0f, 0.0f, 1},
        {"behind the normal", true, 0, 0, {0, 0, -1}, 0x3, 0.5f, 0.0f, 0.0f, 0},
        {"behind the normal with context flag 0x20",
         true,
         0,
         0x20,
         {0, 0, -1},
         0x3,
         0.5f,
         0.5f * 1.0f * 0.5f,
         0.5f,
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        core.settings.gi = c.gi;
        // The context, list and BRDF are new for each case, so nothing accumulated carries over;
        // only the renderer is shared, and its GI switch is set each time.
        KovaContext ctx;
        ctx.renderer = &core;
        ctx.giDepth = c.giDepth;
        ctx.contextFlags = c.ctxFlags;
        ctx.shadingNormal = {0, 0, 1};
        std::vector<LightSample> list;
        MyWhiteBRDF brdf;
        brdf.diffuse = {0.5f, 0.5f, 0.5f};
        brdf.giScatter = 1.0f;
        brdf.noGiScatter = 0.25f;
        brdf.samples = &list;
        // The two lights differ by exactly 1, so the accumulated value is the multiplier itself.
        Color light{1, 1, 1}, unshadowed{2, 2, 2};
        const Color r = brdf.eval(ctx, c.dir, light, unshadowed, c.prob, c.flags);
        EXPECT_NEAR(r.r, c.want, 1e-6f);
        EXPECT_NEAR(brdf.accumulated[0], c.accumulated, 1e-6f);
        EXPECT_EQ(list.size(), c.samples);
        // Both lights have to be consumed even in the cases that return black.
        EXPECT_EQ(light.r, 0.0f);
        EXPECT_EQ(unshadowed.r, 0.0f);
    }
}

TEST(WhiteBRDF, SlotsAndSampling) {
    KovaContext ctx;
    MyWhiteBRDF brdf;
    brdf.diffuse = {0.5f, 0.25f, 1.0f};
    Color light{2, 2, 2};
    // The light of 2 times the diffuse 0.5, 0.25 and 1 gives 1, 0.5 and 2.
    EXPECT_EQ(brdf.getDiffuseColor(light), (Color{1.0f, 0.5f, 2.0f}));
    EXPECT_EQ(light, Color());
    EXPECT_EQ(brdf.getBRDFFlags(ctx), 10);
    EXPECT_EQ(brdf.getCoverage(ctx, Color{1, 1, 1}), (Color{0.5f, 0.5f, 0.5f}));
    // The accumulate operations only work with the scatter switch.
    brdf.accumulated[0] = 2.0f;
    brdf.multiplyLight(ctx, {}, Color{0.5f, 1, 1});
    brdf.lightFinished(ctx, true);
    EXPECT_EQ(brdf.accumulated[0], 2.0f);
    brdf.scatter = 1;
    // With the switch on, 2 is scaled to 1 and then moved to lightSum, which leaves accumulated at
    // 0.
    brdf.multiplyLight(ctx, {}, Color{0.5f, 1, 1});
    brdf.lightFinished(ctx, true);
    EXPECT_EQ(brdf.lightSum[0], 1.0f);
    EXPECT_EQ(brdf.accumulated[0], 0.0f);
    // Uniform sphere directions: cos theta = 2u - 1, the footprint carried along: the origin's
    // differentials are the hit's, the direction's made perpendicular to the new direction.
    ctx.dPdx = {0.01f, 0, 0};
    ctx.dDdx = {0.02f, 0.02f, 0.02f};
    // The values give z of -1, -0.5, 0 and 0.8; the first is the pole, where sinTheta is 0.
    for (float u : {0.0f, 0.25f, 0.5f, 0.9f}) {
        KovaContext nc;
        EXPECT_EQ(brdf.setupContext(ctx, nc, u, 0), 1.0f);
        EXPECT_NEAR(nc.rayDir.z, 2.0f * u - 1.0f, 1e-6f);
        EXPECT_NEAR(KUtils::dot(nc.rayDir, nc.rayDir), 1.0f, 1e-5f);
        EXPECT_EQ(nc.sampleDensity, 0.5f);
        EXPECT_EQ(nc.tMin, 0.0f);
        EXPECT_EQ(nc.dPdx, ctx.dPdx);
        EXPECT_NEAR(KUtils::dot(nc.dDdx, nc.rayDir), 0.0f, 1e-6f);
        // A zero vector would pass the perpendicular check too, so the differential must also have
        // kept some length.
        EXPECT_GT(KUtils::dot(nc.dDdx, nc.dDdx), 0.0f);
    }
    MyWhiteBRDF2 second;
    KovaContext traced;
    second.traceForward(traced, true);
    EXPECT_EQ(traced.resultTransparency, (Color{1, 1, 1}));
    // The fresh context has giDepth 0 and gets white; one diffuse bounce turns the answer into 0.5
    // grey.
    EXPECT_EQ(second.getTransparency(traced), (Color{1, 1, 1}));
    traced.giDepth = 1;
    EXPECT_EQ(second.getTransparency(traced), (Color{0.5f, 0.5f, 0.5f}));
}

TEST(WhiteBRDF, LightColourOfTheSecondKind) {
    // Slot 18: the own evaluation's BRDF gives none; the one handed to the renderer gives the
    // path's light times its light-path value times 0.5.
    struct Case {
        Color light;
        int lightPath;
        Color second;
    } cases[] = {
        {{2, 4, 8}, 0, {0, 0, 0}},
        {{2, 4, 8}, 1, {1, 2, 4}},
        {{2, 4, 8}, 3, {3, 6, 12}},
        {{0, 0, 0}, 2, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lightPath);
        KovaContext ctx;
        ctx.lightColor = c.light;
        ctx.giDepth = c.lightPath;
        MyWhiteBRDF first;
        MyWhiteBRDF2 second;
        EXPECT_EQ(first.getSelfIllumination(ctx), Color());
        // At a light-path value of 3 the factor is 1.5, which turns {2, 4, 8} into {3, 6, 12}; at
        // 0 the answer is black whatever the light.
        EXPECT_EQ(second.getSelfIllumination(ctx), c.second);
        // The light colour itself is left alone.
        EXPECT_EQ(ctx.lightColor, c.light);
    }
}

TEST(BrdfPools, BlocksReuseAndFailure) {
    BrdfPools pools;
    ASSERT_TRUE(pools.allocate(2));
    std::vector<MyWhiteBRDF2*> taken;
    // Eleven takes are one more than a block holds, so the second block is allocated on the last
    // of them.
    for (int i = 0; i < 11; ++i) {
        taken.push_back(pools.take(1));
        ASSERT_NE(taken.back(), nullptr);
        EXPECT_EQ(taken.back()->giScatter, 0.25f);
    }
    EXPECT_EQ(pools.blockCount(), 2);
    // The list is last in, first out: the element given back is the very next one taken.
    pools.give(1, taken[3]);
    EXPECT_EQ(pools.take(1), taken[3]);
    EXPECT_EQ(pools.take(2), nullptr) << "no pool for that thread data";
    // All takes so far used pool 1, so pool 0 has no free element and its first take must
    // allocate, which is the call made to fail.
    KUtils::vallocTesting::failNext(1);
    // Caught by hand because the message is checked as well as the type.
    try {
        pools.take(0);
        ADD_FAILURE() << "no exception";
    } catch (const KUtils::ExceptionMsg& e) {
        EXPECT_STREQ(e.getMessage(), "[SequenceDetail::Block] Could not allocate memory");
    }
    KUtils::vallocTesting::reset();
    // A failed block must leave the pool usable: once allocation works again, the same index
    // delivers an element.
    EXPECT_NE(pools.take(0), nullptr);
}

} // namespace

namespace {

// Pools exist for indices 0 and 1 only, so the third context, whose thread data lies beyond them,
// gets null and no exception.
TEST(BrdfPools, VolumeHandsOutBsdfsPerThreadData) {
    TrnRender::VolumeShaderKova v;
    KUtils::KovaThreadData td0(0, 0), td1(1, 1), td5(2, 5);
    KUtils::KovaContext c0, c1, c5;
    c0.threadData = &td0;
    c1.threadData = &td1;
    c5.threadData = &td5;
    EXPECT_EQ(v.newBSDF(c0, 0), nullptr) << "no pools before the render binds them";
    ASSERT_TRUE(v.allocateBsdfPools(2));
    // Set before the BSDFs are asked for, since newBSDF copies the simple colour into the element
    // when it hands it out.
    v.params.simpleColor[1] = 0.5f;
    KUtils::BSDFSampler* a = v.newBSDF(c0, 0);
    KUtils::BSDFSampler* b = v.newBSDF(c1, 0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(v.newBSDF(c5, 0), nullptr);
    // The element is its own BRDF, so the cast reaches the diffuse colour that newBSDF filled in.
    auto* brdf = static_cast<TrnRender::MyWhiteBRDF*>(a->getBRDF(0));
    EXPECT_EQ(brdf->diffuse.g, 0.5f);
    v.deleteBSDF(c0, a);
    EXPECT_EQ(v.newBSDF(c0, 0), a) << "the returned element is handed out again";
}

} // namespace

#include "fluid/render/illuminator_kova.h"
#include "fluid/volume/grid_light_cache.h"
#include "platform/kova/render/core_lights.h"

namespace {

using namespace TrnRender;

// A lit smoke sphere through the volume's own shade, one ray per pixel along +z; sampler -1
// keeps the shader's default kernel.
// A smoke sphere of 16^3 cells in the world box [-1, 1]^3 as the core's one primitive, lit by
// one point light, GI off.
struct LitSmoke {
    // The core keeps to the scene it is constructed with, so the scene is declared ahead of it.
    // The light's position and strength are repeated as plain numbers in renderSmokePlainly and
    // have to change together with them.
    explicit LitSmoke(int sampler = -1) : core(scene) {
        EXPECT_TRUE(sphere.build(volume, 16, 2.0f, false));
        if (sampler >= 0) {
            volume.params.sampler = sampler;
        }
        EXPECT_TRUE(volume.allocateStores(1));
        scene.addPrimitive(&volume);
        scene.commit();
        lights.add(std::make_unique<KUtils::PointLight>(KUtils::Vector{2, 3, -2},
                                                        KUtils::Color{30, 30, 30}));
        core.lightIntegrator = &lights;
        core.settings.gi = false;
        volume.renderer = &core;
    }
    // A destructor's body runs before the members go, so the scene and the volume are both still
    // alive while the primitive is taken out.
    ~LitSmoke() { scene.removePrimitive(&volume); }
    VolumeShaderKova volume;
    SyntheticSphere sphere;
    KUtils::TraceScene scene;
    KUtils::KovaRenderer core;
    KUtils::CoreLightIntegrator lights;
};

// Returns the green component of each pixel, row by row. Each ray is followed from hit to hit; a
// hit is shaded and its colour added, weighted by what the hits in front let through.
std::vector<float> renderSmoke(bool lightCache, int size, int sampler = -1) {
    LitSmoke smoke(sampler);
    VolumeShaderKova& volume = smoke.volume;
    KUtils::TraceScene& scene = smoke.scene;
    KUtils::KovaRenderer& core = smoke.core;
    if (lightCache) {
        volume.VolumeShader::flags |= TrnVolume::kVolFlagLightCache;
        // The allocation takes the volume's grid size, so the sphere has to be built first, as
        // LitSmoke does.
        EXPECT_TRUE(volume.lightCache->allocateGridLightCache(volume, volume.gridSize));
    }
    KUtils::KovaThreadData thread(0, 0);
    std::vector<float> image;
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            KUtils::KovaContext ctx;
            ctx.threadData = &thread;
            ctx.renderer = &core;
            ctx.rayFlags = KUtils::kRayCamera;
            // Ids start at 1 and differ for each pixel: at size 12, x = 3 and y = 2 give 28.
            ctx.rayId = uint32_t(y * size + x + 1);
            // Rays go through pixel centres; at size 12 the first lies at -0.9167, just inside the
            // box.
            const KUtils::Vector o{-1.0f + 2.0f * (float(x) + 0.5f) / float(size),
                                   -1.0f + 2.0f * (float(y) + 0.5f) / float(size), -3.0f};
            ctx.origin = o;
            ctx.rayDir = {0, 0, 1};
            float lit = 0.0f, T = 1.0f, from = 0.0f;
            for (int s = 0; s < 1000; ++s) {
                KUtils::RaycastQuery q;
                // The origin stays the same and only the start distance moves on, so hit distances
                // are measured from one point for the whole ray.
                q.setRay(o, {0, 0, 1}, from, 1e18f);
                q.context = &ctx;
                if (scene.intersect(q) != 2) {
                    break;
                }
                from = q.hitDistance;
                ctx.hitPoint = q.pointAt(from);
                volume.shade(ctx);
                // The colour is added before T shrinks, so a sample is not dimmed by its own
                // opacity. Opacities 0.2 and 0.5 leave T at 0.8 and then 0.4.
                lit += T * ctx.resultColor.g;
                T *= std::max(0.0f, 1.0f - ctx.resultOpacity.g);
            }
            image.push_back(lit);
        }
    }
    return image;
}

// The same picture as renderSmoke without the cache, written plainly: the sphere's cells
// rebuilt from their formula, trilinear samples 0.1 world units apart from the grid's entry (the
// last one clamped to the exit), opacity 1 - exp(density ln 0.92 per 0.8 cells), samples not
// above the skip threshold passed, each other one lit by the point light's 1/r^2 times the
// no-GI scatter and its opacity when that reaches the skip threshold itself.
std::vector<float> renderSmokePlainly(int size) {
    constexpr int n = 16;
    std::vector<float> cells(size_t(n * n * n));
    // With n = 16 the centre is 8, the radius 5.6 and the edge 1.6: density is 1 up to 5.6 cells
    // from the centre and falls linearly to 0 at 7.2.
    const float c = 0.5f * n, R = 0.35f * n, edge = 0.1f * n;
    for (int z = 0; z < n; ++z) {
        for (int y = 0; y < n; ++y) {
            for (int x = 0; x < n; ++x) {
                const float dx = float(x) + 0.5f - c, dy = float(y) + 0.5f - c,
                            dz = float(z) + 0.5f - c;
                const float r = std::sqrt(dx * dx + dy * dy + dz * dz);
                cells[size_t((z * n + y) * n + x)] = std::clamp((R + edge - r) / edge, 0.0f, 1.0f);
            }
        }
    }
    auto at = [&](int x, int y, int z) { return cells[size_t((z * n + y) * n + x)]; };
    auto trilinear = [&](const float p[3]) {
        int lo[3], hi[3];
        float f[3];
        for (int a = 0; a < 3; ++a) {
            // Positions outside the grid take the border cell. Inside, 3.25 mixes cells 3 and 4
            // with weights 0.75 and 0.25, without a half-cell shift.
            const float q = std::clamp(p[a], 0.0f, float(n - 1));
            lo[a] = std::min(int(q), n - 1);
            hi[a] = std::min(lo[a] + 1, n - 1);
            f[a] = q - float(lo[a]);
        }
        float sum = 0.0f;
        // The bits of k pick the low or high neighbour along x, y and z, so the eight weights add
        // up to 1.
        for (int k = 0; k < 8; ++k) {
            const float w = ((k & 1) ? f[0] : 1.0f - f[0]) * ((k & 2) ? f[1] : 1.0f - f[1]) *
                            ((k & 4) ? f[2] : 1.0f - f[2]);
            sum +=
                w * at((k & 1) ? hi[0] : lo[0], (k & 2) ? hi[1] : lo[1], (k & 4) ? hi[2] : lo[2]);
        }
        return sum;
    };
    // Default parameters match the shaded volume, because LitSmoke changes nothing in them but the
    // sampler.
    const TrnVolume::VolumeShaderParams params;
    std::vector<float> image;
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            const float wx = -1.0f + 2.0f * (float(x) + 0.5f) / float(size);
            const float wy = -1.0f + 2.0f * (float(y) + 0.5f) / float(size);
            // Grid space is world x 8 + 8; the ray enters at t = 2 and leaves at t = 4.
            const float step = 0.1f, cellsPerStep = 0.8f, exit = 4.0f;
            float lit = 0.0f, T = 1.0f, t = 2.0f;
            // The position advances before it is sampled, so the first sample is at 2.1. The flag
            // ends the loop only after the sample clamped to the exit has been taken.
            for (bool last = false; !last;) {
                t += step;
                if (t > exit) {
                    t = exit;
                    last = true;
                }
                const float p[3] = {wx * 8.0f + 8.0f, wy * 8.0f + 8.0f, -16.0f + 8.0f * t};
                const float d = trilinear(p);
                // At density 1 the opacity is 1 - 0.92^0.8, about 0.0645.
                const float o =
                    d != 0.0f ? 1.0f - std::exp(d * std::log(0.92f) * cellsPerStep) : 0.0f;
                // The limit shrinks with the step, to 0.8 of the threshold, which leaves a band of
                // opacities that pass here but fail the lighting test below. A skipped sample
                // leaves T as it is.
                if (!(o > cellsPerStep * params.skipTransp)) {
                    continue;
                }
                // A hit that thin darkens but is not lit.
                if (o >= params.skipTransp) {
                    // The vector from the sample to the light at (2, 3, -2); the sample's z is t -
                    // 3 because the ray starts at z = -3.
                    const float lx = 2.0f - wx, ly = 3.0f - wy, lz = -2.0f - (t - 3.0f);
                    // The point light's irradiance reaches the BRDF over pi (the light unit).
                    lit += T * o * params.brdfScatterNoGI * 30.0f / (lx * lx + ly * ly + lz * lz) /
                           3.14159265f;
                }
                T *= std::max(0.0f, 1.0f - o);
            }
            image.push_back(lit);
        }
    }
    return image;
}

TEST(VolumeShade, SmokeAsThePlainMarchAndLightSum) {
    // The sampler is set to 1 here instead of the default, to compare with the trilinear lookup of
    // the plain version.
    const std::vector<float> shaded = renderSmoke(false, 12, 1);
    const std::vector<float> plain = renderSmokePlainly(12);
    ASSERT_EQ(shaded.size(), plain.size());
    int lit = 0;
    for (size_t i = 0; i < plain.size(); ++i) {
        // Only the fast exponential and float rounding of the transforms differ.
        EXPECT_NEAR(shaded[i], plain[i], 1e-3f * plain[i] + 1e-6f) << "pixel " << i;
        lit += plain[i] > 0.01f ? 1 : 0;
    }
    // Two black pictures would agree as well, so more than 40 of the 144 pixels must be clearly
    // lit.
    EXPECT_GT(lit, 40) << "most rays cross lit smoke";
}

TEST(VolumeShade, LightCacheOnAndOffAgree) {
    const std::vector<float> off = renderSmoke(false, 20);
    const std::vector<float> on = renderSmoke(true, 20);
    ASSERT_EQ(off.size(), on.size());
    double diff = 0.0, mean = 0.0;
    for (size_t i = 0; i < off.size(); ++i) {
        // The cache may shift single pixels, so the test bounds the mean absolute difference, at 3
        // percent of the mean brightness, and not each pixel.
        diff += std::fabs(double(off[i]) - double(on[i]));
        mean += double(off[i]);
    }
    mean /= double(off.size());
    diff /= double(off.size());
    ASSERT_GT(mean, 0.01) << "the smoke is lit";
    EXPECT_LT(diff, 0.03 * mean);
}

// The lit smoke sphere through the core's own render loop, 8 x 8 parallel rays along +z, with
// the given channel list.
KUtils::FrameBuffer renderSmokeWithChannels(KUtils::RenderChannelTable* list) {
    LitSmoke smoke;
    KUtils::KovaRenderer& core = smoke.core;
    core.settings.maxTransparencyLevels = 400;
    core.channels = list;
    KUtils::RenderCamera camera;
    std::string error;
    EXPECT_TRUE(camera.setUp(false, {0, 0, -3}, {0, 0, 0}, {0, 1, 0}, 45, 2.0, 8, 8, error))
        << error;
    KUtils::FrameBuffer out(8, 8);
    KUtils::RenderJob(core, camera).run(out, 1, 1);
    return out;
}

TEST(VolumeShade, RenderElementsReachTheirPlanesAndLeaveThePictureAlone) {
    // 101 the sample's diffuse colour, 129 a lighting component, 115 the element colour.
    KUtils::RenderChannelTable list;
    list.add("diffuse101", 101);
    list.add("light129", 129);
    list.add("element115", 115);
    const KUtils::FrameBuffer plain = renderSmokeWithChannels(nullptr);
    KUtils::FrameBuffer withElements = renderSmokeWithChannels(&list);
    EXPECT_EQ(withElements.channels().size(), 9u) << "three planes a channel";
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 8; ++x) {
            const KUtils::AColor a = plain.pixel(x, y), b = withElements.pixel(x, y);
            // Comparing bytes is stricter than comparing floats: writing the elements may not
            // change even the last bit of the picture.
            EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0) << x << "," << y;
        }
    }
    // Planes are stored row by row, so pixel (4, 4) of the 8 x 8 picture is entry 36.
    const size_t centre = 4 * 8 + 4, corner = 0;
    ASSERT_GT(plain.pixel(4, 4).g, 0.01f) << "the ray through the centre crosses lit smoke";
    EXPECT_GT(withElements.channel("diffuse101.G")[centre], 0.0f);
    EXPECT_GT(withElements.channel("light129.G")[centre], 0.0f);
    for (const char* plane : {"diffuse101.G", "light129.G", "element115.G"}) {
        EXPECT_EQ(withElements.channel(plane)[corner], 0.0f) << plane << ": the corner misses";
    }
}

TEST(IlluminatorKova, FlagsFromTheRayType) {
    struct Case {
        const char* what;
        uint64_t type;
        int depth, giDepth, pass;
        uint32_t flags, second;
    } cases[] = {
        {"camera at depth 0", KUtils::kRayCamera, 0, 0, 0, 0, kIllumCameraDepth0},
        {"camera deeper", KUtils::kRayCamera, 1, 0, 0, 0, 0},
        {"shadow", KUtils::kRayShadow, 1, 0, 0, kIllumShadow, 0},
        {"reflection", KUtils::kRayReflect, 1, 0, 0, 0, kIllumReflection},
        {"refraction", KUtils::kRayRefract, 1, 0, 0, 0, kIllumRefraction},
        {"ray bit 0x20", 0x20, 1, 0, 0, kIllumRayBit20 | kIllumFromEffectRay, 0},
        {"on a light path", KUtils::kRayGI, 1, 1, 0, 0x8 | kIllumLightPath | kIllumFromEffectRay,
         0},
        {"pass 3", KUtils::kRayGI, 1, 0, 3, kIllumLightPath | kIllumFromEffectRay, 0},
        {"ray bits 0x40000 and 0x1000", 0x41000, 1, 0, 0, kIllumRayBit40000 | kIllumRayBit1000, 0},
    };
    TrnVolume::VolumeShader shader;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KUtils::KovaContext ctx;
        ctx.rayFlags = c.type;
        ctx.rayDepth = c.depth;
        ctx.giDepth = c.giDepth;
        ctx.passKind = c.pass;
        IlluminatorKova il;
        // No primitive is passed, so the flag for the volume's own primitive stays out of these
        // cases, which compare the whole flag words.
        il.bind(&ctx, &shader, nullptr);
        EXPECT_EQ(il.rayKind, c.flags);
        EXPECT_EQ(il.secondFlags, c.second);
    }
    // Started on this very volume.
    KUtils::KovaContext ctx;
    // Only the address matters: the context and the bind call have to name the same primitive for
    // the flag to appear.
    int primitive = 0;
    ctx.originatingPrimitive = reinterpret_cast<KUtils::GeometryGenerator*>(&primitive);
    IlluminatorKova il;
    il.bind(&ctx, &shader, ctx.originatingPrimitive);
    EXPECT_EQ(il.rayKind, kIllumOwnPrimitive);
}

} // namespace
