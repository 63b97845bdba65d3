#include "platform/os/event.h"

#include <gtest/gtest.h>

#include <thread>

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
    a.set();
    c.set();
    EXPECT_EQ(waitForAnyEvent(events, 3, kInfinite), 0);
    EXPECT_EQ(waitForAnyEvent(events, 3, kInfinite), 2);
    EXPECT_EQ(waitForAnyEvent(events, 0, 0), -1);
    EXPECT_EQ(waitForAnyEvent(events, KovaOS::kMaxWaitObjects + 1, 0), -1);
}

TEST(WaitForAnyEvent, WakesOnASetFromAnotherThread) {
    for (int round = 0; round < 200; ++round) {
        Event start(Event::Reset::Manual), quit(Event::Reset::Auto);
        Event* events[2] = {&start, &quit};
        std::thread setter([&] { (round % 2 ? start : quit).set(); });
        const int got = waitForAnyEvent(events, 2, kInfinite);
        setter.join();
        EXPECT_EQ(got, round % 2 ? 0 : 1);
    }
}
