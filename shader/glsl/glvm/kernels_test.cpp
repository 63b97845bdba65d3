/*
 * Runs the lane kernels on small hand-worked inputs and compares the lanes they write. Inputs are
 * written as floats, held as 32-bit patterns in vectors and passed by pointer with an explicit
 * lane count. Results are read back as bits where the sign of a zero or a NaN matters, and as
 * floats elsewhere. Random matrices are checked by a property instead, that a matrix times its
 * inverse is the identity within a tolerance. Some tests reuse one buffer across calls, so their
 * steps depend on order.
 */
#include "shader/glsl/glvm/kernels.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace glvm_detail {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

std::vector<Lane> lanes(std::initializer_list<float> v) {
    std::vector<Lane> out;
    for (float x : v) {
        out.push_back(std::bit_cast<Lane>(x));
    }
    return out;
}
std::vector<float> floats(const std::vector<Lane>& v) {
    std::vector<float> out;
    for (Lane x : v) {
        out.push_back(std::bit_cast<float>(x));
    }
    return out;
}
// Comparing bits tells -0.0 from 0.0 and can match a NaN, neither of which float equality does.
Lane bitsOf(float v) {
    return std::bit_cast<Lane>(v);
}

TEST(Kernels, MinMaxAndClampReadTheirFormulasLiterally) {
    // A NaN selects the formula's second operand.
    auto a = lanes({1, kNaN, 3, -0.0f});
    auto b = lanes({2, 5, kNaN, 0.0f});
    std::vector<Lane> d(4);
    minLanes(d.data(), a.data(), b.data(), 4);
    // Lane 3 pairs -0.0 with 0.0. Neither is less or greater, so both kernels must return b's
    // +0.0, which only a comparison of bits can show.
    EXPECT_EQ(d, (std::vector<Lane>{bitsOf(1), bitsOf(5), b[2], b[3]}));
    maxLanes(d.data(), a.data(), b.data(), 4);
    EXPECT_EQ(d, (std::vector<Lane>{bitsOf(2), bitsOf(5), b[2], b[3]}));
    // lo > hi: hi in every lane; a NaN x gives lo, then lo < hi decides.
    auto x = lanes({-5, 0.5f, 7, kNaN});
    clampScalarLanes(d.data(), x.data(), 2.0f, 1.0f, 4);
    EXPECT_EQ(floats(d), (std::vector<float>{1, 1, 1, 1}));
    // The NaN lane ends at 0: NaN > 0 fails and picks lo, then 0 < 1 keeps it.
    clampScalarLanes(d.data(), x.data(), 0.0f, 1.0f, 4);
    EXPECT_EQ(floats(d), (std::vector<float>{0, 0.5f, 1, 0}));
    auto lo = lanes({0, kNaN, 0, 0});
    auto hi = lanes({1, 1, kNaN, 1});
    clampLanes(d.data(), x.data(), lo.data(), hi.data(), 4);
    EXPECT_EQ(d[0], bitsOf(0));
    EXPECT_EQ(d[1], bitsOf(1)); // x > NaN fails: lo, then NaN < 1 fails: hi
    EXPECT_TRUE(std::isnan(std::bit_cast<float>(d[2]))); // m < NaN fails: hi, a NaN
    EXPECT_EQ(d[3], bitsOf(0));
}

