/*
 * Checks which pixel type createReduced picks for a given image, what the copied texels hold,
 * which settings travel with them, and what happens to managers and memory. The choice depends on
 * the texels as well as the type, so the helpers build small images where a single texel can break
 * greyness or opacity. createReduced hands back a raw pointer that the caller owns, or null when
 * there is no reduction, so each result goes straight into a unique_ptr.
 */
#include "texture/buffers/mip_map_buffer.h"

#include "core/exception_msg.h"
#include "core/thread_manager.h"
#include "platform/kova/valloc.h"
#include "platform/kova/valloc_testing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

using namespace KUtils;

namespace {

// A refused reduction becomes the text null, so it fits the same table as the class names.
std::string nameOf(MipMapBmpFloatBuf* b) {
    if (!b) {
        return "null";
    }
    char text[64] = {};
    return b->getClassName(text, 64);
}

// A 3 x 2 buffer of one colour, with texel (2, 1) replaced by `other` when given.
template <class T>
std::unique_ptr<MipMapBmpBuf<T>> filled(const float* c, const float* other = nullptr) {
    auto b = std::make_unique<MipMapBmpBuf<T>>(nullptr, nullptr);
    b->setSize(3, 2);
    for (unsigned y = 0; y < 2; ++y) {
        for (unsigned x = 0; x < 3; ++x) {
            // The odd texel sits in the last place, so a scan that stops before the end would miss
            // it.
            b->setPixel(x, y, other && x == 2 && y == 1 ? other : c);
        }
    }
    return b;
}

template <class T>
std::string reduced(const float* c, const float* other, int maya) {
    auto b = filled<T>(c, other);
    std::unique_ptr<MipMapBmpFloatBuf> r(b->createReduced(maya));
    return nameOf(r.get());
}

} // namespace

TEST(CreateReduced, SelectionTable) {
    // An opaque grey image reduces to one channel. An opaque coloured one only drops its alpha,
    // and only for the 8-bit types that have one, so AColorBmp gives null there. One translucent
    // texel rules out any reduction of a type with alpha. The flag picks the Maya variant for
    // sources with alpha; the 24-bit sources stay in their own family.
    const float grey[4] = {0.5f, 0.5f, 0.5f, 1}, colour[4] = {0.5f, 0.25f, 0.5f, 1};
    const float translucent[4] = {0.5f, 0.5f, 0.5f, 0.5f};
    const struct {
        std::string got;
        const char* expected;
    } cases[] = {
        {reduced<AColorBmp>(grey, nullptr, 0), "MipMapBmpBuf<MonoFPBmp>"},
        {reduced<AColorBmp>(grey, nullptr, 1), "MipMapBmpBuf<MonoFPBmpMaya>"},
        {reduced<AColorBmp>(grey, translucent, 0), "null"},
        {reduced<AColorBmp>(grey, colour, 0), "null"},
        {reduced<HalfBmp>(grey, nullptr, 0), "MipMapBmpBuf<MonoHalfBmp>"},
        {reduced<HalfBmp>(grey, nullptr, 1), "MipMapBmpBuf<MonoHalfBmpMaya>"},
        {reduced<RGB32Bmp>(grey, nullptr, 0), "MipMapBmpBuf<MonoU8Bmp>"},
        {reduced<RGB32Bmp>(grey, nullptr, 1), "MipMapBmpBuf<MonoU8BmpMaya>"},
        {reduced<RGB32Bmp>(grey, colour, 0), "MipMapBmpBuf<RGB24Bmp>"},
        {reduced<RGB32Bmp>(grey, colour, 1), "MipMapBmpBuf<RGB24BmpMaya>"},
        {reduced<RGB32Bmp>(grey, translucent, 0), "null"},
        {reduced<RGB32BmpSigned>(grey, nullptr, 0), "MipMapBmpBuf<MonoS8Bmp>"},
        {reduced<RGB32BmpSigned>(grey, nullptr, 1), "MipMapBmpBuf<MonoS8BmpMaya>"},
        {reduced<RGB32BmpSigned>(grey, colour, 0), "MipMapBmpBuf<RGB24BmpSigned>"},
        {reduced<RGB32BmpSigned>(grey, colour, 1), "MipMapBmpBuf<RGB24BmpMayaSigned>"},
        {reduced<RGB24Bmp>(grey, nullptr, 1), "MipMapBmpBuf<MonoU8Bmp>"}, // the flag is ignored
        {reduced<RGB24BmpMaya>(grey, nullptr, 0), "MipMapBmpBuf<MonoU8BmpMaya>"},
        {reduced<RGB24BmpSigned>(grey, nullptr, 1), "MipMapBmpBuf<MonoS8Bmp>"},
        {reduced<RGB24BmpMayaSigned>(grey, nullptr, 0), "MipMapBmpBuf<MonoS8BmpMaya>"},
        {reduced<RGB24Bmp>(grey, colour, 0), "null"},
        {reduced<RGB64Bmp>(grey, nullptr, 0), "null"},
        {reduced<RGB64BmpSigned>(grey, nullptr, 0), "null"},
        {reduced<RGBE32Bmp<0>>(grey, nullptr, 0), "null"},
        {reduced<MonoU8Bmp>(grey, nullptr, 0), "null"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.got, c.expected);
    }
    MipMapBmpBuf<RGB32Bmp> empty(nullptr, nullptr);
    EXPECT_EQ(empty.createReduced(0), nullptr);
    // A tiled buffer gives null as well; the copy code takes in-memory sources only.
    MipMapTIFBuf<RGB32Bmp> tiled(BitmapBufferParams{});
    EXPECT_EQ(tiled.createReduced(0), nullptr);
}

