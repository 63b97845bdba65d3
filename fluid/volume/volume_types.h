// Value types of the volume shading core: the renderer's vectors and colours with the few
// operations the shading needs, and the 3x4 grid transform.
#pragma once

#include "core/trace_types.h"

#include <cmath>

namespace TrnVolume {

using KUtils::AColor;
using KUtils::Color;
using KUtils::Vector;

inline Vector operator*(float s, const Vector& a) {
    return a * s;
}
inline Vector cross(const Vector& a, const Vector& b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
inline float length(const Vector& a) {
    return std::sqrt(KUtils::dot(a, a));
}
using KUtils::dot;

inline Color operator*(const Color& a, const Color& b) {
    return {a.r * b.r, a.g * b.g, a.b * b.b};
}
inline Color operator*(const Color& a, float s) {
    return {a.r * s, a.g * s, a.b * s};
}
inline Color operator+(const Color& a, const Color& b) {
    return {a.r + b.r, a.g + b.g, a.b + b.b};
}
inline float& component(Color& c, int i) {
    return i == 0 ? c.r : (i == 1 ? c.g : c.b);
}
inline float component(const Color& c, int i) {
    return i == 0 ? c.r : (i == 1 ? c.g : c.b);
}
inline Color rgbOf(const AColor& c) {
    return {c.r, c.g, c.b};
}

// A 3x4 transform: three axis vectors, then a translation. It maps p to
// p.x * axis[0] + p.y * axis[1] + p.z * axis[2] + t (row vectors: p' = p M + t with the axes as
// the rows of M). In memory the twelve floats are a1, a2, a3, t.
struct GridTM {
    Vector axis[3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    Vector t;

    static GridTM identity() { return GridTM{}; }

    Vector apply(const Vector& p) const {
        return p.x * axis[0] + p.y * axis[1] + p.z * axis[2] + t;
    }
    // The 3x3 part alone (directions).
    Vector applyVector(const Vector& d) const {
        return d.x * axis[0] + d.y * axis[1] + d.z * axis[2];
    }

    float* floats() { return &axis[0].x; }
    const float* floats() const { return &axis[0].x; }
};

// (1 - t) a + t b, element by element.
inline GridTM lerpGridTM(const GridTM& a, const GridTM& b, float t) {
    GridTM r;
    const float* x = a.floats();
    const float* y = b.floats();
    float* out = r.floats();
    for (int i = 0; i < 12; ++i) {
        out[i] = (1.0f - t) * x[i] + t * y[i];
    }
    return r;
}

// outer after inner: p -> outer(inner(p)).
inline GridTM composeGridTM(const GridTM& outer, const GridTM& inner) {
    GridTM r;
    for (int k = 0; k < 3; ++k) {
        r.axis[k] = outer.applyVector(inner.axis[k]);
    }
    r.t = outer.apply(inner.t);
    return r;
}

// A 3x3 matrix as three vectors (the rows of a GridTM's 3x3 part, or the cofactor vectors of a
// normal transform).
struct Matrix3 {
    Vector row[3];
};

// The inverse of m by the adjugate, with the determinant and its reciprocal in double. False
// (and out untouched) when the determinant is zero or not finite.
bool invertGridTM(const GridTM& m, GridTM& out);

// The determinant of m's 3x3 part in double: (a1 x a2) . a3.
double determinant(const GridTM& m);

} // namespace TrnVolume
