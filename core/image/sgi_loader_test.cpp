/*
 * Tests the SGI loader with stored fixture files and with small files assembled byte by byte. The
 * builders write a 512-byte header and then either plain samples or an offset table, a length
 * table and encoded rows; the result goes to a temporary file, since the loader takes a path. A
 * recording sink then shows the packed pixels, how often each was written and which calls the
 * loader made. The numeric codes expected are 0 for success, 2 for a read error, 3 for a format
 * error and 4 for refused memory.
 */
#include "core/image/sgi_loader.h"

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

// The cases fill this by position, so the order of the fields must not change.
struct SgiSpec {
    uint16_t magic = 474;
    uint8_t storage = 0;
    uint8_t bytesPerChannel = 1;
    uint16_t x = 1, y = 1, z = 1;
};

Bytes header(const SgiSpec& s) {
    Bytes b;
    b.u16(s.magic).u8(s.storage).u8(s.bytesPerChannel).u16(3).u16(s.x).u16(s.y).u16(s.z);
    b.u32(0).u32(s.bytesPerChannel == 1 ? 255 : 65535).u32(0);
    // These bytes bring the header to exactly 512, 24 + 80 + 4 + 404, which is where the loader
    // looks for rows or offsets.
    b.zeros(80).u32(0).zeros(404);
    return b;
}

// Samples by channel, then file row (bottom first), then column.
using Planes = std::vector<std::vector<std::vector<uint16_t>>>;

// The planes are not checked against the sizes in s, so a case can declare more than it writes.
std::vector<uint8_t> verbatim(SgiSpec s, const Planes& planes) {
    s.storage = 0;
    Bytes b = header(s);
    for (const auto& plane : planes) {
        for (const auto& row : plane) {
            for (uint16_t v : row) {
                // Any width other than 1 writes two bytes, so the cases with 0 or 3 bytes a sample
                // still carry data and fail for their header alone.
                s.bytesPerChannel == 1 ? b.u8(v) : b.u16(v);
            }
        }
    }
    return b.data;
}

// Run-length file from rows already encoded (as bytes), channel-major. Offsets may be given
// (one per file row and channel) to lie; the rows then start at 512 + 8 * offsets.size().
std::vector<uint8_t> encoded(SgiSpec s, const std::vector<std::vector<uint8_t>>& rows,
                             std::vector<uint32_t> offsets = {}) {
    s.storage = 1;
    Bytes b = header(s);
    if (offsets.empty()) {
        // Each row has 4 bytes in the offset table and 4 in the length table, so with two rows the
        // first starts at 528.
        uint32_t at = 512 + 8 * uint32_t(rows.size());
        for (const auto& row : rows) {
            offsets.push_back(at);
            at += uint32_t(row.size());
        }
    }
    for (uint32_t o : offsets) {
        b.u32(o);
    }
    // The loader does not use the lengths but requires their space in the file. When more offsets
    // than rows are given, the missing lengths are written as 0.
    for (size_t i = 0; i < offsets.size(); ++i) {
        b.u32(i < rows.size() ? uint32_t(rows[i].size()) : 0);
    }
    for (const auto& row : rows) {
        b.append(row);
    }
    return b.data;
}

// Takes its own copy, which must not be empty.
std::vector<uint8_t> dropLast(std::vector<uint8_t> bytes) {
    bytes.pop_back();
    return bytes;
}

struct Loaded {
    int code;
    RecordingSink sink;
    IMGINFO info;
};

Loaded load(const std::vector<uint8_t>& file) {
    TempDir dir;
    const std::string path = dir.write("t.sgi", file);
    Loaded r;
    r.code = LoadSGIFile(path.c_str(), &r.sink, &r.info).getCode(0);
    return r;
}

} // namespace

