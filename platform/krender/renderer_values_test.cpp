/*
 * Checks what the KUtils renderer queries answer while the host's production renderer and its
 * settings change. The fixture loads krender2020.so, then each fixture test picks a renderer class
 * through the HostCore singleton, changes state on the host side and compares the KUtils answer
 * with it. The shortcut texts are constant data, so their test runs without scene or module.
 */
#include "platform/krender/renderer_values.h"

#include "platform/host/host_core.h"
#include "platform/host/module.h"
#include "platform/host/paramblock.h"
#include "platform/krender/krender.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using KovaHost::HostCore;

struct RendererValues : ::testing::Test {
    void SetUp() override {
        HostCore::instance().resetScene();
        std::string error;
        ASSERT_NE(KovaHost::ModuleRegistry::instance().load(
                      std::string(KOVA_MODULES_DIR) + "/krender2020.so", error),
                  nullptr)
            << error;
    }
    void TearDown() override {
        // The scene is reset while the module is still loaded: a renderer whose code lives in the
        // module must be gone before unloadAll.
        HostCore::instance().resetScene();
        KovaHost::ModuleRegistry::instance().unloadAll();
    }
    // Null when there is no production renderer, so callers assert on the result before using it.
    static IParamBlock2* settings() {
        Renderer* r = HostCore::instance().GetProductionRenderer();
        return r ? static_cast<IParamBlock2*>(r->GetReference(0)) : nullptr;
    }
};

TEST_F(RendererValues, GpuClassFollowsTheProductionRenderer) {
    struct Case {
        Class_ID renderer;
        bool gpu;
    };
    // The GPU class comes twice, around the other one, so an answer remembered from the first
    // query would fail on a later row.
    const Case cases[] = {{KUtils::kProductionRendererGPUClassId, true},
                          {KUtils::kProductionRendererClassId, false},
                          {KUtils::kProductionRendererGPUClassId, true}};
    for (const Case& c : cases) {
        HostCore::instance().setRendererClass(c.renderer);
        Renderer* r = HostCore::instance().GetProductionRenderer();
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->ClassID(), c.renderer);
        EXPECT_EQ(KUtils::isProdRenderKovaGPU(), c.gpu);
    }
}

TEST_F(RendererValues, LocalSubdivisionsFollowTheSetting) {
    for (Class_ID id :
         {KUtils::kProductionRendererClassId, KUtils::kProductionRendererGPUClassId}) {
        HostCore::instance().setRendererClass(id);
        // Fetched anew for each class, because the block belongs to the renderer that is current
        // at the time.
        IParamBlock2* block = settings();
        ASSERT_NE(block, nullptr);
        const ParamID param =
            block->GetDesc()->IndextoID(block->GetDesc()->NameToIndex(u"useLocalSubdivs"));
        ASSERT_GE(param, 0);
        EXPECT_EQ(KUtils::getRendererDMCUseLocalSubdv(), 0); // the default
        ASSERT_TRUE(block->SetValue(param, 0, 1));
        EXPECT_EQ(KUtils::getRendererDMCUseLocalSubdv(), 1);
        EXPECT_FALSE(block->SetValue(param, 0, 2)); // a switch: 0 or 1
        // The refused 2 leaves the stored 1 in place.
        EXPECT_EQ(KUtils::getRendererDMCUseLocalSubdv(), 1);
        ASSERT_TRUE(block->SetValue(param, 0, 0));
        EXPECT_EQ(KUtils::getRendererDMCUseLocalSubdv(), 0);
    }
}

TEST(RendererShortcutTexts, NoMapOffOn) {
    EXPECT_EQ(std::u16string(KUtils::externShortcutTexts[KUtils::kShortcutNoMap]), u"");
    EXPECT_EQ(std::u16string(KUtils::externShortcutTexts[KUtils::kShortcutMapOff]), u"m");
    EXPECT_EQ(std::u16string(KUtils::externShortcutTexts[KUtils::kShortcutMapOn]), u"M");
}

} // namespace
