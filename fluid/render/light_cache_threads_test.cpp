/*
 * Fills the same grid with one thread and with eight, and requires every cell's light, share and
 * element to match bit for bit. Each thread has its own context and illuminator and shares only
 * the grid and its cache, so a difference would point to the cell seeding or the slice locking.
 * The cells are copied out after all threads have joined.
 */
#include "fluid/render/illuminator_kova.h"
#include "fluid/render/light_cache.h"
#include "fluid/render/testing/cached_grid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using namespace TrnRender;
using renderTesting::CachedGrid;

struct CellState {
    float light[3];
    uint64_t mask;
    float share[3];
    float element[4];
};

// Every cell of the grid looked up by `threads` threads at once, each in an order of its own;
// answers what the cache holds per cell.
std::vector<CellState> fill(int threads) {
    CachedGrid g({{"ls", KUtils::kLightSelectAlias}, {"reflect", 112}});
    const int n = g.volume.gridSize[0];
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            KUtils::KovaThreadData thread{uint32_t(t), uint32_t(t)};
            KUtils::KovaContext ctx;
            ctx.init(&thread, &g.core);
            ctx.rayFlags = KUtils::kRayCamera;
            ctx.rayDir = {0, 0, 1};
            // Bit 2 is the channel whose share is copied out below, from floats 8 to 10.
            ctx.enabledChannelMask = 0x4;
            IlluminatorKova il;
            il.bind(&ctx, &g.volume, nullptr);
            il.rayKind |= kIllumOwnPrimitive;
            il.elementBits = 0x20;
            for (int k = 0; k < n * n * n; ++k) {
                // With n = 4, steps of 7 modulo 64 reach each cell once, as 7 and 64 share no
                // factor. Thread 0 starts at cell 0 and thread 1 at cell 13.
                const int e = (k * 7 + t * 13) % (n * n * n);
                const TrnVolume::Vector p{float(e % n), float((e / n) % n), float(e / (n * n))};
                TrnVolume::AColor out;
                g.cache.lookup(out, g.volume, p, il);
            }
            il.releaseLightSelect();
        });
    }
    for (std::thread& th : pool) {
        th.join();
    }
    std::vector<CellState> cells;
    for (int64_t e = 0; e < g.cache.cells(); ++e) {
        CellState s{};
        s.light[0] = g.cache.colors.data[e].r.load();
        s.light[1] = g.cache.colors.data[e].g.load();
        s.light[2] = g.cache.colors.data[e].b.load();
        const LightSelectRecord* r = g.cache.lightSelectRecord(e);
        s.mask = r->mask;
        // Without the mask bit the share stays zero, so leftover colours cannot cause a false
        // difference.
        if (r->colours && (r->mask & 0x4)) {
            std::copy(r->colours + 8, r->colours + 11, s.share);
        }
        std::copy(g.cache.element(1, e), g.cache.element(1, e) + 4, s.element);
        cells.push_back(s);
    }
    return cells;
}

TEST(GridLightCacheKovaThreads, CellsSharesAndElementsAreTheSameAtAnyThreadCount) {
    const std::vector<CellState> one = fill(1);
    const std::vector<CellState> eight = fill(8);
    ASSERT_EQ(one.size(), eight.size());
    int lit = 0;
    for (size_t e = 0; e < one.size(); ++e) {
        EXPECT_EQ(std::memcmp(&one[e], &eight[e], sizeof(CellState)), 0) << "cell " << e;
        lit += one[e].light[0] > 0.0f ? 1 : 0;
    }
    EXPECT_EQ(lit, int(one.size())) << "every cell lit";
}

} // namespace
