/*
 * Builds PIC files byte by byte in memory and loads them through LoadPICFile, LoadPICHeader,
 * readPICHeader and LoadImageFile. Good files cover the packet layouts and the three compression
 * kinds with pixel values worked out by hand. Bad files are checked for the error code, for
 * whether the sink was given a size and for whether its storage was freed, which together show how
 * far the loader got.
 */
#include "core/image/pic_loader.h"

#include "core/image/bit_reader.h"
#include "core/image/load_image_file.h"
#include "core/image/testing/fixture_checks.h"
#include "core/image/testing/image_testing.h"
#include "core/image/testing/psd_builder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace KUtils;
using namespace KUtils::imageTesting;
using KUtils::psdTesting::Bytes;

namespace {

// The four bytes of a packet in file order. picFile works out the chained byte from the packet's
// position, so the 0 given in the tables below has no effect.
struct Packet {
    uint8_t chained, size, type, mask;
};

// 0x80 red, 0x40 green and 0x20 blue together.
constexpr uint8_t kRGB = 0xE0;
constexpr uint8_t kAlpha = 0x10;

// Header (magic, version, comment, "PICT", size, ratio, fields, padding), packets, then the
// pixel data as given. Packets are chained in order; a packet's own chained byte is ignored.
std::vector<uint8_t> picFile(int width, int height, const std::vector<Packet>& packets,
                             const std::vector<uint8_t>& data, uint32_t magic = 0x5380F634,
                             const char* id = "PICT") {
    Bytes b;
    // 4 + 4 + 80 bytes put the tag at offset 88, where the loader seeks it. A changed magic or tag
    // keeps all offsets the same, so the test hits that one check.
    b.u32(magic).u32(0x40733333).zeros(80).key(id).u16(uint32_t(width)).u16(uint32_t(height));
    // These eight bytes are skipped by the loader; the first packet follows at offset 104.
    b.u32(0x3F800000).u16(3).u16(0);
    for (size_t i = 0; i < packets.size(); ++i) {
        const Packet& p = packets[i];
        // The chained byte is 1 for every packet but the last: two packets get 1 and 0.
        b.u8(i + 1 < packets.size()).u8(p.size).u8(p.type).u8(p.mask);
    }
    return b.append(data).data;
}

struct Loaded {
    int code;
    RecordingSink sink;
    IMGINFO info;
};

Loaded load(const std::vector<uint8_t>& file, bool refuseAlloc = false) {
    TempDir dir;
    const std::string path = dir.write("t.pic", file);
    Loaded r;
    r.sink.refuseAlloc = refuseAlloc;
    // Every field set, to see that the loader writes them all.
    r.info.width = r.info.height = r.info.bytesPerPixel = r.info.dataWindowX = 55;
    r.info.dataWindowY = r.info.dataWindowWidth = r.info.dataWindowHeight = r.info.reserved = 55;
    r.info.bitsPerPixel = r.info.channels = r.info.displayWindowX = r.info.displayWindowY = 55;
    r.info.displayWindowWidth = r.info.displayWindowHeight = r.info.sampleFormat = 55;
    r.code = LoadPICFile(path.c_str(), &r.sink, &r.info).getCode(0);
    return r;
}

std::vector<uint8_t> dropLast(std::vector<uint8_t> bytes) {
    bytes.pop_back();
    return bytes;
}

// A 256-pixel row: one mixed run of 256 copies of (r, g, b).
std::vector<uint8_t> longRun(uint8_t r, uint8_t g, uint8_t b) {
    // In the mixed kind, 128 announces a big-endian 16-bit count: 0x01, 0x00 is 256, followed by
    // the one value to repeat.
    return {128, 0x01, 0x00, r, g, b};
}

} // namespace

