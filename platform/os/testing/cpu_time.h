// Test helper: CPU time, the measure of work a test may bound. Unlike the wall clock it does
// not grow while other processes hold the cores, so a bound on it holds on a busy machine.
// Wall-clock limits belong only in hang guards (kHangSeconds), far above any honest run.
#pragma once

#include <sys/resource.h>
#include <sys/time.h>

#include <ctime>

namespace cpuTesting {

// How long a guard waits for something that should take a moment before calling it a hang.
constexpr int kHangSeconds = 120;

inline double seconds(const timeval& t) {
    return double(t.tv_sec) + double(t.tv_usec) * 1e-6;
}

// User and system time of a usage record (getrusage, or wait4 for a child).
inline double seconds(const rusage& usage) {
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// CPU seconds the calling thread has used.
inline double threadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// CPU seconds the calling thread uses from construction to each call of seconds().
class ThreadStopwatch {
public:
    ThreadStopwatch() : m_start(threadSeconds()) {}
    double seconds() const { return threadSeconds() - m_start; }

private:
    double m_start;
};

} // namespace cpuTesting
