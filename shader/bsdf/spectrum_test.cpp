// The colour-matching lookup against the telling rows and the interpolation rule, and the
// dispersion formula against Cauchy's two-term law written out here.
#include "shader/bsdf/spectrum.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace KUtils;

// The row wavelengths are all multiples of 5 nm, so they land on table entries and no
// interpolation enters. 595 and 445 come last because they hold the maxima of x and z.
TEST(Spectrum, TellingRowsMaximaAndSums) {
    struct Row {
        float nm, x, y, z;
    };
    const Row rows[] = {{360, 0, 0, 0},
                        {400, 0.02f, 0, 0.09f},
                        {420, 0.2f, 0.02f, 0.97f},
                        {440, 0.38f, 0.06f, 1.97f},
                        {460, 0.3f, 0.13f, 1.75f},
                        {480, 0.08f, 0.25f, 0.77f},
                        {500, 0, 0.46f, 0.22f},
                        {520, 0.12f, 0.76f, 0.06f},
                        {540, 0.38f, 0.96f, 0.01f},
                        {555, 0.62f, 1.0f, 0},
                        {580, 1.01f, 0.87f, 0},
                        {600, 1.12f, 0.66f, 0},
                        {620, 0.86f, 0.4f, 0},
                        {640, 0.43f, 0.18f, 0},
                        {660, 0.15f, 0.06f, 0},
                        {680, 0.04f, 0.02f, 0},
                        {700, 0.01f, 0, 0},
                        {595, 1.13f, 0.71f, 0},
                        {445, 0.40f, 0.06f, 2.03f}};
    for (const Row& r : rows) {
        const XYZ v = wavelengthToXYZ(r.nm);
        EXPECT_FLOAT_EQ(v.x, r.x) << r.nm;
        EXPECT_FLOAT_EQ(v.y, r.y) << r.nm;
        EXPECT_FLOAT_EQ(v.z, r.z) << r.nm;
    }
    const float* tables[3] = {ColourMatching::x, ColourMatching::y, ColourMatching::z};
    const float maxima[3] = {1.13f, 1.0f, 2.03f};
    const int at[3] = {595, 555, 445};
    for (int c = 0; c < 3; ++c) {
        double sum = 0;
        for (int i = 0; i < ColourMatching::kCount; ++i) {
            sum += tables[c][i];
            // Entry i stands for 360 + 5i nm, so i = 39 is 555 nm, where y peaks.
            const int nm = 360 + 5 * i;
            if (nm == at[c]) {
                EXPECT_FLOAT_EQ(tables[c][i], maxima[c]);
            } else {
                // The comparison is strict, so a second entry equal to the maximum fails too.
                EXPECT_LT(tables[c][i], maxima[c]) << c << " " << nm;
            }
            EXPECT_GE(tables[c][i], 0.0f);
            // Two decimals.
            EXPECT_NEAR(tables[c][i] * 100.0f, std::round(tables[c][i] * 100.0f), 1e-4f);
        }
        // The three sums must agree closely, which keeps a flat spectrum near X = Y = Z.
        EXPECT_NEAR(sum, 23.3, 0.25) << c;
    }
}

TEST(Spectrum, InterpolationAndRange) {
    // 557.5 lies halfway between two neighbouring entries, so linear interpolation must give their
    // mean.
    const XYZ a = wavelengthToXYZ(555), b = wavelengthToXYZ(560), m = wavelengthToXYZ(557.5f);
    EXPECT_NEAR(m.x, 0.5f * (a.x + b.x), 1e-6f);
    EXPECT_NEAR(m.y, 0.5f * (a.y + b.y), 1e-6f);
    EXPECT_NEAR(m.z, 0.5f * (a.z + b.z), 1e-6f);
    // Outside the table the result is exactly zero, with no fade: 357.5 is half a step below the
    // first entry. NaN fails ordered comparisons, so a range test that merely rejects too small
    // and too large values would let it through to the index.
    for (float nm : {357.5f, 710.0f, 720.0f, -1.0f, NAN, INFINITY}) {
        const XYZ v = wavelengthToXYZ(nm);
        EXPECT_EQ(v.x, 0.0f) << nm;
        EXPECT_EQ(v.y, 0.0f) << nm;
        EXPECT_EQ(v.z, 0.0f) << nm;
    }
    // A spectrum of its own: a ramp 0, 10, 20 over [0, 2).
    const float ramp[3] = {0, 10, 20};
    // Three samples over a width of 2 lie 1 apart, so 0.25 gives 2.5 and 1.5 gives 15. The upper
    // end is exclusive: 2.0 gives 0 although the last sample is 20.
    const RegularSpectrum s(0.0f, 2.0f, 3, ramp);
    EXPECT_FLOAT_EQ(s.eval(0.25f), 2.5f);
    EXPECT_FLOAT_EQ(s.eval(1.5f), 15.0f);
    EXPECT_EQ(s.eval(2.0f), 0.0f);
    const Spectrum& base = s;
    EXPECT_FLOAT_EQ(base.eval(1.0f), 10.0f);
}

TEST(Spectrum, DispersedIORFollowsCauchy) {
    // Cauchy n(w) = A + B / w^2 with n(d) = n and n(F) - n(C) = (n - 1) / V.
    const double d = 0.5892, f = 0.4861, c = 0.6563;
    for (double n : {1.5, 1.33, 2.4}) {
        for (double v : {20.0, 40.0, 60.0}) {
            // Subtracting the law at C from the law at F cancels A and leaves B. For n = 1.5 and V
            // = 20, B is about 0.0131 and A about 1.462.
            const double b = (n - 1.0) / v / (1.0 / (f * f) - 1.0 / (c * c));
            const double a = n - b / (d * d);
            for (double w : {0.385, 0.4861, 0.5892, 0.6563, 0.71}) {
                EXPECT_NEAR(dispersedIOR(float(w), float(n), float(v)), a + b / (w * w), 2e-4)
                    << n << " " << v << " " << w;
            }
            EXPECT_NEAR(dispersedIOR(0.5892f, float(n), float(v)), n, 1e-4);
        }
    }
    // A huge V drives B to nearly zero, so the index must stay at n across the range.
    for (float w : {0.385f, 0.5f, 0.71f}) {
        EXPECT_NEAR(dispersedIOR(w, 1.5f, 1e9f), 1.5f, 1e-6f);
        // Larger V flatter: closer to n.
        EXPECT_LT(std::fabs(dispersedIOR(w, 1.5f, 60) - 1.5f),
                  std::fabs(dispersedIOR(w, 1.5f, 20) - 1.5f) + 1e-7f);
    }
}

} // namespace
