// File-backed buffers: the load of a tiled file's header, the level set-up, the tiled block
// fetches and texel reads, against in-memory buffers loading the same files and against the
// fixtures' own texels.
#include "platform/kova/texcache/testing.h"
#include "platform/kova/texcache/tile_cache.h"
#include "texture/buffers/bitmap_buffer_factory.h"
#include "texture/buffers/mip_map_buffer.h"
#include "texture/buffers/testing/texture_files.h"
#include "texture/texels/testing/test_tile_loader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace KUtils {
namespace {

using texcacheTesting::RecordingRenderLog;
using textureTesting::TestTileLoader;

// A file-backed buffer over the test tile loader; its header is what the test set up.
class TestTiledBuf final : public MipMapBuffer<AColorBmp, 1> {
public:
    // The loader moves into the base, which keeps it as tileLoader. Tests change its fields before
    // load or reach it later through loader().
    TestTiledBuf(TextureTileCache* cache, std::unique_ptr<TestTileLoader> loader, int maxRes = 0)
        : MipMapBuffer<AColorBmp, 1>(cache, nullptr, std::move(loader), nullptr, maxRes, nullptr) {}
    // A derived destructor runs before the base's, so the loader is dealt with while the base part
    // is still whole.
    ~TestTiledBuf() override { destroyTileLoader(); }
    // Succeeds without reading anything, so load works with the tile size and level table the test
    // put into the loader.
    ErrorCode readHeader() override { return ErrorCode(); }
    // The cast holds because the constructor accepts no other loader type.
    TestTileLoader& loader() { return *static_cast<TestTileLoader*>(tileLoader); }
};

// Square tiles; the sizes are (width, height) pairs from level 0, the finest, downwards.
std::unique_ptr<TestTileLoader> makeLoader(int tile, std::initializer_list<std::pair<int, int>> s) {
    return std::make_unique<TestTileLoader>(tile, tile, s);
}

// A cache and a buffer over it, with a check at the end of each test that the buffer gave back its
// registrations and pins.
struct TiledCase {
    // Declared before the buffer, so it is destroyed after it. A budget of 2^40 bytes is far above
    // what these small images need.
    TileCache cache{uint64_t(1) << 40};
    std::unique_ptr<TestTiledBuf> buffer;
    TiledCase(int tile, std::initializer_list<std::pair<int, int>> sizes, int maxRes = 0) {
        buffer = std::make_unique<TestTiledBuf>(&cache, makeLoader(tile, sizes), maxRes);
    }
    ~TiledCase() {
        // The buffer must go first: its levels stay registered while it lives, and the counts
        // below are expected to be zero only afterwards.
        buffer.reset();
        EXPECT_EQ(cache.counters().registered, 0);
        EXPECT_EQ(cache.counters().pinsHeld, 0);
    }
};

// Loads a chain of levels under different resolution caps and checks the level count before and
// after buildMipmaps, the sizes and the first level the cap allows.
TEST(FileBacked, LevelSetUpAndFirstUsableLevel) {
    struct Case {
        int maxRes;
        // The list's array lives as long as cases because each Case is initialised in place with
        // braces. A Case returned from a function would leave the list dangling.
        std::initializer_list<std::pair<int, int>> sizes;
        int expected;
    };
    // With a cap of 512 the sides 2048 and 1024 are too large and level 2 is the first that fits.
    // With a cap of 100 even the 128 level is too large, so the last level, 3, is taken. A cap of
    // 0 means no cap and gives -1.
    const Case cases[] = {
        {512, {{2048, 2048}, {1024, 1024}, {512, 512}, {256, 256}}, 2},
        {100, {{1024, 1024}, {512, 512}, {256, 256}, {128, 128}}, 3},
        {0, {{1024, 1024}, {512, 512}}, -1},
    };
    for (const Case& c : cases) {
        TiledCase t(256, c.sizes, c.maxRes);
        ASSERT_EQ(t.buffer->load("procedural", nullptr, nullptr, nullptr, 0).getCode(), 0);
        // load alone sets up level 0; the other levels in the loader's table count only after
        // buildMipmaps.
        EXPECT_EQ(t.buffer->getNumLevels(), 1);
        t.buffer->buildMipmaps(1);
        EXPECT_EQ(t.buffer->getNumLevels(), int(c.sizes.size()));
        EXPECT_EQ(t.buffer->firstUsableLevel, c.expected) << c.maxRes;
        // Each level is registered with the cache as one image, whether or not the cap skips it.
        EXPECT_EQ(t.cache.counters().registered, int64_t(c.sizes.size()));
        int i = 0;
        for (auto [w, h] : c.sizes) {
            EXPECT_EQ(t.buffer->getLevelWidths()[i], w);
            EXPECT_EQ(t.buffer->getLevelHeights()[i], h);
            ++i;
        }
    }
}

// A loader with a single level still gives a chain of two. Both are 1 x 1, and the second reads
// file level 0: the loader puts the level into blue, so a read of file level 1 would give 1.
TEST(FileBacked, OneLevelLoaderGivesTwoLevelsReadingLevelZero) {
    TiledCase t(8, {{1, 1}});
    ASSERT_EQ(t.buffer->load("one", nullptr, nullptr, nullptr, 0).getCode(), 0);
    t.buffer->buildMipmaps(1);
    ASSERT_EQ(t.buffer->getNumLevels(), 2);
    EXPECT_EQ(t.buffer->getLevelWidths()[1], 1);
    TexColor c = t.buffer->getLevelTexel(0, 0, 1);
    EXPECT_EQ(c[2], 0.0f); // blue = the file level read: 0
    EXPECT_EQ(c[3], 1.0f);
}

// Starts from a valid 64 x 64 header with one tile, puts one case's values in its place and
// expects load to refuse it and leave the buffer as if nothing had been loaded.
TEST(FileBacked, HostileHeadersAnswerFormatErrorAndEmpty) {
    struct Case {
        const char* name;
        int tw, th, w, h, across, down;
        bool noTable;
    };
    // In most rows the other numbers stay consistent, so one rule is tested at a time. A width of
    // 640 with tiles of 64 needs 10 columns, not 2. The grid of 8 x 4 tiles of 8192 does match
    // 65536 x 32768, but that is 2^31 texels, one more than a signed 32-bit count can hold.
    const Case cases[] = {
        {"tile width 0", 0, 64, 64, 64, 1, 1, false},
        {"tiles of 65536", 65536, 65536, 64, 64, 1, 1, false},
        {"level width 0", 64, 64, 0, 64, 0, 1, false},
        {"grid mismatch", 64, 64, 640, 64, 2, 1, false},
        {"2^31 texels", 8192, 8192, 65536, 32768, 8, 4, false},
        {"no level table", 64, 64, 64, 64, 1, 1, true},
    };
    for (const Case& c : cases) {
        TileCache cache(1 << 20);
        auto loader = makeLoader(64, {{64, 64}});
        loader->tileWidth = c.tw;
        loader->tileHeight = c.th;
        // The loader's record takes the tile grid first and the texel size second, the reverse of
        // the order in Case.
        loader->levels[0] = {c.across, c.down, c.w, c.h};
        if (c.noTable) {
            // The pointer and count are cleared with the array, so the loader reports an empty
            // table and holds no pointer to freed memory.
            delete[] loader->levels;
            loader->levels = nullptr;
            loader->levelCount = 0;
        }
        TestTiledBuf buffer(&cache, std::move(loader));
        EXPECT_EQ(buffer.load("hostile", nullptr, nullptr, nullptr, 0).getCode(), IMG_FORMAT_ERROR)
            << c.name;
        EXPECT_EQ(buffer.getWidth(), 0) << c.name;
        EXPECT_EQ(buffer.getNumLevels(), 0) << c.name;
        EXPECT_EQ(buffer.tileLoader->fileName, nullptr) << c.name;
        // Setting up levels after a refused load must add none, and the lookup that follows must
        // answer alpha 0 without registering anything with the cache.
        buffer.buildMipmaps(1);
        EXPECT_EQ(buffer.getNumLevels(), 0) << c.name;
        TexUV uv{0.5f, 0.5f};
        TexColor col = buffer.lookupLevel0(uv, kWrapBoth);
        EXPECT_EQ(col[3], 0.0f) << c.name;
        EXPECT_EQ(cache.counters().registered, 0) << c.name;
    }
}

// Once a buffer has a level 0, from a file or from setSize, load answers an internal error and
// keeps what is there. The first half checks that the file name and width stay those of the first
// load.
TEST(FileBacked, ASecondLoadOrALoadAfterSetSizeIsRefused) {
    TiledCase t(16, {{32, 32}, {16, 16}});
    ASSERT_EQ(t.buffer->load("first", nullptr, nullptr, nullptr, 0).getCode(), 0);
    EXPECT_EQ(t.buffer->load("second", nullptr, nullptr, nullptr, 0).getCode(), IMG_INTERNAL_ERROR);
    EXPECT_STREQ(t.buffer->tileLoader->fileName, "first");
    EXPECT_EQ(t.buffer->getWidth(), 32);

    TiledCase u(16, {{32, 32}});
    u.buffer->setSize(8, 8);
    EXPECT_EQ(u.buffer->load("after", nullptr, nullptr, nullptr, 0).getCode(), IMG_INTERNAL_ERROR);
    EXPECT_EQ(u.buffer->getWidth(), 8);
    // The unregistered level 0 of setSize reads as nothing, without cache calls.
    TexColor c = u.buffer->getLevelTexel(1, 1, 0);
    // The loader's texels have alpha 1, so alpha 0 shows that none was read.
    EXPECT_EQ(c[3], 0.0f);
    EXPECT_EQ(u.cache.counters().acquires, 0);
}

TEST(FileBacked, FreeMemTwiceAndWithoutAFile) {
    TiledCase t(16, {{32, 32}});
    // No load came before, so both calls run with no levels and no file; the second also shows
    // that the first left a state that can be freed again.
    t.buffer->freeMem();
    t.buffer->freeMem();
    EXPECT_EQ(t.buffer->getNumLevels(), 0);
    EXPECT_EQ(t.buffer->tileLoader->fileName, nullptr);
}

// Counts the cache calls of a block fetch. Each tile the block touches may be pinned once, however
// many of its texels are wanted, and must be released before the fetch returns.
TEST(FileBacked, TiledFetchesPinAndReleaseTiles) {
    TiledCase t(64, {{128, 128}, {64, 64}});
    ASSERT_EQ(t.buffer->load("f", nullptr, nullptr, nullptr, 0).getCode(), 0);
    t.buffer->buildMipmaps(1);
    // In locking mode each access pins, which makes the counts exact. Outside it, resident tiles
    // are only touched and the differences below would not hold.
    t.cache.setLockingMode(true);
    auto* level = t.buffer->levelImages[0];
    struct Case {
        const char* name;
        int cols[2];
        int rows[2];
        int tiles; // distinct tiles pinned
    };
    // A texel's tile is its coordinate divided by 64. Columns 63 and 64 fall in tiles 0 and 1;
    // columns 127 and 0, as wrapping produces them, fall in tiles 1 and 0. Rows 5 and 6 share a
    // tile, so the wrapped block needs two.
    const Case cases[] = {
        {"one tile", {62, 63}, {0, 1}, 1},
        {"two columns", {63, 64}, {0, 1}, 2},
        {"corner", {63, 64}, {63, 64}, 4},
        {"wrapped", {127, 0}, {5, 6}, 2},
    };
    for (const Case& c : cases) {
        const auto before = t.cache.counters();
        float out[16];
        ASSERT_TRUE(t.buffer->getTiledTexelBlock2x2(c.cols, c.rows, 0, -1, out));
        const auto after = t.cache.counters();
        // The level and each distinct tile once.
        EXPECT_EQ(after.acquires - before.acquires, 1 + c.tiles) << c.name;
        EXPECT_EQ(after.releases - before.releases, 1 + c.tiles) << c.name;
        // The block is stored row by row with four floats per texel. The loader puts the column
        // into red and the row into green, so each texel tells where it was read.
        for (int j = 0; j < 2; ++j) {
            for (int i = 0; i < 2; ++i) {
                EXPECT_EQ(out[(j * 2 + i) * 4 + 0], float(c.cols[i])) << c.name;
                EXPECT_EQ(out[(j * 2 + i) * 4 + 1], float(c.rows[j])) << c.name;
            }
        }
    }
    // The clamped list 0, 0, 1, 2 copies the repeated texel.
    const int cols[4] = {0, 0, 1, 2}, rows[4] = {0, 1, 2, 3};
    float out[64];
    ASSERT_TRUE(t.buffer->getTiledTexelBlock4x4(cols, rows, 0, -1, out));
    // Offsets 0, 4, 8 and 12 are the red values of the first row, which equal its column numbers.
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_EQ(out[4], 0.0f);
    EXPECT_EQ(out[8], 1.0f);
    EXPECT_EQ(out[12], 2.0f);
    EXPECT_EQ(t.cache.bracketFaults(), 0);
    (void)level;
}

// Elliptical lookups through the cache, pinned by a hash of every colour's bytes taken from
// the walk before it asked for its rows ahead and kept its state to itself: tiles of 4, 16 and
// 64 texels (footprints across many tiles, partial edge tiles, a level in one tile), every
// wrap, axis ratios 1 to 16 at any angle, footprints from a texel to the whole level, NaN and
// infinite derivatives, and a tile that fails to load. An unbounded cache, one of a few tiles
// that evicts, and locking mode give the same colours.
TEST(FileBacked, EllipticalLookupsThroughTheCacheArePinned) {
    // One hash for each tile size, shared by the three cache modes below. The sequence of draws,
    // the loader's texels and the filter's arithmetic all feed it, so a change to any of them
    // changes these values.
    const struct {
        int tile;
        uint64_t expected;
    } layouts[] = {
        {4, 5954043981727538996u}, {16, 1821178442258256994u}, {64, 16049449170701362705u}};
    // The budget is counted in tiles and turned into bytes below. Six tiles are fewer than a wide
    // footprint on the 100 x 60 level needs with tiles of 4 or 16.
    const struct {
        const char* name;
        uint64_t tilesBudget; // 0: unbounded
        bool locking;
    } modes[] = {{"unbounded", 0, false}, {"evicting", 6, false}, {"locking", 6, true}};
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (const auto& layout : layouts) {
        for (const auto& mode : modes) {
            SCOPED_TRACE(std::string(mode.name) + ", tiles of " + std::to_string(layout.tile));
            const uint64_t tileBytes = uint64_t(layout.tile) * layout.tile * sizeof(AColorBmp);
            TileCache cache(mode.tilesBudget ? mode.tilesBudget * tileBytes : uint64_t(1) << 40);
            cache.setLockingMode(mode.locking);
            cache.setKeepStamps(true);
            TestTiledBuf b(&cache, makeLoader(layout.tile, {{100, 60}, {50, 30}, {25, 15}}));
            // Tile (1, 2) of level 0 fails to load. With tiles of 16 it covers columns 16 to 31
            // and rows 32 to 47; with tiles of 64 the level has one row of tiles, so there is no
            // such tile. The expected colours therefore depend on the tile size.
            b.loader().failColumn = 1;
            b.loader().failRow = 2;
            b.loader().failLevel = 0;
            ASSERT_EQ(b.load("procedural", nullptr, nullptr, nullptr, 0).getCode(), 0);
            b.buildMipmaps(1);
            b.setFilterKind(kFilterEWA);
            // The fixed seed is renewed for each mode, so all three modes see the same 150
            // lookups.
            std::mt19937 random(11);
            std::uniform_real_distribution<float> unit(0.0f, 1.0f);
            uint64_t hash = 1469598103934665603u;
            for (int i = 0; i < 150; ++i) {
                // Both coordinates run from -0.2 to 1.2, so some lookups fall outside the unit
                // square, where the wrap mode matters. The braces fix the order of the two draws,
                // u before v, on which the hash relies.
                const TexUV uv{1.4f * unit(random) - 0.2f, 1.4f * unit(random) - 0.2f};
                const float ratio = float(1 << (random() % 5));
                // The long axis is between 1/256 and the whole of the square, spread evenly over
                // the powers of two; the short axis is 1 to 16 times smaller.
                const float major = std::exp2(-8.0f * unit(random)), minor = major / ratio;
                const float a = 6.2831853f * unit(random);
                // The two derivatives are at right angles: their dot product is -cos sin + sin cos
                // = 0. They are the axes of the ellipse, turned by the angle a.
                TexUV dx{std::cos(a) * major, std::sin(a) * major};
                TexUV dy{-std::sin(a) * minor, std::cos(a) * minor};
                // The random draws are done by now, so replacing a derivative does not shift the
                // later ones. With 150 lookups each special case comes three times, at i = 0, 50
                // and 100 for the NaN.
                switch (i % 50) {
                case 0:
                    dx = {nan, 0.0f};
                    break;
                case 1:
                    dy = {0.0f, inf};
                    break;
                case 2:
                    dx = dy = {0.0f, 0.0f};
                    break;
                default:
                    break;
                }
                // i % 4 steps through the four wrap modes.
                const TexColor c = b.filteredLookup(uv, dx, dy, int(i % 4));
                unsigned char bytes[16];
                // Hashing the bytes rather than comparing values also tells 0.0 from -0.0 and one
                // NaN from another, which == cannot do.
                std::memcpy(bytes, c.rgba, 16);
                for (unsigned char byte : bytes) {
                    // The multiplication makes the result depend on the order of the bytes; the
                    // unsigned overflow simply wraps.
                    hash = (hash ^ byte) * 1099511628211u;
                }
                // Gives the cache its chance to evict between lookups, when nothing should be
                // pinned: at i = 0, 37, 74, 111 and 148.
                if (i % 37 == 0) {
                    cache.collect();
                }
            }
            EXPECT_EQ(hash, layout.expected);
            EXPECT_EQ(cache.counters().pinsHeld, 0);
        }
    }
}

// A buffer with no cache still loads and sets up its levels, since the sizes come from the loader,
// but its texels cannot be fetched. The lookups give zeros in all four channels, alpha included,
// and the loader is not asked for a tile.
TEST(FileBacked, WithoutACacheEverythingReadsZero) {
    auto buffer = std::make_unique<TestTiledBuf>(nullptr, makeLoader(16, {{32, 32}, {16, 16}}));
    ASSERT_EQ(buffer->load("f", nullptr, nullptr, nullptr, 0).getCode(), 0);
    buffer->buildMipmaps(1);
    EXPECT_EQ(buffer->getNumLevels(), 2);
    TexUV uv{0.3f, 0.6f};
    for (TexColor c : {buffer->lookupLevel0(uv, kWrapBoth), buffer->lookupNearest(uv, kWrapBoth),
                       buffer->getLevelTexel(3, 3, 1)}) {
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(c[k], 0.0f);
        }
    }
    EXPECT_EQ(buffer->loader().reads.load(), 0);
}

