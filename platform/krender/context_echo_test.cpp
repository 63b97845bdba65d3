#include "platform/krender/kova_shade_context.h"

#include "platform/krender/host_shading_bridge.h"
#include "platform/krender/krender.h"
#include "platform/krender/krender_driver.h"

#include "platform/host/host_core.h"
#include "platform/host/module.h"
#include "platform/host/render_classes.h"
#include "platform/host/square_testing.h"
#include "platform/host/texmap.h"
#include "platform/kova/render/kova_context.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The fixture's ContextEcho tells the renderer's context (red, green the ray depth / 8) from
// any other (blue).
TEST(ContextEcho, TellsTheRenderersContextFromAnother) {
    std::string error;
    ASSERT_NE(KovaHost::ModuleRegistry::instance().load(
                  std::string(KOVA_MODULES_DIR) + "/hostfixture.so", error),
              nullptr)
        << error;
    const KovaHost::ClassEntry* e = KovaHost::ClassDirectory::instance().findByName(u"ContextEcho");
    ASSERT_TRUE(e);
    auto* map = static_cast<Texmap*>(static_cast<Animatable*>(e->desc->Create(FALSE)));
    ASSERT_TRUE(map);
    KUtils::KovaContext ctx;
    ctx.rayDepth = 4;
    KUtils::KovaShadeContext renderer(ctx);
    EXPECT_EQ(map->EvalColor(renderer), ::AColor(1, 0.5f, 0, 1));
    KovaHost::HostShadeContext host;
    EXPECT_EQ(map->EvalColor(host), ::AColor(0, 0, 1, 1));
    // The render side's map material evaluates it under the renderer's context of the hit.
    KUtils::HostMapMaterial onHit(map, 0);
    const KUtils::Color albedo = onHit.albedoAt(ctx);
    EXPECT_EQ(albedo.r, 1.0f);
    EXPECT_EQ(albedo.g, 0.5f);
    EXPECT_EQ(albedo.b, 0.0f);
    map->DeleteThis();
    KovaHost::ModuleRegistry::instance().unloadAll();
}

// Through the render driver, on four threads, every pixel of a plane whose host material has the
// map as its diffuse map is red: the driver's hits hand the map the renderer's context.
TEST(ContextEcho, TheRenderDriverEvaluatesItUnderTheRenderersContext) {
    std::string error;
    ASSERT_NE(KovaHost::ModuleRegistry::instance().load(
                  std::string(KOVA_MODULES_DIR) + "/hostfixture.so", error),
              nullptr)
        << error;
    KovaHost::HostCore& host = KovaHost::HostCore::instance();
    host.resetScene();
    const KovaHost::ClassEntry* e = KovaHost::ClassDirectory::instance().findByName(u"ContextEcho");
    ASSERT_TRUE(e);
    auto* map = static_cast<Texmap*>(static_cast<Animatable*>(e->desc->Create(FALSE)));
    ASSERT_TRUE(map);
    host.addMap(map);
    auto* mtl = new KovaHost::HostMaterial;
    mtl->diffuseMap = map;
    host.addMaterial(mtl);
    KovaHost::testing::squareNode(0)->SetMtl(mtl);
    host.CreateObjectNode(new KovaHost::HostLight(DIRECT_LGT));
    KUtils::HostRenderSettings s;
    s.width = s.height = 8;
    s.spp = 1;
    s.threads = 4;
    s.view.perspective = false;
    s.view.eye[0] = 0, s.view.eye[1] = 0, s.view.eye[2] = 10;
    s.view.up[0] = 0, s.view.up[1] = 1, s.view.up[2] = 0;
    s.view.orthoWidth = 1.5f;
    KUtils::HostRenderResult r = KUtils::renderHostScene(s);
    ASSERT_EQ(r.frames.size(), 1u);
    const KUtils::FrameBuffer& image = *r.frames[0].image;
    for (int j = 0; j < 8; ++j) {
        for (int i = 0; i < 8; ++i) {
            const auto p = image.pixel(i, j);
            EXPECT_NEAR(p.r, 1 / 3.14159265f, 1e-4f) << i << "," << j;
            EXPECT_EQ(p.g, 0.0f) << i << "," << j;
            EXPECT_EQ(p.b, 0.0f) << i << "," << j;
        }
    }
    host.resetScene();
    KovaHost::ModuleRegistry::instance().unloadAll();
}

} // namespace

namespace {

// Outside a render the plug-ins' log lines stay with the host, in order.
TEST(ProgressLog, LinesOutsideARenderAreKept) {
    KUtils::takeProgressLog();
    KUtils::ProgressCallback* log = KUtils::getKovaProgressCallback();
    log->message(0, KUtils::ProgressCallback::kLevelError, "failed %d", 3);
    log->message(0, KUtils::ProgressCallback::kLevelInformation, "%s", "fine");
    const std::vector<KUtils::ProgressLogLine> lines = KUtils::takeProgressLog();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, KUtils::ProgressCallback::kLevelError);
    EXPECT_EQ(lines[0].text, "failed 3");
    EXPECT_EQ(lines[1].text, "fine");
    EXPECT_TRUE(KUtils::takeProgressLog().empty());
}

} // namespace
