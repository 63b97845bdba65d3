/*
 * Writes small TIFF files with chosen tags and raw samples, loads them back through the public
 * loaders and compares the pixels and header fields with values worked out by hand. The usual path
 * is a TiffDirectory, written into a temporary directory, read by LoadTIFFile into a recording
 * sink that notes how it was written to, and returned as one Loaded record. Between them the tests
 * reach both decoding roads, the direct one and libtiff's RGBA conversion, as well as header
 * defaults, orientation, tiles and failures. The sink's counters matter as much as its colours,
 * since they show pixels written twice, outside the image or left out.
 */
#include "core/image/tiff/tiff_loader.h"

#include "core/image/load_image_file.h"
#include "core/image/testing/image_testing.h"
#include "core/image/testing/tiff_testing.h"
#include "core/image/tiff/tiff_reader_internal.h"
#include "platform/os/file.h"

#include <gtest/gtest.h>

#include <Imath/half.h>

#include <array>
#include <cmath>
#include <vector>

using namespace KUtils;
using namespace KUtils::imageTesting;

namespace {

using Pixel = std::array<float, 4>;

// Everything one load leaves behind. The info is kept even when the result is an error, because
// some tests check that the header was reported before the decoding failed.
struct Loaded {
    ErrorCode result;
    RecordingSink sink;
    IMGINFO info;
};

// Does not check the result, so failure tests can use it too; callers assert success themselves
// before they look at pixels.
Loaded load(const std::string& path) {
    Loaded out;
    out.result = LoadTIFFile(path.c_str(), &out.sink, &out.info);
    return out;
}

// The file name is the same on each call, so a later write into the same directory replaces the
// earlier file. That is fine here because the file is loaded before the function returns. A mode
// of "wb" makes libtiff write a big-endian file.
Loaded write(const TempDir& dir, const TiffDirectory& d, const char* mode = "w") {
    const std::string path = dir.path("t.tif");
    writeTiff(path, {d}, mode);
    return load(path);
}

// The samples are the packed bytes as stored, not one value per pixel: below 8 bits several pixels
// share a byte, and each row starts on a new byte.
TiffDirectory grey(uint32_t width, uint32_t height, uint16_t bits, std::vector<uint8_t> samples) {
    TiffDirectory d;
    d.width = width;
    d.height = height;
    d.bitsPerSample = bits;
    d.samplesPerPixel = 1;
    d.photometric = PHOTOMETRIC_MINISBLACK;
    d.samples = std::move(samples);
    return d;
}

// Sample i is 5 + 11 * i cut to 8 bits, so pixel 0 is 5, 16, 27 and pixel 1 is 38, 49, 60. From
// sample 23 on the values wrap: 5 + 253 = 258 is stored as 2.
TiffDirectory rgb8(uint32_t width, uint32_t height) {
    TiffDirectory d;
    d.width = width;
    d.height = height;
    for (uint32_t i = 0; i < width * height * 3; ++i) {
        d.samples.push_back(uint8_t(5 + 11 * i));
    }
    return d;
}

// What the decoder makes of one grey sample: the value spread to red, green and blue, with an
// opaque alpha.
Pixel greyPixel(float v) {
    return {v, v, v, 1.0f};
}

} // namespace

