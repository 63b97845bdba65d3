/*
 * Inverts a column-stored 3 x 3 matrix through its cofactors and multiplies it with vectors. The
 * work runs on a double copy, so the columns can be overwritten in place.
 */
#include "fluid/util/matrix3.h"

namespace TRNUtils {

bool Matrix3::invert() {
    double a[3][3]; // a[r][c]
    for (int c = 0; c < 3; ++c) {
        for (int r = 0; r < 3; ++r) {
            a[r][c] = col[c][r];
        }
    }
    // Cofactors: cof[r][c] of element (r, c).
    double cof[3][3];
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            // Cyclic indices give the cofactor its sign without a separate factor: for (0, 1) the
            // result is a12 a20 - a10 a22, the negated minor.
            const int r0 = (r + 1) % 3, r1 = (r + 2) % 3, c0 = (c + 1) % 3, c1 = (c + 2) % 3;
            cof[r][c] = a[r0][c0] * a[r1][c1] - a[r0][c1] * a[r1][c0];
        }
    }
    const double det = a[0][0] * cof[0][0] + a[0][1] * cof[0][1] + a[0][2] * cof[0][2];
    if (det == 0.0) {
        for (auto& c : col) {
            c[0] = c[1] = c[2] = 0.0f;
        }
        return false;
    }
    // The inverse is the adjugate (the transposed cofactors) over the determinant.
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            col[c][r] = float(cof[c][r] / det);
        }
    }
    return true;
}

// out must not overlap v, since out[0] is written before v[0] is read for the next row.
void Matrix3::apply(const float v[3], float out[3]) const {
    for (int r = 0; r < 3; ++r) {
        out[r] = col[0][r] * v[0] + col[1][r] * v[1] + col[2][r] * v[2];
    }
}

} // namespace TRNUtils
