/*
 * Checks how waits on several events choose an index, which signals they consume, and which
 * sleeping threads a set() reaches. Waits with a zero timeout serve as probes of an event's state
 * between steps. Where threads are used they are joined before the events leave scope, as they
 * hold references to them.
 */
#include "platform/os/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using KovaOS::Event;
using KovaOS::kInfinite;
using KovaOS::waitForAnyEvent;

TEST(WaitForAnyEvent, LowestSignalledIndexAndAutoResetConsumed) {
    Event a(Event::Reset::Auto), b(Event::Reset::Manual), c(Event::Reset::Auto);
    Event* events[3] = {&a, &b, &c};
    EXPECT_EQ(waitForAnyEvent(events, 3, 0), -1);
    c.set();
    b.set();
    EXPECT_EQ(waitForAnyEvent(events, 3, 0), 1); // manual: stays signalled
    EXPECT_EQ(waitForAnyEvent(events, 3, 0), 1);
    b.reset();
    EXPECT_EQ(waitForAnyEvent(events, 3, 0), 2); // auto: consumed
    EXPECT_EQ(waitForAnyEvent(events, 3, 0), -1);
    // Both auto-reset signals are pending: the first wait takes index 0 and leaves c alone, so the
    // second answers 2.
    a.set();
    c.set();
    EXPECT_EQ(waitForAnyEvent(events, 3, kInfinite), 0);
    EXPECT_EQ(waitForAnyEvent(events, 3, kInfinite), 2);
    EXPECT_EQ(waitForAnyEvent(events, 0, 0), -1);
    // A count of 65 must be refused before the array is read, since it holds only three pointers.
    EXPECT_EQ(waitForAnyEvent(events, KovaOS::kMaxWaitObjects + 1, 0), -1);
}

TEST(WaitForAnyEvent, WakesOnASetFromAnotherThread) {
    for (int round = 0; round < 200; ++round) {
        Event start(Event::Reset::Manual), quit(Event::Reset::Auto);
        Event* events[2] = {&start, &quit};
        // The set may land before the wait starts or while it sleeps; odd rounds signal index 0,
        // even rounds index 1.
        std::thread setter([&] { (round % 2 ? start : quit).set(); });
        const int got = waitForAnyEvent(events, 2, kInfinite);
        setter.join();
        EXPECT_EQ(got, round % 2 ? 0 : 1);
    }
}

// Each waiter sleeps on one event of its own and one shared by all: a set wakes the waiters of
// that event only, and a waiter that has returned is no longer reached by later sets.
TEST(WaitForAnyEvent, SetsReachTheWaitersOfTheirEventOnly) {
    constexpr int kWaiters = 4;
    Event shared(Event::Reset::Manual);
    Event own[kWaiters] = {Event(Event::Reset::Auto), Event(Event::Reset::Auto),
                           Event(Event::Reset::Auto), Event(Event::Reset::Auto)};
    std::atomic<int> woken[kWaiters] = {};
    std::atomic<int> results[kWaiters] = {};
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
        waiters.emplace_back([&, i] {
            Event* events[2] = {&own[i], &shared};
            results[i] = waitForAnyEvent(events, 2, kInfinite);
            woken[i] = 1;
        });
    }
    own[1].set();
    waiters[1].join();
    EXPECT_EQ(results[1].load(), 0);
    for (int i : {0, 2, 3}) {
        EXPECT_EQ(woken[i].load(), 0) << i;
    }
    own[1].set(); // its waiter is gone: nothing may touch it
    // One set of the manual-reset event must release all three remaining waiters, each answering 1
    // because its own event is unset.
    shared.set();
    for (int i : {0, 2, 3}) {
        waiters[size_t(i)].join();
        EXPECT_EQ(results[i].load(), 1) << i;
    }
    // Both events are signalled here, so the answer 0 also shows that the lower index wins.
    Event* events[2] = {&own[1], &shared};
    EXPECT_EQ(waitForAnyEvent(events, 2, 0), 0); // the second set stayed on its event
}

TEST(WaitForAnyEvent, TimedWaitEndsWithoutASignal) {
    Event a(Event::Reset::Auto), b(Event::Reset::Manual);
    Event* events[2] = {&a, &b};
    EXPECT_EQ(waitForAnyEvent(events, 2, 5), -1);
    std::thread setter([&] { b.set(); });
    EXPECT_EQ(waitForAnyEvent(events, 2, 10000), 1);
    setter.join();
}

TEST(WaitForAnyEvent, SpinSeesASignalWithoutTakingIt) {
    Event a(Event::Reset::Auto), b(Event::Reset::Auto);
    Event* events[2] = {&a, &b};
    EXPECT_FALSE(KovaOS::spinUntilAnySignalled(events, 2, 1));
    b.set();
    EXPECT_TRUE(KovaOS::spinUntilAnySignalled(events, 2, 1));
    EXPECT_EQ(waitForAnyEvent(events, 2, 0), 1);
    // With no events there is nothing to find, so the spin answers false.
    EXPECT_FALSE(KovaOS::spinUntilAnySignalled(events, 0, 1));
}
