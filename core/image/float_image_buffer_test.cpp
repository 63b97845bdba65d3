/*
 * Checks the float image sink on its own and then as the target of the image loaders. The main
 * method is comparison: the same input goes to a FloatImageBuffer, which takes whole rows, and to
 * a PixelOnlySink, which receives them pixel by pixel, and the two blocks of memory must be equal
 * byte for byte. The loader tests do this for JPEG, PNG, TIFF, SGI and HDR files, some from
 * fixtures and some written on the spot, including files cut short.
 */
#include "core/image/float_image_buffer.h"

#include "core/image/load_image_file.h"
#include "core/image/testing/image_testing.h"
#include "core/image/testing/tiff_testing.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using KUtils::FloatImageBuffer;

TEST(FloatImageBuffer, StoresBothPixelFormsAndIgnoresOutsideWrites) {
    FloatImageBuffer b;
    b.setSize(2, 3);
    ASSERT_EQ(b.allocMem(), 1);
    for (unsigned y = 0; y < 3; ++y) {
        for (unsigned x = 0; x < 2; ++x) {
            // allocMem does not clear the storage, and a check further down relies on these zeros.
            b.setPixel(x, y, 0);
        }
    }
    // Alpha 0x80, red 0xFF, green 0, blue 0x33: stored in the order red, green, blue, alpha as 1,
    // 0, 51/255, 128/255.
    b.setPixel(1, 2, 0x80FF0033);
    const float* p = b.pixel(1, 2);
    EXPECT_EQ(p[0], 1.0f);
    EXPECT_EQ(p[1], 0.0f);
    EXPECT_EQ(p[2], 51.0f / 255.0f);
    EXPECT_EQ(p[3], 128.0f / 255.0f);
    // 2 and -1 lie outside the range 0 to 1 and must be kept, not clamped.
    const float rgba[4] = {0.25f, 2.0f, -1.0f, 0.5f};
    b.setPixelFloat(0, 0, rgba);
    EXPECT_EQ(b.pixel(0, 0)[1], 2.0f);
    // Without a bounds check x = 2 in a row of 2 would land on pixel (0, 1), which is read below.
    // y = 3 would land past the end of the block.
    b.setPixel(2, 0, 0xFFFFFFFF);
    b.setPixel(0, 3, 0xFFFFFFFF);
    b.setPixelFloat(5, 5, rgba);
    EXPECT_EQ(b.pixel(0, 1)[0], 0.0f); // the row after x = 2 is untouched

    // The same pixel count keeps the storage; another one replaces it.
    const float* before = b.pixels();
    b.setSize(3, 2);
    ASSERT_EQ(b.allocMem(), 1);
    EXPECT_EQ(b.pixels(), before);
    // 16 pixels instead of 6, so the old block cannot serve; writing the last pixel shows that the
    // new one is in place.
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
    // 110 pixels against a limit of 100. The 10 x 10 further down meets the limit exactly and is
    // allowed.
    b.setSize(10, 11);
    EXPECT_EQ(b.allocMem(), 0);
    EXPECT_EQ(b.pixels(), nullptr);
    b.setPixel(0, 0, 0xFFFFFFFF); // no storage: ignored
    b.setSize(10, 10);
    EXPECT_EQ(b.allocMem(), 1);
    // An empty image is not an error.
    b.setSize(0, 0);
    EXPECT_EQ(b.allocMem(), 1);
}

namespace {

// Takes pixels one at a time only: the rows reach it through the sink's default row calls.
class PixelOnlySink : public KUtils::ImgBuffer {
public:
    // setRow, setRowFloat and rowFloatStorage must stay without overrides here. Forwarded to
    // inner, they would make the tests compare the row code with itself.
    void setSize(int width, int height) override { inner.setSize(width, height); }
    int allocMem() override { return inner.allocMem(); }
    void freeMem() override { inner.freeMem(); }
    void setPixel(unsigned x, unsigned y, uint32_t argb) override { inner.setPixel(x, y, argb); }
    void setPixelFloat(unsigned x, unsigned y, const float* rgba) override {
        inner.setPixelFloat(x, y, rgba);
    }
    // Public, so that the tests can read the size and pixels that arrived.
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
        // Each step adds 1, 3, 5 and 7 to the four bytes, carries aside, so a swapped channel
        // shows: word 1 is 0x01030518. The product passes 32 bits near the end of the row, where
        // unsigned arithmetic simply wraps.
        words[i] = i * 0x01030507u + 0x11u;
        for (unsigned c = 0; c < 4; ++c) {
            floats[i * 4 + c] = float(i) * 0.25f + float(c);
        }
    }
    // Runs that end past the right edge keep their part inside.
    for (KUtils::ImgBuffer* b :
         {static_cast<KUtils::ImgBuffer*>(&rows), static_cast<KUtils::ImgBuffer*>(&pixels)}) {
        b->setRow(0, 0, words.data(), 300);
        // Starts at 290 of 300, so 10 of the 20 words are kept. Together with the 290 float pixels
        // of the next call they fill row 1 completely; a gap would leave uninitialised memory in
        // the comparison below.
        b->setRow(290, 1, words.data(), 20);
        b->setRowFloat(0, 1, floats.data(), 290);
        b->setRow(0, 2, words.data(), 300); // outside: ignored
    }
    EXPECT_EQ(std::memcmp(rows.pixels(), pixels.inner.pixels(), 300 * 2 * 4 * sizeof(float)), 0);
}