TEST(TiffLoader, DirectSamplesDecodeToFloats) {
    TempDir dir;
    // The same float division as the decoder's, so results can be compared exactly rather than
    // within a tolerance.
    const auto u = [](int v) { return float(v) / 255.0f; };

    TiffDirectory rgba = rgb8(2, 1);
    rgba.samplesPerPixel = 4;
    rgba.extraSamples = {EXTRASAMPLE_UNASSALPHA};
    rgba.samples = {10, 20, 30, 40, 250, 251, 252, 255};

    // The lowest value is raised by one before scaling: 0x8000 is -32768, becomes -32767, and
    // divided by 32767 gives exactly -1.
    TiffDirectory signed16 = grey(3, 1, 16, bytesOf16({0x8000, 0x7FFF, 0}));
    signed16.sampleFormat = SAMPLEFORMAT_INT;
    // 0x80 is -128, raised to -127, which gives -1; 0xC1 is -63 and gives -63/127.
    TiffDirectory signed8 = grey(2, 1, 8, {0x80, 0xC1});
    signed8.sampleFormat = SAMPLEFORMAT_INT;

    // 13 one-bit pixels a row: the second row starts on a fresh byte.
    TiffDirectory white1 = grey(13, 2, 1, {0x80, 0x00, 0x00, 0x08});
    // Min-is-white turns v into 1 - v, so a set bit decodes to 0. The set bits are the top one of
    // 0x80, column 0 of row 0, and the one in the last 0x08, which is bit 4 of the row's second
    // byte and so column 8 + 4 = 12 of row 1.
    white1.photometric = PHOTOMETRIC_MINISWHITE;
    TiffDirectory black1 = white1;
    black1.photometric = PHOTOMETRIC_MINISBLACK;

    // Two 12-bit samples in three bytes: 0xFFF, then 0x001 starting in the middle of the second
    // byte. They decode to 1 and 1/4095.
    TiffDirectory twelve = grey(2, 1, 12, {0xFF, 0xF0, 0x01});

    TiffDirectory half =
        grey(2, 1, 16, bytesOf16({Imath::half(0.25f).bits(), Imath::half(-3.5f).bits()}));
    half.sampleFormat = SAMPLEFORMAT_IEEEFP;
    // Takes over the 16-bit float format; the two grey pixels become one pixel of three samples.
    TiffDirectory halfRgb = half;
    halfRgb.width = 1;
    halfRgb.samplesPerPixel = 3;
    halfRgb.photometric = PHOTOMETRIC_RGB;
    halfRgb.samples =
        bytesOf16({Imath::half(1.5f).bits(), Imath::half(2.0f).bits(), Imath::half(0.125f).bits()});
    TiffDirectory float32 = grey(2, 1, 32, bytesOfFloat({0.5f, 7.25f}));
    float32.sampleFormat = SAMPLEFORMAT_IEEEFP;
    TiffDirectory float64 = grey(1, 1, 64, bytesOfDouble({0.1}));
    float64.sampleFormat = SAMPLEFORMAT_IEEEFP;

    // Written with mode "wb", so the 16-bit samples have to survive the byte order of the file:
    // 32768 must come back as 32768/65535.
    TiffDirectory wide = rgb8(1, 1);
    wide.bitsPerSample = 16;
    wide.samples = bytesOf16({65535, 0, 32768});

    // Each plane holds its four pixels in row order, so pixel (1, 1) is the fourth byte of each
    // plane: 4, 104, 204.
    TiffDirectory planar = rgb8(2, 2);
    planar.planar = PLANARCONFIG_SEPARATE;
    planar.samples = {1, 2, 3, 4, 101, 102, 103, 104, 201, 202, 203, 204};

    // Two indices a byte, high half first: 0, 1, 15, and a last half byte that only pads the row.
    // The colour map holds 16 reds, then 16 greens, then 16 blues, which is why green and blue are
    // set at offsets 16 and 32.
    TiffDirectory palette = grey(3, 1, 4, {0x01, 0xF0});
    palette.photometric = PHOTOMETRIC_PALETTE;
    palette.colourMap.assign(48, 0);
    palette.colourMap[1] = 65535;           // red of entry 1
    palette.colourMap[16 + 1] = 32768;      // green of entry 1
    palette.colourMap[15] = 65535;          // red of entry 15
    palette.colourMap[32 + 15] = 65535 / 5; // blue of entry 15

    // Each expectation pairs a column and row with the RGBA floats wanted there.
    const struct {
        const char* name;
        TiffDirectory d;
        const char* mode;
        std::vector<std::pair<std::array<unsigned, 2>, Pixel>> expect;
    } cases[] = {
        {"8-bit RGB",
         rgb8(2, 1),
         "w",
         {{{0, 0}, {u(5), u(16), u(27), 1}}, {{1, 0}, {u(38), u(49), u(60), 1}}}},
        {"8-bit RGBA",
         rgba,
         "w",
         {{{0, 0}, {u(10), u(20), u(30), u(40)}}, {{1, 0}, {u(250), u(251), u(252), 1}}}},
        {"16-bit signed grey",
         signed16,
         "w",
         {{{0, 0}, greyPixel(-1)}, {{1, 0}, greyPixel(1)}, {{2, 0}, greyPixel(0)}}},
        {"8-bit signed grey",
         signed8,
         "w",
         {{{0, 0}, greyPixel(-1)}, {{1, 0}, greyPixel(-63.0f / 127.0f)}}},
        {"1-bit min-is-white",
         white1,
         "w",
         {{{0, 0}, greyPixel(0)},
          {{1, 0}, greyPixel(1)},
          {{12, 0}, greyPixel(1)},
          {{12, 1}, greyPixel(0)},
          {{4, 1}, greyPixel(1)}}},
        {"1-bit min-is-black",
         black1,
         "w",
         {{{0, 0}, greyPixel(1)}, {{1, 0}, greyPixel(0)}, {{12, 1}, greyPixel(1)}}},
        {"12-bit grey across bytes",
         twelve,
         "w",
         {{{0, 0}, greyPixel(1)}, {{1, 0}, greyPixel(1.0f / 4095.0f)}}},
        {"half grey", half, "w", {{{0, 0}, greyPixel(0.25f)}, {{1, 0}, greyPixel(-3.5f)}}},
        {"half RGB", halfRgb, "w", {{{0, 0}, {1.5f, 2.0f, 0.125f, 1}}}},
        {"float grey", float32, "w", {{{0, 0}, greyPixel(0.5f)}, {{1, 0}, greyPixel(7.25f)}}},
        {"double grey", float64, "w", {{{0, 0}, greyPixel(float(0.1))}}},
        {"16-bit RGB, big-endian file", wide, "wb", {{{0, 0}, {1, 0, 32768.0f / 65535.0f, 1}}}},
        {"separate planes",
         planar,
         "w",
         {{{0, 0}, {u(1), u(101), u(201), 1}}, {{1, 1}, {u(4), u(104), u(204), 1}}}},
        {"4-bit palette",
         palette,
         "w",
         {{{0, 0}, {0, 0, 0, 1}},
          {{1, 0}, {1, 32768.0f / 65535.0f, 0, 1}},
          {{2, 0}, {1, 0, float(65535 / 5) / 65535.0f, 1}}}},
    };
    for (const auto& c : cases) {
        Loaded l = write(dir, c.d, c.mode);
        ASSERT_TRUE(l.result.isSuccess()) << c.name << ": " << l.result.toCharString().ptr();
        EXPECT_EQ(l.sink.width, int(c.d.width)) << c.name;
        EXPECT_TRUE(l.sink.allWrittenOnce()) << c.name;
        // Decoded pixels are to reach the sink a row at a time, by putRow or straight into its row
        // storage, and not through the single-pixel call.
        EXPECT_EQ(l.sink.pixelCalls, 0) << c.name;
        // Exact equality holds because the expected values use the same divisors as the decoder,
        // 2^bits - 1 for unsigned and 2^(bits-1) - 1 for signed samples.
        for (const auto& [at, pixel] : c.expect) {
            EXPECT_EQ(l.sink.floatAt(at[0], at[1]), pixel)
                << c.name << " at " << at[0] << "," << at[1];
        }
    }
}