// Reads are allowed at any stage: before load there is no level, and after load level 0 has a size
// but no image until buildMipmaps. Both answer zero and leave the cache alone.
TEST(FileBacked, ReadsBeforeTheLevelSetUpAnswerZero) {
    TiledCase t(16, {{32, 32}, {16, 16}});
    TexUV uv{0.3f, 0.6f};
    EXPECT_EQ(t.buffer->getLevelTexel(0, 0, 0)[3], 0.0f);
    EXPECT_EQ(t.buffer->lookupLevel0(uv, kWrapBoth)[3], 0.0f);
    ASSERT_EQ(t.buffer->load("f", nullptr, nullptr, nullptr, 0).getCode(), 0);
    EXPECT_EQ(t.buffer->getLevelTexel(0, 0, 0)[3], 0.0f); // level 0 has no image yet
    EXPECT_EQ(t.buffer->lookupNearest(uv, kWrapBoth)[3], 0.0f);
    EXPECT_EQ(t.cache.counters().acquires, 0);
}

// A tiled TIFF written through libtiff, read file-backed and in memory.
TEST(FileBacked, TiledTiffAgreesWithTheInMemoryLoadAndTheFileLevels) {
    texture_testing::TempFolder folder;
    const std::string path = folder.file("tiled.tif");
    ASSERT_TRUE(texture_testing::writeTiledTiff(path, 40, 24, 16));
    RecordingRenderLog log;
    // The log is given to the cache so that a tile that fails to load would leave a call in it;
    // the test ends by expecting none.
    TileCache cache(uint64_t(1) << 30, &log);
    BitmapBufferParams params;
    params.tileCache = &cache;
    std::unique_ptr<MipMapBmpFloatBuf> tiled(createBitmapBuffer(path.c_str(), params));
    ASSERT_NE(dynamic_cast<MipMapTIFBuf<RGB32Bmp>*>(tiled.get()), nullptr);
    ASSERT_EQ(tiled->load(path.c_str(), nullptr, nullptr, nullptr, 0).getCode(), 0);
    EXPECT_EQ(tiled->getWidth(), 40);
    EXPECT_EQ(tiled->getHeight(), 24);
    tiled->buildMipmaps(1);
    const int levels = tiled->getNumLevels();
    // Halving a width of 40 gives 20, 10, 5 and 2, so at least five levels are expected with the
    // full size.
    ASSERT_GE(levels, 5);
    EXPECT_EQ(tiled->getLevelWidths()[1], 20);
    EXPECT_EQ(tiled->getLevelHeights()[1], 12);

    // Reads the same file into memory. Only level 0 lookups are compared with it; the smaller
    // levels are checked against the fixture further down.
    MipMapBmpBuf<RGB32Bmp> memory(nullptr, nullptr);
    ASSERT_EQ(memory.load(path.c_str(), nullptr, nullptr, nullptr, 0).getCode(), 0);
    memory.buildMipmaps(1);
    // The edges are included on purpose. In texels u = 0 lies at -0.5 and u = 0.99 at 39.1, so the
    // bilinear neighbour is beyond the image and the wrap mode decides which texel is taken.
    for (float v : {0.0f, 0.13f, 0.5f, 0.97f, 1.0f}) {
        for (float u : {0.0f, 0.02f, 0.41f, 0.99f, 1.0f}) {
            for (int wrap : {kWrapNone, kWrapBoth, kWrapU, kWrapV}) {
                TexUV uv{u, v};
                TexColor a = tiled->lookupLevel0(uv, wrap), b = memory.lookupLevel0(uv, wrap);
                TexColor n = tiled->lookupNearest(uv, wrap), m = memory.lookupNearest(uv, wrap);
                for (int k = 0; k < 4; ++k) {
                    // Exact equality: both buffers must pick the same texels and weigh them alike,
                    // to the last bit.
                    EXPECT_EQ(a[k], b[k]) << u << " " << v << " " << wrap;
                    EXPECT_EQ(n[k], m[k]) << u << " " << v << " " << wrap;
                }
            }
        }
    }
    // Every level's texels as the fixture stored them.
    for (int l = 0; l < levels; ++l) {
        const int w = tiled->getLevelWidths()[l], h = tiled->getLevelHeights()[l];
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                const uint32_t p = texture_testing::tiledTiffTexel(x, y, l);
                TexColor c = tiled->getLevelTexel(x, y, l);
                for (int k = 0; k < 4; ++k) {
                    // The fixture packs a texel into 32 bits with red in the lowest byte, so
                    // channel k is found 8k bits up. A byte of 255 must read as 1.
                    ASSERT_NEAR(c[k], float((p >> (8 * k)) & 0xff) / 255.0f, 1e-6f)
                        << l << " " << x << " " << y << " " << k;
                }
            }
        }
    }
    EXPECT_TRUE(log.calls().empty());
    EXPECT_EQ(cache.counters().pinsHeld, 0);
    // The buffer goes before its cache, and only then may the registrations and resident bytes be
    // zero.
    tiled.reset();
    EXPECT_EQ(cache.counters().registered, 0);
    EXPECT_EQ(cache.counters().bytesResident, 0u);
}

