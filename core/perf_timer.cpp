/*
 * Reads the clock's counter and frequency once at construction, then measures by reading the
 * counter again and scaling the difference.
 */
#include "core/perf_timer.h"

#include "platform/os/clock.h"

#include <limits>

namespace KUtils {

PerfTimer::PerfTimer() {
    KovaOS::Clock& c = KovaOS::clock();
    int64_t f = 0;
    int64_t now = 0;
    const bool haveFrequency = c.performanceFrequency(&f);
    const bool haveCounter = c.performanceCounter(&now);
    // One failed query is enough to store 0, which makes elapsed return before it divides by the
    // frequency.
    frequency = haveFrequency && haveCounter ? f : 0;
    start = now;
    last = now;
}

int64_t PerfTimer::elapsed(int unit) const {
    if (frequency <= 0) {
        return 0;
    }
    int64_t scale;
    switch (unit) {
    case kMilliseconds:
        scale = 1000;
        break;
    case kMicroseconds:
        scale = 1000000;
        break;
    case kNanoseconds:
        scale = 1000000000;
        break;
    default:
        return 0;
    }
    int64_t now = 0;
    KovaOS::clock().performanceCounter(&now);
    const __int128 d = __int128(now) - start;
    const __int128 r = d * scale / frequency;
    // A low frequency can push the result past 64 bits: 10^10 counts at 1 Hz are 10^19 ns, so the
    // maximum is returned.
    if (r > std::numeric_limits<int64_t>::max()) {
        return std::numeric_limits<int64_t>::max();
    }
    if (r < std::numeric_limits<int64_t>::min()) {
        return std::numeric_limits<int64_t>::min();
    }
    return int64_t(r);
}

} // namespace KUtils