TEST(PICLoader, PacketsFillTheirChannels) {
    // Pixels are 0xAARRGGBB. In the pure run-length row, 2 repeats (9, 8, 7) twice and 1 gives (1,
    // 2, 3) once, which fills the width of 3. In the mixed row, 0 gives one literal, 129 gives 129
    // - 127 = 2 copies and the next 0 one more literal, so four pixels.
    const struct {
        const char* what;
        int width, height;
        std::vector<Packet> packets;
        std::vector<uint8_t> data;
        std::vector<uint32_t> pixels; // row by row from the top
    } cases[] = {
        // Without an alpha packet the alpha stays 0.
        {"uncompressed RGB",
         2,
         2,
         {{0, 8, 0, kRGB}},
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
         {0x00010203, 0x00040506, 0x00070809, 0x000A0B0C}},
        // Each row holds the RGB packet's bytes, then the alpha packet's.
        {"RGB then alpha",
         2,
         1,
         {{0, 8, 0, kRGB}, {0, 8, 0, kAlpha}},
         {1, 2, 3, 4, 5, 6, 255, 128},
         {0xFF010203, 0x80040506}},
        {"one packet per channel",
         1,
         1,
         {{0, 8, 0, 0x10}, {0, 8, 0, 0x20}, {0, 8, 0, 0x40}, {0, 8, 0, 0x80}},
         {4, 3, 2, 1},
         {0x04010203}},
        // A packet's bytes come in red, green, blue, alpha order whatever the bits' order.
        {"RGBA packet", 1, 1, {{0, 8, 0, 0xF0}}, {1, 2, 3, 4}, {0x04010203}},
        {"pure run-length",
         3,
         1,
         {{0, 8, 1, kRGB}},
         {2, 9, 8, 7, 1, 1, 2, 3},
         {0x00090807, 0x00090807, 0x00010203}},
        // Mixed: c < 128 gives c + 1 literals, c > 128 repeats one value c - 127 times.
        {"mixed run-length",
         4,
         1,
         {{0, 8, 2, kRGB}},
         {0, 1, 2, 3, 129, 4, 5, 6, 0, 7, 8, 9},
         {0x00010203, 0x00040506, 0x00040506, 0x00070809}},
        {"mixed alpha",
         3,
         1,
         {{0, 8, 0, kRGB}, {0, 8, 2, kAlpha}},
         {1, 1, 1, 2, 2, 2, 3, 3, 3, 1, 0x10, 0x20, 0, 0x30},
         {0x10010101, 0x20020202, 0x30030303}},
    };
    for (const auto& c : cases) {
        const Loaded r = load(picFile(c.width, c.height, c.packets, c.data));
        ASSERT_EQ(r.code, 0) << c.what;
        ASSERT_EQ(r.sink.width, c.width) << c.what;
        // One setPixel call per pixel, however many packets make up the row: the packets are
        // merged in the row buffer first.
        EXPECT_EQ(r.sink.pixelCalls, c.width * c.height) << c.what;
        EXPECT_EQ(r.sink.argb, c.pixels) << c.what;
    }
}

TEST(PICLoader, MixedCount128TakesASixteenBitCount) {
    std::vector<uint8_t> data = longRun(1, 2, 3);
    // 127 is the largest literal count, 127 + 1 = 128 pixels, and the first half of the second
    // row.
    const std::vector<uint8_t> second = {127};
    data.insert(data.end(), second.begin(), second.end());
    for (int i = 0; i < 128; ++i) {
        // The red value is the pixel's own position, so a literal that lands in the wrong column
        // is noticed.
        data.insert(data.end(), {uint8_t(i), 0, 0});
    }
    // A 16-bit count may also be small: 0x0080 is 128 copies, and 128 literals + 128 copies
    // complete the 256 pixels.
    data.insert(data.end(), {128, 0x00, 0x80, 9, 9, 9});
    const Loaded r = load(picFile(256, 2, {{0, 8, 2, kRGB}}, data));
    ASSERT_EQ(r.code, 0);
    for (unsigned x : {0u, 100u, 255u}) {
        EXPECT_EQ(r.sink.at(x, 0), 0x00010203u) << x;
    }
    // 127 and 128 lie on either side of the change from literals to the run; 127 is 0x7F in the
    // red byte.
    EXPECT_EQ(r.sink.at(127, 1), 0x007F0000u);
    EXPECT_EQ(r.sink.at(128, 1), 0x00090909u);
    EXPECT_EQ(r.sink.at(255, 1), 0x00090909u);
}

