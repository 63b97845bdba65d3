#include "platform/os/event.h"

#include "platform/os/clock_testing.h"
#include "platform/os/messages.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

using namespace KovaOS;

namespace {

struct Events : ::testing::Test {
    ~Events() override { discardMessages(); }
    FakeClock fake;
    ClockScope scope{fake};
};

TEST_F(Events, AutoResetReleasesOneWaitAndResets) {
    Event e(Event::Reset::Auto, true);
    EXPECT_EQ(e.wait(0), WaitResult::Signalled);
    EXPECT_EQ(e.wait(0), WaitResult::TimedOut);
    e.set();
    e.reset();
    EXPECT_EQ(e.wait(0), WaitResult::TimedOut);
}

TEST_F(Events, ManualResetStaysSignalledUntilReset) {
    Event e(Event::Reset::Manual);
    EXPECT_EQ(e.wait(0), WaitResult::TimedOut);
    e.set();
    EXPECT_EQ(e.wait(0), WaitResult::Signalled);
    EXPECT_EQ(e.wait(10), WaitResult::Signalled);
    e.reset();
    EXPECT_EQ(e.wait(0), WaitResult::TimedOut);
}

TEST_F(Events, TimedWaitRunsOutOnTheInstalledClock) {
    Event e(Event::Reset::Auto);
    uint32_t before = getTickCount();
    EXPECT_EQ(e.wait(60000), WaitResult::TimedOut); // a minute passes at once
    EXPECT_EQ(getTickCount() - before, 60000u);
}

TEST_F(Events, AutoResetSignalWakesExactlyOneOfTwoWaiters) {
    Event e(Event::Reset::Auto);
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; ++i) {
        waiters.emplace_back([&] {
            if (e.wait(kInfinite) == WaitResult::Signalled) {
                woken.fetch_add(1);
            }
        });
    }
    e.set();
    while (woken.load() == 0) {
        std::this_thread::yield();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(woken.load(), 1);
    e.set();
    for (auto& t : waiters) {
        t.join();
    }
    EXPECT_EQ(woken.load(), 2);
}

TEST_F(Events, SpinSeesASignalWithoutTakingIt) {
    Event e(Event::Reset::Auto);
    EXPECT_FALSE(e.spinUntilSignalled(100));
    std::thread setter([&] { e.set(); });
    EXPECT_TRUE(e.spinUntilSignalled(60u * 1000u * 1000u));
    setter.join();
    // The auto-reset signal is still there for one wait.
    EXPECT_EQ(e.wait(0), WaitResult::Signalled);
    EXPECT_EQ(e.wait(0), WaitResult::TimedOut);
}

// set() wakes its waiter after it has let go of the lock; a waiter that destroys the event as
// soon as it is signalled must not leave set() working on freed memory (ASan and TSan see it).
TEST_F(Events, WaiterMayDestroyTheEventOnceSignalled) {
    for (int round = 0; round < 200; ++round) {
        auto e = std::make_unique<Event>(round % 2 ? Event::Reset::Auto : Event::Reset::Manual);
        std::thread setter([p = e.get()] { p->set(); });
        EXPECT_EQ(e->wait(kInfinite), WaitResult::Signalled);
        e.reset();
        setter.join();
    }
}

TEST_F(Events, WaitOrInputEndsWhenAMessageArrives) {
    Event e(Event::Reset::Auto);
    std::atomic<bool> waiting{false};
    WaitResult result = WaitResult::TimedOut;
    std::thread waiter([&] {
        waiting = true;
        result = e.waitOrInput(kInfinite);
    });
    while (!waiting) {
        std::this_thread::yield();
    }
    postMessage(nullptr, nullptr);
    waiter.join();
    EXPECT_EQ(result, WaitResult::Input);
    // A pending message keeps answering Input; a plain wait ignores it.
    EXPECT_EQ(e.waitOrInput(kInfinite), WaitResult::Input);
    EXPECT_EQ(e.wait(0), WaitResult::TimedOut);
    // A signal wins over pending input.
    e.set();
    EXPECT_EQ(e.waitOrInput(0), WaitResult::Signalled);
}

TEST_F(Events, MessagesAreDispatchedOldestFirst) {
    std::vector<int> seen;
    static int values[3] = {1, 2, 3};
    struct Ctx {
        std::vector<int>* seen;
        int value;
    } ctx[3] = {{&seen, values[0]}, {&seen, values[1]}, {&seen, values[2]}};
    for (auto& c : ctx) {
        postMessage(
            [](void* user) {
                auto* c = static_cast<Ctx*>(user);
                c->seen->push_back(c->value);
            },
            &c);
    }
    EXPECT_EQ(pendingMessageCount(), 3u);
    EXPECT_TRUE(peekAndDispatchMessage());
    EXPECT_TRUE(peekAndDispatchMessage());
    EXPECT_EQ(pendingMessageCount(), 1u);
    EXPECT_TRUE(peekAndDispatchMessage());
    EXPECT_FALSE(peekAndDispatchMessage());
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
}

TEST(Clocks, FakeSleepAdvancesTimeWithoutWaiting) {
    FakeClock fake;
    ClockScope scope(fake);
    uint32_t before = getTickCount();
    sleepMs(5000);
    // The fake clock took the whole sleep: its record, not a wall-clock limit a busy machine
    // could overrun, shows that no real sleep happened.
    EXPECT_EQ(getTickCount() - before, 5000u);
    EXPECT_EQ(fake.sleptMs(), 5000u);
}

// The ticks are milliseconds of the steady clock: compared with it, not with a limit that a
// busy machine could overrun.
TEST(Clocks, SystemClockTicksInMilliseconds) {
    const auto outerBefore = std::chrono::steady_clock::now();
    const uint32_t before = getTickCount();
    sleepMs(20);
    const uint32_t elapsed = getTickCount() - before;
    const auto outer = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - outerBefore);
    EXPECT_GE(elapsed, 19u);
    EXPECT_LE(elapsed, uint32_t(outer.count()) + 1);
}

} // namespace
