#include "materials/scanned/util/iarray.h"

#include "materials/scanned/util/testing/log_file.h"
#include "platform/kova/valloc_testing.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <vector>

using KovaScan::ArrayA;
using KovaScan::iArray;
using KovaScan::iMapPair;
namespace vallocTesting = KUtils::vallocTesting;

namespace {

const std::string kNegative = "[ERROR] iArray SetSize() with a negative newsz!\n";

struct Arrays : ::testing::Test {
    ~Arrays() override { vallocTesting::reset(); }
    scanTesting::LogFile log;
};

// Growth, one table: from a given start (count and capacity after an exact or rule growth),
// SetSize(n, exact) gives this count and capacity, and allocates this many blocks.
TEST_F(Arrays, GrowthTable) {
    struct Case {
        int startSize;
        bool startExact;
        int n;
        bool exact;
        int32_t capacity;
        int64_t allocations;
    };
    const Case cases[] = {
        {0, false, 1, false, 9, 1},       // 1 + max(8, 0)
        {0, false, 100, false, 125, 1},   // 100 + 100 / 4
        {0, false, 31, false, 39, 1},     // 31 / 4 = 7 < 8
        {0, false, 32, false, 40, 1},     // 32 / 4 = 8
        {0, false, 100, true, 100, 1},    // exact
        {0, false, 0, true, 0, 0},        // the count already
        {9, true, 9, false, 9, 0},        // the count already
        {100, false, 50, false, 125, 0},  // shrinking keeps the buffer
        {100, false, 125, false, 125, 0}, // growing within the capacity
        {100, false, 126, false, 157, 1}, // 126 + 126 / 4
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.startSize << " -> " << c.n);
        iArray<int> a;
        ASSERT_TRUE(a.SetSize(c.startSize, nullptr, c.startExact));
        const auto before = vallocTesting::figures();
        EXPECT_TRUE(a.SetSize(c.n, nullptr, c.exact));
        EXPECT_EQ(a.count, c.n);
        EXPECT_EQ(a.capacity, c.capacity);
        EXPECT_EQ(vallocTesting::figures().totalAllocations - before.totalAllocations,
                  c.allocations);
    }
}

TEST_F(Arrays, ShrinkAndGrowBackKeepsPlainBytes) {
    iArray<int> a;
    ASSERT_TRUE(a.SetSize(10));
    for (int i = 0; i < 10; ++i) {
        a[i] = 100 + i;
    }
    int* const buffer = a.data;
    ASSERT_TRUE(a.SetSize(3));
    EXPECT_EQ(a.capacity, 18);
    ASSERT_TRUE(a.SetSize(10));
    EXPECT_EQ(a.data, buffer);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(a[i], 100 + i);
    }
    // A fill element writes only the new elements.
    const int fill = -7;
    ASSERT_TRUE(a.SetSize(12, &fill));
    EXPECT_EQ(a[9], 109);
    EXPECT_EQ(a[10], -7);
    EXPECT_EQ(a[11], -7);
}

TEST_F(Arrays, RefusedSizesLogAndChangeNothing) {
    iArray<int> a;
    ASSERT_TRUE(a.SetSize(5));
    a[4] = 44;
    int* const buffer = a.data;
    EXPECT_FALSE(a.SetSize(-1));
    EXPECT_EQ(a.count, 5);
    EXPECT_EQ(a.capacity, 13);
    EXPECT_EQ(a.data, buffer);
    EXPECT_EQ(a[4], 44);
    EXPECT_EQ(log.text(), kNegative);

    // Appending to an array of 2^31 - 1 elements: the count is only looked at, never used.
    iArray<char> huge;
    huge.count = INT_MAX;
    huge.Add('x');
    EXPECT_EQ(huge.count, INT_MAX);
    EXPECT_EQ(huge.data, nullptr);
    huge.count = 0;
    EXPECT_EQ(log.text(), kNegative + kNegative);
}

TEST_F(Arrays, AddOfOwnElementAcrossGrowth) {
    iArray<int64_t> a;
    ASSERT_TRUE(a.SetSize(9, nullptr, true));
    ASSERT_EQ(a.capacity, 9);
    for (int i = 0; i < 9; ++i) {
        a[i] = 1000 + i;
    }
    a.Add(a[0]); // the buffer must grow: a[0] moves while it is read
    ASSERT_EQ(a.count, 10);
    EXPECT_GT(a.capacity, 9);
    EXPECT_EQ(a[9], 1000);
    EXPECT_EQ(a[8], 1008);
}

TEST_F(Arrays, RefusedGrowthLeavesTheArrayEmpty) {
    iArray<int> a;
    ASSERT_TRUE(a.SetSize(9, nullptr, true));
    vallocTesting::failNext(1);
    const bool grown = a.SetSize(10);
    EXPECT_FALSE(grown);
    EXPECT_EQ(a.count, 0);
    EXPECT_EQ(a.capacity, 0);
    EXPECT_EQ(a.data, nullptr);
    // An Add after the failure stores nothing; a later one works again.
    vallocTesting::failNext(1);
    a.Add(5);
    EXPECT_EQ(a.count, 0);
    a.Add(6);
    ASSERT_EQ(a.count, 1);
    EXPECT_EQ(a[0], 6);
    EXPECT_EQ(log.text(), "") << "no line of its own";
}

