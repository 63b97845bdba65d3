/*
 * Checks the TGA decoder against small files assembled in memory. A TgaSpec describes header and
 * body, makeTga turns it into bytes, and decode runs decodeTGA on them with a RecordingSink, whose
 * record of pixels and calls the tests then examine. Results are compared as plain numbers: 0 for
 * success, 2 for a read error, 3 for a format error, 4 for no memory. Two tests also write
 * temporary files, to reach LoadTGAHeader.
 */
#include "core/image/tga_loader.h"

#include "core/image/testing/image_testing.h"
#include "core/image/testing/le_bytes.h"

#include <gtest/gtest.h>

#include <vector>

using namespace KUtils;
using namespace KUtils::imageTesting;
using KUtils::imageTesting::RecordingSink;

namespace {

// The defaults describe a 1x1 true-colour image of 24 bits without map or ID. Nothing ties the
// sizes to the bytes in `map` and `data`, so tests can make them disagree.
struct TgaSpec {
    uint8_t type = 2;
    uint16_t width = 1;
    uint16_t height = 1;
    uint8_t depth = 24;
    uint8_t descriptor = 0;
    std::vector<uint8_t> id;
    uint8_t mapType = 0;
    uint16_t mapFirst = 0;
    uint16_t mapLength = 0;
    uint8_t mapEntryBits = 0;
    std::vector<uint8_t> map; // as stored, the skipped entries included
    std::vector<uint8_t> data;
};

// The ID, map and pixel data follow the header in the order the decoder reads them. The ID's
// length is a single byte, so 255 is its limit.
std::vector<uint8_t> makeTga(const TgaSpec& s) {
    std::vector<uint8_t> b(18, 0);
    b[0] = uint8_t(s.id.size());
    b[1] = s.mapType;
    b[2] = s.type;
    putLE16(b, 3, s.mapFirst);
    putLE16(b, 5, s.mapLength);
    b[7] = s.mapEntryBits;
    putLE16(b, 12, s.width);
    putLE16(b, 14, s.height);
    b[16] = s.depth;
    b[17] = s.descriptor;
    for (const std::vector<uint8_t>* part : {&s.id, &s.map, &s.data}) {
        for (uint8_t byte : *part) {
            b.push_back(byte);
        }
    }
    return b;
}

int decode(const std::vector<uint8_t>& file, RecordingSink& sink, IMGINFO* info = nullptr) {
    ImageSource source(file.data(), file.size());
    return decodeTGA(source, &sink, info);
}

// Four grey pixels 1, 2, 3, 4 in the order stored, on a 2x2 image.
TgaSpec fourGrey(uint8_t descriptor) {
    TgaSpec s;
    s.type = 3;
    s.width = 2;
    s.height = 2;
    s.depth = 8;
    s.descriptor = descriptor;
    s.data = {1, 2, 3, 4};
    return s;
}

// Opaque grey: the product copies v into three bytes, so g(0x22) is 0xFF222222.
constexpr uint32_t g(uint8_t v) {
    return 0xFF000000u | v * 0x010101u;
}

} // namespace

// The stored order is fixed and only the flags change. With 0x00 the stored 1, 2 land in the
// bottom row, so from the top the image reads 3, 4, 1, 2; 0x10 also reverses each row, which gives
// 4, 3, 2, 1.
TEST(TgaLoader, HonoursTheRowOrderAndMirrorFlags) {
    const struct {
        const char* name;
        uint8_t descriptor;
        std::vector<uint32_t> expected; // rows from the top
    } cases[] = {
        {"bottom to top", 0x00, {g(3), g(4), g(1), g(2)}},
        {"top to bottom (0x20)", 0x20, {g(1), g(2), g(3), g(4)}},
        {"mirrored (0x10)", 0x10, {g(4), g(3), g(2), g(1)}},
        {"top to bottom, mirrored", 0x30, {g(2), g(1), g(4), g(3)}},
    };
    for (const auto& c : cases) {
        RecordingSink sink;
        ASSERT_EQ(decode(makeTga(fourGrey(c.descriptor)), sink), 0) << c.name;
        ASSERT_TRUE(sink.allWrittenOnce()) << c.name;
        EXPECT_EQ(sink.argb, c.expected) << c.name;
    }
}

