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
            b.level0Image->setPixel(x, y, 0xff000000u | (x * 2) << 16 | (y * 4) << 8 | 7u);
        }
    }
    b.buildMipmaps(1);
    const int last = b.getNumLevels() - 1;
    std::vector<std::thread> threads;
    std::vector<uint32_t> seen(16);
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&, t] {
            b.ensureLevel(t % 2 ? last : 4);
            uint32_t v;
            std::memcpy(&v, b.levelImages[4]->texelPtr(0, 0), 4);
            seen[size_t(t)] = v;
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    setLevelBuildObserver(nullptr);
    for (int l = 1; l <= last; ++l) {
        EXPECT_EQ(counter.runs[l], 1) << l;
    }
    for (uint32_t v : seen) {
        EXPECT_EQ(v, seen[0]);
    }
}
