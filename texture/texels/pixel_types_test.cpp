/*
 * Checks the pixel type table and the codecs of its types against fixed bytes, exact values and
 * exhaustive loops. The table-driven tests look a type up by name and call through its row's
 * function pointers, while the loops call the overloaded setColor and getColor on the types
 * directly. Encoding and decoding are first checked apart, each against literal bytes, and then
 * together, by decoding a code and encoding it again. Expected bytes are in memory order with the
 * low byte first, so these tests assume a little-endian machine.
 */
#include "texture/texels/pixel_type_table.h"
#include "texture/texels/pixel_types.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

using namespace KUtils;

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// Bytes are compared as text so that a failure prints both texels in full.
std::string hex(const uint8_t* p, size_t n) {
    std::string s;
    // Exactly fits the longest piece: a space, two digits and the terminating null.
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, i ? " %02x" : "%02x", p[i]);
        s += b;
    }
    return s;
}

// Takes the className spelling, which can differ from typeName: the row called RGB32Bmp has the
// typeName RBG32Bmp.
const PixelTypeInfo& info(const char* name) {
    const PixelTypeInfo* row = findPixelType(name);
    EXPECT_NE(row, nullptr) << name;
    return *row;
}

} // namespace

TEST(PixelTypes, NamesAndSizes) {
    // Listed in the table's own order, because the rows are compared by position.
    const struct {
        const char* className;
        const char* typeName;
        size_t size;
    } cases[] = {
        {"RGB32Bmp", "RBG32Bmp", 4},
        {"RGB32BmpSigned", "RBG32BmpSigned", 4},
        {"RGB24Bmp", "RGB24Bmp", 3},
        {"RGB24BmpMaya", "RGB24BmpMaya", 3},
        {"RGB24BmpSigned", "RGB24BmpSigned", 3},
        {"RGB24BmpMayaSigned", "RGB24BmpMayaSigned", 3},
        {"RGB64Bmp", "RGB64Bmp", 8},
        {"RGB64BmpSigned", "RGB64BmpSigned", 8},
        {"AColorBmp", "AColorBmp", 16},
        {"HalfBmp", "HalfBmp", 8},
        {"RGBE32Bmp", "RGBE32Bmp", 4},
        {"RGBE32BmpMaya", "RGBE32BmpMaya", 4},
        {"MonoFPBmp", "MonoFPBmp", 4},
        {"MonoFPBmpMaya", "MonoFPBmpMaya", 4},
        {"MonoHalfBmp", "MonoHalfBmp", 2},
        {"MonoHalfBmpMaya", "MonoHalfBmpMaya", 2},
        {"MonoU8Bmp", "MonoU8Bmp", 1},
        {"MonoU8BmpMaya", "MonoU8BmpMaya", 1},
        {"MonoS8Bmp", "MonoS8Bmp", 1},
        {"MonoS8BmpMaya", "MonoS8BmpMaya", 1},
    };
    int count = 0;
    const PixelTypeInfo* rows = pixelTypes(&count);
    // Must stop the test on a mismatch, since the loop below indexes cases with the table's count.
    ASSERT_EQ(count, 20);
    for (int i = 0; i < count; ++i) {
        EXPECT_STREQ(rows[i].className, cases[i].className);
        EXPECT_STREQ(rows[i].typeName, cases[i].typeName);
        EXPECT_EQ(rows[i].size, cases[i].size) << cases[i].className;
    }
    // The C++ template spelling is not a key; the table's name for that type is RGBE32Bmp.
    EXPECT_EQ(findPixelType("RGBE32Bmp<0>"), nullptr);
}

