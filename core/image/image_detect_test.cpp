/*
 * Exercises content detection, first on headers held in memory and then on files in a temporary
 * directory, along with the format table and the name helpers that detection and loading share.
 * The header builders start from values the detector accepts, so a case can spoil one field and
 * show that this field alone causes the refusal. Expected values are format ids for the calls on
 * bytes and for getImageFormatId, but table rows for detectImageTypeInternal; the two numberings
 * must not be mixed when cases are added.
 */
#include "core/image/image_detect.h"

#include "core/error_code.h"
#include "core/image/image_format_table.h"
#include "core/image/testing/image_testing.h"
#include "core/image/testing/le_bytes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace KUtils;
using namespace KUtils::imageTesting;
using KUtils::imageTesting::TempDir;

namespace {

// Takes ints so that character literals and byte values can share one list; each value is cut to
// its low 8 bits.
std::vector<uint8_t> bytes(std::initializer_list<int> list) {
    std::vector<uint8_t> out;
    for (int b : list) {
        out.push_back(uint8_t(b));
    }
    return out;
}

// Builds just the 18 bytes the detector requires, with sizes in little-endian order. A width of
// 0x8000 is stored as 0x00, 0x80, which the detector reads back as negative.
std::vector<uint8_t> tgaHeader(int type, int width, int height, int depth) {
    std::vector<uint8_t> h(18, 0);
    h[2] = uint8_t(type);
    putLE16(h, 12, uint32_t(width));
    putLE16(h, 14, uint32_t(height));
    h[16] = uint8_t(depth);
    return h;
}

// High byte first: 30000, which is 0x7530, is stored as 0x75, 0x30.
void putBE16(std::vector<uint8_t>& v, size_t at, int value) {
    v[at] = uint8_t(value >> 8);
    v[at + 1] = uint8_t(value);
}
// Writes the high half and then the low half, so 30001 becomes 0x00, 0x00, 0x75, 0x31.
void putBE32(std::vector<uint8_t>& v, size_t at, uint32_t value) {
    putBE16(v, at, int(value >> 16));
    putBE16(v, at + 2, int(value & 0xFFFF));
}

// The defaults form a header that is accepted as it stands; a case overrides just what it tests.
struct PsdFields {
    int version = 1, channels = 3;
    uint32_t height = 100, width = 200;
    int depth = 8, mode = 3;
};
// The result is 26 bytes long, the least the detector accepts for a PSD. The bytes between version
// and channel count stay zero and are not looked at.
std::vector<uint8_t> psdHeader(const PsdFields& f) {
    std::vector<uint8_t> h(26, 0);
    std::memcpy(h.data(), "8BPS", 4);
    putBE16(h, 4, f.version);
    putBE16(h, 12, f.channels);
    putBE32(h, 14, f.height);
    putBE32(h, 18, f.width);
    putBE16(h, 22, f.depth);
    putBE16(h, 24, f.mode);
    return h;
}

struct DetectCase {
    const char* name;
    std::vector<uint8_t> header;
    int id;
};

} // namespace

// Most inputs are no longer than the signature itself, so they also show that the tests cope with
// the zero fill after it. The near misses change one byte or swap a pair: 0xBF is the value just
// below the accepted JPEG range.
TEST(DetectImageFormatId, RecognisesEachFormatByItsFirstBytes) {
    const DetectCase cases[] = {
        {"PNG", bytes({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}), kImageFormatPNG},
        {"PNG with a damaged signature", bytes({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0B}), -1},
        {"JPEG", bytes({0xFF, 0xD8, 0xFF, 0xE0}), kImageFormatJPEG},
        {"JPEG marker byte C0", bytes({0xFF, 0xD8, 0xFF, 0xC0}), kImageFormatJPEG},
        {"FF D8 FF then a byte below C0", bytes({0xFF, 0xD8, 0xFF, 0xBF}), -1},
        {"BMP from two bytes", bytes({'B', 'M'}), kImageFormatBMP},
        {"OpenEXR", bytes({0x76, 0x2F, 0x31, 0x01}), kImageFormatEXR},
        {"Radiance HDR from two bytes", bytes({'#', '?'}), kImageFormatHDR},
        {"SGI", bytes({0x01, 0xDA}), kImageFormatSGI},
        {"Softimage PIC", bytes({0x53, 0x80, 0xF6, 0x34}), kImageFormatPIC},
        {"TIFF little-endian", bytes({'I', 'I', 0x2A, 0x00}), kImageFormatTIFF},
        {"TIFF big-endian", bytes({'M', 'M', 0x00, 0x2A}), kImageFormatTIFF},
        {"TIFF of mixed order", bytes({'I', 'I', 0x00, 0x2A}), -1},
        // DDS has no content test: only its extension finds it.
        {"DDS", bytes({'D', 'D', 'S', ' ', 124, 0, 0, 0}), -1},
        {"nothing", bytes({'h', 'e', 'l', 'l', 'o'}), -1},
    };
    for (const DetectCase& c : cases) {
        EXPECT_EQ(detectImageFormatId(c.header.data(), c.header.size()), c.id) << c.name;
    }
}

