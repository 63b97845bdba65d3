/*
 * Checks what a curve editor paints by comparing recorded drawing calls and pixels. A test sets up
 * a curve, a view or a mouse gesture, redraws, and then looks at two surfaces: the window's, which
 * receives a finished copy, and the editor's memory context, whose text lines list the calls in
 * the order they were made. Sequences are matched with std::search, so the calls must be adjacent
 * as well as in order. The last test covers how long that memory context lives.
 */
#include "fluid/ui/curve_control.h"
#include "fluid/ui/curve_control_testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace TRNGUI {
namespace {

using testing::DiagramFixture;
using testing::sampleCurve;

int countLines(const std::vector<std::string>& lines, const std::string& prefix) {
    return int(std::count_if(lines.begin(), lines.end(),
                             [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

bool has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

struct PaintTest : ::testing::Test {
    DiagramFixture f;
    void SetUp() override { f.setCurve(sampleCurve()); }
    SoftPaintStruct& paint() {
        f.editor().Redraw(nullptr);
        SoftPaintStruct* s = f.handler.screen(&f.editor());
        EXPECT_NE(s, nullptr);
        return *s;
    }
};

TEST_F(PaintTest, KeysHandlesAndTheirColours) {
    f.curve().selected[4] = true;
    SoftPaintStruct& screen = paint();
    const auto& ops = screen.lines; // what reached the window: the memory context's copy
    // All shapes go to the memory context first, so the window sees a single copy and no
    // half-drawn state.
    EXPECT_EQ(ops, std::vector<std::string>{"blit"});
    // Key 4 (0.9f = 0.89999998, 0.8f) selected at pixel (359, 39); key 0 (0.1, 0.2) at
    // (40, 159); the in-handle (0.3, 0.5) at (120, 100), the smooth key (0.5, 0.5) at (200, 100).
    EXPECT_EQ(screen.pixel(359, 39), 0xFA0B76);
    EXPECT_EQ(screen.pixel(40, 159), 0xA0A0A0);
    // Half way between the handle at x 120 and its key at x 200.
    EXPECT_EQ(screen.pixel(160, 100), 0xA0A0A0); // on the handle's line to its key

    // The calls on the memory context, in order: the raster, then per point.
    const SoftPaintStruct* mem = dynamic_cast<SoftPaintStruct*>(f.editor().memoryPaint);
    ASSERT_NE(mem, nullptr);
    const std::vector<std::string>& m = mem->lines;
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(m[0], "rgb 0 0 400 200");
    // The line comes before the circle, so the handle's disc covers the line's end. Handles have
    // radius 4, keys radius 6.
    const std::vector<std::string> handle = {"brush 0xa0a0a0",       "pen 0xa0a0a0 1",
                                             "line 120 100 200 100", "brush 0xa0a0a0",
                                             "pen 0xa0a0a0 1",       "circle 120 100 4"};
    auto at = std::search(m.begin(), m.end(), handle.begin(), handle.end());
    EXPECT_NE(at, m.end());
    EXPECT_TRUE(has(m, "circle 200 100 6"));
    const std::vector<std::string> selected = {"brush 0xfa0b76", "pen 0xfa0b76 1",
                                               "circle 359 39 6"};
    EXPECT_NE(std::search(m.begin(), m.end(), selected.begin(), selected.end()), m.end());
    // The two "0" labels of strength 1 in the text colour.
    EXPECT_TRUE(has(m, "fontParams 8 0 0 0 Arial"));
    EXPECT_TRUE(has(m, "text 0 0 0 0x000000 0"));
    EXPECT_TRUE(has(m, "text 0 200 0 0x000000 0"));
}

TEST_F(PaintTest, RubberBandAndScaleBox) {
    f.editor().OnLButtonDown(10, 10, 0, 0);
    f.editor().OnMouseMove(50, 30, 0, 0);
    paint();
    const auto* mem = dynamic_cast<SoftPaintStruct*>(f.editor().memoryPaint);
    ASSERT_NE(mem, nullptr);
    const std::vector<std::string> band = {"brush 0xc0c0c0",   "pen 0xc0c0c0 1",
                                           "line 10 10 50 10", "line 50 10 50 30",
                                           "line 50 30 10 30", "line 10 30 10 10"};
    // The button is still down here; the band is painted only during the gesture, so the release
    // has to come after this check.
    EXPECT_NE(std::search(mem->lines.begin(), mem->lines.end(), band.begin(), band.end()),
              mem->lines.end());
    f.editor().OnLButtonUp(50, 30, 0, 0);

    f.curve().selected[0] = true;
    f.curve().selected[4] = true;
    f.editor().OnCommand(10001, -1);
    paint();
    // Keys at (40, 159) and (359, 39) enlarged by 6: (34, 33) .. (365, 165).
    const std::vector<std::string> box = {"line 34 33 365 33",   "line 365 33 365 165",
                                          "line 365 165 34 165", "line 34 165 34 33",
                                          "circle 29 170 5",     "circle 370 28 5"};
    // The circles of radius 5 are centred 5 pixels outside two opposite corners: (34 - 5, 165 + 5)
    // and (365 + 5, 33 - 5).
    EXPECT_NE(std::search(mem->lines.begin(), mem->lines.end(), box.begin(), box.end()),
              mem->lines.end());
}

TEST_F(PaintTest, GridLabelsFadeWithTheirStrength) {
    // 100 x 100 pixels over 0..10: the line at 5 has level 50, spacing p = 50 pixels, strength
    // trunc(49 / 2) / 255 = 24 / 255, text weight 8 * 24 / 255 - 0.25 = 0.50294; between the
    // background 0x60 and black: trunc(96 - 96 * 0.50294) = 47 = 0x2f.
    DiagramFixture small;
    // Resizing the editor rescales the view, so the size must be set before the view.
    small.control->SizeMove(0, 0, 100, 125, 0);
    small.control->view = {5.0f, 5.0f, 10.0f, 10.0f};
    small.editor().Redraw(nullptr);
    const auto* mem = dynamic_cast<SoftPaintStruct*>(small.editor().memoryPaint);
    ASSERT_NE(mem, nullptr);
    bool found = false;
    for (const std::string& l : mem->lines) {
        // The prefix "text 53 0 0 " is 12 characters long, so the colour starts at index 12. The
        // line at 5 is at pixel 50, and its label may begin 3 or 4 pixels to the right.
        if ((l.rfind("text 53 0 0 ", 0) == 0 || l.rfind("text 54 0 0 ", 0) == 0) && l.size() > 12 &&
            l.substr(l.size() - 2) == " 5") {
            EXPECT_EQ(l.substr(12), "0x2f2f2f 5");
            found = true;
        }
    }
    // Without this flag the test would pass when no label matched at all.
    EXPECT_TRUE(found);
}

TEST_F(PaintTest, InactiveAndExpandedEditors) {
    f.control->Enable(false);
    f.control->view = {3.0f, 4.0f, 5.0f, 6.0f};
    // Painting an inactive editor replaces the odd view set above with its own, centred on x = 0
    // and 2 wide and high.
    SoftPaintStruct& screen = paint();
    EXPECT_FLOAT_EQ(f.control->view.cx, 0.0f);
    EXPECT_FLOAT_EQ(f.control->view.width, 2.0f);
    EXPECT_FLOAT_EQ(f.control->view.height, 2.0f);
    const auto* mem = dynamic_cast<SoftPaintStruct*>(f.editor().memoryPaint);
    ASSERT_NE(mem, nullptr);
    EXPECT_TRUE(has(mem->lines, "fontParams 40 0 0 2 Arial"));
    EXPECT_TRUE(has(mem->lines, "text 200 94 3 0x9f9f9f Inactive"));
    EXPECT_EQ(countLines(mem->lines, "text 0 0 0"), 0); // no labels
    paint();
    // Mostly the inactive background (faint grid lines aside).
    const std::vector<uint8_t>& bytes = screen.bytes();
    int dark = 0;
    // Three bytes make one pixel. Adding to i, not subtracting from the unsigned size, keeps the
    // bound right for an empty buffer.
    for (size_t i = 0; i + 2 < bytes.size(); i += 3) {
        dark += bytes[i] == 0x40 && bytes[i + 1] == 0x40 && bytes[i + 2] == 0x40;
    }
    EXPECT_GT(dark, 400 * 200 / 2);
}

TEST_F(PaintTest, TheMemoryContextLivesFromPaintToPaint) {
    paint();
    paint();
    EXPECT_EQ(countLines(f.handler.lines(), "newMemoryPaintStruct"), 1);
    // A resize drops the context at once; the next paint makes one of the new size. A pointer to
    // the old context must not be used after this.
    f.editor().SizeMove(0, 0, 300, 200, 0);
    EXPECT_EQ(f.handler.memoryContexts, 0);
    paint();
    EXPECT_EQ(countLines(f.handler.lines(), "newMemoryPaintStruct 300 200"), 1);
    EXPECT_EQ(f.handler.memoryContexts, 1);
    // The handler outlives the control, so it can still report that the context was released.
    f.control.reset();
    EXPECT_EQ(f.handler.memoryContexts, 0);
}

} // namespace
} // namespace TRNGUI
