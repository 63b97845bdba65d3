// The closure list and its pool set: the empty list's answers, the transparency product, the
// table's growth, the diffuse normal's weighting, the member choice of setupContext against its
// probabilities, a glass member's back side, the channel merge, and the pools' give-back.
#include "shader/bsdf/closure_list.h"

#include "core/ray_channel_data.h"
#include "platform/kova/render/core_lights.h"
#include "platform/kova/render/renderer.h"
#include "platform/kova/render/thread_data.h"
#include "platform/kova/render/trace_scene.h"
#include "platform/kova/render_channels.h"
#include "platform/kova/valloc_testing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace {

using namespace KUtils;

struct Fixture {
    TraceScene scene;
    KovaRenderer renderer{scene};
    CoreLightIntegrator lights;
    KovaThreadData td{0, 0};
    KovaContext* ctx = nullptr;
    BSDFPoolSet pools;
    Fixture() {
        scene.commit();
        renderer.settings.gi = false;
        lights.add(std::make_unique<PointLight>(Vector(0, 0, 2), Color{4, 4, 4}));
        renderer.lightIntegrator = &lights;
        ctx = td.acquireContext(false);
        ctx->init(&td, &renderer);
        ctx->shadingNormal = ctx->baseNormal = ctx->geomNormal = Vector(0, 0, 1);
        ctx->rayDir = Vector(0, 0, -1);
        pools.init(1, -1, nullptr);
    }
    ~Fixture() { td.releaseContext(ctx); }
    void diffuse(GLSLBSDFList* list, Color c, Color t = Color(), Vector n = {0, 0, 1}) {
        ClosureArgs args(*ctx, list, c);
        args.transparency = t;
        args.normal = n;
        ASSERT_TRUE(pools.addDiffuse(args, 0.0f, {1, 1, 1}));
    }
};

TEST(ClosureList, EmptyTransparencyGrowthAndNormal) {
    Fixture f;
    GLSLBSDFList* list = f.pools.newList(*f.ctx);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->getBRDF(0), list);
    Color l{1, 0.5f, 2}, u{3, 3, 3};
    EXPECT_EQ(list->eval(*f.ctx, {0, 0, 1}, l, u, 1e18f, 3), Color());
    EXPECT_EQ(l, (Color{1, 0.5f, 2}));
    EXPECT_EQ(u, (Color{3, 3, 3}));
    Color w{1, 1, 1};
    EXPECT_EQ(list->getDiffuseColor(w), Color());
    EXPECT_EQ(list->getSelfIllumination(*f.ctx), Color());
    EXPECT_EQ(list->getTransparency(*f.ctx), Color());
    const Vector n = list->getDiffuseNormal(*f.ctx);
    EXPECT_EQ(n.z, 1.0f);
    int id = 0;
    EXPECT_EQ(list->getNewContext(*f.ctx, id, 2), nullptr);
    EXPECT_EQ(list->setupContext(*f.ctx, *f.ctx, 0.5f, 2), 0.0f);
    EXPECT_EQ(list->getBRDFFlags(*f.ctx), 1);
    // P = t1 x t2; a transparent closure replaces it, later members multiply into it.
    f.diffuse(list, {0.5f, 0.5f, 0.5f}, {0.5f, 0.5f, 0.5f});
    f.diffuse(list, {0.5f, 0.5f, 0.5f}, {0.5f, 1, 0.25f});
    EXPECT_EQ(list->transparencyProduct, (Color{0.25f, 0.5f, 0.125f}));
    list->setTransparency({0.8f, 0.8f, 0.8f}, 1);
    f.diffuse(list, {0.5f, 0.5f, 0.5f}, {0.5f, 0.5f, 0.5f});
    EXPECT_EQ(list->transparencyProduct, (Color{0.4f, 0.4f, 0.4f}));
    list->getBRDF(0);
    EXPECT_EQ(list->getTransparency(*f.ctx), (Color{0.4f, 0.4f, 0.4f}));
    f.pools.giveBack(list, 0);
    EXPECT_EQ(f.pools.lists.records()[0].handedOut, 0);
    EXPECT_EQ(f.pools.diffuse.records()[0].handedOut, 0);
    // The diffuse normal: normals weighted by the largest channel of their colours.
    list = f.pools.newList(*f.ctx);
    EXPECT_EQ(list->entryCount, 0);
    f.diffuse(list, {0.2f, 0.9f, 0.1f}, {}, {1, 0, 0});
    f.diffuse(list, {0.3f, 0.3f, 0.3f}, {}, {0, 1, 0});
    const Vector d = list->getDiffuseNormal(*f.ctx);
    EXPECT_NEAR(d.x, 0.9f / std::sqrt(0.9f), 1e-6f);
    EXPECT_NEAR(d.y, 0.3f / std::sqrt(0.9f), 1e-6f);
    // The 101st member grows the table from 100 to 200; the storage is kept for the next list.
    for (int i = 2; i < 101; ++i) {
        list->add(11, nullptr, {}, {0, 0, 1}, {}, {});
    }
    EXPECT_EQ(list->entryCapacity, 200);
    f.pools.giveBack(list, 0);
    GLSLBSDFList* next = f.pools.newList(*f.ctx);
    EXPECT_EQ(next, list);
    EXPECT_EQ(next->entryCapacity, 200);
    EXPECT_EQ(next->entryCount, 0);
    f.pools.giveBack(next, 0);
}

