/*
 * Checks the curve and gradient ramps on small examples, comparing results with numbers worked by
 * hand or read from an included table. Curves are built point by point at explicit indices and
 * their splines rebuilt before evaluation; gradients get their keys through addKey and are
 * evaluated right after. Edits are judged twice, by the value they return and by the points, keys
 * or flags they leave behind. Each test makes its own objects, so the tests share no state and can
 * run in any order.
 */
#include "fluid/util/ramps.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace IxtRamps;

namespace {

// Inserts the points at indices 0, 1, 2 and so on, in the order given and without checking the
// layout. LayoutRules relies on this to build curves that isValid rejects. The range limits keep
// their wide defaults, so a test that needs limits sets them on the result.
MultiCurve curve(std::initializer_list<std::tuple<int, float, float>> points) {
    MultiCurve c;
    int i = 0;
    for (auto [t, x, y] : points) {
        c.insertPoint(i++, t, x, y);
    }
    // evaluate is const and cannot refresh the cache itself, so the rebuild has to follow the last
    // insertion.
    c.rebuildSplines();
    return c;
}

void colourAt(const Gradient& g, float p, float* c) {
    g.evaluate(p, c);
}

// The types of the table rows, declared ahead of the include because its tables are read as
// MixedPoint and MixedSample.
struct MixedPoint {
    int type;
    float x, y;
};
struct MixedSample {
    float x;
    // One expected value per evaluation mode at the same x: mode 0 extends the curve past its
    // ends, mode 2 clamps there.
    double mode0, mode2;
};
#include "fluid/util/testing/mixed_curve_expected.inc"

} // namespace

// The table comes from a separate script that follows the published evaluation steps.
TEST(MultiCurve, MixedCurveAgainstReference) {
    MultiCurve c;
    int i = 0;
    for (const MixedPoint& p : kMixedPoints) {
        c.insertPoint(i++, p.type, p.x, p.y);
    }
    // An ASSERT, not an EXPECT: with a broken layout the comparisons below would say nothing about
    // evaluation, so the test stops here.
    ASSERT_TRUE(c.isValid());
    c.rebuildSplines();
    // Pins the table size, since a shortened or empty table would otherwise let the loop pass with
    // fewer checks.
    ASSERT_EQ(std::size(kMixedSamples), 200u);
    for (const MixedSample& s : kMixedSamples) {
        EXPECT_NEAR(c.evaluate(s.x, 0), s.mode0, 2e-5) << "x = " << s.x;
        EXPECT_NEAR(c.evaluate(s.x, 2), s.mode2, 2e-5) << "x = " << s.x;
    }
}

TEST(MultiCurve, Evaluation) {
    MultiCurve empty;
    EXPECT_EQ(empty.evaluate(0.3f, 0), 0.0f);
    // A single key has no slope to extend, so its height 0.7 holds at any distance on both sides.
    MultiCurve one = curve({{Linear, 0.5f, 0.7f}});
    for (float x : {-10.0f, 0.5f, 10.0f}) {
        EXPECT_FLOAT_EQ(one.evaluate(x, 0), 0.7f);
    }
    MultiCurve line = curve({{Linear, 0, 0}, {Linear, 1, 1}});
    // The line has slope 1, so at x = 2 mode 0 extends it to 2, while mode 2 stays at the last
    // key's height, 1.
    EXPECT_FLOAT_EQ(line.evaluate(2.0f, 0), 2.0f);
    EXPECT_FLOAT_EQ(line.evaluate(2.0f, 2), 1.0f);
    EXPECT_FLOAT_EQ(line.evaluate(0.25f, 0), 0.25f);
    // Two Spline keys may share an x; outside the keys the value stays finite.
    MultiCurve shared = curve({{Spline, 0, 0}, {Spline, 0, 0.5f}, {Spline, 1, 1}});
    EXPECT_TRUE(shared.isValid());
    // The first two keys are 0.5 apart in y and 0 apart in x, so a slope taken between them would
    // divide by zero.
    EXPECT_TRUE(std::isfinite(shared.evaluate(-1.0f, 0)));
    // Bezier keys with handles on the straight line give the line.
    MultiCurve bez = curve({{InHandle, -0.2f, -0.2f},
                            {FreeBezier, 0, 0},
                            {OutHandle, 0.3f, 0.3f},
                            {InHandle, 0.7f, 0.7f},
                            {FreeBezier, 1, 1},
                            {OutHandle, 1.2f, 1.2f}});
    EXPECT_TRUE(bez.isValid());
    // Every control point has y equal to x, so both cubics agree at any parameter and x = 0.5 must
    // give 0.5, up to numerical error.
    EXPECT_NEAR(bez.evaluate(0.5f, 0), 0.5f, 1e-4f);
    // A Linear key beside a Bezier key blends the two shapes linearly in x.
    MultiCurve mixed =
        curve({{Linear, 0, 0}, {InHandle, 0.8f, 1}, {SmoothBezier, 1, 1}, {OutHandle, 1.2f, 1}});
    EXPECT_TRUE(mixed.isValid());
    const float v = mixed.evaluate(0.5f, 0);
    // Checks only that the blend stays strictly between the two key heights, 0 and 1, not its
    // exact value.
    EXPECT_GT(v, 0.0f);
    EXPECT_LT(v, 1.0f);
}

