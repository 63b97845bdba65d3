/*
 * Checks decoding a PNG from memory into packed 32-bit pixels, and the pixel buffer's own rounding
 * and size limits. The helpers describe a small picture that encodePng turns into bytes;
 * LoadPNGArray decodes those into a PngBuffer, and the tests compare the outcome with expected
 * pixels, image info or error codes. Truncated and oversized inputs are made by cutting or
 * patching such an encoded picture, at offsets found by walking its chunks or fixed by the
 * position of the header chunk. The last test drives the buffer directly, without a PNG.
 */
#include "core/image/png_buffer.h"
#include "core/image/png_loader.h"

#include "core/image/testing/image_testing.h"
#include "platform/kova/valloc_testing.h"

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

using namespace KUtils;
using namespace KUtils::imageTesting;

namespace {

PngSpec spec(int width, int height, int colourType, int bitDepth, std::vector<uint8_t> samples) {
    PngSpec s;
    s.width = width;
    s.height = height;
    s.colourType = colourType;
    s.bitDepth = bitDepth;
    s.samples = std::move(samples);
    return s;
}

// Big-endian 16-bit samples.
std::vector<uint8_t> wide(std::initializer_list<int> values) {
    std::vector<uint8_t> out;
    for (int v : values) {
        // PNG stores the high byte first, so 256 becomes 01 00 and 65280 becomes FF 00.
        out.push_back(uint8_t(v >> 8));
        out.push_back(uint8_t(v));
    }
    return out;
}

// The 8-bit component the rule floor(clamp(v / 65535 * 256, 0, 255)) gives a 16-bit sample.
uint32_t byteOf16(int sample) {
    // 65535 scales to 256 and is clamped to 255, 32768 gives about 128.002 and so 128, and 255
    // gives about 0.996 and so 0.
    const double v = std::floor(double(float(sample) / 65535.0f) * 256.0);
    return uint32_t(v < 0 ? 0 : v > 255 ? 255 : v);
}

// The offsets at which chunks end (after their CRC), from the first chunk on.
std::vector<size_t> chunkEnds(const std::vector<uint8_t>& png) {
    std::vector<size_t> ends;
    // The walk starts after the 8-byte signature. A chunk takes 12 bytes besides its data (length,
    // type and CRC, 4 each), so a 13-byte IHDR ends at 8 + 12 + 13 = 33.
    size_t at = 8;
    while (at + 12 <= png.size()) {
        const size_t length = size_t(png[at]) << 24 | size_t(png[at + 1]) << 16 |
                              size_t(png[at + 2]) << 8 | png[at + 3];
        at += 12 + length;
        ends.push_back(at);
    }
    return ends;
}

// The offset of the first IDAT chunk's data.
size_t idatData(const std::vector<uint8_t>& png) {
    for (size_t at = 8; at + 8 <= png.size();) {
        const size_t length = size_t(png[at]) << 24 | size_t(png[at + 1]) << 16 |
                              size_t(png[at + 2]) << 8 | png[at + 3];
        if (std::memcmp(&png[at + 4], "IDAT", 4) == 0) {
            return at + 8;
        }
        at += 12 + length;
    }
    // 0 can mean "no IDAT" because a chunk's data starts at offset 16 at the earliest.
    return 0;
}

} // namespace

