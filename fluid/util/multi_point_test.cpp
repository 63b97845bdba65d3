/*
 * Drives a small MultiPoint subclass with simulated mouse, keyboard and timer input and checks its
 * selection, menu, notifications, stored mark size and Alt zoom. Each test gets a fresh registry,
 * a parent window and a child control with three points. The parent's window procedure collects
 * the control's notifications in a shared list, which the setup empties after the windows exist
 * and the teardown empties again. Tests then compare that list, the control's public fields and
 * the recorded menu and dialog calls with the expected values.
 */
#include "fluid/util/multi_point.h"

#include "fluid/util/gui_threads.h"
#include "platform/os/clock_testing.h"
#include "platform/os/win32/dialog_box.h"
#include "platform/os/win32/input.h"
#include "platform/os/win32/message_queue.h"
#include "platform/os/win32/registry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace {

namespace K = KovaOS;
using TRNUtils::CIWnd;
using TRNUtils::MultiPoint;

// Points at fixed pixels; a drag moves the current point and reports code 3.
class Marks : public MultiPoint {
public:
    std::vector<K::POINT> points;
    // The delta of each wheel call, in order; the Alt zoom shows up here as one entry per
    // effective timer tick.
    std::vector<int> wheel;
    int hitTest(K::POINT p) override {
        for (size_t i = 0; i < points.size(); ++i) {
            // The distance is the sum of both offsets, so the hit area is a diamond. With the
            // default size 9 the limit is 4: (101, 79) is 2 away from (100, 80) and hits.
            if (std::abs(points[i].x - p.x) + std::abs(points[i].y - p.y) <= int(markSize) / 2) {
                return int(i);
            }
        }
        return -1;
    }
    int pointCount() override { return int(points.size()); }
    void pointScreenPosition(K::POINT* out, int i) override { *out = points[size_t(i)]; }
    void onMouseMove(int x, int y, uint32_t keys) override {
        // The base handles a rubber band and does nothing in a drag, so moving the point is left
        // to the lines below.
        MultiPoint::onMouseMove(x, y, keys);
        if ((interaction & kDragging) && current >= 0) {
            // The anchor holds the offset taken at the press, so adding it keeps the point under
            // the same spot of the mouse.
            points[size_t(current)] = {x + anchor.x, y + anchor.y};
            notifyParent(kPointMoved, current);
        }
    }
    void onMouseWheel(int, int, uint32_t, int delta) override { wheel.push_back(delta); }
};

std::vector<std::pair<uint32_t, int64_t>>& notes() {
    // A function-level static, because the plain window procedure has no fixture to reach.
    static std::vector<std::pair<uint32_t, int64_t>> n;
    return n;
}

K::LRESULT parentProc(K::HWND h, K::UINT m, K::WPARAM w, K::LPARAM l) {
    if (m == K::WM_NOTIFY) {
        // The message parameter carries the address of the notification, whose code and value are
        // copied out here while it is valid.
        const auto* n = reinterpret_cast<TRNUtils::CIWndNotify*>(l);
        notes().push_back({n->hdr.code, n->value});
    }
    return K::defWindowProc(h, m, w, l);
}

class MarkEditor : public ::testing::Test {
protected:
    void SetUp() override {
        TRNUtils::registerMainThread();
        unsetenv("KOVA_REGISTRY_FILE");
        K::resetRegistry();
        K::setDiagnosticSink([](const std::string&) {});
        K::WndClass wc;
        wc.lpfnWndProc = parentProc;
        wc.hInstance = module();
        wc.lpszClassName = u"MarkParent";
        K::registerClass(&wc);
        // The factory yields no object: the fixture's own marks is passed as the creation
        // parameter below, so the tests can look into the control they drive.
        CIWnd::registerClass(
            module(), u"MarkTest", [] { return static_cast<CIWnd*>(nullptr); },
            reinterpret_cast<K::HBRUSH>(uintptr_t(6)));
        parent = K::createWindowEx(0, u"MarkParent", u"", K::WS_POPUP, 0, 0, 300, 200, nullptr,
                                   nullptr, module(), nullptr);
        marks.points = {{20, 20}, {60, 40}, {100, 80}};
        K::createWindowEx(0, u"MarkTest", u"", K::WS_CHILD | K::WS_VISIBLE, 0, 0, 200, 100, parent,
                          reinterpret_cast<K::HMENU>(intptr_t(5)), module(), &marks);
        // Drops whatever creation sent, so the tests compare only notifications from their own
        // input.
        notes().clear();
    }
    void TearDown() override {
        // Windows go first, while marks still exists; as a fixture member it is destroyed after
        // this.
        K::resetWindows();
        K::resetRegistry();
        K::setDiagnosticSink(nullptr);
        notes().clear();
    }
    static K::HINSTANCE module() { return reinterpret_cast<K::HINSTANCE>(uintptr_t(0x7800)); }
    std::vector<int> selected() {
        std::vector<int> s;
        for (int i = 0; i < marks.pointCount(); ++i) {
            // Returns the raw entries, so a provisional 2 can be told from a final 1.
            s.push_back(marks.isSelected(i));
        }
        return s;
    }
    void rightClick(int x, int y) {
        K::user::mouseDown(marks.hwnd, K::user::Button::Right, x, y);
        K::user::mouseUp(marks.hwnd, K::user::Button::Right, x, y);
    }
    K::HWND parent = nullptr;
    Marks marks;
};

