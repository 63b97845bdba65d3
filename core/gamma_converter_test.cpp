/*
 * Checks how GammaConverter turns a mode, a gamma and a direction into colour values, with
 * expected numbers worked out from std::pow, std::exp and the sRGB formulas. Each test builds its
 * own converters, so no state passes from one test to the next. Colours go through apply or
 * applyArray, which write in place, and the results are compared channel by channel. Lookup tables
 * and the inverse are made on request and then kept by the converter, so those tests compare
 * pointers as well as values.
 */
#include "core/gamma_converter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <thread>
#include <vector>

using namespace KUtils;

namespace {

// Takes the colour by value, so apply overwrites this copy and the caller's array can serve again
// as input.
std::array<float, 4> applied(const GammaConverter& g, std::array<float, 4> rgba) {
    g.apply(rgba.data());
    return rgba;
}

} // namespace

// In power mode the exponent is gamma, or 1 / gamma for the inverse direction. A gamma of 0 or
// 1e-6 gives 1e18 there instead of its reciprocal, while 2e-6 is still divided: 1 / 2e-6 = 5e5.
// The other modes report 1 whatever the gamma.
TEST(GammaConverter, ExponentFollowsModeGammaAndDirection) {
    const struct {
        int mode;
        float gamma;
        int inverse;
        float exponent;
    } cases[] = {
        {GammaConverter::kPower, 2.2f, 0, 2.2f},  {GammaConverter::kPower, 2.2f, 1, 1.0f / 2.2f},
        {GammaConverter::kPower, 0.0f, 1, 1e18f}, {GammaConverter::kPower, 1e-6f, 1, 1e18f},
        {GammaConverter::kPower, 2e-6f, 1, 5e5f}, {GammaConverter::kPower, 0.0f, 0, 0.0f},
        {GammaConverter::kNone, 2.2f, 0, 1.0f},   {GammaConverter::kSRGB, 2.2f, 1, 1.0f},
    };
    for (const auto& c : cases) {
        const GammaConverter g(c.mode, c.gamma, c.inverse);
        EXPECT_FLOAT_EQ(g.exponent(), c.exponent) << c.mode << " " << c.gamma << " " << c.inverse;
    }
}

TEST(GammaConverter, InverseIsMadeOnceWithTheOtherDirection) {
    GammaConverter g(GammaConverter::kPower, 2.2f, 0);
    GammaConverter* inverse = g.getInverse();
    // An ASSERT, because the lines below dereference the pointer.
    ASSERT_NE(inverse, nullptr);
    EXPECT_EQ(g.getInverse(), inverse);
    EXPECT_EQ(inverse->mode(), GammaConverter::kPower);
    EXPECT_EQ(inverse->gamma(), 2.2f);
    EXPECT_EQ(inverse->inverse(), 1);
    EXPECT_FLOAT_EQ(inverse->exponent(), 1.0f / 2.2f);
    // The inverse of the inverse is a third converter in the first direction.
    GammaConverter* third = inverse->getInverse();
    EXPECT_NE(third, &g);
    EXPECT_EQ(third->inverse(), 0);
    EXPECT_FLOAT_EQ(third->exponent(), 2.2f);

    // The inverse keeps gamma 0 and flips only the direction, so its exponent is the 1e18
    // substitute and not a division by zero.
    GammaConverter zero(GammaConverter::kPower, 0.0f, 0);
    EXPECT_EQ(zero.getInverse()->exponent(), 1e18f);
}

