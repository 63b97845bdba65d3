/*
 * Checks the matrix, box and interval rules that callers depend on, using small cases with results
 * worked out by hand. Points are compared through expectNear because the transforms round in
 * float, while flags and intervals are compared exactly.
 */
#include "platform/host/max_math.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// The tolerance is absolute and applies to each component, so it suits only values of modest size.
void expectNear(const Point3& got, const Point3& want) {
    EXPECT_NEAR(got.x, want.x, 1e-5f);
    EXPECT_NEAR(got.y, want.y, 1e-5f);
    EXPECT_NEAR(got.z, want.z, 1e-5f);
}

TEST(Matrix3, ProductsApplyTheLeftFactorFirst) {
    const Matrix3 scale = ScaleMatrix(Point3(2, 2, 2));
    const Matrix3 move = TransMatrix(Point3(1, 0, 0));
    // Scaling first takes (1, 1, 1) to (2, 2, 2) and then to (3, 2, 2); moving first gives (2, 1,
    // 1) and then (4, 2, 2).
    expectNear(Point3(1, 1, 1) * (scale * move), {3, 2, 2});
    expectNear(Point3(1, 1, 1) * (move * scale), {4, 2, 2});
}

// With unequal scales the transpose of the 3x3 part is not its inverse, so this needs the full
// adjugate and determinant.
TEST(Matrix3, InverseOfANonUniformScale) {
    const Matrix3 m = ScaleMatrix(Point3(2, 4, 0.5f)) * RotAngleAxisMatrix(Point3(1, 1, 0), 0.7f) *
                      TransMatrix(Point3(3, -2, 7));
    const Matrix3 inv = Inverse(m);
    for (const Point3& p : {Point3(0, 0, 0), Point3(1, 2, 3), Point3(-5, 0.5f, 9)}) {
        expectNear((p * m) * inv, p);
    }
    expectNear(Point3(1, 1, 1) * Inverse(ScaleMatrix(Point3(2, 4, 0.5f))), {0.5f, 0.25f, 2});
}

TEST(Matrix3, IdentityFlags) {
    Matrix3 m(1);
    EXPECT_TRUE(m.IsIdentity());
    EXPECT_EQ(m.GetIdentFlags() & POS_IDENT, POS_IDENT);
    m.SetTrans(Point3(0, 0, 0));
    EXPECT_EQ(m.GetIdentFlags() & POS_IDENT, 0u); // cleared even for a zero translation
    EXPECT_EQ(m.GetIdentFlags() & ROT_IDENT, ROT_IDENT);
    m.SetRow(0, Point3(2, 0, 0));
    EXPECT_EQ(m.GetIdentFlags() & (ROT_IDENT | SCL_IDENT), 0u);
}

TEST(Matrix3, RotationIsCounterClockwiseSeenFromTheAxisTip) {
    const Matrix3 r = RotAngleAxisMatrix(Point3(0, 0, 1), 3.14159265f / 2);
    expectNear(Point3(1, 0, 0) * r, {0, 1, 0});
    expectNear(Point3(0, 1, 0) * r, {-1, 0, 0});
    // VectorTransform with the matrix first still treats the vector as a row, so it agrees with
    // the product above.
    expectNear(VectorTransform(r, Point3(1, 0, 0)), {0, 1, 0});
}

TEST(Box3, EmptyGrowingAndTransformed) {
    Box3 b;
    EXPECT_TRUE(b.IsEmpty());
    EXPECT_TRUE((b * TransMatrix(Point3(1, 1, 1))).IsEmpty());
    b += Point3(-0.5f, -0.5f, -0.5f);
    b += Point3(0.5f, 0.5f, 0.5f);
    EXPECT_FALSE(b.IsEmpty());
    // The unit box turned 45 degrees about z reaches sqrt(0.5) along x and y.
    const Box3 r = b * RotAngleAxisMatrix(Point3(0, 0, 1), 3.14159265f / 4);
    const float h = std::sqrt(0.5f);
    expectNear(r.pmin, {-h, -h, -0.5f});
    expectNear(r.pmax, {h, h, 0.5f});
    Box3 u;
    u += r;
    // Adding an empty box must leave the limits alone.
    u += Box3();
    expectNear(u.pmax, r.pmax);
}

TEST(Interval, IntersectionAndRange) {
    Interval i = FOREVER;
    EXPECT_TRUE(i.InRange(TIME_NegInfinity));
    i &= Interval(0, 100);
    EXPECT_EQ(i, Interval(0, 100));
    i &= Interval(200, 300);
    EXPECT_TRUE(i.Empty());
    // The empty interval is stored with both ends at TIME_NegInfinity, so InRange has to test for
    // emptiness before comparing the ends.
    EXPECT_FALSE(i.InRange(TIME_NegInfinity));
    EXPECT_FALSE(NEVER.InRange(0));
    i.SetInstant(5);
    EXPECT_TRUE(i.InRange(5));
    EXPECT_FALSE(i.InRange(6));
    // 4800 ticks a second over the default 30 frames gives 160.
    EXPECT_EQ(GetTicksPerFrame(), 160);
}

} // namespace