// Storage is lent only for runs wholly inside an allocated image; the default sink lends none.
TEST(FloatImageBuffer, RowStorageOnlyForWholeRunsInside) {
    FloatImageBuffer b;
    b.setSize(10, 3);
    EXPECT_EQ(b.rowFloatStorage(0, 0, 10), nullptr); // nothing allocated yet
    ASSERT_EQ(b.allocMem(), 1);
    struct Case {
        unsigned x0, y, count;
        bool lent;
    };
    // {5, 0, 6} ends one pixel past the edge and gets nothing, not a shorter run. In the last case
    // x0 + count wraps round to 1, which a check of the sum would let through.
    const Case cases[] = {
        {0, 0, 10, true}, {9, 2, 1, true},   {3, 1, 4, true},  {0, 0, 0, false},
        {5, 0, 6, false}, {10, 0, 1, false}, {0, 3, 1, false}, {0xFFFFFFFFu, 0, 2, false},
    };
    for (const Case& c : cases) {
        float* p = b.rowFloatStorage(c.x0, c.y, c.count);
        EXPECT_EQ(p != nullptr, c.lent) << c.x0 << "," << c.y << " x" << c.count;
        if (p) {
            // The loan has to be the image's own memory, not a copy, or floats written there would
            // be lost.
            EXPECT_EQ(p, b.pixel(c.x0, c.y));
        }
    }
    PixelOnlySink pixels;
    pixels.setSize(10, 3);
    ASSERT_EQ(pixels.allocMem(), 1);
    EXPECT_EQ(pixels.rowFloatStorage(0, 0, 10), nullptr);
}

// The readers that hand whole rows give the same pixels to a sink that takes them one by one.
TEST(FloatImageBuffer, RowReadersMatchThePixelPath) {
    using namespace KUtils::imageTesting;
    TempDir dir;
    std::vector<uint8_t> samples;
    for (int i = 0; i < 24 * 16 * 3; ++i) {
        // The product is cut to a byte, which gives values spread over the whole range without a
        // stored picture.
        samples.push_back(uint8_t(i * 37));
    }
    // JPEG is lossy, but that does not matter here: both sinks get the same decoded file and are
    // compared with each other, not with the samples.
    std::vector<std::string> paths = {dir.write("c.jpg", encodeJpeg(24, 16, 3, samples, 90))};
    for (const char* name : {"rgb8.png", "grey16.png", "rgba16.png", "grey_alpha8.png",
                             "palette_trns.png", "rgb_interlaced.png", "grey2.png"}) {
        paths.push_back(fixturePath(name));
    }
    for (const std::string& path : paths) {
        FloatImageBuffer rows;
        PixelOnlySink pixels;
        // The sinks come in without a size; the loader calls setSize and allocMem on them.
        ASSERT_TRUE(
            KUtils::LoadImageFile(path.c_str(), nullptr, nullptr, &rows, nullptr).isSuccess())
            << path;
        ASSERT_TRUE(
            KUtils::LoadImageFile(path.c_str(), nullptr, nullptr, &pixels, nullptr).isSuccess())
            << path;
        // The sizes come first, because the length of the memory comparison is taken from the row
        // sink alone.
        ASSERT_EQ(rows.width(), pixels.inner.width()) << path;
        ASSERT_EQ(rows.height(), pixels.inner.height()) << path;
        EXPECT_EQ(std::memcmp(rows.pixels(), pixels.inner.pixels(),
                              size_t(rows.width()) * size_t(rows.height()) * 4 * sizeof(float)),
                  0)
            << path;
    }
}

