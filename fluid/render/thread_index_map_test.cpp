/*
 * Checks the table's sizing, growth and lookup, then the numbering that ThreadIndexMap gives to
 * thread ids. The table tests fill a HopscotchIndexTable through insert and read the values back
 * through find, so an entry lost while the table grows or the neighbourhood widens shows up as a
 * null pointer or a wrong value. Each test builds its own table or map, so their order does not
 * matter.
 */
#include "fluid/render/thread_index_map.h"

#include "core/lookup3.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using TrnRender::HopscotchIndexTable;
using TrnRender::ThreadIndexMap;

TEST(HopscotchIndexTable, BucketsAndLoadsFollowTheRequestedCapacity) {
    struct Case {
        size_t capacity;
        float maxLoad, minLoad;
        size_t buckets;
        float maxOut, minOut;
    } cases[] = {
        {10, 0.8f, 0.25f, 16, 0.8f, 0.25f},  // the atmosphere's map
        {0, 0.8f, 0.25f, 8, 0.8f, 0.25f},    // never below 8
        {6, 0.8f, 0.25f, 8, 0.8f, 0.25f},    // 6 <= 8 x 0.8
        {7, 0.8f, 0.25f, 16, 0.8f, 0.25f},   // 7 > 6.4
        {10, 0.95f, 0.5f, 16, 0.85f, 0.34f}, // maximum capped, minimum at most 0.4 x maximum
        {100, 0.5f, 0.1f, 256, 0.5f, 0.1f},
    };
    // The expected bucket count is the smallest power of two, at least 8, that holds the capacity
    // at the maximum load: 100 / 0.5 = 200 gives 256.
    for (const Case& c : cases) {
        HopscotchIndexTable t(c.capacity, c.maxLoad, c.minLoad);
        EXPECT_EQ(t.bucketCount(), c.buckets) << c.capacity << " " << c.maxLoad;
        EXPECT_FLOAT_EQ(t.maxLoad(), c.maxOut);
        EXPECT_FLOAT_EQ(t.minLoad(), c.minOut);
        EXPECT_EQ(t.size(), 0u);
        EXPECT_EQ(t.neighbourhood(), 4u);
    }
}

TEST(HopscotchIndexTable, KeysOfManyShapesAreAllFoundAfterGrowing) {
    // Thread ids are often addresses a fixed stride apart; also small and high-bit keys.
    std::vector<uint64_t> keys;
    for (uint64_t i = 0; i < 400; ++i) {
        keys.push_back(0x7f1234560000ull + i * 0x801000ull);
        keys.push_back(i + 1);
        // i = 0 makes key 0, which has to work as an ordinary key.
        keys.push_back(i << 40);
    }
    HopscotchIndexTable t(10, 0.8f, 0.25f);
    for (size_t i = 0; i < keys.size(); ++i) {
        ASSERT_EQ(t.find(keys[i]), nullptr) << i;
        ASSERT_TRUE(t.insert(keys[i], uint32_t(i)));
    }
    EXPECT_EQ(t.size(), keys.size());
    // 1200 keys at a load of 0.8 need at least 1500 buckets, so 2048 is the smallest power of two
    // that passes.
    EXPECT_LE(double(t.size()), double(t.bucketCount()) * 0.8);
    EXPECT_EQ(t.bucketCount() & (t.bucketCount() - 1), 0u);
    for (size_t i = 0; i < keys.size(); ++i) {
        const uint32_t* v = t.find(keys[i]);
        ASSERT_NE(v, nullptr) << i;
        EXPECT_EQ(*v, uint32_t(i));
    }
    EXPECT_EQ(t.find(0x123456789ull), nullptr);
}

TEST(HopscotchIndexTable, KeysSharingOneHomeWidenTheNeighbourhood) {
    // Six keys whose home is bucket 0 of 16: the fifth needs a neighbourhood above 4.
    std::vector<uint64_t> same;
    for (uint64_t k = 1; same.size() < 6; ++k) {
        // The mask 15 fits the 16 buckets that a capacity of 10 gives.
        if ((KUtils::hashKey64(k) & 15u) == 0) {
            same.push_back(k);
        }
    }
    HopscotchIndexTable t(10, 0.8f, 0.25f);
    for (size_t i = 0; i < same.size(); ++i) {
        ASSERT_TRUE(t.insert(same[i], uint32_t(i)));
    }
    EXPECT_GT(t.neighbourhood(), 4u);
    for (size_t i = 0; i < same.size(); ++i) {
        ASSERT_NE(t.find(same[i]), nullptr) << i;
        EXPECT_EQ(*t.find(same[i]), uint32_t(i));
    }
}

TEST(ThreadIndexMap, IndicesFollowTheOrderOfFirstAsking) {
    ThreadIndexMap map;
    EXPECT_EQ(map.indexOf(500), 0);
    EXPECT_EQ(map.indexOf(7), 1);
    EXPECT_EQ(map.indexOf(500), 0);
    // Id 0 gets the next index like the others.
    EXPECT_EQ(map.indexOf(0), 2);
}

} // namespace
