/*
 * Encodes small two-colour JPEGs in memory, writes them to a temporary directory and reads them
 * back through LoadJPGFile and LoadJPGHeader. A recording sink shows which pixels arrive, and the
 * info record and error code are compared with fixed values. The damaged inputs are made from a
 * good encoding by cutting or patching its bytes, so each differs from a readable file in one
 * known way.
 */
#include "core/image/jpeg_loader.h"

#include "core/image/testing/image_testing.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

using namespace KUtils;
using namespace KUtils::imageTesting;

namespace {

// Each byte of two packed words differs by at most `tolerance` (JPEG is lossy).
bool near(uint32_t a, uint32_t b, int tolerance = 3) {
    for (int shift = 0; shift < 32; shift += 8) {
        // The shift binds tighter than the mask, so one byte is taken from each word. The casts to
        // int keep the difference signed; an unsigned subtraction would wrap when b's byte is the
        // larger.
        if (std::abs(int(a >> shift & 0xFF) - int(b >> shift & 0xFF)) > tolerance) {
            return false;
        }
    }
    return true;
}

// An image whose left half holds one colour and right half another (16x8 pixels).
std::vector<uint8_t> halves(int components, std::vector<uint8_t> left, std::vector<uint8_t> right) {
    std::vector<uint8_t> samples;
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 16; ++x) {
            // The colour changes at x = 8, on the border between two of JPEG's 8x8 blocks. The
            // tests look at (1, 1) and (14, 6), well away from that edge.
            const auto& c = x < 8 ? left : right;
            samples.insert(samples.end(), c.begin(), c.begin() + components);
        }
    }
    return encodeJpeg(16, 8, components, samples, 100);
}

} // namespace

TEST(JpegLoader, DecodesGreyRgbAndCmyk) {
    TempDir dir;
    // Expected pixels are 0xAARRGGBB. Grey 40 is 0x28, repeated in three bytes under an opaque
    // alpha. The four samples 10, 20, 30, 40 become 0x280A141E, because the fourth one goes to the
    // alpha byte on top.
    const struct {
        const char* name;
        int components;
        std::vector<uint8_t> left, right;
        uint32_t leftPixel, rightPixel;
    } cases[] = {
        {"grey", 1, {40}, {200}, 0xFF282828, 0xFFC8C8C8},
        {"RGB", 3, {255, 0, 0}, {0, 64, 255}, 0xFFFF0000, 0xFF0040FF},
        // Four components are taken as red, green, blue and alpha as stored.
        {"CMYK", 4, {10, 20, 30, 40}, {250, 200, 150, 100}, 0x280A141E, 0x64FAC896},
    };
    for (const auto& c : cases) {
        const std::string path = dir.write("t.jpg", halves(c.components, c.left, c.right));
        RecordingSink sink;
        IMGINFO info;
        const ErrorCode e = LoadJPGFile(path.c_str(), &sink, &info);
        ASSERT_TRUE(e.isSuccess()) << c.name << ": " << e.toCharString().ptr();
        ASSERT_EQ(sink.width, 16);
        ASSERT_EQ(sink.height, 8);
        EXPECT_TRUE(sink.allWrittenOnce()) << c.name;
        EXPECT_TRUE(near(sink.at(1, 1), c.leftPixel)) << c.name << std::hex << " " << sink.at(1, 1);
        EXPECT_TRUE(near(sink.at(14, 6), c.rightPixel))
            << c.name << std::hex << " " << sink.at(14, 6);
        EXPECT_EQ(info.width, 16);
        EXPECT_EQ(info.height, 8);
        EXPECT_EQ(info.channels, uint32_t(c.components)) << c.name;
        EXPECT_EQ(info.bitsPerPixel, uint32_t(8 * c.components)) << c.name;
        // The two sizes count differently: an RGB file reports 8 * 3 = 24 bits but 4 * 3 = 12
        // bytes per pixel.
        EXPECT_EQ(info.bytesPerPixel, 4 * c.components) << c.name;
    }
}

TEST(JpegLoader, HeaderLoaderReportsFourFloatChannelsWhateverTheFileHolds) {
    TempDir dir;
    // A grey file has one component, so the four channels expected below cannot come from its
    // contents.
    const std::string path = dir.write("g.jpg", halves(1, {1}, {2}));
    IMGINFO info;
    ASSERT_TRUE(LoadJPGHeader(path.c_str(), &info).isSuccess());
    EXPECT_EQ(info.width, 16);
    EXPECT_EQ(info.height, 8);
    EXPECT_EQ(info.bitsPerPixel, 128u);
    EXPECT_EQ(info.channels, 4u);
    EXPECT_EQ(info.bytesPerPixel, 16);
}

