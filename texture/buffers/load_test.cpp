#include "core/exception_msg.h"
#include "platform/kova/valloc_testing.h"
#include "texture/buffers/mip_map_buffer.h"
#include "texture/buffers/testing/texture_files.h"

#include <ImfRgbaFile.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>

using namespace KUtils;

namespace {

// An RGBA half OpenEXR file with the given data and display windows (inclusive corners).
void writeExr(const std::string& path, Imath::Box2i data, Imath::Box2i display) {
    Imf::Header header(display, data);
    Imf::RgbaOutputFile file(path.c_str(), header, Imf::WRITE_RGBA);
    const int w = data.max.x - data.min.x + 1, h = data.max.y - data.min.y + 1;
    std::vector<Imf::Rgba> pixels(size_t(w) * size_t(h));
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            pixels[size_t(y * w + x)] = Imf::Rgba(0.25f * float(x), 0.5f, 0.125f * float(y), 1.0f);
        }
    }
    file.setFrameBuffer(pixels.data() - data.min.x - data.min.y * w, 1, size_t(w));
    file.writePixels(h);
}

std::tuple<int, int, int, int, int, int, int, int, int> windowOf(const TextureWindow& w) {
    return {w.displayX, w.displayY,  w.displayWidth, w.displayHeight, w.dataX,
            w.dataY,    w.dataWidth, w.dataHeight,   w.useWindows};
}

} // namespace

TEST(LoadFromFile, AMissingFileEmptiesTheBufferAndKeepsTheWindow) {
    MipMapBmpBuf<RGB32Bmp> b(nullptr, nullptr);
    b.setSize(4, 4);
    b.buildMipmaps(1);
    b.window.displayX = 7; // the window stays as it was
    const ErrorCode e = b.load("/nonexistent/kova/texture.png", nullptr, nullptr, nullptr, 0);
    ASSERT_EQ(e.count(), 1);
    EXPECT_STREQ(e.getFunction(0), "LoadImageFile");
    EXPECT_EQ(e.getCode(0), 1);
    EXPECT_STREQ(e.getText(0), "Failed to open file: no such file");
    EXPECT_EQ(b.getWidth(), 0);
    EXPECT_EQ(b.level0Image, nullptr);
    EXPECT_EQ(b.getNumLevels(), 0);
    EXPECT_EQ(b.window.displayX, 7);
}

TEST(LoadFromFile, TheWindowRule) {
    texture_testing::TempFolder folder;
    const std::string inside = folder.file("inside.exr"), offset = folder.file("offset.exr");
    writeExr(inside, Imath::Box2i({2, 1}, {5, 3}), Imath::Box2i({0, 0}, {9, 7}));
    writeExr(offset, Imath::Box2i({3, 2}, {6, 4}), Imath::Box2i({3, 2}, {6, 4}));
    const std::string png = folder.file("plain.png");
    ASSERT_TRUE(texture_testing::writeRgbaPng(png, 5, 3));
    const struct {
        std::string file;
        int useDataWindow;
        std::tuple<int, int, int, int, int, int, int, int, int> window;
    } cases[] = {
        {inside, 0, {0, 0, 4, 3, 0, 0, 4, 3, 0}},
        {inside, 1, {0, 0, 10, 8, 2, 1, 4, 3, 1}},
        {offset, 1, {3, 2, 4, 3, 3, 2, 4, 3, 0}},
        {png, 1, {0, 0, 5, 3, 0, 0, 5, 3, 0}},
    };
    for (const auto& c : cases) {
        MipMapBmpBuf<HalfBmp> b(nullptr, nullptr);
        const ErrorCode e = b.load(c.file.c_str(), nullptr, nullptr, nullptr, c.useDataWindow);
        ASSERT_TRUE(e.isSuccess()) << c.file << ": " << e.toCharString().c_str();
        EXPECT_EQ(windowOf(b.window), c.window) << c.file << " " << c.useDataWindow;
        EXPECT_EQ(b.getNumLevels(), 1);
        EXPECT_EQ(b.levelBuilt[0].load(), 1);
        EXPECT_EQ(b.getUnitFactor(), 1.0f);
    }
}

