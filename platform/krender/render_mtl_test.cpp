/*
 * Tests the render material interface in two ways. A recording material shows that each call made
 * through the base reaches the override of that name and no other. Then a ray is traced onto a lit
 * square whose material keeps an interface of the hit and shades it, and the base class's shade,
 * run later on that kept interface, must give the same colour.
 */
#include "platform/krender/kova_interface.h"
#include "platform/krender/krender.h"

#include "platform/kova/render/core_lights.h"
#include "platform/kova/render/renderer.h"
#include "platform/kova/render/test_bsdfs.h"
#include "platform/kova/render/thread_data.h"
#include "platform/kova/render/trace_scene.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace KUtils;
using Color = KUtils::Color;

// Records which operation each call reached.
struct RecordingMtl final : KRenderMtl {
    void renderBegin(TimeValue, KovaCore*) override { calls.push_back("renderBegin"); }
    void renderEnd(KovaCore*) override { calls.push_back("renderEnd"); }
    void frameBegin(TimeValue, KovaCore*) override { calls.push_back("frameBegin"); }
    void frameEnd(KovaCore*) override { calls.push_back("frameEnd"); }
    // Null is enough here, since no test shades with this material.
    BSDFSampler* newBSDF(const KovaContext&, int) override {
        calls.push_back("newBSDF");
        return nullptr;
    }
    void deleteBSDF(const KovaContext&, BSDFSampler*) override { calls.push_back("deleteBSDF"); }
    void shade(KovaInterface&, int) override { calls.push_back("shade"); }
    std::vector<std::string> calls;
};

TEST(RenderMaterial, EachSlotReachesTheOperationOfItsName) {
    KovaContext ctx;
    KovaInterface ki;
    const struct {
        const char* name;
        std::function<void(KRenderMtl&)> call;
    } slots[] = {
        {"renderBegin", [](KRenderMtl& m) { m.renderBegin(0, nullptr); }},
        {"renderEnd", [](KRenderMtl& m) { m.renderEnd(nullptr); }},
        {"frameBegin", [](KRenderMtl& m) { m.frameBegin(0, nullptr); }},
        {"frameEnd", [](KRenderMtl& m) { m.frameEnd(nullptr); }},
        {"newBSDF", [&](KRenderMtl& m) { m.newBSDF(ctx, 0); }},
        {"deleteBSDF", [&](KRenderMtl& m) { m.deleteBSDF(ctx, nullptr); }},
        {"shade", [&](KRenderMtl& m) { m.shade(ki, 0); }},
    };
    for (const auto& s : slots) {
        // A new material for each slot, so its log must hold exactly one name; a call that also
        // reached a second operation would show up as an extra entry.
        RecordingMtl mtl;
        s.call(mtl);
        EXPECT_EQ(mtl.calls, std::vector<std::string>{s.name}) << s.name;
    }
    // 7 and 8 keep the base's defaults.
    RecordingMtl mtl;
    KRenderMtl& base = mtl;
    base.reserved7();
    EXPECT_EQ(base.reserved8(), 0);
    EXPECT_TRUE(mtl.calls.empty());
}

// A render material of the core's Lambert, counting its BSDFs.
struct LambertRenderMtl final : KRenderMtl {
    explicit LambertRenderMtl(Color albedo, Color emission = Color()) : lambert(albedo, emission) {}
    // Passes the work to the core's Lambert and only counts, so that made and freed show whether
    // each BSDF was given back.
    BSDFSampler* newBSDF(const KovaContext& ctx, int flags) override {
        ++made;
        return lambert.newBSDF(ctx, flags);
    }
    void deleteBSDF(const KovaContext& ctx, BSDFSampler* bsdf) override {
        ++freed;
        lambert.deleteBSDF(ctx, bsdf);
    }
    LambertMaterial lambert;
    int made = 0, freed = 0;
};

