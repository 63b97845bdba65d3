/*
 * Serves one process-wide tracker through a getter: the built-in counter unless a test has put
 * another pointer, possibly null, in its place.
 */
#include "platform/kova/memory_tracker.h"

#include "platform/kova/valloc_testing.h"

#include <atomic>

namespace KUtils {

MemoryTracker::~MemoryTracker() = default;

namespace {

// The core's own tracker: it keeps count of what it is told. Names are the caller's to keep.
class BuiltinTracker final : public MemoryTracker {
public:
    void addTagDataProvider(MemoryTrackerTagDataProvider*) override {
        providers.fetch_add(1, std::memory_order_relaxed);
    }
    void removeTagDataProvider(MemoryTrackerTagDataProvider*) override {
        providers.fetch_sub(1, std::memory_order_relaxed);
    }
    void setTagNames(const U64HashMap&) override {
        handOvers.fetch_add(1, std::memory_order_relaxed);
    }
    std::atomic<int> providers{0};
    std::atomic<int> handOvers{0};
};

// Built on the first call; the language makes that initialisation happen once even when threads
// race to it.
BuiltinTracker& builtin() {
    static BuiltinTracker tracker;
    return tracker;
}

std::atomic<bool> gOverridden{false};
std::atomic<MemoryTracker*> gOverride{nullptr};

} // namespace

MemoryTracker* getGlobalMemoryTracker() {
    // The flag, not the pointer, tells whether an override is set, so a null override is answered
    // as null instead of falling back to the built-in tracker.
    if (gOverridden.load(std::memory_order_acquire)) {
        return gOverride.load(std::memory_order_relaxed);
    }
    return &builtin();
}

namespace vallocTesting {

void setGlobalMemoryTracker(MemoryTracker* tracker) {
    gOverride.store(tracker, std::memory_order_relaxed);
    // Stored after the pointer, with release: a reader that sees true also sees the pointer.
    // Passing the built-in tracker clears the override.
    gOverridden.store(tracker != &builtin(), std::memory_order_release);
}

MemoryTracker* builtinTracker() {
    return &builtin();
}

TrackerFigures builtinTrackerFigures() {
    return {builtin().providers.load(std::memory_order_relaxed),
            builtin().handOvers.load(std::memory_order_relaxed)};
}

} // namespace vallocTesting
} // namespace KUtils
