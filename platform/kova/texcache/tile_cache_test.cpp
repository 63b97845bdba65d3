/*
 * Checks the tile cache through fake tiles and levels that count their loads and unloads: pinning,
 * retiring and collecting, locking mode, byte totals, touchTile and the thread brackets. Each test
 * builds its own cache and picks a budget that either forces evictions or is too large to cause
 * one. All calls come from one thread, so the thread indices are plain numbers here. The last two
 * tests check the recording log and the test allocator themselves.
 */
#include "platform/kova/texcache/tile_cache.h"

#include "platform/kova/texcache/testing.h"
#include "platform/kova/texcache/testing/fake_resources.h"

#include <gtest/gtest.h>

#include <cstring>

namespace KUtils {
namespace {

using texcacheTesting::FakeLevel;
using texcacheTesting::FakeTile;
using texcacheTesting::RecordingRenderLog;
using texcacheTesting::TestTileAllocator;

TEST(TileCache, AcquireLoadsOncePinsAndReleases) {
    TileCache cache(1 << 20);
    FakeTile tile(100);
    int context = 0;
    cache.registerResource(0, &tile, &context);
    ASSERT_NE(tile.cacheEntry, nullptr);
    EXPECT_FALSE(tile.cacheEntry->resident());
    EXPECT_EQ(cache.touchTile(&tile), 0);

    cache.acquireResource(0, &tile);
    // The second acquire finds the tile resident and only adds a pin: 2 pins, still 1 load.
    cache.acquireResource(1, &tile);
    EXPECT_EQ(tile.loads.load(), 1);
    EXPECT_EQ(tile.lastContext, &context);
    EXPECT_TRUE(tile.cacheEntry->resident());
    EXPECT_EQ(cache.countersOf(&tile).pins, 2);
    EXPECT_EQ(cache.counters().bytesResident, 100u);
    cache.releaseResource(0, &tile, 0);
    cache.releaseResource(1, &tile, 0);

    TileCache::Counters c = cache.counters();
    EXPECT_EQ(c.registered, 1);
    EXPECT_EQ(c.loads, 1);
    EXPECT_EQ(c.acquires, 2);
    EXPECT_EQ(c.releases, 2);
    EXPECT_EQ(c.pinsHeld, 0);
    EXPECT_EQ(c.unbalancedReleases, 0);

    // Unregistering a tile that is still resident takes its 100 bytes off the total without
    // calling unload.
    cache.unregisterResource(0, &tile);
    EXPECT_EQ(tile.cacheEntry, nullptr);
    EXPECT_EQ(cache.counters().registered, 0);
    EXPECT_EQ(cache.counters().bytesResident, 0u);
}

TEST(TileCache, ReleaseWithoutPinIsCountedAndIgnored) {
    TileCache cache(1 << 20);
    FakeTile tile(10);
    cache.releaseResource(0, &tile, 0); // not registered
    cache.registerResource(0, &tile, nullptr);
    cache.releaseResource(0, &tile, 0); // registered, unpinned
    EXPECT_EQ(cache.counters().unbalancedReleases, 2);
    EXPECT_EQ(cache.counters().pinsHeld, 0);
    cache.unregisterResource(0, &tile);
}

TEST(TileCache, LevelRegistersItsTilesFromItsLoad) {
    TileCache cache(1 << 20);
    FakeLevel level(4, 256);
    cache.registerResource(0, &level, nullptr);
    cache.acquireResource(0, &level);
    ASSERT_EQ(level.tiles.size(), 4u);
    EXPECT_EQ(cache.counters().registered, 5);
    for (auto& tile : level.tiles) {
        EXPECT_NE(tile->cacheEntry, nullptr);
        cache.acquireResource(0, tile.get());
        EXPECT_EQ(tile->lastContext, &level.tileContext);
        cache.releaseResource(0, tile.get(), 0);
    }
    // The level's load answers 64 bytes per tile and each tile answers 256: 256 + 1024 = 1280.
    EXPECT_EQ(cache.counters().bytesResident, 4u * 64 + 4u * 256);
    cache.releaseResource(0, &level, 0);

    // evictAll retires the level and its tiles in the order of the hash map, and collect unloads
    // from the back of that list. Once the level unloads, its remaining tiles are unregistered
    // without an unload of their own, so the number of tile unloads depends on that order and only
    // the level's is checked.
    cache.evictAll();
    cache.collect();
    EXPECT_EQ(level.unloads.load(), 1);
    EXPECT_TRUE(level.tiles.empty());
    EXPECT_EQ(cache.counters().loads, 5);
    EXPECT_EQ(cache.counters().tileLoads, 4);
    EXPECT_EQ(cache.counters().registered, 1);
    EXPECT_EQ(cache.counters().bytesResident, 0u);
    // On one thread, an overlap would mean that a load or unload was entered from inside another.
    EXPECT_EQ(level.overlaps.load(), 0);
    cache.unregisterResource(0, &level);
}

TEST(TileCache, EvictionRetiresOutsideLockingModeAndCollectUnloads) {
    // Budget of two tiles; the third acquire retires the oldest.
    TileCache cache(200);
    FakeTile a(100), b(100), c(100);
    for (FakeTile* t : {&a, &b, &c}) {
        cache.registerResource(0, t, nullptr);
    }
    // The acquires stamp a, b and c with 1, 2 and 3. The third brings the total to 300 against
    // 200, and a has the lowest stamp.
    for (FakeTile* t : {&a, &b, &c}) {
        cache.acquireResource(0, t);
        cache.releaseResource(0, t, 0);
    }
    EXPECT_LE(a.cacheEntry->state.load(), CacheEntry::kResidentAbove);
    EXPECT_EQ(cache.touchTile(&a), 0);
    EXPECT_TRUE(a.loaded.load()); // texels stay until collect
    // Stamps are not kept here, so this touch leaves b at 2 and b is the oldest in the next step.
    EXPECT_EQ(cache.touchTile(&b), 1);
    EXPECT_EQ(cache.counters().bytesRetired, 100u);
    EXPECT_EQ(cache.counters().bytesResident, 300u);

    // Acquiring the retired tile makes it resident again without a second load, and b (now
    // the oldest) retires in its place.
    cache.acquireResource(0, &a);
    cache.releaseResource(0, &a, 0);
    EXPECT_EQ(a.loads.load(), 1);
    EXPECT_TRUE(a.cacheEntry->resident());
    EXPECT_EQ(cache.touchTile(&b), 0);

    cache.collect();
    EXPECT_EQ(b.unloads.load(), 1);
    EXPECT_FALSE(b.loaded.load());
    EXPECT_EQ(a.unloads.load(), 0);
    EXPECT_EQ(cache.counters().bytesResident, 200u);
    EXPECT_EQ(cache.counters().bytesRetired, 0u);
    EXPECT_EQ(cache.counters().unloads, 1);

    // b loads again and brings the total back to 300, so c retires: its stamp is 3, while a got 4
    // from its second acquire. Only b was loaded twice, hence loadsAgain is 1.
    cache.acquireResource(0, &b);
    cache.releaseResource(0, &b, 0);
    EXPECT_EQ(b.loads.load(), 2);
    EXPECT_EQ(cache.counters().loadsAgain, 1);
    for (FakeTile* t : {&a, &b, &c}) {
        cache.unregisterResource(0, t);
    }
}

TEST(TileCache, LockingModeUnloadsAtOnceAndNeverAPinnedResource) {
    TileCache cache(100);
    cache.setLockingMode(true);
    FakeTile a(100), b(100);
    cache.registerResource(0, &a, nullptr);
    cache.registerResource(0, &b, nullptr);
    cache.acquireResource(0, &a);
    cache.acquireResource(0, &b); // over budget, but both are pinned
    EXPECT_TRUE(a.loaded.load());
    EXPECT_TRUE(b.loaded.load());
    // This drops the only pin on a, and the same call enforces the budget: 200 exceeds 100, so a
    // is unloaded.
    cache.releaseResource(0, &a, 0);
    EXPECT_FALSE(a.loaded.load()); // unloaded at once
    EXPECT_EQ(a.unloads.load(), 1);
    EXPECT_TRUE(b.loaded.load());
    EXPECT_EQ(cache.counters().bytesResident, 100u);
    // The limit itself is allowed: 100 bytes against a budget of 100 evict nothing.
    cache.releaseResource(0, &b, 0);
    EXPECT_TRUE(b.loaded.load()); // within budget again
    cache.unregisterResource(0, &a);
    cache.unregisterResource(0, &b);
}

TEST(TileCache, BytesFollowWhatLoadAnswered) {
    // A tile's unload answers a full tile even when its load answered less.
    TileCache cache(0);
    cache.setLockingMode(true);
    FakeTile tile(0, 4096);
    FakeTile other(50, 4096);
    cache.registerResource(0, &tile, nullptr);
    cache.registerResource(0, &other, nullptr);
    // 50 bytes exceed the budget of 0, so the release unloads the tile. Subtracting the 4096 that
    // unload answers would wrap the unsigned total instead of bringing it to 0.
    cache.acquireResource(0, &other);
    cache.releaseResource(0, &other, 0);
    EXPECT_EQ(other.unloads.load(), 1);
    EXPECT_EQ(cache.counters().bytesResident, 0u);
    // This load answers 0 bytes, so the total is not over the budget and the tile stays loaded.
    cache.acquireResource(0, &tile);
    cache.releaseResource(0, &tile, 0);
    EXPECT_EQ(cache.counters().bytesResident, 0u);
    cache.unregisterResource(0, &tile);
    cache.unregisterResource(0, &other);
}

TEST(TileCache, EvictOnDemand) {
    TileCache cache(1 << 20);
    FakeTile a(10), b(10);
    cache.registerResource(0, &a, nullptr);
    cache.registerResource(0, &b, nullptr);
    cache.acquireResource(0, &a);
    cache.acquireResource(0, &b);
    cache.releaseResource(0, &b, 0);
    cache.evict(&a); // pinned: stays
    cache.evict(&b);
    EXPECT_TRUE(a.cacheEntry->resident());
    EXPECT_FALSE(b.cacheEntry->resident());
    cache.releaseResource(0, &a, 0);
    // b is already retired, so only a is picked; b does not enter the list twice, and collect
    // unloads each tile once.
    cache.evictAll();
    EXPECT_FALSE(a.cacheEntry->resident());
    cache.collect();
    EXPECT_EQ(a.unloads.load(), 1);
    EXPECT_EQ(b.unloads.load(), 1);
    cache.unregisterResource(0, &a);
    cache.unregisterResource(0, &b);
}

TEST(TileCache, UnregisteringARetiredResourceForgetsIt) {
    TileCache cache(1 << 20);
    FakeTile a(10);
    cache.registerResource(0, &a, nullptr);
    cache.acquireResource(0, &a);
    cache.releaseResource(0, &a, 0);
    cache.evict(&a);
    // Takes the entry off the retired list and its 10 bytes off both totals, so collect finds
    // nothing to unload.
    cache.unregisterResource(0, &a);
    cache.collect(); // must not touch the forgotten entry
    EXPECT_EQ(a.unloads.load(), 0);
    EXPECT_EQ(cache.counters().bytesResident, 0u);
    EXPECT_EQ(cache.counters().bytesRetired, 0u);
}

TEST(TileCache, TouchTileStates) {
    TileCache cache(1 << 20);
    FakeTile tile(1);
    cache.registerResource(0, &tile, nullptr);
    struct Case {
        uint16_t state;
        int32_t locking;
        int64_t stamps;
        int expected;
        bool stamped;
    };
    // The first two cases sit on either side of the mark: 500 is not resident, 501 is. The third
    // touches without storing a stamp, the fourth is resident but refused by locking mode, and the
    // last is not loaded.
    const Case cases[] = {
        {500, 0, 1, 0, false},  {501, 0, 1, 1, true}, {501, 0, 0, 1, false},
        {1000, 1, 1, 0, false}, {0, 0, 1, 0, false},
    };
    for (const Case& c : cases) {
        // The fields are written directly, so each case starts from the same stamp: 7 becomes 42
        // only when touchTile stores one.
        tile.cacheEntry->state.store(c.state);
        tile.cacheEntry->lastUse.store(7);
        cache.lockingMode.store(c.locking);
        cache.keepStamps.store(c.stamps);
        cache.currentStamp.store(42);
        EXPECT_EQ(cache.touchTile(&tile), c.expected) << c.state;
        EXPECT_EQ(tile.cacheEntry->lastUse.load(), c.stamped ? 42u : 7u) << c.state;
    }
    tile.cacheEntry->state.store(TileCache::kNotLoaded);
    cache.lockingMode.store(0);
    cache.unregisterResource(0, &tile);
}

TEST(TileCache, ThreadBracketsPairPerIndex) {
    TileCache cache(0);
    cache.beginThread(3);
    cache.beginThread(4);
    EXPECT_EQ(cache.openBrackets(), 2);
    cache.endThread(3);
    cache.endThread(4);
    EXPECT_EQ(cache.openBrackets(), 0);
    EXPECT_EQ(cache.bracketFaults(), 0);

    // Four faults follow: an end at depth 0, the second begin of 6, and the indices -1 and 256,
    // the first past the range. The first begin of 6 adds none.
    cache.endThread(5); // end without begin
    cache.beginThread(6);
    cache.beginThread(6); // nested
    cache.beginThread(-1);
    cache.beginThread(TileCache::kMaxThreads);
    EXPECT_EQ(cache.bracketFaults(), 4);
}

TEST(TileCache, GetLogAnswersTheCreatorsLog) {
    RecordingRenderLog log;
    TileCache with(0, &log);
    TileCache without(0);
    EXPECT_EQ(with.getLog(), &log);
    EXPECT_EQ(without.getLog(), nullptr);
}

TEST(TexcacheTesting, RecordingLogKeepsMessagesAndCallsInOrder) {
    RecordingRenderLog log;
    // The calls go through the base class, the type in which the cache hands out its log.
    RenderLog& sink = log;
    sink.message("tile (%i, %i): %s", 3, 4, "bad");
    sink.done(1);
    auto calls = log.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_TRUE(calls[0].isMessage);
    EXPECT_EQ(calls[0].text, "tile (3, 4): bad");
    EXPECT_FALSE(calls[1].isMessage);
    EXPECT_EQ(calls[1].value, 1);
    // messages leaves out the done call, which calls includes.
    EXPECT_EQ(log.messages().size(), 1u);
}

TEST(TexcacheTesting, TileAllocatorCountsChecksAndFailsOnDemand) {
    TestTileAllocator allocator;
    void* a = allocator.allocate(64);
    void* b = allocator.allocate(32);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 16, 0u);
    std::memset(a, 1, 64);
    EXPECT_EQ(allocator.liveBlocks(), 2);
    EXPECT_EQ(allocator.liveBytes(), 96);
    allocator.free(a, 64);
    // The block is still given back, and the live total falls by its real 32 bytes, not 16: 96 -
    // 64 - 32 = 0.
    allocator.free(b, 16); // wrong size
    EXPECT_EQ(allocator.sizeMismatches(), 1);
    EXPECT_EQ(allocator.liveBlocks(), 0);
    EXPECT_EQ(allocator.liveBytes(), 0);

    // failNext(1) is used up by one allocation, so the next succeeds; with the one refused under
    // failAll, failures comes to 2.
    allocator.failNext(1);
    EXPECT_EQ(allocator.allocate(8), nullptr);
    void* c = allocator.allocate(8);
    EXPECT_NE(c, nullptr);
    allocator.free(c, 8);
    allocator.failAll(true);
    EXPECT_EQ(allocator.allocate(8), nullptr);
    EXPECT_EQ(allocator.failures(), 2);
}

} // namespace
} // namespace KUtils