TEST(CreateReduced, Conversions) {
    // RGB32Bmp grey and opaque: white gives 255.
    MipMapBmpBuf<RGB32Bmp> white(nullptr, nullptr);
    white.setSize(1, 1);
    // The sum 765 * 256 / 765 is 256, one past the largest code, so the conversion caps it at 255.
    white.level0Image->setPixel(0, 0, 0xffffffffu);
    std::unique_ptr<MipMapBmpFloatBuf> w(white.createReduced(0));
    EXPECT_EQ(dynamic_cast<MipMapBmpBuf<MonoU8Bmp>*>(w.get())->level0Image->texelPtr(0, 0)->c[0],
              255);
    // RGB32Bmp opaque colour: the same codes in RGB24Bmp.
    MipMapBmpBuf<RGB32Bmp> colour(nullptr, nullptr);
    colour.setSize(1, 1);
    // Red and blue are 0x0a and green is 0x0b. One code of difference makes the image coloured, so
    // it keeps three channels, and the trip through floats must give back the same codes.
    colour.level0Image->setPixel(0, 0, 0xff0a0b0au);
    std::unique_ptr<MipMapBmpFloatBuf> c(colour.createReduced(0));
    const RGB24Bmp* t = dynamic_cast<MipMapBmpBuf<RGB24Bmp>*>(c.get())->level0Image->texelPtr(0, 0);
    EXPECT_EQ(t->c[0], 0x0a);
    EXPECT_EQ(t->c[1], 0x0b);
    EXPECT_EQ(t->c[2], 0x0a);
    // Signed: (-1, -1, -1) gives -2 and (5, 5, 5) 5 in MonoS8Bmp; (-1, 0, 1) gives (-2, 0, 1).
    MipMapBmpBuf<RGB32BmpSigned> s(nullptr, nullptr);
    s.setSize(2, 1);
    *s.level0Image->texelPtr(0, 0) = RGB32BmpSigned{{-1, -1, -1, 127}};
    *s.level0Image->texelPtr(1, 0) = RGB32BmpSigned{{5, 5, 5, 127}};
    std::unique_ptr<MipMapBmpFloatBuf> sm(s.createReduced(0));
    auto* mono = dynamic_cast<MipMapBmpBuf<MonoS8Bmp>*>(sm.get());
    ASSERT_NE(mono, nullptr);
    // The signed mean is floored: -3 * 128 / 381 is about -1.008 and gives -2, while 15 * 128 /
    // 381 is about 5.04 and gives 5.
    EXPECT_EQ(mono->level0Image->texelPtr(0, 0)->c[0], -2);
    EXPECT_EQ(mono->level0Image->texelPtr(1, 0)->c[0], 5);
    *s.level0Image->texelPtr(0, 0) = RGB32BmpSigned{{1, 0, -1, 127}}; // B, G, R
    // The texel was changed in place after the first reduction, and the result is now
    // three-channel, so the texels are examined again on each call. Index 0 below is the source's
    // c[2], as the channel order turns round.
    std::unique_ptr<MipMapBmpFloatBuf> sc(s.createReduced(0));
    const RGB24BmpSigned* u =
        dynamic_cast<MipMapBmpBuf<RGB24BmpSigned>*>(sc.get())->level0Image->texelPtr(0, 0);
    EXPECT_EQ(u->c[0], -2); // R
    EXPECT_EQ(u->c[1], 0);
    EXPECT_EQ(u->c[2], 1);
    // AColorBmp grey: 0.5.
    const float half[4] = {0.5f, 0.5f, 0.5f, 1};
    auto fp = filled<AColorBmp>(half);
    // The mean is 1.5 * 0.33333334, which rounds to exactly 0.5 in float.
    std::unique_ptr<MipMapBmpFloatBuf> m(fp->createReduced(0));
    EXPECT_EQ(dynamic_cast<MipMapBmpBuf<MonoFPBmp>*>(m.get())->level0Image->texelPtr(1, 1)->c[0],
              0.5f);
}