namespace {

// Loads path into a row sink and a pixel-only sink: the same answer and the same pixels.
void expectRowsMatchPixels(const std::string& path, bool mustLoad = true) {
    // A failed ASSERT leaves only this helper, so the caller's loop still goes on to the next
    // file.
    FloatImageBuffer rows;
    PixelOnlySink pixels;
    const KUtils::ErrorCode a =
        KUtils::LoadImageFile(path.c_str(), nullptr, nullptr, &rows, nullptr);
    const KUtils::ErrorCode b =
        KUtils::LoadImageFile(path.c_str(), nullptr, nullptr, &pixels, nullptr);
    // Compared before success is asked for: with mustLoad false, a file that fails in the same way
    // for both sinks is a valid outcome.
    ASSERT_EQ(a.getCode(0), b.getCode(0)) << path;
    if (mustLoad) {
        ASSERT_TRUE(a.isSuccess()) << path << ": " << a.toCharString().ptr();
    }
    ASSERT_EQ(rows.width(), pixels.inner.width()) << path;
    ASSERT_EQ(rows.height(), pixels.inner.height()) << path;
    // After a failed load there may be no storage to compare. It must then be missing in both
    // sinks, and memcmp is never given a null pointer.
    if (!rows.pixels() || !pixels.inner.pixels()) {
        EXPECT_EQ(rows.pixels() == nullptr, pixels.inner.pixels() == nullptr) << path;
        return;
    }
    EXPECT_EQ(std::memcmp(rows.pixels(), pixels.inner.pixels(),
                          size_t(rows.width()) * size_t(rows.height()) * 4 * sizeof(float)),
              0)
        << path;
}

} // namespace

TEST(FloatImageBuffer, TiffSgiAndHdrRowsMatchThePixelPath) {
    for (const char* name :
         {"tiff_g4.tif", "tiff_grey_alpha.tif", "tiff_logl.tif", "tiff_logluv.tif",
          "tiff_planar.tif", "tiff_planar_tiled.tif", "tiff_texture.tif", "tiff_tiled.tif",
          "sgi16.sgi", "sgi16_rgba.sgi", "sgi8.sgi", "sgi8_rle.sgi", "sgi_grey_rle.sgi",
          "hdr_flat.hdr", "hdr_rle.hdr"}) {
        expectRowsMatchPixels(KUtils::imageTesting::fixturePath(name));
    }
}

// A flat scan line cut short still hands the pixels read before the cut.
TEST(FloatImageBuffer, TruncatedHdrRowsMatchThePixelPath) {
    using namespace KUtils::imageTesting;
    TempDir dir;
    for (const char* name : {"hdr_flat.hdr", "hdr_rle.hdr"}) {
        std::FILE* f = std::fopen(fixturePath(name).c_str(), "rb");
        ASSERT_NE(f, nullptr);
        // Room for 1 MiB, then shrunk to the number of bytes fread delivered.
        std::vector<uint8_t> bytes(1 << 20);
        bytes.resize(std::fread(bytes.data(), 1, bytes.size(), f));
        std::fclose(f);
        // Bytes taken off the end of the file, so the cuts fall at different places in its last
        // scan lines.
        for (size_t cut : {size_t(7), size_t(33), size_t(150)}) {
            ASSERT_GT(bytes.size(), cut);
            const std::vector<uint8_t> part(bytes.begin(), bytes.end() - std::ptrdiff_t(cut));
            // The cut and the fixture name together keep the files apart. The load may fail here,
            // so success is not demanded.
            expectRowsMatchPixels(dir.write(std::string("cut_") + std::to_string(cut) + name, part),
                                  false);
        }
    }
}