TEST(TiffLoader, HeaderRecordComesFromTheTags) {
    TempDir dir;
    TiffDirectory noSamplesTag = grey(3, 2, 8, {1, 2, 3, 4, 5, 6});
    // The file stores one sample a pixel but does not say so, and the header reader then assumes
    // four: 4 * 8 = 32 bits a pixel.
    noSamplesTag.writeSamplesPerPixel = false;
    TiffDirectory voidFormat = grey(1, 1, 8, {7});
    voidFormat.sampleFormat = SAMPLEFORMAT_VOID;
    TiffDirectory signedFormat = grey(1, 1, 16, {0, 0});
    signedFormat.sampleFormat = SAMPLEFORMAT_INT;
    TiffDirectory floatFormat = grey(1, 1, 32, bytesOfFloat({1}));
    floatFormat.sampleFormat = SAMPLEFORMAT_IEEEFP;
    TiffDirectory rgb16 = rgb8(5, 4);
    rgb16.bitsPerSample = 16;
    // 20 pixels of three 2-byte samples need 120 bytes; rgb8 made only 60, one byte a sample.
    rgb16.samples.resize(5 * 4 * 6);

    // Bits per pixel is bits per sample times channels, so 16-bit RGB gives 48 bits and 6 bytes.
    const struct {
        const char* name;
        TiffDirectory d;
        int width, height;
        uint32_t bitsPerPixel, channels;
        int bytesPerPixel;
        uint32_t sampleFormat;
    } cases[] = {
        {"no tag 277: four samples", noSamplesTag, 3, 2, 32, 4, 4, 0},
        {"sample format 4 (void) is unsigned", voidFormat, 1, 1, 8, 1, 1, 0},
        {"signed", signedFormat, 1, 1, 16, 1, 2, 1},
        {"float", floatFormat, 1, 1, 32, 1, 4, 2},
        {"16-bit RGB", rgb16, 5, 4, 48, 3, 6, 0},
    };
    for (const auto& c : cases) {
        const std::string path = dir.path("h.tif");
        writeTiff(path, {c.d});
        IMGINFO info;
        info.dataWindowX = 77; // fields the TIFF readers do not own stay
        const ErrorCode e = LoadTIFHeader(path.c_str(), &info);
        ASSERT_TRUE(e.isSuccess()) << c.name << ": " << e.toCharString().ptr();
        EXPECT_EQ(info.width, c.width) << c.name;
        EXPECT_EQ(info.height, c.height) << c.name;
        EXPECT_EQ(info.bitsPerPixel, c.bitsPerPixel) << c.name;
        EXPECT_EQ(info.channels, c.channels) << c.name;
        EXPECT_EQ(info.bytesPerPixel, c.bytesPerPixel) << c.name;
        EXPECT_EQ(info.sampleFormat, c.sampleFormat) << c.name;
        EXPECT_EQ(info.dataWindowX, 77) << c.name;
        EXPECT_EQ(info.reserved, 1) << c.name;

        // The whole-image loader reports the same record.
        Loaded l = load(path);
        EXPECT_EQ(l.info.channels, c.channels) << c.name;
        EXPECT_EQ(l.info.bitsPerPixel, c.bitsPerPixel) << c.name;
    }
}

