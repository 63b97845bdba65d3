/*
 * Drives the curve editor through its mouse, key, menu and clipboard entry points and checks the
 * curve, selection, view and reported phases. A drag reports phase 0 on the press, 1 for each move
 * that changes the curve and 2 at its end, while an edit done in one step reports 3; selecting,
 * panning and zooming report nothing. A press on a key must be paired with a release, a lost
 * capture or the window's destruction, since these end the drag and free the cursor. The fixture's
 * log and curve are shared by all steps of a test.
 */
#include "fluid/ui/curve_control.h"
#include "fluid/ui/curve_control_testing.h"
#include "fluid/ui/diagram_clipboard.h"
#include "fluid/util/clipboard_text.h"
#include "platform/os/win32/input.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace TRNGUI {
namespace {

using IxtRamps::MultiCurve;
using testing::DiagramFixture;
using testing::sampleCurve;

constexpr int P = 10007; // menu ids used below
using Phases = std::vector<int>;

// The editor is 400 x 200 pixels and first shows 0..1 on both axes, so one pixel is 0.0025 wide
// and 0.005 high. The sample curve has five points: 0 is a linear key, 1 to 3 are the in-handle,
// smooth Bezier key and out-handle, and 4 is the key at (0.9, 0.8).
struct EditorTest : ::testing::Test {
    DiagramFixture f;
    void SetUp() override { f.setCurve(sampleCurve()); }
    TorvaneMulticurveEditor& ed() { return f.editor(); }
    MultiCurve& c() { return f.curve(); }
    // The log grows through a whole test, so expected lists include the phases of earlier steps
    // unless the test clears it.
    Phases& phases() { return f.log.curvePhases; }
    // Gives indices in ascending order, handles included, so expected lists must be ascending too.
    std::vector<int> selection() {
        std::vector<int> out;
        for (int i = 0; i < c().pointCount(); ++i) {
            if (c().selected[i]) {
                out.push_back(i);
            }
        }
        return out;
    }
};

TEST_F(EditorTest, PressAndReleaseOnAKeyWithoutMoving) {
    const MultiCurve before(c());
    const int x = f.px(0.9f), y = f.py(0.8f);
    ed().OnLButtonDown(x, y, 0, 0);
    EXPECT_EQ(ed().dragState, TorvaneMulticurveEditor::KeyPressed);
    EXPECT_EQ(ed().draggedPoint, 4);
    ed().OnLButtonUp(x, y, 0, 0);
    // A click without movement has no phase 1, but the 0 still needs its closing 2.
    EXPECT_EQ(phases(), (Phases{0, 2}));
    EXPECT_TRUE(IxtRamps::MultiCurvePoints::equals(before, c()));
    EXPECT_EQ(selection(), std::vector<int>{4});
    EXPECT_EQ(ed().dragState, TorvaneMulticurveEditor::Idle);
    EXPECT_EQ(f.handler.state(f.control->xEdit)->text, "0.9000");
}

TEST_F(EditorTest, DragStartsBeyondThreePixels) {
    const int x = f.px(0.9f), y = f.py(0.8f);
    ed().OnLButtonDown(x, y, 0, 0);
    ed().OnMouseMove(x + 3, y, 0, 0); // squared distance 9: still pressed
    EXPECT_EQ(ed().dragState, TorvaneMulticurveEditor::KeyPressed);
    EXPECT_EQ(phases(), Phases{0});
    // The squared distance is now 2 * 2 + 4 * 4 = 20, above the 9 that did not start a drag.
    ed().OnMouseMove(x - 2, y - 4, 0, 0); // 4 pixels up: dragging, the key under the mouse
    EXPECT_EQ(ed().dragState, TorvaneMulticurveEditor::KeyDragging);
    // The move that crosses the threshold already moves the key, so it reports phase 1 itself.
    EXPECT_EQ(phases(), (Phases{0, 1}));
    float vx, vy;
    ed().valueAt(float(x - 2), float(y - 4), vx, vy);
    EXPECT_FLOAT_EQ(c().x[4], vx);
    EXPECT_FLOAT_EQ(c().y[4], vy);
    ed().OnMouseMove(x - 40, y - 20, 0, 0);
    ed().OnLButtonUp(x - 40, y - 20, 0, 0);
    EXPECT_EQ(phases(), (Phases{0, 1, 1, 2}));
    EXPECT_NEAR(c().x[4], 0.8f, 1e-6);
    // A pixel is 0.005 high; the accepted range, 0.899 to 0.911, leaves room for rounding to whole
    // pixels.
    EXPECT_NEAR(c().y[4], 0.9f + 0.005f, 0.006f);
}

TEST_F(EditorTest, CtrlClickOnASelectedKeyUnselectsItAndDragsTheRest) {
    c().selected[0] = true;
    c().selected[4] = true;
    const int x = f.px(0.9f), y = f.py(0.8f);
    // The third argument is the Ctrl state. The press unselects key 4, yet key 4 remains the
    // reference for the drag.
    ed().OnLButtonDown(x, y, 1, 0);
    EXPECT_EQ(selection(), std::vector<int>{0});
    float vx, vy;
    ed().valueAt(float(x), float(y + 10), vx, vy);
    // Ten pixels down is 10 / 200 = 0.05, so key 0 should go from about 0.2 to about 0.15 in y.
    ed().OnMouseMove(x, y + 10, 1, 0);
    ed().OnLButtonUp(x, y + 10, 1, 0);
    EXPECT_EQ(phases(), (Phases{0, 1, 2}));
    EXPECT_FLOAT_EQ(c().y[4], 0.8f); // the unselected key stays
    // The rest moved as the dragged key would have: its offset to the mouse.
    EXPECT_NEAR(c().y[0], 0.2f + (vy - 0.8f), 1e-5);
    EXPECT_NEAR(c().x[0], 0.1f + (vx - 0.9f), 1e-5);
}

TEST_F(EditorTest, RubberBandReplacesOrAddsToTheSelection) {
    struct Case {
        const char* name;
        int ctrl;
        std::vector<int> before, after;
    };
    // The band spans x 0.2 .. 0.75, y 0.4 .. 0.6: the Bezier key and its handles.
    const Case cases[] = {
        {"without Ctrl: replaced", 0, {0, 4}, {1, 2, 3}},
        {"with Ctrl: added", 1, {4}, {1, 2, 3, 4}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // A fresh curve per case keeps the previous band's selection out of this one.
        f.setCurve(sampleCurve());
        for (int i : k.before) {
            c().selected[i] = true;
        }
        // The band must start where there is no point, or the press would take hold of a key
        // instead.
        ed().OnLButtonDown(f.px(0.2f), f.py(0.6f), k.ctrl, 0);
        EXPECT_EQ(ed().dragState, TorvaneMulticurveEditor::RubberBand);
        ed().OnMouseMove(f.px(0.75f), f.py(0.4f), k.ctrl, 0);
        ed().OnLButtonUp(f.px(0.75f), f.py(0.4f), k.ctrl, 0);
        EXPECT_EQ(selection(), k.after);
    }
    // A band changes only the selection, so there is nothing to report as an edit.
    EXPECT_TRUE(phases().empty());
}

TEST_F(EditorTest, WheelZoomsAroundThePointUnderTheMouse) {
    struct Case {
        const char* name;
        int x, y;
        float width, height;
    };
    // One wheel step of 120 multiplies the view's size by 0.85. Near the top edge only x is
    // zoomed, near the left edge only y.
    const Case cases[] = {
        {"centre: both", 200, 100, 0.85f, 0.85f},
        {"top strip: x only", 200, 5, 0.85f, 1.0f},
        {"left strip: y only", 10, 100, 1.0f, 0.85f},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        f.control->view = {0.5f, 0.5f, 1.0f, 1.0f};
        float vx, vy;
        ed().valueAt(float(k.x), float(k.y), vx, vy);
        // The value under the mouse is taken before zooming; afterwards it must map to the same
        // pixel, give or take one for rounding.
        const Point before = ed().pixelOf(vx, vy);
        ed().OnMouseWheel(120, k.x, k.y);
        EXPECT_FLOAT_EQ(f.control->view.width, k.width);
        EXPECT_FLOAT_EQ(f.control->view.height, k.height);
        const Point after = ed().pixelOf(vx, vy);
        EXPECT_NEAR(after.x, before.x, 1);
        EXPECT_NEAR(after.y, before.y, 1);
    }
    // Over a key the key is the fixed point.
    f.control->view = {0.5f, 0.5f, 1.0f, 1.0f};
    const Point key = ed().pixelOf(0.9f, 0.8f);
    // The mouse is 3 pixels beside the key, near enough for the key to be the fixed point. A step
    // of -120 enlarges the view by 1.15.
    ed().OnMouseWheel(-120, key.x + 3, key.y);
    EXPECT_FLOAT_EQ(f.control->view.width, 1.15f);
    const Point after = ed().pixelOf(0.9f, 0.8f);
    EXPECT_NEAR(after.x, key.x, 1);
    EXPECT_NEAR(after.y, key.y, 1);
}

TEST_F(EditorTest, ScalingASmoothBezierKeyByANegativeFactorMirrorsIt) {
    MultiCurve m;
    m.insertPoint(0, IxtRamps::Linear, 0.1f, 0.5f);
    m.insertPoint(1, IxtRamps::InHandle, 0.4f, 0.5f);
    m.insertPoint(2, IxtRamps::SmoothBezier, 0.5f, 0.5f);
    m.insertPoint(3, IxtRamps::OutHandle, 0.6f, 0.6f);
    m.insertPoint(4, IxtRamps::Linear, 0.9f, 0.5f);
    f.setCurve(m);
    // Point 4 at 0.9 stays unselected, so it must keep its place while the others are mirrored
    // past it.
    for (int i : {0, 1, 2, 3}) {
        c().selected[i] = true;
    }
    ed().OnCommand(10001, -1); // Scale Selection
    EXPECT_TRUE(ed().scaleMode);
    int box[4];
    Point h1, h2;
    // Fills the box as well as the centres of the two scale handles, which lie 5 pixels outside
    // its corners: 34 - 5 = 29 and 246 + 5 = 251.
    ASSERT_TRUE(ed().scaleBox(box, h1, h2));
    // Selection 0.1..0.6 x 0.5..0.6 in pixels: x 40..240, y 80..100; enlarged by 6.
    EXPECT_EQ(box[0], 34);
    EXPECT_EQ(box[2], 246);
    EXPECT_EQ(h2.x, 251);
    EXPECT_EQ(h1.x, 29);
    // Handle 1 (lower left): the pivot is the upper-right corner (0.6, 0.6).
    ed().OnLButtonDown(h1.x, h1.y, 0, 0);
    EXPECT_EQ(ed().dragState, TorvaneMulticurveEditor::ScaleHandlePressed);
    EXPECT_FLOAT_EQ(ed().scalePivot[0], 0.6f);
    // Move so that the horizontal factor is -1 and the vertical 1.
    float vx, vy;
    ed().valueAt(float(h1.x), float(h1.y), vx, vy);
    // The factor is the mouse's distance from the pivot relative to that at the press, not
    // relative to the box corner. The press at pixel 29 is x = 0.0725, so a factor of -1 needs 0.6
    // + 0.5275 = 1.1275, which is pixel 451, outside the 400 pixel wide editor.
    const float targetX = 0.6f + (0.6f - vx);
    const int mx = int((targetX - 0.0f) * 400 + 0.5f);
    ed().OnMouseMove(mx, h1.y, 0, 0);
    ed().OnLButtonUp(mx, h1.y, 0, 0);
    // Only the first and last phases are fixed here; the number of phase 1 reports between them is
    // left open.
    ASSERT_EQ(f.log.curvePhases.front(), 0);
    ASSERT_EQ(f.log.curvePhases.back(), 2);
    // Mirrored about x = 0.6: the key at 0.7, the old out-handle (0.6) now left of it as the
    // in-handle, the old in-handle (0.4) at 0.8 as the out-handle, the linear key at 1.1.
    ASSERT_EQ(c().pointCount(), 5);
    std::vector<int> kinds;
    for (int i = 0; i < 5; ++i) {
        kinds.push_back(c().types[i]);
    }
    // Mirroring reverses the x order, so the points are sorted again and the two handles swap
    // kinds; otherwise an out-handle would stand before its key. The unselected key at 0.9 is now
    // index 3 and the mirrored one at 1.1 is index 4.
    EXPECT_EQ(kinds, (std::vector<int>{IxtRamps::InHandle, IxtRamps::SmoothBezier,
                                       IxtRamps::OutHandle, IxtRamps::Linear, IxtRamps::Linear}));
    // The mouse position is a whole pixel, so the factor is computed again from it and the
    // positions are checked against this value, not against exactly -1.
    const float fx = (float(mx) / 400 - 0.6f) / (vx - 0.6f);
    EXPECT_NEAR(fx, -1.0f, 0.01f);
    EXPECT_NEAR(c().x[1], 0.6f + (0.5f - 0.6f) * fx, 1e-5);
    // The old out-handle lies on the pivot, so it stays at 0.6 whatever the factor.
    EXPECT_NEAR(c().x[0], 0.6f + (0.6f - 0.6f) * fx, 1e-5);
    EXPECT_NEAR(c().x[2], 0.6f + (0.4f - 0.6f) * fx, 1e-5);
    EXPECT_TRUE(c().isValid());
}

TEST_F(EditorTest, MenuTextsAndStates) {
    struct Item {
        int id;
        const char* text;
        bool enabled;
    };
    struct Case {
        const char* name;
        std::vector<int> selected;
        int x, y;                // where the menu is asked for
        std::vector<Item> items; // separators as id 0
    };
    // This pixel is the value (0.5, 0.9), away from the sample's points, so a right click here
    // leaves the selection as it was set.
    const int emptyX = 200, emptyY = 20;
    // The key type items and Delete need a selected key, and Scale Selection appears for the two
    // keys but not for one. A selection of any kind changes the texts of Fit and Copy. Over a key,
    // Add Point is shown but disabled, and a lone linear key has Make Linear disabled.
    const Case cases[] = {
        {"nothing selected, empty space",
         {},
         emptyX,
         emptyY,
         {{10000, "Add Point (Double Click)", true},
          {0, "", true},
          {10002, "Fit in View", true},
          {0, "", true},
          {10003, "Copy Entire Diagram", true},
          {10004, "Paste Entire Diagram", true},
          {0, "", true},
          {10006, "Select All", true}}},
        {"right click on a linear key selects it",
         {},
         f.px(0.1f),
         f.py(0.2f),
         {{10000, "Add Point (Double Click)", false},
          {0, "", true},
          {10007, "Make Linear", false},
          {10008, "Make Spline", true},
          {10010, "Make Smooth Bezier", true},
          {10009, "Make Free Bezier", true},
          {0, "", true},
          {10002, "Fit Selection in View", true},
          {0, "", true},
          {10003, "Copy Selection", true},
          {10004, "Paste Entire Diagram", true},
          {0, "", true},
          {10005, "Delete Selection (Backspace)", true},
          {0, "", true},
          {10006, "Select All", true}}},
        {"two keys",
         {0, 4},
         emptyX,
         emptyY,
         {{10000, "Add Point (Double Click)", true},
          {0, "", true},
          {10007, "Make Linear", true},
          {10008, "Make Spline", true},
          {10010, "Make Smooth Bezier", true},
          {10009, "Make Free Bezier", true},
          {0, "", true},
          {10001, "Scale Selection", true},
          {10002, "Fit Selection in View", true},
          {0, "", true},
          {10003, "Copy Selection", true},
          {10004, "Paste Entire Diagram", true},
          {0, "", true},
          {10005, "Delete Selection (Backspace)", true},
          {0, "", true},
          {10006, "Select All", true}}},
        {"a handle alone: no key items",
         {1},
         emptyX,
         emptyY,
         {{10000, "Add Point (Double Click)", true},
          {0, "", true},
          {10002, "Fit Selection in View", true},
          {0, "", true},
          {10003, "Copy Selection", true},
          {10004, "Paste Entire Diagram", true},
          {0, "", true},
          {10006, "Select All", true}}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        f.setCurve(sampleCurve());
        for (int i : k.selected) {
            c().selected[i] = true;
        }
        ed().OnRButtonDown(k.x, k.y, 0, 0);
        const auto& shown = f.handler.shownMenu;
        // Must stop the test on a mismatch, because the loop below indexes both lists by the same
        // i.
        ASSERT_EQ(shown.size(), k.items.size());
        for (size_t i = 0; i < shown.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(shown[i].separator, k.items[i].id == 0);
            EXPECT_EQ(shown[i].id, k.items[i].id);
            EXPECT_EQ(shown[i].text, k.items[i].text);
            EXPECT_EQ(shown[i].enabled, k.items[i].enabled);
        }
        EXPECT_EQ(f.handler.shownAt.x, k.x);
    }
}

TEST_F(EditorTest, MenuCommands) {
    // Retype a linear key to a smooth Bezier key: its handles are added, phase 3.
    c().selected[0] = true;
    ed().OnCommand(10010, -1);
    EXPECT_EQ(phases(), Phases{3});
    // Two handles join the five points. The in-handle goes before the key, which moves the key
    // from index 0 to 1.
    ASSERT_EQ(c().pointCount(), 7);
    EXPECT_EQ(c().types[1], IxtRamps::SmoothBezier);
    EXPECT_EQ(c().types[0], IxtRamps::InHandle);
    EXPECT_EQ(c().types[2], IxtRamps::OutHandle);
    // Select all, then make every key linear: the Bezier keys lose their handles.
    ed().OnCommand(10006, -1);
    EXPECT_EQ(int(selection().size()), 7);
    ed().OnCommand(P, -1);
    // Seven points were three keys and four handles; only the keys remain, and they are still
    // selected for the delete below.
    ASSERT_EQ(c().pointCount(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(c().types[i], IxtRamps::Linear);
    }
    // Delete the selection; add at the menu's place.
    ed().OnCommand(10005, -1);
    EXPECT_EQ(c().pointCount(), 0);
    // The right click records the place where the menu's Add Point will put the key: pixel (200,
    // 100) is (0.5, 0.5).
    ed().OnRButtonDown(200, 100, 0, 0);
    ed().OnCommand(10000, -1);
    ASSERT_EQ(c().pointCount(), 1);
    EXPECT_FLOAT_EQ(c().x[0], 0.5f);
    EXPECT_FLOAT_EQ(c().y[0], 0.5f);
    EXPECT_EQ(c().types[0], IxtRamps::Spline);
    // Four edits, one phase 3 each: retype, make linear, delete and add. Select All and opening
    // the menu add none.
    EXPECT_EQ(phases(), (Phases{3, 3, 3, 3}));
    // A command that is not a menu item (id not -1) is not taken.
    ed().OnCommand(10005, 12);
    EXPECT_EQ(c().pointCount(), 1);
}

TEST_F(EditorTest, DoubleClickAddsBackspaceDeletes) {
    // Between a Bezier key and its out-handle no key may go: refused.
    ed().OnLButtonDblClk(f.px(0.6f), f.py(0.3f), 0, 0);
    EXPECT_EQ(c().pointCount(), 5);
    EXPECT_TRUE(phases().empty());
    // x = 0.8 lies between the out-handle at 0.7 and the key at 0.9, where a new key splits no key
    // from its handle.
    ed().OnLButtonDblClk(f.px(0.8f), f.py(0.3f), 0, 0);
    ASSERT_EQ(c().pointCount(), 6);
    EXPECT_EQ(selection(), std::vector<int>{4}); // after the out-handle at 0.7
    EXPECT_EQ(c().types[4], IxtRamps::Spline);
    EXPECT_EQ(f.handler.state(f.control->xEdit)->text, "0.8000");
    ed().OnKeyUp('A');
    EXPECT_EQ(c().pointCount(), 6);
    // 8 is the Backspace code. The key just added is the selected one, so it alone is deleted.
    ed().OnKeyUp(8);
    EXPECT_EQ(c().pointCount(), 5);
    EXPECT_EQ(phases(), (Phases{3, 3}));
    // With nothing selected there is no x value to edit, so the field is disabled.
    EXPECT_FALSE(f.handler.state(f.control->xEdit)->enabled);
}

TEST_F(EditorTest, CopyAndPasteThroughTheClipboard) {
    ed().OnCommand(10003, -1); // nothing selected: the whole diagram
    const TRNUtils::TrnString text = TRNUtils::getClipboardText();
    EXPECT_EQ(std::string(text.c_str()).rfind("TrnDiagram\n5\n", 0), 0u);
    const MultiCurve before(c());
    // The curve is emptied and the log cleared so that the points and the phase seen below can
    // come only from the paste.
    f.setCurve(MultiCurve());
    ASSERT_EQ(c().pointCount(), 0);
    phases().clear();
    ed().OnCommand(10004, -1);
    EXPECT_TRUE(IxtRamps::MultiCurvePoints::equals(before, c()));
    EXPECT_EQ(phases(), Phases{3});
    // Fitted: the points' box 0.1..0.9 x 0.2..0.8 times 1.15.
    EXPECT_FLOAT_EQ(f.control->view.cx, 0.5f);
    EXPECT_FLOAT_EQ(f.control->view.width, 0.8f * 1.15f);

    struct Case {
        const char* name;
        const char* text;
        int points; // -1: unchanged
    };
    // The count is an upper limit: a file with fewer lines gives the points it has. A text that
    // fails any check leaves the whole curve alone, with no partial paste.
    const Case cases[] = {
        {"count 2, one line: one point", "TrnDiagram\n2\n0.5 0.25 1\n", 1},
        {"kinds 0 and 2 are spline keys", "TrnDiagram\n2\n0 0 0\n1 1 2\n", 2},
        {"wrong first token", "TrnGradient\n1\n0.5 0.5 1\n", -1},
        {"count 0", "TrnDiagram\n0\n", -1},
        {"kind 99: not a curve", "TrnDiagram\n1\n0.5 0.5 99\n", -1},
        {"unsorted: not a curve", "TrnDiagram\n2\n1 0 1\n0 0 1\n", -1},
        {"not finite", "TrnDiagram\n1\nnan 0 1\n", -1},
        {"empty", "", -1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        f.setCurve(sampleCurve());
        phases().clear();
        TRNUtils::copyTextToClipboard(k.text);
        ed().OnCommand(10004, -1);
        // A refused paste keeps the sample's five points and reports no phase, so it leaves no
        // empty edit behind.
        if (k.points < 0) {
            EXPECT_EQ(c().pointCount(), 5);
            EXPECT_TRUE(phases().empty());
        } else {
            EXPECT_EQ(c().pointCount(), k.points);
            EXPECT_EQ(phases(), Phases{3});
            if (k.points == 2) {
                EXPECT_EQ(c().types[0], IxtRamps::Spline);
                EXPECT_EQ(c().types[1], IxtRamps::Spline);
            }
        }
    }
}

TEST_F(EditorTest, PanWithTheMiddleButton) {
    ed().OnMButtonDown(200, 100, 0, 0);
    ed().OnMouseMove(240, 80, 0, 0); // 40 right, 20 up: the view moves left and down
    EXPECT_FLOAT_EQ(f.control->view.cx, 0.5f - 40.0f / 400);
    EXPECT_FLOAT_EQ(f.control->view.cy, 0.5f - 20.0f / 200);
    ed().OnMButtonUp(240, 80, 0, 0);
    // The button is up, so this move must not pan; cx stays at 0.5 - 0.1 = 0.4.
    ed().OnMouseMove(300, 80, 0, 0);
    EXPECT_FLOAT_EQ(f.control->view.cx, 0.4f);
    // Ctrl zooms, with a dead zone of 5 pixels along each axis.
    ed().OnMButtonDown(200, 100, 1, 0);
    // Four pixels are within the dead zone, so the size is unchanged, but this position still
    // becomes the last one for the next step.
    ed().OnMouseMove(196, 100, 1, 0);
    EXPECT_FLOAT_EQ(f.control->view.width, 1.0f);
    // The dead zone is measured from the press, the zoom step from the previous move: 196 - 180 =
    // 16 pixels, giving 1 + 16 / 400 = 1.04. Nothing moved vertically, so the height stays at 1.
    ed().OnMouseMove(180, 100, 1, 0); // 20 px left of the start, 16 since the last move
    EXPECT_FLOAT_EQ(f.control->view.width, 1.0f + 16.0f / 400);
    EXPECT_FLOAT_EQ(f.control->view.height, 1.0f);
    ed().OnMouseLeave(180, 100, 0, 0);
    EXPECT_FALSE(ed().panning);
}

// The order matters: had the press been taken, key 4 would be selected and Backspace would have
// something to delete.
TEST_F(EditorTest, InactiveEditorIgnoresInput) {
    f.control->Enable(false);
    ed().OnLButtonDown(f.px(0.9f), f.py(0.8f), 0, 0);
    ed().OnLButtonDblClk(50, 50, 0, 0);
    ed().OnKeyUp(8);
    EXPECT_EQ(ed().dragState, TorvaneMulticurveEditor::Idle);
    EXPECT_EQ(c().pointCount(), 5);
    EXPECT_TRUE(phases().empty());
}

// The control goes inactive while a key is held: the release still ends the drag (phase 2
// closes the undo hold of phase 0) and the next click starts afresh. A band just ends.
TEST_F(EditorTest, AReleaseWhileInactiveEndsTheDrag) {
    const int x = f.px(0.9f), y = f.py(0.8f);
    ed().OnLButtonDown(x, y, 0, 0);
    ASSERT_EQ(ed().dragState, TorvaneMulticurveEditor::KeyPressed);
    f.control->Enable(false);
    ed().OnLButtonUp(x, y, 0, 0);
    EXPECT_EQ(phases(), (Phases{0, 2}));
    EXPECT_EQ(ed().dragState, TorvaneMulticurveEditor::Idle);
    EXPECT_EQ(ed().draggedPoint, -1);
    f.control->Enable(true);
    ed().OnLButtonDown(f.px(0.5f), f.py(0.9f), 0, 0); // a band
    ASSERT_EQ(ed().dragState, TorvaneMulticurveEditor::RubberBand);
    f.control->Enable(false);
    ed().OnLButtonUp(f.px(1.0f), f.py(0.0f), 0, 0);
    EXPECT_EQ(ed().dragState, TorvaneMulticurveEditor::Idle);
    // The band that ended while inactive adds no phase, since it never opened an edit.
    EXPECT_EQ(phases(), (Phases{0, 2}));
    f.control->Enable(true);
    ed().OnLButtonDown(x, y, 0, 0);
    EXPECT_EQ(phases(), (Phases{0, 2, 0})) << "a new drag";
    ed().OnLButtonUp(x, y, 0, 0);
}

// Callers that only want the yes or no may leave out the rectangle; a local one then takes the
// result.
bool cursorConfined(KovaOS::RECT* r = nullptr) {
    KovaOS::RECT ignored{};
    return KovaOS::getClipCursor(r ? r : &ignored);
}

TEST_F(EditorTest, ADraggedKeyKeepsTheCursorInsideTheEditor) {
    ed().OnLButtonDown(f.px(0.5f), f.py(0.9f), 0, 0); // no key there: a band, cursor free
    EXPECT_FALSE(cursorConfined());
    ed().OnLButtonUp(f.px(0.5f), f.py(0.9f), 0, 0);
    ed().OnLButtonDown(f.px(0.9f), f.py(0.8f), 0, 0);
    KovaOS::RECT r{};
    ASSERT_TRUE(cursorConfined(&r));
    EXPECT_EQ(r.left, 0);
    EXPECT_EQ(r.top, 0);
    EXPECT_EQ(r.right, 400);
    EXPECT_EQ(r.bottom, 200);
    // The window layer keeps its cursor inside too.
    KovaOS::setCursorPos(900, -40);
    KovaOS::POINT p{};
    KovaOS::getCursorPos(&p);
    // The right and bottom edges are exclusive, so x = 900 is held at 400 - 1 = 399, and y = -40
    // at 0.
    EXPECT_EQ(p.x, 399);
    EXPECT_EQ(p.y, 0);
    ed().OnLButtonUp(f.px(0.9f), f.py(0.8f), 0, 0);
    EXPECT_FALSE(cursorConfined());
}

TEST_F(EditorTest, CaptureLostOrWindowGoneEndsTheDrag) {
    ed().OnLButtonDown(f.px(0.9f), f.py(0.8f), 0, 0);
    // Losing the capture ends the drag as a release does: cursor freed, phase 2 reported, state
    // Idle.
    ed().OnCaptureChanged();
    EXPECT_FALSE(cursorConfined());
    EXPECT_EQ(phases(), (Phases{0, 2}));
    EXPECT_EQ(ed().dragState, TorvaneMulticurveEditor::Idle);
    ed().OnLButtonUp(0, 0, 0, 0); // the late release adds nothing
    EXPECT_EQ(phases(), (Phases{0, 2}));
    ed().OnLButtonDown(f.px(0.9f), f.py(0.8f), 0, 0);
    EXPECT_TRUE(cursorConfined());
    // Destroying the window in mid-drag must also close the edit and free the cursor, or the
    // cursor would stay confined with no window left to release it. The control then drops its
    // editor pointer, so ed() is not used after this.
    ed().DestroyWnd();
    EXPECT_FALSE(cursorConfined());
    EXPECT_EQ(phases(), (Phases{0, 2, 0, 2}));
    EXPECT_EQ(f.control->editor, nullptr);
}

TEST_F(EditorTest, ResizeKeepsTheValuePerPixel) {
    // The scale stays at 1 / 400 per pixel across and 1 / 200 down, so 800 x 100 pixels show 2.0 x
    // 0.5.
    ed().SizeMove(0, 0, 800, 100, 0);
    EXPECT_FLOAT_EQ(f.control->view.width, 2.0f);
    EXPECT_FLOAT_EQ(f.control->view.height, 0.5f);
}

} // namespace
} // namespace TRNGUI