// Builds the TIFF class directly, because the factory would answer a missing file with an
// in-memory buffer. A failed load must not keep the file name or any level.
TEST(FileBacked, MissingFileFailsAndLeavesNoFileName) {
    TileCache cache(1 << 20);
    BitmapBufferParams params;
    params.tileCache = &cache;
    MipMapTIFBuf<RGB32Bmp> buffer(params);
    EXPECT_NE(buffer.load("/nonexistent/x.tif", nullptr, nullptr, nullptr, 0).getCode(), 0);
    EXPECT_EQ(buffer.tileLoader->fileName, nullptr);
    EXPECT_EQ(buffer.getNumLevels(), 0);
}

// A 1 x 1 image has no smaller level, so the file has one directory and the load finds no level
// table. This differs from a loader whose table lists one level, which is accepted and given a
// second.
TEST(FileBacked, OneDirectoryTiffHasNoLevelTable) {
    texture_testing::TempFolder folder;
    const std::string path = folder.file("one.tif");
    ASSERT_TRUE(texture_testing::writeTiledTiff(path, 1, 1, 16));
    TileCache cache(1 << 20);
    BitmapBufferParams params;
    params.tileCache = &cache;
    MipMapTIFBuf<RGB32Bmp> buffer(params);
    EXPECT_EQ(buffer.load(path.c_str(), nullptr, nullptr, nullptr, 0).getCode(), IMG_FORMAT_ERROR);
    EXPECT_EQ(buffer.getWidth(), 0);
    buffer.buildMipmaps(1);
    EXPECT_EQ(buffer.getNumLevels(), 0);
}

} // namespace
} // namespace KUtils

