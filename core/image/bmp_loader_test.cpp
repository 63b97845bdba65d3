/*
 * Checks the BMP decoder against small files built in memory. A BmpSpec describes a file, makeBmp
 * turns it into bytes, and decode runs decodeBMP over them into a RecordingSink, whose pixels,
 * call counts and result code the tests then compare. The specs are encoded without validation, so
 * the same path yields sound and malformed files. The header test alone goes through a temporary
 * directory, because LoadBMPHeader takes a path. Expected codes are plain numbers: 2 for a failed
 * read, 3 for bad format, 4 for no memory, 5 for an unsupported kind.
 */
#include "core/image/bmp_loader.h"

#include "core/image/testing/image_testing.h"
#include "core/image/testing/le_bytes.h"

#include <gtest/gtest.h>

#include <climits>
#include <vector>

using namespace KUtils;
using namespace KUtils::imageTesting;
using KUtils::imageTesting::RecordingSink;

namespace {

// The defaults give one 24-bit pixel's header but no pixel bytes, so a test that expects pixels
// has to fill them in, row padding included. A negative height is stored as it stands and means
// rows from the top.
struct BmpSpec {
    int32_t width = 1;
    int32_t height = 1;
    uint16_t bits = 24;
    uint32_t compression = 0;
    uint32_t coloursUsed = 0;
    std::vector<uint32_t> palette; // written as blue, green, red, fourth byte
    std::vector<uint8_t> pixels;   // rows as stored
    int32_t extraGap = 0;          // bytes between the table and the pixels
};

// The pixel offset is derived from the spec: 54 header bytes (14 + 40), 4 for each palette entry,
// then the gap. Two palette entries and no gap give 62. The palette length and coloursUsed are
// independent, which lets a test declare more or fewer colours than it stores.
std::vector<uint8_t> makeBmp(const BmpSpec& s) {
    std::vector<uint8_t> b(54, 0);
    b[0] = 'B';
    b[1] = 'M';
    const uint32_t offset = uint32_t(54 + 4 * s.palette.size() + size_t(s.extraGap));
    // readHeader does not look at this file size, so no result depends on it.
    putLE32(b, 2, uint32_t(offset + s.pixels.size()));
    putLE32(b, 10, offset);
    putLE32(b, 14, 40);
    putLE32(b, 18, uint32_t(s.width));
    putLE32(b, 22, uint32_t(s.height));
    putLE16(b, 26, 1);
    putLE16(b, 28, s.bits);
    putLE32(b, 30, s.compression);
    putLE32(b, 46, s.coloursUsed);
    for (uint32_t c : s.palette) {
        for (int i = 0; i < 4; ++i) {
            b.push_back(uint8_t(c >> (8 * i)));
        }
    }
    // The filler is nonzero so that a decoder reading straight on after the table, without seeking
    // to the pixel offset, would produce visibly wrong colours.
    b.insert(b.end(), size_t(s.extraGap), 0xEE);
    b.insert(b.end(), s.pixels.begin(), s.pixels.end());
    return b;
}

// The code comes back as an int so that it can be compared with the numbers in the case tables.
int decode(const std::vector<uint8_t>& file, RecordingSink& sink, IMGINFO* info = nullptr) {
    ImageSource source(file.data(), file.size());
    return decodeBMP(source, &sink, info);
}

} // namespace