// Type 11 is 0x0B, the highest value the type mask lets through. Types 4 and 32 set bits outside
// the mask, while 8 fits the mask and is refused by its own check.
TEST(DetectImageFormatId, TgaNeeds18BytesAndAPlausibleHeader) {
    const DetectCase cases[] = {
        {"true colour", tgaHeader(2, 4, 4, 24), kImageFormatTGA},
        {"grey RLE", tgaHeader(11, 4, 4, 8), kImageFormatTGA},
        {"no image data", tgaHeader(0, 1, 1, 8), kImageFormatTGA},
        {"depth 4", tgaHeader(1, 4, 4, 4), kImageFormatTGA},
        {"image type 8", tgaHeader(8, 4, 4, 24), -1},
        {"image type 4", tgaHeader(4, 4, 4, 24), -1},
        {"image type 32", tgaHeader(32, 4, 4, 24), -1},
        {"depth 12", tgaHeader(2, 4, 4, 12), -1},
        {"width 0", tgaHeader(2, 0, 4, 24), -1},
        {"height 0", tgaHeader(2, 4, 0, 24), -1},
        // Signed sizes: a top bit set reads as negative here.
        {"width with the top bit set", tgaHeader(2, 0x8000, 4, 24), -1},
    };
    for (const DetectCase& c : cases) {
        EXPECT_EQ(detectImageFormatId(c.header.data(), c.header.size()), c.id) << c.name;
    }
    // The byte left out is zero, as is the window's fill, so the fields read the same as in the
    // full header. The length check is what refuses it.
    const std::vector<uint8_t> h = tgaHeader(2, 4, 4, 24);
    EXPECT_EQ(detectImageFormatId(h.data(), 17), -1);
}

TEST(DetectImageFormatId, PsdNeeds26BytesOfAPlausibleHeader) {
    // Applies one change to a fresh set of defaults, so no case inherits a field from the one
    // before.
    auto with = [](auto change) {
        PsdFields f;
        change(f);
        return psdHeader(f);
    };
    const DetectCase cases[] = {
        {"RGB, 8 bits", with([](PsdFields&) {}), kImageFormatPSD},
        {"1 channel, 1 bit, bitmap mode",
         with([](PsdFields& f) { f.channels = 1, f.depth = 1, f.mode = 0; }), kImageFormatPSD},
        {"56 channels, 32 bits, mode 9",
         with([](PsdFields& f) { f.channels = 56, f.depth = 32, f.mode = 9; }), kImageFormatPSD},
        {"30000 x 30000", with([](PsdFields& f) { f.width = f.height = 30000; }), kImageFormatPSD},
        {"version 2", with([](PsdFields& f) { f.version = 2; }), -1},
        {"60 channels", with([](PsdFields& f) { f.channels = 60; }), -1},
        {"no channels", with([](PsdFields& f) { f.channels = 0; }), -1},
        {"depth 24", with([](PsdFields& f) { f.depth = 24; }), -1},
        {"mode 5", with([](PsdFields& f) { f.mode = 5; }), -1},
        {"mode 6", with([](PsdFields& f) { f.mode = 6; }), -1},
        {"width 30001", with([](PsdFields& f) { f.width = 30001; }), -1},
        {"height 0", with([](PsdFields& f) { f.height = 0; }), -1},
    };
    for (const DetectCase& c : cases) {
        EXPECT_EQ(detectImageFormatId(c.header.data(), c.header.size()), c.id) << c.name;
    }
    // Without its last byte the mode 3 would read as 0, which is also a valid mode. The length
    // check alone stops this header from passing.
    const std::vector<uint8_t> h = psdHeader(PsdFields{});
    EXPECT_EQ(detectImageFormatId(h.data(), 25), -1);
}

