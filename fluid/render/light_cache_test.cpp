/*
 * Checks on a single thread which arrays the cache allocates, how it recovers from a failed
 * allocation, and what a lookup stores and returns. Most lookup tests run on a CachedGrid, whose
 * light counts its calls, so an unchanged count proves that a second lookup gathered nothing. An
 * illuminator is bound to a context and volume before its first lookup, and the tests that collect
 * shares release them at the end. Cell 37, the first corner of the usual test point, is where
 * stored records and elements are inspected.
 */
#include "fluid/render/light_cache.h"

#include "fluid/render/illuminator_kova.h"
#include "fluid/render/synthetic_volume.h"
#include "fluid/render/testing/cached_grid.h"
#include "fluid/render/volume_shading.h"
#include "fluid/util/testing/log_capture.h"
#include "platform/kova/render/render_channel_list.h"
#include "platform/kova/render/trace_scene.h"
#include "platform/kova/valloc_testing.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <memory>
#include <string>

namespace {

using namespace TrnRender;
using renderTesting::CachedGrid;

TEST(GridLightCacheKova, ArraysFollowTheRenderChannels) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, int>> channels;
        // The flags follow the order of the cache's element arrays, not the order in which the
        // channels are added.
        bool elements[4]; // aliases 105, 112, 108, 110
        bool lightSelect;
    } cases[] = {
        {"no channels", {}, {false, false, false, false}, false},
        {"diffuse filter and GI",
         {{"diffuse", 105}, {"gi", 110}},
         {true, false, false, true},
         false},
        {"reflection and lighting",
         {{"reflect", 112}, {"lighting", 108}},
         {false, true, true, false},
         false},
        {"a light-select channel by alias", {{"sel", 163}}, {false, false, false, false}, true},
        {"a light-select channel by name",
         {{"lightselect", 0}},
         {false, false, false, false},
         true},
        {"lighting with light select",
         {{"lighting", 108}, {"KovaLightSelect", 0}},
         {false, false, true, false},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KUtils::TraceScene scene;
        KUtils::KovaRenderer core(scene);
        KUtils::RenderChannelTable table;
        for (const auto& [name, alias] : c.channels) {
            table.add(name, alias);
        }
        core.channels = &table;
        TrnVolume::VolumeShader shader;
        TrnGridLightCacheKova cache(&core);
        // Three different sides tell the axes apart: the product is 60 cells, and the lock count
        // must equal the last side, 5.
        const int size[3] = {4, 3, 5};
        ASSERT_TRUE(cache.allocateGridLightCache(shader, size));
        EXPECT_EQ(cache.cells(), 60);
        EXPECT_EQ(cache.colors.count, 60);
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(cache.hasElement(k), c.elements[k]) << k;
        }
        EXPECT_EQ(cache.hasLightSelect(), c.lightSelect);
        // Element arrays are written under the slices' locks as the records are.
        const bool any =
            c.lightSelect || c.elements[0] || c.elements[1] || c.elements[2] || c.elements[3];
        EXPECT_EQ(cache.sliceLocks(), any ? 5 : 0);
        cache.clear();
        EXPECT_FALSE(cache.isLit(7));
    }
}

TEST(GridLightCacheKova, AllocationFailureIsReported) {
    fluidTesting::LogCapture log;
    KUtils::TraceScene scene;
    KUtils::KovaRenderer core(scene);
    KUtils::RenderChannelTable table;
    table.add("gi", 110);
    core.channels = &table;
    TrnVolume::VolumeShader shader;
    TrnGridLightCacheKova cache(&core);
    const int size[3] = {10, 10, 10};
    KUtils::vallocTesting::failAfter(1); // the light array, then the element array fails
    EXPECT_FALSE(cache.allocateGridLightCache(shader, size));
    KUtils::vallocTesting::reset();
    // The cell count is printed from a double without decimals, so 10 by 10 by 10 appears as 1000.
    EXPECT_NE(log.text().find("TrnGridLightCacheKova::allocateGridLightCache: Not enough memory "
                              "for the Volume Light Cache! Requested 1000\n"),
              std::string::npos);
    // Index 3 is the array for alias 110, the one whose allocation failed.
    EXPECT_FALSE(cache.hasElement(3));
    // A failed attempt must leave the object fit for another one.
    EXPECT_TRUE(cache.allocateGridLightCache(shader, size));
}

