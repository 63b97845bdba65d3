/*
 * Checks TrnArray and the allocation functions beneath it, both for the contents they produce and
 * for what remains after an allocation fails. Tests that arm failures through failNext or
 * failAbove hold an AllocatorReset, and some also compare live block figures. Counted adds a
 * second tally, of objects rather than blocks; a test that reads it sets it to zero first and
 * follows it step by step. Many expected capacities come from the one growth rule tabled in
 * GrowthTable, so a change to that rule alters numbers all through these tests.
 */
#include "fluid/util/trn_array.h"

#include "fluid/util/testing/log_capture.h"
#include "platform/kova/valloc_testing.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

using TRNUtils::TrnArray;
namespace vt = KUtils::vallocTesting;

namespace {

// Resets the allocator's test state on entry and on exit. The destructor runs even when an ASSERT
// leaves the test early, so the reset cannot be skipped.
struct AllocatorReset {
    AllocatorReset() { vt::reset(); }
    ~AllocatorReset() { vt::reset(); }
    // Blocks made since the start of the scope and not given back.
    int64_t liveBlocks() const { return vt::figures().liveBlocks - m_live; }
    int64_t m_live = vt::figures().liveBlocks;
};

// Counts constructions and destructions, and owns a heap block so that a missed destruction
// shows as a leak under ASan.
struct Counted {
    // Shared by all instances and raised by every constructor, so temporaries count too until they
    // are destroyed.
    static inline int live = 0;
    static inline int constructed = 0;
    int* block;
    int value;

    Counted() : block(new int(0)), value(0) { ++live, ++constructed; }
    explicit Counted(int v) : block(new int(v)), value(v) { ++live, ++constructed; }
    Counted(const Counted& o) : block(new int(*o.block)), value(o.value) { ++live, ++constructed; }
    // Takes over the block and leaves null in the source, whose destructor can still delete it.
    // live goes up here as well, because the moved-from object runs its own destructor later and
    // counts down.
    Counted(Counted&& o) noexcept : block(o.block), value(o.value) {
        o.block = nullptr;
        ++live, ++constructed;
    }
    // Replaces the block of an object that already exists, so live stays as it is. Without the
    // self check the block would be deleted and then read through o.block.
    Counted& operator=(const Counted& o) {
        if (this != &o) {
            delete block;
            block = new int(*o.block);
            value = o.value;
        }
        return *this;
    }
    // A moved-from object may be assigned to again, since deleting a null block does nothing. It
    // must not be copied from, because copying reads *o.block.
    Counted& operator=(Counted&& o) noexcept {
        if (this != &o) {
            delete block;
            block = o.block;
            value = o.value;
            o.block = nullptr;
        }
        return *this;
    }
    ~Counted() {
        delete block;
        --live;
    }
};

// A plain record with a default constructor, like a Bezier point's flag word.
struct Flagged {
    float x, y;
    // The initializer makes the default constructor non-trivial, so a 1 here proves that the array
    // ran it. x and y stay uninitialized and are not checked.
    int flags = 1;
};

// With 4-byte ints one record takes 16 bytes, which lets a large count overflow size_t when it is
// turned into bytes.
struct Record16 {
    int a, b, c, d;
};

// Uses count for the length because the array holds no terminating zero.
std::string letters(const TrnArray<char>& a) {
    return std::string(a.data, size_t(a.count));
}

TrnArray<char> fromLetters(const char* text) {
    TrnArray<char> a;
    a.appendValues(text, int(std::strlen(text)));
    return a;
}

} // namespace

TEST(TrnArray, NewArrayIsEmptyWithDivisorFour) {
    TrnArray<int> a;
    EXPECT_EQ(a.data, nullptr);
    EXPECT_EQ(a.count, 0);
    EXPECT_EQ(a.capacity, 0);
    EXPECT_EQ(a.growDivisor, 4);
    EXPECT_EQ(a.unusedQuery(), 0);
}

