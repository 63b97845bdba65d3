/*
 * Checks the shared decoders on small inputs whose results are known beforehand. The BitReader
 * cases run a list of widths on one reader, so each read starts from the state the one before it
 * left. The file functions read temporary files that are written, rewound and then consumed in
 * order. Expected values of whole-byte reads hold for a little-endian machine. Error cases compare
 * the thrown ImgErrorCode with its number.
 */
#include "core/image/bit_reader.h"

#include "core/error_code.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using KUtils::BitReader;
using KUtils::ImgErrorCode;

namespace {

// widths and expected run in parallel: expected[i] is the result of read i, so both lists need the
// same length.
struct BitCase {
    const char* name;
    std::vector<uint8_t> bytes;
    std::vector<int> widths;
    std::vector<uint32_t> expected;
};

} // namespace

TEST(BitReader, ReadsPackedSamplesMostSignificantBitFirst) {
    // In the 3-bit case 0b10110011 gives 101 and 100, then its last two bits 11 join the leading 1
    // of the next byte to 111, hence 5, 4, 7. In the case of bits past the end, 0x0F is loaded
    // afresh with 8 bits each time, so 0 and 0xF alternate.
    const BitCase cases[] = {
        {"two nibbles", {0xA5}, {4, 4}, {0xA, 0x5}},
        {"12 bits across bytes", {0xAB, 0xCD}, {12}, {0xABC}},
        {"12 then 4", {0xAB, 0xCD}, {12, 4}, {0xABC, 0xD}},
        {"single bits", {0xA0}, {1, 1, 1, 1}, {1, 0, 1, 0}},
        {"3-bit samples across a byte end", {0b10110011, 0b10000000}, {3, 3, 3}, {5, 4, 7}},
        {"zero and negative widths read nothing", {0xFF}, {0, -3, 4}, {0, 0, 0xF}},
        // Whole bytes assemble little-endian on this machine.
        {"16 bits", {0x34, 0x12}, {16}, {0x1234}},
        {"8 then 24", {0x01, 0x02, 0x03, 0x04}, {8, 24}, {0x01, 0x040302}},
        {"32 bits", {0x78, 0x56, 0x34, 0x12}, {32}, {0x12345678}},
        // Past the end the last byte is read again instead of memory beyond the buffer.
        {"bits past the end", {0x0F}, {4, 4, 4, 4}, {0x0, 0xF, 0x0, 0xF}},
        {"bytes past the end", {0x11, 0x22}, {8, 8, 8, 8}, {0x11, 0x22, 0x22, 0x22}},
        {"16 bits past the end", {0xAB}, {16}, {0xABAB}},
        {"an empty buffer reads zeros", {}, {4, 8}, {0, 0}},
    };
    for (const BitCase& c : cases) {
        // An empty case passes null explicitly, which takes init's path for a missing buffer.
        BitReader reader(c.bytes.empty() ? nullptr : c.bytes.data(), int(c.bytes.size()));
        for (size_t i = 0; i < c.widths.size(); ++i) {
            EXPECT_EQ(reader.readBits(c.widths[i]), c.expected[i]) << c.name << ", read " << i;
        }
    }
}

TEST(BitReader, ReadsFloatSamplesOfThreeWidths) {
    const uint8_t half[] = {0x00, 0x3C};               // 1.0 as a half, little-endian
    const uint8_t halfNeg[] = {0x00, 0xC0};            // -2.0
    const uint8_t single[] = {0x00, 0x00, 0xC0, 0x3F}; // 1.5f
    uint8_t dbl[8];
    const double value = 0.1;
    // Copying the double gives the machine's own byte order, the one readFloatSample puts its two
    // halves together in.
    std::memcpy(dbl, &value, sizeof dbl);

    EXPECT_EQ(BitReader(half, 2).readFloatSample(16), 1.0f);
    EXPECT_EQ(BitReader(halfNeg, 2).readFloatSample(16), -2.0f);
    EXPECT_EQ(BitReader(single, 4).readFloatSample(32), 1.5f);
    EXPECT_EQ(BitReader(dbl, 8).readFloatSample(64), 0.1f);
}

