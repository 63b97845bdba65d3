/*
 * Races threads against an in-memory mip buffer to check that its lazily made parts, the reduced
 * levels and the Gaussian weight table, are built once and are complete when a thread reads them.
 * Each test sets the buffer up on one thread, starts the others, and joins them all before it
 * looks at what they stored.
 */
#include "texture/buffers/level_building.h"

#include "texture/buffers/mip_map_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

using namespace KUtils;

namespace {

class Counter : public LevelBuildObserver {
public:
    void levelBuilt(const void*, int level, bool) override {
        std::lock_guard<std::mutex> hold(m);
        ++runs[level];
    }
    std::mutex m;
    std::map<int, int> runs;
};

} // namespace

// Many threads asking at once for one level: every level's job runs once, and every thread
// then reads the complete level.
TEST(LevelBuildingThreads, ConcurrentRequestsBuildEachLevelOnce) {
    Counter counter;
    setLevelBuildObserver(&counter);
    MipMapBmpBuf<RGB32Bmp> b(nullptr, nullptr);
    b.setSize(97, 61);
    for (unsigned y = 0; y < 61; ++y) {
        for (unsigned x = 0; x < 97; ++x) {
            // The largest values, 96 * 2 = 192 and 60 * 4 = 240, fit in a byte, so no channel
            // carries into the next.
            b.level0Image->setPixel(x, y, 0xff000000u | (x * 2) << 16 | (y * 4) << 8 | 7u);
        }
    }
    b.buildMipmaps(1);
    const int last = b.getNumLevels() - 1;
    std::vector<std::thread> threads;
    std::vector<uint32_t> seen(16);
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&, t] {
            // Each level is built from the one above it, so a request for the last level completes
            // level 4 too. Odd and even threads may both read level 4 once this returns.
            b.ensureLevel(t % 2 ? last : 4);
            uint32_t v;
            std::memcpy(&v, b.levelImages[4]->texelPtr(0, 0), 4);
            seen[size_t(t)] = v;
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    // The observer is a local object, so it is unhooked before it goes out of scope, and only
    // after the joins, when no thread can still report a level.
    setLevelBuildObserver(nullptr);
    for (int l = 1; l <= last; ++l) {
        EXPECT_EQ(counter.runs[l], 1) << l;
    }
    for (uint32_t v : seen) {
        EXPECT_EQ(v, seen[0]);
    }
}

// Eight threads making their first EWA lookup at once build the Gaussian table once.
TEST(LevelBuildingThreads, FirstEwaLookupsBuildTheGaussianTableOnce) {
    MipMapBmpBuf<AColorBmp> b(nullptr, nullptr);
    b.setSize(32, 32);
    const float c[4] = {0.25f, 0.5f, 0.75f, 1};
    for (unsigned y = 0; y < 32; ++y) {
        for (unsigned x = 0; x < 32; ++x) {
            b.setPixel(x, y, c);
        }
    }
    b.buildMipmaps(1);
    b.setFilterKind(kFilterEWA);
    b.setFilterParams({1.0f, 3.0f, 16.0f, 0}); // a new alpha: the table is stale
    ASSERT_EQ(b.gaussTableReady.load(), 0);
    const float* before = b.gaussTable.weights.data();
    std::vector<std::thread> threads;
    std::vector<float> red(8);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            red[size_t(t)] = b.filteredLookup({0.3f, 0.4f}, {0.01f, 0}, {0, 0.02f}, 1)[0];
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(b.gaussTableReady.load(), 1);
    EXPECT_EQ(b.gaussTable.weights.data(), before); // rebuilt in place, once
    for (float r : red) {
        // The image has a single colour, so a normalised weighted mean is 0.25 whatever the
        // weights.
        EXPECT_FLOAT_EQ(r, 0.25f);
    }
}