TEST(TgaLoader, DecodesPixelKindsAndColourMaps) {
    struct Case {
        const char* name;
        TgaSpec spec;
        std::vector<uint32_t> expected;
        uint32_t bits;
    };
    // The base for the next two specs, which copy its size, row order and ID. The four ID bytes
    // would shift the pixels if they were not skipped.
    TgaSpec bgr;
    bgr.width = 2;
    bgr.descriptor = 0x20;
    bgr.data = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
    bgr.id = {'n', 'a', 'm', 'e'};
    TgaSpec bgra = bgr;
    bgra.depth = 32;
    bgra.data = {0x01, 0x02, 0x03, 0x80, 0x04, 0x05, 0x06, 0x00};
    TgaSpec sixteen = bgr;
    sixteen.depth = 16;
    sixteen.data = {0xFF, 0x7F, 0x1F, 0x00};
    TgaSpec mapped;
    mapped.type = 1;
    mapped.width = 4;
    mapped.depth = 8;
    mapped.descriptor = 0x20;
    mapped.mapType = 1;
    mapped.mapFirst = 1; // one entry skipped
    mapped.mapLength = 2;
    mapped.mapEntryBits = 24;
    // The first three bytes belong to the skipped entry, so index 0 is 10 20 30, stored blue
    // first, hence 0xFF302010.
    mapped.map = {9, 9, 9, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60};
    mapped.data = {0, 1, 2, 255}; // 2 and 255 lie beyond the map
    TgaSpec mapped32 = mapped;
    mapped32.mapEntryBits = 32;
    mapped32.mapFirst = 0;
    mapped32.map = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80};
    // A map is used whenever the header announces one, even for type 2. The 16-bit pixels are then
    // little-endian indices: 1 finds 0x22, while 256 is outside the two entries and gives 0.
    TgaSpec trueColourWithMap;
    trueColourWithMap.type = 2;
    trueColourWithMap.width = 2;
    trueColourWithMap.depth = 16;
    trueColourWithMap.descriptor = 0x20;
    trueColourWithMap.mapType = 1;
    trueColourWithMap.mapLength = 2;
    trueColourWithMap.mapEntryBits = 8;
    trueColourWithMap.map = {0x11, 0x22};
    trueColourWithMap.data = {1, 0, 0, 1}; // indices 1 and 256
    const Case cases[] = {
        {"24 bits, with an ID field", bgr, {0xFF030201, 0xFF060504}, 24},
        {"32 bits", bgra, {0x80030201, 0x00060504}, 32},
        {"16 bits decode to zero", sixteen, {0, 0}, 16},
        {"colour-mapped, indices beyond the map give 0",
         mapped,
         {0xFF302010, 0xFF605040, 0, 0},
         24},
        {"32-bit map entries", mapped32, {0x40302010, 0x80706050, 0, 0}, 32},
        {"true colour with a map indexes it", trueColourWithMap, {g(0x22), 0}, 8},
    };
    for (const Case& c : cases) {
        RecordingSink sink;
        IMGINFO info;
        ASSERT_EQ(decode(makeTga(c.spec), sink, &info), 0) << c.name;
        ASSERT_TRUE(sink.allWrittenOnce()) << c.name;
        EXPECT_EQ(sink.argb, c.expected) << c.name;
        // For mapped images this is the map's entry width, not the pixel depth: 8 rather than 16
        // in the last case.
        EXPECT_EQ(info.bitsPerPixel, c.bits) << c.name;
        EXPECT_EQ(info.channels, c.bits / 8) << c.name;
        EXPECT_EQ(info.bytesPerPixel, int(c.bits / 8)) << c.name;
    }
}