TEST(DetectImageTypeInternal, ReturnsTheRowAndReportsEachFailure) {
    TempDir dir;
    // The names carry no extension, so the content has to decide.
    const std::string png = dir.write("p", bytes({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}));
    const std::string bmp = dir.write("b", bytes({'B', 'M'}));
    const std::string hdr = dir.write("h", bytes({'#', '?'}));
    std::vector<uint8_t> tga = tgaHeader(2, 4, 4, 24);
    const std::string tga18 = dir.write("t18", tga);
    // Dropping one byte gives the same TGA header one short of the minimum.
    tga.pop_back();
    const std::string tga17 = dir.write("t17", tga);
    const std::string psd = dir.write("psd", psdHeader(PsdFields{}));
    const std::string empty = dir.write("empty", {});

    // One error object is shared by the successful calls and checked at the end: success must
    // leave it unwritten.
    ErrorCode error;
    // These are rows, not ids: PNG is row 0 with id 5, and BMP is row 3 with id 0.
    EXPECT_EQ(detectImageTypeInternal(&error, png.c_str()), 0);
    EXPECT_EQ(detectImageTypeInternal(&error, bmp.c_str()), 3);
    EXPECT_EQ(detectImageTypeInternal(&error, hdr.c_str()), 5);
    EXPECT_EQ(detectImageTypeInternal(&error, tga18.c_str()), 1);
    EXPECT_EQ(detectImageTypeInternal(&error, psd.c_str()), 9);
    EXPECT_TRUE(error.isSuccess());

    struct Failure {
        const char* name;
        const char* path;
        const char* printed;
    };
    const std::string missing = dir.path("missing");
    // For the missing file, the first 2 is errno (ENOENT) and the one in brackets comes from
    // KovaOS::getLastError(). The unrecognised TGA prints just its code, because its record has
    // neither a function nor a text.
    const Failure failures[] = {
        {"no name", nullptr, "[detectImageTypeInternal] 1: No filename provided!"},
        {"empty name", "", "[detectImageTypeInternal] 1: No filename provided!"},
        {"missing file", missing.c_str(),
         "[detectImageTypeInternal] 1: Failed to open file: 2 (2)"},
        {"empty file", empty.c_str(), "[detectImageTypeInternal] 2: Failed to read the header!"},
        {"17-byte TGA", tga17.c_str(), "3"},
    };
    for (const Failure& f : failures) {
        ErrorCode e;
        EXPECT_EQ(detectImageTypeInternal(&e, f.path), -1) << f.name;
        EXPECT_STREQ(e.toCharString().ptr(), f.printed) << f.name;
        // A null error is allowed: the result stays -1 and the reason is dropped.
        EXPECT_EQ(detectImageTypeInternal(nullptr, f.path), -1) << f.name;
    }

    // An unknown content puts its entry in front of what the caller's error holds; the other
    // failures replace it.
    ErrorCode chain = makeErrorCode("caller", 7, "earlier");
    EXPECT_EQ(detectImageTypeInternal(&chain, tga17.c_str()), -1);
    EXPECT_STREQ(chain.toCharString().ptr(), "3 | [caller] 7: earlier");
    chain = makeErrorCode("caller", 7, "earlier");
    EXPECT_EQ(detectImageTypeInternal(&chain, empty.c_str()), -1);
    // A count of 1 shows that the caller's earlier record was replaced rather than kept behind the
    // new one.
    EXPECT_EQ(chain.count(), 1);
}

