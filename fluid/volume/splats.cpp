/*
 * Spreads one value over the eight cells around a point, adding to what the grid already holds.
 * The three public functions share one template that finds corners and weights, and differ only in
 * what they add; the additions are unsynchronised, so concurrent calls must not share a grid.
 */
#include "fluid/volume/splats.h"

#include <cmath>
#include <cstdint>

namespace TrnVolume {

namespace {

template <class Add>
void splat(const int size[3], const Vector& p, Add add) {
    int i0[3];
    float f[3];
    for (int a = 0; a < 3; ++a) {
        const float c = p[a];
        // Negated so that NaN, which fails every comparison, also returns. The bound keeps the int
        // conversion and the +1 below in range.
        if (!(std::fabs(c) < 1e9f)) {
            return; // NaN or far outside: no corner can be inside
        }
        const float t = std::trunc(c);
        i0[a] = int(t);
        f[a] = c - t;
    }
    // Bits of k pick the upper corner per axis: k = 5 is upper x, lower y, upper z.
    for (int k = 0; k < 8; ++k) {
        int at[3];
        float w = 1.0f;
        bool inside = true;
        for (int a = 0; a < 3; ++a) {
            const bool upper = (k >> a) & 1;
            at[a] = i0[a] + (upper ? 1 : 0);
            w *= upper ? f[a] : 1.0f - f[a];
            inside = inside && at[a] >= 0 && at[a] < size[a];
        }
        if (inside) {
            add(at[0] + int64_t(size[0]) * (at[1] + int64_t(size[1]) * at[2]), w);
        }
    }
}

} // namespace

void splatScalar(float* grid, const int size[3], const Vector& p, float value) {
    splat(size, p, [&](int64_t i, float w) { grid[i] += w * value; });
}

void splatColor(Color* grid, const int size[3], const Vector& p, const Color& value) {
    splat(size, p, [&](int64_t i, float w) { grid[i] = grid[i] + value * w; });
}

void splatVector(Vector* grid, const int size[3], const Vector& p, const Vector& value,
                 float* weights) {
    splat(size, p, [&](int64_t i, float w) {
        grid[i] = grid[i] + value * w;
        if (weights) {
            weights[i] += w;
        }
    });
}

} // namespace TrnVolume
