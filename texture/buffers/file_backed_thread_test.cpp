// File-backed buffers under concurrent lookups with a tile cache that evicts all the time.
#include "platform/kova/texcache/tile_cache.h"
#include "texture/buffers/mip_map_buffer.h"
#include "texture/texels/testing/test_tile_loader.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace KUtils {
namespace {

using textureTesting::TestTileLoader;

// Runs eight threads against tiled buffers whose tile cache holds only four or five tiles, and
// checks that what they read stays right while tiles are dropped and loaded again. makeBuffer
// joins a cache to a three-level buffer fed by a TestTileLoader in place of a file. stressFetches
// reads raw 2x2 and 4x4 blocks and compares each texel with its own column, row and level. The
// last test compares filtered lookups with a reference computed beforehand on one thread. In both,
// workers are joined before the cache collects or its counters are read.
class ThreadTiledBuf final : public MipMapBuffer<AColorBmp, 1> {
public:
    ThreadTiledBuf(TextureTileCache* cache, std::unique_ptr<TestTileLoader> loader)
        : MipMapBuffer<AColorBmp, 1>(cache, nullptr, std::move(loader), nullptr, 0, nullptr) {}
    // The body of a derived destructor runs before the base destructor, so the loader goes while
    // the whole object still exists.
    ~ThreadTiledBuf() override { destroyTileLoader(); }
    ErrorCode readHeader() override { return ErrorCode(); }
};

std::unique_ptr<ThreadTiledBuf> makeBuffer(TileCache& cache) {
    // With 16 x 16 tiles the levels need 7 x 4, 4 x 2 and 2 x 1 tiles, 38 in all, far above the
    // budgets used below. No level size is a multiple of 16, so border tiles are partly filled.
    auto loader = std::make_unique<TestTileLoader>(
        16, 16, std::initializer_list<std::pair<int, int>>{{100, 60}, {50, 30}, {25, 15}});
    auto buffer = std::make_unique<ThreadTiledBuf>(&cache, std::move(loader));
    EXPECT_EQ(buffer->load("procedural", nullptr, nullptr, nullptr, 0).getCode(), 0);
    buffer->buildMipmaps(1);
    return buffer;
}

void stressFetches(bool locking) {
    // A budget of a few tiles (a 16 x 16 AColorBmp tile is 4 KB).
    TileCache cache(5 * 4096);
    cache.setLockingMode(locking);
    cache.setKeepStamps(true);
    auto buffer = makeBuffer(cache);
    constexpr int kThreads = 8, kRounds = 4, kFetches = 2500;
    std::atomic<int> wrong{0};
    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                // Seeds run from 0 to 31 without locking and from 100 to 131 with it, so each
                // thread of each round draws its own repeatable sequence. The interleaving of
                // threads still varies between runs.
                std::mt19937 random(unsigned(round * kThreads + t + (locking ? 100 : 0)));
                for (int i = 0; i < kFetches; ++i) {
                    const int level = int(random() % 3);
                    const int w = buffer->levelWidths[level], h = buffer->levelHeights[level];
                    const int k = random() % 2 ? 2 : 4;
                    int cols[4], rows[4];
                    const int x0 = int(random() % unsigned(w)), y0 = int(random() % unsigned(h));
                    for (int j = 0; j < k; ++j) {
                        // The block wraps round the level: with w = 25, x0 = 24 and k = 4 the
                        // columns are 24, 0, 1, 2. One fetch can therefore need tiles from
                        // opposite edges at once.
                        cols[j] = (x0 + j) % w;
                        rows[j] = (y0 + j) % h;
                    }
                    float out[64];
                    // The worker's index t goes along with the fetch, so threads running at the
                    // same time pass different values.
                    const bool ok = k == 2
                                        ? buffer->getTiledTexelBlock2x2(cols, rows, level, t, out)
                                        : buffer->getTiledTexelBlock4x4(cols, rows, level, t, out);
                    // A failed fetch counts as one error, and the block is skipped because out was
                    // not initialised.
                    if (!ok) {
                        wrong.fetch_add(1);
                        continue;
                    }
                    for (int r = 0; r < k; ++r) {
                        for (int c = 0; c < k; ++c) {
                            // The block is row by row with four floats per texel: r = 1, c = 2 in
                            // a 4x4 block starts at float 24.
                            const float* texel = out + (r * k + c) * 4;
                            if (texel[0] != float(cols[c]) || texel[1] != float(rows[r]) ||
                                texel[2] != float(level) || texel[3] != 1.0f) {
                                wrong.fetch_add(1);
                            }
                        }
                    }
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        // Collecting waits until the round's threads are joined, so no fetch runs beside it.
        cache.collect();
    }
    EXPECT_EQ(wrong.load(), 0);
    const TileCache::Counters c = cache.counters();
    EXPECT_EQ(c.pinsHeld, 0);
    EXPECT_EQ(c.acquires, c.releases);
    EXPECT_EQ(c.unbalancedReleases, 0);
    EXPECT_GT(c.tileLoadsAgain, 0); // eviction happened
    EXPECT_EQ(cache.bracketFaults(), 0);
    EXPECT_EQ(cache.openBrackets(), 0);
    // The buffer must go before these last checks, which expect nothing registered and no bytes
    // resident.
    buffer.reset();
    EXPECT_EQ(cache.counters().registered, 0);
    EXPECT_EQ(cache.counters().bytesResident, 0u);
}

TEST(FileBackedThreads, FetchesUnderEviction) {
    stressFetches(false);
}

TEST(FileBackedThreads, FetchesUnderEvictionInLockingMode) {
    stressFetches(true);
}

// Trilinear and elliptical lookups on eight threads through a cache of a few tiles give the
// colours of an unbounded cache.
TEST(FileBackedThreads, FilteredLookupsMatchAnUnboundedCache) {
    TileCache unbounded(uint64_t(1) << 40);
    TileCache small(4 * 4096);
    auto reference = makeBuffer(unbounded);
    auto bounded = makeBuffer(small);
    for (auto* b : {reference.get(), bounded.get()}) {
        b->setFilterKind(kFilterEWA);
    }
    constexpr int kPoints = 400;
    struct Point {
        TexUV uv, dx, dy;
    };
    std::vector<Point> points;
    std::mt19937 random(7);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f), small01(0.0f, 0.05f);
    for (int i = 0; i < kPoints; ++i) {
        // Braced initialisers are evaluated left to right, so the draws keep their order. dx runs
        // mostly along u and dy along v, at most 0.05, or 5 texels of the 100-wide level 0.
        points.push_back({{unit(random), unit(random)},
                          {small01(random), small01(random) * 0.2f},
                          {small01(random) * 0.2f, small01(random)}});
    }
    // Point i fills two entries, the trilinear colour at 2 * i and the elliptical one at 2 * i +
    // 1; the threads below only read them.
    std::vector<TexColor> expected;
    for (const Point& p : points) {
        expected.push_back(reference->lookupTrilinear(p.uv, p.dx, kWrapBoth));
        expected.push_back(reference->filteredLookup(p.uv, p.dx, p.dy, kWrapBoth));
    }
    std::atomic<int> wrong{0};
    for (int round = 0; round < 3; ++round) {
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&, t] {
                // Striding by 8 shares out the points without overlap: thread 3 takes 3, 11, 19
                // and so on.
                for (int i = t; i < kPoints; i += 8) {
                    const Point& p = points[size_t(i)];
                    const TexColor a = bounded->lookupTrilinear(p.uv, p.dx, kWrapBoth);
                    const TexColor e = bounded->filteredLookup(p.uv, p.dx, p.dy, kWrapBoth);
                    for (int k = 0; k < 4; ++k) {
                        // The comparison is exact, as the size of the cache must not change a
                        // single bit of the result's value.
                        if (a[k] != expected[size_t(2 * i)][k] ||
                            e[k] != expected[size_t(2 * i + 1)][k]) {
                            wrong.fetch_add(1);
                        }
                    }
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        small.collect();
    }
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(small.counters().tileLoadsAgain, 0);
    EXPECT_EQ(small.counters().pinsHeld, 0);
    EXPECT_EQ(expected[1][3], 1.0f); // the EWA mean of opaque texels
}

} // namespace
} // namespace KUtils