TEST(GridLightCacheKova, TheVolumeMakesItAndItsSeedIsTheCoreCellSeed) {
    // The volume hands out a cache that the caller deletes, and the renderer's seed function must
    // agree with the core's, or the same cell would be lit with different random numbers.
    VolumeShaderKova v;
    TrnVolume::VolumeShader::ITrnGridLightCache* cache = v.newGridLightCache();
    EXPECT_NE(dynamic_cast<TrnGridLightCacheKova*>(cache), nullptr);
    delete cache;
    for (uint32_t n : {0u, 1u, 77u, 4096u, 123457u}) {
        EXPECT_EQ(lightCacheCellSeed(n),
                  TrnVolume::VolumeShader::TrnGridLightCacheBasic::cellSeed(int64_t(n)));
    }
}

TEST(GridLightCacheKova, LookupKeepsEachCellsSharesAndElements) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, int>> channels;
        // Bit 0x20 asks for the result slot of alias 112.
        uint32_t elementBits;
        bool shares, element112;
    } cases[] = {
        {"light select", {{"ls", KUtils::kLightSelectAlias}}, 0, true, false},
        {"the reflection element, asked", {{"reflect", 112}}, 0x20, false, true},
        {"the reflection element, not asked", {{"reflect", 112}}, 0, false, false},
        {"both", {{"ls", KUtils::kLightSelectAlias}, {"reflect", 112}}, 0x20, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CachedGrid g(c.channels);
        // Each stored value is therefore the gathered one times 2.
        g.volume.params.subRed = 0.5f; // a = 0.5
        IlluminatorKova il;
        il.bind(&g.ctx, &g.volume, nullptr);
        il.rayKind |= kIllumOwnPrimitive; // the scatter switch: a light sum to keep
        il.elementBits = c.elementBits;
        // The point lies between cells 1 and 2 in x and in y, so several corners contribute to the
        // blend.
        const TrnVolume::Vector p{1.25f, 1.5f, 2.0f};
        TrnVolume::AColor first, again;
        g.cache.lookup(first, g.volume, p, il);
        // Taken after the first lookup has lit the corners; the second lookup must leave it
        // unchanged.
        const int calls = g.light.calls;
        EXPECT_GT(calls, 0);
        EXPECT_TRUE(il.lightingFromCache);
        // The lookup flag was clear before the call, so it must be clear again afterwards.
        EXPECT_EQ(il.rayKind & TrnVolume::kRayKindLookup, 0u);
        ASSERT_GT(first.r, 0.0f);
        const LightSelectSet sharesFirst = il.cacheLightSelect;
        // Read now, because the slot is overwritten before the second lookup.
        const float light112 = il.result(0x20).r;
        // The second lookup takes every corner from the cache; element slots not asked for are
        // left alone.
        il.result(0x20) = {7, 7, 7, 7};
        g.cache.lookup(again, g.volume, p, il);
        EXPECT_EQ(g.light.calls, calls);
        EXPECT_EQ(again.r, first.r);
        // Mask 0x4 is bit 2, so the share's colour starts at float 2 * 4 = 8.
        EXPECT_EQ(il.cacheLightSelect.mask, c.shares ? 0x4u : 0u);
        if (c.shares) {
            ASSERT_NE(il.cacheLightSelect.colours, nullptr);
            // One light: its share is the whole cached light.
            EXPECT_FLOAT_EQ(il.cacheLightSelect.colours[8], first.r);
            EXPECT_FLOAT_EQ(il.cacheLightSelect.colours[9], first.g);
            EXPECT_EQ(sharesFirst.mask, 0x4u);
            // The sum is 1 + 4 + 32 = 37, using rows of 4 cells and slices of 16.
            const int64_t corner = 1 + 1 * 4 + 2 * 16; // the point's first corner
            ASSERT_NE(g.cache.lightSelectRecord(corner), nullptr);
            EXPECT_EQ(g.cache.lightSelectRecord(corner)->mask, 0x4u);
        }
        if (c.element112) {
            // The light sum divided by a, as the cells keep it, weighed over the corners.
            EXPECT_GT(light112, 0.0f);
            EXPECT_EQ(il.result(0x20).r, light112);
            const float* cell = g.cache.element(1, 1 + 1 * 4 + 2 * 16);
            ASSERT_NE(cell, nullptr);
            EXPECT_GT(cell[0], 0.0f);
        } else {
            // In the cases that come here no element is asked for and the second lookup lights no
            // cell, so nothing touches the 7 placed in the slot.
            EXPECT_EQ(il.result(0x20).r, c.elementBits ? 0.0f : 7.0f);
            EXPECT_EQ(light112, 0.0f) << "the lit cells' elements are cleared in the illuminator";
        }
        il.releaseLightSelect();
    }
}

