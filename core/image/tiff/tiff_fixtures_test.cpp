// The TIFF readers against files laid out by tools independent of them (core/image/testdata,
// see make_tiff_fixtures.sh there), compared with ImageMagick's decoding of the source picture.
#include "core/image/load_image_file.h"
#include "core/image/testing/image_testing.h"
#include "core/image/tiff/tiff_loader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace KUtils;
using namespace KUtils::imageTesting;

namespace {

constexpr int kWidth = 40;
constexpr int kHeight = 24;

// The largest difference between the loaded pixels and the 8-bit reference, per sample.
float largestDifference(const RecordingSink& sink, const std::vector<uint8_t>& reference) {
    float worst = 0.0f;
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            const auto got = sink.floatAt(unsigned(x), unsigned(y));
            for (int c = 0; c < 4; ++c) {
                const float want = float(reference[size_t((y * kWidth + x) * 4 + c)]) / 255.0f;
                worst = std::fmax(worst, std::fabs(got[size_t(c)] - want));
            }
        }
    }
    return worst;
}

} // namespace

TEST(TiffFixtures, ToolMadeLayoutsMatchTheSourcePicture) {
    const struct {
        const char* file;
        const char* reference;
        float tolerance;
    } cases[] = {
        {"tiff_tiled.tif", "tiff_base.rgba", 0.0f},        // tiffcp -t: partial edge tiles
        {"tiff_planar.tif", "tiff_base.rgba", 0.0f},       // tiffcp -p separate, 5-row strips
        {"tiff_planar_tiled.tif", "tiff_base.rgba", 0.0f}, // separate planes in deflate tiles
        {"tiff_texture.tif", "tiff_base.rgba", 0.0f},      // maketx: level 0 is the picture
        {"tiff_g4.tif", "tiff_g4.rgba", 0.0f},             // 1-bit min-is-white, CCITT G4
        {"tiff_logl.tif", "tiff_grey.rgba", 0.006f},       // SGILog luminance
        {"tiff_logluv.tif", "tiff_grey.rgba", 0.02f},      // SGILog with 8-bit chroma
    };
    for (const auto& c : cases) {
        RecordingSink sink;
        IMGINFO info;
        const ErrorCode e =
            LoadImageFile(fixturePath(c.file).c_str(), nullptr, nullptr, &sink, &info);
        ASSERT_TRUE(e.isSuccess()) << c.file << ": " << e.toCharString().ptr();
        ASSERT_EQ(sink.width, kWidth) << c.file;
        ASSERT_EQ(sink.height, kHeight) << c.file;
        EXPECT_TRUE(sink.allWrittenOnce()) << c.file;
        EXPECT_EQ(sink.outsideWrites, 0) << c.file;
        EXPECT_LE(largestDifference(sink, readBytes(fixturePath(c.reference))), c.tolerance)
            << c.file;
    }
}
