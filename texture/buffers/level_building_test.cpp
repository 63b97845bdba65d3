/*
 * Tests how reduced levels are laid out, built on demand and filled, and the Gaussian table made
 * along with them. In most tests a buffer gets its size, then its texels, then buildMipmaps(1),
 * which only lays the levels out; ensureLevel then builds up to the level asked for, each from the
 * one above. A Recorder registered as the global observer notes locks, levels and kernels. Later
 * tests cover builds from inside a pool job and after a failed allocation.
 */
#include "texture/buffers/level_building.h"

#include "core/exception_msg.h"
#include "core/thread_manager.h"
#include "platform/kova/valloc.h"
#include "platform/kova/valloc_testing.h"
#include "texture/buffers/mip_map_buffer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

using namespace KUtils;

namespace {

// Records the kernels and lock acquisitions of the builds it sees.
class Recorder : public LevelBuildObserver {
public:
    // The body runs after the members are constructed, so a build never reports to a half-made
    // Recorder. The destructor clears the global pointer instead of restoring an earlier one, so
    // only one Recorder may live at a time. Declare it before the buffers it watches, so that it
    // outlives them.
    Recorder() { setLevelBuildObserver(this); }
    ~Recorder() override { setLevelBuildObserver(nullptr); }
    void lockTaken(const void*) override {
        std::lock_guard<std::mutex> hold(m);
        ++locks;
    }
    void levelBuilt(const void*, int level, bool exact) override {
        std::lock_guard<std::mutex> hold(m);
        built.push_back(level);
        // One letter a level in build order: E for the exact 2 x 2 mean, A for the area-weighted
        // box.
        kernels += exact ? 'E' : 'A';
    }
    std::mutex m;
    int locks = 0;
    std::vector<int> built;
    std::string kernels;
};

// A buffer without a thread manager that already has its size, so a test can set texels at once.
template <class T>
struct Sized {
    explicit Sized(int w, int h, GammaConverter* g = nullptr) : buffer(nullptr, g) {
        buffer.setSize(w, h);
    }
    MipMapBmpBuf<T> buffer;
};

// Writes the chain as one string, such as "5x3 3x2 2x1 1x1", so that a single comparison covers
// the level count and all sides.
std::string sizes(const MipMapBmpFloatBuf& b) {
    std::string s;
    for (int i = 0; i < b.getNumLevels(); ++i) {
        s += (i ? " " : "") + std::to_string(b.getLevelWidths()[i]) + "x" +
             std::to_string(b.getLevelHeights()[i]);
    }
    return s;
}

} // namespace

