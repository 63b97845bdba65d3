/*
 * Turns a viewing direction into an image position, by the angle from forward for the sphere and
 * by separate horizontal and vertical angles for the cylinder. Each init stores the size, the
 * fields of view and a frame whose rows are right, up and forward, with its inverse. map uses that
 * inverse to split the direction into parts along those vectors, so init must come before the
 * first map.
 */
#include "fluid/mesher/camera/screen_approximator.h"

#include <algorithm>
#include <cmath>

using KUtils::Vector;

namespace {

int atLeastOne(int32_t v) {
    return v < 1 ? 1 : v;
}

Vector unitOrZero(Vector v) {
    const float len = KUtils::length(v);
    return len > 0.0f ? v * (1.0f / len) : v;
}

// acos of a clamped ratio; a zero denominator uses the numerator itself.
double signedAngle(double num, double den, bool negate) {
    const double r = den != 0.0 ? num / den : num;
    // Rounding can push the ratio just past 1, where acos would give NaN.
    const double a = std::acos(std::clamp(r, -1.0, 1.0));
    return negate ? -a : a;
}

} // namespace

MapToScreenApproximator::~MapToScreenApproximator() = default;

void MapToScreenApproximatorSphere::init(int32_t w, int32_t h, float fovH, float fovV, Vector fwd,
                                         Vector upv, Vector rightv) {
    width = atLeastOne(w);
    height = atLeastOne(h);
    fovHorizontal = fovH;
    fovVertical = fovV;
    forward = fwd;
    up = upv;
    right = rightv;
    frame.row[0] = rightv;
    frame.row[1] = upv;
    frame.row[2] = fwd;
    frameInverse = KUtils::inverse(frame);
}

void MapToScreenApproximatorSphere::map(const Vector& direction, float& x, float& y) const {
    const Vector c = unitOrZero(frameInverse.apply(direction));
    const float len = KUtils::length(c);
    const float theta = std::acos(std::clamp(c.z / len, -1.0f, 1.0f));
    const float rho = std::sqrt(c.x * c.x + c.y * c.y);
    const float hw = float(width) * 0.5f, hh = float(height) * 0.5f;
    float bx = 0.0f, by = 0.0f;
    // Near the axis c.x / rho has no meaning, so the centre is returned. Elsewhere the offset
    // grows with theta: at a width of 100 and a field of view of pi, a direction along right gives
    // (2 / pi) * (pi / 2) * 50 = 50, the right border.
    if (rho >= 1e-4f) {
        bx = (2.0f / fovHorizontal) * theta * (c.x / rho) * hw;
        by = (2.0f / fovVertical) * theta * (c.y / rho) * hh;
    }
    x = hw + bx;
    y = hh - by;
}

void MapToScreenApproximatorCylinder::init(int32_t w, int32_t h, float fovH, float fovV, Vector fwd,
                                           Vector upv, Vector rightv, bool ortho) {
    width = atLeastOne(w);
    height = atLeastOne(h);
    fovHorizontal = fovH;
    fovVertical = fovV;
    orthographic = ortho;
    forward = fwd;
    up = upv;
    right = rightv;
    frame.row[0] = rightv;
    frame.row[1] = upv;
    frame.row[2] = fwd;
    frameInverse = KUtils::inverse(frame);
}

void MapToScreenApproximatorCylinder::map(const Vector& direction, float& x, float& y) const {
    const Vector c = unitOrZero(frameInverse.apply(direction));
    const double u = c.x, v = c.y, w = c.z;
    const double alpha = signedAngle(w, std::sqrt(v * v + w * w), v < 0.0);
    const double beta = signedAngle(w, std::sqrt(u * u + w * w), u < 0.0);
    const double bx = double(width) * beta / double(fovHorizontal);
    const double by =
        orthographic ? v * double(height) / double(fovVertical) : std::tan(alpha) * double(height);
    // The halves are integer divisions: a width of 101 centres at 50, where the sphere uses 50.5.
    x = float(double(width / 2) + bx);
    y = float(double(height / 2) - by);
}
