// Procedures put in front of built-in controls (GWLP_WNDPROC, callWindowProc) and window
// properties.
#include "platform/os/win32/input.h"
#include "platform/os/win32/testing/dialog_recorder.h"
#include "platform/os/win32/window.h"
#include "platform/os/win32/window_class.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace KovaOS;
using KovaOS::testing::notices;

HINSTANCE module() {
    return reinterpret_cast<HINSTANCE>(0x5300);
}

// What the subclass procedure saw, and the procedure it put itself in front of.
struct Seen {
    std::vector<UINT> messages;
    WNDPROC previous = nullptr;
    // The key test borrows this counter and adds 100 for each Ctrl+key.
    int rightClicks = 0;
    bool restored = false;
};
// One shared record, because a window procedure is a plain function with no room for test state;
// SetUp resets it.
Seen& seen() {
    static Seen s;
    return s;
}

// Counts and swallows WM_RBUTTONUP; passes everything else on; puts the old procedure back at
// WM_DESTROY.
LRESULT countingProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
    // Logged before the swallowing check, so WM_RBUTTONUP appears in the list though the control
    // does not get it.
    seen().messages.push_back(msg);
    if (msg == WM_RBUTTONUP) {
        ++seen().rightClicks;
        return 0;
    }
    const WNDPROC previous = seen().previous;
    if (msg == WM_DESTROY) {
        // After this, later messages such as WM_NCDESTROY go straight to the old procedure;
        // WM_DESTROY itself is still passed on below through the local copy.
        setWindowLongPtr(h, GWLP_WNDPROC, reinterpret_cast<LPARAM>(previous));
        seen().restored = getWindowLongPtr(h, GWLP_WNDPROC) == reinterpret_cast<LPARAM>(previous);
    }
    return callWindowProc(previous, h, msg, w, l);
}

// Builds a dialog with a button, a check box and an edit for each test. Its procedure records
// notifications, so a test can see whether a message that went through the subclass procedure
// still had its usual effect on the control.
class Subclassing : public ::testing::Test {
protected:
    void SetUp() override {
        using K = ControlKind;
        registerDialog(module(), {400,
                                  100,
                                  60,
                                  false,
                                  u"Sub",
                                  {{20, K::Button, 0, 0, 40, 12, u"Press"},
                                   {21, K::CheckBox, 0, 14, 40, 12, u"Check"},
                                   {22, K::Edit, 0, 28, 40, 12, u"text"}}});
        dialog = createDialogParam(module(), 400, nullptr, KovaOS::testing::recordingDialogProc, 0);
        ASSERT_NE(dialog, nullptr);
        // Cleared after creation, so the tests count only notices and messages they cause
        // themselves.
        KovaOS::testing::clearNotices();
        seen() = Seen();
    }
    void TearDown() override {
        resetWindows();
        unregisterResources(module());
        // This also drops the onNotice hook, which in the check box test captures a local by
        // reference and must not outlive it.
        KovaOS::testing::clearNotices();
    }
    HWND dialog = nullptr;
};

TEST_F(Subclassing, ASwallowingProcedureKeepsTheControlsBehaviour) {
    const HWND button = getDlgItem(dialog, 20);
    const LPARAM builtin = getWindowLongPtr(button, GWLP_WNDPROC);
    ASSERT_NE(builtin, 0);
    // setWindowLongPtr answers the value it replaced, which is the procedure countingProc must
    // pass messages to.
    seen().previous = reinterpret_cast<WNDPROC>(
        setWindowLongPtr(button, GWLP_WNDPROC, reinterpret_cast<LPARAM>(&countingProc)));
    EXPECT_EQ(reinterpret_cast<LPARAM>(seen().previous), builtin);
    EXPECT_EQ(getWindowLongPtr(button, GWLP_WNDPROC), reinterpret_cast<LPARAM>(&countingProc));

    // A right click arrives as a down and an up; only the up is swallowed, so the counter is 1 and
    // the down is passed on.
    user::rightClick(button);
    user::click(button);
    EXPECT_EQ(seen().rightClicks, 1);
    EXPECT_EQ(seen().messages,
              (std::vector<UINT>{WM_RBUTTONDOWN, WM_RBUTTONUP, WM_LBUTTONDOWN, WM_LBUTTONUP}));
    // The click went on to the button, which told its dialog.
    ASSERT_EQ(notices().size(), 1u);
    EXPECT_EQ(notices()[0].id, 20);
    EXPECT_EQ(notices()[0].code, BN_CLICKED);
    // Messages sent to it pass through too.
    sendMessage(button, WM_SETTEXT, 0, LPARAM(u"Again"));
    EXPECT_EQ(seen().messages.back(), UINT(WM_SETTEXT));
    EXPECT_EQ(getWindowText(button), u"Again");

    // The procedure puts the old one back when the control goes; WM_NCDESTROY then goes to
    // the old one.
    destroyWindow(dialog);
    EXPECT_TRUE(seen().restored);
    EXPECT_EQ(seen().messages.back(), UINT(WM_DESTROY));
}