TEST(PICLoader, InfoIsCopiedAlsoAfterAFailure) {
    // 3 x 2 pixels with three colour bytes and one alpha byte each need 24 bytes.
    const Loaded good =
        load(picFile(3, 2, {{0, 8, 0, kRGB}, {0, 8, 0, kAlpha}}, std::vector<uint8_t>(24, 1)));
    ASSERT_EQ(good.code, 0);
    // Kind 3 passes the header check and is refused when the first row is decoded, so the record
    // is already complete although the load fails.
    const Loaded bad = load(picFile(3, 2, {{0, 8, 3, kRGB}}, {}));
    ASSERT_EQ(bad.code, 5);
    for (const Loaded* r : {&good, &bad}) {
        // Starts from the default record, so reserved is expected to be 1 and the other unused
        // fields 0, not the 55 that load put there.
        IMGINFO expected;
        expected.width = 3;
        expected.height = 2;
        expected.bitsPerPixel = r == &good ? 32 : 24;
        expected.channels = r == &good ? 4 : 3;
        expected.bytesPerPixel = r == &good ? 4 : 3;
        // The record consists of 15 four-byte fields without padding, so comparing its bytes
        // compares every field.
        EXPECT_EQ(std::memcmp(&r->info, &expected, sizeof expected), 0);
    }

    TempDir dir;
    const std::string path =
        dir.write("h.pic", picFile(7, 5, {{0, 8, 2, 0x80}, {0, 8, 2, 0x10}}, {}));
    IMGINFO info;
    // The header loader writes into the caller's record in place, so a field outside the PIC
    // header has to keep this value. LoadPICFile, by contrast, replaces the whole record.
    info.sampleFormat = 9;
    ASSERT_TRUE(LoadPICHeader(path.c_str(), &info).isSuccess());
    EXPECT_EQ(info.width, 7);
    EXPECT_EQ(info.height, 5);
    EXPECT_EQ(info.channels, 2u);
    EXPECT_EQ(info.bitsPerPixel, 16u);
    EXPECT_EQ(info.bytesPerPixel, 2);
    EXPECT_EQ(info.sampleFormat, 9u);

    PICPacketTable packets;
    // readPICHeader reads the magic at the current position without seeking first, so the file
    // must stand at its start, as a newly opened one does.
    FILE* file = std::fopen(path.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    EXPECT_TRUE(readPICHeader(file, &info, packets).isSuccess());
    std::fclose(file);
    ASSERT_EQ(packets.count(), 2);
    EXPECT_EQ(packets[0].type, 2);
    EXPECT_EQ(packets[0].channelMask, 0x80);
    EXPECT_EQ(packets[1].channelMask, 0x10);
    EXPECT_EQ(packets[1].size, 8);
}

TEST(PICLoader, BadFilesEndInAnError) {
    // setSize is called once the header has been accepted, so sized separates header errors from
    // decoding errors. The latter come after the allocation and must free it exactly once. Among
    // the overlong runs, 130 in the mixed kind means 130 - 127 = 3 copies for a row of two pixels.
    // The header cut by two bytes has 2 left at offset 104, too few for one packet.
    const struct {
        const char* what;
        std::vector<uint8_t> file;
        int code;
        bool sized;
        int freeCalls;
    } cases[] = {
        {"empty file", {}, 2, false, 0},
        {"wrong magic", picFile(1, 1, {{0, 8, 0, kRGB}}, {1, 2, 3}, 0x5380F635), 3, false, 0},
        {"no PICT", picFile(1, 1, {{0, 8, 0, kRGB}}, {1, 2, 3}, 0x5380F634, "PICS"), 3, false, 0},
        {"16 bits a channel", picFile(1, 1, {{0, 16, 0, kRGB}}, {1, 2, 3}), 5, false, 0},
        {"type with high bits", picFile(1, 1, {{0, 8, 0x10, kRGB}}, {1, 2, 3}), 5, false, 0},
        {"unknown channel bit", picFile(1, 1, {{0, 8, 0, 0xE1}}, {1, 2, 3}), 5, false, 0},
        {"later packet bad", picFile(1, 1, {{0, 8, 0, kRGB}, {0, 7, 0, kAlpha}}, {1, 2, 3}), 5,
         false, 0},
        // No image: nothing is delivered, so it is no success either.
        {"zero size", picFile(0, 0, {{0, 8, 0, kRGB}}, {}), 3, false, 0},
        {"zero width", picFile(0, 4, {{0, 8, 0, kRGB}}, {}), 3, false, 0},
        {"zero height", picFile(4, 0, {{0, 8, 0, kRGB}}, {}), 3, false, 0},
        {"header cut in the packets", dropLast(dropLast(picFile(1, 1, {{0, 8, 0, kRGB}}, {}))), 2,
         false, 0},
        // Errors while decoding free the sink's storage.
        {"packet kind 3", picFile(1, 1, {{0, 8, 3, kRGB}}, {1, 2, 3}), 5, true, 1},
        {"data end early", picFile(2, 1, {{0, 8, 0, kRGB}}, {1, 2, 3, 4}), 2, true, 1},
        {"pure run past the row", picFile(2, 1, {{0, 8, 1, kRGB}}, {3, 1, 2, 3}), 2, true, 1},
        {"mixed literal past the row",
         picFile(2, 1, {{0, 8, 2, kRGB}}, {2, 1, 1, 1, 2, 2, 2, 3, 3, 3}), 2, true, 1},
        {"mixed run past the row", picFile(2, 1, {{0, 8, 2, kRGB}}, {130, 1, 2, 3}), 2, true, 1},
        // A packet without a channel would walk every row reading nothing.
        {"packet without a channel",
         picFile(2, 1, {{0, 8, 0, kRGB}, {0, 8, 0, 0x00}}, {1, 2, 3, 4, 5, 6}), 2, true, 1},
        {"long run past the row", picFile(255, 1, {{0, 8, 2, kRGB}}, longRun(1, 2, 3)), 2, true, 1},
    };
    for (const auto& c : cases) {
        const Loaded r = load(c.file);
        EXPECT_EQ(r.code, c.code) << c.what;
        EXPECT_EQ(r.sink.setSizeCalls, c.sized ? 1 : 0) << c.what;
        EXPECT_EQ(r.sink.freeCalls, c.freeCalls) << c.what;
        // A run that is too long must be refused, not clipped after writing beyond the row.
        EXPECT_EQ(r.sink.outsideWrites, 0) << c.what;
    }
}

TEST(PICLoader, AllocationFailureIsFour) {
    const Loaded r = load(picFile(1, 1, {{0, 8, 0, kRGB}}, {1, 2, 3}), true);
    EXPECT_EQ(r.code, 4);
    EXPECT_EQ(r.sink.pixelCalls, 0);
    // A refused allocation returns before decoding, with nothing to free.
    EXPECT_EQ(r.sink.freeCalls, 0);
}

TEST(PICLoader, LoadImageFileFindsPicByExtensionAndContent) {
    TempDir dir;
    const std::vector<uint8_t> bytes = picFile(1, 1, {{0, 8, 0, 0xF0}}, {1, 2, 3, 4});
    // The first name is matched by its extension in upper case; the second matches no row, so the
    // PIC loader is reached through the content.
    for (const char* name : {"a.PIC", "a.dat"}) {
        const std::string path = dir.write(name, bytes);
        RecordingSink sink;
        const ErrorCode e = LoadImageFile(path.c_str(), nullptr, nullptr, &sink, nullptr);
        ASSERT_TRUE(e.isSuccess()) << name << ": " << e.toCharString().ptr();
        EXPECT_EQ(sink.at(0, 0), 0x04010203u) << name;
    }
}

TEST(PICLoader, TruncatedFilesEndInAnErrorCode) {
    std::vector<uint8_t> rows;
    for (int y = 0; y < 5; ++y) {
        // The mixed RGB packet of one row: 1 literal, 130 - 127 = 3 copies, 3 literals and 1
        // literal make 8 pixels.
        rows.insert(rows.end(),
                    {0, 1, 2, 3, 130, 4, 5, 6, 2, 7, 8, 9, 1, 1, 1, 2, 2, 2, 0, 5, 5, 5});
        // The alpha packet as pure runs of 3, 2 and 3 pixels, again 8 in all.
        rows.insert(rows.end(), {3, 1, 2, 3, 3, 2});
    }
    const std::vector<uint8_t> file = picFile(8, 5, {{0, 8, 2, kRGB}, {0, 8, 1, kAlpha}}, rows);
    // The complete file has to load; otherwise the failures of its shortened copies would prove
    // nothing.
    ASSERT_EQ(load(file).code, 0);
    // The positions lie at the borders of the header's parts: the tag at 88 to 91, the size from
    // 92 to 95, the first packet at 104 to 107, and 110 inside the second one.
    expectTruncatedCopiesFail("cut.pic", file, LoadPICFile, {88, 91, 92, 95, 103, 104, 107, 110});
}