// All fixtures show an image of 13 x 7.
TEST(SGILoader, DecodesAsTheEncoderDoes) {
    const struct {
        const char* file;
        const char* samples;
        uint32_t bits, channels;
    } cases[] = {
        {"sgi8.sgi", "sgi8.rgba", 24, 3},
        {"sgi8_rle.sgi", "sgi8_rle.rgba", 32, 4},
        {"sgi_grey_rle.sgi", "sgi_grey_rle.rgba", 8, 1},
        // 16-bit samples load their high bytes.
        {"sgi16.sgi", "sgi16.rgba16", 48, 3},
        {"sgi16_rgba.sgi", "sgi16_rgba.rgba16", 64, 4},
    };
    for (const auto& c : cases) {
        RecordingSink sink;
        IMGINFO info;
        const ErrorCode e = LoadSGIFile(fixturePath(c.file).c_str(), &sink, &info);
        ASSERT_TRUE(e.isSuccess()) << c.file << ": " << e.toCharString().ptr();
        ASSERT_EQ(sink.width, 13);
        ASSERT_EQ(sink.height, 7);
        EXPECT_TRUE(sink.allWrittenOnce()) << c.file;
        // 48 bits over 3 channels are 16 a channel, so the reference samples are 16-bit as well.
        const bool wide = c.bits / c.channels == 16;
        EXPECT_EQ(countMismatches(sink, c.samples, 0.0f, wide), 0) << c.file;

        IMGINFO expected;
        // memcmp looks at every byte of the structure, so the expected one starts zeroed just as
        // the loader zeroes the one it fills.
        expected.setAllZero();
        expected.width = 13;
        expected.height = 7;
        expected.bitsPerPixel = c.bits;
        expected.channels = c.channels;
        IMGINFO header;
        ASSERT_TRUE(LoadSGIHeader(fixturePath(c.file).c_str(), &header).isSuccess());
        for (const IMGINFO* i : {&info, &header}) {
            EXPECT_EQ(std::memcmp(i, &expected, sizeof expected), 0) << c.file;
        }
    }
}

// Pixels are packed as alpha, red, green, blue from the high byte down. In the rgb case the top
// left pixel comes from the second file row, 3, 7 and 11, giving 0xFF03070B. Without an alpha
// channel the alpha is 0xFF. In the 16-bit case 0x56FF must give 0x56, where rounding would give
// 0x57.
TEST(SGILoader, PixelsFromTheChannels) {
    const SgiSpec two{474, 0, 2, 2, 2, 1};
    const struct {
        const char* what;
        std::vector<uint8_t> file;
        uint32_t topLeft, bottomRight;
    } cases[] = {
        // The first file row is the bottom image row.
        {"grey", verbatim({474, 0, 1, 2, 2, 1}, {{{10, 11}, {20, 21}}}), 0xFF141414, 0xFF0B0B0B},
        {"rgb",
         verbatim({474, 0, 1, 2, 2, 3}, {{{1, 2}, {3, 4}}, {{5, 6}, {7, 8}}, {{9, 10}, {11, 12}}}),
         0xFF03070B, 0xFF02060A},
        {"rgba", verbatim({474, 0, 1, 1, 1, 4}, {{{1}}, {{2}}, {{3}}, {{4}}}), 0x04010203,
         0x04010203},
        // Of 16-bit samples the high byte counts, not a rounding of the whole sample.
        {"16-bit", verbatim(two, {{{0x12F0, 0x3480}, {0x56FF, 0x7801}}}), 0xFF565656, 0xFF343434},
        // Grey and alpha; past four channels the rest are read over.
        {"two channels", verbatim({474, 0, 1, 1, 1, 2}, {{{9}}, {{200}}}), 0xC8090909, 0xC8090909},
        {"five channels", verbatim({474, 0, 1, 1, 1, 5}, {{{1}}, {{2}}, {{3}}, {{4}}, {{5}}}),
         0x04010203, 0x04010203},
    };
    for (const auto& c : cases) {
        const Loaded r = load(c.file);
        ASSERT_EQ(r.code, 0) << c.what;
        EXPECT_TRUE(r.sink.allWrittenOnce()) << c.what;
        EXPECT_EQ(r.sink.at(0, 0), c.topLeft) << c.what;
        EXPECT_EQ(r.sink.at(unsigned(r.sink.width - 1), unsigned(r.sink.height - 1)), c.bottomRight)
            << c.what;
    }
}

