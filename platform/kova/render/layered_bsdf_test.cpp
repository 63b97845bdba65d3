// The layered BSDF: the layer rule over test BRDFs whose eval is known, its channels, the
// stack sampled as one, the light protocol of the core's light loops and the one draw of a
// mirror lobe.
#include "platform/kova/render/layered_bsdf.h"

#include "core/ray_channel_data.h"
#include "platform/kova/render/core_lights.h"
#include "platform/kova/render/kova_context.h"
#include "platform/kova/render/module_channels.h"
#include "platform/kova/render/renderer.h"
#include "platform/kova/render/shade_loop.h"
#include "platform/kova/render/test_bsdfs.h"
#include "platform/kova/render/testing/test_primitives.h"
#include "platform/kova/render/thread_data.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace KUtils;

constexpr float kPi = 3.14159265358979f;
constexpr int kLayerChannel = 111; // what the test layers write
constexpr int kStackChannel = 114; // the stack's own channel

Vector unit(Vector v) {
    return v * (1.0f / std::sqrt(dot(v, v)));
}

// A test BRDF with a known eval: Lambert (rho cos, diffuse), a normalised Phong lobe about the
// normal's mirror direction ((e + 2) / 2 cos^e cos, highlight), or "transparent" (tau = 1,
// eval black). Its own transparency tau is settable; traceForward writes a fixed colour and
// that colour into the layer channel; it offers a kind-0 draw of weight w when asked.
class TestBRDF final : public BRDFSampler {
public:
    enum Kind { kLambert, kPhong, kClear };
    TestBRDF(Kind kind, Color colour, Color tau = Color(), float exponent = 20.0f)
        : kind(kind), colour(colour), tau(tau), exponent(exponent) {}
    Color getDiffuseColor(Color&) override { return kind == kLambert ? colour : Color(); }
    Color getLightMult(Color&) override { return kind == kLambert ? colour : Color(); }
    Color getTransparency(const KovaContext&) override {
        return kind == kClear ? Color{1, 1, 1} : tau;
    }
    Color getSelfIllumination(const KovaContext&) override { return colour; }
    Color eval(const KovaContext& ctx, const Vector& dir, Color& light, Color&, float,
               int flags) override {
        const float cosL = std::max(0.0f, dot(dir, ctx.shadingNormal));
        float k = 0.0f;
        if (kind == kLambert && (flags & kEvalDiffuse)) {
            k = cosL;
        } else if (kind == kPhong && (flags & kEvalHighlight)) {
            const Vector r =
                ctx.rayDir - ctx.shadingNormal * (2.0f * dot(ctx.rayDir, ctx.shadingNormal));
            k = 0.5f * (exponent + 2.0f) * std::pow(std::max(0.0f, dot(dir, r)), exponent) * cosL;
        }
        light = Color{-1, -1, -1}; // the stack hands each layer a copy
        return {colour.r * k, colour.g * k, colour.b * k};
    }
    void traceForward(KovaContext& ctx, bool) override {
        ctx.resultColor = colour;
        if (auto* store = static_cast<RayChannelData*>(ctx.channelData); store && store->layout) {
            const float v[3] = {colour.r, colour.g, colour.b};
            store->setChannel(kLayerChannel, v);
        }
        seenRayWeight = ctx.rayWeight;
    }
    KovaContext* getNewContext(KovaContext& ctx, int&, int kind) override {
        return kind == kDrawOwn && offersDraw
                   ? ctx.newSpawnContext(kSpawnReflect, drawWeight, kRayReflect | kRaySpawned,
                                         ctx.shadingNormal, -1)
                   : nullptr;
    }
    float setupContext(const KovaContext&, KovaContext& nc, float, int) override {
        nc.rayDir = Vector(0, 0, 1);
        return 1.0f;
    }
    void multiplyLight(const KovaContext&, const Vector&, const Color& f) override {
        calls.push_back("multiply " + std::to_string(f.r));
    }
    void lightFinished(const KovaContext&, bool final) override {
        calls.push_back(final ? "finished final" : "finished");
    }
    Kind kind;
    Color colour, tau;
    float exponent;
    bool offersDraw = false;
    Color drawWeight{1, 1, 1};
    Color seenRayWeight;
    std::vector<std::string> calls;
};