// Each side halves rounding up until both are 1: 5x3, 3x2, 2x1, 1x1. The exact kernel needs both
// source sides even, so 4x3 to 2x2 takes the area kernel, and so does each step of 1000x1, because
// a side of 1 cannot halve. A 1x1 image still gets a second 1x1 level.
TEST(LevelBuilding, LevelChainsAndTheirKernels) {
    const struct {
        int w, h;
        const char* sizes;   // every level
        const char* kernels; // levels 1 ..
    } cases[] = {
        {1024, 768, "1024x768 512x384 256x192 128x96 64x48 32x24 16x12 8x6 4x3 2x2 1x1",
         "EEEEEEEEAE"},
        {640, 480, "640x480 320x240 160x120 80x60 40x30 20x15 10x8 5x4 3x2 2x1 1x1", "EEEEEAEAAA"},
        {5, 3, "5x3 3x2 2x1 1x1", "AAA"},
        {1000, 1, "1000x1 500x1 250x1 125x1 63x1 32x1 16x1 8x1 4x1 2x1 1x1", "AAAAAAAAAA"},
        {1, 1, "1x1 1x1", "A"},
        {2, 2, "2x2 1x1", "E"},
        {2, 1, "2x1 1x1", "A"},
        {3, 3, "3x3 2x2 1x1", "AE"},
        {5, 5, "5x5 3x3 2x2 1x1", "AAE"},
        {1000, 1000, "1000x1000 500x500 250x250 125x125 63x63 32x32 16x16 8x8 4x4 2x2 1x1",
         "EEEAAEEEEE"},
        {1024, 512, "1024x512 512x256 256x128 128x64 64x32 32x16 16x8 8x4 4x2 2x1 1x1",
         "EEEEEEEEEA"},
        {256, 256, "256x256 128x128 64x64 32x32 16x16 8x8 4x4 2x2 1x1", "EEEEEEEE"},
    };
    for (const auto& c : cases) {
        // A new Recorder for each case starts with an empty kernel string.
        Recorder rec;
        Sized<RGB32Bmp> s(c.w, c.h);
        MipMapBmpBuf<RGB32Bmp>& b = s.buffer;
        b.buildMipmaps(1);
        EXPECT_EQ(sizes(b), c.sizes);
        for (int i = 0; i < b.getNumLevels(); ++i) {
            EXPECT_EQ(b.getLevelPixelCounts()[i], b.getLevelWidths()[i] * b.getLevelHeights()[i]);
            // Laying out marks level 0 alone as built.
            EXPECT_EQ(b.levelBuilt[i].load(), i == 0 ? 1 : 0);
        }
        // Asking for the last level builds all those before it too, so the recorded kernels cover
        // the whole chain.
        b.ensureLevel(b.getNumLevels() - 1);
        EXPECT_EQ(rec.kernels, c.kernels) << c.w << " x " << c.h;
        for (int i = 1; i < b.getNumLevels(); ++i) {
            ASSERT_NE(b.levelImages[i], nullptr);
            EXPECT_EQ(b.levelBuilt[i].load(), 1);
        }
        // Built levels count in the memory use.
        EXPECT_GT(b.memUsage(), int64_t(c.w) * c.h * 4);
    }
    Sized<MonoU8Bmp> five(5, 3);
    five.buffer.buildMipmaps(1);
    const int32_t* counts = five.buffer.getLevelPixelCounts();
    EXPECT_EQ(std::vector<int32_t>(counts, counts + 4), (std::vector<int32_t>{15, 6, 2, 1}));
}

TEST(LevelBuilding, BuildMipmapsOnlyWhenThereIsSomethingToLayOut) {
    MipMapBmpBuf<RGB32Bmp> none(nullptr, nullptr);
    none.buildMipmaps(1);
    EXPECT_EQ(none.getNumLevels(), 0);
    EXPECT_EQ(none.gaussTableReady.load(), 0);

    Sized<RGB32Bmp> s(8, 4);
    MipMapBmpBuf<RGB32Bmp>& b = s.buffer;
    // With 0 no levels are laid out and the Gaussian table stays empty.
    b.buildMipmaps(0);
    EXPECT_EQ(b.getNumLevels(), 1);
    EXPECT_EQ(b.gaussTable.weights.count(), 0);
    b.buildMipmaps(1);
    EXPECT_EQ(b.getNumLevels(), 4);
    EXPECT_EQ(b.gaussTableReady.load(), 1);
    EXPECT_EQ(b.gaussTable.weights.count(), 3000);
    EXPECT_EQ(b.memUsage(), 8 * 4 * 4); // nothing built yet
    const int32_t* widths = b.getLevelWidths();
    // Cleared by hand as a probe: a second call that filled the table again would set the flag
    // back to 1. The unchanged widths pointer shows that the level arrays were kept as well.
    b.gaussTableReady.store(0);
    b.buildMipmaps(1); // a second call changes nothing
    EXPECT_EQ(b.getLevelWidths(), widths);
    EXPECT_EQ(b.gaussTableReady.load(), 0);
    // A new size drops the chain to level 0 alone, which lets the next buildMipmaps lay out levels
    // again.
    b.setSize(3, 3);
    EXPECT_EQ(b.getNumLevels(), 1);
    b.buildMipmaps(1);
    EXPECT_EQ(sizes(b), "3x3 2x2 1x1");

    // With a side of 0 there is nothing to reduce, so the count stays at 1.
    Sized<RGB32Bmp> empty(0, 7);
    empty.buffer.buildMipmaps(1);
    EXPECT_EQ(empty.buffer.getNumLevels(), 1);
}

