/*
 * Inverts and chains the mesher's affine transforms. The 3x3 inverses run in double precision
 * through one shared cofactor routine and are rounded to float only when stored. The column
 * overloads turn their argument into rows, use the row code and turn the result back, so the
 * arithmetic exists once.
 */
#include "fluid/mesher/camera/affine.h"

namespace KUtils {

namespace {

struct D3 {
    double m[3][3];
};

D3 widen(const Vector r[3]) {
    D3 d;
    for (int i = 0; i < 3; ++i) {
        d.m[i][0] = r[i].x;
        d.m[i][1] = r[i].y;
        d.m[i][2] = r[i].z;
    }
    return d;
}

double det(const D3& a) {
    const auto& m = a.m;
    return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
           m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
           m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

// The rows of the inverse, by cofactors.
void invert(const Vector in[3], Vector out[3]) {
    // The copy also lets in and out be the same array.
    const D3 a = widen(in);
    const auto& m = a.m;
    const double d = det(a);
    const double inv = 1.0 / d;
    double r[3][3];
    r[0][0] = (m[1][1] * m[2][2] - m[1][2] * m[2][1]) * inv;
    r[0][1] = (m[0][2] * m[2][1] - m[0][1] * m[2][2]) * inv;
    r[0][2] = (m[0][1] * m[1][2] - m[0][2] * m[1][1]) * inv;
    r[1][0] = (m[1][2] * m[2][0] - m[1][0] * m[2][2]) * inv;
    r[1][1] = (m[0][0] * m[2][2] - m[0][2] * m[2][0]) * inv;
    r[1][2] = (m[0][2] * m[1][0] - m[0][0] * m[1][2]) * inv;
    r[2][0] = (m[1][0] * m[2][1] - m[1][1] * m[2][0]) * inv;
    r[2][1] = (m[0][1] * m[2][0] - m[0][0] * m[2][1]) * inv;
    r[2][2] = (m[0][0] * m[1][1] - m[0][1] * m[1][0]) * inv;
    for (int i = 0; i < 3; ++i) {
        out[i] = {float(r[i][0]), float(r[i][1]), float(r[i][2])};
    }
}

} // namespace

double determinant(const RowMatrix34& m) {
    return det(widen(m.row));
}

RowMatrix34 inverse(const RowMatrix34& m) {
    RowMatrix34 r;
    invert(m.row, r.row);
    // Runs after invert because it uses the inverted rows. With a scale of 2 and a translation of
    // (4, 0, 0), x = 1 maps to 6; the inverse row3 is -(4 * 0.5) = -2, and 6 * 0.5 - 2 gives 1
    // again.
    r.row[3] = -r.direction(m.row[3]);
    return r;
}

ColumnTransform inverse(const ColumnTransform& m) {
    return toColumns(inverse(toRows(m)));
}

RowMatrix34 followedBy(const RowMatrix34& a, const RowMatrix34& b) {
    RowMatrix34 r;
    for (int i = 0; i < 3; ++i) {
        r.row[i] = b.direction(a.row[i]);
    }
    r.row[3] = b.point(a.row[3]);
    return r;
}

ColumnTransform followedBy(const ColumnTransform& a, const RowMatrix34& b) {
    return toColumns(followedBy(toRows(a), b));
}

Mat3 inverse(const Mat3& m) {
    Mat3 r;
    invert(m.row, r.row);
    return r;
}

} // namespace KUtils