// TGA (row 1, id 7) and JPEG (row 2, id 3) differ in row and id, so returning the row by mistake
// would fail here.
TEST(GetImageFormatId, AnswersTheFormatIdNotTheRow) {
    TempDir dir;
    const std::string tga = dir.write("t", tgaHeader(10, 4, 4, 32));
    const std::string jpeg = dir.write("j", bytes({0xFF, 0xD8, 0xFF, 0xDB}));
    const std::string text = dir.write("x", bytes({'t', 'e', 'x', 't'}));
    EXPECT_EQ(getImageFormatId(tga.c_str()), kImageFormatTGA);
    EXPECT_EQ(getImageFormatId(jpeg.c_str()), kImageFormatJPEG);
    EXPECT_EQ(getImageFormatId(text.c_str()), -1);
    EXPECT_EQ(getImageFormatId(dir.path("missing").c_str()), -1);
}

// Pins the row order, which the detection test above spells out as plain numbers, and checks that
// imageFormatRow inverts the row-to-id mapping. A new format needs an entry here, and the lookup
// of 11, one past the highest id, has to move.
TEST(ImageFormatTable, KeepsItsRowOrderAndIds) {
    const struct {
        const char* extensions;
        int64_t id;
    } expected[kImageFormatCount] = {
        {".PNG", 5},       {".TGA", 7}, {".JPG|.JPEG|.JPE", 3}, {".BMP", 0},
        {".EXR", 1},       {".HDR", 2}, {".SGI|.RGB|.RGBA", 6}, {".PIC", 4},
        {".TIF|.TIFF", 8}, {".PSD", 9}, {".DDS", 10},
    };
    for (int i = 0; i < kImageFormatCount; ++i) {
        EXPECT_STREQ(ImageFormatTable[i].extensions, expected[i].extensions) << i;
        EXPECT_EQ(ImageFormatTable[i].formatId, expected[i].id) << i;
        EXPECT_EQ(imageFormatRow(expected[i].id), i);
        EXPECT_NE(ImageFormatTable[i].headerLoader, nullptr) << i;
        // PSD is the one format with a header loader but no file loader, so code that takes a row
        // from detection must allow for a null fileLoader.
        EXPECT_EQ(ImageFormatTable[i].fileLoader == nullptr, expected[i].id == kImageFormatPSD);
        EXPECT_EQ(ImageFormatTable[i].hash != nullptr,
                  expected[i].id == kImageFormatEXR || expected[i].id == kImageFormatTIFF);
    }
    EXPECT_EQ(imageFormatRow(11), -1);
}

// A match needs the name to end in one whole entry of the list, ignoring case, with at least one
// character before it. "a.jp" holds just the start of an entry, and "x.tiff" fails on .TIF but
// matches .TIFF.
TEST(ExtensionMatches, NeedsANameLongerThanTheEntry) {
    const struct {
        const char* name;
        const char* list;
        bool matches;
    } cases[] = {
        {"a.png", ".PNG", true},
        {"dir/picture.PnG", ".PNG", true},
        {".png", ".PNG", false},
        {"png", ".PNG", false},
        {"a.png.bak", ".PNG", false},
        {"a.Jpe", ".JPG|.JPEG|.JPE", true},
        {"a.jpeg", ".JPG|.JPEG|.JPE", true},
        {"a.jpg", ".JPG|.JPEG|.JPE", true},
        {".jpeg", ".JPG|.JPEG|.JPE", false}, // no longer than the one entry it ends with
        {"a.jp", ".JPG|.JPEG|.JPE", false},
        {"x.rgba", ".SGI|.RGB|.RGBA", true},
        {"x.tiff", ".TIF|.TIFF", true},
        {"", ".PNG", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(extensionMatches(c.name, c.list), c.matches) << c.name << " " << c.list;
    }
}

// 0x38425053 is '8', 'B', 'P', 'S' from the top byte down; the second value holds the same bytes
// reversed. The last one differs from "norm" in its lowest byte alone, so all four bytes have to
// be compared.
TEST(FourCCEquals, ComparesMostSignificantByteFirst) {
    EXPECT_TRUE(fourCCEquals(0x38425053, "8BPS"));
    EXPECT_FALSE(fourCCEquals(0x53504238, "8BPS"));
    EXPECT_TRUE(fourCCEquals(0x6E6F726D, "norm"));
    EXPECT_FALSE(fourCCEquals(0x6E6F726E, "norm"));
}
