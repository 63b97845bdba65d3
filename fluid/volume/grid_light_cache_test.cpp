/*
 * Checks what a grid light cache gathers, stores and answers by running lookups against an
 * illuminator that records its gathers. CacheFixture sizes a shader's own cache for a grid, 4
 * cells per axis by default, so the cell at (x, y, z) has index x + 4 * (y + 4 * z). Several tests
 * look up, make the illuminator forget its calls and look up again: the second gather count tells
 * stored cells from cells that are gathered again.
 */
#include "fluid/volume/grid_light_cache.h"

#include "fluid/util/testing/log_capture.h"
#include "fluid/volume/testing/recording_illuminator.h"
#include "platform/kova/valloc_testing.h"

#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <string>

using namespace TrnVolume;
using volumeTesting::RecordingIlluminator;

namespace {

// The seed formula, written out from its definition.
uint32_t seedOf(uint32_t e) {
    // Unsigned arithmetic wraps modulo 2^32, and the formula relies on it: 2147483647 squared
    // leaves 1, so that cell gets the same seed as cell 1.
    uint32_t u = e * e;
    uint32_t h = (((u >> 16) ^ u) >> 7) ^ (((u << 3) ^ u) << 10) ^ u;
    uint32_t x = h * 1103515245u - 865315532u;
    // The seed joins two upper halves: that of x moves to the low 16 bits, and that of the next
    // generator step, the same step Illuminator::random takes, stays in the high 16.
    uint32_t lo = x >> 16;
    uint32_t hi = (x * 1103515245u + 12345u) & 0xffff0000u;
    return lo | hi;
}

struct CacheFixture {
    VolumeShader shader;
    VolumeShader::TrnGridLightCacheBasic* cache = nullptr;
    explicit CacheFixture(int nx = 4, int ny = 4, int nz = 4) {
        const int size[3] = {nx, ny, nz};
        shader.setGridSize(size);
        // The downcast is unchecked, so it holds only while the shader's cache really is a
        // TrnGridLightCacheBasic.
        cache = static_cast<VolumeShader::TrnGridLightCacheBasic*>(shader.lightCache);
        // The ASSERT macros cannot be used in a constructor, so a failed allocation is recorded
        // here and the test runs on.
        EXPECT_TRUE(cache->allocateGridLightCache(shader, size));
    }
};

} // namespace

TEST(GridLightCache, SeedOfCells) {
    for (uint32_t e : {0u, 1u, 12345u, 2147483647u}) {
        EXPECT_EQ(VolumeShader::TrnGridLightCacheBasic::cellSeed(e), seedOf(e)) << e;
    }
}

TEST(GridLightCache, LookupAtACornerLightsEightCorners) {
    CacheFixture f;
    RecordingIlluminator il;
    // Bit 0x100 lies outside the three bits a lookup sets, so the test can see it kept during the
    // gathers and left alone afterwards.
    il.rayKind = 0x100;
    il.randomState = 99;
    // Each corner's light is its own position, so the interpolated result reads back as the
    // looked-up point.
    il.setLight([](const Vector& p, const AColor&) { return AColor{p.x, p.y, p.z, 1.0f}; });
    AColor out;
    f.cache->lookup(out, f.shader, {1, 2, 1}, il);
    const auto gathers = il.callsOf("gather");
    ASSERT_EQ(gathers.size(), 8u);
    std::set<int64_t> cells;
    for (const auto& g : gathers) {
        EXPECT_EQ(g.rayKind & 0x7u, 0x7u) << "lookup in progress and lighting a cell";
        EXPECT_EQ(g.rayKind & 0x100u, 0x100u);
        const int64_t e = int64_t(g.point.x) + 4 * (int64_t(g.point.y) + 4 * int64_t(g.point.z));
        EXPECT_EQ(g.randomState, seedOf(uint32_t(e)));
        EXPECT_EQ(g.colour, (AColor{1, 1, 1, 1}));
        cells.insert(e);
    }
    // Eight gathers in eight different cells mean that no corner was gathered twice.
    EXPECT_EQ(cells.size(), 8u);
    // Only the corner of weight 1 contributes; the fourth component repeats blue.
    EXPECT_EQ(out, (AColor{1, 2, 1, 1}));
    EXPECT_EQ(il.rayKind, 0x100u) << "flags restored";
    EXPECT_EQ(il.randomState, 99u) << "random state restored";
    // A second lookup gathers nothing.
    il.forget();
    // This point lies halfway between corners 1 and 2 along x, both lit by the first lookup, so
    // red is 0.5 * 1 + 0.5 * 2 = 1.5.
    f.cache->lookup(out, f.shader, {1.5f, 2, 1}, il);
    EXPECT_EQ(il.gatherCount(), 0);
    EXPECT_FLOAT_EQ(out.r, 1.5f);
}

