/*
 * Checks how Table grows, copies, moves and releases its block. runSteps drives one table through
 * a list of counts, and each step starts from the capacity the step before it left, so the order
 * within a list matters. The other tests cover clamping near INT_MAX, a refused allocation, the
 * share counts of stored strings and the zeroing of new slots.
 */
#include "core/table.h"

#include "core/char_string.h"
#include "core/exception_msg.h"
#include "platform/kova/valloc_testing.h"

#include <gtest/gtest.h>

using namespace KUtils;

namespace {

// count and exact are the arguments to setCount; capacity is what the table must report
// afterwards.
struct Step {
    int count;
    bool exact;
    int capacity;
};

// Drives one table through its steps, checking count and capacity after each.
template <int Granularity>
void runSteps(const char* name, std::initializer_list<Step> steps) {
    Table<int, Granularity> table;
    for (const Step& s : steps) {
        table.setCount(s.count, s.exact);
        EXPECT_EQ(table.count(), s.count) << name;
        EXPECT_EQ(table.capacity(), s.capacity) << name << ", count " << s.count;
    }
}

} // namespace

TEST(Table, GrowthRule) {
    // 100 is already a multiple of the granularity, so it gets (100 / 100 + 1) * 100 = 200; the
    // final 0 keeps the block at 300.
    runSteps<100>("granularity 100",
                  {{100, false, 200}, {150, false, 200}, {201, false, 300}, {0, false, 300}});
    runSteps<100>("granularity 100 from 150",
                  {{150, false, 200}, {199, false, 200}, {200, false, 200}, {50, false, 200}});
    // An empty table takes 100 as it is; 401 then doubles 200 twice, to 800.
    runSteps<0>("doubling",
                {{100, false, 100}, {101, false, 200}, {401, false, 800}, {3, false, 800}});
    runSteps<-1>("negative granularity doubles",
                 {{5, false, 5}, {6, false, 10}, {10, false, 10}, {11, false, 20}});
    // 9 no longer fits the exact 8 and falls back to the step rule, giving 100.
    runSteps<100>("exact", {{7, true, 7}, {8, true, 8}, {9, false, 100}, {250, true, 250}});
}

TEST(Table, GrowthKeepsElements) {
    Table<int, 0> table;
    for (int i = 0; i < 1000; ++i) {
        table.append(i * 3);
    }
    ASSERT_EQ(table.count(), 1000);
    EXPECT_EQ(table.capacity(), 1024);
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(table[i], i * 3);
    }
}

TEST(Table, HugeCountsDoNotOverflowTheCapacity) {
    // The next multiple of 100 is 2147483700, just above INT_MAX, so the 64-bit result is clamped.
    EXPECT_EQ((Table<int, 100>::grownCapacity(INT_MAX - 5, 100, 0, false)), INT_MAX);
    EXPECT_EQ((Table<int, 0>::grownCapacity((1 << 30) + 1, 0, 1 << 30, false)), INT_MAX);
    EXPECT_EQ((Table<int, 0>::grownCapacity(INT_MAX, 0, 3, false)), INT_MAX);
}

TEST(Table, RefusedGrowthThrowsAndKeepsTheTable) {
    Table<int, 0> table;
    table.setCount(4);
    table[3] = 42;
    // Set only once the first block exists. The growth to 1024 elements fails in grow before any
    // member changes, so count, capacity and contents must survive.
    vallocTesting::failAbove(64);
    EXPECT_THROW(table.setCount(1000), ExceptionMsg);
    vallocTesting::reset();
    EXPECT_EQ(table.count(), 4);
    EXPECT_EQ(table.capacity(), 4);
    EXPECT_EQ(table[3], 42);
}

TEST(Table, StringsAreSharedAcrossGrowthAndReleasedByFreeMem) {
    const int64_t before = vallocTesting::figures().liveBlocks;
    {
        CharString kept("kept");
        Table<CharString, 2> table;
        table.append(kept);
        EXPECT_EQ(kept.shareCount(), 2);
        for (int i = 0; i < 50; ++i) {
            // append copies its argument first, because growing frees the block this reference
            // points into.
            table.append(table[0]); // an element of the table itself
        }
        // kept itself plus 51 elements.
        EXPECT_EQ(kept.shareCount(), 52);
        for (const CharString& s : table) {
            EXPECT_EQ(s.record(), kept.record());
        }
        table.setCount(1); // dropped strings let go at once
        EXPECT_EQ(kept.shareCount(), 2);
        // The 51st element needed (51 / 2 + 1) * 2 = 52 slots, and shrinking never gives them
        // back.
        EXPECT_EQ(table.capacity(), 52);

        table.reserve(500, true);
        EXPECT_EQ(table.capacity(), 500);
        EXPECT_EQ(table.count(), 1);
        EXPECT_EQ(table[0].record(), kept.record());

        Table<CharString, 2> copy(table);
        EXPECT_EQ(kept.shareCount(), 3);
        table.freeMem();
        EXPECT_EQ(table.count(), 0);
        EXPECT_EQ(table.capacity(), 0);
        EXPECT_EQ(table.data(), nullptr);
        EXPECT_EQ(kept.shareCount(), 2);

        // A move hands over the block itself, so the share count stays at 2.
        Table<CharString, 2> moved(std::move(copy));
        EXPECT_EQ(copy.count(), 0);
        EXPECT_EQ(moved.count(), 1);
        EXPECT_EQ(kept.shareCount(), 2);
    }
    EXPECT_EQ(vallocTesting::figures().liveBlocks, before);
}

TEST(Table, StepsOfTheArrayGrowthRuleAndZeroedNewElements) {
    runSteps<4>("step 4", {{10, false, 12}, {12, false, 12}, {13, false, 16}});
    runSteps<5>("step 5", {{10, false, 15}, {15, false, 15}, {16, false, 20}});
    // Doubling starts from the current capacity: 3, 6, 12.
    runSteps<0>("step 0 from capacity 3", {{3, true, 3}, {10, false, 12}});
    runSteps<100>("step 100", {{101, false, 200}});
    runSteps<100>("step 100 from 1", {{1, false, 100}, {7, true, 100}});
    runSteps<100>("step 100 exact", {{7, true, 7}});

    Table<void*, 4> pointers;
    pointers.setCount(2);
    pointers[0] = pointers[1] = &pointers;
    pointers.setCount(10);
    // The capacity is (10 / 4 + 1) * 4 = 12, so the loop also reads slots 10 and 11, beyond the
    // count.
    for (int i = 2; i < pointers.capacity(); ++i) {
        EXPECT_EQ(pointers.data()[i], nullptr) << i;
    }
    EXPECT_EQ(pointers[1], &pointers) << "old elements are moved over";
}