TEST(LoadFromFile, TheTransferOfTheFloatTypesHappensAtLoad) {
    texture_testing::TempFolder folder;
    const std::string png = folder.file("a.png");
    ASSERT_TRUE(texture_testing::writeRgbaPng(png, 6, 4));
    GammaConverter power(GammaConverter::kPower, 2.0f, 0);
    MipMapBmpBuf<AColorBmp> plain(nullptr, nullptr), transferred(nullptr, &power);
    ASSERT_TRUE(plain.load(png.c_str(), nullptr, nullptr, nullptr, 0).isSuccess());
    ASSERT_TRUE(transferred.load(png.c_str(), nullptr, nullptr, nullptr, 0).isSuccess());
    for (unsigned y = 0; y < 4; ++y) {
        for (unsigned x = 0; x < 6; ++x) {
            const AColorBmp* a = plain.level0Image->texelPtr(x, y);
            const AColorBmp* t = transferred.level0Image->texelPtr(x, y);
            EXPECT_FLOAT_EQ(t->c[0], a->c[0] * a->c[0]);
            EXPECT_EQ(t->c[3], a->c[3]); // alpha untouched
        }
    }
    // The range stays as read.
    float lo[4], hi[4];
    transferred.level0Image->getMinMax(lo, hi);
    float plo[4], phi[4];
    plain.level0Image->getMinMax(plo, phi);
    EXPECT_EQ(std::memcmp(hi, phi, 16), 0);

    // An 8-bit buffer keeps the file's codes; a second load reuses level 0.
    MipMapBmpBuf<RGB32Bmp> rgb(nullptr, &power);
    ASSERT_TRUE(rgb.load(png.c_str(), nullptr, nullptr, nullptr, 0).isSuccess());
    const auto* first = rgb.level0Image;
    const RGB32Bmp texel = *rgb.level0Image->texelPtr(3, 2);
    EXPECT_EQ(texel.c[2], 3 * 40); // red of the fixture: x * 40
    ASSERT_TRUE(rgb.load(png.c_str(), nullptr, nullptr, nullptr, 0).isSuccess());
    EXPECT_EQ(rgb.level0Image, first);
    EXPECT_EQ(std::memcmp(rgb.level0Image->texelPtr(3, 2), &texel, 4), 0);
    EXPECT_EQ(rgb.getWidth(), 6);
}

// A load that a refused allocation ends (as an exception or as a reader's error) leaves the
// buffer empty, never a resized level 0 under the earlier image's tables.
TEST(LoadFromFile, ARefusedAllocationEmptiesTheBuffer) {
    texture_testing::TempFolder folder;
    const std::string png = folder.file("big.png");
    ASSERT_TRUE(texture_testing::writeRgbaPng(png, 64, 64));
    MipMapBmpBuf<RGB32Bmp> b(nullptr, nullptr);
    b.setSize(2, 2);
    b.buildMipmaps(1);
    vallocTesting::failAbove(64 * 64 * 4 - 1); // the new level 0's storage
    bool threw = false;
    try {
        const ErrorCode e = b.load(png.c_str(), nullptr, nullptr, nullptr, 0);
        EXPECT_TRUE(e.isError());
    } catch (const ExceptionMsg&) {
        threw = true;
    }
    vallocTesting::reset();
    EXPECT_EQ(b.level0Image, nullptr) << (threw ? "after an exception" : "after an error");
    EXPECT_EQ(b.getNumLevels(), 0);
    EXPECT_EQ(b.getWidth(), 0);
    EXPECT_EQ(b.lookupAtLevel({0.5f, 0.5f}, 0, 1)[3], -1e18f);
}
