/*
 * Checks the two PNG entry points, LoadPNGFile and LoadPNGHeader, against images encoded on the
 * spot. A test describes an image in a PngSpec, encodePng turns it into bytes, and load writes
 * them to a temporary file and runs the full loader into a RecordingSink. The assertions then
 * compare the recorded pixels and the filled IMGINFO with values worked out by hand. The last test
 * feeds in damaged bytes and also watches the count of open descriptors, so the error paths are
 * covered too.
 */
#include "core/image/png_loader.h"

#include "core/image/testing/image_testing.h"

#include <gtest/gtest.h>
#include <png.h>

#include <vector>

using namespace KUtils;
using namespace KUtils::imageTesting;

namespace {

// A 3x2 image of each layout, its samples counting up from `start`.
PngSpec pattern(int colourType, int bitDepth, int start = 10) {
    // The sample count is in bytes, so it follows the bit depth: 8-bit RGB gives 3 * 2 * 3 * 8 / 8
    // = 18 samples.
    PngSpec s;
    s.width = 3;
    s.height = 2;
    s.colourType = colourType;
    s.bitDepth = bitDepth;
    const int channels = colourType == PNG_COLOR_TYPE_GRAY         ? 1
                         : colourType == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                         : colourType == PNG_COLOR_TYPE_RGB        ? 3
                                                                   : 4;
    const int count = s.width * s.height * channels * bitDepth / 8;
    for (int i = 0; i < count; ++i) {
        // The cast wraps modulo 256, so long patterns start over at low values instead of
        // overflowing.
        s.samples.push_back(uint8_t(start + 7 * i));
    }
    return s;
}

// Keeps the sink and the info next to the result, so a test can inspect what was delivered even
// after a failed load.
struct Loaded {
    ErrorCode result;
    RecordingSink sink;
    IMGINFO info;
};

// The file name is fixed, so a later call with the same directory replaces the earlier file. The
// damage test relies on this when it reopens t.png with the header loader.
Loaded load(const TempDir& dir, const std::vector<uint8_t>& bytes) {
    Loaded out;
    const std::string path = dir.write("t.png", bytes);
    out.result = LoadPNGFile(path.c_str(), &out.sink, &out.info);
    return out;
}

} // namespace

TEST(PngLoader, EightBitLayoutsGoThroughSetPixel) {
    TempDir dir;
    const struct {
        const char* name;
        int colourType;
        // Expected pixels are packed as alpha, red, green, blue from the top byte down. For RGBA
        // the samples 10, 17, 24, 31 are 0A, 11, 18, 1F in hex, which gives 0x1F0A1118; layouts
        // without alpha get FF on top, and grey is repeated in all three colours.
        uint32_t firstPixel; // samples 10, 17, 24, 31 ...
        uint32_t channels;
    } cases[] = {
        {"grey", PNG_COLOR_TYPE_GRAY, 0xFF0A0A0A, 1},
        {"grey and alpha: alpha on top", PNG_COLOR_TYPE_GRAY_ALPHA, 0x110A0A0A, 2},
        {"RGB", PNG_COLOR_TYPE_RGB, 0xFF0A1118, 3},
        {"RGBA", PNG_COLOR_TYPE_RGB_ALPHA, 0x1F0A1118, 4},
    };
    for (const auto& c : cases) {
        Loaded l = load(dir, encodePng(pattern(c.colourType, 8)));
        ASSERT_TRUE(l.result.isSuccess()) << c.name << ": " << l.result.toCharString().ptr();
        EXPECT_EQ(l.sink.width, 3);
        EXPECT_EQ(l.sink.height, 2);
        EXPECT_TRUE(l.sink.allWrittenOnce()) << c.name;
        EXPECT_EQ(l.sink.floatCalls, 0) << c.name;
        EXPECT_EQ(l.sink.at(0, 0), c.firstPixel) << c.name;
        EXPECT_EQ(l.info.channels, c.channels) << c.name;
        EXPECT_EQ(l.info.bitsPerPixel, 8 * c.channels) << c.name;
        EXPECT_EQ(l.info.bytesPerPixel, int(c.channels)) << c.name;
    }
    // The last pixel of the RGB image sits at the bottom right: samples 15, 16, 17.
    Loaded rgb = load(dir, encodePng(pattern(PNG_COLOR_TYPE_RGB, 8)));
    // Pixel (2, 1) is number 1 * 3 + 2 = 5, so its samples start at 5 * 3 = 15. The expected
    // colour works out as 0xFF737A81.
    EXPECT_EQ(rgb.sink.at(2, 1), 0xFF000000u | uint32_t(uint8_t(10 + 7 * 15)) << 16 |
                                     uint32_t(uint8_t(10 + 7 * 16)) << 8 | uint8_t(10 + 7 * 17));
}

