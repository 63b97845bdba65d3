// The diffuse BRDF against values worked by hand from its formulas: Lambert and Oren-Nayar, the
// terminator factor, transparency, the side table (the back side of a double-sided member lit
// as its front), the colour exponent, sampling, reciprocity and the channels of traceForward.
#include "shader/bsdf/diffuse_brdf.h"

#include "core/ray_channel_data.h"
#include "platform/kova/render/core_lights.h"
#include "platform/kova/render/renderer.h"
#include "platform/kova/render/thread_data.h"
#include "platform/kova/render/trace_scene.h"
#include "platform/kova/render_channels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace {

using namespace KUtils;

Vector unit(Vector v) {
    return v * (1.0f / std::sqrt(dot(v, v)));
}

// A hit at the origin: shading and base normal n, geometric normal g, the ray along view.
KovaContext hitContext(Vector n, Vector base, Vector g, Vector view, bool backSide = false) {
    KovaContext ctx;
    ctx.shadingNormal = n;
    ctx.baseNormal = base;
    ctx.geomNormal = g;
    ctx.rayDir = unit(view);
    ctx.backSide = backSide;
    return ctx;
}

// eval's red answer for a white light from l after init and getBRDF(side).
float evalRed(MyDiffuseBRDF& b, const KovaContext& ctx, Vector l, Color* passed = nullptr) {
    Color light{1, 1, 1}, unscaled{1, 1, 1};
    const Color c = b.eval(ctx, unit(l), light, unscaled, 1e18f, kEvalDiffuse);
    if (passed) {
        *passed = light;
    }
    return c.r;
}

TEST(DiffuseBRDF, EvalAgainstTheFormulas) {
    const Vector up(0, 0, 1);
    struct Case {
        const char* what;
        Vector n, base, view, light;
        float roughness;
        float expected; // for colour 0.5
    };
    // Oren-Nayar r = 0.5: s = 0.25, A = 1 - 0.125 / 0.58, B = 0.1125 / 0.34; view and light both
    // at cos 0.8 in one plane: f = (0.6 B 0.75 + A) x 1.6, times t = 1/2 and the colour.
    const float A = 1.0f - 0.125f / 0.58f, B = 0.1125f / 0.34f;
    // Terminator with the base normal tilted to cos 0.8: r = 0.36 / 0.64 x 0.125; light along
    // the shading normal: g = 0.8, t = 1 / (sqrt(0.5625 r + 1) + 1), f = 2.
    const float r = 0.36f / 0.64f * 0.125f;
    const float t = 1.0f / (std::sqrt(0.5625f * r + 1.0f) + 1.0f);
    const Case cases[] = {
        {"lambert, aligned: rho cos", up, up, {0, 0.6f, -0.8f}, {0.6f, 0, 0.8f}, 0, 0.5f * 0.8f},
        {"oren-nayar",
         up,
         up,
         {-0.6f, 0, -0.8f},
         {0.6f, 0, 0.8f},
         0.5f,
         0.5f * 0.5f * (0.6f * B * 0.75f + A) * 1.6f},
        {"tilted base", up, {0.6f, 0, 0.8f}, {0, 0, -1}, up, 0, 0.5f * t * 2.0f},
        {"light below the base normal",
         unit({0.6f, 0, 0.8f}),
         up,
         {0, 0, -1},
         unit({0.99f, 0, -0.141f}),
         0,
         0.0f},
        {"light behind the normal", up, up, {0, 0, -1}, {0, 0.6f, -0.8f}, 0, 0.0f},
    };
    for (const Case& c : cases) {
        KovaContext ctx = hitContext(c.n, c.base, c.base, c.view);
        MyDiffuseBRDF b;
        b.init({0.5f, 0.5f, 0.5f}, {}, ctx, 0, c.roughness, 1);
        ASSERT_EQ(b.getBRDF(0), &b);
        EXPECT_NEAR(evalRed(b, ctx, c.light), c.expected, 1e-5f) << c.what;
    }
    // A roughness whose square overflows takes the coefficients' limits (A 1/2, B 0.45), not NaN.
    {
        KovaContext ctx = hitContext(up, up, up, {-0.6f, 0, -0.8f});
        MyDiffuseBRDF b;
        b.init({0.5f, 0.5f, 0.5f}, {}, ctx, 0, 1e30f, 1);
        EXPECT_FLOAT_EQ(b.orenNayarA, 0.5f);
        EXPECT_FLOAT_EQ(b.orenNayarB, 0.45f);
        b.getBRDF(0);
        EXPECT_TRUE(std::isfinite(evalRed(b, ctx, {0.6f, 0, 0.8f})));
    }
    // Without bit 0: black; the flags answer.
    KovaContext ctx = hitContext(up, up, up, {0, 0, -1});
    MyDiffuseBRDF b;
    b.init({0.5f, 0.5f, 0.5f}, {}, ctx, 0, 0, 1);
    b.getBRDF(0);
    Color light{1, 1, 1}, unscaled{1, 1, 1};
    EXPECT_EQ(b.eval(ctx, up, light, unscaled, 1e18f, kEvalHighlight), Color());
    EXPECT_EQ(b.getBRDFFlags(ctx), 65);
    b.init({0.5f, 0.5f, 0.5f}, {}, ctx, 0, 0, 0);
    EXPECT_EQ(b.getBRDFFlags(ctx), 64);
    // Transparency (1, 1, 1): black colour, and the light passes on unchanged.
    b.init({0.5f, 0.5f, 0.5f}, {1, 1, 1}, ctx, 0, 0, 1);
    b.getBRDF(0);
    Color passed;
    EXPECT_EQ(evalRed(b, ctx, up, &passed), 0.0f);
    EXPECT_EQ(passed, (Color{1, 1, 1}));
    EXPECT_EQ(b.color, Color());
    Color mult{1, 1, 1};
    EXPECT_EQ(b.getDiffuseColor(mult), Color());
    EXPECT_EQ(mult, (Color{1, 1, 1}));
}