TEST(MultiCurve, EditsUndoThemselves) {
    MultiCurve c = curve({{Linear, 0, 0}, {Linear, 1, 1}});
    // A Linear key already stands at x = 1, and two Linear keys may not share an x, so the point
    // is taken out again and the count stays 2.
    EXPECT_EQ(c.addPoint(1.0f, 0.5f, Linear), -1);
    EXPECT_EQ(c.pointCount(), 2);
    EXPECT_EQ(c.addPoint(0.5f, 0.5f, 0), 1); // type 0 becomes Spline
    EXPECT_EQ(c.types[1], Spline);
    MultiCurve limited;
    limited.minX = 0, limited.maxX = 1, limited.minY = 0, limited.maxY = 1;
    // The range applies even to the first point of an empty curve: x = 2 lies outside [0, 1].
    EXPECT_EQ(limited.addPoint(2.0f, 0.5f, Linear), -1);

    MultiCurve single = curve({{Linear, 3, 0.4f}});
    // One point becomes three, so the key moves from index 0 to index 1. With width 10 the handles
    // land 0.9 to either side, level with the key.
    EXPECT_TRUE(single.setPointType(0, SmoothBezier, 10.0f, 0, 0));
    ASSERT_EQ(single.pointCount(), 3);
    EXPECT_FLOAT_EQ(single.x[0], 3 - 0.9f);
    EXPECT_FLOAT_EQ(single.x[2], 3 + 0.9f);
    EXPECT_FLOAT_EQ(single.y[0], 0.4f);
    EXPECT_FLOAT_EQ(single.y[2], 0.4f);
    // False does not mean refused here: the type does change to FreeBezier. The calls that return
    // true in this test are those that add or remove handles.
    EXPECT_FALSE(single.setPointType(1, FreeBezier, 10.0f, 0, 0));
    EXPECT_EQ(single.types[1], FreeBezier);
    EXPECT_EQ(single.pointCount(), 3);
    single.types[1] = SmoothBezier;
    // Going back to Linear drops both handles, so three points become one and the key is at index
    // 0 again.
    EXPECT_TRUE(single.setPointType(1, Linear, 10.0f, 0, 0));
    EXPECT_EQ(single.pointCount(), 1);
    // A key cannot be turned into a handle, because a handle has to belong to a Bezier key.
    EXPECT_FALSE(single.setPointType(0, InHandle, 1, 0, 0));

    // Moving one handle of a smooth key moves the other the opposite way.
    MultiCurve smooth = curve({{InHandle, -1, 0}, {SmoothBezier, 0, 0}, {OutHandle, 1, 0}});
    smooth.selected[2] = true;
    smooth.offsetSelectedPoints(0.1f, 0.2f, 2, 0);
    EXPECT_FLOAT_EQ(smooth.x[0], -1.1f);
    EXPECT_FLOAT_EQ(smooth.y[0], -0.2f);
    EXPECT_FLOAT_EQ(smooth.x[2], 1.1f);

    // Limited to x in [0, 1]: a mode-0 move past the edge becomes a y-only move.
    MultiCurve edge = curve({{Linear, 0.1f, 0.5f}, {Linear, 0.9f, 0.5f}});
    edge.minX = 0, edge.maxX = 1, edge.minY = 0, edge.maxY = 1;
    edge.selected[1] = true;
    // The full move would put x at 0.9 + 0.2 = 1.1, past the limit of 1, so only y moves, from 0.5
    // to 0.6. The result is the index of the tracked point.
    EXPECT_EQ(edge.offsetSelectedPoints(0.2f, 0.1f, 1, 0), 1);
    EXPECT_FLOAT_EQ(edge.x[1], 0.9f);
    EXPECT_FLOAT_EQ(edge.y[1], 0.6f);

    // Deleting a Bezier key takes its handles; a deletion that breaks the layout is undone.
    MultiCurve del = curve({{Linear, 0, 0},
                            {InHandle, 0.4f, 0.5f},
                            {FreeBezier, 0.5f, 0.5f},
                            {OutHandle, 0.6f, 0.5f},
                            {Linear, 1, 1}});
    del.selected[2] = true;
    del.deleteSelectedPoints();
    EXPECT_EQ(del.pointCount(), 2);
    EXPECT_TRUE(del.isValid());
}

