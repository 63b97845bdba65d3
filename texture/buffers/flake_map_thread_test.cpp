// The car-paint flake map's use of a texture buffer, end to end: the factory with a name that
// names no file, texels written and read back in bands on the pool, the level layout, then
// trilinear lookups from several render threads.
#include "core/multi_threaded_for.h"
#include "core/thread_count.h"
#include "core/thread_manager.h"
#include "texture/buffers/bitmap_buffer_factory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace KUtils;

namespace {

// A power of two, so all ten reductions down to 1x1 halve both sides exactly.
constexpr int kSide = 1024;

// The colour depends on the coordinates alone, so two buffers filled in different orders, or by
// different threads, must hold the same texels. Blue ramps from 0 at x = 0 to 1 at x = 96 and
// starts again at x = 97.
void flakeColour(int x, int y, float* c) {
    const uint32_t h = uint32_t(x) * 2654435761u ^ uint32_t(y) * 40503u;
    c[0] = float((h >> 8) & 255) / 255.0f;
    c[1] = float((h >> 16) & 255) / 255.0f;
    c[2] = float(x % 97) / 96.0f;
    c[3] = 1.0f;
}

// Item a fills rows a * 1024 / parts up to (a + 1) * 1024 / parts, so the bands meet without gap
// or overlap: 3 parts give 0..341, 341..682 and 682..1024, each end excluded.
class FillBands : public MultiThreadedFor {
public:
    void processItem(int32_t item, std::atomic<int32_t>*, int32_t, int32_t) override {
        const int y0 = int(int64_t(item) * kSide / parts),
                  y1 = int(int64_t(item + 1) * kSide / parts);
        float c[4];
        for (int y = y0; y < y1; ++y) {
            for (int x = 0; x < kSide; ++x) {
                // The flake map reads a texel before it writes it.
                const TexColor before = buffer->getPixel(unsigned(x), unsigned(y));
                // Written texels have alpha 1, so this catches both a buffer that does not start
                // at zero and a texel visited twice.
                if (before[0] != 0.0f || before[3] != 0.0f) {
                    dirty.store(true);
                }
                flakeColour(x, y, c);
                buffer->setPixel(unsigned(x), unsigned(y), c);
            }
        }
    }
    MipMapBmpFloatBuf* buffer = nullptr;
    int parts = 1;
    std::atomic<bool> dirty{false};
};

// Scatters lookups over about -3..7 by -5..5, well outside the unit square. The int products hold
// for the indices used here: 11999 * 104729 is 1256643271, below 2^31.
TexUV pointOf(int i) {
    return {float((i * 7919) % 10007) / 1000.0f - 3.0f,
            float((i * 104729) % 10009) / 997.0f - 5.0f};
}
// Each side runs through twelve powers of two, from 0.8 and 0.6 down to 1/2048 of that, so the
// lookups call for fine and coarse levels in mixed order.
TexUV footprintOf(int i) {
    return {std::ldexp(1.0f, -(i % 12)) * 0.8f, std::ldexp(1.0f, -((i / 12) % 12)) * 0.6f};
}

} // namespace

TEST(FlakeMap, FactoryFillLayOutAndLookUpFromRenderThreads) {
    char folder[] = "/tmp/kova_flakes_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string name = std::string(folder) + "/test.bmp"; // no such file
    // Declared before the buffers, so it is destroyed after them.
    std::unique_ptr<ThreadManager, void (*)(ThreadManager*)> manager(createThreadManager(),
                                                                     deleteThreadManager);
    BitmapBufferParams params;
    params.threadManager = manager.get();
    std::unique_ptr<MipMapBmpFloatBuf> buffer(createBitmapBuffer(name.c_str(), params));
    buffer->setSize(kSide, kSide);
    FillBands fill;
    fill.buffer = buffer.get();
    fill.parts = getNumThreads();
    MultiThreadedFor::run(&fill, manager.get(), fill.parts, fill.parts, nullptr, 0);
    EXPECT_FALSE(fill.dirty.load());
    buffer->buildMipmaps(1);
    EXPECT_EQ(buffer->getNumLevels(), 11);

    // The same texels written by one thread.
    std::unique_ptr<MipMapBmpFloatBuf> serial(createBitmapBuffer(nullptr, params));
    serial->setSize(kSide, kSide);
    float c[4];
    for (int y = 0; y < kSide; ++y) {
        for (int x = 0; x < kSide; ++x) {
            flakeColour(x, y, c);
            serial->setPixel(unsigned(x), unsigned(y), c);
        }
    }
    serial->buildMipmaps(1);
    float lo[4], hi[4], slo[4], shi[4];
    buffer->getMinMax(lo, hi);
    serial->getMinMax(slo, shi);
    // Compares the four floats bit for bit: concurrent setPixel calls must not lose a widening of
    // the range.
    EXPECT_EQ(std::memcmp(lo, slo, 16), 0);
    EXPECT_EQ(std::memcmp(hi, shi, 16), 0);

    constexpr int kLookups = 4000, kThreads = 8;
    std::vector<TexColor> results(kLookups * kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLookups; ++i) {
                // 12000 is a multiple of 8, so k keeps the remainder t: threads never share an
                // index, and each repeats its own after 1500 steps.
                const int k = (i * kThreads + t) % (kLookups * 3);
                // Each thread writes only its own slice of 4000 results, so the vector needs no
                // lock.
                results[size_t(t * kLookups + i)] =
                    buffer->lookupTrilinear(pointOf(k), footprintOf(k), 1);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kLookups; ++i) {
            const int k = (i * kThreads + t) % (kLookups * 3);
            const TexColor expected = serial->lookupTrilinear(pointOf(k), footprintOf(k), 1);
            const TexColor& got = results[size_t(t * kLookups + i)];
            ASSERT_EQ(std::memcmp(got.rgba, expected.rgba, 16), 0) << t << " " << i;
        }
    }
    // Level 0 and every level the lookups built.
    EXPECT_GE(buffer->memUsage(), int64_t(kSide) * kSide * 4);
    // At 4 bytes a texel the full chain is 1398101 texels or 5592404 bytes, just under a third
    // more than level 0.
    EXPECT_LE(buffer->memUsage(), int64_t(kSide) * kSide * 4 * 4 / 3 + 64);
    rmdir(folder);
}
