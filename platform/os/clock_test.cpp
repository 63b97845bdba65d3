/*
 * Checks the system clock against time() and its own earlier readings, then checks that a fake
 * clock's settings reach callers through KovaOS::clock().
 */
#include "platform/os/clock.h"

#include "platform/os/clock_testing.h"

#include <gtest/gtest.h>

#include <ctime>

TEST(Clock, SystemWallTimeAndCounter) {
    KovaOS::Clock& c = KovaOS::systemClock();
    const int64_t before = int64_t(std::time(nullptr));
    const int64_t wall = c.wallTime();
    EXPECT_GE(wall, before);
    // Leaves two seconds for a second boundary or a slow run between the readings.
    EXPECT_LE(wall, before + 2);
    int64_t f = 0, t0 = 0, t1 = 0;
    EXPECT_TRUE(c.performanceFrequency(&f));
    EXPECT_EQ(f, 1000000000);
    EXPECT_TRUE(c.performanceCounter(&t0));
    EXPECT_TRUE(c.performanceCounter(&t1));
    // Two readings in a row may be equal, so only a step backwards fails.
    EXPECT_GE(t1, t0);
}

TEST(Clock, FakeClockValuesAreSettableAndCanFail) {
    KovaOS::FakeClock fake;
    // Declared after the fake, so it is destroyed first and the system clock is back before the
    // fake goes away.
    KovaOS::ClockScope scope(fake);
    fake.setWallTime(1588064731);
    fake.setPerformanceFrequency(10000000);
    fake.setPerformanceCounter(42);
    int64_t v = 0;
    EXPECT_EQ(KovaOS::clock().wallTime(), 1588064731);
    EXPECT_TRUE(KovaOS::clock().performanceFrequency(&v));
    EXPECT_EQ(v, 10000000);
    EXPECT_TRUE(KovaOS::clock().performanceCounter(&v));
    EXPECT_EQ(v, 42);
    fake.failPerformanceFrequency(true);
    fake.failPerformanceCounter(true);
    EXPECT_FALSE(KovaOS::clock().performanceFrequency(&v));
    EXPECT_FALSE(KovaOS::clock().performanceCounter(&v));
}
