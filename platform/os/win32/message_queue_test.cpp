/*
 * Exercises the queue, the timers and the scripted user against a window whose procedure records
 * what it gets, on a fake clock that moves when a test tells it to. The fixture makes the window
 * for each test and resets the windows and the recorder afterwards. Tests either post and read
 * messages by hand or move time: clock.advance changes the clock alone, while user::advance also
 * delivers the timers that fall due.
 */
#include "platform/os/win32/message_queue.h"

#include "platform/os/clock_testing.h"
#include "platform/os/win32/testing/recording_window.h"

#include <gtest/gtest.h>

namespace {

using namespace KovaOS;
using KovaOS::testing::recorder;
using KovaOS::testing::recordingModule;

class Messages : public ::testing::Test {
protected:
    void SetUp() override {
        recordingModule();
        recorder() = {};
        window = createWindowEx(0, u"Recorder", u"", WS_POPUP, 0, 0, 50, 50, nullptr, nullptr,
                                recordingModule(), nullptr);
        // Drops what creation sent, so a test sees just the messages it causes.
        recorder().clear();
    }
    void TearDown() override {
        // The windows go first, so that messages sent while they are destroyed do not stay in the
        // recorder for the next test.
        resetWindows();
        recorder() = {};
    }
    void pump() {
        MSG m;
        while (peekMessage(&m, nullptr, 0, 0, PM_REMOVE)) {
            dispatchMessage(&m);
        }
    }
    FakeClock clock;
    // Declared after clock: members are built in order and destroyed in reverse, so the scope ends
    // before the clock it refers to.
    ClockScope scope{clock};
    HWND window = nullptr;
};

TEST_F(Messages, PostedMessagesArriveInOrderWithTheClock) {
    postMessage(window, WM_USER + 1, 1, 2);
    clock.advance(5);
    postMessage(window, WM_USER + 2, 3, 4);
    EXPECT_EQ(queuedMessageCount(), 2u);
    MSG m;
    ASSERT_TRUE(peekMessage(&m, nullptr, 0, 0, PM_NOREMOVE));
    EXPECT_EQ(m.message, WM_USER + 1);
    EXPECT_EQ(queuedMessageCount(), 2u);
    // The number filter skips the older WM_USER + 1, which stays queued for the getMessage below.
    ASSERT_TRUE(peekMessage(&m, nullptr, WM_USER + 2, WM_USER + 2, PM_REMOVE));
    EXPECT_EQ(m.message, WM_USER + 2);
    EXPECT_EQ(m.time, clock.tickCount());
    ASSERT_TRUE(getMessage(&m, nullptr, 0, 0));
    EXPECT_EQ(m.message, WM_USER + 1);
    EXPECT_EQ(m.wParam, 1u);
    dispatchMessage(&m);
    EXPECT_EQ(recorder().numbers(), (std::vector<UINT>{WM_USER + 1}));
    // Nothing queued and nothing scripted: WM_QUIT, never a wait.
    EXPECT_FALSE(getMessage(&m, nullptr, 0, 0));
    EXPECT_EQ(m.message, WM_QUIT);
    // A stale window's messages are refused.
    destroyWindow(window);
    EXPECT_FALSE(postMessage(window, WM_USER, 0, 0));
}

TEST_F(Messages, GetMessageRunsTheScriptWhenTheQueueIsEmpty) {
    std::vector<int> order;
    user::script([&] {
        order.push_back(1);
        postMessage(window, WM_USER + 7, 0, 0);
    });
    user::script([&] { order.push_back(2); });
    MSG m;
    ASSERT_TRUE(getMessage(&m, nullptr, 0, 0));
    EXPECT_EQ(m.message, WM_USER + 7);
    EXPECT_EQ(order, (std::vector<int>{1}));
    EXPECT_FALSE(getMessage(&m, nullptr, 0, 0)); // the second action posts nothing
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    // An explicit quit carries its exit code in wParam; the one made up for an empty script
    // carries 0.
    postQuitMessage(3);
    EXPECT_FALSE(getMessage(&m, nullptr, 0, 0));
    EXPECT_EQ(m.wParam, 3u);
}

TEST_F(Messages, TimersFireOnlyAsTheClockPassesThem) {
    ASSERT_EQ(setTimer(window, 9, 20), 9u);
    auto fired = [] { return recorder().of(WM_TIMER).size(); };
    user::advance(19);
    pump();
    EXPECT_EQ(fired(), 0u);
    // Set at 0 with a period of 20, the timer is due at 20, 40, 60, 80 and 100, the last one
    // exactly at the end of the span.
    user::advance(81); // 100 ms in all
    EXPECT_EQ(fired(), 5u);
    for (const auto& m : recorder().of(WM_TIMER)) {
        EXPECT_EQ(m.wParam, 9u);
    }
    ASSERT_TRUE(killTimer(window, 9));
    user::advance(200);
    pump();
    EXPECT_EQ(fired(), 5u);
    EXPECT_FALSE(killTimer(window, 9));
}

TEST_F(Messages, TimersFallDueInOrder) {
    setTimer(window, 1, 30);
    setTimer(window, 2, 20);
    user::advance(60);
    std::vector<WPARAM> ids;
    for (const auto& m : recorder().of(WM_TIMER)) {
        ids.push_back(m.wParam);
    }
    // Due at 20 (2), 30 (1), 40 (2), 60 (1 and 2).
    ASSERT_EQ(ids.size(), 5u);
    // The fourth and fifth ticks both fall due at 60, and their order is left open.
    EXPECT_EQ(std::vector<WPARAM>(ids.begin(), ids.begin() + 3), (std::vector<WPARAM>{2, 1, 2}));
}

TEST_F(Messages, KillTimerWithdrawsAQueuedTick) {
    setTimer(window, 4, 10);
    // Moves the clock without pumping, so the timer is due but its message is not yet posted.
    clock.advance(10);
    MSG m;
    ASSERT_TRUE(peekMessage(&m, nullptr, 0, 0, PM_NOREMOVE)); // the due timer posts now
    EXPECT_EQ(m.message, WM_TIMER);
    killTimer(window, 4);
    EXPECT_FALSE(peekMessage(&m, nullptr, 0, 0, PM_NOREMOVE));
}

TEST_F(Messages, TimersOfADestroyedWindowStop) {
    setTimer(window, 4, 10);
    destroyWindow(window);
    user::advance(100);
    EXPECT_TRUE(recorder().of(WM_TIMER).empty());
}

TEST_F(Messages, DialogMessagesTakeEscapeAndEnter) {
    const HWND other = createWindowEx(0, u"Recorder", u"", WS_POPUP, 0, 0, 5, 5, nullptr, nullptr,
                                      recordingModule(), nullptr);
    const HWND edit = createWindowEx(0, u"EDIT", u"", WS_CHILD, 0, 0, 5, 5, window,
                                     reinterpret_cast<HMENU>(intptr_t(3)), nullptr, nullptr);
    recorder().clear();
    // Escape and Enter in a child reach the parent as commands; another key is dispatched and
    // still counts as taken; a window outside the dialog is refused.
    const struct {
        HWND to;
        WPARAM key;
        bool taken;
        int command; // the id reaching the dialog, 0 for none
    } cases[] = {{edit, VK_ESCAPE, true, IDCANCEL},
                 {edit, VK_RETURN, true, IDOK},
                 {window, 'A', true, 0},
                 {other, VK_ESCAPE, false, 0}};
    for (const auto& c : cases) {
        recorder().clear();
        MSG m;
        m.hwnd = c.to;
        m.message = WM_KEYDOWN;
        m.wParam = c.key;
        EXPECT_EQ(isDialogMessage(window, &m), c.taken);
        const auto commands = recorder().of(WM_COMMAND);
        if (c.command) {
            ASSERT_EQ(commands.size(), 1u);
            EXPECT_EQ(loWord(commands[0].wParam), c.command);
        } else {
            EXPECT_TRUE(commands.empty());
        }
    }
}

TEST_F(Messages, InvalidWindowsArePaintedWhenTheQueueIsEmpty) {
    // The window was created hidden, and peekMessage makes WM_PAINT for visible windows only.
    showWindow(window, SW_SHOW);
    postMessage(window, WM_USER, 0, 0);
    pump();
    // Posted messages first, then WM_PAINT, whose default validates: one paint only.
    EXPECT_EQ(recorder().numbers(),
              (std::vector<UINT>{WM_SHOWWINDOW, WM_USER, WM_PAINT, WM_ERASEBKGND}));
}

} // namespace
