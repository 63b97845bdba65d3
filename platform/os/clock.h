// Tick count, sleep, the wall-clock time and the high-resolution counter. All go through a
// replaceable clock so that tests can let timeouts of seconds pass in microseconds and fix the
// time of day; timed event waits ask the same clock how long to block.
#pragma once

#include <cstdint>

namespace KovaOS {

class Clock {
public:
    virtual ~Clock();
    // Milliseconds since an arbitrary start; wraps like a 32-bit tick counter.
    virtual uint32_t tickCount() = 0;
    virtual void sleep(uint32_t ms) = 0;
    // How long a timed wait of ms milliseconds really blocks (the system clock: ms).
    virtual uint32_t realWaitSpan(uint32_t ms) { return ms; }
    // Called after a timed wait of ms milliseconds ran out.
    virtual void waitTimedOut(uint32_t ms) {}
    // Seconds since 1970-01-01 00:00 UTC (the system clock: time()).
    virtual int64_t wallTime();
    // Counts per second of the high-resolution counter; false when there is none.
    virtual bool performanceFrequency(int64_t* frequency);
    // The high-resolution counter now; false when there is none.
    virtual bool performanceCounter(int64_t* counter);
    // Seconds of CPU time the calling thread has used (the system clock:
    // CLOCK_THREAD_CPUTIME_ID; 0 when it cannot be read).
    virtual double threadCpuSeconds();
};

// The clock in use: the system clock unless a test installed another.
Clock& clock();
Clock& systemClock();
// Installs a clock (null restores the system clock). Install before the threads that use it
// start and restore after they are gone.
void setClock(Clock* clock);

inline uint32_t getTickCount() {
    return clock().tickCount();
}
inline void sleepMs(uint32_t ms) {
    clock().sleep(ms);
}

} // namespace KovaOS