TEST(TiffLoader, MissingSamplesTagStillDecodesOneGreySample) {
    // Four channels by the header, one sample a pixel by libtiff: grey decoding takes one.
    TempDir dir;
    // The depth still comes out right, 32 bits over 4 channels being 8. Grey steps by one sample
    // whatever the channel count; stepping by four would run past the six stored bytes.
    TiffDirectory d = grey(3, 2, 8, {0, 51, 102, 153, 204, 255});
    d.writeSamplesPerPixel = false;
    Loaded l = write(dir, d);
    ASSERT_TRUE(l.result.isSuccess()) << l.result.toCharString().ptr();
    EXPECT_EQ(l.sink.floatAt(1, 0), greyPixel(51.0f / 255.0f));
    EXPECT_EQ(l.sink.floatAt(2, 1), greyPixel(1));
}

TEST(TiffLoader, OrientationFlipsWithoutTransposing) {
    TempDir dir;
    // 3x2, pixel i has red i*10.
    TiffDirectory base = rgb8(3, 2);
    // Red alone identifies a pixel, so pixel 0 reads 0 and pixel 5 reads 50 after any flip.
    for (int i = 0; i < 6; ++i) {
        base.samples[size_t(3 * i)] = uint8_t(10 * i);
    }
    // Orientations 5 to 8 share the flips of 1 to 4 and the image stays 3x2. For orientation 3
    // pixel 0 moves to (3 - 1 - 0, 2 - 1 - 0) = (2, 1), and for 6, mirrored only in x, to (2, 0).
    const struct {
        uint16_t orientation;
        std::array<unsigned, 2> first; // where pixel 0 lands
        std::array<unsigned, 2> last;  // where pixel 5 lands
    } cases[] = {
        {1, {0, 0}, {2, 1}}, {2, {2, 0}, {0, 1}}, {3, {2, 1}, {0, 0}}, {4, {0, 1}, {2, 0}},
        {5, {0, 0}, {2, 1}}, {6, {2, 0}, {0, 1}}, {7, {2, 1}, {0, 0}}, {8, {0, 1}, {2, 0}},
    };
    for (const auto& c : cases) {
        TiffDirectory d = base;
        d.orientation = c.orientation;
        Loaded l = write(dir, d);
        ASSERT_TRUE(l.result.isSuccess()) << c.orientation;
        EXPECT_TRUE(l.sink.allWrittenOnce()) << c.orientation;
        EXPECT_EQ(l.sink.floatAt(c.first[0], c.first[1])[0], 0.0f) << c.orientation;
        EXPECT_EQ(l.sink.floatAt(c.last[0], c.last[1])[0], 50.0f / 255.0f) << c.orientation;
    }
}

