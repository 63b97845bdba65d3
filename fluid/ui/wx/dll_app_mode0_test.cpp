// Mode 0: wx on the host's UI thread, driven by the host's UI pump. A process of its own (one
// mode per process).
#include "fluid/ui/wx/dll_app.h"
#include "platform/host/ui_pump.h"

#include <gtest/gtest.h>

#include <wx/window.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace TRNGUI {
namespace {

TEST(WxMode0, PostedCallsRunOnlyInsideTheHostsIdle) {
    // No pump on this thread yet: the start refuses, as a failed probe does.
    EXPECT_EQ(startGui(nullptr, 0, nullptr), nullptr);
    KovaHost::UiPump::attachCurrentThread();
    std::thread elsewhere([] { EXPECT_EQ(startGui(nullptr, 0, nullptr), nullptr); });
    elsewhere.join();

    struct Keyboard final : GUIKeyboardCallback {
        std::vector<std::string> calls;
        void focusGained() override { calls.push_back("gained"); }
        void focusLost() override { calls.push_back("lost"); }
    } keyboard;
    GUIHandler* handler = startGui(nullptr, 0, &keyboard);
    if (!handler) {
        GTEST_SKIP() << "wx could not start (no display)";
    }
    EXPECT_TRUE(handler->isGuiThread());
    EXPECT_TRUE(handler->startLoop(nullptr));

    std::atomic<bool> ran{false};
    std::atomic<bool> returned{false};
    std::thread::id ranOn;
    struct Call final : ExecuteCallback {
        std::atomic<bool>& ran;
        std::thread::id& on;
        Call(std::atomic<bool>& r, std::thread::id& o) : ran(r), on(o) {}
        void execute(GUIHandler*) override {
            on = std::this_thread::get_id();
            ran = true;
        }
    };
    std::thread worker([&] {
        Call call(ran, ranOn);
        handler->execCallback(&call, 1);
        returned = true;
    });
    // The host is busy elsewhere: nothing runs the closure.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(ran.load());
    while (!returned) {
        KovaHost::UiPump::runIdle();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    worker.join();
    EXPECT_TRUE(ran.load());
    EXPECT_EQ(ranOn, std::this_thread::get_id());

    // An asynchronous closure waits for the pump as well.
    static std::atomic<int> asyncRan{0};
    struct Async final : ExecuteCallback {
        void execute(GUIHandler*) override { ++asyncRan; }
    };
    std::thread poster([&] { handler->execCallbackAsync(new Async); });
    poster.join();
    EXPECT_EQ(asyncRan.load(), 0);
    for (int i = 0; i < 200 && asyncRan.load() == 0; ++i) {
        KovaHost::UiPump::runIdle();
    }
    EXPECT_EQ(asyncRan.load(), 1);

    // The host's shortcuts go off while an edit box has the focus and on again when it leaves.
    struct Wnd final : GenWnd {
        explicit Wnd(const char* cls) { setClassName(cls); }
        void Release() override {}
    };
    Wnd frame("Frame"), edit("EditBox"), button("Button");
    ASSERT_EQ(frame.Create(handler, nullptr, "Keys", 0x1, 0, -1, 0, 0, 200, 120, -1, -1), 0);
    ASSERT_EQ(edit.Create(handler, &frame, "", 0, 0, 5, 10, 10, 100, 24, -1, -1), 0);
    ASSERT_EQ(button.Create(handler, &frame, "B", 0, 0, 6, 10, 50, 60, 24, -1, -1), 0);
    frame.Show(1);
    auto pump = [] {
        for (int i = 0; i < 100; ++i) {
            KovaHost::UiPump::runIdle();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    };
    pump();
    keyboard.calls.clear();
    auto count = [&](const char* what) {
        return std::count(keyboard.calls.begin(), keyboard.calls.end(), what);
    };
    // Focus changes arrive from the X server: pumped until seen, a bounded number of times.
    auto pumpUntil = [&](const char* what) {
        for (int i = 0; i < 20 && count(what) == 0; ++i) {
            pump();
        }
    };
    static_cast<wxWindow*>(edit.window)->SetFocus();
    pumpUntil("gained");
    static_cast<wxWindow*>(button.window)->SetFocus();
    pumpUntil("lost");
    EXPECT_GE(count("gained"), 1);
    EXPECT_GE(count("lost"), 1);
    ASSERT_FALSE(keyboard.calls.empty());
    EXPECT_EQ(keyboard.calls.back(), "lost");
    frame.DestroyWnd();
    pump();

    handler->setExiting(true);
    handler->shutdown();
    KovaHost::UiPump::runIdle(); // the loop's handler is gone with it
}

} // namespace
} // namespace TRNGUI
