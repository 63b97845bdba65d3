// The host's maths: points, colours, the 4x3 transform Matrix3 and boxes.
//
// Matrix3 holds four rows of Point3 and transforms row vectors: p' = p * M, the fourth row being
// the translation, so A * B applies A first. Its identity flags say which parts are known to be
// identity; SetTrans clears the position flag.
#pragma once

#include "platform/host/max_types.h"

#include <cmath>
#include <type_traits>

class Point2 {
public:
    float x = 0, y = 0;
    constexpr Point2() = default;
    constexpr Point2(float x_, float y_) : x(x_), y(y_) {}
};

class IPoint2 {
public:
    int x = 0, y = 0;
    constexpr IPoint2() = default;
    constexpr IPoint2(int x_, int y_) : x(x_), y(y_) {}
};

class Point3 {
public:
    float x = 0, y = 0, z = 0;
    constexpr Point3() = default;
    constexpr Point3(float x_, float y_, float z_) : x(x_), y(y_), z(z_) {}
    template <class A, class B, class C>
    requires std::is_arithmetic_v<A> && std::is_arithmetic_v<B> && std::is_arithmetic_v<C>
    constexpr Point3(A x_, B y_, C z_) : x(float(x_)), y(float(y_)), z(float(z_)) {}
    float& operator[](int i) { return i == 0 ? x : i == 1 ? y : z; }
    float operator[](int i) const { return i == 0 ? x : i == 1 ? y : z; }
    constexpr Point3 operator+(const Point3& o) const { return {x + o.x, y + o.y, z + o.z}; }
    constexpr Point3 operator-(const Point3& o) const { return {x - o.x, y - o.y, z - o.z}; }
    constexpr Point3 operator-() const { return {-x, -y, -z}; }
    constexpr Point3 operator*(float f) const { return {x * f, y * f, z * f}; }
    constexpr Point3 operator/(float f) const { return {x / f, y / f, z / f}; }
    Point3& operator+=(const Point3& o) { return *this = *this + o; }
    Point3& operator-=(const Point3& o) { return *this = *this - o; }
    Point3& operator*=(float f) { return *this = *this * f; }
    constexpr bool operator==(const Point3& o) const { return x == o.x && y == o.y && z == o.z; }
    constexpr bool operator!=(const Point3& o) const { return !(*this == o); }
    float Length() const { return std::sqrt(x * x + y * y + z * z); }
    // The cross product.
    constexpr Point3 operator^(const Point3& o) const {
        return {y * o.z - z * o.y, z * o.x - x * o.z, x * o.y - y * o.x};
    }
};

constexpr float DotProd(const Point3& a, const Point3& b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}
constexpr Point3 CrossProd(const Point3& a, const Point3& b) {
    return a ^ b;
}
inline float Length(const Point3& p) {
    return p.Length();
}
Point3 Normalize(const Point3& p); // the zero vector stays zero

class Color {
public:
    float r = 0, g = 0, b = 0;
    constexpr Color() = default;
    constexpr Color(float r_, float g_, float b_) : r(r_), g(g_), b(b_) {}
    constexpr bool operator==(const Color& o) const { return r == o.r && g == o.g && b == o.b; }
    constexpr Color operator+(const Color& o) const { return {r + o.r, g + o.g, b + o.b}; }
    constexpr Color operator*(const Color& o) const { return {r * o.r, g * o.g, b * o.b}; }
    constexpr Color operator*(float f) const { return {r * f, g * f, b * f}; }
    Color& operator+=(const Color& o) { return *this = *this + o; }
};

class Point4 {
public:
    float x = 0, y = 0, z = 0, w = 0;
    constexpr Point4() = default;
    constexpr Point4(float x_, float y_, float z_, float w_) : x(x_), y(y_), z(z_), w(w_) {}
    constexpr bool operator==(const Point4& o) const {
        return x == o.x && y == o.y && z == o.z && w == o.w;
    }
};

