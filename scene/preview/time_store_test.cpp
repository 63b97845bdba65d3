/*
 * Checks the time rounding and the sharing rules of TimeStore for several value kinds. Most cases
 * write through the local helper, which finds a key, stores the value if the key is new and then
 * maps the time. They then compare the counts of times and values, which shows whether equal
 * values were stored once. The last case runs the same sequence from several threads on shared
 * stores.
 */
#include "scene/preview/time_store.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

using namespace KUtils;
using namespace KUtils::Kvscene::Preview;

TEST(TimeKey, RoundsHalfUpAndFloorsNegatives) {
    struct Case {
        double t;
        int32_t key;
    };
    // The values sit on both sides of a step: 1.00004 gives 10000.4 + 0.5 = 10000.9 and floors to
    // 10000, while -0.00006 gives -0.1 and floors to -1. 214748.3647 reaches the largest 32-bit
    // key, and 1e9 is beyond the range.
    const Case cases[] = {
        {0.0, 0},          {0.00004, 0},     {0.00005, 1},
        {-0.00004, 0},     {-0.00006, -1},   {1.00004, 10000},
        {1.000044, 10000}, {1.00005, 10001}, {std::nan(""), INT_MIN},
        {1e9, INT_MIN},    {-1e9, INT_MIN},  {214748.3647, 2147483647},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(timeKey(c.t), c.key) << c.t;
    }
}

namespace {

PtrArray<int> intList(std::initializer_list<int> values) {
    PtrArray<int> list = PtrArray<int>::make(int(values.size()));
    int i = 0;
    for (int v : values) {
        list[i++] = v;
    }
    return list;
}

template <class T>
void write(TimeStore<T>& store, double t, const T& value) {
    // The value goes in before the time is mapped, so a mapped time has a value to read. Each call
    // locks by itself, so the sequence as a whole can interleave with other threads.
    const int32_t key = store.valueKey(value);
    if (!store.hasValue(key)) {
        store.putValue(key, value);
    }
    store.mapTime(t, key);
}

} // namespace

TEST(TimeStore, OneArrayForManyTimes) {
    IntListStore store;
    const PtrArray<int> list = intList({1, 2, 3});
    for (int i = 0; i < 100; ++i) {
        // Steps of 0.5 are 5000 keys apart, so the 100 times stay distinct.
        write(store, i * 0.5, list);
    }
    EXPECT_EQ(store.valueCount(), 1u);
    EXPECT_EQ(store.timeCount(), 100u);
    const PtrArray<int> back = store.valueAt(3.0);
    EXPECT_EQ(back.data(), list.data()) << "handed out shared, not copied";
    // An equal array made elsewhere shares the stored one.
    write(store, 200.0, intList({1, 2, 3}));
    EXPECT_EQ(store.valueCount(), 1u);
}

TEST(TimeStore, UnmappedTimeReadsEmptyAndIsMapped) {
    VectorListStore arrays;
    EXPECT_FALSE(arrays.hasTime(2.0));
    // Reading is what maps the time here, as the hasTime checks before and after show.
    EXPECT_EQ(arrays.valueAt(2.0).count(), 0);
    EXPECT_TRUE(arrays.hasTime(2.0));
    FloatStore floats;
    EXPECT_EQ(floats.valueAt(1.0), 0.0f);
    EXPECT_TRUE(floats.hasTime(1.0));
    floats.clear();
    EXPECT_FALSE(floats.hasTime(1.0));
    EXPECT_EQ(floats.valueCount(), 0u);
}

TEST(TimeStore, PutValueKeepsThePresentValue) {
    IntStore store;
    store.putValue(7, 7);
    // The second value for key 7 is dropped, so the read below still gives 7.
    store.putValue(7, 8);
    store.mapTime(0.0, 7);
    EXPECT_EQ(store.valueAt(0.0), 7);
}

// Two one-element int lists whose lookup3 keys collide (found once by a birthday search over
// 32-bit keys): each keeps its own entry.
TEST(TimeStore, CollidingArraysKeepTheirOwnValues) {
    const int a = 109235;
    const int b = 134255;
    const PtrArray<int> first = intList({a});
    const PtrArray<int> second = intList({b});
    // An assertion that ends the test, because without a collision the checks below would prove
    // nothing about it.
    ASSERT_EQ(storeHash(first), storeHash(second)) << "the pair no longer collides";
    IntListStore store;
    write(store, 1.0, first);
    // The second list finds the shared key taken by a different array and gets the next one. The
    // later write of an equal list passes the first entry in the same way and stops at the second.
    write(store, 2.0, second);
    EXPECT_EQ(store.valueCount(), 2u);
    EXPECT_EQ(store.valueAt(1.0)[0], a);
    EXPECT_EQ(store.valueAt(2.0)[0], b);
    // Equal values still find their entry behind the collision.
    write(store, 3.0, intList({b}));
    EXPECT_EQ(store.valueCount(), 2u);
    EXPECT_EQ(store.valueAt(3.0)[0], b);
}

TEST(TimeStore, TransformKeysIgnoreThePadding) {
    TraceTransform a = TraceTransform::identity();
    a.offset = {1, 2, 3};
    TraceTransform b;
    // Fill b's bytes (padding included) with garbage before giving it a's value.
    std::memset(static_cast<void*>(&b), 0xAB, sizeof b);
    b.m = a.m;
    b.offset = a.offset;
    EXPECT_EQ(storeHash(a), storeHash(b));
    TransformStore store;
    write(store, 0.0, a);
    write(store, 1.0, b);
    EXPECT_EQ(store.valueCount(), 1u);
}

TEST(TimeStoreThreads, EightWritersAndReadersOfOneKind) {
    std::vector<std::unique_ptr<VectorListStore>> stores;
    for (int i = 0; i < 4; ++i) {
        stores.push_back(std::make_unique<VectorListStore>());
    }
    std::vector<std::thread> threads;
    for (int w = 0; w < 8; ++w) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < 200; ++i) {
                // Threads w and w + 4 pick the same store at equal i, and the others rotate
                // through all four.
                VectorListStore& store = *stores[(w + i) % 4];
                PtrArray<Vector> list = PtrArray<Vector>::make(i % 5 + 1);
                list[0] = Vector(float(i % 7), 0, 0);
                write(store, double(i % 50), list);
                // The content is not checked, since another thread may map this time at any
                // moment. A time not yet written is mapped to an empty list by the read.
                const PtrArray<Vector> back = store.valueAt(double((i + 3) % 50));
                (void)back.count();
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    for (auto& store : stores) {
        // Writes and reads both use times 0 to 49, so no store can hold more than 50 keys.
        EXPECT_LE(store->timeCount(), 50u);
    }
}