TEST(LoadPNGArray, EveryLayoutIntoPackedPixels) {
    struct Case {
        const char* name;
        PngSpec picture;
        std::vector<uint32_t> pixels;
        IMGINFO info; // width, height, bits, channels, bytes per pixel
    };
    PngSpec palette = spec(3, 1, PNG_COLOR_TYPE_PALETTE, 8, {0, 1, 2});
    palette.palette = {{{10, 20, 30}}, {{40, 50, 60}}, {{70, 80, 90}}};
    palette.transparency = {0, 128}; // entry 2 stays opaque
    // Samples come in R, G, B, A order but the expected words are 0xAARRGGBB. The info describes
    // the layout after libpng's expansion: the 1-bit row 0xA0 holds 1010 in its top four bits,
    // giving white, black, white, black, and is reported as 8 bits.
    const Case cases[] = {
        {"grey 8",
         spec(2, 1, PNG_COLOR_TYPE_GRAY, 8, {0x00, 0x7F}),
         {0xFF000000, 0xFF7F7F7F},
         {2, 1, 8, 1, 1}},
        {"grey and alpha 8",
         spec(2, 1, PNG_COLOR_TYPE_GRAY_ALPHA, 8, {0x10, 0x20, 0xFF, 0x00}),
         {0x20101010, 0x00FFFFFF},
         {2, 1, 16, 2, 2}},
        {"RGB 8",
         spec(1, 2, PNG_COLOR_TYPE_RGB, 8, {1, 2, 3, 4, 5, 6}),
         {0xFF010203, 0xFF040506},
         {1, 2, 24, 3, 3}},
        {"RGBA 8",
         spec(1, 1, PNG_COLOR_TYPE_RGB_ALPHA, 8, {0xAA, 0xBB, 0xCC, 0x11}),
         {0x11AABBCC},
         {1, 1, 32, 4, 4}},
        {"RGBA 16",
         spec(2, 1, PNG_COLOR_TYPE_RGB_ALPHA, 16,
              wide({65535, 32768, 0, 65535, 256, 255, 65280, 1})),
         {byteOf16(65535) << 24 | byteOf16(65535) << 16 | byteOf16(32768) << 8 | byteOf16(0),
          byteOf16(1) << 24 | byteOf16(256) << 16 | byteOf16(255) << 8 | byteOf16(65280)},
         {2, 1, 64, 4, 8}},
        {"palette with transparency",
         palette,
         {0x000A141E, 0x8028323C, 0xFF46505A},
         {3, 1, 32, 4, 4}},
        {"grey 1 bit",
         spec(4, 1, PNG_COLOR_TYPE_GRAY, 1, {0xA0}),
         {0xFFFFFFFF, 0xFF000000, 0xFFFFFFFF, 0xFF000000},
         {4, 1, 8, 1, 1}},
    };
    // The rule's own values of the 16-bit samples, so the table above is not circular there.
    ASSERT_EQ(byteOf16(65535), 255u);
    ASSERT_EQ(byteOf16(32768), 128u);
    ASSERT_EQ(byteOf16(0), 0u);
    for (const Case& c : cases) {
        const std::vector<uint8_t> bytes = encodePng(c.picture);
        PngBuffer buffer;
        IMGINFO info;
        const ErrorCode e = LoadPNGArray(bytes.data(), int64_t(bytes.size()), &buffer, &info);
        // These checks are fatal because the loop below indexes the pixel array, which is null or
        // too short after a failed load or a wrong size.
        ASSERT_TRUE(e.isSuccess()) << c.name << ": " << e.toCharString().c_str();
        ASSERT_EQ(buffer.width(), c.picture.width) << c.name;
        ASSERT_EQ(buffer.height(), c.picture.height) << c.name;
        for (size_t i = 0; i < c.pixels.size(); ++i) {
            EXPECT_EQ(buffer.pixels()[i], c.pixels[i])
                << c.name << " pixel " << i << std::hex << " got " << buffer.pixels()[i];
        }
        EXPECT_EQ(info.width, c.info.width) << c.name;
        EXPECT_EQ(info.height, c.info.height) << c.name;
        EXPECT_EQ(info.bitsPerPixel, c.info.bitsPerPixel) << c.name;
        EXPECT_EQ(info.channels, c.info.channels) << c.name;
        EXPECT_EQ(info.bytesPerPixel, c.info.bytesPerPixel) << c.name;
    }
}

TEST(LoadPNGArray, RefusedInput) {
    const std::vector<uint8_t> good =
        encodePng(spec(2, 2, PNG_COLOR_TYPE_RGB, 8, std::vector<uint8_t>(12, 0x55)));
    PngBuffer buffer;
    ErrorCode e = LoadPNGArray(nullptr, 100, &buffer, nullptr);
    EXPECT_STREQ(e.toCharString().c_str(), "[LoadPNGArray] 4: Can't read NULL PNG data");
    e = LoadPNGArray(good.data(), 0, &buffer, nullptr);
    EXPECT_STREQ(e.toCharString().c_str(), "[LoadPNGArray] 4: Can't read NULL PNG data");

    for (int64_t length = 1; length <= 7; ++length) {
        // Exactly length bytes on the heap: a signature check past them would show under ASan.
        std::vector<uint8_t> head(good.begin(), good.begin() + length);
        EXPECT_EQ(LoadPNGArray(head.data(), length, &buffer, nullptr).getCode(), 3) << length;
    }
    // Twelve bytes pass the length test, so here it is the signature comparison that refuses the
    // data.
    const uint8_t jpeg[] = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0, 1};
    e = LoadPNGArray(jpeg, sizeof jpeg, &buffer, nullptr);
    EXPECT_STREQ(e.toCharString().c_str(), "3: error in file format");
    // A negative length is not 0, so it gets past the null-data check and is refused as shorter
    // than 8 bytes.
    EXPECT_EQ(LoadPNGArray(good.data(), -5, &buffer, nullptr).getCode(), 3);
}

TEST(LoadPNGArray, EveryCutIsAReadErrorWithNothingReadPastTheData) {
    std::vector<uint8_t> samples(8 * 8 * 3);
    for (size_t i = 0; i < samples.size(); ++i) {
        // 37 is odd, so the products modulo 256 do not repeat within the 192 samples.
        samples[i] = uint8_t(i * 37);
    }
    const std::vector<uint8_t> good = encodePng(spec(8, 8, PNG_COLOR_TYPE_RGB, 8, samples));
    std::vector<size_t> cuts = chunkEnds(good);
    // At least IHDR, IDAT and IEND. A cut right after IDAT still leaves the rows decodable; the
    // error then comes from png_read_end, which looks for the next chunk.
    ASSERT_GE(cuts.size(), 3u);
    cuts.pop_back(); // the whole file
    const size_t idat = idatData(good);
    ASSERT_GT(idat, 0u);
    cuts.push_back(idat + 1);
    cuts.push_back(idat + 5);
    // 11 bytes satisfy the signature check, so the failure has to come from libpng's first read
    // through the stream.
    cuts.push_back(8 + 3); // inside the first chunk's header
    for (size_t cut : cuts) {
        std::vector<uint8_t> head(good.begin(), good.begin() + int64_t(cut));
        PngBuffer buffer;
        const ErrorCode e = LoadPNGArray(head.data(), int64_t(cut), &buffer, nullptr);
        EXPECT_EQ(e.getCode(), 2) << "cut at " << cut << ": " << e.toCharString().c_str();
    }
    // The uncut bytes must load, which shows that the errors above come from the cuts and not from
    // the picture.
    PngBuffer whole;
    EXPECT_TRUE(LoadPNGArray(good.data(), int64_t(good.size()), &whole, nullptr).isSuccess());
}

