/*
 * Compares blackBodyXYZ with a double-precision reference and with literal values. The reference
 * repeats the summation with its own constants and its own copy of the tables, so it calls nothing
 * from the code under test. Ratios of the components check the hue, and relative comparisons check
 * the scale.
 */
#include "core/colour_science.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// Planck's law written out independently: radiance at wavelength l (metres) and T kelvin,
// integrated in 5 nm steps against the same two-decimal table.
constexpr double kH = 6.62607015e-34;
constexpr double kC = 299792458.0;
// Differs slightly from the constant in the implementation; the effect is far below the 1e-3
// tolerance used in the comparisons.
constexpr double kK = 1.380649e-23;
// A second copy of the weights: a deliberate change to the implementation's tables has to be
// repeated here.
const double kX[71] = {0,    0,    0,    0,    0,    0,    0,    0.01, 0.02, 0.04, 0.08, 0.14,
                       0.2,  0.26, 0.31, 0.36, 0.38, 0.39, 0.37, 0.34, 0.3,  0.25, 0.2,  0.13,
                       0.08, 0.04, 0.02, 0.01, 0,    0.02, 0.04, 0.07, 0.12, 0.17, 0.24, 0.3,
                       0.38, 0.45, 0.53, 0.62, 0.71, 0.79, 0.88, 0.95, 1.01, 1.07, 1.12, 1.13,
                       1.12, 1.09, 1.03, 0.95, 0.86, 0.75, 0.65, 0.54, 0.43, 0.34, 0.27, 0.2,
                       0.15, 0.11, 0.08, 0.06, 0.04, 0.03, 0.02, 0.01, 0.01, 0.01, 0};
const double kY[71] = {0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0.01, 0.01,
                       0.02, 0.03, 0.04, 0.05, 0.06, 0.07, 0.09, 0.11, 0.13, 0.15, 0.19, 0.22,
                       0.25, 0.3,  0.34, 0.4,  0.46, 0.53, 0.61, 0.69, 0.76, 0.82, 0.88, 0.92,
                       0.96, 0.98, 0.99, 1,    1,    0.98, 0.96, 0.92, 0.87, 0.83, 0.78, 0.72,
                       0.66, 0.59, 0.53, 0.46, 0.4,  0.34, 0.28, 0.23, 0.18, 0.14, 0.11, 0.08,
                       0.06, 0.04, 0.03, 0.02, 0.02, 0.01, 0.01, 0.01, 0,    0,    0};
const double kZ[71] = {0,    0,    0,    0,   0,    0,    0.01, 0.03, 0.09, 0.2,  0.39, 0.66,
                       0.97, 1.28, 1.55, 1.8, 1.97, 2.03, 1.99, 1.9,  1.75, 1.55, 1.32, 1.03,
                       0.77, 0.57, 0.42, 0.3, 0.22, 0.16, 0.11, 0.08, 0.06, 0.04, 0.03, 0.02,
                       0.01, 0.01, 0,    0,   0,    0,    0,    0,    0,    0,    0,    0,
                       0,    0,    0,    0,   0,    0,    0,    0,    0,    0,    0,    0,
                       0,    0,    0,    0,   0,    0,    0,    0,    0,    0,    0};

// Fills out with X, Y and Z for t kelvin, which must be above 0. The step of 5 is in nanometres,
// as in the implementation; using metres here would put the two a factor of 1e9 apart.
void planck(double t, double out[3]) {
    out[0] = out[1] = out[2] = 0;
    for (int i = 0; i < 71; ++i) {
        const double l = (360.0 + 5.0 * i) * 1e-9;
        // expm1 computes exp(x) - 1 without losing digits when x is small.
        const double m =
            2 * M_PI * kH * kC * kC / std::pow(l, 5) / std::expm1(kH * kC / (l * kK * t));
        out[0] += 5 * m * kX[i];
        out[1] += 5 * m * kY[i];
        out[2] += 5 * m * kZ[i];
    }
}

} // namespace

TEST(BlackBodyXYZ, ChromaticityAndMagnitude) {
    struct Case {
        float t;
        double x, y;
    };
    for (const Case& c : {Case{1000, 0.6466, 0.3512}, Case{6500, 0.3136, 0.3248}}) {
        const KUtils::ColorXYZ v = KUtils::blackBodyXYZ(c.t);
        // Dividing by the sum cancels any common factor, so these two checks cannot notice a wrong
        // overall scale; the comparisons with the reference do.
        const double sum = double(v.x) + v.y + v.z;
        EXPECT_NEAR(v.x / sum, c.x, 5e-4) << c.t;
        EXPECT_NEAR(v.y / sum, c.y, 5e-4) << c.t;
        double ref[3];
        planck(c.t, ref);
        // The tolerance is relative because the magnitudes at 1000 K and 6500 K lie far apart.
        EXPECT_NEAR(v.x, ref[0], ref[0] * 1e-3) << c.t;
        EXPECT_NEAR(v.y, ref[1], ref[1] * 1e-3) << c.t;
        EXPECT_NEAR(v.z, ref[2], ref[2] * 1e-3) << c.t;
    }
    // A literal value also catches a scale error made in both the implementation and the
    // reference.
    EXPECT_NEAR(KUtils::blackBodyXYZ(1000).x, 2.2957e7, 2.2957e7 * 1e-3);
}

TEST(BlackBodyXYZ, ZeroKelvinIsBlack) {
    // Exact comparison is right here: the early return yields literal zeros, with no summation
    // involved.
    const KUtils::ColorXYZ v = KUtils::blackBodyXYZ(0.0f);
    EXPECT_EQ(v.x, 0.0f);
    EXPECT_EQ(v.y, 0.0f);
    EXPECT_EQ(v.z, 0.0f);
    EXPECT_EQ(KUtils::blackBodyXYZ(-5.0f).y, 0.0f);
}
