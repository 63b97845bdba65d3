// The viewport picture's custom items: a FixtureGpuBox covers the pixels the same box covers as
// a host mesh (perspective and ortho, a mirrored node too), is depth-tested against the meshes,
// and is the same picture for any thread count; the live items are all released after it.
#include "tools/kova/host/raster.h"

#include "platform/host/gpu_preview.h"
#include "platform/host/module.h"
#include "platform/host/testing.h"
#include "tools/kova/host/host_scene.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The shader gives each pixel one constant colour, read from c0 and c1 by register number, so the
// faces all look alike and a picture shows the footprint alone.
const char* kFlat = R"(float4 colour : register(c0);
float alpha : register(c1);
technique Flat { pass P0 { PixelShader = asm {
    ps_3_0
    mov r0.xyz, c0
    mov r0.w, c1.x
    mov oC0, r0
}; } }
)";

// Each test writes its own copy of the effect into the working directory and removes it by the
// same relative name. The process id in the name keeps test processes running side by side from
// deleting each other's file.
class GpuItems : public ::testing::Test {
protected:
    void SetUp() override {
        effect_ = "gpu_items_test_" + std::to_string(getpid()) + ".fx";
        std::ofstream(effect_) << kFlat;
    }
    void TearDown() override {
        unlink(effect_.c_str());
        KovaHost::ModuleRegistry::instance().unloadAll();
    }
    // Builds a scene of one view and returns that view drawn at time 0. view is one JSON object,
    // nodes a complete array. The build is checked with EXPECT because ASSERT needs a void
    // function; a build that gave no views returns the image undrawn.
    kovahost::Image draw(const std::string& view, const std::string& nodes) {
        kovahost::HostSceneOptions options;
        options.moduleFolders = {KOVA_MODULES_DIR};
        kovahost::HostSceneInfo info;
        std::string error;
        const std::string text =
            R"({"format": "kova-host-scene", "version": 1, "modules": ["hostfixture"],
                "views": [)" +
            view + R"(], "nodes": )" + nodes + "}";
        EXPECT_TRUE(kovahost::buildHostScene(text, "t.json", options, info, error)) << error;
        kovahost::Image image;
        if (info.views.empty()) {
            return image;
        }
        ViewExp v(info.views.at(0));
        kovahost::drawView(v, 0, image, nullptr);
        return image;
    }
    // extra lands inside params after the effect's closing quote, so it has to begin with a comma,
    // as in , "alpha": 0.5.
    std::string gpuBox(const std::string& name, const std::string& transform,
                       const std::string& extra = "") {
        return R"({"name": ")" + name + R"(", "transform": )" + transform +
               R"(, "object": {"class": "FixtureGpuBox", "params": {"size": [1, 1, 1],
               "colour": [1, 1, 1], "effect": ")" +
               effect_ + "\"" + extra + "}}}";
    }
    std::string effect_;
};

// i counts pixels, not bytes. An item drawn in exactly this grey would count as uncovered.
bool background(const kovahost::Image& im, size_t i) {
    return im.rgb[i * 3] == 40 && im.rgb[i * 3 + 1] == 40 && im.rgb[i * 3 + 2] == 40;
}

// Pixels covered by one picture and not the other, except those next to an edge of either.
int footprintDifference(const kovahost::Image& a, const kovahost::Image& b) {
    int differ = 0;
    // The border is skipped so that the 3 by 3 block around a pixel stays inside the picture. Both
    // pictures must have the same size, since b is indexed with a's width.
    for (int y = 1; y + 1 < a.height; ++y) {
        for (int x = 1; x + 1 < a.width; ++x) {
            const size_t i = size_t(y * a.width + x);
            if (background(a, i) == background(b, i)) {
                continue;
            }
            bool edge = false;
            for (int dy = -1; dy <= 1; ++dy) {
                for (int dx = -1; dx <= 1; ++dx) {
                    const size_t j = size_t((y + dy) * a.width + x + dx);
                    edge = edge || background(a, j) != background(a, i) ||
                           background(b, j) != background(b, i);
                }
            }
            // A pixel counts when its block is uniform in both pictures, so a mismatch has to fill
            // a whole 3 by 3 block. Outlines that are off by one pixel pass.
            differ += edge ? 0 : 1;
        }
    }
    return differ;
}