// In a count byte the low seven bits are the number of pixels, and the top bit marks literals:
// 0x82, 1, 2 copies two values and 0x02, 7 repeats one twice. The first encoded row is the bottom
// one, so that is the row compared. In the 16-bit case the sample 0x11, 0x99 loads as 0x11.
TEST(SGILoader, RunLengthRows) {
    const SgiSpec grey{474, 1, 1, 4, 2, 1};
    const SgiSpec wide{474, 1, 2, 4, 1, 1};
    const struct {
        const char* what;
        std::vector<uint8_t> file;
        std::vector<uint32_t> bottomRow;
    } cases[] = {
        {"literal and run",
         encoded(grey, {{0x82, 1, 2, 0x02, 7, 0}, {0x04, 9, 0}}),
         {0xFF010101, 0xFF020202, 0xFF070707, 0xFF070707}},
        // A zero count ends the row early; the rest of it is black.
        {"short row",
         encoded(grey, {{0x02, 5, 0}, {0x04, 9, 0}}),
         {0xFF050505, 0xFF050505, 0xFF000000, 0xFF000000}},
        // Rows may share their bytes.
        {"shared rows",
         encoded(grey, {{0x04, 3, 0}}, {528, 528}),
         {0xFF030303, 0xFF030303, 0xFF030303, 0xFF030303}},
        // Of 16-bit files the counts are 16-bit words as well.
        {"16-bit counts",
         encoded(wide, {{0, 0x83, 0x11, 0x99, 0x22, 0x88, 0x33, 0x77, 0, 1, 0x44, 0x66, 0, 0}}),
         {0xFF111111, 0xFF222222, 0xFF333333, 0xFF444444}},
    };
    for (const auto& c : cases) {
        const Loaded r = load(c.file);
        ASSERT_EQ(r.code, 0) << c.what;
        EXPECT_TRUE(r.sink.allWrittenOnce()) << c.what;
        for (unsigned x = 0; x < 4; ++x) {
            EXPECT_EQ(r.sink.at(x, unsigned(r.sink.height - 1)), c.bottomRow[x]) << c.what << x;
        }
    }
}

TEST(SGILoader, BadFilesEndInAnError) {
    const SgiSpec grey{474, 1, 1, 4, 1, 1};
    std::vector<uint8_t> tableCut = encoded({474, 1, 1, 4, 2, 1}, {{0x04, 1, 0}, {0x04, 1, 0}});
    // Two rows need 16 bytes of tables after the header; only 12 are left.
    tableCut.resize(512 + 12);
    // sized tells whether the sink was asked for its size before the error. Header faults and
    // short verbatim data are found earlier, while run-length faults appear only after allocation.
    // Offset 523 equals the length of its file, 512 + 8 + 3, and so points just past the last
    // byte.
    const struct {
        const char* what;
        std::vector<uint8_t> file;
        int code;
        bool sized;
    } cases[] = {
        {"empty file", {}, 3, false},
        {"wrong magic", verbatim({475, 0, 1, 1, 1, 1}, {{{1}}}), 3, false},
        {"no channels", verbatim({474, 0, 1, 1, 1, 0}, {}), 3, false},
        // Verbatim rows the file cannot hold are refused before the sink is asked.
        {"verbatim data short", verbatim({474, 0, 1, 2, 2, 1}, {{{1, 2}, {3}}}), 2, false},
        {"16-bit data short", dropLast(verbatim({474, 0, 2, 1, 1, 1}, {{{1}}})), 2, false},
        {"zero bytes a sample", verbatim({474, 0, 0, 1, 1, 1}, {{{1}}}), 3, false},
        {"three bytes a sample", verbatim({474, 0, 3, 1, 1, 1}, {{{1}}}), 3, false},
        {"run past the row", encoded(grey, {{0x05, 1, 0}}), 2, true},
        {"literal past the row", encoded(grey, {{0x85, 1, 2, 3, 4, 5, 0}}), 2, true},
        {"second packet past the row", encoded(grey, {{0x03, 1, 0x02, 2, 0}}), 2, true},
        {"offset outside the file", encoded(grey, {{0x04, 1, 0}}, {100000}), 2, true},
        {"offset at the end", encoded(grey, {{0x04, 1, 0}}, {523}), 2, true},
        {"row data short", encoded(grey, {{0x84, 1, 2}}), 2, true},
        {"offset table short", tableCut, 2, true},
    };
    for (const auto& c : cases) {
        const Loaded r = load(c.file);
        EXPECT_EQ(r.code, c.code) << c.what;
        EXPECT_EQ(r.sink.setSizeCalls, c.sized ? 1 : 0) << c.what;
        // Failing rows must not have written outside the image, and the loader leaves the freeing
        // of the sink to its owner.
        EXPECT_EQ(r.sink.outsideWrites, 0) << c.what;
        EXPECT_EQ(r.sink.freeCalls, 0) << c.what;
    }
}

