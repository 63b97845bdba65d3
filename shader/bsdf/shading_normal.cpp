/*
 * Bends a shading normal back until the mirrored view clears the base surface, normalising with a
 * guard against zero length.
 */
#include "shader/bsdf/shading_normal.h"

#include <algorithm>
#include <cmath>

namespace KUtils {

Vector safeNormalise(const Vector& v) {
    const float len = std::sqrt(dot(v, v));
    const float largest = std::max({std::fabs(v.x), std::fabs(v.y), std::fabs(v.z)});
    return largest >= 1e18f * len ? v : v * (1.0f / len);
}

Vector correctShadingNormal(const KovaContext& ctx, const Vector& n, const Vector& b) {
    const Vector v = ctx.rayDir;
    const Vector r = v - n * (2.0f * dot(n, v));
    if (!(dot(v, b) * dot(r, b) > -0.0f)) {
        return n;
    }
    const Vector n1 = ctx.backSide ? -n : n;
    const Vector d = r - n1;
    const float db = dot(d, b);
    if (std::fabs(db) <= 1e-6f) {
        return n;
    }
    // Stops 95 % of the way down from n1 to the surface. If n1 stands 0.8 above it, w keeps a
    // height of 0.04 before normalising.
    const float t = std::min(-0.95f * dot(n1, b) / db, 1.0f);
    const Vector w = safeNormalise(n1 + d * t);
    const Vector out = safeNormalise(w - v);
    return ctx.backSide ? -out : out;
}

} // namespace KUtils
