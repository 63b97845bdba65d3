/*
 * Tests the table of render callbacks and the bridge functions that stand in front of them. One
 * test installs the table and compares its slots with function addresses, with and without host
 * utilities present. The other runs the bridges under several renderer class ids and expects a
 * real result only for the two that isKovaRendererCurrent accepts. The bridges read the current
 * renderer from the HostCore singleton, so the scene is reset and a renderer made before they are
 * called, and the production class is put back at the end.
 */
#include "fluid/render/atmos.h"
#include "fluid/render/render_hooks.h"

#include "fluid/render/fire_lights_max.h"
#include "fluid/render/host_volume_shader.h"
#include "fluid/render/render_objects.h"
#include "fluid/render/testing/fake_host_utilities.h"
#include "fluid/render/testing/fake_render_params.h"
#include "fluid/render/testing/renderer_classes.h"
#include "platform/host/host_core.h"

#include <gtest/gtest.h>

namespace {

using namespace TrnRender;

TEST(RenderHookTable, EachCallbackAtItsIndex) {
    RenderHookTable table;
    // The non-null filler makes the null checks below meaningful: an empty slot must be written as
    // null by installRenderHooks, not merely skipped.
    table.fill(reinterpret_cast<RenderHookFn>(&isKovaRendererCurrent)); // overwritten
    installRenderHooks(table);
    auto at = [&](int i) { return reinterpret_cast<void*>(table[size_t(i)]); };
    EXPECT_EQ(at(0), reinterpret_cast<void*>(&newFireLightsDesc));
    EXPECT_EQ(at(1), reinterpret_cast<void*>(&newHostVolumeShader));
    EXPECT_EQ(at(2), reinterpret_cast<void*>(&deleteHostVolumeShader));
    EXPECT_EQ(at(3), reinterpret_cast<void*>(&deleteVolumeShader));
    EXPECT_EQ(at(4), reinterpret_cast<void*>(&getRenderObject));
    EXPECT_EQ(at(5), reinterpret_cast<void*>(&freeRenderObject));
    EXPECT_EQ(at(8), reinterpret_cast<void*>(&getNodeMoblurInterval));
    EXPECT_EQ(at(9), reinterpret_cast<void*>(&getRenderNodeTM));
    EXPECT_EQ(at(10), reinterpret_cast<void*>(&warnTransparencyLevels));
    EXPECT_EQ(at(11), reinterpret_cast<void*>(&shadeAtmosphereKova));
    EXPECT_EQ(at(13), reinterpret_cast<void*>(&resolveAssetPath));
    EXPECT_EQ(at(14), reinterpret_cast<void*>(&getShadeContextThreadIndex));
    EXPECT_EQ(at(15), reinterpret_cast<void*>(&getShadeContextTime));
    EXPECT_EQ(at(17), reinterpret_cast<void*>(&getProgressHelper));
    // Always empty; the mesher's camera entry comes with the installed host utilities.
    for (int i : {6, 7, 12, 16}) {
        EXPECT_EQ(at(i), nullptr) << "entry " << i;
    }
    renderTesting::FakeHostUtilities utilities;
    // Slot 16 is decided when the table is installed, so a second install is needed once the fake
    // utilities exist.
    installRenderHooks(table);
    EXPECT_EQ(at(16), reinterpret_cast<void*>(&renderTesting::fakeMesherCamera));
}

TEST(RenderHookBridges, OnlyForTheKovaRenderers) {
    // The ids count as a pair: rows three and four mix the halves of the two accepted ids, so a
    // check of one half alone would fail here.
    struct Case {
        Class_ID renderer;
        bool kova;
    } cases[] = {
        {Class_ID(0x73bab286, 0x77f8fd0c), true},  {Class_ID(0x698a4b98, 0x4edd05f5), true},
        {Class_ID(0x73bab286, 0x4edd05f5), false}, {Class_ID(0x698a4b98, 0x77f8fd0c), false},
        {Class_ID(0x12345678, 0x1), false},
    };
    renderModuleAttach();
    renderTesting::FakeRenderParams params;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << std::hex << c.renderer.PartA() << "," << c.renderer.PartB());
        KovaHost::HostCore::instance().resetScene();
        renderTesting::useRendererClass(c.renderer);
        EXPECT_EQ(isKovaRendererCurrent(), c.kova);
        // Without a renderer made, the check answers no and makes none.
        KovaHost::HostCore::instance().resetScene();
        // Choosing a class does not make a renderer; the null result two lines down shows that the
        // check did not make one either.
        KovaHost::HostCore::instance().setRendererClass(c.renderer);
        EXPECT_FALSE(isKovaRendererCurrent());
        EXPECT_EQ(KovaHost::HostCore::instance().GetCurrentRenderer(false), nullptr);
        renderTesting::useRendererClass(c.renderer);
        IVolumeShader3dsMax* shader = bridgeNewHostVolumeShader(nullptr, &params);
        EXPECT_EQ(shader != nullptr, c.kova);
        // For the other renderers the shader is null here, so the delete bridge has to accept
        // null.
        bridgeDeleteHostVolumeShader(shader);
        RendComponentRenderState component;
        EXPECT_EQ(bridgeGetRenderObject(&component) != nullptr, c.kova);
        // Runs even when no render object was made; the component's pointer must end up null in
        // both cases.
        bridgeFreeRenderObject(&component);
        EXPECT_EQ(component.renderObject, nullptr);
        EXPECT_EQ(bridgeProgressHelper() != nullptr, c.kova);
        TimeValue s = 0, e = 0;
        bool flag = false, result = true;
        EXPECT_EQ(bridgeNodeMoblurInterval(100, nullptr, &s, &e, &flag, &result), c.kova);
        Matrix3 m;
        EXPECT_EQ(bridgeRenderNodeTM(nullptr, 0, &m), c.kova);
        auto* lights = static_cast<FireLightDescriptor*>(bridgeNewFireLightsDesc(nullptr, nullptr));
        EXPECT_EQ(lights != nullptr, c.kova);
        if (lights) {
            lights->hostDescriptor()->DeleteThis();
        }
    }
    // HostCore outlives this test, so the hooks are detached and the production renderer class is
    // restored for whatever runs next.
    renderModuleDetach();
    KovaHost::HostCore::instance().resetScene();
    renderTesting::useRendererClass(KUtils::kProductionRendererClassId);
}

} // namespace