// The inexact rows fit request + max(8, request / 4): 1 + 8 = 9, 9 + 8 = 17 as 9 / 4 is only 2, 40
// + 10 = 50 and 100 + 25 = 125. Exact requests get no spare room.
TEST(TrnArray, GrowthTable) {
    struct Case {
        int request;
        bool exact;
        int capacity;
    };
    const Case cases[] = {{1, false, 9},     {9, false, 17}, {40, false, 50},
                          {100, false, 125}, {1, true, 1},   {100, true, 100}};
    for (const Case& c : cases) {
        TrnArray<int> a;
        // grow() takes the count by reference and may change it, so it gets a copy. Success leaves
        // it alone; HugeRequestsCapTheirTargetAndFailCleanly shows it set to 0 on failure.
        int n = c.request;
        ASSERT_TRUE(a.grow(n, c.exact));
        EXPECT_EQ(a.capacity, c.capacity) << c.request << (c.exact ? " exact" : "");
        EXPECT_EQ(n, c.request);
    }
}

TEST(TrnArray, SetSizeZeroOnEmptyAllocatesNothing) {
    AllocatorReset reset;
    const auto before = vt::figures().totalAllocations;
    TrnArray<int> a;
    EXPECT_TRUE(a.setSize(0));
    EXPECT_EQ(a.data, nullptr);
    EXPECT_EQ(vt::figures().totalAllocations, before);
    // The first real request goes through the growth rule, 1 + 8 = 9, while the exact flag on b
    // gives just the one slot.
    EXPECT_TRUE(a.setSize(1));
    EXPECT_EQ(a.capacity, 9);
    TrnArray<int> b;
    EXPECT_TRUE(b.setSize(1, nullptr, true));
    EXPECT_EQ(b.capacity, 1);
}

TEST(TrnArray, TenAppendsGrowAtOneAndTen) {
    TrnArray<int> a;
    std::vector<int> capacities;
    for (int i = 0; i < 10; ++i) {
        const int before = a.capacity;
        ASSERT_TRUE(a.append(i));
        if (a.capacity != before) {
            // Notes the count just after a growth together with the new capacity. The first append
            // asks for 1 and gets 9; the tenth no longer fits, asks for 10 and gets 18.
            capacities.push_back(a.count);
            capacities.push_back(a.capacity);
        }
    }
    EXPECT_EQ(capacities, (std::vector<int>{1, 9, 10, 18}));
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(a[i], i);
    }
}

TEST(TrnArray, CopyGrowsExactlyAndSelfAssignmentDoesNothing) {
    TrnArray<int> a;
    int n = 100;
    // Growing before setting the size leaves 125 slots for 100 values. The copies' capacity of 100
    // then shows that they are sized by the count, not by the source's capacity.
    ASSERT_TRUE(a.grow(n, false));
    ASSERT_TRUE(a.setSize(100));
    for (int i = 0; i < 100; ++i) {
        a[i] = i * 3;
    }
    ASSERT_EQ(a.capacity, 125);
    TrnArray<int> b(a);
    EXPECT_EQ(b.count, 100);
    EXPECT_EQ(b.capacity, 100);
    EXPECT_EQ(b[99], 297);
    TrnArray<int> c;
    c = a;
    EXPECT_EQ(c.capacity, 100);
    // A changed pointer would reveal that self-assignment had released and rebuilt the buffer.
    int* before = c.data;
    c = c;
    EXPECT_EQ(c.data, before);
    EXPECT_EQ(c.count, 100);
}

TEST(TrnArray, LoweringTheCountKeepsCapacityAndPlainBytes) {
    TrnArray<int> a;
    for (int i = 0; i < 5; ++i) {
        a.append(i + 10);
    }
    const int capacity = a.capacity;
    ASSERT_TRUE(a.setSize(2));
    EXPECT_EQ(a.capacity, capacity);
    ASSERT_TRUE(a.setSize(5));
    EXPECT_EQ(a[4], 14); // the old bytes show again
    const int fill = 7;
    // Drops back to 2 so that slots 2 to 4 count as new and take the fill value instead of showing
    // 12 to 14.
    ASSERT_TRUE(a.setSize(2));
    ASSERT_TRUE(a.setSize(5, &fill));
    EXPECT_EQ(a[2], 7);
    EXPECT_EQ(a[4], 7);
}

TEST(TrnArray, ZeroFillingRouteReadsZeroWhereNothingWasWritten) {
    TrnArray<int, int, true> a;
    ASSERT_TRUE(a.setSize(3));
    // Only index 0 is ever written, and setSize(1) keeps it. The first setSize(3) reserved 3 + 8 =
    // 11 slots, so the later setSize(8) fits without another allocation.
    a[0] = 5;
    ASSERT_TRUE(a.setSize(1));
    ASSERT_TRUE(a.setSize(8));
    EXPECT_EQ(a.capacity, 11);
    for (int i = 1; i < 8; ++i) {
        EXPECT_EQ(a[i], 0) << i;
    }
}