TEST(GammaConverter, ApplyTransformsColourAndKeepsAlpha) {
    const GammaConverter none(GammaConverter::kNone, 2.2f, 0);
    const GammaConverter power(GammaConverter::kPower, 2.2f, 0);
    const GammaConverter root(GammaConverter::kPower, 2.2f, 1);
    const GammaConverter toLinear(GammaConverter::kSRGB, 1.0f, 1);
    const GammaConverter toSrgb(GammaConverter::kSRGB, 1.0f, 0);
    const struct {
        const char* what;
        // A reference, so the converters above must outlive the table.
        const GammaConverter& g;
        std::array<float, 4> in, out;
    } cases[] = {
        {"none", none, {0.5f, -1, 3, 0.25f}, {0.5f, -1, 3, 0.25f}},
        {"power", power, {0.5f, 1, 0, 0.25f}, {std::pow(0.5f, 2.2f), 1, 0, 0.25f}},
        {"power of negatives", power, {-0.5f, 2, -0.0f, 7}, {0, std::pow(2.0f, 2.2f), 0, 7}},
        {"root",
         root,
         {0.25f, 4, 1, 0.5f},
         {std::pow(0.25f, 1 / 2.2f), std::pow(4.0f, 1 / 2.2f), 1, 0.5f}},
        // sRGB to linear: the straight part below 0.04045.
        {"to linear",
         toLinear,
         {0.04f, 0.04045f, 1, 0.5f},
         {0.04f / 12.92f, std::pow((0.04045f + 0.055f) / 1.055f, 2.4f), 1, 0.5f}},
        {"to linear mid",
         toLinear,
         {0.5f, 0, 0.2f, 1},
         {std::pow(0.555f / 1.055f, 2.4f), 0, std::pow(0.255f / 1.055f, 2.4f), 1}},
        // Linear to sRGB: the straight part up to 0.0031308.
        {"to sRGB",
         toSrgb,
         {0.0031308f, 0.004f, 1, 0},
         {0.0031308f * 12.92f, 1.055f * std::pow(0.004f, 1 / 2.4f) - 0.055f, 1, 0}},
    };
    for (const auto& c : cases) {
        const auto got = applied(c.g, c.in);
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_FLOAT_EQ(got[i], c.out[i]) << c.what << " channel " << i;
        }
    }
    // The two sRGB directions undo each other.
    for (float v : {0.001f, 0.02f, 0.2f, 0.7f, 1.0f}) {
        // 0.001 and 0.02 take the straight part both ways (0.02 / 12.92 = 0.00155, under
        // 0.0031308), the larger values the power part. Two roundings add up, hence an absolute
        // tolerance.
        EXPECT_NEAR(applied(toSrgb, applied(toLinear, {v, v, v, 1}))[0], v, 1e-6f) << v;
    }
}

TEST(GammaConverter, LookupTablesAreBuiltOnceAndCached) {
    GammaConverter g(GammaConverter::kPower, 2.2f, 0);
    EXPECT_EQ(g.getLookupTable(GammaLookupTable::kNone), nullptr);

    const GammaLookupTable* t8 = g.getLookupTable(GammaLookupTable::k8Bit);
    ASSERT_NE(t8, nullptr);
    EXPECT_EQ(g.getLookupTable(GammaLookupTable::k8Bit), t8);
    EXPECT_EQ(t8->kind, GammaLookupTable::k8Bit);
    // Must stop the test on a wrong count, since entries up to 255 are read next.
    ASSERT_EQ(t8->count, 256);
    EXPECT_EQ(t8->values[0], 0.0f);
    // Entry i holds the converted value of i / 255, so index 128 stands for about 0.502.
    EXPECT_FLOAT_EQ(t8->values[128], std::pow(128 * (1.0f / 255), 2.2f));
    EXPECT_FLOAT_EQ(t8->values[255], 1.0f);

    const GammaLookupTable* t16 = g.getLookupTable(GammaLookupTable::k16Bit);
    ASSERT_NE(t16, nullptr);
    EXPECT_NE(t16, t8);
    EXPECT_EQ(g.getLookupTable(GammaLookupTable::k16Bit), t16);
    ASSERT_EQ(t16->count, 65536);
    float one[4] = {1, 1, 1, 1};
    g.apply(one);
    // Ties the table to the direct path: its last entry must agree with apply on 1.
    EXPECT_FLOAT_EQ(t16->values[65535], one[0]);
    EXPECT_FLOAT_EQ(t16->values[32768], std::pow(32768 * (1.0f / 65535), 2.2f));

    // Another kind gets a record of its own, without entries.
    const GammaLookupTable* other = g.getLookupTable(5);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->kind, 5);
    EXPECT_EQ(other->count, 0);
    EXPECT_EQ(g.getLookupTable(5), other);
    // Requests for other kinds must neither replace nor move a table handed out earlier.
    EXPECT_EQ(g.getLookupTable(GammaLookupTable::k8Bit), t8);

    GammaConverter srgb(GammaConverter::kSRGB, 1.0f, 1);
    const GammaLookupTable* s8 = srgb.getLookupTable(GammaLookupTable::k8Bit);
    // 10 / 255 = 0.0392 lies below 0.04045, so this entry comes from the straight part.
    EXPECT_FLOAT_EQ(s8->values[10], 10 * (1.0f / 255) / 12.92f);
}