TEST(Kernels, StepAndSmoothstep) {
    auto x = lanes({0.5f, 0.0f, 1.0f, -1.0f, 2.0f});
    // The fill marks lanes that must stay unwritten; lane 4 has to hold it even after a smoothstep
    // is asked for 5 lanes.
    std::vector<Lane> d(5, 0xDEADBEEF);
    stepScalarLanes(d.data(), 0.5f, x.data(), 2);
    EXPECT_EQ(floats({d[0], d[1]}), (std::vector<float>{1, 0})); // at the edge: 1
    // Lane 0 has t = 0.5, giving 0.25 x (3 - 1) = 0.5; lane 3 has t = -1, which is clamped to 0.
    smoothstepScalarLanes(d.data(), 0.0f, 1.0f, x.data(), 5);
    EXPECT_EQ(floats({d[0], d[1], d[2], d[3]}), (std::vector<float>{0.5f, 0, 1, 0}));
    EXPECT_EQ(d[4], 0xDEADBEEFu); // at most 4 lanes
    auto e0 = lanes({0, 0, 0, 0, 0});
    auto e1 = lanes({1, 1, 1, 1, 1});
    smoothstepLanes(d.data(), e0.data(), e1.data(), x.data(), 5);
    EXPECT_EQ(floats({d[0], d[1], d[2], d[3]}), (std::vector<float>{0.5f, 0, 1, 0}));
    // The scalar form multiplies by one reciprocal, the lane form divides.
    auto y = lanes({0.7f});
    smoothstepScalarLanes(d.data(), 0.0f, 3.0f, y.data(), 1);
    // The expected value repeats the kernel's order of operations, since a comparison of bits
    // fails on any difference in rounding.
    const float t1 = 0.7f * (1.0f / 3.0f);
    EXPECT_EQ(d[0], bitsOf(t1 * t1 * (3.0f - 2.0f * t1)));
    auto three = lanes({3.0f});
    smoothstepLanes(d.data(), e0.data(), three.data(), y.data(), 1);
    const float t2 = 0.7f / 3.0f;
    EXPECT_EQ(d[0], bitsOf(t2 * t2 * (3.0f - 2.0f * t2)));
}

TEST(Kernels, ComparisonsAndBoolConversions) {
    // The pairs are in turn less, NaN on the left, NaN on the right, zeros of opposite sign, and
    // equal.
    auto a = lanes({1, kNaN, 2, 0.0f, 3});
    auto b = lanes({2, 1, kNaN, -0.0f, 3});
    std::vector<Lane> d(5);
    // equalIntLanes compares bit patterns, so 0.0 and -0.0 differ there although equalLanes finds
    // them equal.
    const struct {
        Lane* (*kernel)(Lane*, const Lane*, const Lane*, int);
        std::vector<Lane> expected;
    } cases[] = {
        {lessThanLanes, {1, 1, 1, 0, 0}},    {lessThanEqualLanes, {1, 1, 1, 1, 1}},
        {greaterThanLanes, {0, 1, 1, 0, 0}}, {greaterThanEqualLanes, {0, 1, 1, 1, 1}},
        {equalLanes, {0, 1, 1, 1, 1}},       {notEqualLanes, {1, 0, 0, 0, 0}},
        {equalIntLanes, {0, 0, 0, 0, 1}},
    };
    for (const auto& c : cases) {
        c.kernel(d.data(), a.data(), b.data(), 5);
        EXPECT_EQ(d, c.expected);
    }
    // Lane 1 holds -1 against 0. Read as unsigned it would be the larger value, and both
    // expectations below would flip.
    const std::vector<Lane> ia = {1, 0xFFFFFFFFu, 5}, ib = {2, 0, 5};
    std::vector<Lane> di(3);
    lessThanIntLanes(di.data(), ia.data(), ib.data(), 3);
    EXPECT_EQ(di, (std::vector<Lane>{1, 1, 0})); // -1 < 0
    greaterThanIntLanes(di.data(), ia.data(), ib.data(), 3);
    EXPECT_EQ(di, (std::vector<Lane>{0, 0, 0}));
    // 1e-45f rounds to the smallest subnormal float, which is not zero and must convert to 1.
    auto fz = lanes({-0.0f, 0.0f, kNaN, 1e-45f, -kInf});
    floatToBoolLanes(d.data(), fz.data(), 5);
    EXPECT_EQ(d, (std::vector<Lane>{0, 0, 0, 1, 1}));
    // 0x80000000 would be -0.0 as a float, but bool lanes are tested as integers, so it counts as
    // true.
    const std::vector<Lane> bools = {7, 0, 0x80000000u};
    boolToFloatLanes(di.data(), bools.data(), 3);
    EXPECT_EQ(floats(di), (std::vector<float>{1, 0, 1}));
    toBoolLanes(di.data(), bools.data(), 3);
    EXPECT_EQ(di, (std::vector<Lane>{1, 0, 1}));
}