TEST_F(MarkEditor, MenuGreying) {
    const struct {
        const char* name;
        std::vector<int> select; // points to select first (Ctrl-clicks)
        int x, y;                // the right click
        bool deleteGrey, editGrey;
    } cases[] = {
        {"nothing", {}, 150, 10, true, true},
        {"one selected", {1}, 150, 10, false, false},
        {"two selected", {0, 1}, 150, 10, false, true},
        {"all selected", {0, 1, 2}, 150, 10, true, true},
        {"a current point only", {}, 20, 20, false, true},
    };
    for (const auto& c : cases) {
        // The window is shared by the cases, so selection and current point are put back by hand,
        // without a notification.
        marks.clearSelection();
        marks.current = -1;
        for (int i : c.select) {
            K::user::mouseDown(marks.hwnd, K::user::Button::Left, marks.points[size_t(i)].x,
                               marks.points[size_t(i)].y, K::user::kControl);
            // The release position does not matter, since onLButtonUp ignores it.
            K::user::mouseUp(marks.hwnd, K::user::Button::Left, 0, 0);
        }
        // A right click at (150, 10) misses all points and sets the current point to -1, leaving
        // the selection alone to decide the greying. The last case hits point 0, which becomes
        // current but not selected: Delete is enabled, as 0 is below 3, and Edit is grey, as 0 is
        // not 1.
        rightClick(c.x, c.y);
        const K::MenuCall& menu = K::user::menuCalls().back();
        auto grey = [&](uintptr_t id) {
            for (const auto& e : menu.entries) {
                if (e.id == id) {
                    return (e.flags & K::MF_GRAYED) != 0;
                }
            }
            ADD_FAILURE() << "no entry " << id;
            return false;
        };
        EXPECT_EQ(grey(MultiPoint::kDeleteSelected), c.deleteGrey) << c.name;
        EXPECT_EQ(grey(MultiPoint::kEditMark), c.editGrey) << c.name;
        EXPECT_FALSE(grey(MultiPoint::kAddMark)) << c.name;
        // Eight commands and one separator; this subclass adds no entries of its own.
        ASSERT_EQ(menu.entries.size(), 9u) << c.name;
        EXPECT_EQ(menu.entries[0].text, u"Add Mark");
        EXPECT_EQ(menu.entries[3].flags, K::MF_SEPARATOR);
        EXPECT_EQ(menu.entries[8].text, u"Mark size...");
    }
}

TEST_F(MarkEditor, RubberBandsSelectTheSameInEitherDirection) {
    const struct {
        int x0, y0, x1, y1;
    } bands[] = {{10, 10, 70, 50}, {70, 50, 10, 10}, {10, 50, 70, 10}};
    // Each band starts on empty ground and covers (20, 20) and (60, 40) but not (100, 80). The
    // marks left by one band are cleared by the next press.
    for (const auto& b : bands) {
        K::user::mouseDown(marks.hwnd, K::user::Button::Left, b.x0, b.y0);
        K::user::mouseMove(marks.hwnd, b.x1, b.y1);
        // Before the release the covered points hold the provisional 2.
        EXPECT_EQ(selected(), (std::vector<int>{2, 2, 0})) << b.x0 << "," << b.y0;
        K::user::mouseUp(marks.hwnd, K::user::Button::Left, b.x1, b.y1);
        EXPECT_EQ(selected(), (std::vector<int>{1, 1, 0})) << b.x0 << "," << b.y0;
    }
}