TEST(DiffuseBRDF, SidesRoughnessMinusOneAndTheColourExponent) {
    const Vector up(0, 0, 1);
    struct Case {
        int doubleSided;
        bool backAtSetup;
        bool side0, side1;
    };
    const Case table[] = {{0, false, true, false},
                          {0, true, true, false},
                          {1, false, true, false},
                          {1, true, false, true}};
    for (const Case& c : table) {
        KovaContext ctx =
            hitContext(up, up, up, {0, 0, c.backAtSetup ? 1.0f : -1.0f}, c.backAtSetup);
        MyDiffuseBRDF b;
        b.init({0.5f, 0.5f, 0.5f}, {}, ctx, c.doubleSided, 0, 1);
        EXPECT_EQ(b.getBRDF(0) != nullptr, c.side0) << c.doubleSided << c.backAtSetup;
        EXPECT_EQ(b.getBRDF(1) != nullptr, c.side1) << c.doubleSided << c.backAtSetup;
        if (c.side1) {
            EXPECT_EQ(b.diffuseNormal.z, -1.0f);
        }
    }
    // A double-sided member lit and seen from behind equals the same from the front (the
    // terminator reads the base normal on the side the BRDF faces).
    KovaContext front = hitContext(up, up, up, {0, -0.6f, -0.8f});
    KovaContext back = hitContext(up, up, up, {0, -0.6f, 0.8f}, true);
    MyDiffuseBRDF f, k;
    f.init({0.5f, 0.5f, 0.5f}, {}, front, 1, 0, 1);
    k.init({0.5f, 0.5f, 0.5f}, {}, back, 1, 0, 1);
    ASSERT_EQ(f.getBRDF(0), &f);
    ASSERT_EQ(k.getBRDF(1), &k);
    const float seenFront = evalRed(f, front, {0.6f, 0, 0.8f});
    EXPECT_NEAR(seenFront, 0.4f, 1e-6f);
    EXPECT_NEAR(evalRed(k, back, {0.6f, 0, -0.8f}), seenFront, 1e-6f);
    // Roughness -1: the normal faces the viewer.
    KovaContext tilted = hitContext(up, up, up, {0.6f, 0, -0.8f});
    MyDiffuseBRDF v;
    v.init({0.5f, 0.5f, 0.5f}, {}, tilted, 0, -1, 1);
    EXPECT_NEAR(v.normal.x, -0.6f, 1e-6f);
    EXPECT_NEAR(v.normal.z, 0.8f, 1e-6f);
    // The colour exponent: c^2.2, a channel of exactly 0 staying 0; not on rays flagged 8.
    TraceScene scene;
    KovaRenderer renderer(scene);
    renderer.settings.colorExponentOn = true;
    renderer.settings.colorExponent = 2.2f;
    KovaContext lit = hitContext(up, up, up, {0, 0, -1});
    lit.renderer = &renderer;
    MyDiffuseBRDF e;
    e.init({0, 0.5f, 1}, {}, lit, 0, 0, 1);
    EXPECT_EQ(e.color.r, 0.0f);
    EXPECT_NEAR(e.color.g, std::pow(0.5f, 2.2f), 1e-5f);
    EXPECT_NEAR(e.color.b, 1.0f, 1e-5f);
    lit.rayFlags = 0x8;
    e.init({0, 0.5f, 1}, {}, lit, 0, 0, 1);
    EXPECT_EQ(e.color.g, 0.5f);
}