TEST(MultiCurve, LayoutRules) {
    EXPECT_TRUE(curve({{InHandle, 0, 0},
                       {FreeBezier, 0.5f, 0},
                       {InHandle, 0.6f, 0},
                       {OutHandle, 0.7f, 0},
                       {FreeBezier, 0.8f, 0},
                       {OutHandle, 0.9f, 0}})
                    .isValid()); // interleaved handles of neighbouring keys
    // An in-handle with no Bezier key to belong to breaks the layout.
    EXPECT_FALSE(curve({{InHandle, 0, 0}, {Linear, 0.5f, 0}}).isValid());
    // Linear keys may not share an x, unlike the two Spline keys in the Evaluation test.
    EXPECT_FALSE(curve({{Linear, 0.5f, 0}, {Linear, 0.5f, 1}}).isValid());
    MultiCurve a = curve({{Linear, 0, 0}});
    MultiCurve b(a);
    EXPECT_TRUE(MultiCurvePoints::equals(a, b));
    EXPECT_EQ(b.cache.xSpline.count, 0);
}

TEST(Gradient, Modes) {
    Gradient g;
    float c[3];
    // c is still uninitialised, so this also shows that evaluate writes the components when there
    // are no keys.
    colourAt(g, 0.5f, c);
    EXPECT_EQ(c[0] + c[1] + c[2], 0.0f);
    const float red[3] = {1, 0, 0}, blue[3] = {0, 0, 1};
    g.addKey(0.0f, red);
    g.addKey(1.0f, blue);
    g.mode = 1;
    colourAt(g, 0.5f, c);
    EXPECT_NEAR(c[0], 0.5f, 1e-5f);
    EXPECT_NEAR(c[2], 0.5f, 1e-5f);
    // Mode 0 holds the left key's colour until the next key is reached: still red at 0.5, blue at
    // 1.
    g.mode = 0;
    colourAt(g, 0.5f, c);
    EXPECT_NEAR(c[0], 1.0f, 1e-5f);
    colourAt(g, 1.0f, c);
    EXPECT_NEAR(c[2], 1.0f, 1e-5f);
    const float s = 0.25f, pi = 3.14159265358979f;
    // w is the weight of the right key, blue, so red must come out as 1 - w. At s = 0.25, mode 2
    // gives 0.0625 and mode 3 gives 1 - 0.5625 = 0.4375.
    struct Case {
        int mode;
        float w;
    };
    // Red's mean (1/3) equals blue's: mode 5 takes the first form, mode 6 the second.
    const Case cases[] = {{2, s * s},
                          {3, 1 - (1 - s) * (1 - s)},
                          {4, (std::cos((s + 1) * pi) + 1) / 2},
                          {5, std::sin((s - 1) * pi / 2) + 1},
                          {6, std::sin((s - 1) * pi / 2) + 1}};
    for (const Case& k : cases) {
        g.mode = k.mode;
        colourAt(g, s, c);
        EXPECT_NEAR(c[0], 1 - k.w, 1e-5f) << k.mode;
        EXPECT_NEAR(c[2], k.w, 1e-5f) << k.mode;
    }
    // A mode outside the eight known ones gives black instead of falling back to another mode;
    // linear blending would give red 0.5 here.
    g.mode = 99;
    colourAt(g, 0.5f, c);
    EXPECT_EQ(c[0], 0.0f);
    g.mode = 7;
    colourAt(g, -1.0f, c);
    EXPECT_NEAR(c[0], 1.0f, 1e-5f);
    colourAt(g, 2.0f, c);
    EXPECT_NEAR(c[2], 1.0f, 1e-5f);
    // Components outside [0, 1] come out clamped, 4 as 1 and -1 as 0, which is why the checks can
    // be exact.
    const float bright[3] = {4, -1, 0.5f};
    g.addKey(0.5f, bright);
    colourAt(g, 0.5f, c);
    EXPECT_EQ(c[0], 1.0f);
    EXPECT_EQ(c[1], 0.0f);
}