// One BRDF for both sides.
class Holder final : public BSDFSampler {
public:
    explicit Holder(BRDFSampler* brdf) : brdf_(brdf) {}
    BRDFSampler* getBRDF(int) override { return brdf_; }

private:
    BRDFSampler* brdf_;
};

struct Fixture {
    TraceScene scene;
    KovaRenderer renderer{scene};
    KovaThreadData td{0, 0};
    KovaContext* ctx = nullptr;
    Fixture() {
        scene.commit();
        ctx = td.acquireContext(false);
        ctx->init(&td, &renderer);
        ctx->hitPoint = Vector(0, 0, 0);
        ctx->shadingNormal = ctx->baseNormal = ctx->geomNormal = Vector(0, 0, 1);
        ctx->rayDir = unit(Vector(0.3f, 0.1f, -1));
        ctx->hasHit = true;
    }
    ~Fixture() {
        td.releaseContext(ctx);
        td.releaseOutstanding();
    }
};

Color mul(Color a, Color b) {
    return {a.r * b.r, a.g * b.g, a.b * b.b};
}
Color add(Color a, Color b) {
    return {a.r + b.r, a.g + b.g, a.b + b.b};
}
Color scaled(Color a, float s) {
    return {a.r * s, a.g * s, a.b * s};
}

void expectColour(Color got, Color want, const std::string& what) {
    const float tol = 1e-5f;
    EXPECT_NEAR(got.r, want.r, tol * std::max(1.0f, std::fabs(want.r))) << what;
    EXPECT_NEAR(got.g, want.g, tol * std::max(1.0f, std::fabs(want.g))) << what;
    EXPECT_NEAR(got.b, want.b, tol * std::max(1.0f, std::fabs(want.b))) << what;
}

struct LayerSpec {
    BSDFSampler* bsdf;
    Color colour;
};

void build(LayeredBSDF& stack, const KovaContext& ctx, const std::vector<LayerSpec>& layers,
           Color transparency = Color()) {
    stack.setNumBSDFs(ctx, int(layers.size()), 0);
    stack.setTransparency(transparency);
    for (size_t i = 0; i < layers.size(); ++i) {
        stack.setBSDF(int(i), layers[i].bsdf, layers[i].colour, 0);
    }
}