TEST(CreateReduced, TheCopyTakesOverSettingsAndRange) {
    MipMapBmpBuf<RGB32Bmp> b(nullptr, nullptr);
    b.setSize(5, 3);
    for (unsigned y = 0; y < 3; ++y) {
        for (unsigned x = 0; x < 5; ++x) {
            const float v = 0.2f + 0.15f * float(x);
            const float c[4] = {v, v, v, 1};
            b.setPixel(x, y, c);
        }
    }
    // These values differ from the constructor's defaults where the tests show them, so a setting
    // that was not copied would be noticed. firstUsableLevel and the built levels belong to the
    // source alone: the copy starts again at -1 with one level.
    b.setInterpolation(2);
    b.setFilterKind(1);
    b.setFilterParams({0.5f, 3.0f, 8.0f, 1});
    b.unitFactor = 2.0f;
    b.firstUsableLevel = 3;
    b.window.useWindows = 1;
    b.buildMipmaps(1);
    std::unique_ptr<MipMapBmpFloatBuf> r(b.createReduced(0));
    auto* m = dynamic_cast<MipMapBmpBuf<MonoU8Bmp>*>(r.get());
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->getWidth(), 5);
    EXPECT_EQ(m->getHeight(), 3);
    EXPECT_EQ(m->interpolation, 2);
    EXPECT_EQ(m->filterKind, 1);
    EXPECT_EQ(m->filterParams.gaussAlpha, 3.0f);
    EXPECT_EQ(m->unitFactor, 2.0f);
    EXPECT_EQ(m->window.useWindows, 1);
    EXPECT_EQ(m->firstUsableLevel, -1);
    EXPECT_EQ(m->gaussTableReady.load(), 0);
    EXPECT_EQ(m->getNumLevels(), 1);
    float lo[4], hi[4];
    m->level0Image->getMinMax(lo, hi);
    // The copy's range is fed from the source's low and high ends, not measured again from its own
    // texels.
    EXPECT_EQ(lo[0], 0.2f);
    EXPECT_FLOAT_EQ(hi[0], 0.8f);
    for (unsigned y = 0; y < 3; ++y) {
        // For x = 4 the source code is 204, and 612 * 256 / 765 = 204.8 truncates back to 204.
        EXPECT_EQ(m->level0Image->texelPtr(4, y)->c[0], b.level0Image->texelPtr(4, y)->c[0]);
    }
}

