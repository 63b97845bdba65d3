/*
 * Supplies the real clock and the switch that puts another in its place. Callers reach it through
 * clock(), which answers the installed pointer or, while that is null, the system clock. The base
 * class reads wall time, counter and CPU time from the operating system, so a derived clock must
 * supply only ticks and sleeping. An installed clock is not owned and must outlive its use.
 */
#include "platform/os/clock.h"

#include "platform/os/clock_testing.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>

namespace KovaOS {

Clock::~Clock() = default;

int64_t Clock::wallTime() {
    return int64_t(std::time(nullptr));
}

// CLOCK_MONOTONIC in nanoseconds: 1,000,000,000 counts a second.
bool Clock::performanceFrequency(int64_t* frequency) {
    *frequency = 1000000000;
    return true;
}

bool Clock::performanceCounter(int64_t* counter) {
    timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
        *counter = 0;
        return false;
    }
    *counter = int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    return true;
}

double Clock::threadCpuSeconds() {
    timespec ts;
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) {
        return 0.0;
    }
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

namespace {

class SystemClock final : public Clock {
public:
    uint32_t tickCount() override {
        auto since = std::chrono::steady_clock::now().time_since_epoch();
        // Keeps the low 32 bits, so the count wraps after 2^32 ms, about 49.7 days; unsigned
        // differences stay right across one wrap.
        return uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
    }
    void sleep(uint32_t ms) override {
        if (ms == 0) {
            std::this_thread::yield();
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
};

SystemClock gSystemClock;
std::atomic<Clock*> gClock{nullptr};

} // namespace

Clock& systemClock() {
    return gSystemClock;
}

Clock& clock() {
    // Pairs with the release store in setClock: a thread that sees the pointer also sees the
    // clock's earlier initialisation.
    Clock* c = gClock.load(std::memory_order_acquire);
    return c ? *c : gSystemClock;
}

void setClock(Clock* c) {
    gClock.store(c, std::memory_order_release);
}

void FakeClock::sleep(uint32_t ms) {
    // Counts only requested sleeps; timeouts move the time through advance alone.
    m_slept.fetch_add(ms, std::memory_order_relaxed);
    advance(ms);
    std::this_thread::yield();
}

} // namespace KovaOS
