/*
 * Builds small JSON scenes of fixture boxes, looks at them through a front orthographic view of
 * 160 x 120 pixels, and checks the pixels drawn or the node names hit. Both fixtures take the same
 * path: buildHostScene loads the module and fills the scene, then the first view it returns is
 * wrapped in a ViewExp for drawView or HitTest. The nodes and modules live in process-wide
 * singletons, so each fixture unloads the modules after its test.
 */
#include "tools/kova/host/raster.h"

#include "platform/host/host_core.h"
#include "platform/host/module.h"
#include "tools/kova/host/host_scene.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cmath>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The picture read back through libpng's own reader.
std::vector<uint8_t> decode(const std::string& path, int& w, int& h) {
    // libpng's simplified reader needs the struct zeroed and its version set before the first
    // call.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    EXPECT_TRUE(png_image_begin_read_from_file(&image, path.c_str()));
    // Set after the begin call, which fills in the file's own format. PNG_IMAGE_SIZE then counts 3
    // bytes a pixel: 160 x 120 gives 57600.
    image.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
    EXPECT_TRUE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr));
    w = int(image.width);
    h = int(image.height);
    return pixels;
}

class Raster : public ::testing::Test {
protected:
    // Runs after the test body has returned, so its local info and view are gone before the
    // modules are unloaded.
    void TearDown() override { KovaHost::ModuleRegistry::instance().unloadAll(); }
    // Takes the nodes as the text of a JSON array and sets it into a fixed scene. The view spans 8
    // units over 160 pixels, which gives 20 pixels a unit with the origin at pixel (80, 60).
    kovahost::HostSceneInfo build(const std::string& nodes) {
        kovahost::HostSceneOptions options;
        options.moduleFolders = {KOVA_MODULES_DIR};
        kovahost::HostSceneInfo info;
        std::string error;
        const std::string text =
            R"({"format": "kova-host-scene", "version": 1, "modules": ["hostfixture"],
                "views": [{"name": "front", "projection": "ortho", "eye": [0, -10, 0],
                           "orthoWidth": 8, "size": [160, 120]}], "nodes": )" +
            nodes + "}";
        EXPECT_TRUE(kovahost::buildHostScene(text, "t.json", options, info, error)) << error;
        return info;
    }
};

TEST_F(Raster, TheFrontBoxCoversThePixelsOfTheCameraModel) {
    // The second box is 5 units farther from the eye at y = -10. An orthographic view puts it on
    // the same pixels, so blue would show if depth were ignored. The glyphs are off to keep lines
    // from covering the faces.
    const auto info = build(R"([{"name": "box", "object": {"class": "FixtureBox",
                                  "params": {"glyph": false}}, "wireColor": [200, 100, 50]},
                                {"name": "behind", "transform": {"translate": [0, 5, 0]},
                                  "object": {"class": "FixtureBox", "params": {"glyph": false}},
                                  "wireColor": [0, 0, 255]}])");
    ViewExp view(info.views.at(0));
    kovahost::Image image;
    kovahost::drawView(view, 0, image, nullptr);
    // The process id keeps test processes that share a working folder from overwriting each
    // other's picture.
    const std::string path = "raster_test_" + std::to_string(getpid()) + ".png";
    std::string error;
    ASSERT_TRUE(kovahost::writePng(path, image, error)) << error;
    int w = 0, h = 0;
    const std::vector<uint8_t> px = decode(path, w, h);
    // Removed before the size checks, since a failing ASSERT returns at once and would leave the
    // file behind.
    unlink(path.c_str());
    ASSERT_EQ(w, 160);
    ASSERT_EQ(h, 120);
    // 20 pixels a unit: the unit box covers the pixel centres in (70, 90) x (50, 70). The front
    // face looks straight at the camera, so it shows the wire colour itself; the box behind is
    // hidden by the z-buffer.
    int inside = 0;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const uint8_t* p = &px[size_t(y * w + x) * 3];
            const bool in = x >= 70 && x < 90 && y >= 50 && y < 70;
            if (in) {
                ++inside;
                EXPECT_EQ(p[0], 200) << x << "," << y;
                EXPECT_EQ(p[1], 100);
                EXPECT_EQ(p[2], 50);
            } else {
                // ASSERT ends the test at the first wrong background pixel; otherwise a shifted
                // picture could report thousands.
                ASSERT_EQ(p[0], 40) << x << "," << y;
                ASSERT_EQ(p[1], 40);
                ASSERT_EQ(p[2], 40);
            }
        }
    }
    EXPECT_EQ(inside, 400);
}

