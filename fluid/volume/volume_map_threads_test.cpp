/*
 * Checks that maps shared between references are freed once, on one thread and on eight. The free
 * is seen from outside by comparing the allocator's live block count before and after, while the
 * reference counts are read in between.
 */
#include "fluid/volume/volume_map.h"
#include "platform/kova/valloc_testing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace TrnVolume;

TEST(VolumeMapRef, TwoReferencesFreeOnce) {
    const int64_t live = KUtils::vallocTesting::figures().liveBlocks;
    const int size[3] = {4, 4, 4};
    VolumeMapRef a;
    ASSERT_TRUE(a.allocate(size));
    EXPECT_TRUE(a.valid);
    EXPECT_EQ(a.map->elements.count, 64);
    VolumeMapRef b;
    b.share(a);
    EXPECT_EQ(a.map->refCount.load(), 2);
    a.drop();
    EXPECT_EQ(a.map, nullptr);
    EXPECT_FALSE(a.valid);
    EXPECT_GT(a.boxMin.x, a.boxMax.x);
    ASSERT_NE(b.map, nullptr);
    EXPECT_EQ(b.map->refCount.load(), 1);
    // The drop is explicit because b's destructor would run only after the check below.
    b.drop();
    EXPECT_EQ(KUtils::vallocTesting::figures().liveBlocks, live);
}

TEST(VolumeMapRef, InvalidateKeepsTheRecord) {
    const int size[3] = {2, 2, 2};
    VolumeMapRef a;
    ASSERT_TRUE(a.allocate(size));
    a.invalidate();
    ASSERT_NE(a.map, nullptr);
    EXPECT_FALSE(a.valid);
    EXPECT_EQ(a.map->elements.count, 0);
}

TEST(VolumeMapRef, DroppedFromEightThreadsFreesOnce) {
    const int64_t live = KUtils::vallocTesting::figures().liveBlocks;
    for (int round = 0; round < 20; ++round) {
        const int size[3] = {3, 3, 3};
        // The references are built in place, since VolumeMapRef cannot be copied or moved.
        std::vector<VolumeMapRef> refs(8);
        ASSERT_TRUE(refs[0].allocate(size));
        for (int i = 1; i < 8; ++i) {
            refs[size_t(i)].share(refs[0]);
        }
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i) {
            threads.emplace_back([&, i] {
                // Each thread spins until all eight have arrived, so that the drops overlap as
                // much as possible.
                ready.fetch_add(1);
                while (ready.load() < 8) {
                }
                refs[size_t(i)].drop();
            });
        }
        for (auto& t : threads) {
            t.join();
        }
    }
    EXPECT_EQ(KUtils::vallocTesting::figures().liveBlocks, live);
}
