/*
 * Drives one TileCache from several threads and checks its locking through what the fake resources
 * count. The first test holds a tile in the middle of its load and lets a second thread ask for
 * it. The stress run then makes eight threads compete for a small budget, pinning a level before
 * its tile and releasing them in reverse. Workers share only the cache, the fakes and one atomic
 * counter, and the final figures are read after they are joined.
 */
#include "platform/kova/texcache/tile_cache.h"

#include "platform/kova/texcache/testing/fake_resources.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>
#include <vector>

namespace KUtils {
namespace {

using texcacheTesting::FakeLevel;
using texcacheTesting::FakeTile;

// A tile whose load takes a while, so that a second thread finds it loading.
class SlowTile : public FakeTile {
public:
    SlowTile() : FakeTile(10) {}
    // The flag goes up before the sleep, so whoever sees it has about 50 ms to get in while
    // FakeTile::load has not yet run.
    uint32_t load(TextureTileCache* cache, int threadIndex, void* context) override {
        started.store(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return FakeTile::load(cache, threadIndex, context);
    }
    std::atomic<bool> started{false};
};

TEST(TileCacheThreads, SecondAcquireWaitsForTheLoadInProgress) {
    TileCache cache(1 << 20);
    SlowTile tile;
    cache.registerResource(0, &tile, nullptr);
    std::thread first([&] {
        cache.acquireResource(0, &tile);
        cache.releaseResource(0, &tile, 0);
    });
    // Waiting here fixes the order: thread index 0 is already loading when index 1 asks. Without
    // it either thread could become the loader.
    while (!tile.started.load()) {
        std::this_thread::yield();
    }
    cache.acquireResource(1, &tile);
    EXPECT_TRUE(tile.loaded.load()); // the waiting acquire returns only once loaded
    cache.releaseResource(1, &tile, 0);
    // The worker holds references to cache and tile and may still be in its release, so it must
    // end before the tile is unregistered.
    first.join();
    EXPECT_EQ(tile.loads.load(), 1);
    EXPECT_EQ(tile.overlaps.load(), 0);
    cache.unregisterResource(0, &tile);
}

// Eight threads pin levels and their tiles in the order the texture code does (level first)
// under a budget of a few tiles; in locking mode eviction unloads levels and tiles while other
// threads work.
void stress(bool locking) {
    constexpr int kLevels = 3;
    constexpr int kTilesPerLevel = 16;
    constexpr int kThreads = 8;
    constexpr int kRounds = 4;
    constexpr int kAccessesPerRound = 1000;
    TileCache cache(6 * 128);
    cache.setLockingMode(locking);
    cache.setKeepStamps(true);
    std::vector<std::unique_ptr<FakeLevel>> levels;
    for (int i = 0; i < kLevels; ++i) {
        levels.push_back(std::make_unique<FakeLevel>(kTilesPerLevel, 128));
        levels.back()->index = i;
        cache.registerResource(0, levels.back().get(), nullptr);
    }
    std::atomic<int> badReads{0};
    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                // Seeds run from 0 to 31 (round 2, thread 3 gives 19), so each worker has its own
                // repeatable sequence of choices, though the interleaving still varies.
                std::mt19937 random(static_cast<unsigned>(round * kThreads + t));
                for (int i = 0; i < kAccessesPerRound; ++i) {
                    FakeLevel& level = *levels[random() % kLevels];
                    cache.beginThread(t);
                    // The answer is kept because only a 0 leads to an acquire, and the release
                    // further down must match it. The loaded check runs on both paths, so a
                    // nonzero answer has to mean usable without a pin.
                    bool levelPinned = cache.touchTile(&level) == 0;
                    if (levelPinned) {
                        cache.acquireResource(t, &level);
                    }
                    FakeTile* tile = level.tiles[random() % kTilesPerLevel].get();
                    bool tilePinned = cache.touchTile(tile) == 0;
                    if (tilePinned) {
                        cache.acquireResource(t, tile);
                    }
                    if (!tile->loaded.load(std::memory_order_relaxed)) {
                        // Counted here and asserted once after the joins.
                        badReads.fetch_add(1);
                    }
                    if (tilePinned) {
                        cache.releaseResource(t, tile, 0);
                    }
                    if (levelPinned) {
                        cache.releaseResource(t, &level, 0);
                    }
                    cache.endThread(t);
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        // No worker is running at this point, so this round's brackets are all closed.
        cache.collect();
    }
    TileCache::Counters c = cache.counters();
    EXPECT_EQ(badReads.load(), 0);
    EXPECT_EQ(c.pinsHeld, 0);
    EXPECT_EQ(c.acquires, c.releases);
    EXPECT_EQ(c.unbalancedReleases, 0);
    // Guards against an idle run: without unloads the overlap checks would prove little about
    // eviction.
    EXPECT_GT(c.unloads, 0);
    EXPECT_LE(c.bytesResident, 6u * 128);
    EXPECT_EQ(cache.bracketFaults(), 0);
    EXPECT_EQ(cache.openBrackets(), 0);
    for (auto& level : levels) {
        EXPECT_EQ(level->overlaps.load(), 0);
        EXPECT_EQ(cache.countersOf(level.get()).pins, 0);
        for (auto& tile : level->tiles) {
            EXPECT_EQ(tile->overlaps.load(), 0);
            TileCache::ResourceCounters rc = cache.countersOf(tile.get());
            EXPECT_EQ(rc.acquires, rc.releases);
        }
    }
    // Only levels are evicted and unregistered, yet the registered count must reach 0, so their
    // tiles have to go with them.
    for (auto& level : levels) {
        cache.evict(level.get());
    }
    cache.collect();
    for (auto& level : levels) {
        cache.unregisterResource(0, level.get());
    }
    EXPECT_EQ(cache.counters().registered, 0);
    EXPECT_EQ(cache.counters().bytesResident, 0u);
}

TEST(TileCacheThreads, StressOutsideLockingMode) {
    stress(false);
}

TEST(TileCacheThreads, StressInLockingMode) {
    stress(true);
}

} // namespace
} // namespace KUtils
