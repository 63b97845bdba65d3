/*
 * Checks Array2D on a single thread: how rows are split into chunks, which sizes get storage, and
 * how the colour range follows allocations and writes. Several cases allocate a small image first
 * and then ask for another size, so that there is old storage to release and an old range to
 * compare with. Colours are compared bit for bit, so the expected values repeat the codec's own
 * arithmetic.
 */
#include "texture/texels/level_image.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

using namespace KUtils;

namespace {

// Allocates one level and compares its chunk layout with the expected one. chunkTexels must be a
// multiple of width, and lastChunkRows counts the rows left for the final chunk.
template <class T>
void expectLayout(int width, int height, uint32_t chunkTexels, int chunkCount, int lastChunkRows) {
    Array2D<T> image;
    image.setSize(width, height);
    ASSERT_EQ(image.allocMem(), 1);
    EXPECT_EQ(image.chunkTexels(), chunkTexels) << width << " x " << height;
    EXPECT_EQ(image.chunkCount(), chunkCount) << width << " x " << height;
    // Every row lies in one chunk: the last texel of the last row is in the last chunk at the
    // expected place, and each chunk's rows are contiguous.
    const unsigned rowsPerChunk = chunkTexels / unsigned(width);
    T* last = image.texelPtr(unsigned(width - 1), unsigned(height - 1));
    EXPECT_EQ(last, image.chunk(chunkCount - 1) + (lastChunkRows * width - 1));
    if (chunkCount > 1) {
        EXPECT_EQ(image.texelPtr(0, rowsPerChunk), image.chunk(1));
        // Stepping back width - 1 texels from the end of chunk 0's last row must land on that
        // row's start, which fails if the row straddles two chunks.
        EXPECT_EQ(image.texelPtr(unsigned(width - 1), rowsPerChunk - 1) + 1 - width,
                  image.chunk(0) + (rowsPerChunk - 1) * width);
    }
    EXPECT_EQ(image.memUsage(), int64_t(width) * height * int64_t(sizeof(T)));
}

} // namespace

TEST(Array2D, ChunksHoldWholeRows) {
    // The budget of 0x100000 bytes holds 262144 four-byte texels. Rounded up to rows of 3 that is
    // 87382 rows or 262146 texels, which leaves 100000 - 87382 = 12618 rows for the second chunk.
    expectLayout<RGB32Bmp>(3, 100000, 262146, 2, 12618);
    expectLayout<RGB32Bmp>(4096, 100, 262144, 2, 36);
    // A row longer than the budget still stays whole, so each chunk holds one row.
    expectLayout<RGB32Bmp>(300000, 2, 300000, 2, 1);
    // A level smaller than the budget gets one chunk of just its own size.
    expectLayout<RGB32Bmp>(64, 64, 4096, 1, 64);
    expectLayout<RGB24Bmp>(1, 400000, 349525, 2, 400000 - 349525);
    expectLayout<AColorBmp>(1000, 70, 66000, 2, 4);
    expectLayout<MonoU8Bmp>(1024, 1025, 1048576, 2, 1);
}

TEST(Array2D, EmptySizesAnswerOneWithoutStorage) {
    const int sizes[][2] = {{0, 0}, {0, 5}, {5, 0}};
    for (const auto& s : sizes) {
        Array2D<RGB32Bmp> image;
        image.setSize(1, 1);
        ASSERT_EQ(image.allocMem(), 1);
        const float c[4] = {0.25f, 0.5f, 0.75f, 1};
        image.setPixelFloat(0, 0, c);
        image.setSize(s[0], s[1]);
        EXPECT_EQ(image.allocMem(), 1);
        EXPECT_TRUE(image.isEmpty());
        EXPECT_EQ(image.memUsage(), 0);
        EXPECT_EQ(image.texelPtr(0, 0), nullptr);
        float lo[4], hi[4];
        image.getMinMax(lo, hi); // the range is left as it was
        EXPECT_EQ(std::memcmp(lo, c, 16), 0);
        EXPECT_EQ(std::memcmp(hi, c, 16), 0);
    }
}

