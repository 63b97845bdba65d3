// The expanded diagram window in a real window, on the test's own thread as the host's UI
// thread (mode 0, the host's UI pump), under the X server with_xvfb.sh starts.
#include "fluid/ui/host/expanded_window.h"
#include "fluid/ui/host/global_gui_holder.h"
#include "fluid/ui/wx/host_window_bridge.h"
#include "platform/host/host_core.h"
#include "platform/host/ui_pump.h"
#include "platform/os/win32/input.h"
#include "platform/os/win32/window.h"
#include "platform/os/win32/window_class.h"

#include <wx/frame.h>
#include <wx/textctrl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace TRNGUI {
namespace {

// Runs the host's idle work for a while, as the host's loop does when it waits.
void pump(int ms = 200) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        KovaHost::UiPump::runIdle();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

class ExpandedWindow : public ::testing::Test {
protected:
    GUIHandler* handler = nullptr;
    void SetUp() override {
        KovaHost::UiPump::attachCurrentThread();
        handler = GlobalGUIHolder::getGlobalGUIHandler();
        if (!GlobalGUIHolder::windowed()) {
            GTEST_SKIP() << "wx could not start (no display)";
        }
    }
};

class FrameWnd final : public GenWnd {
public:
    FrameWnd() { setClassName("Frame"); }
    void Release() override {}
};

wxFrame* frameOf(TorvaneCurveControlExpand3dsMax* e) {
    return e ? dynamic_cast<wxFrame*>(HostWindowBridge::find(e->hwnd)) : nullptr;
}

TEST_F(ExpandedWindow, MovedClosedAndReopenedAtItsPlace) {
    FrameWnd frame;
    frame.Create(handler, nullptr, "Rollout", 0x1 | 0x4 | 0x200, 0, -1, 20, 20, -1, -1, -1, -1);
    frame.SetClientSize(460, 260);
    auto* small = new TorvaneCurveControl;
    DiagramSettings s;
    s.expandedX = 120;
    s.expandedY = 90;
    s.expandedWidth = 640;
    s.expandedHeight = 320;
    ASSERT_TRUE(small->create(handler, s, "Fire Diagram", &frame, 0, 0, 460, 260, true, false,
                              new TorvaneCurveControlExpandAllocator3dsMax, nullptr));
    IxtRamps::MultiCurve curve;
    curve.insertPoint(0, IxtRamps::Linear, 0.0f, 0.0f);
    curve.insertPoint(1, IxtRamps::Linear, 1.0f, 1.0f);
    small->setCurve(curve, true, false);
    frame.Show(1);
    pump();

    small->OnCommand(4, kExpandButtonId);
    ASSERT_TRUE(small->isExpanded());
    auto* e = static_cast<TorvaneCurveControlExpand3dsMax*>(small->expanded);
    ASSERT_NE(e->hwnd, nullptr);
    EXPECT_EQ(KovaOS::getWindowText(e->hwnd), u"Fire Diagram");
    char16_t cls[64] = {};
    KovaOS::getClassName(e->hwnd, cls, 64);
    EXPECT_EQ(std::u16string(cls), u"TorvaneFDExpandedDiagramContainerClass");
    KovaOS::WndClass wc;
    ASSERT_TRUE(KovaOS::getClassInfo(nullptr, u"TorvaneFDExpandedDiagramContainerClass", &wc));
    EXPECT_EQ(wc.style, 0x23u);
    EXPECT_NE(wc.hIcon, nullptr) << "the module's icon 140";
    EXPECT_NE(wc.hIconSm, nullptr);
    EXPECT_EQ(KovaOS::cursorName(wc.hCursor), "IDC_ARROW");
    const auto& announced = KovaHost::HostCore::instance().dialogWindows();
    EXPECT_NE(std::find(announced.begin(), announced.end(), reinterpret_cast<HWND>(e->hwnd)),
              announced.end())
        << "announced to the host";
    KovaOS::RECT r{};
    KovaOS::getWindowRect(e->hwnd, &r);
    EXPECT_EQ(r.left, 120);
    EXPECT_EQ(r.right - r.left, 640);
    pump();
    wxFrame* f = frameOf(e);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->GetMinSize(), wxSize(150, 150));
    ASSERT_NE(e->control(), nullptr);
    EXPECT_EQ(e->control()->editor->curve.pointCount(), 2);

    // The user moves and sizes the window; it cannot get smaller than 150 x 150.
    f->SetSize(300, 200, 700, 400);
    pump(300);
    EXPECT_EQ(small->settings.expandedX, 300);
    EXPECT_EQ(small->settings.expandedY, 200);
    f->SetSize(50, 50);
    pump();
    EXPECT_GE(f->GetSize().x, 150);
    EXPECT_GE(f->GetSize().y, 150);
    // The copy fills the window's client area (its own border lies inside that).
    int cx = 0, cy = 0, cw = 0, ch = 0;
    handler->getWindowRect(e->control(), &cx, &cy, &cw, &ch);
    EXPECT_EQ(cw, f->GetClientSize().x);
    EXPECT_EQ(ch, f->GetClientSize().y);

    // An edit in the copy, then the user closes the window: the data comes back.
    e->control()->editor->curve.y[1] = 0.5f;
    f->Close();
    pump();
    EXPECT_FALSE(small->isExpanded());
    EXPECT_FLOAT_EQ(small->editor->curve.y[1], 0.5f);
    EXPECT_EQ(static_cast<wxWindow*>(small->expandButton->window)->GetLabel(), "Expand");
    EXPECT_EQ(small->settings.expandedX, 300);

    // Reopened where it was left.
    small->toggleExpand();
    ASSERT_TRUE(small->isExpanded());
    e = static_cast<TorvaneCurveControlExpand3dsMax*>(small->expanded);
    KovaOS::getWindowRect(e->hwnd, &r);
    EXPECT_EQ(r.left, 300);
    EXPECT_EQ(r.top, 200);
    pump();
    // Collapsed by the button; then the small control dies with nothing open.
    small->toggleExpand();
    EXPECT_FALSE(small->isExpanded());
    small->toggleExpand();
    ASSERT_TRUE(small->isExpanded());
    pump();
    delete small; // closes the expanded window with it
    pump(300);
    EXPECT_EQ(HostWindowBridge::count(), 0u);
    frame.DestroyWnd();
    pump();
}

TEST_F(ExpandedWindow, FocusInAToolkitWindowTurnsTheHostShortcutsOff) {
    FrameWnd frame;
    frame.Create(handler, nullptr, "Rollout", 0x1 | 0x4 | 0x200, 0, -1, 20, 20, -1, -1, -1, -1);
    frame.SetClientSize(460, 260);
    auto* control = new TorvaneCurveControl;
    ASSERT_TRUE(control->create(handler, {}, "Fire Diagram", &frame, 0, 0, 460, 260, true, false,
                                nullptr, nullptr));
    frame.Show(1);
    pump();
    auto& core = KovaHost::HostCore::instance();
    const size_t before = core.acceleratorCalls().size();
    auto* edit = static_cast<wxWindow*>(control->xEdit->window);
    edit->Enable(true);
    edit->SetFocus();
    pump(300);
    ASSERT_GT(core.acceleratorCalls().size(), before);
    EXPECT_EQ(core.acceleratorCalls()[before], "disable");
    delete control;
    frame.DestroyWnd();
    pump();
}

} // namespace
} // namespace TRNGUI