TEST(BitReader, RefusesOtherFloatWidthsWithCode5) {
    const uint8_t bytes[4] = {};
    // 8 and 24 are widths readBits can deliver, so this shows that the refusal comes from
    // readFloatSample's own switch.
    for (int bits : {8, 24, 0, 128}) {
        BitReader reader(bytes, 4);
        try {
            reader.readFloatSample(bits);
            // Without this line a call that does not throw would pass unnoticed.
            ADD_FAILURE() << bits << " bits accepted";
        } catch (ImgErrorCode code) {
            EXPECT_EQ(code, 5) << bits;
        }
    }
}

TEST(ReadBigEndian, AssemblesBytesAndThrows2AtTheEnd) {
    FILE* f = std::tmpfile();
    // ASSERT leaves the test here, before a null file could reach fwrite.
    ASSERT_NE(f, nullptr);
    const uint8_t bytes[] = {0x01, 0xDA, 0x12, 0x34, 0x56, 0xFF};
    std::fwrite(bytes, 1, sizeof bytes, f);
    std::rewind(f);
    EXPECT_EQ(KUtils::readBigEndian(f, 2), 0x01DAu);
    EXPECT_EQ(KUtils::readBigEndian(f, 3), 0x123456u);
    try {
        // The reads of 2 and 3 bytes leave 0xFF alone. It is taken first, then the end of the file
        // throws, so a partial number is never returned.
        KUtils::readBigEndian(f, 2); // one byte left
        ADD_FAILURE() << "read past the end";
    } catch (ImgErrorCode code) {
        EXPECT_EQ(code, 2);
    }
    std::fclose(f);
}

TEST(ReadBigEndian32, CountsMissingBytesAsZero) {
    FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    const uint8_t bytes[] = {0x12, 0x34, 0x56, 0x78, 0xAB, 0xCD};
    std::fwrite(bytes, 1, sizeof bytes, f);
    std::rewind(f);
    EXPECT_EQ(KUtils::readBigEndian32(f), 0x12345678u);
    // Two of the four bytes are there and fill the high half; the next read finds nothing and
    // gives 0 instead of throwing.
    EXPECT_EQ(KUtils::readBigEndian32(f), 0xABCD0000u);
    EXPECT_EQ(KUtils::readBigEndian32(f), 0u);
    std::fclose(f);
}

TEST(TgaPixelValue, ConvertsPixelsWithAndWithoutAPalette) {
    const uint32_t palette[] = {0xFF000000, 0xFF112233, 0x80445566};
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        const uint32_t* palette;
        uint32_t paletteSize;
        uint32_t expected;
    };
    // The palette has 3 entries, so index 2 is the last valid one and 3 the first refused. In the
    // last case the pointer is not null though the size is 0: the byte still counts as an index
    // and gives 0, where without a palette it would be opaque black, 0xFF000000.
    const Case cases[] = {
        {"grey", {0x80}, nullptr, 0, 0xFF808080},
        {"two bytes are not decoded", {0xFF, 0x7F}, nullptr, 0, 0},
        {"blue green red", {0x33, 0x22, 0x11}, nullptr, 0, 0xFF112233},
        {"blue green red alpha", {0x33, 0x22, 0x11, 0x40}, nullptr, 0, 0x40112233},
        {"one-byte index", {2}, palette, 3, 0x80445566},
        {"two-byte index, little-endian", {1, 0}, palette, 3, 0xFF112233},
        {"index at the palette's end", {3}, palette, 3, 0},
        {"index far beyond it", {0xFF, 0xFF, 0xFF, 0xFF}, palette, 3, 0},
        {"empty palette", {0}, palette, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(
            KUtils::tgaPixelValue(c.bytes.data(), int(c.bytes.size()), c.palette, c.paletteSize),
            c.expected)
            << c.name;
    }
}