namespace KUtils {
namespace {

// Cut copies of a tiled TIFF: the header reads or fails with a code, unreadable tiles read as
// zeros with one log line each, and every read ends with a colour.
TEST(FileBacked, TruncatedTiledTiff) {
    texture_testing::TempFolder folder;
    const std::string whole = folder.file("whole.tif");
    ASSERT_TRUE(texture_testing::writeTiledTiff(whole, 40, 24, 16));
    std::FILE* f = std::fopen(whole.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    // Room for 65536 bytes; the resize then trims the vector to what was read, so the lengths
    // below are fractions of the real size.
    std::vector<char> bytes(1 << 16);
    bytes.resize(std::fread(bytes.data(), 1, bytes.size(), f));
    std::fclose(f);
    int loaded = 0;
    // Eight bytes hold just the header of a classic TIFF, while the last length lacks a single
    // byte, so the cuts range from no directory at all to a nearly whole file.
    for (size_t length : {size_t(8), size_t(200), bytes.size() / 4, bytes.size() / 2,
                          bytes.size() * 3 / 4, bytes.size() - 1}) {
        // The same name is written again on each turn. The buffer and cache of the previous turn
        // are local to the loop body and already gone.
        const std::string cut = folder.file("cut.tif");
        std::FILE* out = std::fopen(cut.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        std::fwrite(bytes.data(), 1, length, out);
        std::fclose(out);
        RecordingRenderLog log;
        TileCache cache(uint64_t(1) << 30, &log);
        BitmapBufferParams params;
        params.tileCache = &cache;
        MipMapTIFBuf<RGB32Bmp> buffer(params);
        const ErrorCode e = buffer.load(cut.c_str(), nullptr, nullptr, nullptr, 0);
        // A refusal is a valid result for a cut file as long as no level is left behind; the
        // remaining checks need a loaded buffer.
        if (e.getCode() != 0) {
            EXPECT_EQ(buffer.getNumLevels(), 0) << length;
            continue;
        }
        ++loaded;
        buffer.buildMipmaps(1);
        size_t tiles = 0;
        for (int l = 0; l < buffer.getNumLevels(); ++l) {
            for (int y = 0; y < buffer.getLevelHeights()[l]; ++y) {
                for (int x = 0; x < buffer.getLevelWidths()[l]; ++x) {
                    const TexColor c = buffer.getLevelTexel(x, y, l);
                    // Rules out the large negative alpha of the no-image marker; a tile that
                    // failed reads as 0 and passes.
                    EXPECT_GE(c[3], 0.0f);
                }
            }
            // Added after the level's texels were read, since a level has its tiles only once it
            // is resident.
            tiles += size_t(buffer.levelImages[l]->numTiles);
        }
        for (float u : {0.1f, 0.5f, 0.9f}) {
            // An alpha of -1e18 marks a lookup without an image. Unreadable tiles must give an
            // ordinary colour instead.
            EXPECT_NE(buffer.lookupLevel0({u, u}, kWrapBoth)[3], -1e18f);
            EXPECT_NE(buffer.lookupTrilinear({u, u}, {0.1f, 0.1f}, kWrapBoth)[3], -1e18f);
        }
        // At most one line and one following call per tile.
        const auto calls = log.calls();
        // A failed tile logs a message and then a call with the value 1, so ten bad tiles leave at
        // most 20 calls. Although the loops read each tile many times, a failure may not be
        // reported again.
        EXPECT_LE(calls.size(), 2 * tiles) << length;
        // Steps over the calls in pairs, message first.
        for (size_t i = 0; i + 1 < calls.size(); i += 2) {
            EXPECT_TRUE(calls[i].isMessage);
            EXPECT_NE(calls[i].text.find("Error loading texture tile"), std::string::npos);
            EXPECT_EQ(calls[i + 1].value, 1);
        }
    }
    // At least one cut must get past the header, or the texel checks above would not have run at
    // all.
    EXPECT_GT(loaded, 0);
}

} // namespace
} // namespace KUtils

namespace KUtils {
namespace {

using texcacheTesting::RecordingRenderLog;
using textureTesting::TestTileLoader;

// A file-backed buffer over the test tile loader for the checks at tile edges, level caps and
// missing levels.
class LimitsTiledBuf final : public MipMapBuffer<AColorBmp, 1> {
public:
    LimitsTiledBuf(TextureTileCache* cache, std::unique_ptr<TestTileLoader> loader, int maxRes)
        : MipMapBuffer<AColorBmp, 1>(cache, nullptr, std::move(loader), nullptr, maxRes, nullptr) {}
    ~LimitsTiledBuf() override { destroyTileLoader(); }
    ErrorCode readHeader() override { return ErrorCode(); }
};

// Gives back a buffer that is loaded and has its levels set up. It keeps a pointer to the cache,
// so the caller's cache must outlive it. The load is checked with EXPECT because a fatal check
// needs a function that returns void.
std::unique_ptr<LimitsTiledBuf> makeLimitsBuffer(TileCache& cache, int tile,
                                                 std::initializer_list<std::pair<int, int>> sizes,
                                                 int maxRes = 0) {
    auto b = std::make_unique<LimitsTiledBuf>(
        &cache, std::make_unique<TestTileLoader>(tile, tile, sizes), maxRes);
    EXPECT_EQ(b->load("procedural", nullptr, nullptr, nullptr, 0).getCode(), 0);
    b->buildMipmaps(1);
    return b;
}

// The uv of the point between texel (x, y) and its lower right neighbour in a w x h level.
TexUV between(int x, int y, int w, int h) {
    // v = 1 is the first row, hence the subtraction. For (63, 63) in a 128 x 128 level both
    // coordinates are 64/128 = 0.5, which is texel position 0.5 * 128 - 0.5 = 63.5, so the four
    // texels weigh the same.
    return {float(x + 1) / float(w), 1.0f - float(y + 1) / float(h)};
}

// A bilinear lookup across a tile corner: in locking mode every access pins, so the level and
// the four tiles are acquired once each and released again; outside it the resident tiles are
// only touched.
TEST(FileBackedLimits, BilinearAcrossATileCornerTakesFourTiles) {
    for (bool locking : {true, false}) {
        TileCache cache(uint64_t(1) << 30);
        cache.setLockingMode(locking);
        auto b = makeLimitsBuffer(cache, 64, {{128, 128}, {64, 64}});
        // Taken after the level set-up, so that only the lookup's own cache calls are counted.
        const auto before = cache.counters();
        const TexColor c = b->lookupAtLevel(between(63, 63, 128, 128), 0, kWrapNone);
        const auto after = cache.counters();
        // The mean of columns 63 and 64, which the loader stores in red; green does the same for
        // the rows.
        EXPECT_EQ(c[0], 63.5f);
        EXPECT_EQ(c[1], 63.5f);
        EXPECT_EQ(c[3], 1.0f);
        auto* level = b->levelImages[0];
        // 128 texels in tiles of 64 make two columns and two rows, so the loop below visits the
        // whole level.
        ASSERT_EQ(level->tilesX * level->tilesY, 4);
        for (int i = 0; i < 4; ++i) {
            const auto t = cache.countersOf(level->tiles[i]);
            EXPECT_EQ(t.loads, 1) << i;
            EXPECT_EQ(t.acquires, t.releases) << i;
            EXPECT_EQ(t.pins, 0) << i;
        }
        EXPECT_EQ(after.tileLoads - before.tileLoads, 4);
        EXPECT_EQ(after.acquires - before.acquires, after.releases - before.releases);
        if (locking) {
            EXPECT_EQ(after.acquires - before.acquires, 5); // the level and four tiles
        }
        // Again, everything resident: outside locking mode nothing is acquired.
        const auto warm = cache.counters();
        b->lookupAtLevel(between(63, 63, 128, 128), 0, kWrapNone);
        EXPECT_EQ(cache.counters().acquires - warm.acquires, locking ? 5 : 0);
        EXPECT_EQ(cache.counters().pinsHeld, 0);
        EXPECT_EQ(cache.bracketFaults(), 0);
    }
}

// u tiling at the right edge: column W - 1 from the row's last tile, column 0 from its first.
TEST(FileBackedLimits, UTilingAtTheRightEdgeReadsTheLastAndFirstTiles) {
    TileCache cache(uint64_t(1) << 30);
    cache.setLockingMode(true);
    auto b = makeLimitsBuffer(cache, 16, {{100, 40}, {50, 20}});
    // x = u W - 0.5 = W - 0.75: a quarter of column 0 beside three quarters of column W - 1.
    const TexUV uv{(100.0f - 0.25f) / 100.0f, 1.0f - 20.5f / 40.0f};
    const TexColor c = b->lookupAtLevel(uv, 0, kWrapU);
    // Column 0 adds nothing to red, which leaves 0.75 * 99 = 74.25. The comparison allows rounding
    // because u = 0.9975 is not exact in float.
    EXPECT_FLOAT_EQ(c[0], 0.75f * 99.0f);
    EXPECT_EQ(c[1], 20.0f);
    auto* level = b->levelImages[0];
    ASSERT_EQ(level->tilesX, 7); // the tiles exist once the level is resident
    // Row 20 lies in tile row 1, which covers rows 16 to 31. Row 21 is in it too, so no other tile
    // row is needed.
    const int row = 20 / 16;
    for (int i = 0; i < level->tilesX; ++i) {
        const auto t = cache.countersOf(level->tiles[row * level->tilesX + i]);
        // 100 columns in tiles of 16 make seven tile columns, the last one holding just columns 96
        // to 99. Tiles 1 to 5 must stay unread.
        EXPECT_EQ(t.loads, i == 0 || i == 6 ? 1 : 0) << "tile column " << i;
        EXPECT_EQ(t.acquires, t.releases) << i;
    }
    // Without u tiling the same point clamps to column W - 1.
    const TexColor clamped = b->lookupAtLevel(uv, 0, kWrapNone);
    EXPECT_EQ(clamped[0], 99.0f);
    EXPECT_EQ(cache.counters().pinsHeld, 0);
}

// A resolution cap that leaves level 2 as the first usable one: lookupLevel0 samples it.
TEST(FileBackedLimits, FirstUsableLevelTwoIsWhatLookupLevel0Samples) {
    TileCache cache(uint64_t(1) << 30);
    // Under a cap of 16 the sides 64 and 32 are too large, so level 2, 16 x 16, comes first.
    auto b = makeLimitsBuffer(cache, 16, {{64, 64}, {32, 32}, {16, 16}, {8, 8}}, 16);
    ASSERT_EQ(b->firstUsableLevel, 2);
    // Measured on the 16 x 16 level, not on level 0: the point lies at column 5.5 and row 9.5 of
    // level 2.
    const TexUV uv = between(5, 9, 16, 16);
    const TexColor c = b->lookupLevel0(uv, kWrapBoth);
    EXPECT_EQ(c[2], 2.0f); // blue carries the level
    EXPECT_EQ(c[0], 5.5f);
    EXPECT_EQ(c[1], 9.5f);
    const TexColor direct = b->lookupAtLevel(uv, 2, kWrapBoth);
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(c[k], direct[k]);
    }
    EXPECT_EQ(cache.countersOf(b->levelImages[0]).loads, 0); // level 0 never read
}

// Reads without levels: the interpolated lookups and texel reads answer (0, 0, 0, 0), never the
// in-memory no-image marker, and call no cache; trilinear with fewer than two levels and the
// elliptical filter without levels answer the marker, as they do in memory.
TEST(FileBackedLimits, ReadsWithoutLevelsNeverAnswerTheNoImageMarker) {
    // The ways in which a buffer can be without a readable level. The levels column below gives
    // the count each one reports: a loaded or sized buffer already counts level 0, though it has
    // no image to read.
    enum State { kConstructed, kLoaded, kSized, kFreed };
    const struct {
        const char* name;
        State state;
        int levels;
    } states[] = {
        {"constructed", kConstructed, 0},
        {"loaded, before the level set-up", kLoaded, 1},
        {"after setSize", kSized, 1},
        {"after freeMem", kFreed, 0},
    };
    for (const auto& s : states) {
        TileCache cache(uint64_t(1) << 30);
        LimitsTiledBuf b(
            &cache,
            std::make_unique<TestTileLoader>(
                16, 16, std::initializer_list<std::pair<int, int>>{{32, 32}, {16, 16}}),
            0);
        if (s.state != kConstructed) {
            if (s.state == kSized) {
                b.setSize(8, 8);
            } else {
                ASSERT_EQ(b.load("f", nullptr, nullptr, nullptr, 0).getCode(), 0);
            }
        }
        // The lookup brings a level and its tiles into the cache first, so freeMem has something
        // to hand back and the later reads would notice anything left over.
        if (s.state == kFreed) {
            b.buildMipmaps(1);
            b.lookupAtLevel({0.5f, 0.5f}, 0, kWrapBoth);
            b.freeMem();
        }
        ASSERT_EQ(b.getNumLevels(), s.levels) << s.name;
        // Taken after the preparation, since the freed case has used the cache by then; the reads
        // below must add nothing.
        const auto before = cache.counters();
        const TexUV uv{0.3f, 0.6f};
        std::vector<std::pair<const char*, TexColor>> zero;
        // Each interpolation kind is tried, so that all of them have to cope with a missing level.
        for (int interpolation : {kInterpBilinear, kInterpBicubic, kInterpQuadratic}) {
            b.setInterpolation(interpolation);
            zero.push_back({"lookupAtLevel", b.lookupAtLevel(uv, 0, kWrapBoth)});
            zero.push_back({"lookupLevel0", b.lookupLevel0(uv, kWrapNone)});
        }
        zero.push_back({"lookupNearest", b.lookupNearest(uv, kWrapBoth)});
        zero.push_back({"getLevelTexel", b.getLevelTexel(1, 1, 0)});
        TexColor fetched;
        b.fetchTexel(fetched.rgba, 1, 1, 0, 1, 1);
        zero.push_back({"fetchTexel", fetched});
        for (const auto& [what, c] : zero) {
            for (int k = 0; k < 4; ++k) {
                EXPECT_EQ(c[k], 0.0f) << s.name << ": " << what << " channel " << k;
            }
        }
        // Trilinear needs two levels and these states have none or one, so the marker in alpha is
        // the expected answer, unlike the zeros above.
        EXPECT_EQ(b.lookupTrilinear(uv, {0.1f, 0.1f}, kWrapBoth)[3], -1e18f) << s.name;
        // Done last because it changes the buffer's filter, and only in the states that have no
        // level.
        if (s.levels == 0) {
            b.setFilterKind(kFilterEWA);
            const TexColor e = b.filteredLookup(uv, {0.05f, 0.0f}, {0.0f, 0.05f}, kWrapBoth);
            EXPECT_EQ(e[0], 0.0f) << s.name;
            EXPECT_EQ(e[3], -1e18f) << s.name;
        }
        EXPECT_EQ(cache.counters().acquires, before.acquires) << s.name;
        EXPECT_EQ(cache.counters().tileLoads, before.tileLoads) << s.name;
    }
}

} // namespace
} // namespace KUtils