TEST(Array2D, RangeStartsWideOpenAndFollowsTheWrites) {
    Array2D<RGB32Bmp> image;
    float lo[4], hi[4];
    image.getMinMax(lo, hi);
    EXPECT_EQ(lo[0], 0.0f);
    EXPECT_EQ(hi[3], 0.0f);
    image.setSize(4, 4);
    ASSERT_EQ(image.allocMem(), 1);
    EXPECT_FALSE(image.isEmpty());
    image.getMinMax(lo, hi);
    for (int k = 0; k < 4; ++k) {
        // The range starts inverted, so the first ordinary colour replaces both bounds.
        EXPECT_EQ(lo[k], 1e18f);
        EXPECT_EQ(hi[k], -1e18f);
    }
    const float c[4] = {0.2f, 0.4f, 0.6f, 1};
    image.setPixelFloat(1, 2, c);
    image.getMinMax(lo, hi);
    EXPECT_EQ(std::memcmp(lo, c, 16), 0);
    EXPECT_EQ(std::memcmp(hi, c, 16), 0);
    // Red is the third byte, as the texel is stored B, G, R, A.
    const RGB32Bmp* t = image.texelPtr(1, 2);
    EXPECT_EQ(t->c[2], 51); // floor(0.2 * 256)

    // A NaN replaces the minimum and leaves the maximum.
    const float n[4] = {std::numeric_limits<float>::quiet_NaN(), 0.5f, 0.5f, 0.5f};
    image.updateMinMax(n);
    image.getMinMax(lo, hi);
    EXPECT_TRUE(std::isnan(lo[0]));
    EXPECT_EQ(hi[0], 0.2f);
    EXPECT_EQ(lo[1], 0.4f);
    EXPECT_EQ(hi[1], 0.5f);

    // freeMem keeps the size and the range.
    image.freeMem();
    EXPECT_TRUE(image.isEmpty());
    EXPECT_EQ(image.memUsage(), 0);
    EXPECT_EQ(image.width(), 4);
    EXPECT_EQ(image.height(), 4);
    float lo2[4], hi2[4];
    image.getMinMax(lo2, hi2);
    EXPECT_EQ(std::memcmp(hi, hi2, 16), 0);
    // Channel 0 holds a NaN, which is unequal even to itself, so channel 1 is the one compared.
    EXPECT_EQ(lo2[1], 0.4f);
}

TEST(Array2D, PackedPixelsWidenTheRangeByTheUnpackedColour) {
    Array2D<RGB32Bmp> rgb;
    rgb.setSize(2, 1);
    ASSERT_EQ(rgb.allocMem(), 1);
    rgb.setPixel(1, 0, 0x80FF4000u);
    uint32_t stored;
    std::memcpy(&stored, rgb.texelPtr(1, 0), 4);
    // The bytes B, G, R, A read back as a little-endian word give 0xAARRGGBB again.
    EXPECT_EQ(stored, 0x80FF4000u);
    float lo[4], hi[4];
    rgb.getMinMax(lo, hi);
    // Written as products with the reciprocal, as unpackColor computes them; a plain division by
    // 255 could round differently and break the exact comparison.
    const float expected[4] = {1.0f, 64 * (1.0f / 255), 0.0f, 128 * (1.0f / 255)};
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(lo[k], expected[k]);
        EXPECT_EQ(hi[k], expected[k]);
    }

    Array2D<MonoU8Bmp> mono;
    mono.setSize(1, 1);
    ASSERT_EQ(mono.allocMem(), 1);
    mono.setPixel(0, 0, 0x80FF4000u);
    // The channels sum to 1 + 64/255 + 0, about 1.251; times 85.333 that is 106.7, and the floor
    // is 106.
    EXPECT_EQ(mono.texelPtr(0, 0)->c[0], 106);
    mono.getMinMax(lo, hi);
    EXPECT_EQ(lo[3], 128 * (1.0f / 255)); // no alpha is stored, its range is kept all the same
    EXPECT_EQ(hi[3], 128 * (1.0f / 255));
}

// Sizes no chunk can be had for: nothing is held and later writes write nothing.
TEST(Array2D, OversizedOrNegativeSizesFailWithoutStorage) {
    // 65536 x 32768 is exactly 2^31, the first count refused. 65536 x 65536 would wrap to 0 in 32
    // bits and pass for an empty size, and 46341 squared is just above 2^31.
    const int sizes[][2] = {{65536, 32768}, {65536, 65536}, {-1, 5}, {5, -1}, {46341, 46341}};
    for (const auto& s : sizes) {
        Array2D<MonoU8Bmp> image;
        image.setSize(2, 2);
        ASSERT_EQ(image.allocMem(), 1);
        image.setSize(s[0], s[1]);
        EXPECT_EQ(image.allocMem(), 0) << s[0] << " x " << s[1];
        EXPECT_TRUE(image.isEmpty());
        EXPECT_EQ(image.memUsage(), 0);
        const float c[4] = {1, 1, 1, 1};
        // With no storage texelPtr answers null before it computes an index, so even coordinates
        // outside the image are harmless.
        image.setPixelFloat(70000, 3, c);
        image.setPixel(1, 1, 0xffffffffu);
        float lo[4], hi[4];
        image.getMinMax(lo, hi);
        EXPECT_EQ(lo[0], 1e18f); // the range of the earlier allocation, untouched
        EXPECT_EQ(hi[0], -1e18f);
    }
}

TEST(Array2D, ReallocationZeroesTheTexels) {
    Array2D<AColorBmp> image;
    image.setSize(3, 3);
    ASSERT_EQ(image.allocMem(), 1);
    const float c[4] = {1, 2, 3, 4};
    image.setPixelFloat(2, 2, c);
    // The size is unchanged, yet allocMem still releases the old chunks and value-initialises new
    // ones.
    ASSERT_EQ(image.allocMem(), 1);
    EXPECT_EQ(image.texelPtr(2, 2)->c[3], 0.0f);
}