// The rule, by hand: each case's expected eval is the weighted sum of its layers' bare evals,
// the weights worked out in the case from c, tau and Ts; every pair of directions and every
// flag set.
TEST(LayeredBSDF, TheLayerRuleOverPairsOfTestBRDFs) {
    Fixture f;
    TestBRDF lambert(TestBRDF::kLambert, Color{0.5f, 0.6f, 0.8f});
    TestBRDF lambert2(TestBRDF::kLambert, Color{0.8f, 0.2f, 0.1f});
    TestBRDF phong(TestBRDF::kPhong, Color{0.9f, 0.9f, 0.7f});
    TestBRDF clear(TestBRDF::kClear, Color{0.3f, 0.3f, 0.3f});
    TestBRDF leaky(TestBRDF::kLambert, Color{0.4f, 0.4f, 0.4f}, Color{0.7f, 0.5f, 0.3f});
    Holder hl(&lambert), hl2(&lambert2), hp(&phong), hc(&clear), hk(&leaky);
    const Color black, white{1, 1, 1}, t{0.3f, 0.5f, 0.9f};
    // The inner stack of the nested case: Phong over Lambert under colour t, so weights
    // (1 - t) and t.
    LayeredBSDF inner;
    build(inner, *f.ctx, {{&hp, t}, {&hl, black}});
    struct Case {
        const char* what;
        std::vector<LayerSpec> layers;
        Color ts;
        // The expected eval from the layers' bare ones, and the stack's T.
        std::function<Color(Color l, Color l2, Color p, Color k)> expected;
        Color transparency;
    };
    auto minus = [&](Color c) { return Color{1 - c.r, 1 - c.g, 1 - c.b}; };
    const std::vector<Case> cases = {
        {"a black-coloured layer is the bare BRDF",
         {{&hl, black}},
         black,
         [](Color l, Color, Color, Color) { return l; },
         black},
        {"a black-coloured Phong is the bare Phong",
         {{&hp, black}},
         black,
         [](Color, Color, Color p, Color) { return p; },
         black},
        {"black on top hides the layers below",
         {{&hl, black}, {&hp, black}},
         black,
         [](Color l, Color, Color, Color) { return l; },
         black},
        {"white passes everything and adds nothing",
         {{&hp, white}, {&hl, black}},
         black,
         [](Color l, Color, Color, Color) { return l; },
         black},
        {"a coat of colour t passes t",
         {{&hp, t}, {&hl, black}},
         black,
         [&](Color l, Color, Color p, Color) { return add(mul(minus(t), p), mul(t, l)); },
         black},
        {"own transparency 1 - r under a black colour passes 1 - r",
         {{&hk, black}, {&hl2, black}},
         black,
         [&](Color, Color l2, Color, Color k) { return add(k, mul(leaky.tau, l2)); },
         black},
        {"a transparent BRDF passes all",
         {{&hc, black}, {&hl2, black}},
         black,
         [](Color, Color l2, Color, Color) { return l2; },
         black},
        {"the stack's own transparency white shows what lies behind",
         {{&hl, black}},
         white,
         [](Color, Color, Color, Color) { return Color(); },
         white},
        {"the stack's own transparency scales every layer",
         {{&hp, t}, {&hl, black}},
         t,
         [&](Color l, Color, Color p, Color) {
             return mul(minus(t), add(mul(minus(t), p), mul(t, l)));
         },
         t},
        {"a layer's own transparency is the stack's",
         {{&hk, black}},
         black,
         [](Color, Color, Color, Color k) { return k; },
         leaky.tau},
        {"a nested stack is the flattened rule",
         {{&inner, Color{0.2f, 0.4f, 0.6f}}, {&hl2, black}},
         black,
         [&](Color l, Color l2, Color p, Color) {
             const Color c{0.2f, 0.4f, 0.6f};
             return add(mul(minus(c), add(mul(minus(t), p), mul(t, l))), mul(c, l2));
         },
         black},
    };
    const Vector dirs[] = {unit(Vector(0, 0, 1)), unit(Vector(-0.3f, -0.1f, 1)),
                           unit(Vector(1, 0.5f, 0.4f)), unit(Vector(0.2f, -0.9f, 0.3f))};
    for (const Case& c : cases) {
        LayeredBSDF stack;
        build(stack, *f.ctx, c.layers, c.ts);
        ASSERT_EQ(stack.getBRDF(0), &stack) << c.what;
        expectColour(stack.getTransparency(*f.ctx), c.transparency, c.what);
        for (const Vector& d : dirs) {
            for (int flags : {kEvalDiffuse, kEvalHighlight, kEvalDiffuse | kEvalHighlight}) {
                auto bare = [&](TestBRDF& b) {
                    Color x{1, 1, 1}, y{1, 1, 1};
                    return b.eval(*f.ctx, d, x, y, 1.0f, flags);
                };
                const Color want =
                    c.expected(bare(lambert), bare(lambert2), bare(phong), bare(leaky));
                Color light{1, 1, 1}, unshadowed{1, 1, 1};
                const Color got = stack.eval(*f.ctx, d, light, unshadowed, 1.0f, flags);
                expectColour(got, want, std::string(c.what) + " flags " + std::to_string(flags));
                expectColour(light, c.transparency, std::string(c.what) + ": C times T");
                expectColour(unshadowed, c.transparency, std::string(c.what) + ": U times T");
            }
        }
    }
    // No layer with a BRDF: no BRDF.
    LayeredBSDF empty;
    build(empty, *f.ctx, {});
    EXPECT_EQ(empty.getBRDF(0), nullptr);
}

