#include "core/image/float_image_buffer.h"

#include "core/image/load_image_file.h"
#include "core/image/testing/image_testing.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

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

namespace {

// Takes pixels one at a time only: the rows reach it through the sink's default row calls.
class PixelOnlySink : public KUtils::ImgBuffer {
public:
    void setSize(int width, int height) override { inner.setSize(width, height); }
    int allocMem() override { return inner.allocMem(); }
    void freeMem() override { inner.freeMem(); }
    void setPixel(unsigned x, unsigned y, uint32_t argb) override { inner.setPixel(x, y, argb); }
    void setPixelFloat(unsigned x, unsigned y, const float* rgba) override {
        inner.setPixelFloat(x, y, rgba);
    }
    FloatImageBuffer inner;
};

} // namespace

TEST(FloatImageBuffer, RowsStoreWhatPixelsStore) {
    FloatImageBuffer rows;
    PixelOnlySink pixels;
    for (KUtils::ImgBuffer* b :
         {static_cast<KUtils::ImgBuffer*>(&rows), static_cast<KUtils::ImgBuffer*>(&pixels)}) {
        b->setSize(300, 2);
        ASSERT_EQ(b->allocMem(), 1);
    }
    std::vector<uint32_t> words(300);
    std::vector<float> floats(300 * 4);
    for (unsigned i = 0; i < 300; ++i) {
        words[i] = i * 0x01030507u + 0x11u;
        for (unsigned c = 0; c < 4; ++c) {
            floats[i * 4 + c] = float(i) * 0.25f + float(c);
        }
    }
    // Runs that end past the right edge keep their part inside.
    for (KUtils::ImgBuffer* b :
         {static_cast<KUtils::ImgBuffer*>(&rows), static_cast<KUtils::ImgBuffer*>(&pixels)}) {
        b->setRow(0, 0, words.data(), 300);
        b->setRow(290, 1, words.data(), 20);
        b->setRowFloat(0, 1, floats.data(), 290);
        b->setRow(0, 2, words.data(), 300); // outside: ignored
    }
    EXPECT_EQ(std::memcmp(rows.pixels(), pixels.inner.pixels(), 300 * 2 * 4 * sizeof(float)), 0);
}

// The readers that hand whole rows give the same pixels to a sink that takes them one by one.
TEST(FloatImageBuffer, RowReadersMatchThePixelPath) {
    using namespace KUtils::imageTesting;
    TempDir dir;
    std::vector<uint8_t> samples;
    for (int i = 0; i < 24 * 16 * 3; ++i) {
        samples.push_back(uint8_t(i * 37));
    }
    std::vector<std::string> paths = {dir.write("c.jpg", encodeJpeg(24, 16, 3, samples, 90))};
    for (const char* name : {"rgb8.png", "grey16.png", "rgba16.png", "grey_alpha8.png",
                             "palette_trns.png", "rgb_interlaced.png", "grey2.png"}) {
        paths.push_back(fixturePath(name));
    }
    for (const std::string& path : paths) {
        FloatImageBuffer rows;
        PixelOnlySink pixels;
        ASSERT_TRUE(
            KUtils::LoadImageFile(path.c_str(), nullptr, nullptr, &rows, nullptr).isSuccess())
            << path;
        ASSERT_TRUE(
            KUtils::LoadImageFile(path.c_str(), nullptr, nullptr, &pixels, nullptr).isSuccess())
            << path;
        ASSERT_EQ(rows.width(), pixels.inner.width()) << path;
        ASSERT_EQ(rows.height(), pixels.inner.height()) << path;
        EXPECT_EQ(std::memcmp(rows.pixels(), pixels.inner.pixels(),
                              size_t(rows.width()) * size_t(rows.height()) * 4 * sizeof(float)),
                  0)
            << path;
    }
}
