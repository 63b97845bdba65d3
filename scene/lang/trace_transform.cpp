/*
 * Blends two 3x3 matrices so that the rotation turns along an arc while scale, shear and mirroring
 * blend linearly. interpolateMatrix3 splits both keys into a rotation Q and an upper triangle R,
 * takes the rotations through quaternions and slerp, blends R entry by entry and multiplies the
 * results back together. If either key cannot be split, the matrices are blended entry by entry
 * instead. TraceTransform::interpolate adds the offset, a plain linear blend in double. The
 * functions share no mutable state.
 */
#include "scene/lang/trace_transform.h"

#include <algorithm>
#include <cmath>

namespace KUtils {

namespace {

// Near the ends the matrices are returned untouched, so keyed transforms hit their keys exactly.
constexpr double kEndTolerance = 9.999999974752427e-7;
// One minus kEndTolerance, so the band that returns b is as wide as the one that returns a.
constexpr double kEndComplement = 0.9999990000000025;
constexpr float kZeroFactor = 1e18f;
constexpr double kTraceThreshold = 1e-6;
constexpr float kParallelThreshold = 0.99999f;

// A vector too short to normalise, relative to its own components (this also catches squares
// that underflowed to zero).
bool isZeroVector(Vector v, float len) {
    float largest = std::max(std::fabs(v.x), std::max(std::fabs(v.y), std::fabs(v.z)));
    // Written as a negation so that a NaN length counts as zero too.
    return !(len * kZeroFactor > largest);
}

// Columns of Q and the upper triangle of R (r[row][column]) of a = Q R, Q a proper rotation.
struct QRFactors {
    Matrix q;
    // factorQR fills the upper triangle and leaves these zeros below it; interpolateMatrix3 reads
    // all nine entries.
    float r[3][3] = {};
};

// Gram-Schmidt on the columns. Returns false, with out untouched, when nothing is left of a column
// once its parts along the earlier ones are removed.
bool factorQR(const Matrix& a, QRFactors& out) {
    const Vector a0 = a.m[0], a1 = a.m[1], a2 = a.m[2];

    float len0 = length(a0);
    if (isZeroVector(a0, len0)) {
        return false;
    }
    Vector q0 = a0 * (1.0f / len0);

    float r01 = dot(q0, a1);
    // With a0 = (2, 0, 0) and a1 = (1, 3, 0), r01 is 1, w1 is (0, 3, 0) and r[1][1] becomes 3.
    Vector w1 = a1 - q0 * r01;
    float len1 = length(w1);
    if (isZeroVector(w1, len1)) {
        return false;
    }
    Vector q1 = w1 * (1.0f / len1);

    // Both projections come from a2 itself (classical Gram-Schmidt).
    float r02 = dot(q0, a2);
    float r12 = dot(q1, a2);
    Vector w2 = a2 - q0 * r02 - q1 * r12;
    float len2 = length(w2);
    if (isZeroVector(w2, len2)) {
        return false;
    }
    Vector q2 = w2 * (1.0f / len2);

    float r22 = dot(q2, a2);

    // A mirroring stays in R so that Q converts to a quaternion.
    double cx = double(a0.y) * a1.z - double(a0.z) * a1.y;
    double cy = double(a0.z) * a1.x - double(a0.x) * a1.z;
    double cz = double(a0.x) * a1.y - double(a0.y) * a1.x;
    double det = cx * a2.x + cy * a2.y + cz * a2.z;
    // For diagonal(1, 1, -1) det is -1: q2 turns from (0, 0, -1) to (0, 0, 1) and r22 from 1 to
    // -1, so the product Q R is unchanged.
    if (!(det >= 0.0)) {
        q2 = -q2;
        r22 = -r22;
    }

    out.q.m[0] = q0;
    out.q.m[1] = q1;
    out.q.m[2] = q2;
    out.r[0][0] = dot(q0, a0);
    out.r[0][1] = r01;
    out.r[0][2] = r02;
    out.r[1][1] = dot(q1, a1);
    out.r[1][2] = r12;
    out.r[2][2] = r22;
    return true;
}

} // namespace

float length(Vector v) {
    return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
}

Quaternion matrixToQuaternion(const Matrix& rotation) {
    float e[9];
    for (int i = 0; i < 9; ++i) {
        e[i] = rotation.entry(i);
    }

    Quaternion q;
    // For a rotation this sum is 4w². Near a half turn it approaches zero and dividing by its root
    // would magnify rounding, hence the branches on the largest diagonal entry.
    float trace = e[0] + e[4] + e[8] + 1.0f;
    if (double(trace) > kTraceThreshold) {
        float s = 0.5f / std::sqrt(trace);
        q.w = 0.25f / s;
        q.x = (e[7] - e[5]) * s;
        q.y = (e[2] - e[6]) * s;
        q.z = (e[3] - e[1]) * s;
    } else if (e[0] > e[4] && e[0] > e[8]) {
        // The radicand is 4x². With w near zero and x the largest component it is at least about
        // 4/3, so the division below is well conditioned.
        float r = std::sqrt(e[0] + 1.0f - e[4] - e[8]);
        q.x = 0.5f * r;
        float s = 0.5f / r;
        q.w = (e[7] - e[5]) * s;
        q.y = (e[3] + e[1]) * s;
        q.z = (e[6] + e[2]) * s;
    } else if (e[4] > e[8]) {
        float r = std::sqrt(e[4] + 1.0f - e[0] - e[8]);
        q.y = 0.5f * r;
        float s = 0.5f / r;
        q.w = (e[2] - e[6]) * s;
        q.x = (e[1] + e[3]) * s;
        q.z = (e[5] + e[7]) * s;
    } else {
        float r = std::sqrt(e[8] + 1.0f - e[0] - e[4]);
        q.z = 0.5f * r;
        float s = 0.5f / r;
        q.w = (e[3] - e[1]) * s;
        q.x = (e[6] + e[2]) * s;
        q.y = (e[5] + e[7]) * s;
    }
    return q;
}

// Expects a unit quaternion, since nothing is normalised here. Entries are built from products of
// two components, so q and -q give the same matrix.
Matrix quaternionToMatrix(Quaternion q) {
    const float x2 = q.x + q.x, y2 = q.y + q.y, z2 = q.z + q.z;
    const float xx = q.x * x2, yy = q.y * y2, zz = q.z * z2;
    const float xy = q.x * y2, xz = q.x * z2, yz = q.y * z2;
    const float wx = q.w * x2, wy = q.w * y2, wz = q.w * z2;

    Matrix out;
    out.entry(0) = 1.0f - (yy + zz);
    out.entry(1) = xy - wz;
    out.entry(2) = xz + wy;
    out.entry(3) = xy + wz;
    out.entry(4) = 1.0f - (xx + zz);
    out.entry(5) = yz - wx;
    out.entry(6) = xz - wy;
    out.entry(7) = yz + wx;
    out.entry(8) = 1.0f - (xx + yy);
    return out;
}

Quaternion Quaternion::slerp(Quaternion q1, Quaternion q2, float t) {
    if (!(t > 0.0f)) {
        return q1;
    }
    if (t >= 1.0f) {
        return q2;
    }

    float d = q1.w * q2.w + q1.x * q2.x + q1.y * q2.y + q1.z * q2.z;
    // d is the cosine of half the angle between the rotations; a negative one means the long way
    // round, so q2 is swapped for its equal of opposite sign.
    if (!(d >= 0.0f)) {
        d = -d;
        q2 = {-q2.w, -q2.x, -q2.y, -q2.z};
    }

    // This branch also takes a d that rounding has pushed above 1, for which acos would give NaN.
    if (d > kParallelThreshold) {
        // Nearly the same rotation: sin(theta) would lose all precision.
        Quaternion q{q1.w + (q2.w - q1.w) * t, q1.x + (q2.x - q1.x) * t, q1.y + (q2.y - q1.y) * t,
                     q1.z + (q2.z - q1.z) * t};
        float inv = 1.0f / std::sqrt(q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z);
        return {q.w * inv, q.x * inv, q.y * inv, q.z * inv};
    }

    float theta = std::acos(d);
    float s1 = std::sin((1.0f - t) * theta);
    float s2 = std::sin(t * theta);
    float inv = 1.0f / std::sin(theta);
    return {(q1.w * s1 + q2.w * s2) * inv, (q1.x * s1 + q2.x * s2) * inv,
            (q1.y * s1 + q2.y * s2) * inv, (q1.z * s1 + q2.z * s2) * inv};
}

Matrix interpolateMatrix3(const Matrix& a, const Matrix& b, double t) {
    // Also true for NaN and negative t, so the matrix is not extrapolated.
    if (!(t >= kEndTolerance)) {
        return a;
    }
    if (t > kEndComplement) {
        return b;
    }

    const float w0 = float(1.0 - t);
    const float w1 = float(t);

    QRFactors fa, fb;
    if (!factorQR(a, fa) || !factorQR(b, fb)) {
        // Degenerate: no rotation to extract, so blend entry by entry.
        Matrix out;
        for (int i = 0; i < 9; ++i) {
            out.entry(i) = a.entry(i) * w0 + b.entry(i) * w1;
        }
        return out;
    }

    Quaternion q = Quaternion::slerp(matrixToQuaternion(fa.q), matrixToQuaternion(fb.q), float(t));
    Matrix rot = quaternionToMatrix(q);

    float r[3][3];
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            // Mirroring blends here as well: r22 going from 1 to -1 is 0 at t = 0.5, a flat matrix
            // halfway.
            r[i][j] = fa.r[i][j] * w0 + fb.r[i][j] * w1;
        }
    }

    Matrix out;
    for (int j = 0; j < 3; ++j) {
        out.m[j] = rot.m[0] * r[0][j] + rot.m[1] * r[1][j] + rot.m[2] * r[2][j];
    }
    return out;
}

TraceTransform TraceTransform::interpolate(const TraceTransform& a, const TraceTransform& b,
                                           double t) {
    TraceTransform out;
    out.m = interpolateMatrix3(a.m, b.m, t);
    for (int i = 0; i < 3; ++i) {
        // t is not clamped here, so offsets extrapolate while the matrix stays at its end key.
        out.offset[i] = (1.0 - t) * a.offset[i] + t * b.offset[i];
    }
    return out;
}

} // namespace KUtils