// Bad set-up: a count outside 0 .. 8, an index outside the count, a null BSDF, and nesting
// deeper than 4 leave the stack or the layer empty.
TEST(LayeredBSDF, BadSetUpLeavesTheStackOrTheLayerEmpty) {
    Fixture f;
    TestBRDF lambert(TestBRDF::kLambert, Color{0.5f, 0.5f, 0.5f});
    Holder hl(&lambert);
    LayeredBSDF stack;
    stack.setNumBSDFs(*f.ctx, 9, 0);
    stack.setBSDF(0, &hl, Color(), 0);
    EXPECT_EQ(stack.getBRDF(0), nullptr);
    stack.setNumBSDFs(*f.ctx, 2, 0);
    stack.setBSDF(2, &hl, Color(), 0);
    stack.setBSDF(-1, &hl, Color(), 0);
    stack.setBSDF(0, nullptr, Color(), 0);
    EXPECT_EQ(stack.getBRDF(0), nullptr);
    stack.setBSDF(1, &hl, Color(), 0);
    EXPECT_EQ(stack.getBRDF(0), &stack);
    // Five levels: the fifth is refused, the fourth holds.
    LayeredBSDF levels[5];
    build(levels[0], *f.ctx, {{&hl, Color()}});
    for (int i = 1; i < 5; ++i) {
        build(levels[i], *f.ctx, {{&levels[i - 1], Color()}});
    }
    EXPECT_EQ(levels[3].nesting(), 4);
    EXPECT_NE(levels[3].getBRDF(0), nullptr);
    EXPECT_EQ(levels[4].getBRDF(0), nullptr);
    // A layer's non-finite answer is dropped and counted; the others still count.
    TestBRDF broken(TestBRDF::kLambert, Color{NAN, 0, 0});
    Holder hn(&broken);
    LayeredBSDF mixed;
    build(mixed, *f.ctx, {{&hn, Color{0.5f, 0.5f, 0.5f}}, {&hl, Color()}});
    ASSERT_EQ(mixed.getBRDF(0), &mixed);
    const uint64_t before = f.renderer.droppedShading.load();
    Color light{1, 1, 1}, unshadowed{1, 1, 1};
    const Color e = mixed.eval(*f.ctx, Vector(0, 0, 1), light, unshadowed, 1.0f, kEvalDiffuse);
    EXPECT_EQ(f.renderer.droppedShading.load(), before + 1);
    EXPECT_NEAR(e.g, 0.5f * 0.5f, 1e-6f);
    Color white{1, 1, 1};
    EXPECT_TRUE(std::isfinite(mixed.getDiffuseColor(white).r));
    EXPECT_EQ(f.renderer.droppedShading.load(), before + 2);
}

// traceForward: the layers' colours and channel writes summed with their weights, each layer
// seeing its share in the ray weight, the stack's own channel (colour, 1 - mean T), the result
// fields T and coverage.
TEST(LayeredBSDF, TraceForwardSumsTheLayersAndTheirChannels) {
    Fixture f;
    RenderChannelTable list;
    list.add("layer", kLayerChannel);
    list.add("stack", kStackChannel);
    ModuleChannels channels(&list);
    std::unique_ptr<unsigned char[]> block;
    RayChannelData store = channels.newStore(block);
    store.reset(0);
    f.ctx->channelData = f.ctx->channelData2 = &store;
    TestBRDF top(TestBRDF::kPhong, Color{0.9f, 0.8f, 0.7f});
    TestBRDF bottom(TestBRDF::kLambert, Color{0.2f, 0.4f, 0.6f}, Color{0.5f, 0.5f, 0.5f});
    Holder ht(&top), hb(&bottom);
    const Color c{0.25f, 0.5f, 0.75f};
    LayeredBSDF stack;
    build(stack, *f.ctx, {{&ht, c}, {&hb, Color()}});
    Table<int, 100> table;
    table.append(1); // the slot of the stack's channel
    stack.setRenderChannels(table);
    ASSERT_EQ(stack.getBRDF(0), &stack);
    f.ctx->rayWeight = Color{0.5f, 1, 1};
    stack.traceForward(*f.ctx, true);
    const Color a0{0.75f, 0.5f, 0.25f}, a1 = c, t = scaled(c, 0.5f);
    expectColour(stack.layerWeight(0), a0, "A0");
    expectColour(stack.layerWeight(1), a1, "A1");
    const Color want = add(mul(a0, top.colour), mul(a1, bottom.colour));
    expectColour(f.ctx->resultColor, want, "result");
    expectColour(f.ctx->resultTransparency, t, "T");
    EXPECT_NEAR(f.ctx->resultAlphaTransparency, (t.r + t.g + t.b) / 3, 1e-6f);
    expectColour(f.ctx->resultOpacity, {1 - t.r, 1 - t.g, 1 - t.b}, "coverage");
    expectColour(f.ctx->rayWeight, Color{0.5f, 1, 1}, "the ray weight back");
    expectColour(top.seenRayWeight, mul(Color{0.5f, 1, 1}, a0), "the top's share");
    expectColour(bottom.seenRayWeight, mul(Color{0.5f, 1, 1}, a1), "the bottom's share");
    const float* layer = channels.value(store, 0);
    expectColour({layer[0], layer[1], layer[2]}, want, "the layers' channel writes");
    const float* own = channels.value(store, 1);
    expectColour({own[0], own[1], own[2]}, want, "the stack's channel");
    EXPECT_EQ(f.ctx->channelData, &store);
}