TEST(TgaLoader, RunLengthPacketsCrossRowEnds) {
    TgaSpec s;
    s.type = 11;
    s.width = 3;
    s.height = 2;
    s.depth = 8;
    s.descriptor = 0x20;
    // A run of four 7s crosses the first row's end, then a raw packet of two.
    s.data = {0x83, 7, 0x01, 8, 9};
    RecordingSink sink;
    ASSERT_EQ(decode(makeTga(s), sink), 0);
    ASSERT_TRUE(sink.allWrittenOnce());
    EXPECT_EQ(sink.argb, (std::vector<uint32_t>{g(7), g(7), g(7), g(7), g(8), g(9)}));

    // Packets running past the last pixel are cut there.
    s.data = {0x82, 1, 0xFF, 2};
    // 0x82 gives three 1s; 0xFF asks for 128 pixels, but only three of the six are left.
    RecordingSink cut;
    ASSERT_EQ(decode(makeTga(s), cut), 0);
    EXPECT_TRUE(cut.allWrittenOnce());
    EXPECT_EQ(cut.argb, (std::vector<uint32_t>{g(1), g(1), g(1), g(2), g(2), g(2)}));

    // True colour, bottom to top.
    TgaSpec rgb;
    rgb.type = 10;
    rgb.width = 2;
    rgb.height = 2;
    // 0x81 repeats 1, 2, 3 twice and 0x01 brings two separate pixels. As the default descriptor is
    // 0, the run fills the bottom row and is expected last.
    rgb.data = {0x81, 1, 2, 3, 0x01, 4, 5, 6, 7, 8, 9};
    RecordingSink colour;
    ASSERT_EQ(decode(makeTga(rgb), colour), 0);
    EXPECT_EQ(colour.argb, (std::vector<uint32_t>{0xFF060504, 0xFF090807, 0xFF030201, 0xFF030201}));
}

TEST(TgaLoader, EndsMalformedFilesWithACode) {
    TgaSpec rle = fourGrey(0);
    rle.type = 11;
    // Two bytes are the least a 2x2 run-length image can need, so the size check passes; the run
    // gives two pixels, and the failure comes when the next packet is read.
    rle.data = {0x81, 5};
    TgaSpec rleShortValue = rle;
    rleShortValue.type = 10;
    rleShortValue.depth = 24;
    // One packet of 1 + 3 bytes is the minimum here, so three bytes are already refused by the
    // size check, before the run is read.
    rleShortValue.data = {0x83, 1, 2};
    TgaSpec rawShort = fourGrey(0);
    rawShort.type = 11;
    // Passes the size check (2 needed, 3 present), then fails at the third value of a raw packet
    // of four.
    rawShort.data = {0x03, 1, 2};
    TgaSpec plainShort = fourGrey(0);
    plainShort.data = {1, 2, 3};
    TgaSpec mapShort = fourGrey(0);
    mapShort.type = 1;
    mapShort.mapType = 1;
    // 300 entries of 3 bytes need 900, so the size check refuses the file before the map is read.
    mapShort.mapLength = 300;
    mapShort.mapEntryBits = 24;
    mapShort.map = {1, 2, 3};
    mapShort.data.clear();
    auto type = [](uint8_t t) {
        TgaSpec s = fourGrey(0);
        s.type = t;
        return makeTga(s);
    };
    // A valid file of 22 bytes; cut to 17 it lacks one header byte, which counts as a format error
    // rather than a read error.
    const std::vector<uint8_t> full = makeTga(fourGrey(0));
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        int code;
    };
    const Case cases[] = {
        {"empty", {}, 3},
        {"17-byte header", std::vector<uint8_t>(full.begin(), full.begin() + 17), 3},
        {"type 0", type(0), 3},
        {"type 8", type(8), 3},
        {"type 32", type(32), 3},
        {"plain pixels end early", makeTga(plainShort), 2},
        {"run-length packets end early", makeTga(rle), 2},
        {"a run's value is short", makeTga(rleShortValue), 2},
        {"a raw packet is short", makeTga(rawShort), 2},
        {"colour map short", makeTga(mapShort), 2},
    };
    // Depths the decoder cannot read would take pixels without consuming the file.
    std::vector<Case> depths;
    for (int depth : {0, 1, 4, 7, 9, 12, 17, 31, 33, 64}) {
        for (uint8_t t : {2, 3, 10, 11}) {
            TgaSpec s = fourGrey(0);
            s.type = t;
            s.depth = uint8_t(depth);
            depths.push_back({"depth", makeTga(s), 3});
        }
    }
    for (const Case& c : depths) {
        RecordingSink sink;
        EXPECT_EQ(decode(c.bytes, sink), c.code)
            << c.name << " " << int(c.bytes[16]) << " type " << int(c.bytes[2]);
        EXPECT_EQ(sink.setSizeCalls, 0);
    }
    // Pixel data a file cannot hold is refused before the sink allocates.
    TgaSpec tooMany = fourGrey(0);
    // 16384 * 16384 = 268435456 pixels. Even as runs of 128 they would need 2097152 packets of 2
    // bytes, and the file holds 4 bytes of data.
    tooMany.width = 16384;
    tooMany.height = 16384;
    TgaSpec tooManyRuns = tooMany;
    tooManyRuns.type = 11;
    tooManyRuns.data = {0xFF, 1, 0xFF, 2};
    for (const TgaSpec* s : {&tooMany, &tooManyRuns}) {
        RecordingSink sink;
        sink.countOnly = true;
        EXPECT_EQ(decode(makeTga(*s), sink), 2);
        EXPECT_EQ(sink.setSizeCalls, 0);
    }
    for (const Case& c : cases) {
        RecordingSink sink;
        EXPECT_EQ(decode(c.bytes, sink), c.code) << c.name;
        EXPECT_EQ(sink.outsideWrites, 0) << c.name;
    }
    RecordingSink refusing;
    // The file itself is valid, so code 4 can come only from the refused allocation, and no pixel
    // may be written after it.
    refusing.refuseAlloc = true;
    EXPECT_EQ(decode(full, refusing), 4);
    EXPECT_EQ(refusing.pixelCalls, 0);
}

