// A clock for tests: time moves only when someone sleeps, waits out a timeout or advances it,
// and a timed wait blocks for at most a millisecond of real time.
#pragma once

#include "platform/os/clock.h"

#include <atomic>

namespace KovaOS {

class FakeClock : public Clock {
public:
    uint32_t tickCount() override { return m_now.load(std::memory_order_relaxed); }
    // Advances the time by ms and gives other threads a chance to run.
    void sleep(uint32_t ms) override;
    uint32_t realWaitSpan(uint32_t ms) override { return ms < 1 ? ms : 1; }
    void waitTimedOut(uint32_t ms) override { advance(ms); }

    void advance(uint32_t ms) { m_now.fetch_add(ms, std::memory_order_relaxed); }
    // Total sleeping asked for, in milliseconds.
    uint64_t sleptMs() const { return m_slept.load(std::memory_order_relaxed); }

private:
    std::atomic<uint32_t> m_now{1000};
    std::atomic<uint64_t> m_slept{0};
};

// Installs a clock for one scope.
class ClockScope {
public:
    explicit ClockScope(Clock& clock) { setClock(&clock); }
    ~ClockScope() { setClock(nullptr); }
    ClockScope(const ClockScope&) = delete;
    ClockScope& operator=(const ClockScope&) = delete;
};

} // namespace KovaOS