// A rotation as an axis and an angle in radians.
class AngAxis {
public:
    Point3 axis;
    float angle = 0;
    constexpr AngAxis() = default;
    constexpr AngAxis(const Point3& axis_, float angle_) : axis(axis_), angle(angle_) {}
};

constexpr DWORD POS_IDENT = 1;
constexpr DWORD ROT_IDENT = 2;
constexpr DWORD SCL_IDENT = 4;
constexpr DWORD MAT_IDENT = POS_IDENT | ROT_IDENT | SCL_IDENT;

class Matrix3 {
public:
    // The identity.
    Matrix3();
    // Matrix3(1): the identity; Matrix3(0): all zeros with no identity flags.
    explicit Matrix3(int init);
    Matrix3(const Point3& row0, const Point3& row1, const Point3& row2, const Point3& row3);

    void IdentityMatrix();
    void Zero();
    Point3 GetRow(int i) const { return m_[i]; }
    void SetRow(int i, const Point3& p);
    Point3 GetTrans() const { return m_[3]; }
    void SetTrans(const Point3& p);
    void NoTrans();
    Point3& operator[](int i) { return m_[i]; }
    const Point3& operator[](int i) const { return m_[i]; }
    DWORD GetIdentFlags() const { return flags_; }
    void SetIdentFlags(DWORD flags) { flags_ = flags; }
    void ClearIdentFlag(DWORD flags) { flags_ &= ~flags; }
    BOOL IsIdentity() const { return (flags_ & MAT_IDENT) == MAT_IDENT; }
    // Recomputes the flags from the entries.
    void ValidateFlags();

    // Scale, rotate and translate applied after what the matrix already does.
    void Scale(const Point3& s);
    void Translate(const Point3& p);

    Matrix3 operator*(const Matrix3& b) const;
    Matrix3& operator*=(const Matrix3& b) { return *this = *this * b; }
    bool operator==(const Matrix3& o) const;

private:
    Point3 m_[4];
    DWORD flags_ = MAT_IDENT;
};

// p * M: a point transformed with translation.
Point3 operator*(const Point3& p, const Matrix3& m);
// The upper 3x3 part alone.
Point3 VectorTransform(const Matrix3& m, const Point3& v);
Point3 VectorTransform(const Point3& v, const Matrix3& m);
// The inverse; a singular matrix answers the identity.
Matrix3 Inverse(const Matrix3& m);
// A rotation by angle radians about axis, counter-clockwise seen from the axis tip.
Matrix3 RotAngleAxisMatrix(const Point3& axis, float angle);
Matrix3 ScaleMatrix(const Point3& s);

namespace KovaHost {
// The rotation about axis by the angle whose cosine and sine are given.
Matrix3 rotationMatrix(const Point3& axis, double c, double s);
// Cosine and sine of an angle in degrees, exact at multiples of 90.
void sinCosDegrees(double degrees, double& c, double& s);
} // namespace KovaHost
Matrix3 TransMatrix(const Point3& p);

class Box3 {
public:
    Point3 pmin, pmax;
    // An empty box.
    Box3() { Init(); }
    Box3(const Point3& lo, const Point3& hi) : pmin(lo), pmax(hi) {}
    void Init();
    BOOL IsEmpty() const;
    Point3 Min() const { return pmin; }
    Point3 Max() const { return pmax; }
    Point3 Center() const { return (pmin + pmax) * 0.5f; }
    Point3 Width() const { return pmax - pmin; }
    // Corner i: bit 0 picks x, bit 1 y, bit 2 z from pmax.
    Point3 operator[](int i) const;
    Box3& operator+=(const Point3& p);
    Box3& operator+=(const Box3& b);
    // The box of the eight corners under tm; an empty box stays empty.
    Box3 operator*(const Matrix3& tm) const;
    BOOL Contains(const Point3& p) const;
};
