/*
 * Checks the scalar and four-lane exponentials and the four-lane logarithm against a reference
 * formula or the standard library. Random inputs come from fixed seeds, so a failure repeats on
 * the same standard library. Separate tests pin the results for inputs outside the normal range.
 */
#include "fluid/volume/fast_math.h"

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <random>

using namespace TrnVolume;

namespace {

// The formula, in double: the integer whose bits are the result.
int64_t formulaBits(float x) {
    // The product is rounded to float before widening, as in fastExp; a double product would give
    // other bits.
    const double p = double(x * 1.442695f);
    const double offset = p < 0 ? 1.0 : 0.0;
    const double q = p < -126 ? -126 : p;
    const double z = q - std::trunc(q) + offset;
    return int64_t(
        std::trunc(8388608.0 * (q + 121.274055 + 27.728024 / (4.8425255 - z) - 1.4901291 * z)));
}

} // namespace

TEST(FastMath, FastExpFollowsItsFormula) {
    std::mt19937 rng(7);
    // Below about -87.3 the scaled argument is clamped at -126. Above about 88.7 the result's bits
    // no longer form a finite float, so the main check compares integers, and the relative one
    // stays within 80 of zero.
    std::uniform_real_distribution<float> dist(-100.0f, 90.0f);
    int offByOne = 0;
    for (int i = 0; i < 100000; ++i) {
        const float x = dist(rng);
        const int64_t expected = formulaBits(x);
        const int64_t got = std::bit_cast<uint32_t>(fastExp(x));
        ASSERT_LE(std::llabs(got - expected), 1) << x;
        offByOne += got != expected;
        if (x > -80.0f && x < 80.0f) {
            const double e = std::exp(double(x));
            ASSERT_NEAR(double(fastExp(x)) / e, 1.0, 1e-4) << x;
        }
    }
    // Float and double rounding differ only now and then.
    EXPECT_LT(offByOne, 1000);
}

TEST(FastMath, FastExpOfOddArguments) {
    EXPECT_EQ(fastExp(NAN), 0.0f);
    EXPECT_EQ(fastExp(INFINITY), 0.0f);
    // Minus infinity is clamped to -126 and gives about 1.2e-38, not exactly 0.
    EXPECT_GE(fastExp(-INFINITY), 0.0f);
    EXPECT_LT(fastExp(-INFINITY), 1e-37f);
    EXPECT_NEAR(fastExp(0.0f), 1.0f, 1e-4f);
}

TEST(FastMath, FastLog4MatchesLogf) {
    std::mt19937 rng(11);
    std::uniform_int_distribution<uint32_t> bits(0x00800000u, 0x7f7fffffu); // positive normals
    int worst = 0;
    for (int i = 0; i < 100000; i += 4) {
        Float4 in;
        for (float& v : in.v) {
            v = std::bit_cast<float>(bits(rng));
        }
        const Float4 out = fastLog4(in);
        for (int k = 0; k < 4; ++k) {
            const float ref = std::log(in.v[k]);
            // For floats of the same sign, the difference of their bit patterns counts the
            // representable steps between them.
            const int32_t a = std::bit_cast<int32_t>(out.v[k]);
            const int32_t b = std::bit_cast<int32_t>(ref);
            int d = std::abs(a - b);
            // With different signs that difference means nothing; 99 stands for a failure, as the
            // limit below is 2.
            if ((a < 0) != (b < 0)) {
                // Across zero: compare the distance in ulps of the smaller magnitude.
                d = std::abs(out.v[k] - ref) <=
                            2 * std::nextafter(std::fabs(ref), INFINITY) - 2 * std::fabs(ref)
                        ? 0
                        : 99;
            }
            if (std::fabs(ref) < 1e-3f) {
                // Near x = 1 the absolute error is what the polynomial bounds.
                ASSERT_NEAR(out.v[k], ref, 1e-7f) << in.v[k];
                continue;
            }
            worst = d > worst ? d : worst;
            ASSERT_LE(d, 2) << in.v[k];
        }
    }
    (void)worst;
}

TEST(FastMath, FastLog4EdgeLanes) {
    // The first lane is subnormal and is expected to act as FLT_MIN, with a log near -87.34. Zero,
    // negative and NaN lanes are expected to give 0.
    const Float4 out = fastLog4({{1e-40f, 0.0f, -1.0f, NAN}});
    EXPECT_NEAR(out.v[0], std::log(FLT_MIN), 1e-4f);
    EXPECT_EQ(out.v[1], 0.0f);
    EXPECT_EQ(out.v[2], 0.0f);
    EXPECT_EQ(out.v[3], 0.0f);
}

TEST(FastMath, FastExp4) {
    const Float4 out = fastExp4({{0.0f, 1.0f, -100.0f, 100.0f}});
    EXPECT_NEAR(out.v[0], 1.0f, 1e-6f);
    EXPECT_NEAR(out.v[1], std::exp(1.0f), 1e-6f);
    // Arguments are expected to saturate at 88.37626 either way. The low end is a subnormal near
    // 4.2e-39, hence the tiny tolerance.
    EXPECT_NEAR(out.v[2], std::exp(-88.37626f), 1e-44f);
    // Compared as a ratio, since the value is near 2.4e38 and an absolute tolerance would be
    // meaningless.
    EXPECT_NEAR(out.v[3] / std::exp(88.37626f), 1.0f, 1e-5f);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> dist(-80.0f, 80.0f);
    for (int i = 0; i < 10000; ++i) {
        const float x = dist(rng);
        const Float4 r = fastExp4({{x, x, x, x}});
        ASSERT_NEAR(double(r.v[0]) / std::exp(double(x)), 1.0, 1e-6) << x;
    }
}