TEST(JpegLoader, TruncatedOrDamagedFilesGive3AndCloseTheFile) {
    TempDir dir;
    const std::vector<uint8_t> good = halves(3, {255, 0, 0}, {0, 0, 255});
    std::vector<uint8_t> notJpeg = good;
    // Byte 1 is the second half of the start-of-image marker FF D8; without it libjpeg refuses the
    // file at once.
    notJpeg[1] = 0x00;
    // The end-of-image marker halfway through the entropy-coded data: libjpeg warns and fills
    // the rest grey.
    size_t sos = 0;
    // Looks for the start-of-scan marker FF DA. The bound leaves room for the two length bytes
    // read after it.
    while (sos + 3 < good.size() && !(good[sos] == 0xFF && good[sos + 1] == 0xDA)) {
        ++sos;
    }
    // The big-endian segment length counts its own two bytes but not the marker, hence the extra
    // 2: with a length of 12 the entropy-coded data starts at sos + 14.
    const size_t data = sos + 2 + (size_t(good[sos + 2]) << 8 | good[sos + 3]);
    ASSERT_LT(data + 8, good.size());
    std::vector<uint8_t> earlyMarker(good.begin(),
                                     good.begin() + long(data + (good.size() - data) / 2));
    earlyMarker.insert(earlyMarker.end(), {0xFF, 0xD9});
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"empty", {}},
        {"not a JPEG", notJpeg},
        {"headers cut", std::vector<uint8_t>(good.begin(), good.begin() + 100)},
        {"scan cut in the middle",
         std::vector<uint8_t>(good.begin(), good.end() - good.size() / 4)},
        {"end marker missing", std::vector<uint8_t>(good.begin(), good.end() - 2)},
        {"marker inside the scan", earlyMarker},
    };
    // Errors leave libjpeg by a long jump back into the reader, which does not close the FILE
    // itself. An equal count after the loop shows that its caller still does.
    const int descriptors = openDescriptorCount();
    for (const auto& c : cases) {
        const std::string path = dir.write("t.jpg", c.bytes);
        RecordingSink sink;
        IMGINFO info;
        const ErrorCode e = LoadJPGFile(path.c_str(), &sink, &info);
        // An empty file is an error to libjpeg, while one that ends early raises a mere warning;
        // emitMessage turns that into the same jump, so both give a single format error.
        EXPECT_EQ(e.getCode(0), 3) << c.name;
        EXPECT_EQ(e.count(), 1) << c.name;
        EXPECT_EQ(sink.outsideWrites, 0) << c.name;
        // The record is filled after jpeg_finish_decompress, so damage found as late as the
        // missing end marker still leaves the width 0.
        EXPECT_EQ(info.width, 0) << c.name;
    }
    EXPECT_EQ(openDescriptorCount(), descriptors);

    // The header loader needs only the headers: cut just after the start-of-scan header.
    size_t scan = 0;
    while (scan + 1 < good.size() && !(good[scan] == 0xFF && good[scan + 1] == 0xDA)) {
        ++scan;
    }
    ASSERT_LT(scan + 16, good.size());
    IMGINFO info;
    // With three components in one scan the start-of-scan segment takes 2 + 12 = 14 bytes, so 16
    // keeps two bytes of data. jpeg_read_header stops after that segment and does not miss the
    // rest.
    const std::string cut =
        dir.write("c.jpg", std::vector<uint8_t>(good.begin(), good.begin() + long(scan) + 16));
    EXPECT_TRUE(LoadJPGHeader(cut.c_str(), &info).isSuccess());
    const std::string bad = dir.write("b.jpg", notJpeg);
    EXPECT_EQ(LoadJPGHeader(bad.c_str(), &info).getCode(0), 3);
    EXPECT_EQ(openDescriptorCount(), descriptors);
}

TEST(JpegLoader, ASinkWithoutMemoryEndsTheReadWithTheDecodersError) {
    TempDir dir;
    const std::string path = dir.write("t.jpg", halves(3, {1, 2, 3}, {4, 5, 6}));
    RecordingSink sink;
    sink.refuseAlloc = true;
    const ErrorCode e = LoadJPGFile(path.c_str(), &sink, nullptr);
    // The sink is asked before the decompressor starts, so its refusal is the result.
    EXPECT_EQ(e.getCode(0), 4);
    EXPECT_EQ(sink.pixelCalls, 0);
}

TEST(JpegLoader, ExtraneousBytesBeforeAMarkerAreTolerated) {
    TempDir dir;
    std::vector<uint8_t> bytes = halves(3, {255, 0, 0}, {0, 0, 255});
    // Garbage after the first segment (APP0 or DQT); libjpeg warns, skips it and loses nothing.
    const size_t first = 4 + (size_t(bytes[4]) << 8 | bytes[5]);
    // Bytes 4 and 5 hold a length that counts itself but not the marker, so with a length of 16
    // the next marker is at 4 + 16 = 20. The check confirms that the garbage goes between two
    // segments, not into one.
    ASSERT_EQ(bytes[first], 0xFF);
    // None of the three bytes is 0xFF, so they cannot be taken for the start of a marker.
    bytes.insert(bytes.begin() + long(first), {0x12, 0x34, 0x56});
    const std::string path = dir.write("x.jpg", bytes);
    RecordingSink sink;
    const ErrorCode e = LoadJPGFile(path.c_str(), &sink, nullptr);
    ASSERT_TRUE(e.isSuccess()) << e.toCharString().ptr();
    EXPECT_TRUE(sink.allWrittenOnce());
    EXPECT_TRUE(near(sink.at(1, 1), 0xFFFF0000));
}
