/*
 * Plays scripted mouse and key actions against two recording windows and compares the messages
 * that arrive, their packed words and the resulting input state. The fixture places the windows at
 * known screen points, so expected coordinates can be worked out by hand, and gives the right one
 * a class that accepts double clicks. The record is emptied before each test body, which lets
 * tests count messages exactly.
 */
#include "platform/os/win32/input.h"

#include "platform/os/win32/message_queue.h"
#include "platform/os/win32/testing/recording_window.h"

#include <gtest/gtest.h>

namespace {

using namespace KovaOS;
using KovaOS::testing::recorder;
using KovaOS::testing::recordingModule;

class Input : public ::testing::Test {
protected:
    void SetUp() override {
        recordingModule();
        recorder() = {};
        // Two windows side by side on the screen, no frames.
        left = make(u"Recorder", 100, 100);
        right = make(u"RecorderDbl", 300, 100);
        MSG m;
        while (peekMessage(&m, nullptr, 0, 0, PM_REMOVE)) { // the first paints
            dispatchMessage(&m);
        }
        // Cleared only after the queue is drained; messages from creating and painting the windows
        // would otherwise upset the tests that count or index the record.
        recorder().clear();
    }
    void TearDown() override {
        resetWindows();
        recorder() = {};
    }
    static HWND make(const char16_t* cls, int x, int y) {
        return createWindowEx(0, cls, u"", WS_POPUP | WS_VISIBLE, x, y, 100, 80, nullptr, nullptr,
                              recordingModule(), nullptr);
    }
    // The mouse messages (WM_SETCURSOR and painting left out).
    static std::vector<KovaOS::testing::Recorded> mouse() {
        std::vector<KovaOS::testing::Recorded> out;
        for (const auto& m : recorder().messages) {
            // The mouse messages have consecutive numbers from WM_MOUSEMOVE to WM_MOUSEWHEEL, so a
            // range test picks them out; WM_SETCURSOR lies below it.
            if (m.msg >= WM_MOUSEMOVE && m.msg <= WM_MOUSEWHEEL) {
                out.push_back(m);
            }
        }
        return out;
    }
    // The cast to int16_t brings the sign back: a low word of 0xFFCE reads as -50, not 65486.
    static int x(LPARAM l) { return int16_t(l & 0xFFFF); }
    static int y(LPARAM l) { return int16_t((l >> 16) & 0xFFFF); }
    HWND left = nullptr, right = nullptr;
};

// Shift is given with the first press only, so the move after it must carry the left button alone.
// Each release must leave out its own button but still show the other one if it is down.
TEST_F(Input, MouseMessagesCarryButtonsAndModifiers) {
    user::mouseDown(left, user::Button::Left, 5, 6, user::kShift);
    user::mouseMove(left, 7, 8);
    user::mouseDown(left, user::Button::Right, 7, 8);
    user::mouseUp(left, user::Button::Left, 7, 8, user::kControl);
    user::mouseUp(left, user::Button::Right, 7, 8);
    const struct {
        UINT msg;
        WPARAM keys;
    } expected[] = {{WM_LBUTTONDOWN, MK_LBUTTON | MK_SHIFT},
                    {WM_MOUSEMOVE, MK_LBUTTON},
                    {WM_RBUTTONDOWN, MK_LBUTTON | MK_RBUTTON},
                    {WM_LBUTTONUP, MK_RBUTTON | MK_CONTROL},
                    {WM_RBUTTONUP, 0}};
    const auto got = mouse();
    ASSERT_EQ(got.size(), std::size(expected));
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].msg, expected[i].msg) << i;
        EXPECT_EQ(got[i].wParam, expected[i].keys) << i;
    }
    EXPECT_EQ(x(got[0].lParam), 5);
    EXPECT_EQ(y(got[0].lParam), 6);
    POINT p;
    getCursorPos(&p);
    // The last action was at (7, 8) in the left window, whose corner is at (100, 100).
    EXPECT_EQ(p.x, 107);
    EXPECT_EQ(p.y, 108);
}

TEST_F(Input, SetCursorPrecedesEveryMouseMessage) {
    user::mouseMove(left, 1, 1);
    const auto n = recorder().numbers();
    ASSERT_EQ(n.size(), 2u);
    EXPECT_EQ(n[0], UINT(WM_SETCURSOR));
    // The low word of WM_SETCURSOR's lParam is the hit-test code, the high word the mouse message
    // it announces.
    EXPECT_EQ(loWord(WPARAM(recorder().messages[0].lParam)), HTCLIENT);
    EXPECT_EQ(hiWord(WPARAM(recorder().messages[0].lParam)), int(WM_MOUSEMOVE));
    EXPECT_EQ(n[1], UINT(WM_MOUSEMOVE));
}

TEST_F(Input, CaptureRoutesMovesOutsideTheWindow) {
    EXPECT_EQ(setCapture(left), nullptr);
    user::mouseMove(right, 10, 20); // screen (310, 120): left's client (210, 20)
    // Screen (50, 95), which lies above and to the left of the capture window's corner at (100,
    // 100).
    user::mouseMove(right, -250, -5);
    const auto got = mouse();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].hwnd, left);
    EXPECT_EQ(x(got[0].lParam), 210);
    EXPECT_EQ(y(got[0].lParam), 20);
    EXPECT_EQ(x(got[1].lParam), -50); // negative client points as signed words
    EXPECT_EQ(y(got[1].lParam), -5);
    recorder().clear();
    EXPECT_EQ(setCapture(right), left);
    // Read with nothing pumped since setCapture, so the message must already have been delivered
    // when that call returns.
    EXPECT_EQ(recorder().of(WM_CAPTURECHANGED).at(0).hwnd, left);
    EXPECT_TRUE(releaseCapture());
    EXPECT_EQ(getCapture(), nullptr);
    recorder().clear();
    user::mouseMove(right, 1, 1);
    EXPECT_EQ(mouse().at(0).hwnd, right);
}