// Two black and two white texels average to 0.5. Without a transfer that is stored as 128. With
// sRGB the mean is taken on linear values and encoded again, which gives 188. Alpha stays 255 in
// both runs because all four sources have it.
TEST(LevelBuilding, TwoByTwoMeanWithAndWithoutTransfer) {
    GammaConverter srgb(GammaConverter::kSRGB, 1.0f, 1);
    for (GammaConverter* g : {static_cast<GammaConverter*>(nullptr), &srgb}) {
        Sized<RGB32Bmp> s(2, 2, g);
        auto& b = s.buffer;
        const uint32_t black = 0xff000000u, white = 0xffffffffu;
        b.level0Image->setPixel(0, 0, black);
        b.level0Image->setPixel(1, 0, white);
        b.level0Image->setPixel(0, 1, white);
        b.level0Image->setPixel(1, 1, black);
        b.buildMipmaps(1);
        b.ensureLevel(1);
        const RGB32Bmp* t = b.levelImages[1]->texelPtr(0, 0);
        const uint8_t grey = g ? 188 : 128;
        EXPECT_EQ(t->c[0], grey);
        EXPECT_EQ(t->c[1], grey);
        EXPECT_EQ(t->c[2], grey);
        EXPECT_EQ(t->c[3], 255);
        // Stores do not widen the level's range.
        float lo[4], hi[4];
        b.levelImages[1]->getMinMax(lo, hi);
        // The low end still holds its starting value of 1e18, as no store has touched the range.
        EXPECT_EQ(lo[0], 1e18f);
    }
    // The area kernel's first tap has weight 1 here. The second lands at index 1, is pulled back
    // to 0 and weighs 0, so the texel is copied code for code.
    Sized<RGB32Bmp> one(1, 1);
    one.buffer.level0Image->setPixel(0, 0, 0x80402010u);
    one.buffer.buildMipmaps(1);
    one.buffer.ensureLevel(1);
    uint32_t stored;
    std::memcpy(&stored, one.buffer.levelImages[1]->texelPtr(0, 0), 4);
    EXPECT_EQ(stored, 0x80402010u);
}

// An impulse in each source column reads back the box weights of the columns it touches.
TEST(LevelBuilding, AreaWeightsOfOddSides) {
    // For 5 to 3 columns each destination spans 5/3 source columns, and a whole column weighs 3/5.
    // Destination 0 covers 0 to 1.667: all of column 0 (0.6) and two thirds of column 1 (0.4).
    // Destination 1 covers 1.667 to 3.333, which gives 0.2, 0.6 and 0.2.
    const struct {
        int width;
        std::vector<std::vector<float>> weights; // [destination column][source column]
    } cases[] = {
        {5, {{0.6f, 0.4f, 0, 0, 0}, {0, 0.2f, 0.6f, 0.2f, 0}, {0, 0, 0, 0.4f, 0.6f}}},
        {3, {{float(2.0 / 3), float(1.0 / 3), 0}, {0, float(1.0 / 3), float(2.0 / 3)}}},
        {2, {{0.5f, 0.5f}}},
    };
    for (const auto& c : cases) {
        for (int axis = 0; axis < 2; ++axis) { // along rows, then along columns
            for (int j = 0; j < c.width; ++j) {
                // The other side is 1 and contributes a weight of 1, so the same table serves for
                // columns and rows. It also keeps width 2 on the area kernel.
                Sized<AColorBmp> s(axis ? 1 : c.width, axis ? c.width : 1);
                const float one[4] = {1, 1, 1, 1};
                s.buffer.setPixel(axis ? 0 : unsigned(j), axis ? unsigned(j) : 0, one);
                s.buffer.buildMipmaps(1);
                s.buffer.ensureLevel(1);
                for (size_t d = 0; d < c.weights.size(); ++d) {
                    const AColorBmp* t = s.buffer.levelImages[1]->texelPtr(axis ? 0 : unsigned(d),
                                                                           axis ? unsigned(d) : 0);
                    // Exact equality works because a single source texel is 1 and the rest are 0,
                    // so the sum is the weight itself, rounded once to float.
                    EXPECT_EQ(t->c[0], c.weights[d][size_t(j)])
                        << c.width << " axis " << axis << " source " << j << " dest " << d;
                }
            }
        }
    }
}