TEST(Kernels, ArithmeticWritesOverASource) {
    auto a = lanes({1, 2, 3, 4});
    auto b = lanes({0.5f, 0.25f, -1, 0});
    // Destination and source are one buffer, and each later expectation starts from the lanes the
    // previous call left.
    addLanes(a.data(), a.data(), b.data(), 4);
    EXPECT_EQ(floats(a), (std::vector<float>{1.5f, 2.25f, 2, 4}));
    // Reversed is 1, so each lane becomes 2 - a[i] in value: 1.5 gives 0.5 and 4 gives -2.
    subScalarLanes(a.data(), a.data(), 2.0f, 1, 4);
    EXPECT_EQ(floats(a), (std::vector<float>{0.5f, -0.25f, 0, -2}));
    EXPECT_EQ(a[2], bitsOf(-0.0f)); // (2 - 2) x -1: the formula's sign of zero
    subScalarLanes(a.data(), a.data(), 1.0f, 0, 2);
    EXPECT_EQ(floats({a[0], a[1]}), (std::vector<float>{-0.5f, -1.25f}));
    divScalarByLanes(b.data(), 1.0f, b.data(), 4);
    EXPECT_EQ(floats(b), (std::vector<float>{2, 4, -1, kInf}));
    negateLanes(b.data(), b.data(), 4);
    EXPECT_EQ(floats(b), (std::vector<float>{-2, -4, 1, -kInf}));
    auto z = lanes({0.0f, kNaN});
    // Subtracting from zero would give +0.0 for the first lane; flipping the sign bit gives -0.0
    // and also changes the NaN's sign.
    negateLanes(z.data(), z.data(), 2);
    EXPECT_EQ(z[0], bitsOf(-0.0f));
    EXPECT_EQ(z[1], bitsOf(kNaN) ^ 0x80000000u);
    auto m = lanes({2, 4});
    auto t = lanes({1, 3});
    // Lane 0 is 2 x 0.75 + 1 x 0.25 = 1.75.
    mixScalarLanes(m.data(), m.data(), t.data(), 0.25f, 2);
    EXPECT_EQ(floats(m), (std::vector<float>{1.75f, 3.75f}));
    std::vector<Lane> untouched = {42};
    addLanes(untouched.data(), a.data(), b.data(), 0);
    addLanes(untouched.data(), a.data(), b.data(), -3);
    EXPECT_EQ(untouched[0], 42u);
}