TEST(Gradient, EditsAndEquality) {
    Gradient a, b;
    const float grey[3] = {0.5f, 0.5f, 0.5f};
    a.addKey(0.2f, grey);
    a.addKey(0.8f, grey);
    // Positions are compared with a tolerance: a difference of 5e-5 still counts as equal, the
    // 2e-4 set below does not.
    b.addKey(0.2f + 5e-5f, grey);
    b.addKey(0.8f, grey);
    EXPECT_TRUE(Gradient::equals(a, b));
    b.positions.keys[0].v = 0.2f + 2e-4f;
    EXPECT_FALSE(Gradient::equals(a, b));
    a.selected[0] = true;
    EXPECT_EQ(a.moveSelectedKeys(0.7f, 0), 1); // 0.9 now sorts after 0.8
    EXPECT_FLOAT_EQ(a.positions.keys[1].v, 0.9f);
    // The flag set earlier moved to index 1 with its key, so flagging index 0 as well selects
    // both. The first deletion empties the gradient and the second must cope with having no keys.
    a.selected[0] = true;
    a.deleteSelectedKeys();
    a.deleteSelectedKeys();
    EXPECT_EQ(a.keyCount(), 0);
    Gradient c;
    c.assign(b);
    EXPECT_TRUE(Gradient::equals(b, c));
    EXPECT_EQ(c.mode, 7);
}

TEST(MultiCurve, RefusedEditsLeaveTheCurveAsItWas) {
    MultiCurve c = curve({{Linear, 0, 0}, {Spline, 0.5f, 0.2f}, {Linear, 1, 1}});
    // A snapshot to compare with after each refused edit. equals looks at points only, so setting
    // the limits on c below does not disturb the comparison.
    const MultiCurve before(c);
    EXPECT_EQ(c.addPoint(0.0f, 0.7f, Linear), -1);
    EXPECT_TRUE(MultiCurvePoints::equals(c, before));
    c.minX = 0, c.maxX = 1, c.minY = 0, c.maxY = 1;
    EXPECT_EQ(c.addPoint(0.5f, 1.5f, Linear), -1);
    EXPECT_EQ(c.addPoint(-0.5f, 0.5f, Linear), -1);
    EXPECT_TRUE(MultiCurvePoints::equals(c, before));
    // A second Spline key at a Spline key's x is allowed and goes after it.
    EXPECT_EQ(c.addPoint(0.5f, 0.4f, Spline), 2);
    EXPECT_TRUE(c.isValid());
}

