/*
 * Checks the rasteriser on 16 x 16 images: extreme coordinates must not write outside the buffers,
 * and the nearer of two overlapping triangles must show in either drawing order.
 */
#include "tools/kova/common/raster.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using kovatool::RasterColour;
using kovatool::RasterImage;

// No bounds check, so x and y must be inside; the pointer lasts until the image is cleared or
// destroyed.
const uint8_t* pixel(const RasterImage& image, int x, int y) {
    return &image.rgb[(size_t(y) * size_t(image.width) + size_t(x)) * 3];
}

TEST(RasterLimits, GeometryFarOutsideTheImageStaysInside) {
    RasterImage image;
    image.clear(16, 16);
    // The bounds clamp to 0..16, so the loops visit at most 256 pixels despite the 1e30 corners.
    const double sx[3] = {-1e30, 1e30, 8}, sy[3] = {-1e30, -1e30, 1e30}, z[3] = {1, 1, 1};
    kovatool::rasterTriangle(image, sx, sy, z, {1, 1, 1}, false);
    kovatool::rasterLine(image, -1e12, -1e12, 1e12, 1e12, {1, 0, 0});
    const double nan = std::nan("");
    const double bad[3] = {nan, 1, 2};
    kovatool::rasterTriangle(image, bad, sy, z, {1, 1, 1}, false);
    kovatool::rasterLine(image, nan, 0, 5, 5, {1, 0, 0});
    SUCCEED(); // ASan watches every write
}

// Two triangles over the same pixels at depths 2 (red) and 5 (blue): the nearer one shows,
// whichever is drawn first, in orthographic and perspective depth.
TEST(RasterDepth, TheNearerTriangleShowsInEitherOrder) {
    // Covers the centres with x + y below 16: pixel (3,3) has 7 and is inside, (14,14) has 29 and
    // is not.
    const double sx[3] = {0, 16, 0}, sy[3] = {0, 0, 16};
    const double nearZ[3] = {2, 2, 2}, farZ[3] = {5, 5, 5};
    const RasterColour red{1, 0, 0}, blue{0, 0, 1};
    for (bool perspective : {false, true}) {
        for (bool nearFirst : {false, true}) {
            RasterImage image;
            image.clear(16, 16);
            if (nearFirst) {
                kovatool::rasterTriangle(image, sx, sy, nearZ, red, perspective);
                kovatool::rasterTriangle(image, sx, sy, farZ, blue, perspective);
            } else {
                kovatool::rasterTriangle(image, sx, sy, farZ, blue, perspective);
                kovatool::rasterTriangle(image, sx, sy, nearZ, red, perspective);
            }
            const uint8_t* p = pixel(image, 3, 3);
            EXPECT_EQ(p[0], 255) << perspective << nearFirst;
            EXPECT_EQ(p[2], 0) << perspective << nearFirst;
            // All three corners share one depth, so both modes must interpolate back to 2.
            EXPECT_FLOAT_EQ(image.depth[3 * 16 + 3], 2.0f);
            // Past the diagonal neither covers: the background stays.
            EXPECT_EQ(pixel(image, 14, 14)[0], 40);
        }
    }
}

} // namespace