TEST(PngLoader, SixteenBitLayoutsGoThroughSetPixelFloat) {
    TempDir dir;
    PngSpec grey;
    // The height is left at its default; the two float calls expected below show that this means
    // one row.
    grey.width = 2;
    grey.colourType = PNG_COLOR_TYPE_GRAY;
    grey.bitDepth = 16;
    grey.samples = {0xFF, 0xFF, 0x80, 0x00}; // big-endian 65535 and 32768
    Loaded g = load(dir, encodePng(grey));
    ASSERT_TRUE(g.result.isSuccess());
    EXPECT_EQ(g.sink.pixelCalls, 0);
    EXPECT_EQ(g.sink.floatCalls, 2);
    EXPECT_EQ(g.sink.floatAt(0, 0), (std::array<float, 4>{1, 1, 1, 1}));
    // Written as a product with the reciprocal because EXPECT_EQ compares floats exactly, and a
    // plain division may round differently in the last bit.
    const float half = 32768.0f * (1.0f / 65535.0f);
    EXPECT_EQ(g.sink.floatAt(1, 0), (std::array<float, 4>{half, half, half, 1}));
    EXPECT_EQ(g.info.bitsPerPixel, 16u);
    EXPECT_EQ(g.info.bytesPerPixel, 2);

    PngSpec rgba;
    rgba.colourType = PNG_COLOR_TYPE_RGB_ALPHA;
    rgba.bitDepth = 16;
    // Big-endian pairs: 0, 65535, 1 and 0x4000 = 16384. A loader that swapped the bytes would turn
    // the 1 into 256.
    rgba.samples = {0, 0, 0xFF, 0xFF, 0, 1, 0x40, 0};
    Loaded c = load(dir, encodePng(rgba));
    ASSERT_TRUE(c.result.isSuccess());
    const float k = 1.0f / 65535.0f;
    EXPECT_EQ(c.sink.floatAt(0, 0), (std::array<float, 4>{0, 1, 1 * k, 16384 * k}));
    EXPECT_EQ(c.info.bitsPerPixel, 64u);
    EXPECT_EQ(c.info.bytesPerPixel, 8);

    PngSpec greyAlpha;
    greyAlpha.colourType = PNG_COLOR_TYPE_GRAY_ALPHA;
    greyAlpha.bitDepth = 16;
    // Black with full alpha: the second sample has to land in the fourth component and must not
    // leak into the colour.
    greyAlpha.samples = {0, 0, 0xFF, 0xFF};
    Loaded ga = load(dir, encodePng(greyAlpha));
    ASSERT_TRUE(ga.result.isSuccess());
    EXPECT_EQ(ga.sink.floatAt(0, 0), (std::array<float, 4>{0, 0, 0, 1}));
}

TEST(PngLoader, PaletteLoadsThroughExpandWhileTheHeaderLoaderRefusesIt) {
    TempDir dir;
    PngSpec s;
    s.width = 3;
    s.colourType = PNG_COLOR_TYPE_PALETTE;
    s.bitDepth = 2;
    s.palette = {{{10, 20, 30}}, {{40, 50, 60}}, {{70, 80, 90}}};
    // Two bits per index, highest bits first: 00, 01, 10, and the last two bits pad the byte.
    s.samples = {0b00011000}; // indices 0, 1, 2
    Loaded opaque = load(dir, encodePng(s));
    ASSERT_TRUE(opaque.result.isSuccess());
    EXPECT_EQ(opaque.sink.argb, (std::vector<uint32_t>{0xFF0A141E, 0xFF28323C, 0xFF46505A}));
    EXPECT_EQ(opaque.info.channels, 3u);
    EXPECT_EQ(opaque.info.bitsPerPixel, 24u);

    // Two alpha entries for three colours: an entry that is missing counts as opaque, so the third
    // pixel keeps FF while the others get 00 and 80. The image now reports four channels instead
    // of three.
    s.transparency = {0, 128};
    Loaded alpha = load(dir, encodePng(s));
    ASSERT_TRUE(alpha.result.isSuccess());
    EXPECT_EQ(alpha.sink.argb, (std::vector<uint32_t>{0x000A141E, 0x8028323C, 0xFF46505A}));
    EXPECT_EQ(alpha.info.channels, 4u);

    const std::string path = dir.write("p.png", encodePng(s));
    IMGINFO info;
    // The same file that loaded above is refused here with code 5, so callers cannot use the
    // header loader to probe palette images.
    EXPECT_EQ(LoadPNGHeader(path.c_str(), &info).getCode(0), 5);
}

TEST(PngLoader, GreyBelowEightBitsExpandsAndInterlacedImagesAssemble) {
    TempDir dir;
    PngSpec grey;
    grey.width = 4;
    grey.colourType = PNG_COLOR_TYPE_GRAY;
    grey.bitDepth = 2;
    // The four grey levels 0, 1, 2, 3 scale by 255 / 3 = 85, giving 00, 55, AA and FF.
    grey.samples = {0b00011011};
    Loaded g = load(dir, encodePng(grey));
    ASSERT_TRUE(g.result.isSuccess());
    EXPECT_EQ(g.sink.argb, (std::vector<uint32_t>{0xFF000000, 0xFF555555, 0xFFAAAAAA, 0xFFFFFFFF}));

    PngSpec plain = pattern(PNG_COLOR_TYPE_RGB, 8);
    // Neither 11 nor 9 is a multiple of 8, so the 8x8 interlacing pattern is cut off at the right
    // and bottom edges and the passes have uneven sizes. The 3x2 samples from pattern are replaced
    // to match.
    plain.width = 11;
    plain.height = 9;
    plain.samples.clear();
    for (int i = 0; i < 11 * 9 * 3; ++i) {
        plain.samples.push_back(uint8_t(i * 13));
    }
    PngSpec interlaced = plain;
    interlaced.interlaced = true;
    Loaded a = load(dir, encodePng(plain));
    Loaded b = load(dir, encodePng(interlaced));
    ASSERT_TRUE(a.result.isSuccess());
    ASSERT_TRUE(b.result.isSuccess());
    // Interlaced data arrives in several passes, yet the sink must see a pixel once, after the
    // image is assembled.
    EXPECT_TRUE(b.sink.allWrittenOnce());
    EXPECT_EQ(a.sink.argb, b.sink.argb);
}

