// Small value types shared with the renderer core: vectors, colours, matrices and transforms.
//
// A matrix is three column vectors; a transform maps p to m0*p.x + m1*p.y + m2*p.z + offset.
// Matrix entries are floats, the transform's offset doubles.
#pragma once

#include <cstdint>

namespace KUtils {

struct Vector {
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;

    constexpr Vector() = default;
    constexpr Vector(float x_, float y_, float z_) : x(x_), y(y_), z(z_) {}

    float& operator[](int i) { return i == 0 ? x : (i == 1 ? y : z); }
    float operator[](int i) const { return i == 0 ? x : (i == 1 ? y : z); }

    friend constexpr Vector operator+(Vector a, Vector b) {
        return {a.x + b.x, a.y + b.y, a.z + b.z};
    }
    friend constexpr Vector operator-(Vector a, Vector b) {
        return {a.x - b.x, a.y - b.y, a.z - b.z};
    }
    friend constexpr Vector operator*(Vector a, float s) { return {a.x * s, a.y * s, a.z * s}; }
    friend constexpr Vector operator-(Vector a) { return {-a.x, -a.y, -a.z}; }
    friend constexpr bool operator==(Vector a, Vector b) = default;
};

constexpr float dot(Vector a, Vector b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}

struct Color {
    float r = 0.0f;
    float g = 0.0f;
    float b = 0.0f;

    friend constexpr bool operator==(Color a, Color b) = default;
};

struct AColor {
    float r = 0.0f;
    float g = 0.0f;
    float b = 0.0f;
    float a = 0.0f;

    friend constexpr bool operator==(AColor a, AColor b) = default;
};

// Three doubles: the VECTOR kind of scene values and the offset of a transform.
struct DVector {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;

    double& operator[](int i) { return i == 0 ? x : (i == 1 ? y : z); }
    double operator[](int i) const { return i == 0 ? x : (i == 1 ? y : z); }
    friend constexpr bool operator==(DVector a, DVector b) = default;
};

// Three column vectors, in the order written in a scene file. The nine floats in storage
// order are e0..e8 (e0..e2 = m[0]).
struct Matrix {
    Vector m[3];

    float entry(int i) const { return m[i / 3][i % 3]; }
    float& entry(int i) { return m[i / 3][i % 3]; }

    static constexpr Matrix identity() {
        return {{Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1)}};
    }
    friend constexpr bool operator==(const Matrix& a, const Matrix& b) = default;
};

struct TraceTransform {
    Matrix m;
    DVector offset;

    static constexpr TraceTransform identity() { return {Matrix::identity(), {}}; }

    // Rotation by a slerp of the two rotations, scale and shear and the offset linearly;
    // t = 0 gives a, t = 1 gives b. Outside [0, 1] the offset extrapolates while the matrix
    // stays at a or b.
    static TraceTransform interpolate(const TraceTransform& a, const TraceTransform& b, double t);

    friend constexpr bool operator==(const TraceTransform& a, const TraceTransform& b) = default;
};

// Element of LISTTRANSFORM values: a matrix with a single-precision offset.
struct Transform {
    Matrix m;
    Vector offset;

    friend constexpr bool operator==(const Transform& a, const Transform& b) = default;
};

// Six floats; the empty box has minima 1e20 and maxima -1e20.
struct Box {
    float min[3] = {1e20f, 1e20f, 1e20f};
    float max[3] = {-1e20f, -1e20f, -1e20f};

    bool isEmpty() const { return min[0] > max[0] || min[1] > max[1] || min[2] > max[2]; }
    void add(const Box& other) {
        for (int k = 0; k < 3; ++k) {
            min[k] = other.min[k] < min[k] ? other.min[k] : min[k];
            max[k] = other.max[k] > max[k] ? other.max[k] : max[k];
        }
    }
    Vector centre() const {
        return {(min[0] + max[0]) * 0.5f, (min[1] + max[1]) * 0.5f, (min[2] + max[2]) * 0.5f};
    }
    friend bool operator==(const Box& a, const Box& b) {
        for (int k = 0; k < 3; ++k) {
            if (a.min[k] != b.min[k] || a.max[k] != b.max[k]) {
                return false;
            }
        }
        return true;
    }
};

static_assert(sizeof(Vector) == 12 && sizeof(Color) == 12);
static_assert(sizeof(Box) == 24);
static_assert(sizeof(Matrix) == 36);
static_assert(sizeof(TraceTransform) == 64);
static_assert(sizeof(Transform) == 48);

} // namespace KUtils
