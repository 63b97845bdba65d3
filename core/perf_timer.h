// A timer on the high-resolution counter of the os layer's clock.
#pragma once

#include <cstdint>

namespace KUtils {

class PerfTimer {
public:
    static constexpr int kMilliseconds = 1;
    static constexpr int kMicroseconds = 2;
    static constexpr int kNanoseconds = 3;

    // Started now; without a counter (either query fails) the frequency is 0.
    PerfTimer();

    // Time since the start in the unit (1 ms, 2 us, 3 ns), rounded down; 0 for another unit
    // or without a frequency. Exact for any count that fits: the product is taken in 128 bits.
    int64_t elapsed(int unit) const;

    int64_t frequency = 0;
    int64_t start = 0;
    int64_t last = 0;
};

} // namespace KUtils