// 33 bits round up to two 32-bit words, hence 8 bytes a row. Pixel 32 is the top bit of byte 4,
// which a row size rounded to bytes or to one word would misplace. With coloursUsed at 0 the
// decoder reads 1 << 1 = 2 entries.
TEST(BmpLoader, OneBitRowsOfWidth33AreEightBytesMostSignificantBitFirst) {
    BmpSpec s;
    s.width = 33;
    s.height = 2;
    s.bits = 1;
    s.palette = {0x00102030, 0xFFA0B0C0};
    // Stored bottom row first: the bottom row sets pixel 0 and pixel 32, the top row pixel 7.
    s.pixels = {0x80, 0, 0, 0, 0x80, 0, 0, 0, //
                0x01, 0, 0, 0, 0x00, 0, 0, 0};
    RecordingSink sink;
    IMGINFO info;
    ASSERT_EQ(decode(makeBmp(s), sink, &info), 0);
    ASSERT_EQ(sink.width, 33);
    ASSERT_EQ(sink.height, 2);
    EXPECT_TRUE(sink.allWrittenOnce());
    for (unsigned x = 0; x < 33; ++x) {
        const bool topSet = x == 7;
        const bool bottomSet = x == 0 || x == 32;
        EXPECT_EQ(sink.at(x, 0), topSet ? 0xFFA0B0C0u : 0x00102030u) << x;
        EXPECT_EQ(sink.at(x, 1), bottomSet ? 0xFFA0B0C0u : 0x00102030u) << x;
    }
    EXPECT_EQ(info.width, 33);
    EXPECT_EQ(info.bitsPerPixel, 1u);
    // The channel count is bitCount / 8 in whole numbers, so depths under 8 bits report 0.
    EXPECT_EQ(info.channels, 0u);
}

TEST(BmpLoader, DecodesEachBitCountAndRowOrder) {
    struct Case {
        const char* name;
        BmpSpec spec;
        std::vector<uint32_t> expected; // rows from the top
    };
    BmpSpec nibbles;
    nibbles.width = 3;
    nibbles.bits = 4;
    // Three declared colours make the decoder read 12 table bytes; a count of 0 would ask for all
    // 16 entries.
    nibbles.coloursUsed = 3;
    nibbles.palette = {0xFF000001, 0xFF000002, 0x7F000003};
    // Byte 0x12 gives indices 1 and 2, and the high nibble of the next byte gives index 0 for the
    // third pixel. The 12 bits are padded to 4 bytes.
    nibbles.pixels = {0x12, 0x00, 0, 0};
    BmpSpec bytes;
    bytes.width = 2;
    bytes.height = 2;
    bytes.bits = 8;
    bytes.coloursUsed = 2;
    bytes.palette = {0xFF111111, 0xFF222222};
    bytes.pixels = {1, 0, 0, 0, 0, 1, 0, 0}; // bottom row first
    // The stored bytes stay the same and only the sign of the height changes, so the expected rows
    // trade places.
    BmpSpec topDown = bytes;
    topDown.height = -2;
    BmpSpec bgr;
    bgr.width = 2;
    // Two pixels take 6 bytes and the last two are padding up to the 4-byte row boundary.
    bgr.pixels = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0, 0};
    BmpSpec bgra;
    bgra.width = 1;
    bgra.height = 2;
    bgra.bits = 32;
    // The first four bytes are the bottom row. The top pixel has a fourth byte of 0, which must
    // reach the sink unchanged and not be replaced by full opacity.
    bgra.pixels = {0x01, 0x02, 0x03, 0x40, 0x11, 0x12, 0x13, 0x00};
    BmpSpec gap = bgr;
    gap.extraGap = 7; // the pixel offset is honoured
    const Case cases[] = {
        {"4 bits: high nibble first", nibbles, {0xFF000002, 0x7F000003, 0xFF000001}},
        {"8 bits bottom to top", bytes, {0xFF111111, 0xFF222222, 0xFF222222, 0xFF111111}},
        {"8 bits, negative height: top to bottom",
         topDown,
         {0xFF222222, 0xFF111111, 0xFF111111, 0xFF222222}},
        {"24 bits blue green red", bgr, {0xFF030201, 0xFF060504}},
        {"32 bits: the fourth byte is alpha", bgra, {0x00131211, 0x40030201}},
        {"pixel offset", gap, {0xFF030201, 0xFF060504}},
    };
    for (const Case& c : cases) {
        RecordingSink sink;
        ASSERT_EQ(decode(makeBmp(c.spec), sink), 0) << c.name;
        ASSERT_TRUE(sink.allWrittenOnce()) << c.name;
        EXPECT_EQ(sink.argb, c.expected) << c.name;
    }
}