// The chain 7x5, 4x3, 2x2, 1x1 uses both kernels. Weights that add up to slightly less than 1 must
// not lower the stored code at any level. The second half checks that the two MonoU8 types store
// the same bytes when reduced.
TEST(LevelBuilding, ConstantsStayConstantAndTwinsAgree) {
    Sized<RGB32Bmp> s(7, 5);
    for (unsigned y = 0; y < 5; ++y) {
        for (unsigned x = 0; x < 7; ++x) {
            s.buffer.level0Image->setPixel(x, y, 0x4d4d4d4du);
        }
    }
    s.buffer.buildMipmaps(1);
    s.buffer.ensureLevel(s.buffer.getNumLevels() - 1);
    for (int l = 1; l < s.buffer.getNumLevels(); ++l) {
        for (int y = 0; y < s.buffer.getLevelHeights()[l]; ++y) {
            for (int x = 0; x < s.buffer.getLevelWidths()[l]; ++x) {
                uint32_t v;
                std::memcpy(&v, s.buffer.levelImages[l]->texelPtr(unsigned(x), unsigned(y)), 4);
                ASSERT_EQ(v, 0x4d4d4d4du) << l << " " << x << " " << y;
            }
        }
    }

    Sized<MonoU8Bmp> plain(6, 3);
    Sized<MonoU8BmpMaya> maya(6, 3);
    for (unsigned y = 0; y < 3; ++y) {
        for (unsigned x = 0; x < 6; ++x) {
            const float c[4] = {0.1f * float(x), 0.3f, 0.05f * float(y), 1};
            plain.buffer.setPixel(x, y, c);
            maya.buffer.setPixel(x, y, c);
        }
    }
    for (auto* b : {static_cast<MipMapBmpFloatBuf*>(&plain.buffer),
                    static_cast<MipMapBmpFloatBuf*>(&maya.buffer)}) {
        b->buildMipmaps(1);
    }
    plain.buffer.ensureLevel(2);
    maya.buffer.ensureLevel(2);
    for (int l = 1; l <= 2; ++l) {
        const int n = plain.buffer.getLevelPixelCounts()[l];
        // A texel is one byte in both types, so the texel count is also the byte count.
        EXPECT_EQ(std::memcmp(plain.buffer.levelImages[l]->chunk(0),
                              maya.buffer.levelImages[l]->chunk(0), size_t(n)),
                  0);
    }
    // Level 1 texel (0, 0): the mean of the four grey texels, stored as a mean of R, G, B.
    const MonoU8Bmp* t = plain.buffer.levelImages[1]->texelPtr(0, 0);
    float sum = 0;
    for (unsigned y = 0; y < 2; ++y) {
        for (unsigned x = 0; x < 2; ++x) {
            sum += float(plain.buffer.level0Image->texelPtr(x, y)->c[0]) / 255.0f;
        }
    }
    // Three rows become two, so the filter weighs source rows 0 and 1 by 2/3 and 1/3, while sum
    // weighs them equally. The rows differ only by 0.05 in blue, and the tolerance of one code
    // covers the gap.
    EXPECT_NEAR(t->c[0], std::floor(sum * 0.25f * 256.0f), 1.0);
}

