/*
 * Checks the conversion on black, pure Y, a daylight white and NaN, then compares table entries
 * with values computed afresh from blackBodyXYZ. The expected numbers repeat the scale factors as
 * literals, so a changed constant shows up here.
 */
#include "fluid/util/color_converter.h"

#include "core/colour_science.h"

#include <gtest/gtest.h>

#include <cmath>

using TRNUtils::ColorConverter;
using TRNUtils::xyzToCieRgb;

TEST(ColorConverter, XyzToCieRgb) {
    float black[3] = {0, 0, 0};
    xyzToCieRgb(nullptr, black, false);
    EXPECT_EQ(black[0], 0.0f);
    xyzToCieRgb(nullptr, black, true);
    EXPECT_EQ(black[2], 0.0f);
    // Pure Y gives a negative red before normalisation: clamped to 0 first.
    float y[3] = {0, 1, 0};
    xyzToCieRgb(nullptr, y, false);
    EXPECT_EQ(y[0], 0.0f);
    EXPECT_FLOAT_EQ(y[1], 1.425302f);
    EXPECT_EQ(y[2], 0.0f);
    float y2[3] = {0, 1, 0};
    xyzToCieRgb(nullptr, y2, true);
    EXPECT_EQ(y2[0], 0.0f);
    // Clamping comes before the mean is taken, so the mean of the result is exactly 683 times Y
    // even though red and blue were cut off.
    EXPECT_FLOAT_EQ((y2[0] + y2[1] + y2[2]) / 3, 683.0f);
    float d65[3] = {0.9505f, 1.0f, 1.089f};
    xyzToCieRgb(nullptr, d65, true);
    EXPECT_NEAR((d65[0] + d65[1] + d65[2]) / 3, 683.0, 1e-3);
    float nan[3] = {NAN, 0, 0};
    xyzToCieRgb(nullptr, nan, false);
    EXPECT_EQ(nan[0], 0.0f);
}

TEST(ColorConverter, TableEntries) {
    const ColorConverter* c = TRNUtils::getColorConverter();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c, TRNUtils::getColorConverter());
    for (int t : {150, 1000, 6500, 9999}) {
        const KUtils::ColorXYZ x = KUtils::blackBodyXYZ(float(t));
        EXPECT_EQ(c->xyz[t][0], x.x * 3.1471528e-10f) << t;
        EXPECT_EQ(c->xyz[t][1], x.y * 3.1471528e-10f) << t;
        float rgb[3] = {c->xyz[t][0], c->xyz[t][1], c->xyz[t][2]};
        xyzToCieRgb(c, rgb, true);
        for (int k = 0; k < 3; ++k) {
            // Exact equality works because the test does the same float operations in the same
            // order as the table.
            EXPECT_EQ(c->rgb[t][k], rgb[k] * (1.0f / 6000.0f)) << t;
        }
    }
    EXPECT_EQ(c->xyz[149][1], 0.0f);
    // Fire colours: red above blue at 1000 K, blue above red at 9999 K.
    EXPECT_GT(c->rgb[1000][0], c->rgb[1000][2]);
    EXPECT_GT(c->rgb[9999][2], c->rgb[9999][0]);
}
