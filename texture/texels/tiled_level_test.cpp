/*
 * Tests tiled level images from tile geometry and byte counts through failed loads and in-place
 * transfer to the pinning done by TiledAccess. LevelFixture registers a level with a TileCache, so
 * acquiring the level creates its tiles and acquiring a tile reads its texels; other tests call
 * initTiles, load and releaseTiles directly without a cache. Either way the level must be loaded
 * before its tile table is used, and a tile before its texels are read. The test loader writes a
 * texel's level coordinates into red and green, which lets the tests recognise the texel they got.
 */
#include "texture/texels/tiled_level.h"

#include "platform/kova/texcache/testing.h"
#include "platform/kova/texcache/tile_cache.h"
#include "texture/texels/testing/test_tile_loader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

namespace KUtils {
namespace {

using texcacheTesting::RecordingRenderLog;
using texcacheTesting::TestTileAllocator;
using textureTesting::TestTileLoader;

// Stands in for the buffer that owns the level: it supplies the loader and records the last size
// reported back.
struct Owner final : TiledLevelOwner {
    explicit Owner(MipMapTileLoaderParams* l) : loader(l) {}
    MipMapTileLoaderParams* tiledLevelLoader() override { return loader; }
    void tiledLevelSized(int level, int width, int height) override {
        sizedLevel = level;
        sizedWidth = width;
        sizedHeight = height;
    }
    MipMapTileLoaderParams* loader;
    // Stays -1 until initTiles succeeds, as a level that gets no tiles reports no size.
    int sizedLevel = -1;
    int sizedWidth = 0;
    int sizedHeight = 0;
};

// A level of the test loader, registered with a cache as a buffer would register it.
template <class T>
struct LevelFixture {
    LevelFixture(int tw, int th, std::initializer_list<std::pair<int, int>> sizes, int levelIndex,
                 TileAllocator* allocator = nullptr, const TexelConverter* converter = nullptr)
        : loader(tw, th, sizes), owner(&loader), level(allocator, converter) {
        // initTiles picks the loader record by this index, so it is set before any acquire can
        // trigger the load.
        level.index = levelIndex;
        // The cache passes user data as a void pointer and the level's load casts it back to
        // TiledLevelOwner, so it has to be converted to exactly that type here.
        cache.registerResource(0, &level, static_cast<TiledLevelOwner*>(&owner));
    }
    // The tiles must go through the level's unload, which unregisters each one before deleting it.
    // The level's destructor also deletes tiles but makes no unregister call, so the cache is
    // emptied first and the level unregistered last.
    ~LevelFixture() {
        cache.evictAll();
        cache.collect();
        cache.unregisterResource(0, &level);
    }
    // Members are destroyed in reverse order: the level goes before the loader and the cache, and
    // the log outlives the cache that writes to it.
    RecordingRenderLog log;
    // A budget of 2^40 bytes is far above anything these tests load, so tiles stay resident until
    // a test evicts them.
    TileCache cache{uint64_t(1) << 40, &log};
    TestTileLoader loader;
    Owner owner;
    MipMapTiledArray2D<T> level;
};

TEST(TiledLevel, Addressing) {
    struct Case {
        int width, height, tile;
        int tilesX, tilesY, tile999, texel999;
    };
    // First row: 1000 / 64 rounds up to 16 columns and 600 / 64 to 10 rows. Texel (999, 599) lies
    // in column 15 of row 9, so in tile 9 * 16 + 15 = 159, at (999 - 960, 599 - 576) = (39, 23)
    // within it.
    const Case cases[] = {
        {1000, 600, 64, 16, 10, 159, 39 + 23 * 64},
        {1000, 600, 256, 4, 3, 11, 231 + 256 * 87},
        {1000, 600, 1024, 1, 1, 0, 999 + 1024 * 599}, // smaller than a tile: one tile
    };
    for (const Case& c : cases) {
        LevelFixture<AColorBmp> f(c.tile, c.tile, {{c.width, c.height}}, 0);
        f.cache.acquireResource(0, &f.level);
        EXPECT_EQ(f.level.tilesX, c.tilesX) << c.tile;
        EXPECT_EQ(f.level.tilesY, c.tilesY) << c.tile;
        EXPECT_EQ(f.level.numTiles, c.tilesX * c.tilesY) << c.tile;
        EXPECT_EQ(f.level.tileTexels, c.tile * c.tile) << c.tile;
        EXPECT_EQ(f.level.tileOf(999, 599), c.tile999) << c.tile;
        EXPECT_EQ(f.level.texelInTile(999, 599), c.texel999) << c.tile;
        CTextureTile<AColorBmp>* tile = f.level.tiles[c.tile999];
        // texelPtr neither loads nor pins and answers null for a tile without texels, so the tile
        // is held for as long as the pointer is used.
        f.cache.acquireResource(0, tile);
        EXPECT_EQ(f.level.texelPtr(999, 599), tile->texels + c.texel999) << c.tile;
        float col[4];
        getColor(col, *f.level.texelPtr(999, 599));
        EXPECT_EQ(col[0], 999.0f);
        EXPECT_EQ(col[1], 599.0f);
        f.cache.releaseResource(0, tile, 0);
        f.cache.releaseResource(0, &f.level, 0);
        EXPECT_EQ(f.owner.sizedLevel, 0);
        EXPECT_EQ(f.owner.sizedWidth, c.width);
        EXPECT_EQ(f.level.memUsage(), 0);
    }
}

TEST(TiledLevel, ByteCounts) {
    // 100 x 70 texels in tiles of 64 make two columns and two rows, hence the factor 4 below.
    TestTileLoader loader(64, 64, {{100, 70}});
    Owner owner(&loader);
    MipMapTiledArray2D<RGB24Bmp> level(nullptr, nullptr);
    const uint32_t set = level.initTiles(nullptr, 0, &owner);
    EXPECT_EQ(set, 4u * (sizeof(CTextureTile<RGB24Bmp>) + sizeof(void*)));
    // The corner tile: just 36 x 6 of its texels lie inside the level, yet it is allocated and
    // counted as 64 * 64 * 3 = 12288 bytes.
    CTextureTile<RGB24Bmp>* tile = level.tiles[3];
    const uint32_t full = 64u * 64u * sizeof(RGB24Bmp);
    EXPECT_EQ(sizeof(RGB24Bmp), 3u);
    EXPECT_EQ(tile->unload(nullptr, 0, nullptr), full); // never loaded: a full tile
    EXPECT_EQ(tile->load(nullptr, 0, &loader), full);   // edge tile: still a full tile
    EXPECT_EQ(tile->load(nullptr, 0, &loader), 0u);     // already loaded
    EXPECT_EQ(tile->unload(nullptr, 0, nullptr), full);
    // The count is taken before freeMem resets numTiles to 0, which is why it still equals what
    // initTiles answered.
    EXPECT_EQ(level.releaseTiles(nullptr, 0), set);
    EXPECT_TRUE(level.isEmpty());
}

TEST(TiledLevel, FailedReadGivesZeroTexelsAndOneMessage) {
    struct Case {
        const char* fileName;
        const char* shown;
    };
    for (const Case& c : {Case{"tex/a.tif", "tex/a.tif"}, Case{nullptr, "<unknown>"}}) {
        // Index 1 selects the 32 x 32 record, a single tile; the level of g uses the 64 x 64
        // record with four tiles.
        LevelFixture<AColorBmp> f(32, 32, {{64, 64}, {32, 32}}, 1);
        LevelFixture<RGB24Bmp> g(32, 32, {{64, 64}, {32, 32}}, 0);
        f.loader.fileName = c.fileName;
        f.loader.failColumn = 0;
        f.loader.failRow = 0;
        f.loader.failLevel = 1;
        g.loader.failColumn = 1;
        g.loader.failRow = 1;
        g.loader.failLevel = 0;
        f.cache.acquireResource(0, &f.level);
        f.cache.acquireResource(0, f.level.tiles[0]);
        float col[4];
        // A failed read clears the block again but keeps it, so texelPtr is not null here, unlike
        // after a failed allocation.
        getColor(col, *f.level.texelPtr(5, 5));
        EXPECT_EQ(col[0], 0.0f);
        EXPECT_EQ(col[3], 0.0f);
        auto calls = f.log.calls();
        // One failure makes two log calls: the message, then done(1).
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[0].text,
                  std::string("Error loading texture tile (0, 0) from level 1, file \"") + c.shown +
                      "\": tile read failed");
        EXPECT_FALSE(calls[1].isMessage);
        EXPECT_EQ(calls[1].value, 1);
        f.cache.releaseResource(0, f.level.tiles[0], 0);
        f.cache.releaseResource(0, &f.level, 0);

        g.cache.acquireResource(0, &g.level);
        g.cache.acquireResource(0, g.level.tiles[3]);
        // Texel (40, 40) is in column 1 of row 1, so in tile 1 * 2 + 1 = 3, the one told to fail.
        getColor(col, *g.level.texelPtr(40, 40));
        EXPECT_EQ(col[0], 0.0f);
        EXPECT_EQ(col[1], 0.0f);
        EXPECT_EQ(col[2], 0.0f);
        // RGB24Bmp stores no alpha, so even a zeroed texel decodes as opaque, whereas the zeroed
        // AColorBmp texel above has alpha 0.
        EXPECT_EQ(col[3], 1.0f);
        EXPECT_EQ(g.log.messages().size(), 1u);
        g.cache.releaseResource(0, g.level.tiles[3], 0);
        g.cache.releaseResource(0, &g.level, 0);
    }
}

TEST(TiledLevel, EmptinessAndRange) {
    LevelFixture<AColorBmp> f(16, 16, {{32, 32}}, 0);
    EXPECT_TRUE(f.level.isEmpty());
    f.cache.acquireResource(0, &f.level);
    EXPECT_FALSE(f.level.isEmpty());
    float lo[4], hi[4];
    f.level.getMinMax(lo, hi);
    // The empty range is inverted, minimum above maximum, so the first texel written sets both
    // ends.
    EXPECT_EQ(lo[0], 1e18f);
    EXPECT_EQ(hi[0], -1e18f);
    f.cache.acquireResource(0, f.level.tiles[3]); // texels 16..31 both ways
    // The range grows as the loader writes texels, so it covers just the tiles read so far and not
    // the whole level.
    f.level.getMinMax(lo, hi);
    EXPECT_EQ(lo[0], 16.0f);
    EXPECT_EQ(hi[0], 31.0f);
    EXPECT_EQ(lo[1], 16.0f);
    EXPECT_EQ(hi[1], 31.0f);
    f.cache.releaseResource(0, f.level.tiles[3], 0);
    f.cache.releaseResource(0, &f.level, 0);
    f.cache.evictAll();
    f.cache.collect();
    EXPECT_TRUE(f.level.isEmpty());
    // The one entry left is the level itself.
    EXPECT_EQ(f.cache.counters().registered, 1); // the tiles went with the level

    MipMapTiledArray2D<AColorBmp> other(nullptr, nullptr);
    TestTileLoader loader(16, 16, {{32, 32}});
    Owner owner(&loader);
    other.initTiles(nullptr, 0, &owner);
    EXPECT_FALSE(other.isEmpty());
    other.freeMem();
    EXPECT_TRUE(other.isEmpty());
}

TEST(TiledLevel, TransferOnlyForTheFloatValuedTypes) {
    GammaConverter gamma(GammaConverter::kPower, 2.2f, 0);
    // Loads one tile of type T and compares texel (3, 2) with the same colour encoded directly.
    // The transfer must show only where the load applies it in place.
    auto check = [&](auto tag, bool transformed) {
        using T = decltype(tag);
        TexelConverter converter;
        converter.bindFor<T>(&gamma);
        // Values below 1, so that every type holds them: red x / 8, green y / 8.
        struct Scaled final : MipMapTileLoaderParams {
            Scaled() {
                tileWidth = tileHeight = 4;
                setLevelCount(1);
                // One level of 4 x 4 texels, which fills exactly one tile.
                levels[0] = {1, 1, 4, 4};
            }
            ErrorCode loadTile(int, int, int, ImgBuffer* target) override {
                for (int y = 0; y < 4; ++y) {
                    for (int x = 0; x < 4; ++x) {
                        float c[4] = {x / 8.0f, y / 8.0f, 0.25f, 1.0f};
                        target->setPixelFloat(x, y, c);
                    }
                }
                return ErrorCode();
            }
            void releaseFileData() override {}
        } loader;
        Owner owner(&loader);
        MipMapTiledArray2D<T> level(nullptr, &converter);
        level.initTiles(nullptr, 0, &owner);
        level.tiles[0]->load(nullptr, 0, &loader);
        T reference{};
        const float c[4] = {3 / 8.0f, 2 / 8.0f, 0.25f, 1.0f};
        // Encoding the colour through T first puts rounding and grey averaging into the expected
        // value; a grey type, for example, stores the mean of 3/8, 2/8 and 1/4, not the red.
        setColor(reference, c);
        float stored[4], got[4];
        getColor(stored, reference);
        getColor(got, *level.texelPtr(3, 2));
        if (transformed) {
            EXPECT_NEAR(got[0], std::pow(stored[0], 2.2f), 1e-5f);
            EXPECT_NE(got[0], stored[0]);
        } else {
            EXPECT_EQ(got[0], stored[0]);
            EXPECT_EQ(got[1], stored[1]);
        }
        level.releaseTiles(nullptr, 0);
    };
    // These types bind a disabled converter that still holds forward, so loading is where their
    // transfer happens.
    check(MonoFPBmp{}, true);
    check(AColorBmp{}, true);
    // Types like these bind an enabled converter that transfers on decoding; a transfer at load as
    // well would apply the curve twice.
    check(HalfBmp{}, false);
    check(RGB32Bmp{}, false);
}

TEST(TiledLevel, OneLevelFileRepeatsItsLevel) {
    // Level index 1 with a single loader record: initTiles clamps the record to 0.
    LevelFixture<AColorBmp> f(8, 8, {{1, 1}}, 1);
    f.cache.acquireResource(0, &f.level);
    EXPECT_EQ(f.level.levelIndex, 0);
    EXPECT_EQ(f.level.width, 1);
    EXPECT_EQ(f.level.numTiles, 1);
    // The owner is told the level's own index, not the clamped record, so the size goes to the
    // right level of the buffer.
    EXPECT_EQ(f.owner.sizedLevel, 1);
    f.cache.acquireResource(0, f.level.tiles[0]);
    float col[4];
    getColor(col, *f.level.texelPtr(0, 0));
    EXPECT_EQ(col[3], 1.0f); // read from the file's level, not black
    f.cache.releaseResource(0, f.level.tiles[0], 0);
    f.cache.releaseResource(0, &f.level, 0);
}

TEST(TiledLevel, GeometriesThatCannotBeTiledGetNoTiles) {
    struct Case {
        int tw, th, w, h;
    };
    // Covers zero tile sides, sides above kMaxTileSide, and empty or negative levels. The last row
    // asks for 2^30 * 4 = 2^32 tiles of one texel, past the 2^31 limit that the 64-bit product is
    // checked against.
    const Case cases[] = {{0, 64, 64, 64}, {64, 0, 64, 64},  {65536, 65536, 64, 64},
                          {64, 64, 0, 64}, {64, 64, 64, -1}, {1, 1, 1 << 30, 4}};
    for (const Case& c : cases) {
        // Built with a valid geometry first; the fields under test are then overwritten directly.
        TestTileLoader loader(1, 1, {{1, 1}});
        loader.tileWidth = c.tw;
        loader.tileHeight = c.th;
        loader.levels[0] = {1, 1, c.w, c.h};
        Owner owner(&loader);
        MipMapTiledArray2D<AColorBmp> level(nullptr, nullptr);
        EXPECT_EQ(level.initTiles(nullptr, 0, &owner), 0u) << c.tw << " " << c.w;
        EXPECT_TRUE(level.isEmpty());
    }
}

TEST(TiledLevel, NoTileMemoryGivesZeroTexelsAndOneLine) {
    TestTileAllocator allocator;
    LevelFixture<AColorBmp> f(16, 16, {{32, 32}}, 0, &allocator);
    f.cache.acquireResource(0, &f.level);
    allocator.failNext(1);
    CTextureTile<AColorBmp>* tile = f.level.tiles[0];
    f.cache.acquireResource(0, tile);
    EXPECT_EQ(tile->texels, nullptr);
    EXPECT_EQ(f.level.texelPtr(3, 3), nullptr);
    EXPECT_EQ(f.cache.countersOf(tile).bytes, 0u);
    // Without a block the load returns before it calls the loader, so no read is attempted and the
    // tile counts 0 bytes.
    EXPECT_EQ(f.loader.reads.load(), 0);
    auto messages = f.log.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].find("cannot allocate memory"), std::string::npos);
    f.cache.releaseResource(0, tile, 0);

    CTextureTile<AColorBmp>* other = f.level.tiles[1];
    f.cache.acquireResource(0, other);
    EXPECT_NE(other->texels, nullptr);
    // Only the second tile owns memory. The failed one has null texels, so unloading it later
    // returns nothing to the allocator.
    EXPECT_EQ(allocator.liveBytes(), int64_t(16 * 16 * sizeof(AColorBmp)));
    f.cache.releaseResource(0, other, 0);
    f.cache.releaseResource(0, &f.level, 0);
    f.cache.evictAll();
    f.cache.collect();
    EXPECT_EQ(allocator.liveBytes(), 0);
    // A tile frees its texels with the size computed from tileTexels, which must still match the
    // allocated size when the level drops its tiles.
    EXPECT_EQ(allocator.sizeMismatches(), 0);
}

