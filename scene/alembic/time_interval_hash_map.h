// TimeIntervalHashMap: the hash-map family's member keyed by a sample request {time, interval},
// the key of the per-source bounding-box caches.
#pragma once

#include "core/hash_map.h"

#include <cmath>
#include <cstdint>

namespace KUtils {

struct TimeInterval {
    double time = 0.0;
    float interval = 0.0f;

    // Per member: equal when neither compares less nor greater (so +0 equals -0). A NaN
    // member equals only NaN: letting it equal anything would make one NaN key answer for
    // every other entry, and a hostile file could alias cache entries that way.
    friend bool operator==(const TimeInterval& a, const TimeInterval& b) noexcept {
        return sameMember(a.time, b.time) && sameMember(a.interval, b.interval);
    }

private:
    template <class F>
    static bool sameMember(F a, F b) noexcept {
        if (std::isnan(a) || std::isnan(b)) {
            return std::isnan(a) && std::isnan(b);
        }
        return !(a < b) && !(a > b);
    }
};

// Low 32 bits of hashString64 over the time's 8 bytes XOR hashString64 over the interval's 4
// bytes; a member that is zero of either sign or NaN is hashed as +0, so keys that compare
// equal share a home.
struct TimeIntervalHash {
    uint32_t operator()(const TimeInterval& key) const noexcept;
};

template <class T>
using TimeIntervalHashMap = OpenHashMap<TimeInterval, T, TimeIntervalHash>;

} // namespace KUtils