// Sampling the stack as one: the layer chosen in proportion to its mean weight over a grid of
// samples, and the spawned weight times the probability is the layer's weight times the
// layer's own.
TEST(LayeredBSDF, SampledAsOneTheChoiceFollowsTheWeights) {
    Fixture f;
    TestBRDF a(TestBRDF::kPhong, Color{1, 1, 1}), b(TestBRDF::kLambert, Color{1, 1, 1}),
        none(TestBRDF::kLambert, Color{1, 1, 1});
    a.offersDraw = b.offersDraw = true;
    a.drawWeight = Color{0.9f, 0.8f, 0.7f};
    b.drawWeight = Color{0.5f, 0.5f, 0.5f};
    Holder ha(&a), hb(&b), hn(&none);
    const Color c0{0.7f, 0.7f, 0.4f}, c1{0.5f, 0.5f, 0.5f};
    LayeredBSDF stack;
    build(stack, *f.ctx, {{&ha, c0}, {&hn, c1}, {&hb, Color()}});
    ASSERT_EQ(stack.getBRDF(0), &stack);
    EXPECT_EQ(stack.getSampleCount(*f.ctx), 0);
    EXPECT_EQ(stack.getNumSubBRDFs(*f.ctx), 3);
    EXPECT_EQ(stack.getSubBRDF(*f.ctx, 2), &b);
    // A0 = 1 - c0, A1 = c0 (1 - c1), A2 = c0 c1 (the test BRDFs' own transparency is 0).
    auto meanOf = [](Color c) { return (c.r + c.g + c.b) / 3; };
    const float m0 = meanOf({1 - c0.r, 1 - c0.g, 1 - c0.b});
    const float m1 = meanOf({c0.r * (1 - c1.r), c0.g * (1 - c1.g), c0.b * (1 - c1.b)});
    const float m2 = meanOf(mul(c0, c1));
    const int n = 65536;
    int picked[3] = {};
    for (int s = 0; s < n; ++s) {
        f.ctx->sampleIndex = s / 16;
        f.ctx->pixel[0] = s % 16;
        int id = 0;
        KovaContext* nc = stack.getNewContext(*f.ctx, id, kDrawOwn);
        ASSERT_NE(nc, nullptr);
        const int i = stack.chosenLayer();
        ASSERT_TRUE(i == 0 || i == 2) << "the middle layer offers no draw";
        ++picked[i];
        const Color own = i == 0 ? a.drawWeight : b.drawWeight;
        EXPECT_EQ(stack.setupContext(*f.ctx, *nc, 0.5f, kDrawOwn), 1.0f);
        expectColour(scaled(nc->spawnWeight, stack.chosenProbability()),
                     mul(stack.layerWeight(i), own), "spawn weight x probability");
        f.ctx->releaseContext(nc);
    }
    EXPECT_NEAR(picked[0] / double(n), m0 / (m0 + m2), 0.02 * m0 / (m0 + m2));
    EXPECT_NEAR(picked[2] / double(n), m2 / (m0 + m2), 0.02 * m2 / (m0 + m2));
    // chooseRandomSubBRDF by mean weight, with weight A / probability.
    Color w;
    EXPECT_EQ(stack.chooseRandomSubBRDF(*f.ctx, 0.0f, w), &a);
    expectColour(scaled(w, m0 / (m0 + m1 + m2)), Color{1 - c0.r, 1 - c0.g, 1 - c0.b},
                 "sub-BRDF weight");
    EXPECT_EQ(stack.chooseRandomSubBRDF(*f.ctx, 0.999f, w), &b);
}