TEST_F(MarkEditor, CtrlClickToggles) {
    K::user::mouseDown(marks.hwnd, K::user::Button::Left, 60, 40, K::user::kControl);
    K::user::mouseUp(marks.hwnd, K::user::Button::Left, 60, 40);
    EXPECT_EQ(selected(), (std::vector<int>{0, 1, 0}));
    EXPECT_EQ(marks.current, 1);
    K::user::mouseDown(marks.hwnd, K::user::Button::Left, 60, 40, K::user::kControl);
    K::user::mouseUp(marks.hwnd, K::user::Button::Left, 60, 40);
    // The second click lands on the point that is already current, so only the toggle changes
    // anything: the entry returns to 0 and the current point to -1.
    EXPECT_EQ(selected(), (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(marks.current, -1);
}

TEST_F(MarkEditor, ADragNotifiesBeginMoveEnd) {
    K::user::mouseDown(marks.hwnd, K::user::Button::Left, 101, 79);
    K::user::mouseMove(marks.hwnd, 121, 69);
    K::user::mouseUp(marks.hwnd, K::user::Button::Left, 121, 69);
    // In order: current point changed, edit begins, point moved, edit ends, all for point 2. The
    // moved code comes from Marks, the others from the base.
    EXPECT_EQ(notes(),
              (std::vector<std::pair<uint32_t, int64_t>>{{11, 2}, {1, 2}, {3, 2}, {2, 2}}));
    // The press was at (101, 79), so the offset is (-1, 1) and the move to (121, 69) puts the
    // point at (120, 70).
    EXPECT_EQ(marks.points[2].x, 120); // the grab offset kept
    EXPECT_EQ(marks.points[2].y, 70);
    EXPECT_EQ(K::getCapture(), nullptr);
}

TEST_F(MarkEditor, MarkSizeThroughThePrompt) {
    EXPECT_EQ(marks.markSize, 9u);
    // The order matters: "x" is refused and must leave the 100 set by "250". "-1" reads as a huge
    // unsigned number and is cut to 100.
    const struct {
        const char16_t* typed;
        uint32_t size;
        bool invalid;
    } cases[] = {{u"250", 100, false}, {u"x", 100, true}, {u"12", 12, false}, {u"-1", 100, false}};
    for (const auto& c : cases) {
        const size_t boxes = K::user::dialogCalls().size();
        // The input steps are queued before the command is sent, because the prompt runs inside
        // sendMessage.
        K::user::script([t = std::u16string(c.typed)] { K::user::type(K::getFocus(), t); });
        K::user::script([] { K::user::click(K::getDlgItem(K::getParent(K::getFocus()), 1)); });
        K::user::script([] { K::user::pressEnter(); }); // the message box, if one comes
        K::sendMessage(marks.hwnd, K::WM_COMMAND, MultiPoint::kMarkSize, 0);
        EXPECT_EQ(marks.markSize, c.size) << std::string(c.typed, c.typed + 1);
        EXPECT_EQ(K::user::dialogCalls().size(), boxes + (c.invalid ? 1 : 0));
        if (c.invalid) {
            EXPECT_EQ(K::user::dialogCalls().back().controls.back().text, u"Invalid input");
        }
        // The default of 0 differs from all expected sizes, so a value that was never written
        // would fail here.
        EXPECT_EQ(CIWnd::readRegistryInt(u"software\\zudozedido\\MP\\MarkTest", u"Mark size", 0),
                  int(c.size));
        while (K::user::scriptLength()) { // the Enter left over when no box came
            K::MSG m;
            if (K::getMessage(&m, nullptr, 0, 0)) {
                K::dispatchMessage(&m);
            }
        }
    }
    // A new control of the class reads it back at creation.
    Marks other;
    // The last case stored 100, while a fresh object starts at 9, so the check below can only pass
    // if onCreate read the registry.
    K::createWindowEx(0, u"MarkTest", u"", K::WS_CHILD, 0, 0, 10, 10, parent, nullptr, module(),
                      &other);
    EXPECT_EQ(other.markSize, 100u);
}

TEST_F(MarkEditor, AltZoomTicksWhileTheButtonIsHeld) {
    K::FakeClock clock;
    // The fake clock is in place before the press starts the timer, so only advance decides how
    // often it fires.
    K::ClockScope scope(clock);
    K::user::mouseDown(marks.hwnd, K::user::Button::Left, 150, 50, K::user::kAlt);
    EXPECT_TRUE(marks.interaction & MultiPoint::kAltZoom);
    EXPECT_EQ(marks.current, -1); // swallowed: no click reached the editor
    K::user::advance(100);
    // 100 ms at one tick per 20 ms gives five steps.
    EXPECT_EQ(marks.wheel, (std::vector<int>{1, 1, 1, 1, 1}));
    K::user::mouseUp(marks.hwnd, K::user::Button::Left, 150, 50);
    EXPECT_FALSE(marks.interaction & MultiPoint::kAltZoom);
    K::user::advance(100);
    EXPECT_EQ(marks.wheel.size(), 5u);
    // The right button zooms out; a mouse message after Alt is released stops it.
    K::user::mouseDown(marks.hwnd, K::user::Button::Right, 150, 50, K::user::kAlt);
    // Two ticks with the right button down, each recorded as -1.
    K::user::advance(40);
    K::user::holdKeys(0);
    // With Alt no longer held, this move ends the zoom although the button is still down, so the
    // next 100 ms add nothing.
    K::user::mouseMove(marks.hwnd, 151, 50);
    K::user::advance(100);
    EXPECT_EQ(marks.wheel, (std::vector<int>{1, 1, 1, 1, 1, -1, -1}));
    EXPECT_EQ(K::getCapture(), nullptr);
}

} // namespace
