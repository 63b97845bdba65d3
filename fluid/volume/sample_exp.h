// The exponential of the per-sample operations. Debug builds count its calls so tests can tell
// that a path evaluates none.
#pragma once

#include "fluid/volume/fast_math.h"

#include <atomic>
#include <cstdint>

namespace TrnVolume {

#ifdef KOVA_VOLUME_COUNT_EXP
inline std::atomic<int64_t> g_sampleExpCalls{0};
#endif

// Calls of sampleExp so far; -1 when the build does not count them.
inline int64_t sampleExpCalls() {
#ifdef KOVA_VOLUME_COUNT_EXP
    return g_sampleExpCalls.load(std::memory_order_relaxed);
#else
    return -1;
#endif
}

inline float sampleExp(float x) {
#ifdef KOVA_VOLUME_COUNT_EXP
    g_sampleExpCalls.fetch_add(1, std::memory_order_relaxed);
#endif
    return fastExp(x);
}

} // namespace TrnVolume
