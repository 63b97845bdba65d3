// The renderer core's primitive boxes: a static box and a box moving linearly over the motion
// interval, with the slab test every intersection path of the core uses.
#pragma once

#include "core/trace_types.h"

#include <cmath>

namespace KUtils {

// Six floats, min x y z then max x y z; the empty box has minima 1e20 and maxima -1e20.
struct StaticBox : Box {
    StaticBox() = default;
    StaticBox(Vector lo, Vector hi) {
        for (int k = 0; k < 3; ++k) {
            min[k] = lo[k];
            max[k] = hi[k];
        }
    }
    void add(Vector p) {
        for (int k = 0; k < 3; ++k) {
            min[k] = p[k] < min[k] ? p[k] : min[k];
            max[k] = p[k] > max[k] ? p[k] : max[k];
        }
    }
    using Box::add;
    // Not inverted on any axis and with a finite extent sum: what the core accepts.
    bool isUsable() const {
        if (isEmpty()) {
            return false;
        }
        float extent = (max[0] - min[0]) + (max[1] - min[1]) + (max[2] - min[2]);
        return std::isfinite(extent);
    }
    // Two copies split at pos on axis (0-2): the first keeps max[axis] = pos, the second
    // min[axis] = pos. Answers the axis.
    int split(int axis, float pos, StaticBox& left, StaticBox& right) const {
        left = *this;
        right = *this;
        if (axis >= 0 && axis < 3) {
            left.max[axis] = pos;
            right.min[axis] = pos;
        }
        return axis;
    }
};

// A box moving linearly: the position box extrapolated to t = 0 and a velocity box, so that the
// box at t is position + t * velocity, alive over [startTime, endTime] (fractions of the motion
// interval).
struct MovingBox {
    float startTime = 0.0f;
    float endTime = 1.0f;
    StaticBox position;
    StaticBox velocity;

    StaticBox at(float t) const {
        StaticBox b;
        for (int k = 0; k < 3; ++k) {
            b.min[k] = position.min[k] + t * velocity.min[k];
            b.max[k] = position.max[k] + t * velocity.max[k];
        }
        return b;
    }
    // The boxes at start and end joined: everything the box covers while it is alive.
    StaticBox bound() const {
        StaticBox b = at(startTime);
        b.add(at(endTime));
        return b;
    }
    bool isUsable() const {
        return startTime <= endTime && position.isUsable() && !velocity.isEmpty() &&
               std::isfinite((velocity.max[0] - velocity.min[0]) +
                             (velocity.max[1] - velocity.min[1]) +
                             (velocity.max[2] - velocity.min[2]));
    }
    // Axes 0-2 split the position box, 4-6 the velocity box. Answers the axis.
    int split(int axis, float pos, MovingBox& left, MovingBox& right) const {
        left = *this;
        right = *this;
        if (axis >= 0 && axis < 3) {
            position.split(axis, pos, left.position, right.position);
        } else if (axis >= 4 && axis < 7) {
            velocity.split(axis - 4, pos, left.velocity, right.velocity);
        }
        return axis;
    }
};

// The core's slab test: with the ray's inverse direction and sign mask over [tMin, tMax], tNear
// and tFar of the box; a miss when tNear > tFar * 1.000001.
inline bool slabTest(const Box& box, const Vector& origin, const Vector& invDirection,
                     unsigned signMask, float tMin, float tMax, float& tNear, float& tFar) {
    tNear = tMin;
    tFar = tMax;
    for (int k = 0; k < 3; ++k) {
        bool negative = (signMask >> k) & 1u;
        float nearPlane = negative ? box.max[k] : box.min[k];
        float farPlane = negative ? box.min[k] : box.max[k];
        float t0 = (nearPlane - origin[k]) * invDirection[k];
        float t1 = (farPlane - origin[k]) * invDirection[k];
        // A zero product of an infinite distance (origin on the plane) stays on the safe side.
        if (std::isnan(t0)) {
            t0 = tMin;
        }
        if (std::isnan(t1)) {
            t1 = tMax;
        }
        tNear = t0 > tNear ? t0 : tNear;
        tFar = t1 < tFar ? t1 : tFar;
    }
    return !(tNear > tFar * 1.000001f);
}

} // namespace KUtils