int covered(const kovahost::Image& im) {
    int n = 0;
    for (size_t i = 0; i < size_t(im.width * im.height); ++i) {
        n += background(im, i) ? 0 : 1;
    }
    return n;
}

TEST_F(GpuItems, FootprintMatchesTheHostMesh) {
    const std::string views[] = {
        R"({"name": "p", "projection": "perspective", "eye": [3, -4, 2.5], "target": [0, 0, 0],
            "fov": 50, "size": [96, 72]})",
        R"({"name": "o", "projection": "ortho", "eye": [3, -4, 2.5], "target": [0, 0, 0],
            "orthoWidth": 4, "size": [96, 72]})"};
    const long live = KovaHost::testing::gpuLiveObjects();
    for (const std::string& view : views) {
        const auto mesh = draw(view, R"([{"name": "m", "object": {"class": "FixtureBox",
                                           "params": {"glyph": false}}}])");
        // The item's box runs from 0 to 1 on each axis, so -0.5 centres it. The mirrored one below
        // needs +0.5 in x: 0.5 - 0 is 0.5 and 0.5 - 1 is -0.5, the same span.
        const auto gpu =
            draw(view, "[" + gpuBox("g", R"({"translate": [-0.5, -0.5, -0.5]})") + "]");
        EXPECT_GT(covered(mesh), 200) << view;
        EXPECT_EQ(footprintDifference(mesh, gpu), 0) << view;
        // Mirrored in x about the box's centre: the same footprint (the winding under a mirror
        // is checked face by face in the handles' own tests).
        const auto mirrored = draw(
            view,
            "[" + gpuBox("g", R"({"translate": [0.5, -0.5, -0.5], "scale": [-1, 1, 1]})") + "]");
        EXPECT_EQ(footprintDifference(mesh, mirrored), 0) << view;
        EXPECT_EQ(covered(mirrored), covered(gpu)) << view;
    }
    EXPECT_EQ(KovaHost::testing::gpuLiveObjects(), live);
}

TEST_F(GpuItems, DepthTestedAgainstTheMeshes) {
    const std::string view = R"({"name": "o", "projection": "ortho", "eye": [0, -10, 0],
        "orthoWidth": 4, "size": [40, 40]})";
    // A wall (wire colour blue) at y = 0; the white box in front of it or behind it.
    const std::string wall = R"({"name": "w", "object": {"class": "FixtureBox", "params":
        {"glyph": false, "width": 3, "length": 0.2, "height": 3}}, "wireColor": [0, 0, 255]})";
    const auto front =
        draw(view, "[" + wall + "," + gpuBox("g", R"({"translate": [-0.5, -2, -0.5]})") + "]");
    const auto behind =
        draw(view, "[" + wall + "," + gpuBox("g", R"({"translate": [-0.5, 2, -0.5]})") + "]");
    // Row 20, column 20 of 40 is pixel 820, byte 2460. The eye is at y = -10, so the box from y =
    // -2 to -1 hides the wall and the one from 2 to 3 is hidden. Red tells them apart: 255 in
    // white, 0 in the wall's blue.
    const size_t centre = size_t(20 * 40 + 20) * 3;
    EXPECT_EQ(front.rgb[centre], 255);
    EXPECT_EQ(behind.rgb[centre], 0);
    EXPECT_EQ(behind.rgb[centre + 2], 255);
}

TEST_F(GpuItems, SamePictureForAnyThreadCount) {
    const std::string view = R"({"name": "p", "projection": "perspective", "eye": [3, -4, 2.5],
        "target": [0, 0, 0], "fov": 50, "size": [64, 48]})";
    const std::string nodes =
        "[" +
        gpuBox("g", R"({"translate": [-0.5, -0.5, -0.5]})", R"(, "alpha": 0.5, "blend": true)") +
        "]";
    KovaHost::gpu::setThreads(1);
    const auto one = draw(view, nodes);
    // Half-transparent faces that overlap blend in order, so a split of the work that changed the
    // order would change bytes. The count is put back to 1 for the draws of later tests.
    KovaHost::gpu::setThreads(7);
    const auto seven = draw(view, nodes);
    KovaHost::gpu::setThreads(1);
    EXPECT_GT(covered(one), 100);
    EXPECT_EQ(one.rgb, seven.rgb);
}

} // namespace