TEST(TrnArray, DefaultConstructibleElementsAreConstructed) {
    TrnArray<Flagged> a;
    ASSERT_TRUE(a.setSize(3));
    EXPECT_EQ(a[0].flags, 1);
    EXPECT_EQ(a[2].flags, 1);
}

TEST(TrnArray, EraseAndInsertEdits) {
    struct Case {
        const char* start;
        const char* op;
        int index;
        int n;
        bool keepOrder;
        char value;
        const char* result;
    };
    // Without keepOrder the hole is filled from the end of the array: erasing 2 at index 1 moves d
    // and e into slots 1 and 2. An insert at the index equal to the count works as an append.
    // Insert rows leave n unused.
    const Case cases[] = {
        {"abcde", "erase", 2, 1, true, 0, "abde"},
        {"abcde", "erase", 1, 2, false, 0, "ade"},
        // The gap overlaps the tail: only the elements beyond the range move in.
        {"abcde", "erase", 2, 2, false, 0, "abe"},
        {"abcde", "erase", 3, 2, false, 0, "abc"},
        {"abcde", "erase", 0, 5, true, 0, ""},
        {"abcde", "insert", 0, 0, false, 'x', "xabcde"},
        {"abcde", "insert", 2, 0, false, 'x', "abxcde"},
        {"abcde", "insert", 5, 0, false, 'x', "abcdex"},
        {"", "insert", 0, 0, false, 'x', "x"},
    };
    for (const Case& c : cases) {
        TrnArray<char> a = fromLetters(c.start);
        if (std::string(c.op) == "erase") {
            a.erase(c.index, c.n, c.keepOrder);
        } else {
            ASSERT_TRUE(a.insert(c.index, &c.value));
        }
        EXPECT_EQ(letters(a), c.result) << c.start << " " << c.op << " " << c.index;
    }
}

TEST(TrnArray, AppendValuesOfNullChangesNothing) {
    TrnArray<char> a = fromLetters("abc");
    // A null source counts as success and a negative count as failure; neither touches the
    // contents.
    EXPECT_TRUE(a.appendValues(nullptr, 3));
    EXPECT_EQ(letters(a), "abc");
    EXPECT_FALSE(a.appendValues("x", -1));
    EXPECT_EQ(letters(a), "abc");
}

TEST(TrnArray, AppendingFromItsOwnBuffer) {
    TrnArray<char> a;
    // The exact size leaves no spare slot, so the append has to move to a new buffer while its
    // source pointer still refers to the old one. The old buffer must therefore outlive the
    // copying.
    ASSERT_TRUE(a.setSize(9, nullptr, true));
    std::memcpy(a.data, "abcdefghi", 9);
    ASSERT_EQ(a.capacity, a.count); // the next append must grow
    ASSERT_TRUE(a.appendValues(a.data, a.count));
    EXPECT_EQ(letters(a), "abcdefghiabcdefghi");
    TrnArray<Counted> c;
    c.append(Counted(4));
    // Uses up the spare slots so that the append after the loop must relocate while its argument
    // refers to an element of the old buffer.
    while (c.count < c.capacity) {
        c.append(c[0]);
    }
    ASSERT_TRUE(c.append(c[0]));
    EXPECT_EQ(*c[c.count - 1].block, 4);
}

TEST(TrnArray, NegativeSizeLogsOnceAndChangesNothing) {
    fluidTesting::LogCapture log;
    TrnArray<int> a;
    a.append(1);
    a.append(2);
    EXPECT_FALSE(a.setSize(-1));
    EXPECT_EQ(a.count, 2);
    EXPECT_EQ(a[1], 2);
    EXPECT_EQ(log.occurrences("[ERROR] TrnArray setSize() with a negative newsz!\n"), 1);
}

