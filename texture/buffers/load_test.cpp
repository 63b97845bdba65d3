/*
 * Checks how an in-memory buffer takes an image from a file or from caller memory, and what state
 * it is left in afterwards. The file tests write small fixtures into a temporary folder, load
 * them, and inspect the window record, the level tables, the texels and the stored range. The
 * memory tests run through the layouts, alpha sources and channel types. The failure tests first
 * give the buffer a valid image, so that a stale size or level table would show.
 */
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
    // OpenEXR's Header takes the display window first and the data window second, the reverse of
    // this function's parameters.
    Imf::Header header(display, data);
    Imf::RgbaOutputFile file(path.c_str(), header, Imf::WRITE_RGBA);
    // The corners are inclusive, hence the + 1: a data window from (2, 1) to (5, 3) is 4 x 3
    // pixels.
    const int w = data.max.x - data.min.x + 1, h = data.max.y - data.min.y + 1;
    std::vector<Imf::Rgba> pixels(size_t(w) * size_t(h));
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            pixels[size_t(y * w + x)] = Imf::Rgba(0.25f * float(x), 0.5f, 0.125f * float(y), 1.0f);
        }
    }
    // OpenEXR addresses a pixel by its absolute data window coordinates, so the base is moved back
    // by the window's origin. For origin (2, 1) and width 4 the base is pixels - 6, and pixel (2,
    // 1) lands at -6 + 2 + 4 = 0, the start of the array.
    file.setFrameBuffer(pixels.data() - data.min.x - data.min.y * w, 1, size_t(w));
    file.writePixels(h);
}

// Flattens the record so that one comparison covers all nine values; the expected tuples below
// list them in this order, with useWindows last.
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

// The two windows are kept apart only when they are asked for and differ. Without the request the
// 4 x 3 data window becomes the whole image at the origin. With it, the 10 x 8 display keeps the
// data at (2, 1). Equal windows keep their offset (3, 2) but leave useWindows at 0, as does a PNG.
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
        // A load leaves level 0 alone, already marked as built; further levels need a buildMipmaps
        // call.
        EXPECT_EQ(b.getNumLevels(), 1);
        EXPECT_EQ(b.levelBuilt[0].load(), 1);
        EXPECT_EQ(b.getUnitFactor(), 1.0f);
    }
}

TEST(LoadFromFile, TheTransferOfTheFloatTypesHappensAtLoad) {
    texture_testing::TempFolder folder;
    const std::string png = folder.file("a.png");
    ASSERT_TRUE(texture_testing::writeRgbaPng(png, 6, 4));
    // An exponent of 2 makes the expected result easy to state: every transferred colour value is
    // the square of the plain one.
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
    // The 16 bytes are the four float maxima. They match those of the untransferred buffer, so the
    // range describes the file's values and not the squared texels.
    EXPECT_EQ(std::memcmp(hi, phi, 16), 0);

    // An 8-bit buffer keeps the file's codes; a second load reuses level 0.
    MipMapBmpBuf<RGB32Bmp> rgb(nullptr, &power);
    ASSERT_TRUE(rgb.load(png.c_str(), nullptr, nullptr, nullptr, 0).isSuccess());
    const auto* first = rgb.level0Image;
    // Copied by value, because the second load writes into the same storage and a reference would
    // then compare the texel with itself.
    const RGB32Bmp texel = *rgb.level0Image->texelPtr(3, 2);
    // Red is the third byte of this B, G, R, A texel. It is still 120 although the buffer has a
    // transfer.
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
    // The new level 0 needs 64 * 64 * 4 = 16384 bytes, one more than this limit, while smaller
    // allocations still succeed.
    vallocTesting::failAbove(64 * 64 * 4 - 1); // the new level 0's storage
    bool threw = false;
    try {
        const ErrorCode e = b.load(png.c_str(), nullptr, nullptr, nullptr, 0);
        EXPECT_TRUE(e.isError());
    } catch (const ExceptionMsg&) {
        threw = true;
    }
    // The limit is lifted before the checks, so that neither they nor later tests run under it.
    vallocTesting::reset();
    EXPECT_EQ(b.level0Image, nullptr) << (threw ? "after an exception" : "after an error");
    EXPECT_EQ(b.getNumLevels(), 0);
    EXPECT_EQ(b.getWidth(), 0);
    // An empty buffer still answers a lookup, and marks the result with an alpha of -1e18.
    EXPECT_EQ(b.lookupAtLevel({0.5f, 0.5f}, 0, 1)[3], -1e18f);
}