// Elements with a destructor, counted.
struct Counted {
    static inline int live = 0;
    static inline int destroyed = 0;
    Counted() : value(-1) { ++live; }
    explicit Counted(int v) : value(v) { ++live; }
    Counted(const Counted& o) : value(o.value) { ++live; }
    Counted(Counted&& o) noexcept : value(o.value) {
        o.value = -2;
        ++live;
    }
    Counted& operator=(const Counted&) = default;
    ~Counted() {
        --live;
        ++destroyed;
        order.push_back(value);
    }
    int value;
    static inline std::vector<int> order;
};

TEST_F(Arrays, ElementsWithDestructorsRunThemOnceEach) {
    Counted::live = 0;
    {
        iArray<Counted> a;
        ASSERT_TRUE(a.SetSize(3));
        EXPECT_EQ(Counted::live, 3);
        for (int i = 0; i < 3; ++i) {
            a[i].value = i;
        }
        // Growth relocates: every element is the same afterwards, the old ones gone.
        ASSERT_TRUE(a.SetSize(20));
        EXPECT_EQ(Counted::live, 20);
        EXPECT_EQ(a[0].value, 0);
        EXPECT_EQ(a[2].value, 2);
        for (int i = 3; i < 20; ++i) {
            a[i].value = i;
        }
        // Shrinking destroys 17, 18, 19 in ascending order.
        Counted::order.clear();
        ASSERT_TRUE(a.SetSize(17));
        EXPECT_EQ(Counted::order, (std::vector<int>{17, 18, 19}));
        EXPECT_EQ(Counted::live, 17);
        const Counted fill(77);
        a.Add(fill);
        EXPECT_EQ(a[17].value, 77);
        EXPECT_EQ(Counted::live, 19); // 18 elements and the fill
        // A refused growth destroys what the array held.
        vallocTesting::failNext(1);
        const bool grown = a.SetSize(1000);
        EXPECT_FALSE(grown);
        EXPECT_EQ(Counted::live, 1);
        ASSERT_TRUE(a.SetSize(2, &fill));
        EXPECT_EQ(a[1].value, 77);
    }
    EXPECT_EQ(Counted::live, 0);
}

TEST_F(Arrays, AssignmentAndNestedArrays) {
    iArray<int> a;
    for (int i = 0; i < 20; ++i) {
        a.Add(i);
    }
    iArray<int> b;
    ASSERT_TRUE(b.assign(a));
    EXPECT_EQ(b.count, 20);
    EXPECT_EQ(b.capacity, 20) << "exact";
    EXPECT_EQ(b[19], 19);
    EXPECT_NE(b.data, a.data);
    EXPECT_TRUE(b.assign(b));
    EXPECT_EQ(b.count, 20);

    iArray<iArray<int>> nested;
    ASSERT_TRUE(nested.SetSize(2));
    EXPECT_EQ(nested[1].growth, 4);
    EXPECT_EQ(nested[1].count, 0);
    ASSERT_TRUE(nested.SetSize(4, &a));
    EXPECT_EQ(nested[3].count, 20);
    EXPECT_EQ(nested[3][7], 7);
    nested[3][7] = -1;
    EXPECT_EQ(a[7], 7) << "a copy, not a share";
    // Growth moves the inner arrays with their buffers.
    int* inner = nested[3].data;
    ASSERT_TRUE(nested.SetSize(40));
    EXPECT_EQ(nested[3].data, inner);
    iArray<iArray<int>> copy(nested);
    EXPECT_EQ(copy.count, 40);
    EXPECT_EQ(copy[3][7], -1);
    EXPECT_NE(copy[3].data, inner);
}

TEST_F(Arrays, OrderedPairsCompareKeysAsUnsigned64) {
    ArrayA<iMapPair<int64_t, int>> pairs;
    const iMapPair<int64_t, int> one{1, 10}, two{2, 20}, minus{-1, 0};
    EXPECT_TRUE(pairs.isLess(two, one));
    EXPECT_FALSE(pairs.isLess(one, two));
    EXPECT_FALSE(pairs.isLess(one, one));
    EXPECT_TRUE(pairs.isLess(minus, two)) << "-1 is the largest unsigned key";
    // Pointer keys by their address; the plain array has no order.
    int x[2];
    ArrayA<iMapPair<int*, int*>> pointers;
    EXPECT_TRUE(pointers.isLess({&x[1], nullptr}, {&x[0], nullptr}));
    iArray<iMapPair<int*, int*>>& plain = pointers;
    EXPECT_TRUE(plain.isLess({&x[1], nullptr}, {&x[0], nullptr})) << "virtual";
    iArray<int> unordered;
    EXPECT_FALSE(unordered.isLess(2, 1));
    // The pair array grows as every array does.
    pointers.Add({&x[0], &x[1]});
    ASSERT_EQ(pointers.count, 1);
    EXPECT_EQ(pointers[0].value, &x[1]);
}

} // namespace