TEST(GridLightCache, BeyondTheLastCellUsesTheLowerCornersOnly) {
    CacheFixture f;
    RecordingIlluminator il;
    AColor out;
    // The upper x corner would be 4, past the last cell 3, so only the two y and two z choices at
    // x = 3 remain: four gathers instead of eight.
    f.cache->lookup(out, f.shader, {3.5f, 1, 1}, il);
    for (const auto& g : il.callsOf("gather")) {
        EXPECT_EQ(g.point.x, 3.0f);
    }
    EXPECT_EQ(il.gatherCount(), 4);
}

TEST(GridLightCache, HugeLightIsNotStored) {
    CacheFixture f;
    RecordingIlluminator il;
    // The light is finite but too large to keep, which is a different case from the non-finite
    // light that is stored as black.
    il.setConstantLight({1e20f, 1e20f, 0.0f, 0.0f});
    AColor out;
    f.cache->lookup(out, f.shader, {1, 1, 1}, il);
    // The corner's gather and then the direct light at the point with white.
    ASSERT_EQ(il.gatherCount(), 2);
    EXPECT_EQ(il.callsOf("gather")[1].colour, (AColor{1, 1, 1, 1}));
    EXPECT_EQ(il.callsOf("gather")[1].rayKind & 1u, 0u) << "no longer inside a lookup";
    EXPECT_EQ(out.r, 1e20f);
    // Cell (1, 1, 1) has index 1 + 4 * (1 + 4) = 21. It stays unlit, so the next lookup repeats
    // both gathers.
    EXPECT_FALSE(f.cache->isLit(1 + 4 * (1 + 4)));
    il.forget();
    f.cache->lookup(out, f.shader, {1, 1, 1}, il);
    EXPECT_EQ(il.gatherCount(), 2) << "gathered again";
}

TEST(GridLightCache, ALightThatIsNotFiniteKeepsTheCellBlackReportedOnce) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* what;
        AColor light;
    } cases[] = {
        {"not a number", {1, nan, 1, 1}},
        {"infinite", {inf, 0, 0, 0}},
        {"negative infinity", {0, 0, -inf, 0}},
    };
    // Each case needs its own cache, because the report is made once per cache and a shared one
    // would stay silent after the first case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fluidTesting::LogCapture log;
        CacheFixture f;
        RecordingIlluminator il;
        il.setConstantLight(c.light);
        AColor out;
        f.cache->lookup(out, f.shader, {1, 1, 1}, il);
        // The second point has the same eight corners, so the total stays at eight only if black
        // cells count as lit.
        f.cache->lookup(out, f.shader, {1.5f, 1, 1}, il);
        EXPECT_EQ(out, AColor{});
        EXPECT_TRUE(f.cache->isLit(1 + 4 * (1 + 4)));
        EXPECT_EQ(il.gatherCount(), 8) << "each corner lit once";
        const std::string text = log.text();
        const std::string line =
            "[ERROR] TrnGridLightCache::lookup: a cell's light is not finite; the cell is kept "
            "black\n";
        // This must stop the test on failure: npos + 1 wraps to 0, and the search below would then
        // pass for a message that was never logged.
        ASSERT_NE(text.find(line), std::string::npos);
        EXPECT_EQ(text.find(line, text.find(line) + 1), std::string::npos) << "once";
    }
}

