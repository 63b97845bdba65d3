// The fixture's "Fixture View" in a scene's extendedViews: made before the actions, its pixels
// red with the blue child composited at (10, 10), a second view refused by CanCreate, clicks
// reaching the host's record, and the window destroyed with the scene.
#include "platform/host/host_core.h"
#include "platform/host/module.h"
#include "platform/host/view_window.h"
#include "platform/os/win32/window.h"
#include "platform/os/win32/window_class.h"
#include "tools/kova/host/host_scene.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The registry is one per process, so what a scene loads outlives the test body. TearDown also
// runs after a failed ASSERT has returned early, which leaves the next test an unloaded registry.
class FixtureViews : public ::testing::Test {
protected:
    void TearDown() override { KovaHost::ModuleRegistry::instance().unloadAll(); }
    bool build(const std::string& views, std::string& error) {
        kovahost::HostSceneOptions options;
        options.moduleFolders = {KOVA_MODULES_DIR};
        kovahost::HostSceneInfo info;
        // views goes into the scene text as raw JSON, so it has to be a complete array with its
        // brackets.
        const std::string text = R"({"format": "kova-host-scene", "version": 1,
            "modules": ["hostfixture"], "extendedViews": )" +
                                 views + "}";
        return kovahost::buildHostScene(text, "t.json", options, info, error);
    }
};

TEST_F(FixtureViews, PixelsAreTheViewWithItsChildComposited) {
    std::string error;
    ASSERT_TRUE(build(R"([{"name": "Fixture View", "size": [40, 36]}])", error)) << error;
    KovaHost::HostCore::instance().RedrawViews(0);
    KovaHost::ViewPixels px;
    ASSERT_TRUE(KovaHost::extendedViewPixels("Fixture View", px));
    ASSERT_EQ(px.width, 40);
    ASSERT_EQ(px.height, 36);
    for (int y = 0; y < 36; ++y) {
        for (int x = 0; x < 40; ++x) {
            // The child is 20 by 20 with its far edges excluded: x = 29 is still child, x = 30 is
            // the view again. The margins differ, 10 pixels on the right and 6 below, so swapped
            // axes would show.
            const bool child = x >= 10 && x < 30 && y >= 10 && y < 30;
            // Colours hold red in the low byte, so 0xFF0000 is the child's blue and 0x0000FF the
            // view's red.
            ASSERT_EQ(px.pixels[size_t(y) * 40 + size_t(x)], child ? 0xFF0000u : 0x0000FFu)
                << x << "," << y;
        }
    }
}

TEST_F(FixtureViews, ClicksReachTheHostAndTheWindowGoesWithTheScene) {
    std::string error;
    ASSERT_TRUE(build(R"([{"name": "Fixture View", "size": [40, 36]}])", error)) << error;
    ASSERT_EQ(KovaHost::extendedViews().size(), 1u);
    // The handle is copied out first because the list is empty once the modules are unloaded, and
    // isWindow is asked after that.
    const HWND window = KovaHost::extendedViews()[0].window;
    KovaOS::sendMessage(window, KovaOS::WM_LBUTTONDOWN, 0, LPARAM(KovaOS::makeWParam(5, 6)));
    KovaOS::sendMessage(window, KovaOS::WM_RBUTTONDOWN, 0, LPARAM(KovaOS::makeWParam(7, 8)));
    EXPECT_EQ(KovaHost::extendedViewCalls(),
              (std::vector<std::string>{"MakeExtendedViewActive", "PutUpViewMenu 7,8"}));
    KovaHost::ModuleRegistry::instance().unloadAll();
    EXPECT_FALSE(KovaOS::isWindow(window));
    EXPECT_TRUE(KovaHost::extendedViews().empty());
}

TEST_F(FixtureViews, BadViewsAreSceneErrorsNamingThem) {
    struct Case {
        const char* views;
        const char* error;
    } cases[] = {
        {R"([{"name": "Fixture View", "size": [8, 8]}, {"name": "Fixture View", "size": [8, 8]}])",
         "extended view \"Fixture View\": the view window cannot make another view"},
        {R"([{"name": "Elsewhere", "size": [8, 8]}])",
         "extended view \"Elsewhere\": no view window of this name is registered"},
        {R"([{"name": "Fixture View", "size": [0, 8]}])", "each 1 to 8192"},
        {R"([{"name": "Fixture View", "size": [8, 9000]}])", "each 1 to 8192"},
        {R"([{"name": "Fixture View"}])", "expected \"name\" and \"size\""},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(build(c.views, error)) << c.views;
        // The expected text needs to be just a part of the message, which lets one wording serve
        // both size cases.
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        // The first case fails at its second entry, when one view may already stand. Unloading
        // between the cases keeps that view from refusing the next "Fixture View".
        KovaHost::ModuleRegistry::instance().unloadAll();
        EXPECT_TRUE(KovaHost::extendedViews().empty());
    }
}

} // namespace