// Every orientation over strips, tiles, separate planes and each sample kind the row writer
// places, and a layout libtiff's RGBA interface reads.
TEST(FloatImageBuffer, TiffLayoutsRowsMatchThePixelPath) {
    using namespace KUtils::imageTesting;
    TempDir dir;
    // Neither side is a multiple of the strip or tile size: 21 rows make five strips of 4 and one
    // of 1, and 16 x 16 tiles leave edge tiles 5 pixels wide and 5 high.
    const uint32_t w = 37;
    const uint32_t h = 21;
    // The three factors differ, so a swap of columns, rows or channels changes the values.
    auto sample = [](uint32_t x, uint32_t y, uint32_t c) {
        return uint8_t((x * 17 + y * 5 + c * 31) & 0xFF);
    };
    std::vector<TiffDirectory> layouts;
    TiffDirectory rgb;
    rgb.width = w;
    rgb.height = h;
    rgb.rowsPerStrip = 4;
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            for (uint32_t c = 0; c < 3; ++c) {
                rgb.samples.push_back(sample(x, y, c));
            }
        }
    }
    layouts.push_back(rgb);
    // The layouts start as copies of rgb and change only what sets them apart; those with other
    // sample kinds replace the samples too.
    TiffDirectory tiled = rgb;
    tiled.rowsPerStrip = 0;
    tiled.tileWidth = 16;
    tiled.tileHeight = 16;
    layouts.push_back(tiled);
    TiffDirectory planar = rgb;
    planar.planar = PLANARCONFIG_SEPARATE;
    planar.samples.clear();
    // The channel is the outer loop: the whole red plane comes first, then green, then blue.
    for (uint32_t c = 0; c < 3; ++c) {
        for (uint32_t y = 0; y < h; ++y) {
            for (uint32_t x = 0; x < w; ++x) {
                planar.samples.push_back(sample(x, y, c));
            }
        }
    }
    layouts.push_back(planar);
    TiffDirectory grey16 = rgb;
    grey16.samplesPerPixel = 1;
    grey16.bitsPerSample = 16;
    // Zero means white in this kind of grey, so the reader has to invert the samples.
    grey16.photometric = PHOTOMETRIC_MINISWHITE;
    std::vector<uint16_t> wide;
    for (uint32_t i = 0; i < w * h; ++i) {
        wide.push_back(uint16_t(i * 977));
    }
    grey16.samples = bytesOf16(wide);
    layouts.push_back(grey16);
    TiffDirectory floats = rgb;
    floats.samplesPerPixel = 4;
    floats.bitsPerSample = 32;
    floats.sampleFormat = SAMPLEFORMAT_IEEEFP;
    floats.extraSamples = {EXTRASAMPLE_UNASSALPHA};
    std::vector<float> values;
    for (uint32_t i = 0; i < w * h * 4; ++i) {
        // Runs from -1 to 2.75 in steps of 0.375, which takes in values below 0 and above 1.
        values.push_back(float(i % 11) * 0.375f - 1.0f);
    }
    floats.samples = bytesOfFloat(values);
    layouts.push_back(floats);
    TiffDirectory palette = rgb;
    palette.samplesPerPixel = 1;
    palette.bitsPerSample = 4;
    palette.photometric = PHOTOMETRIC_PALETTE;
    // A TIFF colour map holds all reds, then all greens, then all blues: 16 of each for 4-bit
    // pixels. The largest entry, 47 * 1361 = 63967, still fits 16 bits.
    for (uint32_t i = 0; i < 3 * 16; ++i) {
        palette.colourMap.push_back(uint16_t(i * 1361));
    }
    palette.samples.clear();
    for (uint32_t y = 0; y < h; ++y) {
        // Two pixels share a byte, the left one in the high half. A row of 37 takes 19 bytes, and
        // the low half of the last one is padding.
        for (uint32_t x = 0; x < w; x += 2) {
            palette.samples.push_back(uint8_t((x + y) % 16 << 4 | (x + y + 1) % 16));
        }
    }
    layouts.push_back(palette);
    TiffDirectory cmyk = rgb;
    cmyk.samplesPerPixel = 4;
    cmyk.photometric = PHOTOMETRIC_SEPARATED;
    cmyk.samples.clear();
    for (uint32_t i = 0; i < w * h * 4; ++i) {
        cmyk.samples.push_back(uint8_t(i * 29));
    }
    layouts.push_back(cmyk);
    int n = 0;
    for (const TiffDirectory& layout : layouts) {
        // Runs through the eight orientations TIFF defines; the last four exchange rows and
        // columns, so the image is stored on its side.
        for (uint16_t orientation = ORIENTATION_TOPLEFT; orientation <= ORIENTATION_LEFTBOT;
             ++orientation) {
            TiffDirectory d = layout;
            d.orientation = orientation;
            // Built by appending: GCC 12's -Wrestrict misreads "literal" + std::string at -O2.
            std::string name("l");
            // The counter runs on across the layouts, so each of the 7 * 8 = 56 files gets a name
            // of its own.
            name += std::to_string(n++);
            name += ".tif";
            const std::string path = dir.path(name);
            writeTiff(path, {d});
            expectRowsMatchPixels(path);
        }
    }
}