TEST(GridLightCache, ScatteringReductionScalesTheGather) {
    CacheFixture f;
    // With subRed at 1 the gather colour falls to 0.001 and not to 0, which would leave nothing to
    // scale back up.
    f.shader.params.subRed = 1.0f;
    RecordingIlluminator il;
    il.setConstantLight({2, 2, 2, 2});
    AColor out;
    f.cache->lookup(out, f.shader, {1, 1, 1}, il);
    for (const auto& g : il.callsOf("gather")) {
        EXPECT_EQ(g.colour, (AColor{0.001f, 0.001f, 0.001f, 0.001f}));
    }
    // Gathered 2 * 0.001, stored 1000 times that.
    EXPECT_NEAR(out.r, 2.0f, 1e-5f);
    const int64_t e = 1 + 4 * (1 + 4);
    EXPECT_NEAR(f.cache->colors.data[e].r.load(), 2.0f, 1e-5f);
}

TEST(GridLightCache, ClearMakesEveryEntryUnlit) {
    CacheFixture f;
    RecordingIlluminator il;
    AColor out;
    // The point is in the middle of its cell, so all eight corners carry weight and must be lit.
    f.cache->lookup(out, f.shader, {1.5f, 1.5f, 1.5f}, il);
    EXPECT_TRUE(f.cache->isLit(1 + 4 * (1 + 4)));
    f.cache->clear();
    // The grid has 4 * 4 * 4 = 64 entries, so this covers the cells that were never lit as well.
    for (int64_t e = 0; e < 64; ++e) {
        EXPECT_FALSE(f.cache->isLit(e));
    }
    il.forget();
    f.cache->lookup(out, f.shader, {1.5f, 1.5f, 1.5f}, il);
    EXPECT_EQ(il.gatherCount(), 8);
}

// The local subclass makes the protected storeLit callable, so two stores in a row can play the
// two threads in a fixed order.
TEST(GridLightCache, ALitCellKeepsItsFirstLight) {
    // Two threads may light the same cell; the one that stores second must change nothing, not
    // even the channels after the mark.
    struct Cache : VolumeShader::TrnGridLightCacheBasic {
        using TrnGridLightCacheBasic::storeLit;
    } cache;
    VolumeShader shader;
    const int size[3] = {4, 4, 4};
    shader.setGridSize(size);
    ASSERT_TRUE(cache.allocateGridLightCache(shader, size));
    // The index and the point passed to storeLit must name the same cell: (2, 1, 3) gives 2 + 4 *
    // 13 = 54.
    const int64_t e = 2 + 4 * (1 + 4 * 3);
    AColor first{1, 2, 3, 1}, second{7, 8, 9, 1};
    cache.storeLit(e, {2, 1, 3}, shader, first);
    cache.storeLit(e, {2, 1, 3}, shader, second);
    ASSERT_TRUE(cache.isLit(e));
    const LightCacheEntry& entry = cache.colors.data[e];
    EXPECT_EQ(entry.r.load(), 1.0f);
    EXPECT_EQ(entry.g.load(), 2.0f);
    EXPECT_EQ(entry.b.load(), 3.0f);
}

TEST(GridLightCache, AllocationFailureAndUnsizedCache) {
    fluidTesting::LogCapture log(false);
    VolumeShader shader;
    const int size[3] = {100, 100, 100};
    shader.setGridSize(size);
    auto* cache = static_cast<VolumeShader::TrnGridLightCacheBasic*>(shader.lightCache);
    // The grid needs 100 * 100 * 100 = 1000000 entries, far above this limit, so the allocation
    // fails without using up real memory.
    KUtils::vallocTesting::failAbove(1000);
    EXPECT_FALSE(cache->allocateGridLightCache(shader, size));
    KUtils::vallocTesting::reset();
    EXPECT_EQ(log.occurrences("TrnGridLightCacheBasic::allocateGridLightCache: Not enough memory "
                              "for the Volume Light Cache! Requested 1000000\n"),
              1);
    // The cell count, 8e27, does not fit in 64 bits, so this size has to be refused even with the
    // allocation limit lifted.
    const int huge[3] = {2000000000, 2000000000, 2000000000};
    EXPECT_FALSE(cache->allocateGridLightCache(shader, huge));
    // A lookup of a cache that was never sized answers no light and gathers nothing.
    RecordingIlluminator il;
    // Starting from a colour other than black shows that the lookup writes its answer instead of
    // leaving out untouched.
    AColor out{5, 5, 5, 5};
    cache->lookup(out, shader, {1, 1, 1}, il);
    EXPECT_EQ(out, AColor{});
    EXPECT_EQ(il.gatherCount(), 0);
}
