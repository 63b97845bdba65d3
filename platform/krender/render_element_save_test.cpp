// The light-select element as a MaxRenderElement: its effect name and super class through a
// saved scene.
#include "platform/krender/krender.h"

#include "platform/host/custattrib.h"
#include "platform/host/host_core.h"
#include "platform/host/module.h"
#include "platform/host/scene_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using KovaHost::HostCore;

TEST(RenderElementSave, TheEffectNameSurvivesASavedScene) {
    HostCore& core = HostCore::instance();
    core.resetScene();
    std::string error;
    // The element's class comes from this module, so it has to be loaded before CreateInstance can
    // make one.
    ASSERT_NE(KovaHost::ModuleRegistry::instance().load(
                  std::string(KOVA_MODULES_DIR) + "/krender2020.so", error),
              nullptr)
        << error;
    auto* e = static_cast<IRenderElement*>(
        core.CreateInstance(RENDER_ELEMENT_CLASS_ID, KUtils::kLightSelectElementClassId));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->SuperClassID(), 0x1150u);
    // The effect name is a field of MaxRenderElement, not reachable through the IRenderElement
    // pointer.
    auto* base = dynamic_cast<MaxRenderElement*>(e);
    ASSERT_NE(base, nullptr);
    base->name = MSTR(u"Light select fx");
    ASSERT_TRUE(core.GetRenderElementMgr(RS_Production)->AddRenderElement(e));
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(KovaHost::saveScene(bytes, error)) << error;
    // Clears the scene so that an element found after loading can only have come from the saved
    // bytes.
    core.resetScene();
    ASSERT_TRUE(KovaHost::loadScene(bytes, {KOVA_MODULES_DIR}, error)) << error;
    IRenderElementMgr* mgr = core.GetRenderElementMgr(RS_Production);
    ASSERT_EQ(mgr->NumRenderElements(), 1);
    // A new object, so the old pointers e and base are not used past the reset.
    auto* back = dynamic_cast<MaxRenderElement*>(mgr->GetRenderElement(0));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->name, MSTR(u"Light select fx"));
    // The scene goes before the modules, because the element's code lives in the module being
    // unloaded.
    core.resetScene();
    KovaHost::ModuleRegistry::instance().unloadAll();
}

} // namespace