TEST(MultiCurve, SmoothHandlesMirror) {
    MultiCurve smooth = curve({{InHandle, -1, 0}, {SmoothBezier, 0, 0}, {OutHandle, 1, 0}});
    smooth.selected[0] = true;
    // The in-handle goes to (-0.9, 0.2) and the out-handle to its reflection through the key at
    // the origin, (0.9, -0.2). The key itself stays put.
    EXPECT_EQ(smooth.offsetSelectedPoints(0.1f, 0.2f, 0, 0), 0);
    EXPECT_FLOAT_EQ(smooth.x[0], -0.9f);
    EXPECT_FLOAT_EQ(smooth.y[0], 0.2f);
    EXPECT_FLOAT_EQ(smooth.x[1], 0.0f);
    EXPECT_FLOAT_EQ(smooth.y[1], 0.0f);
    EXPECT_FLOAT_EQ(smooth.x[2], 0.9f);
    EXPECT_FLOAT_EQ(smooth.y[2], -0.2f);
    // A free key's handles move alone.
    MultiCurve free = curve({{InHandle, -1, 0}, {FreeBezier, 0, 0}, {OutHandle, 1, 0}});
    free.selected[2] = true;
    free.offsetSelectedPoints(0.1f, 0.2f, 2, 0);
    EXPECT_FLOAT_EQ(free.x[0], -1.0f);
    EXPECT_FLOAT_EQ(free.y[0], 0.0f);
    EXPECT_FLOAT_EQ(free.x[2], 1.1f);
    EXPECT_FLOAT_EQ(free.y[2], 0.2f);
}

TEST(MultiCurve, DeletionThatBreaksTheLayoutIsUndone) {
    // B's out-handle is the one after C; removing B with it would leave C without an
    // out-handle, so B stays and the scan goes on to the Linear key at the end.
    MultiCurve c = curve({{InHandle, 0, 0},
                          {FreeBezier, 0.2f, 0.2f},
                          {InHandle, 0.3f, 0.3f},
                          {FreeBezier, 0.5f, 0.5f},
                          {OutHandle, 0.7f, 0.7f},
                          {Linear, 1, 1}});
    ASSERT_TRUE(c.isValid());
    // The first five points of c: only the Linear key is gone.
    MultiCurve expected = curve({{InHandle, 0, 0},
                                 {FreeBezier, 0.2f, 0.2f},
                                 {InHandle, 0.3f, 0.3f},
                                 {FreeBezier, 0.5f, 0.5f},
                                 {OutHandle, 0.7f, 0.7f}});
    c.selected[1] = true;
    c.selected[5] = true;
    c.deleteSelectedPoints();
    // equals ignores selection, so whatever flags remain after the undone removal do not matter.
    EXPECT_TRUE(MultiCurvePoints::equals(c, expected));
    EXPECT_TRUE(c.isValid());
    // Handle flags are ignored: a selected handle alone deletes nothing.
    MultiCurve h = curve({{InHandle, -1, 0}, {FreeBezier, 0, 0}, {OutHandle, 1, 0}});
    h.selected[0] = true;
    h.deleteSelectedPoints();
    EXPECT_EQ(h.pointCount(), 3);
}

TEST(Gradient, MeansDecideModesFiveAndSix) {
    const float s = 0.25f, pi = 3.14159265358979f;
    // At s = 0.25 the first form gives about 0.076 and the second about 0.383, far enough apart to
    // show which one was used.
    const float first = std::sin((s - 1) * pi / 2) + 1, second = std::sin(s * pi / 2);
    const float bright[3] = {1, 1, 0}, dark[3] = {0, 0, 1};
    struct Case {
        const float* left;
        const float* right;
        int mode;
        float w;
    };
    // The component means are 2/3 for bright and 1/3 for dark. Swapping either the keys or the
    // mode swaps the form, so the four rows cover both choices in both modes.
    const Case cases[] = {
        {bright, dark, 5, first},  // left mean above the right mean
        {bright, dark, 6, second}, //
        {dark, bright, 5, second}, // left mean below
        {dark, bright, 6, first},  //
    };
    for (const Case& k : cases) {
        Gradient g;
        g.addKey(0.0f, k.left);
        g.addKey(1.0f, k.right);
        g.mode = k.mode;
        float c[3];
        colourAt(g, s, c);
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(c[i], k.left[i] * (1 - k.w) + k.right[i] * k.w, 1e-5f)
                << "mode " << k.mode << " component " << i;
        }
    }
}

