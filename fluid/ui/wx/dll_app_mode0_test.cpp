// Mode 0: wx on the host's UI thread, driven by the host's UI pump. A process of its own (one
// mode per process).
#include "fluid/ui/wx/dll_app.h"
#include "platform/host/ui_pump.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace TRNGUI {
namespace {

TEST(WxMode0, PostedCallsRunOnlyInsideTheHostsIdle) {
    // No pump on this thread yet: the start refuses, as a failed probe does.
    EXPECT_EQ(startGui(nullptr, 0, nullptr), nullptr);
    KovaHost::UiPump::attachCurrentThread();
    std::thread elsewhere([] { EXPECT_EQ(startGui(nullptr, 0, nullptr), nullptr); });
    elsewhere.join();

    GUIHandler* handler = startGui(nullptr, 0, nullptr);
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

    handler->setExiting(true);
    handler->shutdown();
    KovaHost::UiPump::runIdle(); // the loop's handler is gone with it
}

} // namespace
} // namespace TRNGUI