TEST(TiffLoader, TilesCoverTheImageAndDropTheirPadding) {
    TempDir dir;
    // 20x18 in 16x16 tiles: four tiles, three of them partial.
    const uint32_t w = 20;
    const uint32_t h = 18;
    TiffDirectory contig = rgb8(w, h);
    contig.tileWidth = 16;
    contig.tileHeight = 16;
    // The colour encodes the position, so a tile put in the wrong place shows up at once. The
    // largest values are 190, 170 and 36, so none wraps in a byte.
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* p = &contig.samples[(y * w + x) * 3];
            p[0] = uint8_t(x * 10);
            p[1] = uint8_t(y * 10);
            p[2] = uint8_t(x + y);
        }
    }
    // The same pixels regrouped into three planes, each cut into its own tiles; the expected image
    // is unchanged.
    TiffDirectory planar = contig;
    planar.planar = PLANARCONFIG_SEPARATE;
    planar.samples.clear();
    for (int c = 0; c < 3; ++c) {
        for (uint32_t i = 0; i < w * h; ++i) {
            planar.samples.push_back(contig.samples[i * 3 + c]);
        }
    }
    // The flip applies to positions in the whole image, not inside a tile, so the padding must be
    // dropped before mirroring or it would land on real pixels.
    TiffDirectory flipped = contig;
    flipped.orientation = ORIENTATION_BOTRIGHT;
    for (const TiffDirectory* d : {&contig, &planar, &flipped}) {
        Loaded l = write(dir, *d);
        ASSERT_TRUE(l.result.isSuccess()) << l.result.toCharString().ptr();
        EXPECT_TRUE(l.sink.allWrittenOnce());
        // The last tile starts at (16, 16) and has only 4x2 real pixels out of 256; the rest must
        // not reach the sink.
        EXPECT_EQ(l.sink.outsideWrites, 0);
        for (uint32_t y = 0; y < h; ++y) {
            for (uint32_t x = 0; x < w; ++x) {
                const bool flip = d->orientation == ORIENTATION_BOTRIGHT;
                const Pixel got = l.sink.floatAt(flip ? w - 1 - x : x, flip ? h - 1 - y : y);
                const Pixel want = {float(x * 10) / 255.0f, float(y * 10) / 255.0f,
                                    float(x + y) / 255.0f, 1};
                ASSERT_EQ(got, want) << x << "," << y;
            }
        }
    }
}

