/*
 * Finds the first accepted place where a ray crosses the level surfLevel of the surface source
 * inside the grid box. intersectIsosurface clips the ray to the box, marches it in equal steps and
 * passes the step whose ends lie on different sides to refineIsosurfaceHit, which narrows it down
 * and derives the normal. The ray is changed in place, even on a miss, and on a hit its tmax holds
 * the distance. In acceptMask, 0x2 accepts ways in (value rising above the level) and 0x1 ways
 * out.
 */
#include "fluid/volume/volume_shader.h"

#include <cmath>

namespace TrnVolume {

namespace {

// A march of more samples than this along one ray takes a longer step instead: a tiny step
// must not stall a render thread.
constexpr double kMostIsoSteps = 1e7;

} // namespace

float VolumeShader::surfaceValueAt(const GridRay& ray, double t, float time) const {
    SampleResult r;
    const Vector p{float(ray.origin[0] + t * ray.dir[0]), float(ray.origin[1] + t * ray.dir[1]),
                   float(ray.origin[2] + t * ray.dir[2])};
    sample(p, r, kReqSurface, nullptr, time, -1);
    return r.values[3];
}

// Expects a and b to be the values at ray.tmin and ray.tmax.
float VolumeShader::refineIsosurfaceHit(GridRay& ray, float a, float b, float* normal,
                                        float time) const {
    const float L = params.surfLevel;
    float g = ray.tmin;
    // True when both ends lie on one side of the level, so there is nothing to narrow and the
    // nearer end is taken: a = 1, b = 3, L = 0 gives tmin.
    if ((L > a) != (b > L)) {
        g = std::fabs(L - a) < std::fabs(L - b) ? ray.tmin : ray.tmax;
    } else {
        float e = ray.tmin, h = a;
        float f = ray.tmax, l = b;
        const float tolerance = std::fabs(b - a) * 1e-6f;
        bool falsePosition = true;
        // Equal end values would divide by zero below, so they end the search.
        for (int i = 0; i < 20 && h != l; ++i) {
            const float m = falsePosition ? (L - h) / (l - h) : 0.5f;
            g = e + (f - e) * m;
            const float r = surfaceValueAt(ray, g, time);
            if (std::fabs(r - L) < tolerance) {
                break;
            }
            // If the source were linear here, the value would lie as far along the bracket as the
            // point does. When it is off by 30% or more of the distance to the nearer end, the
            // next step halves the bracket instead. This must use h and l before they are
            // replaced.
            falsePosition = std::fabs((r - h) / (l - h) - m) < 0.3f * std::fmin(m, 1.0f - m);
            if ((r > L) == (b > a)) {
                f = g;
                l = r;
            } else {
                e = g;
                h = r;
            }
        }
    }
    ray.tmax = g;
    if (normal) {
        const Vector p = ray.at(g);
        float grad[3];
        gradientAt(grad, p, nullptr, kSlotSurface, time);
        const Vector G{grad[0], grad[1], grad[2]};
        const float len = length(G);
        Vector n;
        // A zero or non-finite gradient cannot be normalised, so the ray direction serves instead.
        if (len > 0.0f && std::isfinite(len)) {
            n = G * (-1.0f / len);
        } else {
            const Vector d{ray.dir[0], ray.dir[1], ray.dir[2]};
            n = b > a ? d : -d;
        }
        normal[0] = n.x;
        normal[1] = n.y;
        normal[2] = n.z;
    }
    return g;
}

bool VolumeShader::intersectIsosurface(GridRay& ray, float* normal, uint32_t acceptMask, float step,
                                       float time, int* startSide) const {
    // Written as a negation so that a NaN step is refused too.
    if (!(step > 0.0f)) {
        return false;
    }
    Vector lo, hi;
    box(lo, hi);
    int entryAxis = -1, exitAxis = -1;
    for (int a = 0; a < 3; ++a) {
        const bool negative = (ray.signMask >> a) & 1u;
        const float entryPlane = negative ? hi[a] : lo[a];
        const float exitPlane = negative ? lo[a] : hi[a];
        const float entry = (entryPlane - ray.origin[a]) * ray.invDir[a];
        const float exit = (exitPlane - ray.origin[a]) * ray.invDir[a];
        // The axis is set only when a box plane shortens the ray, so entryAxis stays -1 for a ray
        // that starts inside the box.
        if (entry > ray.tmin) {
            ray.tmin = entry;
            entryAxis = a;
        }
        if (exit < ray.tmax) {
            ray.tmax = exit;
            exitAxis = a;
        }
        if (!(ray.tmin < ray.tmax)) {
            return false;
        }
    }
    const float L = params.surfLevel;
    const Vector dir{ray.dir[0], ray.dir[1], ray.dir[2]};
    auto orient = [&]() {
        if (!normal) {
            return;
        }
        Vector n{normal[0], normal[1], normal[2]};
        const float F = dot(dir, n);
        if ((!(acceptMask & 0x2) && F < 0.0f) || (!(acceptMask & 0x1) && F > 0.0f)) {
            // Mirrors the normal so that its dot product with dir goes from F to -F; dir need not
            // have unit length, hence the division.
            n = n - dir * (2.0f * F / dot(dir, dir));
            normal[0] = n.x;
            normal[1] = n.y;
            normal[2] = n.z;
        }
    };
    auto axisNormal = [&](int axis, float sign) {
        if (normal) {
            normal[0] = normal[1] = normal[2] = 0.0f;
            normal[axis] = sign;
        }
    };
    const double t0 = ray.tmin;
    const double t1 = ray.tmax;
    float value = surfaceValueAt(ray, t0, time);
    bool inside = value > L;
    if (startSide) {
        *startSide = inside ? 1 : 0;
    }
    // The ray enters the box where the value is already above the level, so the box face itself is
    // the hit.
    if (entryAxis >= 0 && inside && (acceptMask & 0x2)) {
        axisNormal(entryAxis, ray.dir[entryAxis] <= 0.0f ? 1.0f : -1.0f);
        ray.tmax = ray.tmin;
        return true;
    }
    double dt = step;
    if ((t1 - t0) / dt > kMostIsoSteps) {
        dt = (t1 - t0) / kMostIsoSteps;
    }
    const double n = std::floor((t1 - t0) / dt);
    double previous = t0;
    for (double k = 1.0; k <= n; k += 1.0) {
        // Computed from k rather than summed, so rounding errors do not build up over millions of
        // steps.
        const double s = t0 + k * dt;
        if (s > t1) {
            break;
        }
        const float v = surfaceValueAt(ray, s, time);
        const bool now = v > L;
        if (now != inside) {
            const uint32_t bit = now ? 0x2u : 0x1u;
            if (acceptMask & bit) {
                ray.tmin = float(previous);
                ray.tmax = float(s);
                refineIsosurfaceHit(ray, value, v, normal, time);
                orient();
                return true;
            }
            // A crossing that is not accepted still changes sides, so the march can find the next
            // one.
            inside = now;
            if (k == 1.0 && startSide) {
                *startSide = inside ? 1 : 0;
            }
        }
        value = v;
        previous = s;
    }
    // The steps rarely end exactly at t1: a length of 10 with dt = 3 leaves the stretch from 9 to
    // 10 to check.
    const float end = surfaceValueAt(ray, t1, time);
    const bool atEnd = end > L;
    if (atEnd != inside && (acceptMask & (atEnd ? 0x2u : 0x1u))) {
        ray.tmin = float(t0 + n * dt);
        ray.tmax = float(t1);
        refineIsosurfaceHit(ray, value, end, normal, time);
        orient();
        return true;
    }
    // Still inside where the ray leaves the box: the exit face is the hit, and tmax already holds
    // its distance. If the ray ended before that face, exitAxis is -1 and nothing is hit.
    if (exitAxis >= 0 && inside && (acceptMask & 0x1)) {
        axisNormal(exitAxis, ray.dir[exitAxis] > 0.0f ? 1.0f : -1.0f);
        return true;
    }
    return false;
}

} // namespace TrnVolume
