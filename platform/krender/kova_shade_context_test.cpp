/*
 * Fills a core context with chosen fields, wraps it, and checks that each value read through the
 * host-side pointer matches the row's expectation.
 */
#include "platform/krender/kova_shade_context.h"

#include "platform/kova/render/kova_context.h"

#include <gtest/gtest.h>

namespace {

using namespace KUtils;

// In the third row 0x100 falls outside the 0x1F mask, leaving 0x10. The fourth sets all five kind
// bits, so 0x1F | 0x40 reads as 0x1F and counts as GI with offset 1; its serial 0 becomes key 1,
// and the extra context flag 1 does not hide the bypass flag.
TEST(KovaShadeContextValues, ReadFromTheWrappedContext) {
    const struct {
        uint64_t rayFlags;
        int depth;
        uint32_t contextFlags, serial, threadData;
        int typeBits;
        bool caching;
        int offset;
        uint32_t key;
    } cases[] = {
        {kRayCamera, 0, 0, 7, 0, 0x1, true, 0, 7},
        {kRayGI, 3, 0, 9, 2, 0x10, true, 1, 9},
        {kRayGI | 0x100, 2, kContextBypassCaches, 12, 5, 0x10, false, 1, 12},
        {0x1F | 0x40, 8, kContextBypassCaches | 1, 0, 1, 0x1F, false, 1, 1},
        {0x4, 1, 1, 3, 0, 0x4, true, 0, 3},
    };
    for (const auto& c : cases) {
        KovaContext ctx;
        ctx.rayFlags = c.rayFlags;
        ctx.rayDepth = c.depth;
        ctx.contextFlags = c.contextFlags;
        ctx.raySerial = c.serial;
        ctx.threadDataIndex = c.threadData;
        // The wrapper keeps a reference, so ctx has to outlive it.
        KovaShadeContext sc(ctx);
        ShadeContext* host = &sc;
        EXPECT_EQ(host->ClassID(), kKovaShadeContextClassId);
        auto* access = dynamic_cast<KovaShadeContextAccess*>(host);
        ASSERT_TRUE(access);
        EXPECT_EQ(access->threadIndex(), int(c.threadData));
        EXPECT_EQ(access->rayDepth(), c.depth);
        EXPECT_EQ(access->rayTypeBits(), c.typeBits) << c.rayFlags;
        EXPECT_EQ(access->cachingAllowed(), c.caching) << c.contextFlags;
        EXPECT_EQ(access->cacheEntryOffset(), c.offset) << c.rayFlags;
        EXPECT_EQ(access->sampleKey(), c.key);
    }
}

} // namespace