TEST(TrnArray, FailedGrowthEndsEmptyAndTheNextAppendStartsAgain) {
    AllocatorReset reset;
    fluidTesting::LogCapture log;
    TrnArray<int> a;
    for (int i = 0; i < 9; ++i) {
        a.append(i);
    }
    ASSERT_EQ(a.capacity, 9);
    // The tenth append asks for 10 + 8 = 18 slots, the number in the log text. Failure drops the
    // nine stored values too, so a caller cannot count on keeping the old contents.
    vt::failNext(1);
    EXPECT_FALSE(a.append(9));
    EXPECT_EQ(a.count, 0);
    EXPECT_EQ(a.capacity, 0);
    EXPECT_EQ(a.data, nullptr);
    EXPECT_EQ(log.occurrences("[ERROR] newArray failed to allocate 18\n"), 1);
    EXPECT_TRUE(a.append(1));
    EXPECT_EQ(a.capacity, 9);
}

TEST(TrnArray, ZeroFillingRouteIgnoresAStaleErrno) {
    AllocatorReset reset;
    TrnArray<int, int, true> a;
    // Success must not be judged from an errno value left by an earlier call, so one is planted
    // before the first allocation.
    errno = ENOMEM;
    EXPECT_TRUE(a.append(3));
    EXPECT_EQ(a.capacity, 9);
    vt::failNext(1);
    // The second value fits in the 9 slots and does not use up the armed failure. setSize(20) has
    // to allocate and meets it.
    EXPECT_FALSE(a.append(4) && a.setSize(20));
    EXPECT_EQ(a.count, 0);
    EXPECT_EQ(a.data, nullptr);
    EXPECT_EQ(reset.liveBlocks(), 0);
}

TEST(TrnArray, HugeRequestsCapTheirTargetAndFailCleanly) {
    AllocatorReset reset;
    fluidTesting::LogCapture log;
    // Refuses blocks above 1 GiB, so the outcome does not depend on the machine's memory: INT_MAX
    // ints need almost 8 GiB.
    vt::failAbove(size_t(1) << 30);
    TrnArray<int> a;
    a.append(1);
    int n = INT_MAX;
    EXPECT_FALSE(a.grow(n, false));
    EXPECT_EQ(n, 0);
    EXPECT_EQ(a.count, 0);
    EXPECT_EQ(a.capacity, 0);
    // The capped target: the largest 32-bit count, not an overflowed one.
    EXPECT_EQ(log.occurrences("failed to allocate 2147483647\n"), 1);
    EXPECT_FALSE(a.setSize(INT_MAX - 1));
    EXPECT_EQ(a.data, nullptr);
    // A 64-bit count whose byte size does not fit size_t fails in the allocation function.
    TrnArray<Record16, int64_t> wide;
    // About 2^62 records of 16 bytes make 2^66 bytes, beyond a 64-bit size_t.
    EXPECT_FALSE(wide.setSize(INT64_MAX / 2));
    EXPECT_EQ(wide.capacity, 0);
    // Both products wrap: SIZE_MAX / 8 times 16 is about twice SIZE_MAX, and so is SIZE_MAX / 2
    // times 4. A wrapped product could pass for a small request, so the count has to be checked
    // before it is multiplied.
    EXPECT_EQ(TRNUtils::allocArray<Record16>(SIZE_MAX / 8), nullptr);
    EXPECT_EQ(TRNUtils::allocIntArray(SIZE_MAX / 2), nullptr);
}

TEST(TrnArray, CountsNearTheIndexLimitFailInsteadOfOverflowing) {
    // By the rule in GrowthTable the 231st append would ask for 231 + 57 = 288 slots, more than
    // uint8_t can express, so the target stops at 255. The 256th append then has no count to grow
    // to.
    TrnArray<char, uint8_t> a;
    for (int i = 0; i < 255; ++i) {
        ASSERT_TRUE(a.append(char(i)));
    }
    EXPECT_EQ(a.capacity, 255); // capped at the index type's maximum
    EXPECT_FALSE(a.append('x'));
    EXPECT_EQ(a.count, 0);
    a.append('a');
    // 1 + 255 = 256 does not fit the index type. The text is much shorter than 255 characters, so
    // the refusal has to come before anything is read from it.
    EXPECT_FALSE(a.appendValues("0123456789", uint8_t(255)));
    EXPECT_EQ(a.data, nullptr);
}

