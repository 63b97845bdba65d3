/*
 * Computes the determinant and the inverse of a grid transform whose axes are matrix rows. The
 * work is done in double and narrowed to float at the end, and a transform without a usable
 * inverse is reported by a false return.
 */
#include "fluid/volume/volume_types.h"

namespace TrnVolume {

double determinant(const GridTM& m) {
    const double a[3][3] = {{m.axis[0].x, m.axis[0].y, m.axis[0].z},
                            {m.axis[1].x, m.axis[1].y, m.axis[1].z},
                            {m.axis[2].x, m.axis[2].y, m.axis[2].z}};
    return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
           a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
           a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
}

// On failure out keeps its earlier value. The result is built in a local, so m and out may be the
// same object.
bool invertGridTM(const GridTM& m, GridTM& out) {
    const double det = determinant(m);
    if (det == 0.0 || !std::isfinite(det)) {
        return false;
    }
    const double inv = 1.0 / det;
    if (!std::isfinite(inv)) {
        return false;
    }
    const double a[3][3] = {{m.axis[0].x, m.axis[0].y, m.axis[0].z},
                            {m.axis[1].x, m.axis[1].y, m.axis[1].z},
                            {m.axis[2].x, m.axis[2].y, m.axis[2].z}};
    // Adjugate (transposed cofactors) divided by the determinant.
    double r[3][3];
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            // The cyclic indices carry the cofactor signs, so no alternating factor is needed;
            // taking rows from j and columns from i does the transposing.
            const int i1 = (j + 1) % 3, i2 = (j + 2) % 3;
            const int j1 = (i + 1) % 3, j2 = (i + 2) % 3;
            r[i][j] = (a[i1][j1] * a[i2][j2] - a[i1][j2] * a[i2][j1]) * inv;
        }
    }
    GridTM result;
    for (int i = 0; i < 3; ++i) {
        result.axis[i] = {float(r[i][0]), float(r[i][1]), float(r[i][2])};
    }
    // p = (p' - t) M^-1: translation -t M^-1.
    const double tx = m.t.x, ty = m.t.y, tz = m.t.z;
    result.t = {float(-(tx * r[0][0] + ty * r[1][0] + tz * r[2][0])),
                float(-(tx * r[0][1] + ty * r[1][1] + tz * r[2][1])),
                float(-(tx * r[0][2] + ty * r[1][2] + tz * r[2][2]))};
    // A finite double can still overflow on narrowing: axes scaled by 1e-39 invert to 1e39, above
    // the float limit.
    for (int i = 0; i < 12; ++i) {
        if (!std::isfinite(result.floats()[i])) {
            return false;
        }
    }
    out = result;
    return true;
}

} // namespace TrnVolume
