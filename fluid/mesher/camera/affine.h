// The mesher's small linear algebra: three-float vector helpers, the host's 3x4 row matrix
// (cameras, node transforms), the column transform of the mesher parameters and a 3x3 row
// matrix. The row matrix maps p to p.x*row0 + p.y*row1 + p.z*row2 + row3; the column transform
// maps p to c0*p.x + c1*p.y + c2*p.z + t. Both hold the same twelve numbers in the same order,
// so the conversions copy; they are two types so that a caller never reads one convention as
// the other by hand.
#pragma once

#include "core/trace_types.h"

#include <cmath>

namespace KUtils {

inline Vector cross(Vector a, Vector b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
inline float length(Vector a) {
    return std::sqrt(dot(a, a));
}
inline float largestAbsComponent(Vector a) {
    return std::fmax(std::fabs(a.x), std::fmax(std::fabs(a.y), std::fabs(a.z)));
}
// Unit length, except a vector whose largest component is not below 1e18 times its length
// (a zero vector, or one whose length does not compute), which is left unchanged.
inline Vector normaliseOrKeep(Vector a) {
    const float len = length(a);
    if (!(largestAbsComponent(a) < 1e18f * len)) {
        return a;
    }
    return a * (1.0f / len);
}
// The index of the largest absolute component; ties go to the lower index.
inline int largestAxis(Vector a) {
    const float x = std::fabs(a.x), y = std::fabs(a.y), z = std::fabs(a.z);
    int axis = 0;
    float best = x;
    if (y > best) {
        axis = 1;
        best = y;
    }
    if (z > best) {
        axis = 2;
    }
    return axis;
}

// The host's 3x4 row matrix.
struct RowMatrix34 {
    Vector row[4] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 0}};

    static RowMatrix34 identity() { return {}; }
    Vector point(Vector p) const { return row[0] * p.x + row[1] * p.y + row[2] * p.z + row[3]; }
    Vector direction(Vector d) const { return row[0] * d.x + row[1] * d.y + row[2] * d.z; }
    friend bool operator==(const RowMatrix34& a, const RowMatrix34& b) {
        for (int i = 0; i < 4; ++i) {
            if (!(a.row[i] == b.row[i])) {
                return false;
            }
        }
        return true;
    }
};

// The mesher parameters' transform: three columns and a translation.
struct ColumnTransform {
    Vector c[3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    Vector t = {0, 0, 0};

    static ColumnTransform identity() { return {}; }
    Vector point(Vector p) const { return c[0] * p.x + c[1] * p.y + c[2] * p.z + t; }
    Vector direction(Vector d) const { return c[0] * d.x + c[1] * d.y + c[2] * d.z; }
};

inline ColumnTransform toColumns(const RowMatrix34& m) {
    ColumnTransform r;
    r.c[0] = m.row[0];
    r.c[1] = m.row[1];
    r.c[2] = m.row[2];
    r.t = m.row[3];
    return r;
}
inline RowMatrix34 toRows(const ColumnTransform& m) {
    RowMatrix34 r;
    r.row[0] = m.c[0];
    r.row[1] = m.c[1];
    r.row[2] = m.c[2];
    r.row[3] = m.t;
    return r;
}
// The host's float[12] (three rows, then the translation).
inline RowMatrix34 rowsFromFloats(const float m[12]) {
    RowMatrix34 r;
    for (int i = 0; i < 4; ++i) {
        r.row[i] = {m[3 * i], m[3 * i + 1], m[3 * i + 2]};
    }
    return r;
}

// The determinant of the 3x3 part, in double precision.
double determinant(const RowMatrix34& m);
// The affine inverse: the 3x3 part by cofactors divided by the determinant (double precision),
// the translation -row3 through it. A singular matrix gives infinite or invalid entries.
RowMatrix34 inverse(const RowMatrix34& m);
ColumnTransform inverse(const ColumnTransform& m);
// a, then b: the rows of a rotated by b, its translation mapped as a point.
RowMatrix34 followedBy(const RowMatrix34& a, const RowMatrix34& b);
ColumnTransform followedBy(const ColumnTransform& a, const RowMatrix34& b);

// A 3x3 row matrix: v maps to v.x*row0 + v.y*row1 + v.z*row2.
struct Mat3 {
    Vector row[3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    Vector apply(Vector v) const { return row[0] * v.x + row[1] * v.y + row[2] * v.z; }
};
// The inverse by cofactors divided by the determinant, in double precision.
Mat3 inverse(const Mat3& m);

} // namespace KUtils