// Colour written -> stored bytes in memory order -> getColor.
TEST(PixelTypes, CodecTable) {
    const float r255 = 1.0f / 255, r127 = 1.0f / 127;
    // Luminance of (1, 0.5, 0.25), 0.6225, which the RGBE Maya type returns as alpha in place of
    // the 0.7 written.
    const float lumHalf = (0.3f * 1.0f + 0.59f * 0.5f) + 0.11f * 0.25f;
    // Largest RGBE channel: mantissa 255 at exponent byte 255, decoded as 255 * 2^(255 - 136). For
    // comparison, bytes 128 and 129 give 128 * 2^(129 - 136) = 1.
    const float rgbeTop = 255.0f * 0x1p119f;
    const struct {
        const char* type;
        // Red, green, blue, alpha. Mono types store the mean of the first three: (0.2, 0.4, 0.6)
        // averages 0.4, and 0.4 * 255 gives code 102.
        std::vector<float> colour;
        // Integer codes round to nearest after clamping: 0.5 * 255 = 127.5 is stored as 128, and
        // 0.5 * 127 = 63.5 as 64. NaN becomes 0 in the unsigned types but the lowest code, 0x81
        // for 8 bits, in the signed ones.
        std::vector<uint8_t> bytes;
        // Where alpha is not stored, it reads as 1, or in the Maya types is derived from the
        // decoded colour: luminance for RGB, the value itself for mono.
        std::vector<float> decoded;
    } cases[] = {
        {"RGBE32Bmp", {1, 0.5f, 0.25f, 0.7f}, {128, 64, 32, 129}, {1, 0.5f, 0.25f, 1}},
        {"RGBE32BmpMaya", {1, 0.5f, 0.25f, 0.7f}, {128, 64, 32, 129}, {1, 0.5f, 0.25f, lumHalf}},
        {"RGBE32Bmp", {1e-33f, 0, 5e-33f, 1}, {0, 0, 0, 0}, {0, 0, 0, 1}},
        {"RGBE32BmpMaya", {1e-33f, 0, 5e-33f, 1}, {0, 0, 0, 0}, {0, 0, 0, 0}},
        {"RGBE32Bmp", {1, 0.5f, 0, 1}, {128, 64, 0, 129}, {1, 0.5f, 0, 1}},
        // A negative channel stores 0, NaN counts as 0, and from 2^127 on a channel stores the
        // largest RGBE value instead of wrapping the exponent to black.
        {"RGBE32Bmp", {-1, 0.5f, 0.25f, 1}, {0, 128, 64, 128}, {0, 0.5f, 0.25f, 1}},
        {"RGBE32Bmp", {kNaN, 0.5f, 0.25f, 1}, {0, 128, 64, 128}, {0, 0.5f, 0.25f, 1}},
        {"RGBE32Bmp", {kInf, 1, 0, 1}, {255, 0, 0, 255}, {rgbeTop, 0, 0, 1}},
        {"RGBE32Bmp", {0x1p127f, 0, 0, 1}, {255, 0, 0, 255}, {rgbeTop, 0, 0, 1}},
        {"RGB32Bmp", {0.5f, 0.25f, 1, 1}, {255, 64, 128, 255}, {128 * r255, 64 * r255, 1, 1}},
        {"RGB32Bmp", {kNaN, 1e30f, -1e30f, 0.999f}, {0, 255, 0, 255}, {0, 1, 0, 1}},
        {"RGB32BmpSigned", {0, 0.5f, 1, -1}, {127, 64, 0, 0x81}, {0, 64 * r127, 1, -1}},
        {"RGB32BmpSigned", {kNaN, -1e30f, 1e30f, 0}, {127, 0x81, 0x81, 0}, {-1, -1, 1, 0}},
        {"RGB24Bmp", {0, 0, 1, 0.5f}, {255, 0, 0}, {0, 0, 1, 1}},
        {"RGB24BmpMaya",
         {1, 0.5f, 0, 0},
         {0, 128, 255},
         {1, 128 * r255, 0, 0.3f + 0.59f * (128 * r255)}},
        {"RGB24BmpSigned", {-1, 0, 1, 0.3f}, {0x81, 0x00, 0x7f}, {-1, 0, 1, 1}},
        {"RGB24BmpMayaSigned", {1, 0, -1, 1}, {0x7f, 0, 0x81}, {1, 0, -1, 0.3f - 0.11f}},
        {"RGB64Bmp",
         {0.5f, 1, 1e30f, kNaN},
         {0, 0x80, 0xff, 0xff, 0xff, 0xff, 0, 0},
         {32768.0f / 65535, 1, 1, 0}},
        {"RGB64BmpSigned",
         {-1, 1e30f, kNaN, 0.5f},
         {0x01, 0x80, 0xff, 0x7f, 0x01, 0x80, 0, 0x40},
         {-1, 1, -1, 16384.0f / 32767}},
        {"AColorBmp",
         {1, -2, 0.5f, 4},
         {0, 0, 0x80, 0x3f, 0, 0, 0, 0xc0, 0, 0, 0, 0x3f, 0, 0, 0x80, 0x40},
         {1, -2, 0.5f, 4}},
        {"HalfBmp",
         {1, 0.5f, -2, 65504},
         {0, 0x3c, 0, 0x38, 0, 0xc0, 0xff, 0x7b},
         {1, 0.5f, -2, 65504}},
        {"MonoFPBmp", {1, 2, 3, 0}, {0, 0, 0, 0x40}, {2, 2, 2, 1}},
        {"MonoFPBmpMaya", {1, 2, 3, 0}, {0, 0, 0, 0x40}, {2, 2, 2, 2}},
        {"MonoHalfBmp", {1, 1, 1, 0}, {0, 0x3c}, {1, 1, 1, 1}},
        {"MonoHalfBmpMaya", {0.5f, 0.5f, 0.5f, 1}, {0, 0x38}, {0.5f, 0.5f, 0.5f, 0.5f}},
        {"MonoU8Bmp", {1, 1, 1, 1}, {255}, {1, 1, 1, 1}},
        {"MonoU8Bmp", {0.5f, 0.5f, 0.5f, 0}, {128}, {128 * r255, 128 * r255, 128 * r255, 1}},
        {"MonoU8Bmp", {1, 0, 0, 1}, {85}, {85 * r255, 85 * r255, 85 * r255, 1}},
        {"MonoU8Bmp", {0.2f, 0.4f, 0.6f, 1}, {102}, {102 * r255, 102 * r255, 102 * r255, 1}},
        {"MonoU8Bmp", {kNaN, 0, 0, 1}, {0}, {0, 0, 0, 1}},
        {"MonoU8BmpMaya", {1, 1, 1, 0}, {255}, {1, 1, 1, 1}},
        {"MonoS8Bmp", {-1, -1, -1, 1}, {0x81}, {-1, -1, -1, 1}},
        {"MonoS8Bmp", {kNaN, 0, 0, 1}, {0x81}, {-1, -1, -1, 1}},
        {"MonoS8BmpMaya", {1e30f, 0, 0, 0}, {0x7f}, {1, 1, 1, 1}},
    };
    for (const auto& c : cases) {
        const PixelTypeInfo& t = info(c.type);
        // Also guards the reads of c.bytes below, which take t.size bytes.
        ASSERT_EQ(t.size, c.bytes.size()) << c.type;
        uint8_t texel[16];
        // A byte the encoder fails to write shows up as cd, a value that none of the expected
        // texels contains.
        std::memset(texel, 0xcd, sizeof texel);
        t.setColor(texel, c.colour.data());
        EXPECT_EQ(hex(texel, t.size), hex(c.bytes.data(), c.bytes.size()))
            << c.type << " (" << c.colour[0] << ", " << c.colour[1] << ", " << c.colour[2] << ")";
        float out[4];
        // Decodes the expected bytes, not the texel just written, so an encoding error cannot hide
        // or cause a decoding one. The returned pointer must be out, which lets calls be nested.
        EXPECT_EQ(t.getColor(out, c.bytes.data()), out);
        for (int k = 0; k < 4; ++k) {
            EXPECT_FLOAT_EQ(out[k], c.decoded[k]) << c.type << " channel " << k;
        }
    }
}