TEST(TiledAccess, PinsEachDistinctTileOnceAndReleasesInOrder) {
    LevelFixture<AColorBmp> f(16, 16, {{64, 64}}, 0);
    f.cache.setLockingMode(true);
    {
        // Thread index 2 opens a bracket in the constructor, and the destructor closes it after
        // the releases.
        TiledAccess<AColorBmp> access(&f.cache, 2, &f.level);
        ASSERT_TRUE(access.usable());
        EXPECT_EQ(f.cache.openBrackets(), 1);
        // The points surround the corner at (16, 16) and so touch four tiles. The last repeats the
        // first, and the access must find that tile in its seen list instead of acquiring it
        // again.
        for (auto [x, y] : {std::pair{15, 15}, std::pair{16, 15}, std::pair{15, 16},
                            std::pair{16, 16}, std::pair{15, 15}}) {
            const AColorBmp* t = access.texel(x, y);
            ASSERT_NE(t, nullptr);
            float col[4];
            getColor(col, *t);
            EXPECT_EQ(col[0], float(x));
            EXPECT_EQ(col[1], float(y));
        }
        EXPECT_EQ(f.cache.counters().pinsHeld, 5); // the level and four tiles
    }
    // Leaving the block ran the destructor, which releases the tiles first, then the level.
    EXPECT_EQ(f.cache.counters().pinsHeld, 0);
    EXPECT_EQ(f.cache.openBrackets(), 0);
    // With four tiles per row, the two columns and rows around the corner are tiles 0, 1, 4 and 5.
    for (int i : {0, 1, 4, 5}) {
        EXPECT_EQ(f.cache.countersOf(f.level.tiles[i]).acquires, 1) << i;
        EXPECT_EQ(f.cache.countersOf(f.level.tiles[i]).releases, 1) << i;
    }
    EXPECT_EQ(f.cache.bracketFaults(), 0);
}