TEST(ClosureList, MemberChoiceLightingAndChannels) {
    Fixture f;
    GLSLBSDFList* list = f.pools.newList(*f.ctx);
    // Member 1 half transparent: a = 0.5 x 0.5, p = 0.25; member 2 opaque: p = 1.
    f.diffuse(list, {1, 0, 0}, {0.5f, 0.5f, 0.5f});
    f.diffuse(list, {0, 1, 0});
    list->getBRDF(0);
    const int n = 400;
    int first = 0, second = 0;
    for (int i = 0; i < n; ++i) {
        int id = 0;
        KovaContext* nc = list->getNewContext(*f.ctx, id, 2);
        ASSERT_NE(nc, nullptr);
        nc->sampleSequenceIndex = i;
        ASSERT_EQ(list->setupContext(*f.ctx, *nc, (float(i) + 0.5f) / float(n), 2), 1.0f);
        // Weight w x opacity / p on the member's colour x 2 t (t = 1/2 with aligned normals).
        if (nc->spawnWeight.r > 0.0f) {
            ++first;
            EXPECT_NEAR(nc->spawnWeight.r, 0.5f * 0.5f / 0.25f, 1e-5f);
        } else {
            ++second;
            EXPECT_NEAR(nc->spawnWeight.g, 1.0f, 1e-5f);
        }
        f.ctx->releaseContext(nc);
    }
    EXPECT_EQ(first, n / 4);
    EXPECT_EQ(second, 3 * n / 4);

    // traceForward: the members' colours summed, channel 101 merged, the sum in the result
    // slot, the list's transparency over the members'.
    RecordingChannelType three{3, 0.0f, 0.0f};
    RenderChannelLayoutOwner owner{{{101, &three, 12, "albedo"}, {200, &three, 12, "sum"}}};
    auto block = owner.newValueBlock();
    RayChannelData store{};
    store.layout = owner.layout();
    store.values = block.get();
    store.reset(0);
    const int slots[1] = {1};
    const ResultChannels result{1, slots};
    list->resultChannels = &result;
    f.ctx->channelData = &store;
    list->traceForward(*f.ctx, true);
    EXPECT_EQ(f.ctx->channelData, &store);
    const float e = 1.0f / 3.14159265f; // 4 / 2^2 over pi, t f = 1
    EXPECT_NEAR(f.ctx->resultColor.r, 0.5f * e, 1e-6f);
    EXPECT_NEAR(f.ctx->resultColor.g, 1.0f * e, 1e-6f);
    // P = 0.5 x 0: the opaque member covers.
    EXPECT_EQ(f.ctx->resultTransparency, Color());
    EXPECT_EQ(f.ctx->resultOpacity, (Color{1, 1, 1}));
    const float* albedo = static_cast<const float*>(store.getChannelPtr(101));
    EXPECT_NEAR(albedo[0], 0.5f, 1e-6f);
    EXPECT_NEAR(albedo[1], 1.0f, 1e-6f);
    float sum[3];
    store.copyChannelValue(1, sum);
    EXPECT_NEAR(sum[0], 0.5f * e, 1e-6f);
    EXPECT_NEAR(sum[1], 1.0f * e, 1e-6f);
    f.ctx->channelData = nullptr;
    f.pools.giveBack(list, 0);

    // A glass member (type 4) seen from the back: black and fully transparent, nothing traced.
    struct Glass final : BRDFSampler, BSDFSampler {
        BRDFSampler* getBRDF(int) override { return this; }
        void traceForward(KovaContext&, bool) override { ++traced; }
        int traced = 0;
    } glass;
    list = f.pools.newList(*f.ctx);
    list->add(4, &glass, {1, 1, 1}, {0, 0, 1}, {}, {1, 1, 1});
    list->getBRDF(1);
    f.ctx->resultColor = {1, 1, 1};
    list->traceForward(*f.ctx, true);
    EXPECT_EQ(glass.traced, 0);
    EXPECT_EQ(f.ctx->resultColor, Color());
    EXPECT_EQ(f.ctx->resultTransparency, (Color{1, 1, 1}));
    EXPECT_EQ(f.ctx->resultOpacity, Color());
    EXPECT_EQ(f.ctx->resultAlphaTransparency, 1.0f);
    // The stand-in is no member of the glass pool: only the list goes back.
    list->entryCount = 0;
    f.pools.giveBack(list, 0);
}

TEST(ClosureList, PoolsThatCannotBePreparedAnswerNone) {
    Fixture f;
    vallocTesting::failNext(1);
    EXPECT_THROW(f.pools.init(2, -1, nullptr), ExceptionMsg);
    vallocTesting::reset();
    EXPECT_EQ(f.pools.lists.count(), 0);
    EXPECT_EQ(f.pools.diffuse.count(), 0);
    EXPECT_EQ(f.pools.newList(*f.ctx), nullptr);
    GLSLBSDFList own;
    ClosureArgs args(*f.ctx, &own, {1, 1, 1});
    EXPECT_FALSE(f.pools.addDiffuse(args, 0, {1, 1, 1}));
    // ClosureArgs' defaults.
    EXPECT_EQ(args.transparency, Color());
    EXPECT_EQ(args.normal.z, 1.0f);
    EXPECT_EQ(args.doubleSided, 1);
    EXPECT_EQ(args.highlightGlossiness, 0.8f);
    EXPECT_EQ(args.reflectionGlossiness, 0.8f);
    EXPECT_EQ(args.softenEdge, 0.001f);
    EXPECT_EQ(args.subdivs, 8);
    EXPECT_EQ(args.traceReflections, 1);
    EXPECT_EQ(args.gtrGamma, 2.0f);
}

} // namespace
