/*
 * Checks the view arithmetic and the child layout against hand-worked numbers, without any window.
 * The clamp cases run through one table, while the fit tests fill a FitBox and pass it to fitView,
 * mostly with open limits so that clamping does not hide the fitted size. Pixel results are
 * integers and must match exactly.
 */
#include "fluid/ui/diagram_view.h"

#include <gtest/gtest.h>

namespace TRNGUI {
namespace {

TEST(DiagramView, SettingsDefaults) {
    const DiagramSettings s;
    EXPECT_EQ(s.selectedKeyColor, 0xFA0B76);
    EXPECT_EQ(s.rangeBandColor, 0x5E8E84);
    EXPECT_EQ(s.viewLimits[2], FLT_MAX);
    // Low above high is the state for no data range: addRange skips it because high > low fails.
    EXPECT_EQ(s.dataRangeLow, FLT_MAX);
    EXPECT_EQ(s.dataRangeHigh, -FLT_MAX);
    EXPECT_EQ(s.expandedWidth, 1024);
    EXPECT_EQ(s.expandedX, -1);
}

TEST(DiagramView, PixelMapping) {
    const DiagramView v{1.0f, 0.5f, 2.0f, 1.0f}; // x 0..2, y 0..1
    EXPECT_FLOAT_EQ(v.xAtColumn(0, 100), 0.0f);
    EXPECT_FLOAT_EQ(v.xAtColumn(50, 100), 1.0f);
    EXPECT_EQ(v.rowOfValue(1.0f, 100), 0);
    EXPECT_EQ(v.rowOfValue(0.0f, 100), 100);
    EXPECT_EQ(v.rowOfValue(0.25f, 100), 75);
}

TEST(DiagramView, Clamp) {
    struct Case {
        const char* name;
        DiagramView in;
        float limits[4];
        DiagramView out;
    };
    // Off the left side, -1.25..-0.75 moves by 1.25 to 0..0.5, centre 0.25. With y limits
    // -0.1..1.1 the view -0.5..1.5 is shifted to -0.9..1.1, then to -0.1..1.9, and cut to height
    // 1.2.
    const Case cases[] = {
        {"inside", {0.5f, 0.5f, 0.5f, 0.5f}, {0, 0, 1, 1}, {0.5f, 0.5f, 0.5f, 0.5f}},
        {"off the right side: shifted",
         {1.0f, 0.5f, 0.5f, 0.5f},
         {0, 0, 1, 1},
         {0.75f, 0.5f, 0.5f, 0.5f}},
        {"off the left side: shifted",
         {-1.0f, 0.5f, 0.5f, 0.5f},
         {0, 0, 1, 1},
         {0.25f, 0.5f, 0.5f, 0.5f}},
        {"below: shifted up", {0.5f, -2.0f, 0.5f, 0.5f}, {0, 0, 1, 1}, {0.5f, 0.25f, 0.5f, 0.5f}},
        {"larger than the box: the box",
         {3.0f, -1.0f, 10.0f, 4.0f},
         {0, 0, 1, 1},
         {0.5f, 0.5f, 1.0f, 1.0f}},
        {"unbounded",
         {7.0f, -3.0f, 2.0f, 2.0f},
         {-FLT_MAX, -FLT_MAX, FLT_MAX, FLT_MAX},
         {7.0f, -3.0f, 2.0f, 2.0f}},
        {"y limits -0.1 to 1.1",
         {0.5f, 0.5f, 1.0f, 2.0f},
         {-FLT_MAX, -0.1f, FLT_MAX, 1.1f},
         {0.5f, 0.5f, 1.0f, 1.2f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DiagramView v = clampView(c.in, c.limits);
        EXPECT_FLOAT_EQ(v.cx, c.out.cx);
        EXPECT_FLOAT_EQ(v.cy, c.out.cy);
        EXPECT_FLOAT_EQ(v.width, c.out.width);
        EXPECT_FLOAT_EQ(v.height, c.out.height);
    }
}

TEST(DiagramView, Fit) {
    const float open[4] = {-FLT_MAX, -FLT_MAX, FLT_MAX, FLT_MAX};
    const DiagramView start{3.0f, 4.0f, 2.0f, 5.0f};
    FitBox empty;
    empty.addRange(0.0f, 10.0f); // a data range alone is no item
    const DiagramView same = fitView(start, empty, open);
    // Exact comparison holds because the view is returned before any arithmetic.
    EXPECT_EQ(same.cx, 3.0f);
    EXPECT_EQ(same.width, 2.0f);

    FitBox one;
    one.addPoint(0.25f, 0.75f); // one key: centred, size kept
    const DiagramView centred = fitView(start, one, open);
    EXPECT_FLOAT_EQ(centred.cx, 0.25f);
    EXPECT_FLOAT_EQ(centred.cy, 0.75f);
    // A single point has extent 0, not above 1e-6, so the start's 2 and 5 stay.
    EXPECT_FLOAT_EQ(centred.width, 2.0f);
    EXPECT_FLOAT_EQ(centred.height, 5.0f);

    FitBox unit;
    unit.addPoint(0.0f, 0.0f);
    unit.addPoint(1.0f, 1.0f);
    const DiagramView fitted = fitView(start, unit, open);
    EXPECT_FLOAT_EQ(fitted.cx, 0.5f);
    EXPECT_FLOAT_EQ(fitted.cy, 0.5f);
    EXPECT_FLOAT_EQ(fitted.width, 1.15f);
    EXPECT_FLOAT_EQ(fitted.height, 1.15f);

    // Keys at the ends of the float range: an extent past the float range keeps the size, the
    // centre stays finite.
    FitBox extreme;
    // The extent 6e38 overflows to infinity and the finite test rejects it; the halves -1.5e38 and
    // 1.5e38 still add up to 0. The height is fitted as usual: 1.15 * 2 = 2.3.
    extreme.addPoint(-3e38f, -1.0f);
    extreme.addPoint(3e38f, 1.0f);
    const DiagramView wide = fitView(start, extreme, open);
    EXPECT_FLOAT_EQ(wide.cx, 0.0f);
    EXPECT_FLOAT_EQ(wide.width, 2.0f);
    EXPECT_FLOAT_EQ(wide.height, 2.3f);

    // Gradient keys have no height: the vertical part stays; the data range widens the box.
    FitBox keys;
    keys.addX(0.2f);
    keys.addX(0.4f);
    // Without the range the keys would give centre 0.3 and width 0.23; with it the box is 0..1.
    keys.addRange(0.0f, 1.0f);
    const DiagramView strip = fitView(start, keys, open);
    EXPECT_FLOAT_EQ(strip.cx, 0.5f);
    EXPECT_FLOAT_EQ(strip.width, 1.15f);
    EXPECT_FLOAT_EQ(strip.cy, 4.0f);
    EXPECT_FLOAT_EQ(strip.height, 5.0f);

    // The fit is clamped to the limits.
    const float unitBox[4] = {0, 0, 1, 1};
    // The fit alone gives -0.075..1.075, wider than the limits, so clamping returns the unit box.
    const DiagramView clamped = fitView(start, unit, unitBox);
    EXPECT_FLOAT_EQ(clamped.width, 1.0f);
    EXPECT_FLOAT_EQ(clamped.cx, 0.5f);
}

TEST(DiagramView, Layout) {
    using Box = DiagramLayout::Box;
    // Worked from the rules: strip 50s high, editor down to H - 25s, bottom row at H - 25s + 1.
    const DiagramLayout both = layoutDiagram(460, 260, 1.0f, true, true, true, 65, 65, 60, 20);
    // The editor ends at 260 - 25 = 235, so it is 235 - 50 = 185 high and the row starts at 236.
    // yEdit starts at 65 + 31 = 96, the button at 460 - 60 - 1 = 399.
    EXPECT_EQ(both.strip, (Box{0, 0, 460, 50}));
    EXPECT_EQ(both.editor, (Box{0, 50, 460, 185}));
    EXPECT_EQ(both.xLabel, (Box{3, 241, 10, 10}));
    EXPECT_EQ(both.xEdit, (Box{14, 236, 65, 20}));
    EXPECT_EQ(both.yLabel, (Box{84, 241, 10, 10}));
    EXPECT_EQ(both.yEdit, (Box{96, 236, 65, 20}));
    EXPECT_EQ(both.button, (Box{399, 236, 60, 20}));

    // At scale 2 the edit widths double from 65 to 130, but the button is passed in pixels and
    // stays 120 x 40.
    const DiagramLayout twice = layoutDiagram(920, 520, 2.0f, true, false, true, 65, 65, 120, 40);
    EXPECT_EQ(twice.strip, Box{});
    EXPECT_EQ(twice.editor, (Box{0, 0, 920, 470}));
    EXPECT_EQ(twice.xLabel, (Box{6, 481, 20, 20}));
    EXPECT_EQ(twice.xEdit, (Box{28, 471, 130, 40}));
    EXPECT_EQ(twice.yLabel, (Box{168, 481, 20, 20}));
    EXPECT_EQ(twice.yEdit, (Box{192, 471, 130, 40}));
    EXPECT_EQ(twice.button, (Box{799, 471, 120, 40}));

    const DiagramLayout stripOnly = layoutDiagram(460, 50, 1.0f, false, true, true, 65, 65, 60, 20);
    EXPECT_EQ(stripOnly.strip, (Box{0, 0, 460, 50}));
    EXPECT_EQ(stripOnly.xEdit, Box{});
    // hasButton is true here, yet without a curve the button stays empty.
    EXPECT_EQ(stripOnly.button, Box{});

    const DiagramLayout noButton =
        layoutDiagram(460, 260, 1.0f, true, false, false, 65, 65, 60, 20);
    EXPECT_EQ(noButton.editor, (Box{0, 0, 460, 235}));
    EXPECT_EQ(noButton.button, Box{});
}

} // namespace
} // namespace TRNGUI
