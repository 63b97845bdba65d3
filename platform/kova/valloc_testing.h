// Test controls and figures of the allocator stand-in. None of this costs anything on the
// normal allocation path beyond a few relaxed atomic operations.
#pragma once

#include "platform/kova/memory_tracker.h"

namespace KUtils::vallocTesting {

// Requests larger than this many bytes fail (return null). SIZE_MAX disables the rule.
KOVA2020_API void failAbove(size_t bytes);
// The next n requests fail, whatever their size.
KOVA2020_API void failNext(int n);
// The next `successes` requests succeed and the one after them fails, once; -1 disables.
KOVA2020_API void failAfter(int successes);
// Returned blocks start this many bytes past a multiple of 128 (0..127); -1 restores the
// ordinary malloc placement.
KOVA2020_API void setMisalignment(int bytesPast128);
// Restores every control to its default.
KOVA2020_API void reset();

struct Figures {
    int64_t liveBlocks;
    int64_t liveBytes;
    int64_t totalAllocations;
    int64_t failedAllocations;
};
KOVA2020_API Figures figures();

// Cumulative allocation counts per tag. Tags 0..kTagSlots-2 have their own slot; every other
// tag is counted in the last slot.
constexpr int kTagSlots = 64;
struct TagFigures {
    uint64_t tag;
    int64_t allocations;
    int64_t bytes;
};
// Fills up to maxCount entries for the tags that saw allocations; returns how many.
KOVA2020_API int tagFigures(TagFigures* out, int maxCount);
// The allocations counted for one tag so far (0 when it saw none).
inline int64_t tagAllocations(uint64_t tag) {
    TagFigures figures[kTagSlots];
    const int n = tagFigures(figures, kTagSlots);
    for (int i = 0; i < n; ++i) {
        if (figures[i].tag == tag) {
            return figures[i].allocations;
        }
    }
    return 0;
}

// The calls the per-thread memory-data functions received, recorded for the calling process
// while a recorder is set.
enum class ThreadCall { Initialize, Terminate, SetData, ClearData };
using ThreadCallRecorder = void (*)(ThreadCall call, const void* record, void* user);
KOVA2020_API void setThreadCallRecorder(ThreadCallRecorder recorder, void* user);

// Replaces the tracker that getGlobalMemoryTracker answers (null: no tracker). Passing the
// value of builtinTracker() restores the default.
KOVA2020_API void setGlobalMemoryTracker(MemoryTracker* tracker);
KOVA2020_API MemoryTracker* builtinTracker();

// What the built-in tracker has been told.
struct TrackerFigures {
    int providers;
    int tagNameHandOvers;
};
KOVA2020_API TrackerFigures builtinTrackerFigures();

} // namespace KUtils::vallocTesting