TEST(GammaConverter, ThreadsShareOneTableAndOneInverse) {
    GammaConverter g(GammaConverter::kSRGB, 1.0f, 0);
    // Sized before the threads start, so each thread writes only its own element and nothing
    // reallocates.
    std::vector<const GammaLookupTable*> tables(8);
    std::vector<GammaConverter*> inverses(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < tables.size(); ++i) {
        // i is captured by value because the loop changes it while the thread runs.
        threads.emplace_back([&, i] {
            tables[i] = g.getLookupTable(GammaLookupTable::k16Bit);
            inverses[i] = g.getInverse();
        });
    }
    for (auto& t : threads) {
        // Joining first makes the threads' writes visible to the comparisons below.
        t.join();
    }
    for (size_t i = 1; i < tables.size(); ++i) {
        EXPECT_EQ(tables[i], tables[0]);
        EXPECT_EQ(inverses[i], inverses[0]);
    }
}

TEST(GammaConverter, PowerStopsAtTheExponentialLimits) {
    // The limits on p ln c, as results: about 2.4e38, still under the largest float, and about
    // 4.2e-39, subnormal but not 0.
    const float ceiling = std::exp(88.37626f), floor = std::exp(-88.37626f);
    const struct {
        float gamma;
        float in;
        float out;
    } cases[] = {
        {2.2f, 1e30f, ceiling}, // p ln c = 152: std::pow alone overflows to infinity
        {2.2f, 1e-30f, floor},  // -152: std::pow alone underflows to 0
        {2.2f, 3e17f, ceiling}, // 88.53: finite for std::pow, yet past the limit
        {2.2f, 0.5f, std::pow(0.5f, 2.2f)},
        {1e18f, 0.5f, floor}, // the huge exponent of a vanishing gamma's inverse
        {2.2f, 0.0f, 0.0f},
        {2.2f, -3.0f, 0.0f},
        {2.2f, std::nanf(""), 0.0f},
    };
    for (const auto& c : cases) {
        // With direction 0 the exponent p is the row's gamma itself. Inputs that are zero,
        // negative or NaN have no usable logarithm and must give 0, not the floor.
        const GammaConverter g(GammaConverter::kPower, c.gamma, 0);
        const auto out = applied(g, {c.in, c.in, c.in, 2.0f});
        for (int k = 0; k < 3; ++k) {
            EXPECT_FLOAT_EQ(out[k], c.out) << c.gamma << " " << c.in;
        }
        EXPECT_TRUE(std::isfinite(out[0]));
        EXPECT_EQ(out[3], 2.0f);
    }
}

TEST(GammaConverter, ApplyArrayAppliesEachColourAndNothingForNoCount) {
    const GammaConverter srgb(GammaConverter::kSRGB, 1.0f, 1);
    // Three RGBA colours; 0.7, 2 and -1 sit in the alpha places and must come through unchanged.
    float colours[12] = {0.5f, 0.04045f, 0.01f, 0.7f, 1, 0.2f, 0, 2, 0.9f, 0.3f, 0.6f, -1};
    float expected[12];
    for (int i = 0; i < 3; ++i) {
        auto c = applied(
            srgb, {colours[4 * i], colours[4 * i + 1], colours[4 * i + 2], colours[4 * i + 3]});
        std::copy(c.begin(), c.end(), expected + 4 * i);
    }
    float before[12];
    // Taken before the calls, since applyArray overwrites its input.
    std::copy(colours, colours + 12, before);
    srgb.applyArray(colours, 0);
    srgb.applyArray(colours, -4);
    EXPECT_TRUE(std::equal(colours, colours + 12, before));
    srgb.applyArray(colours, 2);
    // Compares with ==, so applyArray must give exactly the floats that apply gives. The count is
    // in colours: 2 covers 8 floats.
    EXPECT_TRUE(std::equal(colours, colours + 8, expected));
    EXPECT_TRUE(std::equal(colours + 8, colours + 12, before + 8)); // past the count
}