TEST(PixelTypes, RgbeReadsBackExactly) {
    RGBE32Bmp<0> plain;
    RGBE32Bmp<1> maya;
    // Powers of two fit the shared-exponent mantissas without rounding, so the comparisons below
    // can be exact.
    const float in[4] = {1, 0.5f, 0.25f, 0};
    setColor(plain, in);
    setColor(maya, in);
    // The template argument changes only the decoded alpha here, not the stored bytes.
    EXPECT_EQ(std::memcmp(&plain, &maya, 4), 0);
    float out[4];
    getColor(out, plain);
    EXPECT_EQ(out[0], 1.0f);
    EXPECT_EQ(out[1], 0.5f);
    EXPECT_EQ(out[2], 0.25f);
    EXPECT_EQ(out[3], 1.0f);
    getColor(out, maya);
    // Exact equality needs this order of additions, because float sums depend on grouping.
    EXPECT_EQ(out[3], (0.3f * 1.0f + 0.59f * 0.5f) + 0.11f * 0.25f);

    // Blue comes first in this layout, so 128 at index 2 is red: 128 * 2^(129 - 136) = 1.
    const uint8_t bgre[4] = {0, 64, 128, 129};
    decodeBGRE(out, bgre);
    EXPECT_EQ(out[0], 1.0f);
    EXPECT_EQ(out[1], 0.5f);
    EXPECT_EQ(out[2], 0.0f);
    EXPECT_EQ(out[3], 1.0f);
    // Exponent byte 0 means black whatever the mantissas hold, while alpha still reads 1.
    const uint8_t black[4] = {9, 9, 9, 0};
    decodeBGRE(out, black);
    EXPECT_EQ(out[0] + out[1] + out[2], 0.0f);
    EXPECT_EQ(out[3], 1.0f);
}

