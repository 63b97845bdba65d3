/*
 * Checks the matrix, transform and quaternion blending against results worked out by hand. Small
 * builders make rotations about z, scales and whole transforms; expectNear compares matrices
 * within a tolerance, while EXPECT_EQ is kept for paths that must be exact, such as the ends and
 * the linear fallback. The transform tests go through interpolateMatrix3 or
 * TraceTransform::interpolate, and the quaternion tests call slerp and the conversions directly.
 * The tests share no state and can run in any order.
 */
#include "scene/lang/trace_transform.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

using namespace KUtils;

namespace {

// The angle is evaluated in double and rounded once to float. The cosine of 90 degrees still comes
// out as a tiny nonzero number, so results built on it are compared with a tolerance.
Matrix rotationZ(double degrees) {
    float c = float(std::cos(degrees * std::numbers::pi / 180.0));
    float s = float(std::sin(degrees * std::numbers::pi / 180.0));
    return {{Vector(c, s, 0), Vector(-s, c, 0), Vector(0, 0, 1)}};
}

// Works on its own copy. A negative s mirrors as well as scales, because it flips all three
// vectors.
Matrix scaled(Matrix m, float s) {
    for (Vector& v : m.m) {
        v = v * s;
    }
    return m;
}

Matrix diagonal(float a, float b, float c) {
    return {{Vector(a, 0, 0), Vector(0, b, 0), Vector(0, 0, c)}};
}

// The tolerance is absolute and applies to single entries; a failure does not stop the loop, so
// all differing entries are reported.
void expectNear(const Matrix& actual, const Matrix& expected, float tolerance = 1e-5f) {
    for (int i = 0; i < 9; ++i) {
        EXPECT_NEAR(actual.entry(i), expected.entry(i), tolerance) << "entry " << i;
    }
}

TraceTransform make(const Matrix& m, double ox, double oy, double oz) {
    return {m, {ox, oy, oz}};
}

} // namespace

TEST(TransformInterpolation, EndsReturnTheKeysExactly) {
    // Matrices whose blend would differ in every entry: the ends must not go through QR.
    TraceTransform a = make(scaled(rotationZ(30), 1.5f), 1, 2, 3);
    // The negative entry makes b a mirroring too, so a trip through the factors would also
    // exercise the sign flip.
    TraceTransform b = make(diagonal(0.3f, 7.0f, -2.0f), -4, 5, 6);

    EXPECT_EQ(TraceTransform::interpolate(a, b, 0.0), a);
    EXPECT_EQ(TraceTransform::interpolate(a, b, 1.0), b);

    // Just inside the end tolerance the matrix is still a's, while the offset moves.
    TraceTransform near = TraceTransform::interpolate(a, b, 5e-7);
    // 5e-7 lies below the end tolerance of about 1e-6, which applies to the matrix but not to the
    // offset: x already moves from 1 to 0.9999975.
    EXPECT_EQ(near.m, a.m);
    EXPECT_DOUBLE_EQ(near.offset.x, 1.0 + 5e-7 * (-4.0 - 1.0));
    EXPECT_DOUBLE_EQ(near.offset.y, 2.0 + 5e-7 * (5.0 - 2.0));

    EXPECT_EQ(interpolateMatrix3(a.m, b.m, 1.0 - 5e-7), b.m);
    // NaN fails the comparison with the tolerance and therefore lands on the first key.
    EXPECT_EQ(interpolateMatrix3(a.m, b.m, std::nan("")), a.m);
    EXPECT_EQ(interpolateMatrix3(a.m, b.m, -0.5), a.m);
}

