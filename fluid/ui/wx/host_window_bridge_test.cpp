// Host windows bound into wx (mode 1) under the X server with_xvfb.sh starts: a kovawin HWND
// becomes a frame or a panel, the frame's moves, sizes and close reach the HWND's procedure,
// WM_GETMINMAXINFO bounds the frame, and the wx window goes with its HWND.
#include "fluid/ui/wx/dll_app.h"
#include "fluid/ui/wx/gui_thread_testing.h"
#include "fluid/ui/wx/host_window_bridge.h"
#include "platform/os/win32/window.h"
#include "platform/os/win32/window_class.h"

#include <wx/frame.h>
#include <wx/panel.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace TRNGUI {
namespace {

using namespace KovaOS;

using wxtest::g_handler;
using wxtest::onGui;

void settle(int ms = 150) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    onGui([] {});
}

std::vector<UINT> g_messages; // GUI thread only

LRESULT recordingProc(HWND hwnd, UINT msg, WPARAM w, LPARAM l) {
    if (msg == WM_MOVE || msg == WM_SIZE || msg == WM_CLOSE || msg == WM_DESTROY) {
        g_messages.push_back(msg);
    }
    if (msg == WM_GETMINMAXINFO) {
        auto* info = reinterpret_cast<MinMaxInfo*>(l);
        info->ptMinTrackSize = {150, 150};
        return 0;
    }
    return defWindowProc(hwnd, msg, w, l);
}

class Bridge : public ::testing::Test {
protected:
    void SetUp() override {
        if (!g_handler) {
            GTEST_SKIP() << "wx could not start (no display)";
        }
        onGui([] {
            static bool registered = false;
            if (!registered) {
                WndClass wc;
                wc.lpfnWndProc = recordingProc;
                wc.lpszClassName = u"BridgeTestWindow";
                registerClass(&wc);
                registered = true;
            }
            g_messages.clear();
        });
    }
    static bool seen(UINT msg) {
        bool found = false;
        onGui([&] {
            for (UINT m : g_messages) {
                found = found || m == msg;
            }
        });
        return found;
    }
};

TEST_F(Bridge, ATopLevelWindowBecomesAFrameThatReflectsTheUser) {
    HWND hwnd = nullptr;
    GenWnd holder;
    wxFrame* frame = nullptr;
    wxSize client, minimum;
    wxString title;
    onGui([&] {
        hwnd = createWindowEx(0, u"BridgeTestWindow", u"Expanded", WS_CAPTION | WS_THICKFRAME, 100,
                              80, 400, 300, nullptr, nullptr, nullptr, nullptr);
        g_handler->attachNative(&holder, reinterpret_cast<NativeHandle>(hwnd));
        frame = dynamic_cast<wxFrame*>(static_cast<wxWindow*>(holder.window));
        if (frame) {
            client = frame->GetClientSize();
            minimum = frame->GetMinSize();
            title = frame->GetTitle();
        }
    });
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(holder.kind, kKindNative);
    EXPECT_EQ(title, "Expanded");
    RECT rc{};
    onGui([&] { getClientRect(hwnd, &rc); });
    EXPECT_EQ(client.x, rc.right - rc.left);
    EXPECT_EQ(client.y, rc.bottom - rc.top);
    EXPECT_EQ(minimum, wxSize(150, 150));
    // The same handle binds to the same window.
    onGui([&] { EXPECT_EQ(HostWindowBridge::bind(hwnd), frame); });

    // Shown (slot 24), then moved and sized by the program as a window manager would.
    onGui([&] {
        g_messages.clear();
        g_handler->bringToFront(&holder);
    });
    settle();
    onGui([&] { frame->SetSize(300, 200, 500, 260); });
    settle(300);
    EXPECT_TRUE(seen(WM_MOVE));
    EXPECT_TRUE(seen(WM_SIZE));
    RECT wr{};
    wxPoint at;
    onGui([&] {
        getWindowRect(hwnd, &wr);
        at = frame->GetPosition();
    });
    EXPECT_EQ(wr.left, at.x);
    EXPECT_EQ(wr.top, at.y);
    // Not below the minimum.
    wxSize small;
    onGui([&] {
        frame->SetSize(50, 50);
        small = frame->GetSize();
    });
    EXPECT_GE(small.x, 150);
    EXPECT_GE(small.y, 150);

    // Closing the frame asks the HWND's procedure; its default destroys the window and the
    // frame goes with it.
    onGui([&] {
        holder.window = nullptr; // the owner lets go of the attached window first
        frame->Close();
    });
    settle();
    EXPECT_TRUE(seen(WM_CLOSE));
    EXPECT_TRUE(seen(WM_DESTROY));
    size_t left = 1;
    onGui([&] {
        EXPECT_FALSE(isWindow(hwnd));
        left = HostWindowBridge::count();
    });
    EXPECT_EQ(left, 0u);
}

TEST_F(Bridge, AChildWindowBecomesAPanelAndGoesWithItsHwnd) {
    HWND top = nullptr, child = nullptr;
    NativeWrapper* wrapper = nullptr;
    wxWindow* panel = nullptr;
    onGui([&] {
        top = createMainWindow(u"Host");
        moveWindow(top, 0, 0, 640, 480, false);
        child = createWindowEx(0, u"BridgeTestWindow", u"", WS_CHILD, 10, 20, 100, 50, top, nullptr,
                               nullptr, nullptr);
        wrapper = g_handler->wrapNativeHandle(reinterpret_cast<NativeHandle>(child));
        auto* bridged = dynamic_cast<BridgedNativeWrapper*>(wrapper);
        panel = bridged ? bridged->window : nullptr;
    });
    ASSERT_NE(panel, nullptr);
    wxPoint pos;
    wxSize size;
    bool inFrame = false;
    onGui([&] {
        pos = panel->GetPosition();
        size = panel->GetSize();
        inFrame = dynamic_cast<wxFrame*>(panel->GetParent()) == HostWindowBridge::find(top);
    });
    EXPECT_EQ(pos, wxPoint(10, 20));
    EXPECT_EQ(size, wxSize(100, 50));
    EXPECT_TRUE(inFrame);
    onGui([&] { g_handler->deleteNativeWrapper(wrapper); }); // the window stays
    onGui([&] { EXPECT_EQ(HostWindowBridge::find(child), panel); });

    // A handle that is no window binds to nothing.
    onGui([&] {
        EXPECT_EQ(g_handler->wrapNativeHandle(reinterpret_cast<NativeHandle>(0x1234)), nullptr);
    });

    // The host destroys its window: the bridge's timer drops the frame and its panel.
    onGui([&] { destroyWindow(top); });
    settle(400);
    size_t left = 1;
    onGui([&] { left = HostWindowBridge::count(); });
    EXPECT_EQ(left, 0u);
}

} // namespace
} // namespace TRNGUI
