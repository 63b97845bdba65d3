/*
 * Pins down the splat weights by hand-computed values: an interior point, a point just below zero,
 * one past the last cell, and positions that must be rejected. The grids are small enough to check
 * single cells.
 */
#include "fluid/volume/splats.h"

#include <gtest/gtest.h>

#include <vector>

using namespace TrnVolume;

TEST(Splats, TrilinearWeights) {
    const int size[3] = {4, 4, 4};
    std::vector<float> g(64, 0.0f);
    splatScalar(g.data(), size, {1.25f, 2.0f, 0.5f}, 8.0f);
    // Same layout as the splats, x fastest: cell (1, 2, 0) is entry 9.
    auto at = [&](int x, int y, int z) { return g[size_t(x + 4 * (y + 4 * z))]; };
    EXPECT_FLOAT_EQ(at(1, 2, 0), 8.0f * 0.75f * 0.5f);
    EXPECT_FLOAT_EQ(at(2, 2, 0), 8.0f * 0.25f * 0.5f);
    EXPECT_FLOAT_EQ(at(1, 2, 1), 8.0f * 0.75f * 0.5f);
    EXPECT_FLOAT_EQ(at(1, 3, 0), 0.0f) << "fraction 0 along y";
    float sum = 0.0f;
    for (float v : g) {
        sum += v;
    }
    // All corners with nonzero weight are inside, so the value is conserved.
    EXPECT_FLOAT_EQ(sum, 8.0f);
}

TEST(Splats, NegativeFractionAndOutsideCorners) {
    const int size[3] = {4, 1, 1};
    std::vector<float> g(4, 0.0f);
    // -0.5 truncates to corner 0 with fraction -0.5: weight 1.5 there, -0.5 on corner 1.
    splatScalar(g.data(), size, {-0.5f, 0.0f, 0.0f}, 1.0f);
    EXPECT_FLOAT_EQ(g[0], 1.5f);
    EXPECT_FLOAT_EQ(g[1], -0.5f);
    // Past the last cell: only the inside corner, no renormalisation.
    std::vector<Color> c(4);
    // Corner 3 gets 0.75 * 4 = 3; corner 4 is outside and its quarter is dropped.
    splatColor(c.data(), size, {3.25f, 0.0f, 0.0f}, {4, 4, 4});
    EXPECT_FLOAT_EQ(c[3].r, 3.0f);
    // NaN and huge positions splat nothing.
    std::vector<Vector> v(4);
    std::vector<float> w(4, 0.0f);
    splatVector(v.data(), size, {NAN, 0, 0}, {1, 1, 1}, w.data());
    splatVector(v.data(), size, {1e30f, 0, 0}, {1, 1, 1}, w.data());
    splatVector(v.data(), size, {1.5f, 0, 0}, {2, 0, 0}, w.data());
    EXPECT_FLOAT_EQ(v[1].x, 1.0f);
    EXPECT_FLOAT_EQ(w[1] + w[2], 1.0f);
    // Zero here, and 1 above, show the two rejected calls left no weight behind.
    EXPECT_FLOAT_EQ(w[0] + w[3], 0.0f);
}