// The mesh's material: keeps an interface made from the hit before shading it as the Lambert.
struct KeepingHit final : Shadeable {
    // Holds a reference to the Lambert inside LambertRenderMtl, which therefore has to outlive
    // this object.
    explicit KeepingHit(LambertMaterial& m) : lambert(m) {}
    void shade(KovaContext& ctx) override {
        // Taken before the Lambert shades, so the interface starts from the bare hit and not from
        // a finished result.
        kept = std::make_unique<KovaInterface>(ctx, 0);
        lambert.shade(ctx);
        shaded = ctx.resultColor;
    }
    LambertMaterial& lambert;
    std::unique_ptr<KovaInterface> kept;
    Color shaded;
};

// The base shade under an interface of a mesh hit gives what the shade loop gave the same
// material at that hit, under the same point light.
TEST(RenderMaterial, TheBaseShadeGivesTheShadeLoopsColourOfTheSameHit) {
    LambertRenderMtl mtl(Color{0.8f, 0.5f, 0.2f});
    KeepingHit onMesh(mtl.lambert);
    TraceScene scene;
    KovaRenderer renderer(scene);
    // A 4 by 4 square at z = 0, cut along the diagonal from corner 0 to corner 2. Its corners run
    // counterclockwise seen from above, the side of both light and camera.
    std::vector<Vector> v = {{-2, -2, 0}, {2, -2, 0}, {2, 2, 0}, {-2, 2, 0}};
    std::vector<TriangleIndices> t = {{{0, 1, 2}}, {{0, 2, 3}}};
    renderer.setMeshMaterial(scene.addTriangleMesh(v, t), &onMesh);
    scene.commit();
    // Leaves the point light as the source of the colour, so both shadings compare direct light
    // alone.
    renderer.settings.gi = false;
    CoreLightIntegrator lights;
    lights.add(std::make_unique<PointLight>(Vector(0.5f, -0.3f, 2), Color{6, 5, 4}));
    renderer.lightIntegrator = &lights;
    KovaThreadData td(0, 0);
    KovaContext* ray = td.acquireContext(false);
    ray->init(&td, &renderer);
    // Straight down from z = 5, hitting the square at (0.2, 0.1, 0). The light is 0.3 away in x,
    // 0.4 in y and 2 in z, so the hit is lit at a slant.
    ray->setRay({0.2f, 0.1f, 5}, {0, 0, -1}, 0.0f, 1e18f);
    ray->rayFlags = kRayCamera;
    ray->trace();
    ASSERT_TRUE(onMesh.kept);
    // Without this, two black results would pass as equal.
    ASSERT_GT(onMesh.shaded.r, 0.0f);
    KovaInterface& ki = *onMesh.kept;
    // A colour no correct result has, so the check on out.c below proves that shade wrote it.
    ki.out.c = ::Color(9, 9, 9);
    // The 7 must come back as out.gbufId.
    mtl.shade(ki, 7);
    EXPECT_NEAR(ki.resultColor.r, onMesh.shaded.r, 1e-6f);
    EXPECT_NEAR(ki.resultColor.g, onMesh.shaded.g, 1e-6f);
    EXPECT_NEAR(ki.resultColor.b, onMesh.shaded.b, 1e-6f);
    EXPECT_EQ(ki.out.c, ::Color(ki.resultColor.r, ki.resultColor.g, ki.resultColor.b));
    EXPECT_EQ(ki.out.t, ::Color(0, 0, 0));
    EXPECT_EQ(ki.out.gbufId, 7);
    // One shade call makes a single BSDF and hands it back.
    EXPECT_EQ(mtl.made, 1);
    EXPECT_EQ(mtl.freed, 1);
    // The kept interface was made from the ray's context, so it goes before that context is
    // released; after that nothing may be outstanding.
    onMesh.kept.reset();
    td.releaseContext(ray);
    td.releaseOutstanding();
    EXPECT_EQ(td.lighting.outstanding(), 0);
}

} // namespace
