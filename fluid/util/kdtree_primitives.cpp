/*
 * Builds rays with precomputed inverse directions and tests them against boxes by intersecting the
 * distance intervals of three slabs. An oriented box is handled by moving the ray into the box's
 * own frame, where the box is the cube from -1 to 1, so both kinds end in the same slab test. A
 * hit shortens the caller's ray, so later tests with that ray accept nearer hits only.
 */
#include "fluid/util/kdtree_primitives.h"

#include <cmath>
#include <utility>

namespace TRNUtils {

namespace {

// A large finite value instead of infinity: an origin lying on a slab plane then gives 0 and not
// NaN. The sign of a zero is kept.
float inverse(float d) {
    return d == 0.0f ? std::copysign(1e18f, d) : 1.0f / d;
}

// The slab test against [lo, hi] with the given origin and inverse direction.
int slab(const float* lo, const float* hi, const float* o, const float* inv, TrnKDTree::Ray& ray) {
    float tn = -INFINITY, tf = INFINITY;
    for (int k = 0; k < 3; ++k) {
        float t0 = (lo[k] - o[k]) * inv[k];
        float t1 = (hi[k] - o[k]) * inv[k];
        // A negative direction meets the high plane first. With planes -1 and 1, origin 3 and
        // direction -1, t0 = 4 and t1 = 2, swapped to 2 and 4.
        if (inv[k] < 0) {
            std::swap(t0, t1);
        }
        tn = std::fmax(tn, t0);
        tf = std::fmin(tf, t1);
    }
    if (!(tn <= tf)) {
        return 0;
    }
    float t;
    int code;
    if (tn >= ray.tmin) {
        t = tn;
        code = 1;
    } else if (tf >= ray.tmin) {
        t = tf;
        code = 2;
    } else {
        return 0;
    }
    // A hit exactly at the current maximum is refused, so of two equal hits the earlier one stays.
    if (!(t < ray.tmax)) {
        return 0;
    }
    ray.tmax = t;
    return code;
}

} // namespace

TrnKDTree::Ray makeKDRay(const KUtils::Vector& o, const KUtils::Vector& d, float tmin, float tmax) {
    return TrnKDTree::Ray{
        tmin, tmax, {o.x, o.y, o.z}, {d.x, d.y, d.z}, {inverse(d.x), inverse(d.y), inverse(d.z)}};
}

int rayBoxHit(const float* box, TrnKDTree::Ray& ray) {
    return slab(box, box + 3, ray.origin, ray.invDir, ray);
}

int rayOrientedBoxHit(const KUtils::Transform& b, TrnKDTree::Ray& ray) {
    // The inverse of the frame whose columns are a0, a1, a2.
    const KUtils::Vector& a0 = b.m.m[0];
    const KUtils::Vector& a1 = b.m.m[1];
    const KUtils::Vector& a2 = b.m.m[2];
    const double det = double(a0.x) * (double(a1.y) * a2.z - double(a2.y) * a1.z) -
                       double(a1.x) * (double(a0.y) * a2.z - double(a2.y) * a0.z) +
                       double(a2.x) * (double(a0.y) * a1.z - double(a1.y) * a0.z);
    // The negated comparison also turns away a NaN determinant, which would pass a plain "too
    // small" test.
    if (!(std::fabs(det) > 1e-30) || !std::isfinite(det)) {
        return 0;
    }
    // Rows of the inverse: (a1 x a2, a2 x a0, a0 x a1) / det.
    auto cross = [](const KUtils::Vector& u, const KUtils::Vector& v) {
        return KUtils::Vector(u.y * v.z - u.z * v.y, u.z * v.x - u.x * v.z, u.x * v.y - u.y * v.x);
    };
    const KUtils::Vector r[3] = {cross(a1, a2) * float(1.0 / det), cross(a2, a0) * float(1.0 / det),
                                 cross(a0, a1) * float(1.0 / det)};
    const KUtils::Vector rel(ray.origin[0] - b.offset.x, ray.origin[1] - b.offset.y,
                             ray.origin[2] - b.offset.z);
    // The direction is not normalised after the change of frame, so distances in the box's frame
    // equal those along the original ray and can be compared with tmin and tmax directly.
    const KUtils::Vector dir(ray.dir[0], ray.dir[1], ray.dir[2]);
    float o[3], inv[3];
    for (int k = 0; k < 3; ++k) {
        o[k] = KUtils::dot(r[k], rel);
        inv[k] = inverse(KUtils::dot(r[k], dir));
    }
    const float lo[3] = {-1, -1, -1}, hi[3] = {1, 1, 1};
    return slab(lo, hi, o, inv, ray);
}

} // namespace TRNUtils