TEST(LoadFromMemory, LayoutsAndChannelTypes) {
    // RGB32Bmp layout 0: the bytes B, G, R, A of the texel.
    MipMapBmpBuf<RGB32Bmp> rgb(nullptr, nullptr);
    const uint8_t packed[4] = {10, 20, 30, 40};
    // Layout 0 takes a pointer to whole packed texels; the other layouts used here take a pointer
    // to a ColorAlphaArrays record instead.
    ASSERT_TRUE(rgb.loadFromMemory(packed, 1, 1, 0).isSuccess());
    TexColor c = rgb.getPixel(0, 0);
    EXPECT_FLOAT_EQ(c[0], 30.0f / 255);
    EXPECT_FLOAT_EQ(c[2], 10.0f / 255);
    EXPECT_FLOAT_EQ(c[3], 40.0f / 255);
    // Layout 2: R, G, B (and an ignored fourth value) with per-texel alpha.
    const uint8_t colour[4] = {10, 20, 30, 99}, alpha[1] = {40};
    const ColorAlphaArrays arrays{colour, alpha};
    ASSERT_TRUE(rgb.loadFromMemory(&arrays, 1, 1, 2).isSuccess());
    c = rgb.getPixel(0, 0);
    EXPECT_FLOAT_EQ(c[0], 10.0f / 255);
    EXPECT_FLOAT_EQ(c[2], 30.0f / 255);
    EXPECT_FLOAT_EQ(c[3], 40.0f / 255);

    // Alpha sources: layout 1 takes the first value for every texel; null gives full alpha.
    MipMapBmpBuf<AColorBmp> fp(nullptr, nullptr);
    // Three colour values per texel here, against four for the 8-bit type above: texel x starts at
    // rgb3[3 * x].
    const float rgb3[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9}, alphas[3] = {0.25f, 0.5f, 0.75f};
    const struct {
        int layout;
        const float* alpha;
        float expected[3];
    } cases[] = {{1, alphas, {0.25f, 0.25f, 0.25f}},
                 {1, nullptr, {1, 1, 1}},
                 {2, nullptr, {1, 1, 1}},
                 {2, alphas, {0.25f, 0.5f, 0.75f}},
                 {7, alphas, {0.25f, 0.5f, 0.75f}},
                 {-1, alphas, {0.25f, 0.5f, 0.75f}}};
    for (const auto& k : cases) {
        const ColorAlphaArrays a{rgb3, k.alpha};
        ASSERT_TRUE(fp.loadFromMemory(&a, 3, 1, k.layout).isSuccess());
        for (unsigned x = 0; x < 3; ++x) {
            EXPECT_EQ(fp.getPixel(x, 0)[3], k.expected[x]) << k.layout << " " << x;
            EXPECT_EQ(fp.getPixel(x, 0)[0], rgb3[3 * x]);
        }
    }
    // RGBE in a nonzero layout: B, G, R, E bytes; alpha values are never read.
    MipMapBmpBuf<RGBE32Bmp<0>> rgbe(nullptr, nullptr);
    // An RGBE channel is mantissa * 2^(exponent - 136), so exponent 136 gives the mantissas back
    // unchanged: 30, 20, 10. The second texel's exponent 0 means black whatever its mantissas.
    const uint8_t bgre[8] = {10, 20, 30, 136, 1, 2, 3, 0};
    const ColorAlphaArrays ra{bgre, alphas};
    ASSERT_TRUE(rgbe.loadFromMemory(&ra, 2, 1, 2).isSuccess());
    c = rgbe.getPixel(0, 0);
    EXPECT_EQ(c[0], 30.0f);
    EXPECT_EQ(c[2], 10.0f);
    EXPECT_EQ(c[3], 1.0f);
    EXPECT_EQ(rgbe.getPixel(1, 0)[0], 0.0f);
    MipMapBmpBuf<RGBE32Bmp<1>> rgbeMaya(nullptr, nullptr);
    ASSERT_TRUE(rgbeMaya.loadFromMemory(&ra, 2, 1, 2).isSuccess());
    float lo[4], hi[4];
    rgbeMaya.level0Image->getMinMax(lo, hi);
    EXPECT_EQ(lo[3], 0.0f); // exponent 0: (0, 0, 0, 0)

    // Signed 16-bit and half channels.
    MipMapBmpBuf<RGB64BmpSigned> s16(nullptr, nullptr);
    const int16_t s16colour[4] = {-32767, 0, 32767, 5};
    const ColorAlphaArrays sa{s16colour, nullptr};
    ASSERT_TRUE(s16.loadFromMemory(&sa, 1, 1, 2).isSuccess());
    // The signed 16-bit range is scaled by 32767, so -32767 maps to exactly -1.
    EXPECT_FLOAT_EQ(s16.getPixel(0, 0)[0], -1.0f);
    EXPECT_FLOAT_EQ(s16.getPixel(0, 0)[3], 1.0f);
    MipMapBmpBuf<MonoHalfBmpMaya> mh(nullptr, nullptr);
    const uint16_t halves[2] = {0x3800, 0x3c00}; // 0.5, 1.0
    // Two mono texels use both halves as colour. The alpha pointer has one value left behind it,
    // which is enough because layout 1 reads only the first.
    const ColorAlphaArrays ha{halves, &halves[1]};
    ASSERT_TRUE(mh.loadFromMemory(&ha, 2, 1, 1).isSuccess());
    EXPECT_EQ(mh.getPixel(0, 0)[0], 0.5f);
}

