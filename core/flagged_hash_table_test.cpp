/*
 * Runs FlaggedHashTable::init over a list of sizes and loads, checks the resulting fields and slot
 * flags, then calls init twice on one table to cover reuse.
 */
#include "core/flagged_hash_table.h"

#include <gtest/gtest.h>

namespace KUtils {
namespace {

TEST(FlaggedHashTable, InitSizesWithTheRequestedLoad) {
    // First case: 8 x 0.8 = 6.4 is below 10, so the capacity doubles to 16, and the shrink
    // threshold is min(0.32, 0.25).
    const struct {
        uint32_t n;
        float L, S;
        uint32_t capacity;
        float maxLoad, shrink;
    } cases[] = {
        {10, 0.8f, 0.25f, 16, 0.8f, 0.25f},  {0, 0.8f, 0.25f, 8, 0.8f, 0.25f},
        {8, 0.95f, 0.25f, 16, 0.85f, 0.25f}, // 8 x 0.95 < 8: sized with 0.95, capped to 0.85
        {10, 0.8f, 0.5f, 16, 0.8f, 0.32f},   {1000, 0.5f, 0.1f, 2048, 0.5f, 0.1f},
    };
    for (const auto& c : cases) {
        FlaggedHashTable t;
        t.init(c.n, c.L, c.S);
        EXPECT_EQ(t.capacity, c.capacity) << c.n << " at " << c.L;
        EXPECT_FLOAT_EQ(t.maxLoad, c.maxLoad);
        EXPECT_FLOAT_EQ(t.shrinkThreshold, c.shrink);
        EXPECT_EQ(t.probeLimit, 4u);
        EXPECT_EQ(t.count, 0u);
        EXPECT_EQ(t.sizeHint, c.n);
        // Fatal, because slotEmpty reads through slots.
        ASSERT_NE(t.slots, nullptr);
        for (uint32_t i = 0; i < t.capacity; ++i)
            EXPECT_TRUE(t.slotEmpty(i));
    }
    static_assert(FlaggedHashTable::kSlotBytes == 13);
    FlaggedHashTable again;
    again.init(10, 0.8f, 0.25f).init(100, 0.8f, 0.25f); // the first array is freed
    // 64 x 0.8 = 51.2 is too small for 100, 128 x 0.8 = 102.4 is enough.
    EXPECT_EQ(again.capacity, 128u);
}

} // namespace
} // namespace KUtils