// The light protocol of the core's light loops: per light its samples through eval, then one
// multiplyLight(1 / n) and one lightFinished, final only on the last light; a stack passes
// each on to every layer and adds its highlight sum into its channels on the final one. A
// point without lights gets no call.
TEST(LayeredBSDF, TheLightProtocolReachesEveryLayer) {
    Fixture f;
    RenderChannelTable list;
    list.add("stack", kStackChannel);
    ModuleChannels channels(&list);
    std::unique_ptr<unsigned char[]> block;
    RayChannelData store = channels.newStore(block);
    store.reset(0);
    f.ctx->channelData = &store;
    CoreLightIntegrator lights;
    lights.add(std::make_unique<RectLight>(Vector(0, 0, 2), Vector(0, 1, 0), Vector(1, 0, 0),
                                           Color{2, 2, 2}));
    lights.get(0)->subdivs = 2;
    lights.add(std::make_unique<PointLight>(Vector(0.5f, 0, 3), Color{5, 5, 5}));
    f.renderer.lightIntegrator = &lights;
    TestBRDF top(TestBRDF::kPhong, Color{0.9f, 0.9f, 0.9f}, Color(), 2.0f);
    TestBRDF bottom(TestBRDF::kLambert, Color{0.5f, 0.5f, 0.5f});
    Holder ht(&top), hb(&bottom);
    LayeredBSDF stack;
    build(stack, *f.ctx, {{&ht, Color{0.5f, 0.5f, 0.5f}}, {&hb, Color()}});
    Table<int, 100> table;
    table.append(0);
    stack.setRenderChannels(table);
    ASSERT_EQ(stack.getBRDF(0), &stack);
    const Color h = lights.lightSamples(*f.ctx, stack, kEvalHighlight);
    const std::vector<std::string> want = {"multiply 0.250000", "finished", "multiply 1.000000",
                                           "finished final"};
    EXPECT_EQ(top.calls, want);
    EXPECT_EQ(bottom.calls, want);
    const float* own = channels.value(store, 0);
    EXPECT_GT(h.r, 0.0f);
    expectColour({own[0], own[1], own[2]}, h, "the highlight sum in the stack's channel");
    // lightBRDF (flags 3) runs the protocol too; a point no light reaches gets no call.
    top.calls.clear();
    Color lit;
    lights.lightBRDF(lit, *f.ctx, top);
    EXPECT_EQ(top.calls, want);
    CoreLightIntegrator none;
    top.calls.clear();
    none.lightBRDF(lit, *f.ctx, top);
    EXPECT_TRUE(top.calls.empty());
}

// The core's default traceForward: a BRDF asking for no samples that still offers a kind-0
// context reflects once; one that offers none does not draw.
TEST(LayeredBSDF, OneDrawForAMirrorLobe) {
    Fixture f;
    f.renderer.environment = Color{0.25f, 0.5f, 1.0f};
    TestBRDF mirror(TestBRDF::kPhong, Color{1, 1, 1});
    mirror.offersDraw = true;
    mirror.drawWeight = Color{0.8f, 0.8f, 0.8f};
    f.ctx->resultColor = Color();
    mirror.BRDFSampler::traceForward(*f.ctx, true);
    expectColour(f.ctx->resultColor, Color{0.2f, 0.4f, 0.8f}, "one draw");
    TestBRDF dull(TestBRDF::kLambert, Color{1, 1, 1});
    f.ctx->resultColor = Color();
    dull.BRDFSampler::traceForward(*f.ctx, true);
    expectColour(f.ctx->resultColor, Color(), "no draw");
}

