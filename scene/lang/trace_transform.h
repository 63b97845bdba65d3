// The blending of two transforms, over the value types of core/trace_types.h.
#pragma once

#include "core/trace_types.h"

#include <cstdint>

namespace KUtils {

float length(Vector v);

struct Quaternion {
    float w = 1.0f;
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;

    // Along the shorter arc: q and -q (the same rotation) blend without turning.
    static Quaternion slerp(Quaternion q1, Quaternion q2, float t);

    friend constexpr bool operator==(Quaternion a, Quaternion b) = default;
};

// The conversions read the nine entries in storage order as a row-major rotation; they are
// each other's inverse, which is all the interpolation relies on.
Quaternion matrixToQuaternion(const Matrix& rotation);
Matrix quaternionToMatrix(Quaternion q);

Matrix interpolateMatrix3(const Matrix& a, const Matrix& b, double t);

} // namespace KUtils
