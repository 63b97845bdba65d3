/*
 * Checks the fractal noise against a mean computed directly from the lattice noise, then the lane
 * kernels and the timed form against the fractal noise. An error in the lattice noise itself would
 * go unnoticed, since both sides of the comparison use it.
 */
#include "shader/glsl/glvm/noise.h"

#include "core/lattice_noise.h"

#include <gtest/gtest.h>

#include <bit>
#include <limits>

namespace glvm_detail {
namespace {

// Frequency 1 matches the latticeScale of the constant record; changing that default needs a
// change here too.
double lattice(double x, double y, double z) {
    KUtils::NoiseParams params;
    params.frequency = 1.0f;
    return KUtils::latticeNoise3(KUtils::noiseTables(), params, x, y, z);
}

Lane bitsOf(float v) {
    return std::bit_cast<Lane>(v);
}

TEST(Noise, TheFractalNoiseIsTheMeanOfThreeOctaves) {
    const float points[][3] = {{0.3f, 1.7f, -2.2f}, {10.5f, 0.25f, 3.0f}, {-7.1f, -0.4f, 0.9f}};
    for (const auto& p : points) {
        const double mean =
            (lattice(p[0], p[1], p[2]) + lattice(p[0] * 2.0, p[1] * 2.0, p[2] * 2.0) +
             lattice(p[0] * 4.0, p[1] * 4.0, p[2] * 4.0)) /
            3.0;
        EXPECT_DOUBLE_EQ(fractalNoise(p, true, 1.0), mean);
        // Guards against a comparison that would hold merely because both sides are 0.
        EXPECT_NE(mean, 0.0);
    }
    const float origin[3] = {0, 0, 0};
    EXPECT_EQ(fractalNoise(origin, true, 1.0), 0.0); // lattice points are 0
}

TEST(Noise, LaneKernelsWriteOneValueToEveryLane) {
    const Lane p[4] = {bitsOf(0.3f), bitsOf(1.7f), bitsOf(-2.2f), bitsOf(5.0f)};
    const float point[3] = {0.3f, 1.7f, -2.2f};
    const float v3 = float(fractalNoise(point, true, 1.0));
    // The 7s are markers: after noise2Lanes lane 2 must still be 7, which proves that it wrote two
    // lanes and no more.
    Lane d[4] = {7, 7, 7, 7};
    noise2Lanes(d, p, 3);
    EXPECT_EQ(d[0], bitsOf(v3));
    EXPECT_EQ(d[1], bitsOf(v3));
    EXPECT_EQ(d[2], 7u);
    EXPECT_EQ(noise1Lanes(p, 3), v3);
    noise3Lanes(d, p, 3);
    EXPECT_EQ(d[2], bitsOf(v3));
    // One lane: y and z of the point are 0.
    const float xOnly[3] = {0.3f, 0.0f, 0.0f};
    EXPECT_EQ(noise1Lanes(p, 1), float(fractalNoise(xOnly, true, 1.0)));
    // Four lanes: lane 3 is the time.
    noise4Lanes(d, p, 4);
    const float timed = float(timedNoise(point, 5.0f));
    for (Lane l : d) {
        EXPECT_EQ(l, bitsOf(timed));
    }
}

TEST(Noise, TimedNoiseBlendsTheTwoWholeTimesAroundIt) {
    const float p[3] = {0.3f, 1.7f, -2.2f};
    const float before[3] = {p[0] - 9.0f, p[1] - 17.0f, p[2] - 51.0f};
    // t = -0.5: t0 = -1 and 0, u = 0.5.
    const double expected =
        fractalNoise(before, true, 1.0) * 0.5 + fractalNoise(p, true, 1.0) * 0.5;
    // At t0 = -1 the shift is -1 * (9, 17, 51), which is the point before; at t0 + 1 = 0 it is p
    // itself.
    EXPECT_DOUBLE_EQ(timedNoise(p, -0.5f), expected);
    const Lane lanes[4] = {bitsOf(p[0]), bitsOf(p[1]), bitsOf(p[2]), bitsOf(-0.5f)};
    Lane d[4];
    noise4Lanes(d, lanes, 4);
    EXPECT_EQ(d[3], bitsOf(float(expected)));
    // A whole time is the fractal noise there alone; -2 stays -2.
    const float at2[3] = {p[0] - 18.0f, p[1] - 34.0f, p[2] - 102.0f};
    // With u = 0 the second term has no weight, and the shift is -2 * (9, 17, 51) = (-18, -34,
    // -102).
    EXPECT_DOUBLE_EQ(timedNoise(p, -2.0f), fractalNoise(at2, true, 1.0));
    // Any time is safe, however large or not a number.
    for (float t : {3e38f, -3e38f, std::numeric_limits<float>::quiet_NaN()}) {
        (void)timedNoise(p, t);
    }
}

} // namespace
} // namespace glvm_detail