TEST(PngLoader, HeaderLoaderReportsTheStoredLayout) {
    TempDir dir;
    const struct {
        int colourType;
        int bitDepth;
        uint32_t bits, channels;
        // Whole bytes, rounded down: 1 bit per pixel gives 0 and 64 bits give 8.
        int bytes;
    } cases[] = {
        {PNG_COLOR_TYPE_GRAY, 1, 1, 1, 0},        {PNG_COLOR_TYPE_GRAY, 16, 16, 1, 2},
        {PNG_COLOR_TYPE_GRAY_ALPHA, 8, 16, 2, 2}, {PNG_COLOR_TYPE_RGB, 8, 24, 3, 3},
        {PNG_COLOR_TYPE_RGB_ALPHA, 16, 64, 4, 8},
    };
    for (const auto& c : cases) {
        PngSpec s = pattern(c.colourType, c.bitDepth);
        // 300 does not fit in one byte (0x012C), so a width read in the wrong byte order would
        // show up.
        s.width = 300;
        s.height = 7;
        const std::string path = dir.write("h.png", encodePng(s));
        IMGINFO info;
        ASSERT_TRUE(LoadPNGHeader(path.c_str(), &info).isSuccess()) << c.colourType;
        EXPECT_EQ(info.width, 300);
        EXPECT_EQ(info.height, 7);
        EXPECT_EQ(info.bitsPerPixel, c.bits) << c.colourType << "/" << c.bitDepth;
        EXPECT_EQ(info.channels, c.channels);
        EXPECT_EQ(info.bytesPerPixel, c.bytes);
        EXPECT_EQ(info.reserved, 1); // the other fields are left alone
    }
}

TEST(PngLoader, DamagedFilesEndWithACodeAndTheFileClosed) {
    TempDir dir;
    const std::vector<uint8_t> good = encodePng(pattern(PNG_COLOR_TYPE_RGB, 8));
    std::vector<uint8_t> badSignature = good;
    // The last of the eight signature bytes.
    badSignature[7] = 0;
    std::vector<uint8_t> badCrc = good;
    // 8 signature bytes, 4 of length, 4 of chunk type and 13 of header data put the CRC at offset
    // 29.
    badCrc[29] ^= 0xFF; // the header chunk's CRC
    std::vector<uint8_t> badData = good;
    // The closing chunk takes the last 12 bytes and the CRC before it 4 more, so 20 from the end
    // still falls in chunk data.
    badData[good.size() - 20] ^= 0x55; // inside the compressed pixels
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        // Code 3 stands for a signature that is absent or wrong, code 2 for a failure after the
        // signature was accepted.
        int code;
    } cases[] = {
        {"empty", {}, 3},
        {"signature only", std::vector<uint8_t>(good.begin(), good.begin() + 8), 2},
        {"signature damaged", badSignature, 3},
        {"header CRC", badCrc, 2},
        {"pixel data damaged", badData, 2},
        {"end cut off", std::vector<uint8_t>(good.begin(), good.end() - 1), 2},
    };
    // Taken before the first damaged load; a file left open on an error path would raise the count
    // compared after the loop.
    const int descriptors = openDescriptorCount();
    for (const auto& c : cases) {
        Loaded l = load(dir, c.bytes);
        EXPECT_EQ(l.result.getCode(0), c.code) << c.name;
        EXPECT_EQ(l.sink.outsideWrites, 0) << c.name;
        IMGINFO info;
        const std::string path = dir.path("t.png");
        const int headerCode = LoadPNGHeader(path.c_str(), &info).getCode(0);
        // The header loader may succeed where the damage lies behind the header, as with the
        // cut-off end, but if it fails it has to agree with the full loader.
        EXPECT_TRUE(headerCode == 0 || headerCode == c.code) << c.name;
    }
    EXPECT_EQ(openDescriptorCount(), descriptors);

    RecordingSink refusing;
    // The file itself is intact here. The refusal alone must produce code 4, before a pixel is
    // delivered.
    refusing.refuseAlloc = true;
    const std::string path = dir.write("ok.png", good);
    EXPECT_EQ(LoadPNGFile(path.c_str(), &refusing, nullptr).getCode(0), 4);
    EXPECT_EQ(refusing.pixelCalls, 0);
}