TEST(BmpLoader, KeepsPaletteIndicesInsideTheTable) {
    // "Colours used" far beyond 256: the table is read up to 256 entries and the rest skipped.
    BmpSpec many;
    many.width = 2;
    many.bits = 8;
    many.coloursUsed = 100000;
    // The 300 stored entries put the pixels at 54 + 1200 = 1254. Only 1024 table bytes are read,
    // so the seek to the pixel offset is what passes over the other 44 entries.
    many.palette.assign(300, 0xFF00FF00);
    // Index 255 is the last entry kept, so a distinct colour here shows that the limit does not
    // drop it.
    many.palette[255] = 0xFF0000FF;
    many.pixels = {255, 3, 0, 0};
    RecordingSink sink;
    ASSERT_EQ(decode(makeBmp(many), sink), 0);
    EXPECT_EQ(sink.argb, (std::vector<uint32_t>{0xFF0000FF, 0xFF00FF00}));

    // Indices beyond the entries the file provides give 0.
    BmpSpec few;
    few.width = 2;
    few.bits = 8;
    few.coloursUsed = 1;
    few.palette = {0xFF123456};
    // Index 200 lies past the single entry read and finds the zero the table was initialised with.
    few.pixels = {0, 200, 0, 0};
    RecordingSink sink2;
    ASSERT_EQ(decode(makeBmp(few), sink2), 0);
    EXPECT_EQ(sink2.argb, (std::vector<uint32_t>{0xFF123456, 0}));
}

TEST(BmpLoader, ReportsTheLow16BitsOfTheSizeWhileTheSinkGetsTheFullWidth) {
    BmpSpec wide;
    wide.width = 40000;
    wide.height = -1;
    wide.bits = 1;
    wide.palette = {0xFF000000, 0xFFFFFFFF};
    wide.pixels.assign((40000 + 31) / 32 * 4, 0);
    wide.pixels.back() = 0x01;     // the last stored bit lies beyond the image
    // 39999 / 8 is byte 4999 and 39999 % 8 is 7, so the pixel is that byte's lowest bit.
    wide.pixels[39999 / 8] = 0x01; // pixel 39999
    RecordingSink sink;
    IMGINFO info;
    ASSERT_EQ(decode(makeBmp(wide), sink, &info), 0);
    EXPECT_EQ(sink.width, 40000);
    EXPECT_EQ(sink.height, 1);
    // 40000 is 0x9C40; its top bit is set, so as a signed 16-bit value it reads -25536.
    EXPECT_EQ(info.width, 40000 - 65536);
    EXPECT_EQ(info.height, 1);
    EXPECT_EQ(sink.at(39999, 0), 0xFFFFFFFFu);
    EXPECT_EQ(sink.at(39998, 0), 0xFF000000u);
    EXPECT_TRUE(sink.allWrittenOnce());
}

