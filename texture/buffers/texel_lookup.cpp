/*
 * Blends blocks of four-float colours into one colour, and settles the interpolation kind and mip
 * level of a lookup. The cubic and quadratic blends reduce each row first and then combine the
 * rows; the bilinear one weights its four texels at once. The one lasting state is the environment
 * override, which getTexFiltering keeps from its first call on.
 */
#include "texture/buffers/texel_lookup.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace KUtils {

namespace {

// Weight of a texel t away, t in [0, 1]: 1 at 0, 9/16 at 0.5, 0 at 1.
inline float nearWeight(float t) {
    return (1.5f * t - 2.5f) * t * t + 1.0f;
}
// Weight of a texel 1 + t away: 0 at both ends and -1/16 at t = 0.5, which lets results overshoot.
inline float farWeight(float t) {
    const float d = 1.0f + t;
    return ((-0.5f * d + 2.5f) * d - 4.0f) * d + 2.0f;
}

struct Override {
    bool set = false;
    int kind = 0;
};

Override readOverride() {
    Override o;
    if (const char* value = std::getenv("KOVA_TEX_FILTERING")) {
        o.set = true;
        o.kind = !std::strcmp(value, "1") ? 1 : !std::strcmp(value, "2") ? 2 : 0;
    }
    return o;
}

} // namespace

float* cubicInterpolate4x4(float* out, float fx, float fy, const float* block) {
    const float wx[4] = {farWeight(fx), nearWeight(fx), nearWeight(1.0f - fx),
                         farWeight(1.0f - fx)};
    const float wy[4] = {farWeight(fy), nearWeight(fy), nearWeight(1.0f - fy),
                         farWeight(1.0f - fy)};
    float sum[4] = {0, 0, 0, 0};
    for (int r = 0; r < 4; ++r) {
        float row[4] = {0, 0, 0, 0};
        for (int c = 0; c < 4; ++c) {
            const float* t = block + 4 * (4 * r + c);
            for (int l = 0; l < 4; ++l) {
                row[l] += wx[c] * t[l];
            }
        }
        for (int l = 0; l < 4; ++l) {
            sum[l] += wy[r] * row[l];
        }
    }
    std::memcpy(out, sum, sizeof sum);
    return out;
}

float* bilinearInterpolate2x2(float* out, float fx, float fy, const float* b) {
    const float w0 = (1.0f - fx) * (1.0f - fy), w1 = fx * (1.0f - fy);
    const float w2 = (1.0f - fx) * fy, w3 = fx * fy;
    for (int l = 0; l < 4; ++l) {
        out[l] = w0 * b[l] + w1 * b[4 + l] + w2 * b[8 + l] + w3 * b[12 + l];
    }
    return out;
}

float* quadraticInterpolate3x3(float* out, float gx, float gy, const float* b) {
    const float gx2 = gx * gx, gy2 = gy * gy;
    float d[3][4];
    for (int r = 0; r < 3; ++r) {
        const float* c0 = b + 4 * (3 * r);
        const float* c1 = c0 + 4;
        const float* c2 = c0 + 8;
        for (int l = 0; l < 4; ++l) {
            // At gx = 0.5 this weights the columns 1/8, 3/4, 1/8.
            d[r][l] = (c0[l] + c1[l]) * 0.5f + gx * (c1[l] - c0[l]) +
                      gx2 * ((c0[l] + c2[l]) * 0.5f - c1[l]);
        }
    }
    for (int l = 0; l < 4; ++l) {
        out[l] = (d[0][l] + d[1][l]) * 0.5f + gy * (d[1][l] - d[0][l]) +
                 gy2 * ((d[0][l] + d[2][l]) * 0.5f - d[1][l]);
    }
    return out;
}

int getTexFiltering(int kind) {
    static const Override forced = readOverride();
    return forced.set ? forced.kind : kind;
}

float trilinearLevel(int width, int height, int levels, TexUV footprint) {
    const float d = std::sqrt((float(width) * footprint.u) * (float(height) * footprint.v));
    // Written as a negation so that NaN takes this branch too.
    if (!(d >= 1e-8f)) {
        return 0.0f;
    }
    // The factor is 1 / ln 2, so d = 8 gives 3 - 0.5 = 2.5.
    const float level = std::log(d) * 1.442695f - 0.5f;
    if (!(level > 0.0f)) {
        return 0.0f;
    }
    if (level >= float(levels)) {
        return float(levels - 1);
    }
    return level;
}

} // namespace KUtils
