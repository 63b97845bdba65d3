#include "core/flagged_hash_table.h"

#include "platform/kova/valloc.h"

#include <algorithm>
#include <cstring>

namespace KUtils {

FlaggedHashTable::~FlaggedHashTable() {
    if (slots)
        vfree(slots);
}

FlaggedHashTable& FlaggedHashTable::init(uint32_t n, float L, float S) {
    probeLimit = 4;
    maxLoad = std::min(L, 0.85f);
    shrinkThreshold = std::min(0.4f * L, S);
    count = 0;
    capacity = 8;
    // Sized with the requested load, not the capped one; a load of 0 or below would never stop.
    while (L > 0.0f && float(capacity) * L < float(n) && capacity < (1u << 30))
        capacity *= 2;
    sizeHint = n;
    if (slots)
        vfree(slots);
    slots = static_cast<uint8_t*>(vmalloc(size_t(capacity) * kSlotBytes));
    if (slots) {
        std::memset(slots, 0, size_t(capacity) * kSlotBytes);
        for (uint32_t i = 0; i < capacity; ++i)
            slots[size_t(i) * kSlotBytes + kEntryBytes] = 1;
    }
    return *this;
}

} // namespace KUtils