TEST(Gradient, SmoothModeThroughThreeKeys) {
    // Evenly spaced keys make the position spline a straight line (parameter 2p); red 0, 1, 0
    // with monotone tangents 1, 0, -1 gives the cubic -t^3 + t^2 + t on the first segment and
    // t^3 - 2t^2 + 1 on the second; blue 1, 0.5, 0 is a straight line.
    Gradient g;
    const float k0[3] = {0, 0, 1}, k1[3] = {1, 0, 0.5f}, k2[3] = {0, 0, 0};
    g.addKey(0.0f, k0);
    g.addKey(0.5f, k1);
    g.addKey(1.0f, k2);
    ASSERT_EQ(g.mode, 7);
    struct Case {
        float p, r, b;
    };
    // At p = 0.25 the parameter is 0.5 on the first segment: -0.125 + 0.25 + 0.5 = 0.625. At p =
    // 0.75 the second gives 0.125 - 0.5 + 1 = 0.625. The last two rows lie outside the keys and
    // take the end colours.
    const Case cases[] = {
        {0.0f, 0, 1}, {0.25f, 0.625f, 0.75f}, {0.5f, 1, 0.5f}, {0.75f, 0.625f, 0.25f},
        {1.0f, 0, 0}, {-0.5f, 0, 1},          {1.5f, 0, 0}};
    for (const Case& k : cases) {
        float c[3];
        colourAt(g, k.p, c);
        EXPECT_NEAR(c[0], k.r, 1e-5f) << k.p;
        EXPECT_NEAR(c[1], 0.0f, 1e-5f) << k.p;
        EXPECT_NEAR(c[2], k.b, 1e-5f) << k.p;
    }
}

TEST(Gradient, EndColoursAndClamps) {
    Gradient g;
    const float red[3] = {1, 0, 0}, blue[3] = {0, 0, 1}, wild[3] = {2, -3, 0.5f};
    g.addKey(0.2f, red);
    g.addKey(0.8f, blue);
    // The samples at 0.1 and 0.9 lie outside the keys at 0.2 and 0.8, where each mode must give
    // the nearer end colour unblended.
    for (int mode : {0, 1, 2, 3, 4, 5, 6, 7}) {
        g.mode = mode;
        float c[3];
        colourAt(g, 0.1f, c);
        EXPECT_NEAR(c[0], 1.0f, 1e-5f) << mode;
        EXPECT_NEAR(c[2], 0.0f, 1e-5f) << mode;
        colourAt(g, 0.9f, c);
        EXPECT_NEAR(c[0], 0.0f, 1e-5f) << mode;
        EXPECT_NEAR(c[2], 1.0f, 1e-5f) << mode;
    }
    Gradient w;
    // Both keys hold the same colour, so the blend weights drop out and only the clamping shows.
    w.addKey(0.0f, wild);
    w.addKey(1.0f, wild);
    for (int mode : {0, 1, 7}) {
        w.mode = mode;
        float c[3];
        colourAt(w, 0.5f, c);
        EXPECT_EQ(c[0], 1.0f) << mode;
        EXPECT_EQ(c[1], 0.0f) << mode;
        EXPECT_NEAR(c[2], 0.5f, 1e-5f) << mode;
    }
}

TEST(Gradient, MoveFollowsTheTrackedKey) {
    Gradient g;
    const float c0[3] = {0, 0, 0}, c1[3] = {0.5f, 0.5f, 0.5f}, c2[3] = {1, 1, 1};
    g.addKey(0.1f, c0);
    g.addKey(0.5f, c1);
    g.addKey(0.9f, c2);
    // Only key 0 moves: 0.1 + 0.85 = 0.95, which sorts after 0.5 and 0.9.
    g.selected[0] = true;
    // Key 0 jumps past both others; the untracked middle key moves down by one.
    EXPECT_EQ(g.moveSelectedKeys(0.85f, 0), 2);
    EXPECT_FLOAT_EQ(g.positions.keys[2].v, 0.95f);
    // Red 0 at index 2 is the moved key's own colour; had colours stayed behind when positions
    // were sorted, c2's 1 would be here.
    EXPECT_EQ(g.colours[0].keys[2].v, 0.0f);
    EXPECT_TRUE(g.selected[2]);
    EXPECT_FALSE(g.selected[0]);
    EXPECT_FLOAT_EQ(g.positions.keys[0].v, 0.5f);
    g.clearSelection();
    EXPECT_FALSE(g.hasSelection());
    // Three keys make 0 to 2 the valid indices, so 3 and -1 test just past each end.
    EXPECT_TRUE(g.isValidKey(2));
    EXPECT_FALSE(g.isValidKey(3));
    EXPECT_FALSE(g.isValidKey(-1));
}