TEST(DiffuseBRDF, SamplingAndReciprocity) {
    const Vector up(0, 0, 1);
    TraceScene scene;
    KovaRenderer renderer(scene);
    KovaThreadData td(0, 0);
    KovaContext* ctx = td.acquireContext(false);
    ctx->init(&td, &renderer);
    ctx->shadingNormal = ctx->baseNormal = up;
    ctx->geomNormal = unit({0.5f, 0, 1}); // tilted: some cosine draws fall below it
    ctx->rayDir = unit({0, 0.6f, -0.8f});
    ctx->dDdx = {0.01f, 0, 0};
    MyDiffuseBRDF b;
    b.init({0.5f, 0.5f, 0.5f}, {}, *ctx, 0, 0, 1);
    b.getBRDF(0);
    int id = 0;
    EXPECT_EQ(b.getNewContext(*ctx, id, 0), nullptr);
    int rejected = 0;
    for (float u : {0.01f, 0.25f, 0.64f, 0.99f}) {
        KovaContext* nc = b.getNewContext(*ctx, id, 2);
        ASSERT_NE(nc, nullptr);
        EXPECT_EQ(nc->spawnWeight, b.color);
        const float w = b.setupContext(*ctx, *nc, u, 2);
        EXPECT_FLOAT_EQ(nc->sampleDensity, 2.0f * std::sqrt(u));
        if (w == 0.0f) {
            ++rejected;
        } else {
            EXPECT_NEAR(dot(nc->rayDir, up), std::sqrt(u), 1e-5f);
            EXPECT_GT(dot(nc->rayDir, ctx->geomNormal), -0.001f);
            // Mirror differentials about the half vector of d and -rayDir.
            const Vector h = unit(nc->rayDir - ctx->rayDir);
            EXPECT_NEAR(nc->dDdx.x, 0.01f - 2.0f * h.x * h.x * 0.01f, 1e-6f);
            // Aligned base normal: the terminator weight is 2 x 1/2 of the colour.
            EXPECT_NEAR(nc->spawnWeight.r, 0.5f, 1e-6f);
        }
        ctx->releaseContext(nc);
    }
    EXPECT_GE(rejected, 1); // u = 0.01 lies near the horizon
    // surfaceKind 2: the sphere, density 0.5, never rejected.
    ctx->surfaceKind = 2;
    KovaContext* nc = b.getNewContext(*ctx, id, 2);
    ASSERT_NE(nc, nullptr);
    EXPECT_EQ(b.setupContext(*ctx, *nc, 0.01f, 2), 1.0f);
    EXPECT_FLOAT_EQ(nc->sampleDensity, 0.5f);
    EXPECT_NEAR(nc->rayDir.z, -0.98f, 1e-5f);
    ctx->releaseContext(nc);
    // A back side outside surfaceKind 2 draws nothing.
    ctx->surfaceKind = 0;
    ctx->backSide = true;
    EXPECT_EQ(b.getNewContext(*ctx, id, 2), nullptr);
    td.releaseContext(ctx);

    // Reciprocity: eval(V -> L) / cos L = eval(L -> V) / cos V, Lambert and Oren-Nayar.
    for (float roughness : {0.0f, 0.3f, 0.9f}) {
        const Vector in = unit({0.3f, -0.5f, 0.8f}), out = unit({-0.7f, 0.2f, 0.5f});
        KovaContext one = hitContext(up, up, up, -in);
        KovaContext two = hitContext(up, up, up, -out);
        MyDiffuseBRDF p, q;
        p.init({1, 1, 1}, {}, one, 0, roughness, 1);
        q.init({1, 1, 1}, {}, two, 0, roughness, 1);
        p.getBRDF(0);
        q.getBRDF(0);
        EXPECT_NEAR(evalRed(p, one, out) / out.z, evalRed(q, two, in) / in.z, 1e-5f) << roughness;
    }
}

