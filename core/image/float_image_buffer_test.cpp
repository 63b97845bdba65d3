#include "core/image/float_image_buffer.h"

#include <gtest/gtest.h>

using KUtils::FloatImageBuffer;

TEST(FloatImageBuffer, StoresBothPixelFormsAndIgnoresOutsideWrites) {
    FloatImageBuffer b;
    b.setSize(2, 3);
    ASSERT_EQ(b.allocMem(), 1);
    for (unsigned y = 0; y < 3; ++y) {
        for (unsigned x = 0; x < 2; ++x) {
            b.setPixel(x, y, 0);
        }
    }
    b.setPixel(1, 2, 0x80FF0033);
    const float* p = b.pixel(1, 2);
    EXPECT_EQ(p[0], 1.0f);
    EXPECT_EQ(p[1], 0.0f);
    EXPECT_EQ(p[2], 51.0f / 255.0f);
    EXPECT_EQ(p[3], 128.0f / 255.0f);
    const float rgba[4] = {0.25f, 2.0f, -1.0f, 0.5f};
    b.setPixelFloat(0, 0, rgba);
    EXPECT_EQ(b.pixel(0, 0)[1], 2.0f);
    b.setPixel(2, 0, 0xFFFFFFFF);
    b.setPixel(0, 3, 0xFFFFFFFF);
    b.setPixelFloat(5, 5, rgba);
    EXPECT_EQ(b.pixel(0, 1)[0], 0.0f); // the row after x = 2 is untouched

    // The same pixel count keeps the storage; another one replaces it.
    const float* before = b.pixels();
    b.setSize(3, 2);
    ASSERT_EQ(b.allocMem(), 1);
    EXPECT_EQ(b.pixels(), before);
    b.setSize(4, 4);
    ASSERT_EQ(b.allocMem(), 1);
    b.setPixel(3, 3, 0xFF000000);
    EXPECT_EQ(b.pixel(3, 3)[3], 1.0f);
}

TEST(FloatImageBuffer, RefusesSizesItCannotHold) {
    FloatImageBuffer b;
    b.setSize(-1, 4);
    EXPECT_EQ(b.allocMem(), 0);
    b.setMaxPixels(100);
    b.setSize(10, 11);
    EXPECT_EQ(b.allocMem(), 0);
    EXPECT_EQ(b.pixels(), nullptr);
    b.setPixel(0, 0, 0xFFFFFFFF); // no storage: ignored
    b.setSize(10, 10);
    EXPECT_EQ(b.allocMem(), 1);
    b.setSize(0, 0);
    EXPECT_EQ(b.allocMem(), 1);
}
