// Matrix3: a 3 x 3 float matrix stored as three column vectors, with the inverse the module's
// grid and preview code use for grid transforms.
#pragma once

namespace TRNUtils {

struct Matrix3 {
    float col[3][3]; // col[c][r]: row r of column c

    // In place, through the adjugate in double precision. A zero determinant leaves the zero
    // matrix and answers false.
    bool invert();
    // M x v.
    void apply(const float v[3], float out[3]) const;
};

} // namespace TRNUtils