TEST(Kernels, DotVectorTimesMatrixDeterminantAndInverse) {
    auto v = lanes({1, 2, 3});
    auto w = lanes({4, 5, 6});
    EXPECT_EQ(dotLanes(v.data(), w.data(), 3), 32.0f);
    EXPECT_EQ(dotLanes(v.data(), w.data(), 0), 0.0f);
    // Column-major mat2 (1 3 / 2 4): columns (1, 2) and (3, 4); v x M takes v's dot with each.
    auto m2 = lanes({1, 2, 3, 4});
    auto v2 = lanes({1, 1});
    // The result overwrites v. Lane 1 is 1 x 3 + 1 x 4 = 7; reading the already written lane 0
    // would give 3 x 3 + 1 x 4 = 13.
    vecTimesMat(v2.data(), v2.data(), m2.data(), 2);
    EXPECT_EQ(floats(v2), (std::vector<float>{3, 7}));
    EXPECT_EQ(determinant(m2.data(), 2), -2.0f);
    auto m3 = lanes({2, 0, 0, 1, 3, 0, 0, 0, 4});
    EXPECT_EQ(determinant(m3.data(), 3), 24.0f);
    std::vector<Lane> inv(9);
    inverseMatrix(inv.data(), m3.data(), 3);
    const auto got = floats(inv);
    const float r = 1.0f / 24.0f;
    // The lanes multiply by r as the kernel does, so that both round alike; 12 x r stands for 1/2
    // and 8 x r for 1/3.
    const std::vector<float> expected = {12 * r, 0, 0, -(1 * 4 - 0 * 0) * r, 8 * r, 0, 0, 0, 6 * r};
    EXPECT_EQ(got, expected);
    // Lane 1 is row 1 of column 0 and lane 3 is row 0 of column 1, so a transposed inverse would
    // fail here.
    EXPECT_EQ(got[1], 0.0f);
    EXPECT_NEAR(got[3], -1.0f / 6.0f, 1e-7);
    auto big = lanes({1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13,
                      14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25});
    EXPECT_EQ(determinant(big.data(), 5), 0.0f);
    std::vector<Lane> none(25, 7);
    inverseMatrix(none.data(), big.data(), 5);
    inverseMatrix(none.data(), big.data(), 1);
    EXPECT_EQ(none, std::vector<Lane>(25, 7));
    // The determinant is 1 x 4 - 2 x 2 = 0 and no adjugate lane is zero, so no lane can come out
    // finite.
    auto singular = lanes({1, 2, 2, 4});
    std::vector<Lane> s(4);
    inverseMatrix(s.data(), singular.data(), 2);
    for (float x : floats(s)) {
        EXPECT_FALSE(std::isfinite(x));
    }
}

TEST(Kernels, InversesOfRandomMatricesMultiplyToTheIdentity) {
    std::mt19937 rng(186);
    std::uniform_real_distribution<float> u(-2.0f, 2.0f);
    for (int n = 2; n <= 4; ++n) {
        for (int trial = 0; trial < 200; ++trial) {
            std::vector<float> m(n * n);
            for (float& x : m) {
                x = u(rng);
            }
            for (int i = 0; i < n; ++i) {
                m[i * n + i] += 4.0f; // well conditioned
            }
            std::vector<Lane> ml(n * n), inv(n * n);
            for (int i = 0; i < n * n; ++i) {
                ml[i] = bitsOf(m[i]);
            }
            inverseMatrix(inv.data(), ml.data(), n);
            const auto iv = floats(inv);
            double det = determinant(ml.data(), n);
            // Guards the tolerance below: a determinant near zero would magnify rounding errors in
            // the inverse.
            EXPECT_GT(std::abs(det), 1e-3);
            for (int r = 0; r < n; ++r) {
                for (int c = 0; c < n; ++c) {
                    double sum = 0;
                    for (int k = 0; k < n; ++k) {
                        // Row r of the matrix times column c of the inverse, both column-major,
                        // summed in double so the check adds little rounding of its own.
                        sum += double(m[k * n + r]) * iv[c * n + k];
                    }
                    EXPECT_NEAR(sum, r == c ? 1.0 : 0.0, 1e-4) << n << " " << r << " " << c;
                }
            }
        }
    }
}

TEST(Kernels, Refract) {
    auto n = lanes({0, 1, 0});
    auto down = lanes({0, -1, 0});
    std::vector<Lane> d(3);
    // dot(N, I) is -1, so k = 1 - 2.25 x 0 = 1 and the y lane is -1.5 + 0.5 = -1.
    refractLanes(d.data(), down.data(), n.data(), 1.5f, 3);
    EXPECT_EQ(floats(d), (std::vector<float>{0, -1, 0}));
    auto grazing = lanes({1, 0, 0});
    refractLanes(d.data(), grazing.data(), n.data(), 1.5f, 3); // k = -1.25
    EXPECT_EQ(d, (std::vector<Lane>{0, 0, 0}));
    // k is exactly 0 here, which is not below 0, so the ray must pass through unchanged instead of
    // becoming the zero vector.
    refractLanes(grazing.data(), grazing.data(), n.data(), 1.0f, 3); // in place, eta 1
    EXPECT_EQ(floats(grazing), (std::vector<float>{1, 0, 0}));
}

} // namespace
} // namespace glvm_detail