// One NaN in the red of the light must blacken everything kept for the cell: light, shares and
// elements. The green and blue of 1 must not survive on their own.
TEST(GridLightCacheKova, ACellWhoseLightIsNotFiniteKeepsNoSharesAndNoElements) {
    CachedGrid g({{"ls", KUtils::kLightSelectAlias}, {"reflect", 112}});
    g.light.colour = {std::numeric_limits<float>::quiet_NaN(), 1, 1};
    fluidTesting::LogCapture log;
    IlluminatorKova il;
    il.bind(&g.ctx, &g.volume, nullptr);
    il.rayKind |= kIllumOwnPrimitive;
    il.elementBits = 0x20;
    TrnVolume::AColor out;
    g.cache.lookup(out, g.volume, {1.25f, 1.5f, 2.0f}, il);
    EXPECT_EQ(out, TrnVolume::AColor{});
    EXPECT_EQ(il.cacheLightSelect.mask, 0u);
    EXPECT_EQ(il.result(0x20), TrnVolume::AColor{});
    const int64_t corner = 1 + 1 * 4 + 2 * 16;
    // A blackened cell still counts as lit, so later lookups do not gather it again.
    EXPECT_TRUE(g.cache.isLit(corner));
    ASSERT_NE(g.cache.lightSelectRecord(corner), nullptr);
    EXPECT_EQ(g.cache.lightSelectRecord(corner)->mask, 0u);
    const float* cell = g.cache.element(1, corner);
    ASSERT_NE(cell, nullptr);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(cell[i], 0.0f) << i;
    }
    const std::string line = "a cell's light is not finite; the cell is kept black";
    const std::string text = log.text();
    ASSERT_NE(text.find(line), std::string::npos);
    // The search resumes one character past the first hit. Several corners went bad in this
    // lookup, yet the message may appear a single time.
    EXPECT_EQ(text.find(line, text.find(line) + 1), std::string::npos) << "once";
    il.releaseLightSelect();
}

// With no channels there are no slice locks, so the lookup must hand over to the base class and
// match a separate basic cache.
TEST(GridLightCacheKova, WithoutElementsOrSharesTheLookupIsTheBasicOne) {
    CachedGrid g({});
    TrnVolume::VolumeShader::TrnGridLightCacheBasic basic;
    ASSERT_TRUE(basic.allocateGridLightCache(g.volume, g.volume.gridSize));
    // The second point has y = 3.0, on the last of the four rows, which brings in the grid's edge.
    for (const TrnVolume::Vector& p :
         {TrnVolume::Vector{1.25f, 1.5f, 2.0f}, TrnVolume::Vector{0.1f, 3.0f, 2.9f}}) {
        // Each cache gets its own illuminator, so state left by one lookup cannot affect the
        // other.
        IlluminatorKova a, b;
        a.bind(&g.ctx, &g.volume, nullptr);
        b.bind(&g.ctx, &g.volume, nullptr);
        TrnVolume::AColor viaKova, viaBasic;
        g.cache.lookup(viaKova, g.volume, p, a);
        basic.lookup(viaBasic, g.volume, p, b);
        // Comparing bytes is stricter than comparing floats: even 0 and -0 would count as
        // different.
        EXPECT_EQ(std::memcmp(&viaKova, &viaBasic, sizeof viaKova), 0);
    }
}

} // namespace