// Decode with getColor, encode again.
TEST(PixelTypes, RoundTripsOfEveryCode) {
    float c[4];
    for (int code = 0; code < 256; ++code) {
        // One code in all four channels covers both the colour and the alpha path in a single
        // pass.
        RGB32Bmp t{{uint8_t(code), uint8_t(code), uint8_t(code), uint8_t(code)}};
        RGB32Bmp back;
        setColor(back, getColor(c, t));
        ASSERT_EQ(std::memcmp(&t, &back, 4), 0) << code;
        MonoU8BmpMaya m{{uint8_t(code)}}, mb;
        setColor(mb, getColor(c, m));
        ASSERT_EQ(mb.c[0], code);
    }
    for (int code = -128; code < 128; ++code) {
        RGB32BmpSigned t{{int8_t(code), int8_t(code), int8_t(code), int8_t(code)}};
        RGB32BmpSigned back;
        setColor(back, getColor(c, t));
        // Negative codes move one step down on each trip, so -5 returns as -6. The floor is -127,
        // where -128, -127 and -126 all end.
        const int expected = code <= -127 ? -127 : code < 0 ? code - 1 : code;
        ASSERT_EQ(back.c[0], expected) << code;
        ASSERT_EQ(back.c[3], expected) << code;
    }
    for (int code = 0; code < 65536; ++code) {
        RGB64Bmp t{{uint16_t(code), uint16_t(code), uint16_t(code), uint16_t(code)}};
        RGB64Bmp back;
        setColor(back, getColor(c, t));
        // Codes 65408 to 65534 come back one higher, so 65534 becomes 65535; the rest, including
        // 65535 itself, are unchanged.
        const int expected = code >= 65408 && code <= 65534 ? code + 1 : code;
        ASSERT_EQ(back.c[0], expected) << code;
        ASSERT_EQ(back.c[3], expected) << code;
    }
    for (int code = -32768; code < 32768; ++code) {
        RGB64BmpSigned t{{int16_t(code), int16_t(code), int16_t(code), int16_t(code)}};
        RGB64BmpSigned back;
        setColor(back, getColor(c, t));
        int expected = code;
        // The same floor as in the 8-bit signed type: -32768 and -32767 both return as -32767.
        if (code <= -32767) {
            expected = -32767;
        } else if (code < 0) {
            // One step down, as with 8 bits: -1 returns as -2.
            expected = code - 1;
        } else if (code >= 32736 && code <= 32766) {
            // Near the top codes move one up, 32766 to 32767, while 32767 stays in place.
            expected = code + 1;
        }
        ASSERT_EQ(back.c[0], expected) << code;
    }
}