TEST(TrnArray, EveryConstructedElementIsDestroyedOnce) {
    AllocatorReset reset;
    fluidTesting::LogCapture log;
    Counted::live = 0;
    {
        TrnArray<Counted> a;
        for (int i = 0; i < 20; ++i) {
            a.append(Counted(i));
        }
        a.setSize(5); // shrinking destroys the dropped elements
        EXPECT_EQ(Counted::live, 5);
        a.setSize(12); // and growing again constructs fresh ones
        EXPECT_EQ(Counted::live, 12);
        EXPECT_EQ(*a[11].block, 0);
        // The argument is the number of elements to keep, not the number to destroy.
        a.destroyTail(3);
        EXPECT_EQ(a.count, 3);
        EXPECT_EQ(Counted::live, 3);
        // The values left are 0, 1, 2. The ordered erase leaves 1, 2; the unordered one moves the
        // last element into slot 0 and leaves 2, which the insert below pushes to index 1.
        a.erase(0, 1, true);
        a.erase(0, 1, false);
        EXPECT_EQ(Counted::live, 1);
        const Counted three(3);
        a.insert(0, &three);
        EXPECT_EQ(a[0].value, 3);
        EXPECT_EQ(a[1].value, 2);
        // A growth that fails destroys what the array held before freeing its buffer.
        while (a.count < a.capacity) {
            a.append(three);
        }
        vt::failAbove(64); // the array's buffer, not the elements' own small blocks
        EXPECT_FALSE(a.append(three));
        // Lifts the size limit so that the following append can allocate again.
        vt::failAbove(SIZE_MAX);
        EXPECT_EQ(Counted::live, 1); // only `three`
        a.append(three);
        a.clear();
        EXPECT_EQ(Counted::live, 1);
        a.setSize(4);
        a.freeMem();
        EXPECT_EQ(Counted::live, 1);
        // Leaves six elements for the array's destructor at the end of the scope, which must bring
        // live to 0 together with `three`.
        a.setSize(6);
    }
    EXPECT_EQ(Counted::live, 0);
}

TEST(TrnArray, NestedArraysAreDestroyedWithTheirOuterArray) {
    AllocatorReset reset;
    Counted::live = 0;
    {
        TrnArray<TrnArray<Counted>> outer;
        for (int i = 0; i < 30; ++i) { // several relocations of the inner arrays
            TrnArray<Counted> inner;
            // Inner array i holds i % 4 + 1 elements with the values 0, 1, 2 and so on. Array 29
            // thus has 2, and array 3 has 4.
            for (int k = 0; k <= i % 4; ++k) {
                inner.append(Counted(k));
            }
            outer.append(inner);
        }
        EXPECT_EQ(outer[29].count, 2);
        EXPECT_EQ(*outer[29][1].block, 1);
        outer.setSize(10);
        outer.destroyTail(4);
        TrnArray<TrnArray<Counted>> copy(outer);
        EXPECT_EQ(copy[3].count, 4);
        // Releases the copy first, so that the count of 0 after the failed growth speaks for outer
        // alone. It also shows that the copy owned its inner elements, since outer is still intact
        // here.
        copy.freeMem();
        vt::failNext(1);
        int n = 100;
        EXPECT_FALSE(outer.grow(n, false));
        EXPECT_EQ(Counted::live, 0);
        // The array must be usable again after the failure, with freshly constructed inner arrays.
        outer.setSize(3);
        outer[2].append(Counted(1));
    }
    EXPECT_EQ(Counted::live, 0);
    EXPECT_EQ(reset.liveBlocks(), 0);
}

TEST(FluidAlloc, ObjectsAndArraysNeverThrow) {
    AllocatorReset reset;
    fluidTesting::LogCapture log;
    // The armed failure hits the object's own allocation, so no constructor runs and the result is
    // null instead of an exception.
    vt::failNext(1);
    EXPECT_EQ(TRNUtils::newObject<Counted>(1), nullptr);
    EXPECT_EQ(log.occurrences("[ERROR] newObject failed to allocate!\n"), 1);
    Counted* c = TRNUtils::newObject<Counted>(2);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->value, 2);
    TRNUtils::deleteObject(c);
    vt::failNext(1);
    EXPECT_EQ(TRNUtils::allocFloatArray(10), nullptr);
    EXPECT_EQ(log.occurrences("[ERROR] newArray failed to allocate 10\n"), 1);
    unsigned char* bytes = TRNUtils::allocByteArray(10);
    ASSERT_NE(bytes, nullptr);
    TRNUtils::freeByteArray(bytes);
    // A zero count gives null without being a failure, so null alone does not tell a caller that
    // memory ran out.
    EXPECT_EQ(TRNUtils::allocIntArray(0), nullptr);
}
