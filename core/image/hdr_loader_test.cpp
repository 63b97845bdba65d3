/*
 * Checks the HDR loaders against stored fixtures and against small files built in memory and
 * written to a temporary directory. A recording sink stands in for the image and shows which calls
 * reached it, so the tests cover both the returned code and how far a load got before it failed.
 * Codes are read at index 0, the newest record of the error chain.
 */
#include "core/image/hdr_loader.h"

#include "core/image/load_image_file.h"
#include "core/image/testing/fixture_checks.h"
#include "core/image/testing/image_testing.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace KUtils;
using namespace KUtils::imageTesting;

namespace {

std::vector<uint8_t> bytesOf(const std::string& text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

// An image whose scan lines are all one run-length line of a single colour, each component
// written as runs of at most 127.
std::string encodedImage(int width, int height, uint8_t mantissa) {
    std::string out = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y " + std::to_string(height) +
                      " +X " + std::to_string(width) + "\n";
    for (int y = 0; y < height; ++y) {
        // A run-length line opens with 2, 2 and the width, high byte first: 300 is written as 1,
        // 44.
        out += std::string{2, 2, char(width >> 8), char(width & 0xFF)};
        // The exponent byte 136 gives a scale of one, so a mantissa of 5 decodes to 5.0.
        for (uint8_t v : {mantissa, mantissa, mantissa, uint8_t(136)}) {
            // A count byte above 128 means a run of that many less 128. Width 300 becomes runs of
            // 127, 127 and 46, with count bytes 255, 255 and 174.
            for (int left = width; left > 0; left -= 127) {
                out += char(128 + (left < 127 ? left : 127));
                out += char(v);
            }
        }
    }
    return out;
}

} // namespace

// The narrow fixture, 5 pixels wide, must be stored flat because run-length lines start at width
// 8. The tolerance of 0.6 of a 16-bit step leaves a little room beyond the half step that rounding
// can cost.
TEST(HDRLoader, DecodesAsTheEncoderDoes) {
    const struct {
        const char* file;
        int width, height;
    } cases[] = {{"hdr_rle.hdr", 13, 7}, {"hdr_flat.hdr", 5, 3}};
    for (const auto& c : cases) {
        RecordingSink sink;
        IMGINFO info;
        // A field the loader does not set gets a marker value, which must survive the load.
        info.dataWindowX = 77;
        const ErrorCode e = LoadHDRFile(fixturePath(c.file).c_str(), &sink, &info);
        ASSERT_TRUE(e.isSuccess()) << c.file << ": " << e.toCharString().ptr();
        ASSERT_EQ(sink.width, c.width);
        ASSERT_EQ(sink.height, c.height);
        EXPECT_TRUE(sink.allWrittenOnce()) << c.file;
        // The encoder's samples are 16-bit roundings of the stored values.
        EXPECT_EQ(countMismatches(sink, std::string(c.file, std::strlen(c.file) - 4) + ".rgba16",
                                  0.6f / 65535.0f),
                  0)
            << c.file;
        EXPECT_EQ(info.width, c.width);
        EXPECT_EQ(info.height, c.height);
        EXPECT_EQ(info.bitsPerPixel, 32u);
        EXPECT_EQ(info.channels, 4u);
        EXPECT_EQ(info.bytesPerPixel, 16);
        EXPECT_EQ(info.dataWindowX, 77) << "other fields stay as they were";

        IMGINFO header;
        ASSERT_TRUE(LoadHDRHeader(fixturePath(c.file).c_str(), &header).isSuccess());
        EXPECT_EQ(header.width, c.width);
        EXPECT_EQ(header.height, c.height);
        EXPECT_EQ(header.bytesPerPixel, 16);
    }
}

// Both loads run while the array is being built, with a null info, which the loaders accept. The
// loader's own record must come first and the stream's second; the stream's code depends on the
// system, so it is just required to be nonzero.
TEST(HDRLoader, OpenFailurePutsItsRecordInFrontOfTheStreamError) {
    TempDir dir;
    const std::string path = dir.path("missing.hdr");
    RecordingSink sink;
    const struct {
        const char* name;
        ErrorCode result;
    } cases[] = {
        {"LoadHDRFile", LoadHDRFile(path.c_str(), &sink, nullptr)},
        {"LoadHDRHeader", LoadHDRHeader(path.c_str(), nullptr)},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(c.result.count(), 2) << c.result.toCharString().ptr();
        EXPECT_STREQ(c.result.getFunction(0), c.name);
        EXPECT_EQ(c.result.getCode(0), 1);
        EXPECT_EQ(std::string(c.result.getText(0)), "Failed to open file " + path);
        EXPECT_STREQ(c.result.getFunction(1), "PFileStream::Open");
        EXPECT_NE(c.result.getCode(1), 0);
    }
    EXPECT_EQ(sink.setSizeCalls, 0);
}

// The headers are empty, lacking the blank line, lacking a valid size line, and written with CR LF
// line ends, which the reader does not accept.
TEST(HDRLoader, UnreadableHeaderIsThreeForTheFileAndTwoForTheHeader) {
    TempDir dir;
    const char* headers[] = {"", "#?RADIANCE\n", "#?RADIANCE\n\nsize\n",
                             "#?RADIANCE\r\n\r\n-Y 1 +X 1\r\n"};
    for (const char* text : headers) {
        const std::string path = dir.write("bad.hdr", bytesOf(text));
        RecordingSink sink;
        EXPECT_EQ(LoadHDRFile(path.c_str(), &sink, nullptr).getCode(0), 3) << text;
        EXPECT_EQ(sink.setSizeCalls, 0) << text;
        IMGINFO info;
        EXPECT_EQ(LoadHDRHeader(path.c_str(), &info).getCode(0), 2) << text;
    }
}

// A size the header claims reaches the sink only when it is positive and the rest of the file
// can hold that many scan lines.
TEST(HDRLoader, SizeIsBoundedBeforeTheSinkSeesIt) {
    TempDir dir;
    const std::string pixel = std::string{1, 1, 1, char(136)};
    // The run-length images sit exactly on the loader's lower bound: 300 pixels take 28 bytes a
    // line, and 32767 pixels take 259 runs a component, so 4 + 8 * 259 = 2076 bytes. A stricter
    // bound would refuse them.
    const struct {
        std::string file;
        int code;
    } cases[] = {
        {"#?RADIANCE\n\n-Y -2 +X 3\n" + pixel, 3},
        {"#?RADIANCE\n\n-Y 2 +X -3\n" + pixel, 3},
        {"#?RADIANCE\n\n-Y 0 +X 3\n", 3},
        {"#?RADIANCE\n\n-Y 1 +X 0\n", 3},
        {"#?RADIANCE\n\n-Y 100000 +X 100000\n" + pixel, 3},
        {"#?RADIANCE\n\n-Y 2147483647 +X 2147483647\n" + pixel, 3},
        // Flat lines need 4 bytes a pixel: 3 x 2 needs 24.
        {"#?RADIANCE\n\n-Y 2 +X 3\n" + std::string(23, '\x01'), 3},
        {"#?RADIANCE\n\n-Y 2 +X 3\n" + std::string(24, '\x01'), 0},
        // Run-length lines may be far shorter than the image.
        {encodedImage(300, 2, 7), 0},
        {encodedImage(32767, 3, 7), 0},
    };
    for (const auto& c : cases) {
        const std::string path = dir.write("size.hdr", bytesOf(c.file));
        RecordingSink sink;
        sink.countOnly = true;
        const ErrorCode e = LoadHDRFile(path.c_str(), &sink, nullptr);
        EXPECT_EQ(e.getCode(0), c.code) << c.file.substr(0, 40);
        EXPECT_EQ(sink.setSizeCalls, c.code == 0 ? 1 : 0) << c.file.substr(0, 40);
        EXPECT_EQ(sink.outsideWrites, 0);
    }
}

TEST(HDRLoader, PixelFailureIsTwoAndKeepsWhatWasDelivered) {
    TempDir dir;
    // An encoded line, then a flat one that ends a byte early.
    std::string file = encodedImage(8, 1, 5);
    // The helper wrote a header for one line; the image now claims two, the second being appended
    // by hand below.
    file.replace(file.find("-Y 1"), 4, "-Y 2");
    // Pixel x has red x, and the line starts with 0 rather than 2, 2, so it is read as flat
    // pixels.
    for (int x = 0; x < 8; ++x) {
        file += std::string{char(x), 0, 0, char(136)};
    }
    // Losing the last byte spoils pixel 7 of the second line, leaving 8 + 7 = 15 whole pixels. The
    // 43 bytes of pixel data still pass the size check, which asks for 12 a line, so the failure
    // comes from the pixel reader.
    file.resize(file.size() - 1);
    const std::string path = dir.write("short.hdr", bytesOf(file));
    RecordingSink sink;
    EXPECT_EQ(LoadHDRFile(path.c_str(), &sink, nullptr).getCode(0), 2);
    ASSERT_EQ(sink.floatCalls, 15);
    EXPECT_EQ(sink.floatAt(7, 0)[0], 5.0f);
    EXPECT_EQ(sink.floatAt(6, 1)[0], 6.0f);
    // After a read failure the loader does not free the sink's memory; what to do with the partial
    // image is left to the caller.
    EXPECT_EQ(sink.freeCalls, 0);

    // A sink that declines the allocation ends the load with the out-of-memory code, distinct from
    // the read error above.
    RecordingSink refusing;
    refusing.refuseAlloc = true;
    EXPECT_EQ(LoadHDRFile(fixturePath("hdr_rle.hdr").c_str(), &refusing, nullptr).getCode(0), 4);
}

TEST(HDRLoader, LoadImageFileFindsHdrByExtensionAndContent) {
    TempDir dir;
    const std::vector<uint8_t> bytes = readBytes(fixturePath("hdr_rle.hdr"));
    // The first name matches the table's extension in another case; the second has an extension no
    // format claims, so the leading "#?" has to identify it.
    for (const char* name : {"a.HDR", "a.dat"}) {
        const std::string path = dir.write(name, bytes);
        RecordingSink sink;
        IMGINFO info;
        const ErrorCode e = LoadImageFile(path.c_str(), nullptr, nullptr, &sink, &info);
        ASSERT_TRUE(e.isSuccess()) << name << ": " << e.toCharString().ptr();
        EXPECT_TRUE(sink.allWrittenOnce()) << name;
        EXPECT_EQ(info.bytesPerPixel, 16) << name;
    }
}

TEST(HDRLoader, TruncatedFilesEndInAnErrorCode) {
    for (const char* name : {"hdr_rle.hdr", "hdr_flat.hdr"}) {
        expectTruncatedLoadsFail(name, LoadHDRFile, {10, 11, 60, 100, 110, 111});
    }
}