TEST(LevelBuilding, LevelsAreBuiltOnDemandAndUpwards) {
    Recorder rec;
    Sized<RGB32Bmp> s(64, 64);
    auto& b = s.buffer;
    b.buildMipmaps(1);
    // One call builds three levels under a single lock, and level 4 stays unallocated because
    // nobody asked for it.
    b.ensureLevel(3);
    EXPECT_EQ(rec.built, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(b.levelImages[4], nullptr);
    EXPECT_EQ(rec.locks, 1);
    b.ensureLevel(2); // built: no lock
    b.ensureLevel(0);
    EXPECT_EQ(rec.locks, 1);
    b.buildLevels(3); // called anyway: takes the lock and finds it built
    EXPECT_EQ(rec.locks, 2);
    EXPECT_EQ(rec.built.size(), 3u);

    Sized<RGB32Bmp> t(64, 64);
    t.buffer.buildMipmaps(1);
    t.buffer.ensureLevel(2);
    // The Recorder sees all buffers, so what the second one has built so far is cleared. The next
    // call must then continue at level 3 and not build 1 and 2 again.
    rec.built.clear();
    t.buffer.ensureLevel(4);
    EXPECT_EQ(rec.built, (std::vector<int>{3, 4}));
}

// With 8 bands over a level of 2 rows six bands are empty; the level is complete all the same.
TEST(LevelBuilding, MoreBandsThanRows) {
    Sized<AColorBmp> s(6, 4);
    for (unsigned y = 0; y < 4; ++y) {
        for (unsigned x = 0; x < 6; ++x) {
            const float c[4] = {float(x), float(y), 1, 1};
            s.buffer.setPixel(x, y, c);
        }
    }
    s.buffer.buildMipmaps(1);
    s.buffer.ensureLevel(1);
    // Of 8 bands over 2 rows, band 3 gets row 0 (6/8 to 8/8) and band 7 gets row 1 (14/8 to 16/8);
    // the others start and end on the same row. Columns 2x and 2x + 1 average to 2x + 0.5, and
    // rows likewise.
    for (unsigned y = 0; y < 2; ++y) {
        for (unsigned x = 0; x < 3; ++x) {
            const AColorBmp* t = s.buffer.levelImages[1]->texelPtr(x, y);
            EXPECT_EQ(t->c[0], 2.0f * float(x) + 0.5f);
            EXPECT_EQ(t->c[1], 2.0f * float(y) + 0.5f);
        }
    }
}

namespace {

// Several items ask for the same last level at once from pool threads, so the build lock and a
// parallel run nested in another are both exercised.
class BuildFromAJob : public MultiThreadedFor {
public:
    void processItem(int32_t item, std::atomic<int32_t>*, int32_t, int32_t) override {
        buffer->ensureLevel(buffer->getNumLevels() - 1);
    }
    MipMapBmpBuf<RGB32Bmp>* buffer = nullptr;
};

} // namespace

// The pool makes new threads for a nested run: a build from inside a job of the same manager
// finishes.
TEST(LevelBuilding, ABuildFromInsideAJobOfTheSameManager) {
    ThreadManager* manager = createThreadManager();
    {
        // The inner block destroys the buffer before its thread manager is deleted.
        MipMapBmpBuf<RGB32Bmp> b(manager, nullptr);
        b.setSize(300, 200);
        b.buildMipmaps(1);
        BuildFromAJob job;
        job.buffer = &b;
        MultiThreadedFor::run(&job, manager, 4, 4, nullptr, 0);
        EXPECT_EQ(b.levelBuilt[b.getNumLevels() - 1].load(), 1);
    }
    deleteThreadManager(manager);
}

// A build that fails to get memory must throw and leave no trace: levels 2 and 3 stay unbuilt, no
// block is leaked, the allocation tag is put back and the lock is free. A later call then
// succeeds.
TEST(LevelBuilding, AnAllocationFailureLeavesTheLevelsForARetry) {
    ThreadManager* manager = createThreadManager();
    {
        MipMapBmpBuf<RGB32Bmp> b(manager, nullptr);
        b.setSize(64, 64);
        b.buildMipmaps(1);
        // Level 1 is built beforehand, so the failing allocation belongs to level 2.
        b.ensureLevel(1);
        // The two tag variables start at different values, so the comparison fails if vallocGetTag
        // writes to neither.
        uint64_t tagBefore = 99;
        vallocGetTag(&tagBefore);
        const auto live = vallocTesting::figures().liveBlocks;
        vallocTesting::failNext(1);
        EXPECT_THROW(b.buildLevels(3), ExceptionMsg);
        vallocTesting::reset();
        EXPECT_EQ(b.levelBuilt[2].load(), 0);
        EXPECT_EQ(b.levelBuilt[3].load(), 0);
        EXPECT_EQ(b.levelImages[2], nullptr);
        EXPECT_EQ(vallocTesting::figures().liveBlocks, live);
        uint64_t tagAfter = 98;
        vallocGetTag(&tagAfter);
        EXPECT_EQ(tagAfter, tagBefore);
        // The lock is taken only to show that the failed build left it, and must be left again
        // before ensureLevel, which takes it itself.
        ASSERT_TRUE(b.lock.tryEnter());
        b.lock.leave();
        b.ensureLevel(3);
        EXPECT_EQ(b.levelBuilt[3].load(), 1);
    }
    deleteThreadManager(manager);
}

TEST(GaussFilterTable, WeightsAndRadius) {
    GaussFilterTable t;
    initGaussFilterTable(t, 2.0f);
    ASSERT_EQ(t.weights.count(), 3000);
    EXPECT_EQ(t.weights.capacity(), 3100);
    EXPECT_NEAR(t.radius, 2.146f, 1e-3f);
    EXPECT_EQ(t.weights[0], 1.0f);
    // Halfway along the squared distance the exponent is half of ln(10^4), so the weight is 10^-2.
    // The last index is 2999, not 3000, which leaves its weight just above 10^-4.
    EXPECT_NEAR(t.weights[1500], 0.01f, 1e-6f);
    EXPECT_NEAR(t.weights[2999], 1.003e-4f, 1e-7f);
    const std::vector<float> two(t.weights.data(), t.weights.data() + 3000);
    const float* storage = t.weights.data();
    initGaussFilterTable(t, 2.0f); // the same storage again
    EXPECT_EQ(t.weights.data(), storage);
    EXPECT_EQ(t.weights.capacity(), 3100);

    initGaussFilterTable(t, 1.0f);
    EXPECT_NEAR(t.radius, 3.035f, 1e-3f);
    // As long as the radius is not clamped, alpha * r^2 equals ln(10^4) whatever alpha is, so
    // alphas 1 and 2 give the same weights up to rounding and differ only in radius.
    for (int i = 0; i < 3000; i += 7) {
        EXPECT_NEAR(t.weights[i], two[size_t(i)], 1e-6f * two[size_t(i)] + 1e-9f) << i;
    }
    // sqrt(9.21 / 20) is 0.68, which is raised to 1. The weights then do depend on alpha: index
    // 1500 gives exp(-20 / 2).
    initGaussFilterTable(t, 20.0f);
    EXPECT_EQ(t.radius, 1.0f);
    EXPECT_NEAR(t.weights[1500], std::exp(-10.0f), 1e-9f);

    // Alphas that are no positive finite number build the default table.
    GaussFilterTable reference;
    initGaussFilterTable(reference, 2.0f);
    // The table still holds the weights of alpha 20 when the loop starts, so a call that left it
    // untouched would fail the comparison.
    for (float alpha : {0.0f, -1.0f, std::nanf(""), INFINITY}) {
        initGaussFilterTable(t, alpha);
        EXPECT_EQ(t.radius, reference.radius) << alpha;
        EXPECT_EQ(std::memcmp(t.weights.data(), reference.weights.data(), 3000 * sizeof(float)), 0)
            << alpha;
    }
}