TEST(LoadFromMemory, ChecksComeFirstAndFailuresEmpty) {
    MipMapBmpBuf<RGB32Bmp> b(nullptr, nullptr);
    b.setSize(4, 4);
    b.buildMipmaps(1);
    const uint8_t texel[4] = {1, 2, 3, 4};
    const ColorAlphaArrays noColour{nullptr, texel};
    // In turn: no data, zero width, negative height, and a record without colour values. Each must
    // be refused before the buffer is touched.
    for (const auto& bad : {std::make_tuple(static_cast<const void*>(nullptr), 1, 1, 0),
                            std::make_tuple(static_cast<const void*>(texel), 0, 1, 0),
                            std::make_tuple(static_cast<const void*>(texel), 1, -3, 0),
                            std::make_tuple(static_cast<const void*>(&noColour), 1, 1, 2)}) {
        const ErrorCode e = b.loadFromMemory(std::get<0>(bad), std::get<1>(bad), std::get<2>(bad),
                                             std::get<3>(bad));
        EXPECT_EQ(e.getCode(0), 3);
        EXPECT_EQ(b.getWidth(), 4); // unchanged
        // The 4 x 4 image keeps its levels of 4, 2 and 1 texels a side.
        EXPECT_EQ(b.getNumLevels(), 3);
    }
    // No storage for the new size: error 4 and an empty buffer.
    const ErrorCode e = b.loadFromMemory(texel, 65536, 65536, 0);
    EXPECT_EQ(e.getCode(0), 4);
    EXPECT_EQ(b.level0Image, nullptr);
    EXPECT_EQ(b.getNumLevels(), 0);
    // A file-backed buffer refuses, whatever the arguments.
    MipMapTIFBuf<RGB32Bmp> tiled(BitmapBufferParams{});
    EXPECT_EQ(tiled.loadFromMemory(nullptr, 1, 1, 0).getCode(0), 3);
    EXPECT_EQ(tiled.loadFromMemory(texel, 1, 1, 0).getCode(0), 3);

    // A transfer makes AColorBmp texels linear and keeps the range as given.
    GammaConverter power(GammaConverter::kPower, 2.0f, 0);
    MipMapBmpBuf<AColorBmp> fp(nullptr, &power);
    const float colour[4] = {0.5f, 0.25f, 3, 1};
    ASSERT_TRUE(fp.loadFromMemory(colour, 1, 1, 0).isSuccess());
    EXPECT_EQ(fp.level0Image->texelPtr(0, 0)->c[0], 0.25f);
    float lo[4], hi[4];
    fp.level0Image->getMinMax(lo, hi);
    // The texel became 0.5 * 0.5 = 0.25, while the maximum is still the 0.5 that was passed in.
    EXPECT_EQ(hi[0], 0.5f);
}