TEST(CreateReduced, ThreadManagerRuleAndFailures) {
    MipMapBmpBuf<RGB24Bmp> shared(nullptr, nullptr);
    shared.setSize(2, 2);
    EXPECT_EQ(shared.checkIfMonochrome(), 1); // the scan takes the type's shared manager
    ASSERT_EQ(shared.threadManager.load(), (MipMapBuffer<RGB24Bmp, 0>::getThreadManager()));
    // The source's manager is shared by its own type, so the copy is built without one and takes
    // the MonoU8Bmp manager when it starts its copy job. A manager supplied by the caller, as with
    // own below, is handed on instead.
    std::unique_ptr<MipMapBmpFloatBuf> a(shared.createReduced(0));
    auto* ma = dynamic_cast<MipMapBmpBuf<MonoU8Bmp>*>(a.get());
    ASSERT_NE(ma, nullptr);
    EXPECT_EQ(ma->threadManager.load(), (MipMapBuffer<MonoU8Bmp, 0>::getThreadManager()));

    ThreadManager* own = createThreadManager();
    {
        MipMapBmpBuf<RGB24Bmp> mine(own, nullptr);
        mine.setSize(2, 2);
        std::unique_ptr<MipMapBmpFloatBuf> r(mine.createReduced(0));
        EXPECT_EQ(dynamic_cast<MipMapBmpBuf<MonoU8Bmp>*>(r.get())->threadManager.load(), own);

        // A copy that throws (the target's storage) frees its target; the tag stays balanced.
        MipMapBmpBuf<RGB24Bmp> big(own, nullptr);
        big.setSize(64, 64);
        // Warm the pool and the converter first: their allocations stay for the process.
        std::unique_ptr<MipMapBmpFloatBuf> warm(big.createReduced(0));
        ASSERT_NE(warm, nullptr);
        warm.reset();
        uint64_t before = 0, after = 1;
        // The two variables start out different, so the comparison fails if the tag is never read.
        // The copy sets a tag of its own and must restore it even when it throws.
        vallocGetTag(&before);
        // The warm copy's pool threads may still be letting go of their records.
        auto live = vallocTesting::figures().liveBlocks;
        // Waits until the count is unchanged for five looks in a row, 2 ms apart, and gives up
        // after 500. A record released after live was taken would lower the count for good, and
        // the final comparison could then never match.
        for (int i = 0, steady = 0; i < 500 && steady < 5; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            const auto now = vallocTesting::figures().liveBlocks;
            steady = now == live ? steady + 1 : 0;
            live = now;
        }
        // One byte per texel makes 4096 bytes, just above the limit of 4095, so the smaller target
        // object is already there when its storage fails.
        vallocTesting::failAbove(64 * 64 - 1); // the 64 x 64 mono level 0, not the objects
        bool threw = false;
        try {
            std::unique_ptr<MipMapBmpFloatBuf> x(big.createReduced(0));
        } catch (const ExceptionMsg&) {
            threw = true;
        }
        vallocTesting::reset();
        EXPECT_TRUE(threw);
        vallocGetTag(&after);
        EXPECT_EQ(after, before);
        // Pool threads let go of their own records after the caller is released; give them a
        // moment (bounded) before counting.
        for (int i = 0; i < 500 && vallocTesting::figures().liveBlocks != live; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Equal counts show that unwinding freed the half-made target, which a unique_ptr holds
        // during the copy.
        EXPECT_EQ(vallocTesting::figures().liveBlocks, live);
    }
    deleteThreadManager(own);
}
