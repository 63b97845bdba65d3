// Seconds between readings of the high-resolution timer, for the "Build Mesh: " lines.
#pragma once

#include "core/perf_timer.h"

class StageClock {
public:
    // Seconds since the previous reading (or since construction).
    double lap() {
        const double now = double(m_timer.elapsed(KUtils::PerfTimer::kNanoseconds)) * 1e-9;
        const double d = now - m_last;
        m_last = now;
        return d;
    }

private:
    KUtils::PerfTimer m_timer;
    double m_last = 0.0;
};