// A stack of the core's materials, made at every hit.
class StackMaterial final : public CoreMaterial {
public:
    StackMaterial(std::vector<std::pair<BSDFInterface*, Color>> layers) : layers_(layers) {}
    BSDFSampler* newBSDF(const KovaContext& ctx, int flags) override {
        auto* s = new Stack();
        s->setNumBSDFs(ctx, int(layers_.size()), 0);
        for (size_t i = 0; i < layers_.size(); ++i) {
            s->inner[i] = layers_[i].first->newBSDF(ctx, flags);
            s->sources[i] = layers_[i].first;
            s->setBSDF(int(i), s->inner[i], layers_[i].second, 0);
        }
        return s;
    }
    void deleteBSDF(const KovaContext& ctx, BSDFSampler* bsdf) override {
        auto* s = static_cast<Stack*>(bsdf);
        for (size_t i = 0; i < layers_.size(); ++i) {
            s->sources[i]->deleteBSDF(ctx, s->inner[i]);
        }
        delete s;
    }

private:
    struct Stack final : LayeredBSDF {
        BSDFSampler* inner[kMaxLayers] = {};
        BSDFInterface* sources[kMaxLayers] = {};
    };
    std::vector<std::pair<BSDFInterface*, Color>> layers_;
};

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

// The white furnace: a ball of each stack under a dome of radiance 1 (GI on) gives back at
// most 1 + 1 %, and the half-and-half pair of Lambert layers 0.5 x 0.6 + 0.5 x 0.8.
TEST(LayeredBSDF, WhiteFurnaceOfEveryStack) {
    LambertMaterial l6(Color{0.6f, 0.6f, 0.6f}), l8(Color{0.8f, 0.8f, 0.8f}), white(Color{1, 1, 1});
    GlossyMaterial coat(Color{1, 1, 1}, 100.0f), rough(Color{1, 1, 1}, 5.0f);
    const Color half{0.5f, 0.5f, 0.5f}, black;
    StackMaterial pair({{&l6, half}, {&l8, black}});
    StackMaterial coated({{&coat, Color{0.9f, 0.9f, 0.9f}}, {&white, black}});
    StackMaterial glossyPair({{&rough, half}, {&white, black}});
    StackMaterial nested({{&pair, Color{0.3f, 0.3f, 0.3f}}, {&white, black}});
    struct Case {
        const char* what;
        Shadeable* material;
        double expected; // < 0: at most 1
    };
    const Case cases[] = {{"Lambert pair", &pair, 0.5 * 0.6 + 0.5 * 0.8},
                          {"coat over white", &coated, -1},
                          {"rough lobe over white", &glossyPair, -1},
                          {"nested", &nested, 0.7 * 0.7 + 0.3}};
    for (const Case& c : cases) {
        TraceScene scene;
        Ball ball(c.material, Vector(0, 0, 0), 1.0f);
        scene.addPrimitive(&ball);
        ASSERT_TRUE(scene.commit());
        KovaRenderer renderer(scene);
        renderer.settings.giDepth = 3;
        CoreLightIntegrator lights;
        lights.add(std::make_unique<DomeLight>(Color{1, 1, 1}));
        renderer.lightIntegrator = &lights;
        KovaThreadData td(0, 0);
        double sum = 0;
        const int n = 2048;
        for (int s = 0; s < n; ++s) {
            KovaContext* ctx = td.acquireContext(false);
            ctx->init(&td, &renderer);
            // Over the ball's face, so every angle of incidence is seen.
            const float x = 0.9f * (float(s % 32) + 0.5f) / 32 - 0.45f;
            const float y = 0.9f * (float(s / 32 % 32) + 0.5f) / 32 - 0.45f;
            ctx->setRay(Vector(x, y, 5), Vector(0, 0, -1), 0.0f, 1e18f);
            ctx->rayFlags = kRayCamera;
            ctx->sampleIndex = s;
            ctx->trace();
            sum += ctx->resultColor.g;
            td.releaseContext(ctx);
            td.releaseOutstanding();
        }
        const double mean = sum / n;
        if (c.expected >= 0) {
            EXPECT_NEAR(mean, c.expected, 0.015 * c.expected) << c.what;
        } else {
            EXPECT_LE(mean, 1.01) << c.what;
            EXPECT_GT(mean, 0.5) << c.what;
        }
    }
}

} // namespace
