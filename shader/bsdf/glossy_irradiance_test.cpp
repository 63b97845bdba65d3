// The glossy irradiance integrator with a BSDF of the test's own: each sample's traced colour
// over the BSDF's colour, a channel of colour <= 1e-6 gathering nothing while the sample keeps
// it, the spawned context's flag, and the packed record; and a glossy member handing its
// reflection to a sink of the test's own.
#include "shader/bsdf/glossy_irradiance.h"

#include "shader/bsdf/closure_list.h"

#include "platform/kova/render/renderer.h"
#include "platform/kova/render/thread_data.h"
#include "platform/kova/render/trace_scene.h"

#include <gtest/gtest.h>

namespace {

using namespace KUtils;

// Spawns one context; every draw goes straight up into the environment with weight 1.
class UpBRDF final : public BRDFSampler {
public:
    KovaContext* getNewContext(KovaContext& ctx, int& id, int kind) override {
        kindAsked = kind;
        id = 77;
        return ctx.newSpawnContext(0, {1, 1, 1}, kRayReflect, {0, 0, 1}, -1);
    }
    float setupContext(const KovaContext& ctx, KovaContext& nc, float u, int) override {
        flagsSeen = nc.rayFlags;
        ++draws;
        nc.setRay({0, 0, 0}, {0, 0, 1}, 0.0f, 1e18f);
        return 1.0f;
    }
    int kindAsked = -1;
    uint64_t flagsSeen = 0;
    int draws = 0;
};

TEST(GlossyIrrIntegrator, GathersOverTheColourAndPacks) {
    TraceScene scene;
    scene.commit();
    KovaRenderer renderer(scene);
    renderer.environment = {2, 1, 0.5f};
    KovaThreadData td(0, 0);
    KovaContext* ctx = td.acquireContext(false);
    ctx->init(&td, &renderer);
    UpBRDF brdf;
    GlossyIrrIntegrator integrator(brdf, 2, {0.5f, 1e-7f, 0.25f}, 16);
    IrradianceRecord record;
    const Color e = integrator.irradiance(*ctx, record);
    EXPECT_EQ(brdf.kindAsked, 2);
    EXPECT_EQ(brdf.draws, 16);
    EXPECT_TRUE(brdf.flagsSeen & 0x800);
    EXPECT_FLOAT_EQ(e.r, 4.0f);
    EXPECT_EQ(e.g, 0.0f);
    EXPECT_FLOAT_EQ(e.b, 2.0f);
    // (4, 0, 2): 4 = 0.5 x 2^3, k = 64 / 4 = 16.
    EXPECT_EQ(int(record.packed[0]), 64);
    EXPECT_EQ(int(record.packed[1]), 0);
    EXPECT_EQ(int(record.packed[2]), 32);
    EXPECT_EQ(int(record.packed[3]), 131);
    EXPECT_EQ(record.zero[0], 0.0f);
    EXPECT_EQ(record.distance, 1e18f);
    EXPECT_EQ(td.counters().live, 1);
    // One sample keeps the channel the irradiance leaves out.
    KovaContext* nc = ctx->newSpawnContext(0, {1, 1, 1}, kRayReflect, {0, 0, 1}, -1);
    Color out;
    bool valid = false;
    integrator.sample(out, *ctx, nc, 0.5f, valid);
    EXPECT_TRUE(valid);
    EXPECT_EQ(out, (Color{2, 1, 0.5f}));
    EXPECT_EQ(integrator.getIrradiance(*ctx, {0, 0, 1}), Color());
    ctx->releaseContext(nc);
    td.releaseContext(ctx);
}

// A sink that runs the integrator once and answers what it gathered.
class TestSink final : public ElementSink {
public:
    Color traceElement(KovaContext& ctx, GlossyIrrIntegrator& integrator, float param,
                       const Color& colour) override {
        ++calls;
        samples = integrator.samples;
        seenColour = colour;
        return integrator.irradiance(ctx, record);
    }
    int calls = 0;
    int samples = -1;
    Color seenColour;
    IrradianceRecord record;
};

TEST(GlossyIrrIntegrator, AGlossyMemberHandsItsReflectionToTheSink) {
    TraceScene scene;
    scene.commit();
    KovaRenderer renderer(scene);
    renderer.settings.gi = false;
    renderer.environment = {0.5f, 0.5f, 0.5f};
    KovaThreadData td(0, 0);
    KovaContext* ctx = td.acquireContext(false);
    ctx->init(&td, &renderer);
    ctx->shadingNormal = ctx->baseNormal = ctx->geomNormal = Vector(0, 0, 1);
    ctx->rayDir = Vector(0, 0.6f, -0.8f);
    ctx->rayFlags = kRayCamera;
    BSDFPoolSet pools;
    pools.init(1, -1, nullptr);
    GLSLBSDFList* list = pools.newList(*ctx);
    ClosureArgs args(*ctx, list, {0.5f, 0.5f, 0.5f});
    args.subdivs = 3;
    ASSERT_TRUE(pools.addBlinn(args, {1, 1, 1}));
    auto* blinn = static_cast<BlinnBSDF*>(list->entries[0].bsdf);
    TestSink sink;
    blinn->elementSink = &sink;
    blinn->traceForward(*ctx, true);
    EXPECT_EQ(sink.calls, 1);
    EXPECT_EQ(sink.samples, blinn->getSampleCount(*ctx));
    EXPECT_EQ(sink.seenColour, (Color{0.5f, 0.5f, 0.5f}));
    // Every draw sees the environment: the irradiance is 0.5 / 0.5 = 1 times the mean weight.
    EXPECT_GT(ctx->resultColor.r, 0.0f);
    EXPECT_NE(int(sink.record.packed[3]), 0);
    EXPECT_EQ(sink.record.distance, 1e18f);
    blinn->elementSink = nullptr;
    pools.giveBack(list, 0);
    td.releaseContext(ctx);
    td.releaseOutstanding();
}

} // namespace