TEST(DiffuseBRDF, TraceForwardLightsItselfAndWritesItsChannels) {
    RecordingChannelType three{3, 0.0f, 0.0f}, six{6, 0.0f, 0.0f};
    RenderChannelLayoutOwner owner{{{101, &three, 12, "albedo"},
                                    {108, &three, 12, "lit"},
                                    {110, &three, 12, "raw"},
                                    {129, &three, 12, "lit2"},
                                    {130, &three, 12, "raw2"},
                                    {131, &six, 24, "normal"}}};
    auto block = owner.newValueBlock();
    RayChannelData store{};
    store.layout = owner.layout();
    store.values = block.get();
    TraceScene scene;
    scene.commit();
    KovaRenderer renderer(scene);
    renderer.settings.gi = false;
    CoreLightIntegrator lights;
    lights.add(std::make_unique<PointLight>(Vector(0, 0, 2), Color{4, 4, 4}));
    renderer.lightIntegrator = &lights;
    KovaThreadData td(0, 0);
    for (uint32_t flags : {0u, 0x4u}) {
        store.reset(0);
        renderer.channelFlags = flags;
        KovaContext* ctx = td.acquireContext(false);
        ctx->init(&td, &renderer);
        ctx->shadingNormal = ctx->baseNormal = ctx->geomNormal = Vector(0, 0, 1);
        ctx->rayDir = Vector(0, 0, -1);
        ctx->channelData = &store;
        MyDiffuseBRDF b;
        b.init({0.5f, 0.25f, 1}, {0.5f, 0.5f, 0.5f}, *ctx, 0, 0, 1);
        b.getBRDF(0);
        b.traceForward(*ctx, true);
        // E: (2 x 1/2 x cos 1) x (4 / 4) / pi x colour / colour; colour = c x (1 - 0.5).
        const float e = 1.0f / 3.14159265f;
        EXPECT_NEAR(ctx->resultColor.r, 0.25f * e, 1e-6f);
        EXPECT_NEAR(ctx->resultColor.g, 0.125f * e, 1e-6f);
        EXPECT_EQ(ctx->resultTransparency, (Color{0.5f, 0.5f, 0.5f}));
        EXPECT_EQ(ctx->resultOpacity, (Color{0.5f, 0.5f, 0.5f}));
        auto at = [&](int ch) { return static_cast<const float*>(store.getChannelPtr(ch)); };
        EXPECT_NEAR(at(101)[0], 0.25f, 1e-6f);
        EXPECT_NEAR(at(110)[0], 0.5f * e, 1e-6f);
        EXPECT_NEAR(at(130)[0], 0.5f * e, 1e-6f);
        EXPECT_NEAR(at(129)[0], 0.25f * e, 1e-6f);
        EXPECT_NEAR(at(108)[0], flags & 0x4 ? 0.0f : 0.25f * e, 1e-6f);
        EXPECT_EQ(at(131)[5], 0.0f); // channel flag 2 off: no normal
        td.releaseContext(ctx);
    }
    // Without lighting: black, the result fields still written.
    KovaContext* ctx = td.acquireContext(false);
    ctx->init(&td, &renderer);
    ctx->shadingNormal = ctx->baseNormal = ctx->geomNormal = Vector(0, 0, 1);
    ctx->rayDir = Vector(0, 0, -1);
    ctx->resultColor = {9, 9, 9};
    MyDiffuseBRDF b;
    b.init({0.5f, 0.25f, 1}, {}, *ctx, 0, 0, 1);
    b.getBRDF(0);
    b.traceForward(*ctx, false);
    EXPECT_EQ(ctx->resultColor, Color());
    EXPECT_EQ(ctx->resultOpacity, (Color{1, 1, 1}));
    td.releaseContext(ctx);
}

} // namespace
