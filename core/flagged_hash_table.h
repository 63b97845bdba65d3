// The small open-addressing hash table of the shader framework with 13-byte slots: a 12-byte
// entry whose first four bytes are the 32-bit key, then a flag byte (1: empty). Only its set-up
// is here; insertion, lookup and growth are the framework's.
#pragma once

#include <cstddef>
#include <cstdint>

namespace KUtils {

struct FlaggedHashTable {
    static constexpr int kSlotBytes = 13;
    static constexpr int kEntryBytes = 12;

    uint8_t* slots = nullptr; // capacity slots from the renderer core's allocator
    uint32_t capacity = 0;
    uint32_t count = 0;
    uint32_t probeLimit = 0;
    float shrinkThreshold = 0.0f;
    float maxLoad = 0.0f;
    uint32_t sizeHint = 0;

    FlaggedHashTable() = default;
    FlaggedHashTable(const FlaggedHashTable&) = delete;
    FlaggedHashTable& operator=(const FlaggedHashTable&) = delete;
    ~FlaggedHashTable();

    // Probe limit 4, maximum load min(L, 0.85), shrink threshold min(0.4 L, S), count 0,
    // capacity 8 doubled while capacity x L < n (the requested L), size hint n, every slot
    // empty. A previous slot array is freed first; slots stays null when the allocation fails.
    FlaggedHashTable& init(uint32_t n, float L, float S);

    bool slotEmpty(uint32_t i) const { return slots[size_t(i) * kSlotBytes + kEntryBytes] == 1; }
};

} // namespace KUtils