TEST(PixelTypes, HalfCodesDecodeAsImathDoes) {
    for (int code = 0; code < 65536; ++code) {
        half h;
        h.setBits(uint16_t(code));
        // Imath's own conversion is the reference for all 65,536 bit patterns.
        const float expected = float(h);
        HalfBmp t{{uint16_t(code), 0, 0, 0}};
        // Its alpha is derived from the stored value, so mc[3] is checked for the same number as
        // red.
        MonoHalfBmpMaya m{{uint16_t(code)}};
        float c[4], mc[4];
        getColor(c, t);
        getColor(mc, m);
        // NaN compares unequal to itself, so only its being NaN is checked, not its payload bits.
        if (std::isnan(expected)) {
            ASSERT_TRUE(std::isnan(c[0]) && std::isnan(mc[3])) << code;
        } else {
            // Comparing bytes tells -0 from +0, which == would treat as equal.
            ASSERT_EQ(std::memcmp(&c[0], &expected, 4), 0) << code;
            ASSERT_EQ(std::memcmp(&mc[3], &expected, 4), 0) << code;
        }
    }
    // Round to nearest, ties to even; zeros keep their sign.
    EXPECT_EQ(floatToHalf(1.0f + 0x1p-11f), 0x3c00);     // tie, to even
    // Halfway between 0x3c01 and 0x3c02, so the even code above wins; the tie before it lies
    // between 0x3c00 and 0x3c01 and goes down.
    EXPECT_EQ(floatToHalf(1.0f + 3 * 0x1p-11f), 0x3c02); // tie, to even
    EXPECT_EQ(floatToHalf(-0.0f), 0x8000);
    // Beyond 65504, the largest finite half, the result is infinity.
    EXPECT_EQ(floatToHalf(1e9f), 0x7c00);
}

TEST(PixelTypes, PackedPixels) {
    const struct {
        const char* type;
        // Alpha is in the top byte, then red, green and blue: 0x80FF4000 is alpha 128, red 255,
        // green 64, blue 0. MonoU8Bmp ignores alpha and stores (255 + 64 + 0) / 3, rounded to 106.
        uint32_t packed;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"RGB32Bmp", 0x80FF4000u, {0x00, 0x40, 0xff, 0x80}},
        {"MonoU8Bmp", 0x80FF4000u, {106}},
        {"RGB24Bmp", 0x80FF4000u, {0x00, 0x40, 0xff}},
        {"RGB32Bmp", 0xFFFFFFFFu, {0xff, 0xff, 0xff, 0xff}},
    };
    for (const auto& c : cases) {
        const PixelTypeInfo& t = info(c.type);
        uint8_t texel[16];
        float col[4];
        t.setColorPacked(texel, c.packed, col);
        EXPECT_EQ(hex(texel, t.size), hex(c.bytes.data(), c.bytes.size())) << c.type;
        // The call also hands back the unpacked colour, normalised by 255, even for types that do
        // not store all of it.
        EXPECT_FLOAT_EQ(col[0], float((c.packed >> 16) & 255) / 255);
        EXPECT_FLOAT_EQ(col[3], float(c.packed >> 24) / 255);
    }
    // Every byte of an RGB32Bmp word is stored as it is.
    for (uint32_t v = 0; v < 256; ++v) {
        RGB32Bmp t;
        float col[4];
        // Each channel runs through all 256 values, blue too since 7 is odd, and the channels
        // mostly differ, which exposes swaps. For v = 1 the word is 0x01FE0107.
        const uint32_t p = v << 24 | (255 - v) << 16 | v << 8 | ((v * 7) & 255);
        setColorPacked(t, p, col);
        uint32_t stored;
        std::memcpy(&stored, &t, 4);
        ASSERT_EQ(stored, p);
    }
}
