// Four-float, 16-byte aligned vectors of the renderer camera models (x, y, z and a fourth
// component without meaning).
#pragma once

#include "core/trace_types.h"

#include <cmath>

namespace KUtils {

struct alignas(16) Vec4 {
    float x = 0.0f, y = 0.0f, z = 0.0f, w = 0.0f;

    constexpr Vec4() = default;
    constexpr Vec4(float x_, float y_, float z_, float w_ = 0.0f) : x(x_), y(y_), z(z_), w(w_) {}
    constexpr explicit Vec4(Vector v) : x(v.x), y(v.y), z(v.z) {}
    constexpr Vector xyz() const { return {x, y, z}; }

    friend constexpr Vec4 operator+(Vec4 a, Vec4 b) {
        return {a.x + b.x, a.y + b.y, a.z + b.z, a.w + b.w};
    }
    friend constexpr Vec4 operator-(Vec4 a, Vec4 b) {
        return {a.x - b.x, a.y - b.y, a.z - b.z, a.w - b.w};
    }
    friend constexpr Vec4 operator*(Vec4 a, float s) {
        return {a.x * s, a.y * s, a.z * s, a.w * s};
    }
    friend constexpr Vec4 operator-(Vec4 a) { return {-a.x, -a.y, -a.z, -a.w}; }
};
static_assert(sizeof(Vec4) == 16 && alignof(Vec4) == 16);

constexpr float dot3(Vec4 a, Vec4 b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}
inline Vec4 cross3(Vec4 a, Vec4 b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x, 0.0f};
}
inline float length3(Vec4 a) {
    return std::sqrt(dot3(a, a));
}
// Unit length; a zero vector stays zero.
inline Vec4 normalise3(Vec4 a) {
    const float len = length3(a);
    return len > 0.0f ? a * (1.0f / len) : a;
}

} // namespace KUtils