TEST_F(Subclassing, CheckBoxStateChangesBeforeTheClickIsReported) {
    const HWND box = getDlgItem(dialog, 21);
    seen().previous = reinterpret_cast<WNDPROC>(
        setWindowLongPtr(box, GWLP_WNDPROC, reinterpret_cast<LPARAM>(&countingProc)));
    bool checkedWhenTold = false;
    // This runs while the click is still being delivered, so it reads the state the dialog would
    // find in its own handler; a check after the click could not tell the order.
    KovaOS::testing::onNotice() = [&](HWND d, const KovaOS::testing::Notice& n) {
        checkedWhenTold = isDlgButtonChecked(d, n.id) == BST_CHECKED;
    };
    user::click(box);
    EXPECT_TRUE(checkedWhenTold);
    EXPECT_TRUE(getCheck(box));
    // A null procedure is the built-in one.
    EXPECT_EQ(callWindowProc(nullptr, box, BM_GETCHECK, 0, 0), 1);
    EXPECT_EQ(setWindowLongPtr(box, GWLP_WNDPROC, 0), 0); // refused
    EXPECT_EQ(getWindowLongPtr(box, GWLP_WNDPROC), reinterpret_cast<LPARAM>(&countingProc));
}

TEST_F(Subclassing, KeysReachTheProcedureWithTheirModifiers) {
    const HWND edit = getDlgItem(dialog, 22);
    seen().previous = reinterpret_cast<WNDPROC>(setWindowLongPtr(
        edit, GWLP_WNDPROC,
        reinterpret_cast<LPARAM>(+[](HWND h, UINT msg, WPARAM w, LPARAM l) -> LRESULT {
            // getKeyState sets the high bit for a key held down, which makes the value negative.
            if (msg == WM_KEYDOWN && getKeyState(VK_CONTROL) < 0) {
                seen().rightClicks += 100; // counts Ctrl+keys here
            }
            seen().messages.push_back(msg);
            return callWindowProc(seen().previous, h, msg, w, l);
        })));
    user::typeKey(edit, 'S', user::kControl);
    user::typeKey(edit, 'S');
    EXPECT_EQ(seen().rightClicks, 100);
    // With Ctrl held, S gives only down and up; the plain S adds WM_CHAR between them, five
    // messages in all.
    EXPECT_EQ(seen().messages,
              (std::vector<UINT>{WM_KEYDOWN, WM_KEYUP, WM_KEYDOWN, WM_CHAR, WM_KEYUP}));
    EXPECT_GE(getKeyState(VK_CONTROL), 0); // released afterwards
}

TEST_F(Subclassing, PropertiesLiveAsLongAsTheirWindow) {
    const HWND button = getDlgItem(dialog, 20);
    int record = 5;
    EXPECT_TRUE(setProp(button, u"$kova__SubclassData", &record));
    EXPECT_EQ(getProp(button, u"$kova__SubclassData"), &record);
    EXPECT_EQ(getProp(getDlgItem(dialog, 21), u"$kova__SubclassData"), nullptr);
    EXPECT_EQ(getProp(button, u"other"), nullptr);
    // A value below 0x10000 in place of a name pointer is an atom: it is compared as a number and
    // not read as text.
    EXPECT_TRUE(setProp(button, reinterpret_cast<const char16_t*>(uintptr_t(0xC123)), &record));
    EXPECT_EQ(getProp(button, reinterpret_cast<const char16_t*>(uintptr_t(0xC123))), &record);
    EXPECT_EQ(removeProp(button, u"$kova__SubclassData"), &record);
    EXPECT_EQ(getProp(button, u"$kova__SubclassData"), nullptr);
    EXPECT_EQ(removeProp(button, u"$kova__SubclassData"), nullptr);
    EXPECT_FALSE(setProp(button, nullptr, &record));

    setProp(button, u"kept", &record);
    // Destroying the dialog destroys its child button, and the property goes with it without a
    // removeProp.
    destroyWindow(dialog);
    EXPECT_EQ(getProp(button, u"kept"), nullptr);
    EXPECT_FALSE(setProp(button, u"kept", &record)); // a stale window
}

} // namespace