TEST(TiffLoader, LayoutsTheDecoderDoesNotTakeGoThroughRgba) {
    TempDir dir;
    // The scale readTIFFRGBAImage uses, which makes exact comparison possible on this road too. In
    // float, 255 * b rounds to exactly 1, so full samples can be expected as 1.
    const float b = 0.003921569f;

    // Two channels rule out direct decoding. The alpha comes back as 50 only because the file
    // declares an alpha extra sample; without one a two-channel image is made opaque.
    TiffDirectory greyAlpha = grey(2, 1, 8, {100, 50, 200, 255});
    greyAlpha.samplesPerPixel = 2;
    greyAlpha.extraSamples = {EXTRASAMPLE_UNASSALPHA};

    // The separated photometric is not one the direct decoder takes. Full yellow ink removes blue
    // and leaves red and green at 1.
    TiffDirectory cmyk = rgb8(1, 1);
    cmyk.samplesPerPixel = 4;
    cmyk.photometric = PHOTOMETRIC_SEPARATED;
    cmyk.samples = {0, 0, 255, 0}; // full yellow ink

    // Only the sample bytes of this directory are used; the file itself is written with libtiff
    // calls below.
    TiffDirectory ycbcr = rgb8(2, 2);
    ycbcr.photometric = PHOTOMETRIC_YCBCR;
    ycbcr.samples.assign(12, 128); // mid grey, no chroma (1x1 subsampling is set below)

    const struct {
        const char* name;
        TiffDirectory d;
        Pixel first;
    } cases[] = {
        // An alpha extra sample keeps its alpha on this road, for two channels as for four.
        {"grey and alpha", greyAlpha, {100 * b, 100 * b, 100 * b, 50 * b}},
        {"CMYK", cmyk, {1, 1, 0, 1}},
    };
    for (const auto& c : cases) {
        Loaded l = write(dir, c.d);
        ASSERT_TRUE(l.result.isSuccess()) << c.name << ": " << l.result.toCharString().ptr();
        EXPECT_TRUE(l.sink.allWrittenOnce()) << c.name;
        EXPECT_EQ(l.sink.floatAt(0, 0), c.first) << c.name;
    }

    // YCbCr needs its subsampling tag, which the fixture writer leaves alone.
    const std::string path = dir.path("ycbcr.tif");
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tif, nullptr);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 2u);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 2u);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
    // Without this tag libtiff assumes 2x2 subsampling, which packs chroma differently, and the 12
    // bytes would no longer be three samples for each of four pixels.
    TIFFSetField(tif, TIFFTAG_YCBCRSUBSAMPLING, 1, 1);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    // Both rows go into one strip, so the single write of strip 0 covers the image.
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 2u);
    ASSERT_GE(TIFFWriteEncodedStrip(tif, 0, ycbcr.samples.data(), 12), 0);
    // Closing writes the directory out, so it has to come before the load.
    TIFFClose(tif);
    Loaded y = load(path);
    ASSERT_TRUE(y.result.isSuccess()) << y.result.toCharString().ptr();
    EXPECT_TRUE(y.sink.allWrittenOnce());
    // The colour conversion rounds, so two steps of 1/255 are allowed here.
    EXPECT_NEAR(y.sink.floatAt(1, 1)[0], 128 * b, 2 * b);
    EXPECT_NEAR(y.sink.floatAt(1, 1)[2], 128 * b, 2 * b);

    // The RGBA road reads rows bottom-up: the first row still lands on top.
    TiffDirectory tall = greyAlpha;
    // The same four bytes read as two rows: grey 100 with alpha 50 on top, grey 200 with alpha 255
    // below.
    tall.width = 1;
    tall.height = 2;
    Loaded t = write(dir, tall);
    ASSERT_TRUE(t.result.isSuccess());
    EXPECT_EQ(t.sink.floatAt(0, 0)[0], 100 * b);
    EXPECT_EQ(t.sink.floatAt(0, 1)[0], 200 * b);
}