TEST_F(Raster, TheGlyphIsDrawnInTheWireColourOnTop) {
    const auto info = build(
        R"([{"name": "box", "object": {"class": "FixtureBox"}, "wireColor": [10, 220, 30]}])");
    ViewExp view(info.views.at(0));
    kovahost::Image image;
    kovahost::drawView(view, 0, image, nullptr);
    // The x axis segment runs from the centre (80, 60) to 1.5 units right (110, 60).
    for (int x : {95, 100, 105}) {
        // These columns lie right of the box, which ends at x = 89, so the wire colour here can
        // come only from the glyph's line.
        const uint8_t* p = &image.rgb[size_t(60 * 160 + x) * 3];
        EXPECT_EQ(p[0], 10) << x;
        EXPECT_EQ(p[1], 220) << x;
        EXPECT_EQ(p[2], 30) << x;
    }
    // Two rows below the axis the background must remain, which shows that the line is thin.
    const uint8_t* off = &image.rgb[size_t(62 * 160 + 100) * 3];
    EXPECT_EQ(off[0], 40);
}

} // namespace

namespace {

class Picks : public ::testing::Test {
protected:
    void TearDown() override { KovaHost::ModuleRegistry::instance().unloadAll(); }
    // Each node's HitTest at (x, y) with a point region of 4 pixels, as the host asks.
    std::vector<std::string> pick(const std::string& scene, int x, int y) {
        kovahost::HostSceneOptions options;
        options.moduleFolders = {KOVA_MODULES_DIR};
        kovahost::HostSceneInfo info;
        std::string error;
        EXPECT_TRUE(kovahost::buildHostScene(scene, "t.json", options, info, error)) << error;
        ViewExp view(info.views.at(0));
        std::vector<std::string> hits;
        // The nodes come from the host core, not from info. One test builds several scenes before
        // TearDown and expects a single "box", so each build has to replace the nodes of the one
        // before.
        for (INode* n : KovaHost::HostCore::instance().nodes()) {
            IPoint2 p(x, y);
            if (n->GetObjectRef()->HitTest(0, n, POINT_RGN, TRUE, 0, &p, &view)) {
                hits.push_back(KovaHost::toUtf8(n->GetName()));
            }
        }
        return hits;
    }
    // retained is a setting of the view, glyph a parameter of the box; the two together decide
    // what HitTest can find.
    static std::string scene(bool retained, bool glyph) {
        return std::string(
                   R"({"format": "kova-host-scene", "version": 1, "modules": ["hostfixture"],
            "views": [{"name": "front", "projection": "ortho", "eye": [0, -10, 0],
                       "orthoWidth": 8, "size": [160, 120], "retainedMode": )") +
               (retained ? "true" : "false") +
               R"(}], "nodes": [{"name": "box", "object": {"class": "FixtureBox",
                   "params": {"glyph": )" +
               (glyph ? "true" : "false") + "}}}]}";
    }
};

TEST_F(Picks, TheMeshOutsideRetainedModeAndTheGlyphWithin) {
    using V = std::vector<std::string>;
    // The box's centre: through the mesh outside retained mode, through the glyph within.
    EXPECT_EQ(pick(scene(false, false), 80, 60), V{"box"});
    EXPECT_EQ(pick(scene(true, true), 80, 60), V{"box"});
    EXPECT_EQ(pick(scene(true, false), 80, 60), V{}); // glyph off, retained: nothing
    // The x axis of the glyph runs along row 60 to x = 110: 3 pixels off hits, 6 misses.
    EXPECT_EQ(pick(scene(true, true), 100, 63), V{"box"});
    EXPECT_EQ(pick(scene(true, true), 100, 66), V{});
}

} // namespace
