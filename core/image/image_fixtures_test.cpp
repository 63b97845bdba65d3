// The loaders against files made by an independent encoder (core/image/testdata, see
// make_fixtures.sh there), compared with that tool's own decoding of each file.
#include "core/image/bmp_loader.h"
#include "core/image/load_image_file.h"
#include "core/image/testing/image_testing.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

using namespace KUtils;
using namespace KUtils::imageTesting;

namespace {

// Every picture here is 13 by 7 pixels and needs a raw reference file beside it: .rgba16 for the
// names wide() picks, .rgba for the rest.
const char* const kFixtures[] = {
    "rgb8.png",       "rgb_interlaced.png", "palette4.png",  "palette_trns.png",
    "grey2.png",      "grey_alpha8.png",    "grey16.png",    "rgba16.png",
    "bmp1.bmp",       "bmp4.bmp",           "bmp8.bmp",      "bmp24.bmp",
    "bmp32.bmp",      "tga24.tga",          "tga24_rle.tga", "tga32_rle.tga",
    "tga_mapped.tga", "tga_grey_rle.tga",
};

// "bmp8.bmp" becomes "bmp8", the base name of its reference file.
std::string stem(const std::string& name) {
    return name.substr(0, name.rfind('.'));
}

// Matches grey16.png and rgba16.png, whose pixels are checked as floats; the others are compared
// as packed 0xAARRGGBB words.
bool wide(const std::string& name) {
    return name.find("16.png") != std::string::npos;
}

// A BMP colour-table entry's fourth byte is the pixel's alpha; the encoder stores 0 there and
// its own decoder ignores it.
bool paletteBmp(const std::string& name) {
    return name == "bmp1.bmp" || name == "bmp4.bmp" || name == "bmp8.bmp";
}

} // namespace

TEST(ImageFixtures, DecodeAsTheirEncoderDoes) {
    for (const std::string name : kFixtures) {
        RecordingSink sink;
        IMGINFO info;
        const ErrorCode e =
            LoadImageFile(fixturePath(name).c_str(), nullptr, nullptr, &sink, &info);
        ASSERT_TRUE(e.isSuccess()) << name << ": " << e.toCharString().ptr();
        // The size checks are fatal, because the loops below read the sink at fixed 13 by 7
        // coordinates.
        ASSERT_EQ(sink.width, 13) << name;
        ASSERT_EQ(sink.height, 7) << name;
        EXPECT_TRUE(sink.allWrittenOnce()) << name;
        EXPECT_EQ(info.width, 13) << name;
        EXPECT_EQ(info.height, 7) << name;

        const std::vector<uint8_t> expected =
            readBytes(fixturePath(stem(name) + (wide(name) ? ".rgba16" : ".rgba")));
        // Differences are counted, so a broken decode gives one failure per file instead of up to
        // 91 or, for wide files, 364.
        int mismatches = 0;
        for (unsigned y = 0; y < 7; ++y) {
            for (unsigned x = 0; x < 13; ++x) {
                // Index of the pixel's red sample: x = 2, y = 1 gives 60. In a wide file each
                // sample takes two bytes, so green there starts at byte 122.
                const size_t i = (y * 13 + x) * 4;
                if (wide(name)) {
                    const auto f = sink.floatAt(x, y);
                    for (int c = 0; c < 4; ++c) {
                        const uint8_t* p = &expected[(i + size_t(c)) * 2];
                        // Samples are stored high byte first. The comparison is exact, so
                        // replacing the multiplication by a division could change the last bit and
                        // fail.
                        const float v = float(p[0] << 8 | p[1]) * (1.0f / 65535.0f);
                        mismatches += f[size_t(c)] != v;
                    }
                } else {
                    const uint32_t alpha = paletteBmp(name) ? 0 : expected[i + 3];
                    // Reorders the R, G, B, A bytes: 10 20 30 FF in hex becomes 0xFF102030.
                    const uint32_t want = alpha << 24 | uint32_t(expected[i]) << 16 |
                                          uint32_t(expected[i + 1]) << 8 | expected[i + 2];
                    mismatches += sink.at(x, y) != want;
                }
            }
        }
        EXPECT_EQ(mismatches, 0) << name;
    }
}

TEST(ImageFixtures, RunLengthBmpIsNotSupported) {
    RecordingSink sink;
    const ErrorCode e = LoadBMPFile(fixturePath("bmp8_rle.bmp").c_str(), &sink, nullptr);
    EXPECT_EQ(e.getCode(0), 5);
    // The refusal has to come before the sink is given a size.
    EXPECT_EQ(sink.setSizeCalls, 0);
}

// Every cut of every fixture ends in an error code, with nothing written outside the image
// and every file closed (the suite runs under the address and undefined-behaviour sanitizers).
TEST(ImageFixtures, TruncatedFilesEndInAnErrorCode) {
    TempDir dir;
    // Baseline before the first load; a file left open would raise the count at the end.
    const int descriptors = openDescriptorCount();
    for (const std::string name : kFixtures) {
        const std::vector<uint8_t> bytes = readBytes(fixturePath(name));
        const size_t n = bytes.size();
        // The set drops sizes that coincide. For n below 2, n - 2 wraps to a huge value, which the
        // cut >= n test then skips.
        const std::set<size_t> cuts = {0,  1,     2,     8,         17,    18,   30,
                                       54, n / 4, n / 2, 3 * n / 4, n - 2, n - 1};
        for (size_t cut : cuts) {
            if (cut >= n) {
                continue;
            }
            // Keeps the fixture's name, because LoadImageFile tests the extension.
            const std::string path =
                dir.write(name, std::vector<uint8_t>(bytes.begin(), bytes.begin() + long(cut)));
            RecordingSink sink;
            IMGINFO info;
            const ErrorCode e = LoadImageFile(path.c_str(), nullptr, nullptr, &sink, &info);
            EXPECT_NE(e.getCode(0), 0) << name << " cut at " << cut;
            EXPECT_EQ(sink.outsideWrites, 0) << name << " cut at " << cut;
        }
    }
    EXPECT_EQ(openDescriptorCount(), descriptors);
}