TEST(SGILoader, SizesAreSigned16BitInInfoAndUnsignedForTheSink) {
    // Run-length storage: the sink is asked before the offset table is found short.
    const std::vector<uint8_t> file = header({474, 1, 1, 0xFFFF, 0x8000, 3}).data;
    TempDir dir;
    const std::string path = dir.write("big.sgi", file);
    IMGINFO info;
    ASSERT_TRUE(LoadSGIHeader(path.c_str(), &info).isSuccess());
    EXPECT_EQ(info.width, -1);
    EXPECT_EQ(info.height, -32768);
    RecordingSink sink;
    // At 65535 x 32768 the image has over two billion pixels, so this is set before the load asks
    // for memory.
    sink.countOnly = true;
    EXPECT_EQ(LoadSGIFile(path.c_str(), &sink, nullptr).getCode(0), 2);
    EXPECT_EQ(sink.width, 65535);
    EXPECT_EQ(sink.height, 32768);
    EXPECT_EQ(sink.pixelCalls, 0);
}

// The refusal comes after a valid header and before the first row, so no pixel may arrive.
TEST(SGILoader, AllocationFailureIsFour) {
    RecordingSink sink;
    sink.refuseAlloc = true;
    EXPECT_EQ(LoadSGIFile(fixturePath("sgi8.sgi").c_str(), &sink, nullptr).getCode(0), 4);
    EXPECT_EQ(sink.pixelCalls, 0);
}

TEST(SGILoader, LoadImageFileFindsSgiByExtensionAndContent) {
    TempDir dir;
    const std::vector<uint8_t> bytes = readBytes(fixturePath("sgi8_rle.sgi"));
    // The same bytes go under each name. "a.RGBA" covers upper case, and "a.dat" must be
    // recognised by its content.
    for (const char* name : {"a.rgb", "a.RGBA", "a.sgi", "a.dat"}) {
        const std::string path = dir.write(name, bytes);
        RecordingSink sink;
        const ErrorCode e = LoadImageFile(path.c_str(), nullptr, nullptr, &sink, nullptr);
        ASSERT_TRUE(e.isSuccess()) << name << ": " << e.toCharString().ptr();
        EXPECT_EQ(countMismatches(sink, "sgi8_rle.rgba", 0.0f), 0) << name;
    }
}

TEST(SGILoader, TruncatedFilesEndInAnErrorCode) {
    // The size fields end at byte 12 and the header at 512. The smallest of these files needs 512
    // + 13 * 7 * 3 = 785 bytes, so a cut at 600 still lacks rows.
    for (const char* name : {"sgi8.sgi", "sgi16.sgi", "sgi16_rgba.sgi"}) {
        expectTruncatedLoadsFail(name, LoadSGIFile, {11, 12, 511, 512, 513, 600});
    }
    // The last byte ends a row that is already full.
    for (const char* name : {"sgi8_rle.sgi", "sgi_grey_rle.sgi"}) {
        // At 600 bytes the four-channel file is cut inside its tables, which end at 736, and the
        // grey one after its own, which end at 568.
        expectTruncatedLoadsFail(name, LoadSGIFile, {11, 12, 511, 512, 513, 600}, 1);
    }
}