// An entrywise blend would fail here: halfway between the identity scaled by 2 and a quarter turn
// scaled by 4, the first vector would be (1, 2, 0) with length 2.24, not 3.
TEST(TransformInterpolation, BlendsRotationScaleAndShearSeparately) {
    struct Case {
        const char* name;
        Matrix a, b;
        double t;
        Matrix expected;
        // Rows that leave this out get the default; the half-turn row needs the looser value.
        float tolerance = 1e-5f;
    };
    const Case cases[] = {
        {"identity to 90 deg about z", Matrix::identity(), rotationZ(90), 0.5, rotationZ(45)},
        {"quarter of the way", Matrix::identity(), rotationZ(90), 0.25, rotationZ(22.5)},
        {"uniform scales 2 and 4", diagonal(2, 2, 2), diagonal(4, 4, 4), 0.5, diagonal(3, 3, 3)},
        {"rotation kept, scale blended", scaled(rotationZ(90), 2), scaled(rotationZ(90), 4), 0.5,
         scaled(rotationZ(90), 3)},
        {"rotation and scale together", scaled(Matrix::identity(), 2), scaled(rotationZ(90), 4),
         0.5, scaled(rotationZ(45), 3)},
        {"non-uniform scale", diagonal(1, 2, 3), diagonal(3, 6, 1), 0.25,
         diagonal(1.5f, 3.0f, 2.5f)},
        // Through 180 degrees, not back through 0. Near 180 degrees the single-precision
        // trace of the quaternion conversion cancels, so only about 1e-4 is kept.
        {"179 to -179 deg", rotationZ(179), rotationZ(-179), 0.5, rotationZ(180), 1e-3f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expectNear(interpolateMatrix3(c.a, c.b, c.t), c.expected, c.tolerance);
    }
}

// Exact equality is possible because 2 and 4 have exact float reciprocals and equal rotations take
// slerp's nearly parallel branch.
TEST(TransformInterpolation, ScalesBlendExactly) {
    // Pure scales have identity rotations; nothing but the diagonal may change.
    EXPECT_EQ(interpolateMatrix3(diagonal(2, 2, 2), diagonal(4, 4, 4), 0.5), diagonal(3, 3, 3));
}

// The two keys' quaternions have a dot product of about -0.9998, so this depends on slerp negating
// one of them. Without that the blend would pass through 0 degrees, where the first entry is +1.
TEST(TransformInterpolation, ShortArcAcrossOneEighty) {
    // Every intermediate of 179 -> -179 stays near 180 degrees.
    for (double t : {0.1, 0.3, 0.5, 0.7, 0.9}) {
        Matrix m = interpolateMatrix3(rotationZ(179), rotationZ(-179), t);
        EXPECT_LT(m.m[0].x, -0.999f) << t;
        // -179 degrees is 181, so the expected angle runs from 179 to 181: 179.2 at t = 0.1.
        expectNear(m, rotationZ(179 + 2 * t), 1e-3f);
    }
}

// Blending a matrix with itself must give it back. All four have a negative determinant, which a
// quaternion cannot carry, so the sign has to survive in R.
TEST(TransformInterpolation, MirroringStaysInTheScaleFactor) {
    const Matrix mirrors[] = {
        diagonal(1, 1, -1),
        diagonal(-2, 1, 1),
        {{Vector(0, 1, 0), Vector(1, 0, 0), Vector(0, 0, 1)}}, // swapped axes
        scaled(rotationZ(60), -1.5f),
    };
    for (const Matrix& m : mirrors) {
        // These values stay clear of both end bands, so the factors are really computed.
        for (double t : {0.2, 0.5, 0.8}) {
            expectNear(interpolateMatrix3(m, m, t), m);
        }
    }
}

TEST(TransformInterpolation, DegenerateMatricesBlendLinearly) {
    // This one and parallel leave nothing of the second column; flat passes that check and fails
    // on the third, which lies in the plane of the first two.
    const Matrix zeroColumn = {{Vector(1, 2, 3), Vector(0, 0, 0), Vector(4, 5, 6)}};
    const Matrix parallel = {{Vector(1, 0, 0), Vector(2, 0, 0), Vector(0, 0, 1)}};
    const Matrix flat = {{Vector(1, 0, 0), Vector(0, 1, 0), Vector(1, 1, 0)}};
    const Matrix b = scaled(rotationZ(90), 2);
    const double t = 0.3;
    // The same float weights as in interpolateMatrix3; weights kept in double could round
    // differently and break the exact comparison.
    const float w0 = float(1.0 - t), w1 = float(t);

    for (const Matrix& a : {zeroColumn, parallel, flat}) {
        Matrix expected;
        for (int i = 0; i < 9; ++i) {
            expected.entry(i) = a.entry(i) * w0 + b.entry(i) * w1;
        }
        EXPECT_EQ(interpolateMatrix3(a, b, t), expected);
        // A degenerate second matrix takes the same road.
        Matrix reversed;
        for (int i = 0; i < 9; ++i) {
            reversed.entry(i) = b.entry(i) * w0 + a.entry(i) * w1;
        }
        EXPECT_EQ(interpolateMatrix3(b, a, t), reversed);
    }
}

TEST(TransformInterpolation, OffsetBlendsAndExtrapolates) {
    TraceTransform a = make(Matrix::identity(), 0, 0, 0);
    TraceTransform b = make(rotationZ(90), 10, 0, -4);

    TraceTransform at03 = TraceTransform::interpolate(a, b, 0.3);
    EXPECT_DOUBLE_EQ(at03.offset.x, 3.0);
    EXPECT_DOUBLE_EQ(at03.offset.z, -1.2);

    // Beyond the last key the offset doubles from (10, 0, -4) to (20, 0, -8), while the matrix
    // holds at b.
    TraceTransform at2 = TraceTransform::interpolate(a, b, 2.0);
    EXPECT_DOUBLE_EQ(at2.offset.x, 20.0);
    EXPECT_DOUBLE_EQ(at2.offset.z, -8.0);
    EXPECT_EQ(at2.m, b.m);

    TraceTransform before = TraceTransform::interpolate(a, b, -1.0);
    EXPECT_DOUBLE_EQ(before.offset.x, -10.0);
    EXPECT_EQ(before.m, a.m);
}

TEST(Quaternion, OppositeSignsAreTheSameRotation) {
    const float h = float(std::sqrt(0.5));
    const Quaternion q{h, 0, 0, h};
    const Quaternion minus{-h, 0, 0, -h};
    for (float t : {0.25f, 0.5f, 0.75f}) {
        // The dot product is -1, so minus is negated into q itself and the blend has nowhere to
        // move.
        Quaternion r = Quaternion::slerp(q, minus, t);
        EXPECT_NEAR(r.w, h, 1e-6f);
        EXPECT_NEAR(r.z, h, 1e-6f);
    }
    // The ends return the arguments as given, sign included.
    EXPECT_EQ(Quaternion::slerp(q, minus, 0.0f), q);
    // The end check comes before the sign flip in slerp, which is why minus comes back unchanged.
    EXPECT_EQ(Quaternion::slerp(q, minus, 1.0f), minus);
}

TEST(Quaternion, SlerpKeepsUnitLengthAndConstantSpeed) {
    const Quaternion a{1, 0, 0, 0};
    // A quaternion holds half the angle, hence 60 degrees for a turn of 120.
    const float s = float(std::sin(std::numbers::pi / 3)),
                c = float(std::cos(std::numbers::pi / 3));
    const Quaternion b{c, s, 0, 0}; // 120 degrees about x
    for (float t : {0.1f, 0.5f, 0.9f}) {
        Quaternion r = Quaternion::slerp(a, b, t);
        EXPECT_NEAR(r.w * r.w + r.x * r.x + r.y * r.y + r.z * r.z, 1.0f, 1e-6f);
        // Constant speed means the half angle grows linearly with t: at 0.5 it is 30 degrees and w
        // is 0.866. A normalised linear blend would miss this at 0.1 and 0.9.
        EXPECT_NEAR(r.w, std::cos(t * std::numbers::pi / 3), 1e-6) << t;
    }
}

// The half turns have a trace sum of exactly 0 and reach the x, y and z branches in turn; the
// first and last matrices take the trace branch.
TEST(Quaternion, MatrixRoundTripCoversEveryBranch) {
    // A trace near -1 forces each of the three largest-diagonal branches.
    const Matrix rotations[] = {
        rotationZ(30),
        diagonal(1, -1, -1), // 180 about x
        diagonal(-1, 1, -1), // 180 about y
        diagonal(-1, -1, 1), // 180 about z
        {{Vector(0, 0, -1), Vector(0, 1, 0), Vector(1, 0, 0)}},
    };
    for (const Matrix& m : rotations) {
        Quaternion q = matrixToQuaternion(m);
        EXPECT_NEAR(q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z, 1.0f, 1e-6f);
        // Matrices are compared rather than quaternions, since q and -q would be equally right.
        expectNear(quaternionToMatrix(q), m);
    }
}
