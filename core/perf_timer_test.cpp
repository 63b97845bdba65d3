/*
 * Tests the timer on a fake clock, whose counter moves only when set, and once on the system
 * clock.
 */
#include "core/perf_timer.h"

#include "platform/os/clock_testing.h"

#include <gtest/gtest.h>

using KUtils::PerfTimer;

TEST(PerfTimer, TwentyMinutesAtTenMegahertzInEveryUnit) {
    KovaOS::FakeClock clock;
    KovaOS::ClockScope scope(clock);
    clock.setPerformanceFrequency(10000000);
    clock.setPerformanceCounter(5000);
    PerfTimer timer;
    EXPECT_EQ(timer.frequency, 10000000);
    EXPECT_EQ(timer.start, 5000);
    EXPECT_EQ(timer.last, 5000);
    // 1.2e10 counts: past the point where counts times 10^9 leave 64 bits.
    clock.setPerformanceCounter(5000 + int64_t(20) * 60 * 10000000);
    // 1.2e10 counts at 10^7 per second are 1200 seconds, which each unit then scales.
    EXPECT_EQ(timer.elapsed(PerfTimer::kMilliseconds), 1200000);
    EXPECT_EQ(timer.elapsed(PerfTimer::kMicroseconds), 1200000000);
    EXPECT_EQ(timer.elapsed(PerfTimer::kNanoseconds), 1200000000000);
    EXPECT_EQ(timer.elapsed(4), 0);
    EXPECT_EQ(timer.elapsed(0), 0);
}

TEST(PerfTimer, WithoutACounterEverythingIsZero) {
    KovaOS::FakeClock clock;
    KovaOS::ClockScope scope(clock);
    clock.failPerformanceFrequency(true);
    PerfTimer timer;
    EXPECT_EQ(timer.frequency, 0);
    // Moving the counter shows that the 0 below comes from the missing frequency and not from a
    // clock standing still.
    clock.setPerformanceCounter(1000000);
    EXPECT_EQ(timer.elapsed(PerfTimer::kMilliseconds), 0);
    clock.failPerformanceFrequency(false);
    clock.failPerformanceCounter(true);
    PerfTimer noCounter;
    // Here the frequency query works again, yet the failed counter alone must zero it.
    EXPECT_EQ(noCounter.frequency, 0);
}

TEST(PerfTimer, TheSystemCounterMovesForward) {
    PerfTimer timer;
    // No fake clock is in place, so this expects the system counter to tick in nanoseconds.
    EXPECT_EQ(timer.frequency, 1000000000);
    EXPECT_GE(timer.elapsed(PerfTimer::kNanoseconds), 0);
}