// Both windows get the same call. Only the third message may differ: a double click for the right
// window, a second plain press for the left.
TEST_F(Input, DoubleClickNeedsTheClassStyle) {
    user::doubleClick(right, user::Button::Left, 3, 3);
    user::doubleClick(left, user::Button::Left, 3, 3);
    std::vector<UINT> dbl, plain;
    for (const auto& m : mouse()) {
        (m.hwnd == right ? dbl : plain).push_back(m.msg);
    }
    EXPECT_EQ(dbl,
              (std::vector<UINT>{WM_LBUTTONDOWN, WM_LBUTTONUP, WM_LBUTTONDBLCLK, WM_LBUTTONUP}));
    EXPECT_EQ(plain,
              (std::vector<UINT>{WM_LBUTTONDOWN, WM_LBUTTONUP, WM_LBUTTONDOWN, WM_LBUTTONUP}));
}

// The point must be in screen coordinates, 100 + 4 and 100 + 5, while the low word of wParam holds
// just Control because no button is down.
TEST_F(Input, WheelCarriesTheScreenPointAndDelta) {
    user::wheel(left, 4, 5, -120, user::kControl);
    const auto got = mouse();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].msg, UINT(WM_MOUSEWHEEL));
    EXPECT_EQ(int16_t(hiWord(got[0].wParam)), -120);
    EXPECT_EQ(loWord(got[0].wParam), int(MK_CONTROL));
    EXPECT_EQ(x(got[0].lParam), 104);
    EXPECT_EQ(y(got[0].lParam), 105);
}

TEST_F(Input, KeyState) {
    const struct {
        int vk;
        uint32_t held;
    } cases[] = {{VK_SHIFT, user::kShift}, {VK_CONTROL, user::kControl}, {VK_MENU, user::kAlt}};
    for (const auto& c : cases) {
        // Each call must replace the previous set, so exactly one of the three keys reads as down
        // in each round.
        user::holdKeys(c.held);
        for (const auto& other : cases) {
            EXPECT_EQ(getKeyState(other.vk) < 0, other.vk == c.vk) << c.vk << " " << other.vk;
        }
    }
    // Starts again with no modifiers, so that the Alt seen below can come only from the button
    // press.
    user::holdKeys(0);
    // Alt with a button press stays held for the filters that read it.
    user::mouseDown(left, user::Button::Middle, 1, 1, user::kAlt);
    EXPECT_LT(getKeyState(VK_MENU), 0);
    EXPECT_LT(getAsyncKeyState(VK_MBUTTON), 0);
    EXPECT_EQ(getKeyState(VK_LBUTTON), 0);
    user::mouseUp(left, user::Button::Middle, 1, 1);
    EXPECT_EQ(getKeyState(VK_MBUTTON), 0);
    // The button's release above carried no modifiers and yet does not let go of Alt; it takes the
    // key's own release.
    user::keyUp(VK_MENU);
    EXPECT_EQ(getKeyState(VK_MENU), 0);
}

TEST_F(Input, KeysGoToTheFocusWindow) {
    setFocus(right);
    EXPECT_EQ(recorder().of(WM_SETFOCUS).at(0).hwnd, right);
    user::keyDown('A');
    user::keyUp('A');
    // Moves the focus after the key messages were delivered, so the single WM_KEYDOWN must belong
    // to the right window, which also has to be told that it lost the focus.
    setFocus(left);
    EXPECT_EQ(recorder().of(WM_KILLFOCUS).at(0).hwnd, right);
    const auto downs = recorder().of(WM_KEYDOWN);
    ASSERT_EQ(downs.size(), 1u);
    EXPECT_EQ(downs[0].hwnd, right);
    EXPECT_EQ(downs[0].wParam, WPARAM('A'));
    EXPECT_EQ(recorder().of(WM_KEYUP).size(), 1u);
}

// Takes each known id to a handle and back to its name, then checks that an unknown id gives no
// handle and a null handle no name.
TEST_F(Input, Cursors) {
    const struct {
        uintptr_t id;
        const char* name;
    } cases[] = {{IDC_ARROW, "IDC_ARROW"},
                 {IDC_SIZEALL, "IDC_SIZEALL"},
                 {IDC_SIZENS, "IDC_SIZENS"},
                 {IDC_SIZEWE, "IDC_SIZEWE"}};
    for (const auto& c : cases) {
        const HCURSOR h = loadCursor(nullptr, c.id);
        ASSERT_TRUE(h);
        EXPECT_EQ(cursorName(h), c.name);
        setCursor(h);
        EXPECT_EQ(currentCursor(), h);
    }
    EXPECT_EQ(loadCursor(nullptr, 1), nullptr);
    EXPECT_EQ(cursorName(nullptr), "");
}

TEST_F(Input, ScriptedActionsInsideALoopArePumpedByIt) {
    user::script([&] { user::mouseMove(left, 2, 2); });
    MSG m;
    std::vector<UINT> seen;
    // The scripted move runs while this loop is waiting for messages. Were the action to pump its
    // own messages, the loop would never see them and the list would stay short.
    while (getMessage(&m, nullptr, 0, 0)) {
        seen.push_back(m.message);
        dispatchMessage(&m);
    }
    // The loop read both messages itself, in order.
    EXPECT_EQ(seen, (std::vector<UINT>{WM_SETCURSOR, WM_MOUSEMOVE}));
}

} // namespace