TEST(TgaLoader, SizesAreUnsigned16Bit) {
    // 32768 x 2 pixels in 512 run-length packets of 128.
    TgaSpec wide;
    wide.type = 10;
    wide.width = 0x8000;
    wide.height = 2;
    wide.depth = 32;
    for (int i = 0; i < 512; ++i) {
        // One packet is 5 bytes, so the data comes to 2560, exactly the decoder's minimum of 65536
        // / 128 * 5; equality must be accepted.
        wide.data.insert(wide.data.end(), {0xFF, 1, 2, 3, 4});
    }
    RecordingSink sink;
    sink.countOnly = true;
    EXPECT_EQ(decode(makeTga(wide), sink), 0);
    EXPECT_EQ(sink.width, 32768);
    EXPECT_EQ(sink.height, 2);
    EXPECT_EQ(sink.outsideWrites, 0);

    // 2^31 pixels cannot come from four bytes: refused before the sink is asked.
    TgaSpec big;
    big.width = 0x8000;
    // 32768 * 65535 pixels of 4 bytes come to 8589803520 bytes, beyond 32 bits, so the size check
    // has to count in 64.
    big.height = 0xFFFF;
    big.depth = 32;
    big.data = {1, 2, 3, 4};
    RecordingSink huge;
    huge.countOnly = true;
    EXPECT_EQ(decode(makeTga(big), huge), 2);
    EXPECT_EQ(huge.setSizeCalls, 0);

    imageTesting::TempDir dir;
    const std::string path = dir.write("big.tga", makeTga(big));
    IMGINFO info;
    // The same file, refused above, succeeds here because only its header is read.
    ASSERT_TRUE(LoadTGAHeader(path.c_str(), &info).isSuccess());
    EXPECT_EQ(info.width, 32768);
    EXPECT_EQ(info.height, 65535);
    EXPECT_EQ(info.bitsPerPixel, 32u);
    EXPECT_EQ(info.channels, 4u);
    EXPECT_EQ(info.bytesPerPixel, 4);
}

TEST(TgaLoader, HeaderLoaderAcceptsAnyTypeButNeeds18Bytes) {
    imageTesting::TempDir dir;
    TgaSpec odd = fourGrey(0);
    odd.type = 8;
    // decodeTGA would refuse both type 8 and depth 12. The header loader reports the file anyway,
    // with 12 / 8 = 1 channel.
    odd.depth = 12;
    const std::string oddPath = dir.write("odd.tga", makeTga(odd));
    IMGINFO info;
    ASSERT_TRUE(LoadTGAHeader(oddPath.c_str(), &info).isSuccess());
    EXPECT_EQ(info.width, 2);
    EXPECT_EQ(info.bitsPerPixel, 12u);
    EXPECT_EQ(info.channels, 1u);

    std::vector<uint8_t> cut = makeTga(odd);
    cut.resize(17);
    const std::string cutPath = dir.write("cut.tga", cut);
    const ErrorCode e = LoadTGAHeader(cutPath.c_str(), &info);
    EXPECT_STREQ(e.toCharString().ptr(), "3: error in file format");
}