TEST(TiffLoader, FailuresGiveImageCodes) {
    TempDir dir;
    // 24-bit floats are neither decoded directly nor readable as RGBA.
    TiffDirectory float24 = grey(2, 1, 24, {0, 0, 0, 0, 0, 0});
    // Direct float decoding takes 16, 32 or 64 bits only, so the image goes on to libtiff's RGBA
    // reader, whose refusal becomes the not-supported code.
    float24.sampleFormat = SAMPLEFORMAT_IEEEFP;
    Loaded f = write(dir, float24);
    EXPECT_EQ(f.result.getCode(), IMG_NOT_SUPPORTED);
    EXPECT_EQ(f.info.bitsPerPixel, 24u); // the header is reported all the same

    // Built by hand because the sink has to be told to refuse before the load starts. The null
    // info also shows that a caller may leave the header record out.
    Loaded refused;
    writeTiff(dir.path("r.tif"), {rgb8(2, 2)});
    refused.sink.refuseAlloc = true;
    refused.result = LoadTIFFile(dir.path("r.tif").c_str(), &refused.sink, nullptr);
    EXPECT_EQ(refused.result.getCode(), IMG_NO_MEMORY);

    // Not a TIFF at all, and no file: libtiff cannot open either.
    const std::string junk = dir.write("junk.tif", {'I', 'I', 42, 0, 1, 2});
    for (const std::string& path : {junk, dir.path("missing.tif")}) {
        Loaded l = load(path);
        EXPECT_EQ(l.result.getCode(), 1) << path;
        // The error names the entry point that was called, so the whole-image and header loaders
        // can be told apart.
        EXPECT_STREQ(l.result.getFunction(), "LoadTIFFile") << path;
        // Finding the text at position 0 makes this a prefix check; the rest of the message
        // depends on the system's error.
        EXPECT_EQ(std::string(l.result.getText()).rfind("Failed to open file: ", 0), 0u) << path;
        IMGINFO info;
        const ErrorCode h = LoadTIFHeader(path.c_str(), &info);
        EXPECT_STREQ(h.getFunction(), "LoadTIFHeader") << path;
    }
    EXPECT_EQ(load(dir.path("missing.tif")).result.getText(),
              std::string("Failed to open file: 2 (") + std::to_string(KovaOS::getLastError()) +
                  ")");
}

TEST(TiffLoader, ShortStripsAreRefusedAndTheSinkFreed) {
    // An RGB header without tag 277: four channels for the decoder, one sample a pixel for
    // libtiff, so every strip holds less than the decoder would take.
    TempDir dir;
    // At two pixels a row the decoder wants 2 * 4 = 8 bytes while a row stores 2. A strip of 2
    // rows therefore holds 4 bytes of the 16 needed, and one of 70000 rows 140000 of 560000.
    const struct {
        const char* name;
        uint32_t height;
        uint32_t rowsPerStrip;
    } cases[] = {
        {"strips of 2 rows", 4, 2},
        {"one strip of 70000 rows", 70000, 70000},
        {"no rows-per-strip limit", 70000, 0},
    };
    for (const auto& c : cases) {
        TiffDirectory d = rgb8(2, c.height);
        d.writeSamplesPerPixel = false;
        d.samplesPerPixel = 1;
        d.rowsPerStrip = c.rowsPerStrip;
        d.samples.assign(size_t(2) * c.height, 0x55);
        Loaded l = write(dir, d);
        EXPECT_EQ(l.result.getCode(), IMG_READ_ERROR) << c.name;
        EXPECT_EQ(l.info.channels, 4u) << c.name;
        // The size mismatch is found after the sink has its memory, so the loader must give it
        // back, and exactly once.
        EXPECT_EQ(l.sink.freeCalls, 1) << c.name;
    }
}

// One file has a TIFF extension in mixed case; the other has an unrelated one and is big-endian,
// so it can be recognised only by its leading bytes, in the other byte order.
TEST(TiffLoader, LoadImageFileFindsTiffByNameAndContent) {
    TempDir dir;
    const std::string named = dir.path("a.TIFF");
    writeTiff(named, {rgb8(2, 2)});
    const std::string unnamed = dir.path("a.dat");
    writeTiff(unnamed, {rgb8(2, 2)}, "wb");
    for (const std::string& path : {named, unnamed}) {
        RecordingSink sink;
        IMGINFO info;
        const ErrorCode e = LoadImageFile(path.c_str(), nullptr, nullptr, &sink, &info);
        ASSERT_TRUE(e.isSuccess()) << path << ": " << e.toCharString().ptr();
        EXPECT_EQ(info.channels, 3u);
        EXPECT_TRUE(sink.allWrittenOnce());
    }
}
