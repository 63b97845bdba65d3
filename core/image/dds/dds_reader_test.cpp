/*
 * Builds small DDS files in memory, writes them to a temporary directory and checks what the
 * reader and the loaders built on it make of them. A DdsSpec holds the header fields, ddsFile puts
 * it in front of the pixel bytes, and read() passes the file to readDDS and returns the status,
 * the recording sink and the info together. Most tests are tables of such cases, so a new format
 * or failure usually needs one more row. The last tests use fixture files instead, to compare with
 * an encoder's own decoding and to cut real files short.
 */
#include "core/image/dds/dds_reader.h"

#include "core/image/dds/dds_loader.h"
#include "core/image/load_image_file.h"
#include "core/image/testing/fixture_checks.h"
#include "core/image/testing/image_testing.h"
#include "core/image/testing/le_bytes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

using namespace KUtils;
using namespace KUtils::imageTesting;

namespace {

// Flag bits of the header's pixel format. A bare format number such as 36 counts only while
// kFourCCFlag is set; without it the status test expects "unsupported".
constexpr uint32_t kAlphaPixels = 0x1, kAlphaOnly = 0x2, kFourCCFlag = 0x4, kRGB = 0x40,
                   kLuminance = 0x20000;

// The first character goes into the lowest byte, so the code written little-endian gives the
// characters in reading order: "DXT1" becomes 0x31545844. The array reference accepts exactly four
// characters and the closing NUL; a literal of another length does not compile.
constexpr uint32_t fourCC(const char (&t)[5]) {
    return uint32_t(uint8_t(t[0])) | uint32_t(uint8_t(t[1])) << 8 | uint32_t(uint8_t(t[2])) << 16 |
           uint32_t(uint8_t(t[3])) << 24;
}

using LE = imageTesting::LEBytes;

// The defaults describe a well-formed header for one pixel with FourCC 0, so a test changes just
// the field it is about. The magic is "DDS " read as a little-endian number. Sizes 124 and 32
// match the bytes ddsFile writes for the header and for the pixel format inside it, but they can
// be set wrongly on purpose, since the layout does not depend on them.
struct DdsSpec {
    uint32_t width = 1, height = 1;
    uint32_t pfFlags = kFourCCFlag;
    uint32_t fourCC = 0;
    uint32_t bitCount = 0;
    uint32_t masks[4] = {}; // red, green, blue, alpha
    uint32_t magic = 0x20534444;
    uint32_t headerSize = 124;
    uint32_t pfSize = 32;
};

DdsSpec compressed(uint32_t width, uint32_t height, const char (&code)[5]) {
    DdsSpec s;
    s.width = width;
    s.height = height;
    s.fourCC = fourCC(code);
    return s;
}

// The flags replace the default kFourCCFlag rather than adding to it, so the masks describe the
// file. Height stays 1; a case that needs another height sets it afterwards.
DdsSpec masked(uint32_t flags, uint32_t bits, uint32_t r, uint32_t g, uint32_t b, uint32_t a,
               uint32_t width = 1) {
    DdsSpec s;
    s.width = width;
    s.pfFlags = flags;
    s.bitCount = bits;
    s.masks[0] = r;
    s.masks[1] = g;
    s.masks[2] = b;
    s.masks[3] = a;
    return s;
}

// The format number takes the place of the four characters, and the default flags keep kFourCCFlag
// set, which the reader needs to look at it.
DdsSpec numbered(uint32_t format) {
    DdsSpec s;
    s.fourCC = format;
    return s;
}

// The header comes to 128 bytes: the 4-byte magic and 31 further words, which are the 124 bytes
// the size field declares. The data are appended as given and never checked against the size, so a
// case can leave them short.
std::vector<uint8_t> ddsFile(const DdsSpec& s, const std::vector<uint8_t>& data) {
    LE b;
    // Height goes before width, the order of the format. Swapping them would go unnoticed in the 4
    // x 4 cases but not in the 5 x 3 one.
    b.u32(s.magic).u32(s.headerSize).u32(0x1007).u32(s.height).u32(s.width).u32(0).u32(0).u32(1);
    for (int i = 0; i < 11; ++i) {
        b.u32(0);
    }
    // The pixel format starts at byte 76: these four words and the four masks make 32 bytes. The
    // FourCC therefore lies at byte 84 and the masks at byte 92.
    b.u32(s.pfSize).u32(s.pfFlags).u32(s.fourCC).u32(s.bitCount);
    for (uint32_t m : s.masks) {
        b.u32(m);
    }
    b.u32(0x1000).u32(0).u32(0).u32(0).u32(0);
    return b.bytes(data).data;
}

// A BC1 colour block: two 5:6:5 colours and the 16 two-bit indices, pixel 0 first.
std::vector<uint8_t> colourBlock(uint16_t c0, uint16_t c1, const std::vector<int>& indices) {
    // Pixel (x, y) is index 4 * y + x. A list shorter than 16 leaves the other indices 0, which
    // selects c0: {0, 0, 2} gives bits 0x20, with pixel 2 interpolated and the rest c0.
    uint32_t bits = 0;
    for (size_t k = 0; k < indices.size(); ++k) {
        bits |= uint32_t(indices[k]) << (2 * k);
    }
    // The order of c0 and c1 is part of the case: in a BC1 block c0 > c1 means four colours,
    // otherwise three and transparent black.
    return LE().u16(c0).u16(c1).u32(bits).data;
}

// A BC3 alpha block: the two end points and the 16 three-bit indices.
std::vector<uint8_t> alphaBlock(uint8_t a0, uint8_t a1, const std::vector<int>& indices) {
    // The 48 index bits are collected in one integer because a three-bit index can cross a byte
    // boundary: index 2 takes bits 6 to 8, so it lies in both byte 0 and byte 1. Missing indices
    // are 0 and select a0.
    uint64_t bits = 0;
    for (size_t k = 0; k < indices.size(); ++k) {
        bits |= uint64_t(indices[k]) << (3 * k);
    }
    LE b;
    b.u8(a0).u8(a1);
    for (int i = 0; i < 6; ++i) {
        b.u8(uint32_t(bits >> (8 * i)));
    }
    return b.data;
}

// A BC2 alpha block from the 16 four-bit values.
std::vector<uint8_t> nibbles(const std::vector<int>& values) {
    // Missing values stay 0, that is, fully transparent. Even pixels take the low half of a byte,
    // so {15, 1} gives 0x1F in byte 0. More than 16 values would write past the eight bytes.
    std::vector<uint8_t> b(8, 0);
    for (size_t k = 0; k < values.size(); ++k) {
        b[k / 2] |= uint8_t(values[k] << (4 * (k % 2)));
    }
    return b;
}

// The first argument is taken by value and extended, so the caller's vector is unchanged. For BC2
// and BC3 the alpha block must come first, followed by the colour block.
std::vector<uint8_t> join(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct Read {
    int status;
    RecordingSink sink;
    IMGINFO info;
};

// Goes through a real file because readDDS takes a FILE*. Without a sink only the header is
// wanted; refuseAlloc makes the sink turn the allocation down.
Read read(const std::vector<uint8_t>& file, bool withSink = true, bool refuseAlloc = false) {
    TempDir dir;
    const std::string path = dir.write("t.dds", file);
    FILE* f = std::fopen(path.c_str(), "rb");
    // ASSERT_NE would not compile here: it leaves the function with a plain return, and this one
    // returns a Read.
    EXPECT_NE(f, nullptr);
    Read r;
    r.sink.refuseAlloc = refuseAlloc;
    r.status = readDDS(f, withSink ? &r.sink : nullptr, &r.info);
    std::fclose(f);
    return r;
}

using RGBA = std::array<float, 4>;

// 5:6:5 colours with red in the top bits. As numbers white > red > green > blue, which decides the
// BC1 mode: (kRed, kBlue) gives four colours and (kBlue, kRed) three.
constexpr uint16_t kRed = 0xF800, kGreen = 0x07E0, kBlue = 0x001F, kWhite = 0xFFFF;

} // namespace

// Each case compares one pixel chosen to tell neighbouring rules apart. In "DXT2 alpha 1/3" nibble
// 5 is 5/15, and colour index 3 gives 1/3 red and 2/3 blue; divided by alpha they become 1 and 2,
// so results above 1 must not be clamped. In "10:10:10:2" the red mask is full and alpha is 1 of
// 3, yet 1 is expected in blue, because red and blue are exchanged.
TEST(DDSReader, DecodesPixels) {
    const float third = 1.0f / 3.0f;
    const struct {
        const char* what;
        DdsSpec spec;
        // The compressed cases hold exactly one 4 x 4 block, 8 bytes for BC1 and 16 for the
        // others.
        std::vector<uint8_t> data;
        unsigned x, y;
        RGBA expected;
    } cases[] = {
        {"BC1 c0", compressed(4, 4, "DXT1"), colourBlock(kRed, kBlue, {0}), 0, 0, {1, 0, 0, 1}},
        {"BC1 c1", compressed(4, 4, "DXT1"), colourBlock(kRed, kBlue, {0, 1}), 1, 0, {0, 0, 1, 1}},
        {"BC1 two thirds",
         compressed(4, 4, "DXT1"),
         colourBlock(kRed, kBlue, {0, 0, 2}),
         2,
         0,
         {2 * 1.0f / 3, 0, 1.0f / 3, 1}},
        {"BC1 one third",
         compressed(4, 4, "DXT1"),
         colourBlock(kRed, kBlue, {0, 0, 0, 3}),
         3,
         0,
         {1.0f / 3, 0, 2 * 1.0f / 3, 1}},
        // c0 <= c1: three colours and transparent black.
        {"BC1 half",
         compressed(4, 4, "DXT1"),
         colourBlock(kBlue, kRed, {2}),
         0,
         0,
         {0.5f, 0, 0.5f, 1}},
        {"BC1 c0 = c1, index 3",
         compressed(4, 4, "DXT1"),
         colourBlock(kGreen, kGreen, {3}),
         0,
         0,
         {0, 0, 0, 0}},
        {"BC1 last pixel",
         compressed(4, 4, "DXT1"),
         colourBlock(kRed, kGreen, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
         3,
         3,
         {0, 1, 0, 1}},
        // BC2 and BC3 use four colours whatever the order of c0 and c1.
        {"BC2 order ignored",
         compressed(4, 4, "DXT3"),
         join(nibbles({15}), colourBlock(kBlue, kRed, {2})),
         0,
         0,
         {1.0f / 3, 0, 2 * third, 1}},
        {"BC2 nibble 15",
         compressed(4, 4, "DXT3"),
         join(nibbles(std::vector<int>(16, 15)), colourBlock(kWhite, kWhite, {})),
         1,
         2,
         {1, 1, 1, 1}},
        {"BC2 low nibble first",
         compressed(4, 4, "DXT3"),
         join(nibbles({15, 1}), colourBlock(kWhite, 0, {})),
         1,
         0,
         {1, 1, 1, 1.0f / 15}},
        {"BC2 row 3",
         compressed(4, 4, "DXT3"),
         join(nibbles({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 6}), colourBlock(kWhite, 0, {})),
         2,
         3,
         {1, 1, 1, 6.0f / 15}},
        // BC3 with byte 0 <= byte 1: six values, then 0 and 1.
        {"BC3 six-value index 7",
         compressed(4, 4, "DXT5"),
         join(alphaBlock(0, 255, {7}), colourBlock(kWhite, 0, {})),
         0,
         0,
         {1, 1, 1, 1}},
        {"BC3 six-value index 6",
         compressed(4, 4, "DXT5"),
         join(alphaBlock(0, 255, {6}), colourBlock(kWhite, 0, {})),
         0,
         0,
         {1, 1, 1, 0}},
        {"BC3 six-value index 2",
         compressed(4, 4, "DXT5"),
         join(alphaBlock(0, 255, {2}), colourBlock(kWhite, 0, {})),
         0,
         0,
         {1, 1, 1, 0.2f}},
        {"BC3 eight-value index 2",
         compressed(4, 4, "DXT5"),
         join(alphaBlock(255, 0, {2}), colourBlock(kWhite, 0, {})),
         0,
         0,
         {1, 1, 1, 6.0f / 7}},
        {"BC3 eight-value index 7",
         compressed(4, 4, "DXT5"),
         join(alphaBlock(255, 0, {0, 7}), colourBlock(kWhite, 0, {})),
         1,
         0,
         {1, 1, 1, 1.0f / 7}},
        {"BC3 last index",
         compressed(4, 4, "DXT5"),
         join(alphaBlock(255, 0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
              colourBlock(kWhite, 0, {})),
         3,
         3,
         {1, 1, 1, 0}},
        // Premultiplied: colour divided by alpha, unless alpha is 0.
        {"DXT2 alpha 0",
         compressed(4, 4, "DXT2"),
         join(nibbles({0}), colourBlock(kRed, 0, {})),
         0,
         0,
         {1, 0, 0, 0}},
        {"DXT2 alpha 1/3",
         compressed(4, 4, "DXT2"),
         join(nibbles({5}), colourBlock(kRed, kBlue, {3})),
         0,
         0,
         {1, 0, 2, 1.0f / 3}},
        {"DXT4 alpha 0",
         compressed(4, 4, "DXT4"),
         join(alphaBlock(0, 255, {6}), colourBlock(kGreen, 0, {})),
         0,
         0,
         {0, 1, 0, 0}},
        {"DXT4 alpha 0.2",
         compressed(4, 4, "DXT4"),
         join(alphaBlock(0, 255, {2}), colourBlock(kRed, kBlue, {3})),
         0,
         0,
         {5.0f / 3, 0, 10.0f / 3, 0.2f}},
        // Masked pixels: each channel (v & mask) / mask.
        {"BGRA 32",
         masked(kRGB | kAlphaPixels, 32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000),
         {0x40, 0x80, 0xFF, 0x00},
         0,
         0,
         {1, 128.0f / 255, 64.0f / 255, 0}},
        {"BGR 24",
         masked(kRGB, 24, 0xFF0000, 0xFF00, 0xFF, 0),
         {0x40, 0x80, 0xFF},
         0,
         0,
         {1, 128.0f / 255, 64.0f / 255, 1}},
        {"565", masked(kRGB, 16, 0xF800, 0x07E0, 0x1F, 0), {0x1F, 0xF8}, 0, 0, {1, 0, 1, 1}},
        {"565 green",
         masked(kRGB, 16, 0xF800, 0x07E0, 0x1F, 0),
         {0x20, 0x00},
         0,
         0,
         {0, 1.0f / 63, 0, 1}},
        {"1555",
         masked(kRGB | kAlphaPixels, 16, 0x7C00, 0x03E0, 0x1F, 0x8000),
         {0x00, 0x80},
         0,
         0,
         {0, 0, 0, 1}},
        // With these masks red and blue are the other way round.
        {"10:10:10:2",
         masked(kRGB | kAlphaPixels, 32, 0x3FF, 0xFFC00, 0x3FF00000, 0xC0000000),
         LE().u32(0x3FF | 0x40000000).data,
         0,
         0,
         {0, 0, 1, 1.0f / 3}},
        {"10:10:10:2 green",
         masked(kRGB | kAlphaPixels, 32, 0x3FF, 0xFFC00, 0x3FF00000, 0xC0000000),
         LE().u32(0x000FFC00 | 0xC0000000).data,
         0,
         0,
         {0, 1, 0, 1}},
        // The rule looks at the alpha and green masks only, so this layout is exchanged too.
        {"2:10:10:10",
         masked(kRGB | kAlphaPixels, 32, 0x3FF00000, 0xFFC00, 0x3FF, 0xC0000000),
         LE().u32(0x3FF).data,
         0,
         0,
         {1, 0, 0, 0}},
        {"luminance 8",
         masked(kLuminance, 8, 0xFF, 0, 0, 0),
         {0x80},
         0,
         0,
         {128.0f / 255, 128.0f / 255, 128.0f / 255, 1}},
        {"luminance alpha",
         masked(kLuminance | kAlphaPixels, 16, 0xFF, 0, 0, 0xFF00),
         {0x33, 0x66},
         0,
         0,
         {0.2f, 0.2f, 0.2f, 0.4f}},
        {"alpha only", masked(kAlphaOnly, 8, 0, 0, 0, 0xFF), {0x33}, 0, 0, {0, 0, 0, 0.2f}},
        // A mask of 0 leaves the channel at its start value.
        {"zero masks",
         masked(kRGB | kAlphaPixels, 32, 0xFF, 0, 0xFF00, 0),
         {0xFF, 0x7F, 0xFF, 0xFF},
         0,
         0,
         {1, 0, 127.0f / 255, 1}},
        {"second pixel", masked(kRGB, 8, 0xE0, 0x1C, 0x03, 0, 2), {0, 0xFF}, 1, 0, {1, 1, 1, 1}},
        // Format 36: unsigned 16-bit samples; 113: halves; 116: floats.
        {"format 36",
         numbered(36),
         LE().u16(65535).u16(0).u16(32768).u16(13107).data,
         0,
         0,
         {1, 0, 32768.0f / 65535, 0.2f}},
        {"format 113",
         numbered(113),
         LE().u16(0x3C00).u16(0xC000).u16(0x3400).u16(0x0001).data,
         0,
         0,
         {1, -2, 0.25f, 0}},
        {"format 116",
         numbered(116),
         LE().f32(1.5f).f32(-3).f32(1e-30f).f32(0.25f).data,
         0,
         0,
         {1.5f, -3, 1e-30f, 0.25f}},
    };
    for (const auto& c : cases) {
        Read r = read(ddsFile(c.spec, c.data));
        // A failed read leaves no pixels worth comparing, so the test stops here; the cases after
        // it are then not run.
        ASSERT_EQ(r.status, 0) << c.what;
        ASSERT_TRUE(r.sink.allWrittenOnce()) << c.what;
        const RGBA got = r.sink.floatAt(c.x, c.y);
        for (size_t i = 0; i < 4; ++i) {
            // The tolerance covers float rounding only. A decoder that rounded to 8 bits would
            // fail: 6/7 would become 219/255, about 0.0017 off.
            EXPECT_NEAR(got[i], c.expected[i], 1e-6f) << c.what << " channel " << i;
        }
    }
}

// The values sit at the borders of the format: 0x7BFF is the largest finite half, 2^15 * (1 +
// 1023/1024) = 65504, and 0x0400 the smallest normal one, 2^-14. Below that the result is zero
// with the sign kept.
TEST(DDSReader, HalfFloatsWidenBitByBit) {
    const struct {
        uint16_t half;
        float value;
    } cases[] = {
        {0x0000, 0.0f},
        {0x8000, -0.0f},
        {0x3C00, 1.0f},
        {0xBC00, -1.0f},
        {0x7BFF, 65504},
        {0x0400, 6.1035156e-05f},
        {0x0001, 0.0f}, // subnormal halves become zero
        {0x83FF, -0.0f},
        {0x7C00, std::numeric_limits<float>::infinity()},
        {0xFC00, -std::numeric_limits<float>::infinity()},
    };
    for (const auto& c : cases) {
        Read r = read(ddsFile(numbered(113), LE().u16(c.half).u16(0).u16(0).u16(0).data));
        ASSERT_EQ(r.status, 0);
        const float got = r.sink.floatAt(0, 0)[0];
        EXPECT_EQ(got, c.value) << std::hex << c.half;
        // -0.0f equals 0.0f in a comparison, so the sign needs a check of its own.
        EXPECT_EQ(std::signbit(got), std::signbit(c.value)) << std::hex << c.half;
    }
    Read nan = read(ddsFile(numbered(113), LE().u16(0x7E01).u16(0).u16(0).u16(0).data));
    uint32_t bits;
    const float value = nan.sink.floatAt(0, 0)[0];
    // A NaN is unequal even to itself, so its bits are compared. The half's mantissa 0x201 moves
    // up 13 places to 0x402000, and with the exponent 0x7F800000 that makes 0x7FC02000.
    std::memcpy(&bits, &value, 4);
    EXPECT_EQ(bits, 0x7FC02000u) << "the mantissa is kept";
}

TEST(DDSReader, EdgeBlocksAreCut) {
    // 5 x 3: two blocks across, one down, 15 pixels.
    const std::vector<uint8_t> blocks =
        join(colourBlock(kRed, 0, std::vector<int>(16, 0)), colourBlock(kBlue, 0, {0, 0, 0, 0}));
    // The first block supplies 4 x 3 pixels and the second only its left column, 1 x 3. Red and
    // blue show which block a pixel came from.
    Read r = read(ddsFile(compressed(5, 3, "DXT1"), blocks));
    ASSERT_EQ(r.status, 0);
    // One call per pixel is expected, so pixels cut off at the edge must not reach the sink at
    // all.
    EXPECT_EQ(r.sink.floatCalls, 15);
    EXPECT_TRUE(r.sink.allWrittenOnce());
    EXPECT_EQ(r.sink.floatAt(3, 2), (RGBA{1, 0, 0, 1}));
    EXPECT_EQ(r.sink.floatAt(4, 0), (RGBA{0, 0, 1, 1}));
    EXPECT_EQ(r.sink.floatAt(4, 2), (RGBA{0, 0, 1, 1}));

    std::vector<uint8_t> bc3;
    for (int i = 0; i < 4; ++i) {
        bc3 = join(bc3, join(alphaBlock(255, 255, {}), colourBlock(kWhite, 0, {})));
    }
    // 6 x 7 is cut on both sides: two blocks across and two down, 64 bytes, of which 42 pixels are
    // kept.
    Read big = read(ddsFile(compressed(6, 7, "DXT5"), bc3));
    ASSERT_EQ(big.status, 0);
    EXPECT_EQ(big.sink.floatCalls, 42);
    EXPECT_TRUE(big.sink.allWrittenOnce());
}

TEST(DDSReader, HeaderFillsInfo) {
    const struct {
        const char* what;
        DdsSpec spec;
        uint32_t bits, channels;
        // Bit count divided by channels, so bits per channel despite the field's name: 24 / 3 = 8.
        // Block formats have bit count 0 and give 0.
        int bytes;
    } cases[] = {
        {"BC1", compressed(8, 4, "DXT1"), 0, 1, 0},
        {"BGRA", masked(kRGB | kAlphaPixels, 32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000), 32, 4, 8},
        {"BGR", masked(kRGB, 24, 0xFF0000, 0xFF00, 0xFF, 0), 24, 3, 8},
        {"luminance alpha", masked(kLuminance | kAlphaPixels, 16, 0xFF, 0, 0, 0xFF00), 16, 2, 8},
        {"alpha only", masked(kAlphaOnly, 8, 0, 0, 0, 0xFF), 8, 1, 8},
        {"every flag", masked(kRGB | kLuminance | kAlphaPixels, 32, 0xFF, 0, 0, 0xFF00), 32, 4, 8},
    };
    for (const auto& c : cases) {
        // Without a sink only the header is read: the file holds no pixels at all.
        Read r = read(ddsFile(c.spec, {}), false);
        EXPECT_EQ(r.status, 0) << c.what;
        EXPECT_EQ(r.info.width, int32_t(c.spec.width)) << c.what;
        EXPECT_EQ(r.info.height, int32_t(c.spec.height)) << c.what;
        EXPECT_EQ(r.info.bitsPerPixel, c.bits) << c.what;
        // The count follows the flags: RGB gives 3, and alpha adds 1. Luminance adds nothing
        // beside RGB, so "every flag" has 4 rather than 5, and a block format, with none of these
        // flags, has 1.
        EXPECT_EQ(r.info.channels, c.channels) << c.what;
        EXPECT_EQ(r.info.bytesPerPixel, c.bytes) << c.what;
        EXPECT_EQ(r.info.reserved, 1) << c.what;
    }
}

// Runs each file through the reader and then through the loader, which turns status 2 into code 3
// and status 3 into code 5.
TEST(DDSReader, StatusesAndLoaderCodes) {
    DdsSpec headerSize100 = compressed(4, 4, "DXT1");
    headerSize100.headerSize = 100;
    // A size field that repeats the magic is accepted like 124, so this file must decode.
    DdsSpec headerSizeMagic = compressed(4, 4, "DXT1");
    headerSizeMagic.headerSize = 0x20534444;
    DdsSpec badMagic = compressed(4, 4, "DXT1");
    badMagic.magic = 0x20534445;
    DdsSpec pfSize24 = compressed(4, 4, "DXT1");
    pfSize24.pfSize = 24;
    // Needs 0x20000000 blocks of 8 bytes, which is 2^32. In 32-bit arithmetic that wraps to 0, and
    // the 64 bytes supplied would seem enough.
    DdsSpec wideWidth = compressed(0x80000000u, 1, "DXT1");
    // With no rows the pixels need 0 bytes, so comparing the total with the data cannot refuse
    // this width; the file must still be answered as bad data.
    DdsSpec zeroHeight = masked(kRGB, 32, 0xFF, 0xFF00, 0xFF0000, 0, 0x7FFFFFFFu);
    zeroHeight.height = 0;
    DdsSpec noFlag = numbered(36);
    noFlag.pfFlags = 0;
    // Eight bytes, enough for 4 x 4 pixels of BC1. The 8 x 4 case needs 16 and so ends early.
    const std::vector<uint8_t> block = colourBlock(kRed, 0, {});
    const std::vector<uint8_t> header = ddsFile(compressed(4, 4, "DXT1"), {});
    const struct {
        const char* what;
        std::vector<uint8_t> file;
        int status, code;
        // Whether the sink may be given a size. A refused file must leave the caller's image
        // untouched.
        bool sized;
    } cases[] = {
        {"DX10", ddsFile(compressed(4, 4, "DX10"), block), 3, 5, false},
        {"other FourCC", ddsFile(compressed(4, 4, "ATI2"), block), 3, 5, false},
        {"format 36 without the flag", ddsFile(noFlag, block), 3, 5, false},
        {"48-bit masks", ddsFile(masked(kRGB, 48, 0xFF, 0, 0, 0), block), 3, 5, false},
        {"header size 100", ddsFile(headerSize100, block), 2, 3, false},
        {"bad magic", ddsFile(badMagic, block), 2, 3, false},
        {"pixel-format size 24", ddsFile(pfSize24, block), 2, 3, false},
        {"header size equal to the magic", ddsFile(headerSizeMagic, block), 0, 0, true},
        {"header cut", std::vector<uint8_t>(header.begin(), header.begin() + 100), 2, 3, false},
        {"empty file", {}, 2, 3, false},
        // The size is checked against the data before the sink sees it.
        {"blocks missing", ddsFile(compressed(8, 4, "DXT1"), block), 2, 3, false},
        {"pixels missing", ddsFile(masked(kRGB, 24, 0xFF, 0, 0, 0, 2), {1, 2, 3, 4, 5}), 2, 3,
         false},
        {"huge width", ddsFile(wideWidth, std::vector<uint8_t>(64, 0)), 2, 3, false},
        {"huge width, no rows", ddsFile(zeroHeight, std::vector<uint8_t>(64, 0)), 2, 3, false},
    };
    TempDir dir;
    for (const auto& c : cases) {
        Read r = read(c.file);
        EXPECT_EQ(r.status, c.status) << c.what;
        // Counts the call from read() only; the loader below gets a fresh sink.
        EXPECT_EQ(r.sink.setSizeCalls, c.sized ? 1 : 0) << c.what;
        const std::string path = dir.write("t.dds", c.file);
        RecordingSink sink;
        EXPECT_EQ(LoadDDSFile(path.c_str(), &sink, nullptr).getCode(0), c.code) << c.what;
    }
}

TEST(DDSReader, NullSinkFillsOnlyTheInfo) {
    // With a sink, DX10 is unsupported. Without one the pixel format is not judged, so a caller
    // can learn the size of a file whose pixels cannot be read.
    Read r = read(ddsFile(compressed(4, 2, "DX10"), {}), false);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.info.width, 4);
    EXPECT_EQ(r.info.height, 2);

    TempDir dir;
    const std::string path = dir.write("h.dds", ddsFile(compressed(16, 8, "DXT5"), {}));
    IMGINFO info;
    ASSERT_TRUE(LoadDDSHeader(path.c_str(), &info).isSuccess());
    EXPECT_EQ(info.width, 16);
    EXPECT_EQ(info.height, 8);
    // Even DXT5, which carries alpha, reports one channel, because the count comes from the flags
    // and not from the FourCC.
    EXPECT_EQ(info.channels, 1u);
}

TEST(DDSReader, SinkThatCannotAllocateIsSixThroughTheLoader) {
    const std::vector<uint8_t> file = ddsFile(compressed(4, 4, "DXT1"), colourBlock(kRed, 0, {}));
    Read r = read(file, true, true);
    EXPECT_EQ(r.status, 4);
    // After a refused allocation there is nowhere to write, so no pixel may be sent.
    EXPECT_EQ(r.sink.floatCalls, 0);
    TempDir dir;
    const std::string path = dir.write("t.dds", file);
    RecordingSink sink;
    sink.refuseAlloc = true;
    const ErrorCode e = LoadDDSFile(path.c_str(), &sink, nullptr);
    EXPECT_EQ(e.getCode(0), 6);
    EXPECT_STREQ(e.getText(0), getImgErrorText(6));
    // A missing file shares status 4 with the failed allocation. The info pointer may be null too.
    EXPECT_EQ(readDDS(nullptr, &sink, nullptr), 4);
}

// A directory opens for reading but every read fails: the C runtime's error is status 1.
TEST(DDSReader, ReadErrorIsOne) {
    TempDir dir;
    FILE* f = std::fopen(dir.path("").c_str(), "rb");
    if (!f) {
        // Whether fopen accepts a directory depends on the platform: Linux opens it and fails at
        // the first read. Where it is refused there is nothing to test, which is no failure.
        GTEST_SKIP() << "a directory cannot be opened as a file here";
    }
    RecordingSink sink;
    // A failing read must be told apart from data that merely end, which is status 2.
    EXPECT_EQ(readDDS(f, &sink, nullptr), 1);
    std::fclose(f);
    // The loaders report it as a read error; a status the reader never gives is internal.
    EXPECT_EQ(ddsStatusToImgErrorCode(1), 2);
    // 7 is not a DDSStatus. It falls back to code 6, which a refused allocation also gives.
    EXPECT_EQ(ddsStatusToImgErrorCode(7), 6);
}

// The reference is the encoder's own decoding, so what compression lost does not count as a
// mismatch. At 13 x 7 the last block column keeps one pixel of four and the last block row three.
TEST(DDSReader, DecodesAsTheEncoderDoes) {
    const struct {
        const char* file;
        float tolerance;
    } cases[] = {
        // Block colours: the encoder's decoder rounds its interpolations to 8 bits.
        {"dds_dxt1", 1.5f / 255},
        {"dds_dxt5", 1.5f / 255},
        {"dds_none", 1e-6f},
        {"dds_none24", 1e-6f},
    };
    for (const auto& c : cases) {
        const std::string name = std::string(c.file) + ".dds";
        RecordingSink sink;
        IMGINFO info;
        const ErrorCode e = LoadDDSFile(fixturePath(name).c_str(), &sink, &info);
        // Prints the loader's own message, since a bare failure would not tell a missing fixture
        // from a decoding error.
        ASSERT_TRUE(e.isSuccess()) << name << ": " << e.toCharString().ptr();
        ASSERT_EQ(sink.width, 13);
        ASSERT_EQ(sink.height, 7);
        EXPECT_TRUE(sink.allWrittenOnce()) << name;
        EXPECT_EQ(countMismatches(sink, std::string(c.file) + ".rgba", c.tolerance), 0) << name;
    }
}

// The capital letters in "a.DDS" check that the extension is matched without regard to case. The
// same bytes under "a.dat" must fail.
TEST(DDSReader, LoadImageFileFindsDdsByExtensionOnly) {
    TempDir dir;
    const std::vector<uint8_t> bytes = readBytes(fixturePath("dds_dxt5.dds"));
    RecordingSink sink;
    EXPECT_TRUE(LoadImageFile(dir.write("a.DDS", bytes).c_str(), nullptr, nullptr, &sink, nullptr)
                    .isSuccess());
    // There is no content test for DDS.
    EXPECT_EQ(LoadImageFile(dir.write("a.dat", bytes).c_str(), nullptr, nullptr, &sink, nullptr)
                  .getCode(0),
              3);
}

TEST(DDSReader, TruncatedFilesEndInAnErrorCode) {
    for (const char* name : {"dds_dxt1.dds", "dds_dxt5.dds", "dds_none.dds", "dds_none24.dds"}) {
        // The lengths cut the file before the pixel format (76), before the FourCC (84), one byte
        // short of the header (127), right after it (128), one byte into the data (129) and after
        // 8 data bytes (136), which is a whole BC1 block but half a BC3 one.
        expectTruncatedLoadsFail(name, LoadDDSFile, {76, 84, 127, 128, 129, 136});
    }
}
