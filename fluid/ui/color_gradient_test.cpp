#include "fluid/ui/curve_control.h"
#include "fluid/ui/curve_control_testing.h"
#include "fluid/util/clipboard_text.h"
#include "platform/os/win32/input.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace TRNGUI {
namespace {

using testing::DiagramFixture;
using Phases = std::vector<int>;

struct Picker final : TorvaneColorGradientColorSelectorInterface {
    std::vector<std::vector<float>> asked;
    void pickColor(TorvaneCurveControl*, float rgb[3]) override {
        asked.push_back({rgb[0], rgb[1], rgb[2]});
    }
};

// A strip alone, 400 x 225, showing 0..1: position p at column 400 p.
struct StripTest : ::testing::Test {
    DiagramFixture f{false, true};
    Picker picker;
    void SetUp() override {
        IxtRamps::Gradient g;
        const float black[3] = {0, 0, 0}, red[3] = {1, 0, 0}, white[3] = {1, 1, 1};
        g.addKey(0.25f, black);
        g.addKey(0.5f, red);
        g.addKey(0.75f, white);
        g.mode = 1;
        f.control->setGradient(g, false, false);
        f.control->view = {0.5f, 0.5f, 1.0f, 1.0f};
        strip().colorSelector = &picker;
    }
    TorvaneColorGradient& strip() { return *f.control->gradient; }
    IxtRamps::Gradient& g() { return strip().gradient; }
    Phases& phases() { return f.log.gradientPhases; }
    std::vector<int> selection() {
        std::vector<int> out;
        for (int i = 0; i < g().keyCount(); ++i) {
            if (g().selected[i]) {
                out.push_back(i);
            }
        }
        return out;
    }
    SoftPaintStruct& paint() {
        strip().Redraw(nullptr);
        return *f.handler.screen(&strip());
    }
};

TEST_F(StripTest, PressesDragsAndBands) {
    // Empty space without Ctrl: the selection goes and the listeners hear phase 2.
    g().selected[1] = true;
    strip().OnLButtonDown(20, 25, 0, 0);
    strip().OnLButtonUp(20, 25, 0, 0);
    EXPECT_TRUE(selection().empty());
    EXPECT_EQ(phases(), Phases{2});

    // A key: exactly 3 pixels is no drag, the fourth is.
    phases().clear();
    strip().OnLButtonDown(200, 25, 0, 0);
    EXPECT_EQ(selection(), std::vector<int>{1});
    KovaOS::RECT clip{};
    ASSERT_TRUE(KovaOS::getClipCursor(&clip)); // the cursor stays in the strip while dragging
    EXPECT_EQ(clip.right - clip.left, strip().widthPx);
    EXPECT_EQ(clip.bottom - clip.top, strip().heightPx);
    strip().OnMouseMove(203, 25, 0, 0);
    EXPECT_EQ(strip().dragState, TorvaneColorGradient::KeyPressed);
    EXPECT_FLOAT_EQ(g().positions.keys[1].v, 0.5f);
    strip().OnMouseMove(204, 25, 0, 0);
    EXPECT_EQ(strip().dragState, TorvaneColorGradient::KeyDragging);
    EXPECT_FLOAT_EQ(g().positions.keys[1].v, 204.0f / 400);
    strip().OnLButtonUp(204, 25, 0, 0);
    EXPECT_EQ(phases(), (Phases{0, 1, 2}));
    EXPECT_FALSE(KovaOS::getClipCursor(&clip));
    // A capture taken away, or the window going, frees it as well.
    strip().OnLButtonDown(204, 25, 0, 0);
    strip().OnCaptureChanged();
    EXPECT_FALSE(KovaOS::getClipCursor(&clip));
    strip().OnLButtonDown(204, 25, 0, 0);
    EXPECT_TRUE(KovaOS::getClipCursor(&clip));
    strip().OnLButtonUp(204, 25, 0, 0);
    phases().clear();

    // A band over the first two keys; with Ctrl the third joins.
    strip().OnLButtonDown(60, 25, 0, 0); // no key within 6 pixels
    strip().OnMouseMove(250, 25, 0, 0);
    strip().OnLButtonUp(250, 25, 0, 0);
    EXPECT_EQ(selection(), (std::vector<int>{0, 1}));
    strip().OnLButtonDown(290, 25, 1, 0);
    strip().OnMouseMove(310, 25, 1, 0);
    strip().OnLButtonUp(310, 25, 1, 0);
    EXPECT_EQ(selection(), (std::vector<int>{0, 1, 2}));
}

TEST_F(StripTest, PaintWithGammaBandKeysAndRangeLabels) {
    IxtRamps::Gradient grey;
    const float half[3] = {0.5f, 0.5f, 0.5f};
    grey.addKey(0.5f, half);
    f.control->setGradient(grey, false, false);
    DiagramSettings s = f.control->getSettings();
    s.displayGamma = 2.2f;
    f.control->applySettings(s);
    SoftPaintStruct& screen = paint();
    // trunc(256 * 0.5^(1 / 2.2)) = 186 = 0xBA, away from the key's triangles.
    EXPECT_EQ(screen.pixel(50, 25), 0xBABABA);
    // The key at column 200: triangles of d = 6 and tip trunc(1.66 * 6) = 9, in the key colour.
    const auto* mem = dynamic_cast<SoftPaintStruct*>(strip().memoryPaint);
    ASSERT_NE(mem, nullptr);
    const auto& m = mem->lines;
    EXPECT_NE(std::find(m.begin(), m.end(), "polygon 194 225 206 225 200 216"), m.end());
    EXPECT_NE(std::find(m.begin(), m.end(), "polygon 206 0 194 0 200 9"), m.end());
    EXPECT_EQ(screen.pixel(200, 221), 0xA0A0A0);
    // Without a curve editor the view's ends are written at the top.
    EXPECT_NE(std::find(m.begin(), m.end(), "text 0 0 0 0x000000 0"), m.end());
    EXPECT_NE(std::find(m.begin(), m.end(), "text 400 0 2 0x000000 1"), m.end());

    // A band inverts and halves the columns it covers: (1 - 0.7297) / 2 -> trunc(256 * 0.135).
    strip().OnLButtonDown(20, 25, 0, 0);
    strip().OnMouseMove(100, 25, 0, 0);
    SoftPaintStruct& banded = paint();
    EXPECT_EQ(banded.pixel(50, 25), 0x222222);
    EXPECT_EQ(banded.pixel(150, 25), 0xBABABA);
}

TEST_F(StripTest, MenuTextsAndStates) {
    struct Item {
        int id;
        const char* text;
        bool enabled;
    };
    const std::vector<Item> none = {{10000, "Add Point (Double Click)", true},
                                    {0, "", true},
                                    {10001, "Fit in View", true},
                                    {0, "", true},
                                    {0, "", true},
                                    {10002, "Copy Entire Gradient", true},
                                    {10003, "Paste Entire Gradient", true},
                                    {10005, "Delete Selection (Backspace)", false},
                                    {10006, "Change Selection Color", false},
                                    {0, "", true},
                                    {10004, "Select All", true}};
    strip().OnRButtonDown(50, 25, 0, 0);
    auto check = [&](const std::vector<Item>& items) {
        const auto& shown = f.handler.shownMenu;
        ASSERT_EQ(shown.size(), items.size());
        for (size_t i = 0; i < items.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(shown[i].separator, items[i].id == 0);
            EXPECT_EQ(shown[i].id, items[i].id);
            EXPECT_EQ(shown[i].text, items[i].text);
            EXPECT_EQ(shown[i].enabled, items[i].enabled);
        }
    };
    check(none);
    g().selected[0] = true;
    strip().OnRButtonDown(100, 25, 0, 0); // on the key at 0.25
    std::vector<Item> one = none;
    one[0].enabled = false;
    one[2].text = "Fit Selection in View";
    one[5].text = "Copy Selection";
    one[7].enabled = one[8].enabled = true;
    check(one);
}

TEST_F(StripTest, ColourPickingAddingAndDeleting) {
    // A double click on a key asks the selector for its colour, after a backup.
    strip().OnLButtonDblClk(200, 25, 0, 0);
    ASSERT_EQ(picker.asked.size(), 1u);
    EXPECT_EQ(picker.asked[0], (std::vector<float>{1, 0, 0}));
    EXPECT_EQ(selection(), std::vector<int>{1});
    // A preview, then the backup put back.
    const float green[3] = {0, 1, 0};
    strip().setSelectedColor(green, 0, false);
    EXPECT_FLOAT_EQ(g().colours[1].keys[1].v, 1.0f);
    strip().setSelectedColor(green, 1, true);
    EXPECT_FLOAT_EQ(g().colours[1].keys[1].v, 0.0f);
    EXPECT_FLOAT_EQ(g().colours[0].keys[1].v, 1.0f);
    EXPECT_EQ(phases(), (Phases{0, 1}));

    // On empty space: a key with the gradient's colour there (linear: halfway black to red).
    phases().clear();
    strip().OnLButtonDblClk(150, 25, 0, 0); // 0.375
    ASSERT_EQ(g().keyCount(), 4);
    EXPECT_FLOAT_EQ(g().positions.keys[1].v, 0.375f);
    EXPECT_EQ(selection(), std::vector<int>{1});
    ASSERT_EQ(picker.asked.size(), 2u);
    EXPECT_NEAR(picker.asked[1][0], 0.5f, 1e-6);
    EXPECT_EQ(phases(), Phases{3});
    // Outside the key limits: nothing.
    DiagramSettings s = f.control->getSettings();
    s.keyLimits[0] = 0.0f;
    s.keyLimits[2] = 0.8f;
    f.control->applySettings(s);
    EXPECT_EQ(strip().addKeyAt(360), -1);
    EXPECT_EQ(g().keyCount(), 4);

    // Backspace deletes the selection; "Change Selection Color" averages the selected keys.
    strip().OnKeyUp(8);
    EXPECT_EQ(g().keyCount(), 3);
    strip().OnCommand(10004, -1); // select all
    strip().OnCommand(10006, -1);
    ASSERT_EQ(picker.asked.size(), 3u);
    EXPECT_NEAR(picker.asked[2][0], 2.0f / 3, 1e-6);
    EXPECT_NEAR(picker.asked[2][1], 1.0f / 3, 1e-6);
}

TEST_F(StripTest, ClipboardWheelAndResize) {
    TRNUtils::copyTextToClipboard("TrnGradient\n1\n0.5 1 0 0\n");
    IxtRamps::Gradient empty;
    f.control->setGradient(empty, false, false);
    strip().OnCommand(10003, -1);
    ASSERT_EQ(g().keyCount(), 1);
    EXPECT_FLOAT_EQ(g().positions.keys[0].v, 0.5f);
    EXPECT_FLOAT_EQ(g().colours[0].keys[0].v, 1.0f);
    EXPECT_FLOAT_EQ(g().colours[1].keys[0].v, 0.0f);
    EXPECT_EQ(phases(), Phases{3});
    strip().OnCommand(10002, -1);
    EXPECT_EQ(std::string(TRNUtils::getClipboardText().c_str()),
              "TrnGradient\n1\n0.500000 1.000000 0.000000 0.000000\n");

    f.control->view = {0.5f, 0.5f, 1.0f, 1.0f};
    strip().OnMouseWheel(120, 100, 25);
    EXPECT_FLOAT_EQ(f.control->view.width, 0.85f);
    f.control->view = {0.5f, 0.5f, 1.0f, 1.0f};
    strip().SizeMove(0, 0, 800, 50, 0);
    EXPECT_FLOAT_EQ(f.control->view.width, 2.0f);
}

// The control goes inactive while a key is held: the release still ends the drag (phase 2
// closes the undo hold of phase 0) and the next click starts afresh. A band just ends.
TEST_F(StripTest, AReleaseWhileInactiveEndsTheDrag) {
    strip().OnLButtonDown(200, 25, 0, 0);
    strip().OnMouseMove(220, 25, 0, 0);
    ASSERT_EQ(strip().dragState, TorvaneColorGradient::KeyDragging);
    f.control->Enable(false);
    strip().OnLButtonUp(220, 25, 0, 0);
    EXPECT_EQ(phases(), (Phases{0, 1, 2}));
    EXPECT_EQ(strip().dragState, TorvaneColorGradient::Idle);
    EXPECT_EQ(strip().draggedKey, -1);
    KovaOS::RECT clip{};
    EXPECT_FALSE(KovaOS::getClipCursor(&clip));
    f.control->Enable(true);
    strip().OnLButtonDown(60, 25, 0, 0); // a band
    f.control->Enable(false);
    strip().OnLButtonUp(300, 25, 0, 0);
    EXPECT_EQ(strip().dragState, TorvaneColorGradient::Idle);
    EXPECT_EQ(selection(), std::vector<int>{}) << "an inactive release selects nothing";
    EXPECT_EQ(phases(), (Phases{0, 1, 2, 2})) << "the band's press cleared the selection";
}

TEST_F(StripTest, InactiveStripIgnoresInput) {
    f.control->Enable(false);
    strip().OnLButtonDown(200, 25, 0, 0);
    strip().OnKeyUp(8);
    EXPECT_EQ(g().keyCount(), 3);
    EXPECT_TRUE(phases().empty());
    paint();
    const auto* mem = dynamic_cast<SoftPaintStruct*>(strip().memoryPaint);
    ASSERT_NE(mem, nullptr);
    EXPECT_NE(std::find(mem->lines.begin(), mem->lines.end(), "fontParams 25 0 0 2 Arial"),
              mem->lines.end());
}

} // namespace
} // namespace TRNGUI
