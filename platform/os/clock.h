// Tick count and sleep. Both go through a replaceable clock so that tests can let timeouts of
// seconds pass in microseconds; timed event waits ask the same clock how long to block.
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