TEST(BmpLoader, EndsMalformedFilesWithACode) {
    BmpSpec good;
    good.width = 2;
    good.height = 2;
    good.pixels.assign(16, 0x7F);
    const std::vector<uint8_t> file = makeBmp(good);
    // Starts from the same 2 by 2 image as the good file and applies one change before encoding,
    // so each case fails for that change alone.
    auto with = [](auto change) {
        BmpSpec s;
        s.width = 2;
        s.height = 2;
        s.pixels.assign(16, 0x7F);
        change(s);
        return makeBmp(s);
    };
    std::vector<uint8_t> badSignature = file;
    badSignature[1] = 'A';
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        int code;
    };
    const Case cases[] = {
        {"empty", {}, 2},
        {"file header cut", std::vector<uint8_t>(file.begin(), file.begin() + 13), 2},
        {"signature", badSignature, 3},
        {"info header cut", std::vector<uint8_t>(file.begin(), file.begin() + 53), 2},
        {"run-length", with([](BmpSpec& s) { s.compression = 1; }), 5},
        {"16 bits", with([](BmpSpec& s) { s.bits = 16; }), 5},
        {"2 bits", with([](BmpSpec& s) { s.bits = 2; }), 5},
        {"colour table cut", with([](BmpSpec& s) {
             // Four declared colours ask for 16 bytes, but two entries supply 8 and nothing
             // follows them.
             s.bits = 8;
             s.coloursUsed = 4;
             s.palette = {1, 2};
             s.pixels.clear();
         }),
         2},
        {"negative width", with([](BmpSpec& s) { s.width = -2; }), 3},
        {"height without an absolute value", with([](BmpSpec& s) { s.height = INT32_MIN; }), 3},
        {"last row cut", std::vector<uint8_t>(file.begin(), file.end() - 1), 2},
        // A width the file cannot hold one row of is refused before the row is allocated.
        {"huge width", with([](BmpSpec& s) {
             // One row would need 8589934588 bytes. decodeBMP calls allocMem before it compares
             // the row with the file, so the sink has to accept this size for the case to end in 2
             // and not 4.
             s.width = INT32_MAX;
             s.bits = 32;
             s.height = 1;
         }),
         2},
    };
    for (const Case& c : cases) {
        RecordingSink sink;
        sink.countOnly = true;
        EXPECT_EQ(decode(c.bytes, sink), c.code) << c.name;
        // Checked for failing files too, since a cut last row is noticed only after the earlier
        // row has been written.
        EXPECT_EQ(sink.outsideWrites, 0) << c.name;
    }
    RecordingSink refusing;
    refusing.refuseAlloc = true;
    EXPECT_EQ(decode(file, refusing), 4);
    EXPECT_EQ(refusing.pixelCalls, 0);
}

// An image without pixels reads no rows: a zero width over a tall height ends at once.
TEST(BmpLoader, ImagesWithoutPixelsEndAtOnce) {
    // Covers both ways of having no pixels: 0 by 2000000000 and 5 by 0. The sink is still given
    // its size before the decoder returns.
    for (int32_t width : {0, 5}) {
        BmpSpec s;
        s.width = width;
        s.height = width ? 0 : 2000000000;
        RecordingSink sink;
        sink.countOnly = true;
        EXPECT_EQ(decode(makeBmp(s), sink), 0) << width;
        EXPECT_EQ(sink.setSizeCalls, 1);
        EXPECT_EQ(sink.pixelCalls, 0);
    }
}

TEST(BmpLoader, HeaderLoaderTakesOnly24And32BitsAndClearsTheRecord) {
    imageTesting::TempDir dir;
    // Depths 1, 4 and 8 are refused here although decodeBMP accepts them. The specs carry no
    // pixels, because the header path stops after 54 bytes.
    const struct {
        uint16_t bits;
        uint32_t compression;
        int code;
    } cases[] = {{24, 0, 0}, {32, 0, 0}, {1, 0, 5}, {4, 0, 5}, {8, 0, 5}, {16, 0, 5}, {24, 1, 5}};
    for (const auto& c : cases) {
        BmpSpec s;
        s.width = 70000;
        s.height = -5;
        s.bits = c.bits;
        s.compression = c.compression;
        const std::string path = dir.write("h.bmp", makeBmp(s));
        IMGINFO info;
        // A leftover value that must be gone after a successful load, which shows that the whole
        // record is cleared before it is filled.
        info.dataWindowX = 9;
        const ErrorCode e = LoadBMPHeader(path.c_str(), &info);
        EXPECT_EQ(e.getCode(0), c.code) << c.bits;
        if (c.code == 0) {
            EXPECT_EQ(info.width, 70000 - 65536);
            EXPECT_EQ(info.height, 5);
            EXPECT_EQ(info.bitsPerPixel, c.bits);
            EXPECT_EQ(info.channels, c.bits / 8u);
            EXPECT_EQ(info.bytesPerPixel, 0);
            EXPECT_EQ(info.dataWindowX, 0);
            EXPECT_EQ(info.reserved, 0);
        }
    }
    // The signature matches, but the 14-byte file header cannot be read in full, so the answer is
    // a read error.
    const std::string shortFile = dir.write("s.bmp", {'B', 'M', 0, 0});
    IMGINFO info;
    EXPECT_EQ(LoadBMPHeader(shortFile.c_str(), &info).getCode(0), 2);
}
