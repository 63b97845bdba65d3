// Flake maps built on the pool's threads: the same bytes whatever the number of threads.
#include "core/thread_count.h"
#include "core/thread_manager.h"
#include "materials/carpaint/render/flake_map.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace KUtils;

namespace {

// Walks level 0 of each bitmap in index order, row by row, taking the four channels as stored, so
// a difference in any texel or in the order of the bitmaps shows up in the comparison. A map
// without bitmaps gives an empty vector.
std::vector<uint8_t> allBytes(const FlakesMap& map) {
    std::vector<uint8_t> bytes;
    for (int k = 0; k < map.bitmapCount(); ++k) {
        FlakesMap::Bitmap& b = *map.bitmap(k);
        for (int y = 0; y < b.getHeight(); ++y) {
            for (int x = 0; x < b.getWidth(); ++x) {
                const RGB32Bmp* t = b.level0Image->texelPtr(unsigned(x), unsigned(y));
                bytes.insert(bytes.end(), t->c, t->c + 4);
            }
        }
    }
    return bytes;
}

} // namespace

TEST(FlakeMapThreads, TheSameBytesOnOneTwoAndEightThreads) {
    std::unique_ptr<ThreadManager, void (*)(ThreadManager*)> manager(createThreadManager(),
                                                                     deleteThreadManager);
    FlakeDistribution d;
    d.setup(2.0f, 0.01f, 0.9f, 1);
    for (int filtering : {0, 1}) {
        FlakesMap reference;
        reference.buildOnThreads(d, nullptr, 256, filtering, 9, 1);
        const std::vector<uint8_t> expected = allBytes(reference);
        // Two maps without bitmaps would compare equal too, so the reference has to hold some
        // bytes. For a map size of 256 the simple map gives 256 · 256 · 4 = 262144 bytes and the
        // directional one ten times that.
        ASSERT_FALSE(expected.empty());
        for (int threads : {1, 2, 8}) {
            FlakesMap map;
            map.buildOnThreads(d, manager.get(), 256, filtering, 9, threads);
            EXPECT_EQ(map.useLocks, threads > 1 ? 1 : 0);
            EXPECT_EQ(map.placedFlakes, reference.placedFlakes);
            EXPECT_EQ(map.storedRecords, reference.storedRecords);
            EXPECT_TRUE(allBytes(map) == expected) << filtering << " " << threads;
        }
        // The default thread count, and a rebuild of the same map.
        FlakesMap map;
        map.build(d, manager.get(), 256, filtering, 9);
        // The second build replaces the bitmaps of the first, so this also fails if anything
        // carries over from one build to the next.
        map.build(d, manager.get(), 256, filtering, 9);
        EXPECT_TRUE(allBytes(map) == expected) << filtering << " " << getNumThreads();
    }
}