TEST(TiledAccess, ThreadMinusOneHasNoBracketAndResidentTilesNoPin) {
    LevelFixture<AColorBmp> f(16, 16, {{32, 32}}, 0);
    f.cache.setKeepStamps(true);
    {
        // The first access finds nothing resident, so it acquires the level and tile 0; both stay
        // loaded after the release.
        TiledAccess<AColorBmp> access(&f.cache, -1, &f.level);
        access.texel(0, 0);
    }
    const int64_t acquires = f.cache.counters().acquires;
    f.cache.currentStamp.store(1234);
    {
        TiledAccess<AColorBmp> access(&f.cache, -1, &f.level);
        access.texel(1, 1);
    }
    EXPECT_EQ(f.cache.counters().acquires, acquires); // resident: touched, not pinned
    // The second access left its mark by touching: the tile's last use took the current stamp,
    // with no acquire counted.
    EXPECT_EQ(f.level.tiles[0]->cacheEntry->lastUse.load(), 1234u);
    EXPECT_EQ(f.cache.bracketFaults(), 0);
    EXPECT_EQ(f.cache.openBrackets(), 0);
}

TEST(TiledAccess, NothingToAcquireWithoutCacheOrRegistration) {
    TestTileLoader loader(16, 16, {{32, 32}});
    Owner owner(&loader);
    MipMapTiledArray2D<AColorBmp> level(nullptr, nullptr);
    // The level does have tiles, but as it was never registered it has no cache entry, and that
    // alone makes the access unusable.
    level.initTiles(nullptr, 0, &owner);
    TileCache cache(1 << 20);
    TiledAccess<AColorBmp> withoutCache(nullptr, 0, &level);
    // Check this before asking for a tile or texel: an unusable access holds a null cache pointer,
    // which tile() would dereference.
    EXPECT_FALSE(withoutCache.usable());
    TiledAccess<AColorBmp> unregistered(&cache, 0, &level);
    EXPECT_FALSE(unregistered.usable());
    EXPECT_EQ(cache.counters().acquires, 0);
    EXPECT_EQ(cache.openBrackets(), 0);
    level.releaseTiles(nullptr, 0);
}

} // namespace
} // namespace KUtils
