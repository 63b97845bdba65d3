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

    int64_t wallTime() override { return m_wall.load(std::memory_order_relaxed); }
    bool performanceFrequency(int64_t* frequency) override {
        *frequency = m_frequencyFails ? 0 : m_frequency.load(std::memory_order_relaxed);
        return !m_frequencyFails;
    }
    bool performanceCounter(int64_t* counter) override {
        *counter = m_counterFails ? 0 : m_counter.load(std::memory_order_relaxed);
        return !m_counterFails;
    }

    // Each thread's CPU time: its own count, moved by advanceThreadCpu on that thread, plus the
    // step every reading adds (0 unless set), so that CPU time limits pass without burning CPU.
    double threadCpuSeconds() override {
        threadCpu() += m_cpuStep.load(std::memory_order_relaxed);
        return threadCpu();
    }
    void advanceThreadCpu(double seconds) { threadCpu() += seconds; }
    void setThreadCpuStep(double seconds) { m_cpuStep.store(seconds, std::memory_order_relaxed); }

    void advance(uint32_t ms) { m_now.fetch_add(ms, std::memory_order_relaxed); }
    // The wall-clock time and the high-resolution counter, set by the test. Set the failure
    // switches before other threads use the clock.
    void setWallTime(int64_t seconds) { m_wall.store(seconds, std::memory_order_relaxed); }
    void setPerformanceFrequency(int64_t f) { m_frequency.store(f, std::memory_order_relaxed); }
    void setPerformanceCounter(int64_t c) { m_counter.store(c, std::memory_order_relaxed); }
    void failPerformanceFrequency(bool fail) { m_frequencyFails = fail; }
    void failPerformanceCounter(bool fail) { m_counterFails = fail; }
    // Total sleeping asked for, in milliseconds.
    uint64_t sleptMs() const { return m_slept.load(std::memory_order_relaxed); }

private:
    static double& threadCpu() {
        static thread_local double seconds = 0.0;
        return seconds;
    }
    std::atomic<double> m_cpuStep{0.0};
    std::atomic<uint32_t> m_now{1000};
    std::atomic<uint64_t> m_slept{0};
    std::atomic<int64_t> m_wall{0};
    std::atomic<int64_t> m_frequency{1000000000};
    std::atomic<int64_t> m_counter{0};
    bool m_frequencyFails = false;
    bool m_counterFails = false;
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