TEST(LoadPNGArray, SinkLimitsAndRefusals) {
    const std::vector<uint8_t> good =
        encodePng(spec(4, 4, PNG_COLOR_TYPE_GRAY, 8, std::vector<uint8_t>(16, 9)));
    {
        vallocTesting::failNext(1);
        PngBuffer buffer;
        const ErrorCode e = LoadPNGArray(good.data(), int64_t(good.size()), &buffer, nullptr);
        vallocTesting::reset();
        EXPECT_STREQ(e.toCharString().c_str(), "4: cannot allocate memory");
        // allocMem returns 0 when vmalloc yields null, readPng turns that into the out-of-memory
        // code, and the buffer is left holding nothing.
        EXPECT_EQ(buffer.pixels(), nullptr);
    }
    // A header declaring 100,000 x 100,000 pixels: refused by the sink before any row is read.
    std::vector<uint8_t> huge = good;
    const uint32_t side = 100000;
    for (int i = 0; i < 2; ++i) {
        for (int b = 0; b < 4; ++b) {
            // Width and height are big-endian words at offsets 16 and 20, after the signature and
            // IHDR's length and type. 100000 is written as 00 01 86 A0.
            huge[16 + 4 * i + b] = uint8_t(side >> (24 - 8 * b));
        }
    }
    // The CRC covers the 4 type bytes and 13 data bytes from offset 12, and is stored at 12 + 17 =
    // 29. Without the new value libpng would reject the header with code 2 before the sink was
    // asked for memory.
    const uint32_t crc = uint32_t(crc32(crc32(0, nullptr, 0), &huge[12], 17));
    for (int b = 0; b < 4; ++b) {
        huge[29 + b] = uint8_t(crc >> (24 - 8 * b));
    }
    PngBuffer buffer;
    EXPECT_EQ(LoadPNGArray(huge.data(), int64_t(huge.size()), &buffer, nullptr).getCode(), 4);
}

TEST(PngBuffer, FloatComponentsAndLimits) {
    struct Case {
        float value;
        uint32_t byte;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Multiplying by 256 is exact in binary floating point, so the float just below 100/256 stays
    // below 100 and floors to 99.
    const Case cases[] = {
        {std::nextafter(100.0f / 256, 0.0f), 99},
        {100.0f / 256, 100},
        {std::nextafter(1.0f / 256, 0.0f), 0},
        {1.0f / 256, 1},
        {1.0f, 255},
        {255.0f / 256, 255},
        {254.99f / 256, 254},
        {-0.5f, 0},
        {7.0f, 255},
        {nan, 0},
    };
    PngBuffer buffer;
    buffer.setSize(2, 1);
    ASSERT_EQ(buffer.allocMem(), 1);
    EXPECT_EQ(buffer.pixels()[0], 0u) << "zeroed";
    for (const Case& c : cases) {
        // Red and alpha carry the tested value while green 0 and blue 1 stay fixed, so a swapped
        // component would show in the packed word.
        const float rgba[4] = {c.value, 0.0f, 1.0f, c.value};
        buffer.setPixelFloat(1, 0, rgba);
        EXPECT_EQ(buffer.pixels()[1], c.byte << 24 | c.byte << 16 | 0x00FFu) << c.value;
    }
    buffer.setPixel(0, 0, 0x12345678);
    EXPECT_EQ(buffer.pixels()[0], 0x12345678u) << "stored unchanged";
    buffer.setPixel(2, 0, 0xFFFFFFFF); // outside: ignored
    // Both writes would land on index 2, just past the two-pixel array.
    buffer.setPixel(0, 1, 0xFFFFFFFF);

    PngBuffer limits;
    limits.setSize(4096, 4096);
    EXPECT_EQ(limits.allocMem(), 1) << "2^24 pixels";
    // 4097 x 4096 is 4096 pixels over the limit. The earlier block is freed before the size is
    // checked, hence the null pointer afterwards.
    limits.setSize(4097, 4096);
    EXPECT_EQ(limits.allocMem(), 0);
    EXPECT_EQ(limits.pixels(), nullptr);
    limits.setSize(0, 5);
    EXPECT_EQ(limits.allocMem(), 0);
    // The product of these sides is 1, so a test of the pixel count alone would accept them; each
    // side is checked by itself.
    limits.setSize(-1, -1);
    EXPECT_EQ(limits.allocMem(), 0);
}
