// The pieces of the interpolating lookups: the index rule of a texel block along one axis,
// the three weightings of a block, the interpolation override of the environment, and the
// level a trilinear lookup samples.
#pragma once

#include "texture/buffers/bmp_float_buf.h"

#include <cstdint>

namespace KUtils {

// k texel indices from first along an axis of n texels: (first + j) mod n with the
// non-negative remainder when wrapping, else clamped into [0, n - 1].
inline void texelIndexList(int first, int k, int n, int wrap, int* list) {
    if (wrap) {
        int s = first % n;
        if (s < 0) {
            s += n;
        }
        for (int j = 0; j < k; ++j) {
            list[j] = s;
            s = s + 1 == n ? 0 : s + 1;
        }
    } else {
        for (int j = 0; j < k; ++j) {
            const int v = first + j;
            list[j] = v < 0 ? 0 : v >= n ? n - 1 : v;
        }
    }
}

// Catmull-Rom weighting of a 4 x 4 block (row-major colours) at fractions fx, fy; answers out.
float* cubicInterpolate4x4(float* out, float fx, float fy, const float* block);
// Bilinear weighting of a 2 x 2 block.
float* bilinearInterpolate2x2(float* out, float fx, float fy, const float* block);
// Quadratic B-spline weighting of a 3 x 3 block at fractions gx, gy.
float* quadraticInterpolate3x3(float* out, float gx, float gy, const float* block);

// The interpolation kind lookups use: the one KOVA_TEX_FILTERING forces ("1" bicubic, "2"
// quadratic, any other value bilinear) when it is set, else kind. The variable is read once
// per process.
int getTexFiltering(int kind);

// The mip level a trilinear lookup with this footprint (in texture units) samples on a
// buffer of width x height with levels levels: 0 for a footprint below a texel (or NaN), the
// last level for one of it or more, else the fractional level log2(d) - 0.5, d the side of a
// square of the footprint's area in texels.
float trilinearLevel(int width, int height, int levels, TexUV footprint);

// The colour of a lookup on an in-memory buffer without an image (alpha the float nearest to
// -1e18).
inline TexColor noImageColor() {
    TexColor c;
    c[3] = -1e18f;
    return c;
}

} // namespace KUtils
