// The renderer core's memory tracker: it learns which providers hold per-thread tag data and
// receives the names of allocation tags.
#pragma once

#include "platform/kova/valloc.h"

namespace KUtils {

class U64HashMap;
class MemoryTrackerTagDataProvider;

class KOVA2020_API MemoryTracker {
public:
    virtual ~MemoryTracker();
    virtual void addTagDataProvider(MemoryTrackerTagDataProvider* provider) = 0;
    virtual void removeTagDataProvider(MemoryTrackerTagDataProvider* provider) = 0;
    // Takes a map from tag id to tag name (CharString); the map stays the caller's.
    virtual void setTagNames(const U64HashMap& names) = 0;
};

// The core's tracker, or null when the core keeps none.
KOVA2020_API MemoryTracker* getGlobalMemoryTracker();

} // namespace KUtils
