/*
 * Implements the row-vector transform arithmetic and the axis-aligned boxes. The scale, move and
 * rotation builders produce matrices that combine through the product, which sends every row
 * through VectorTransform; Box3 puts its corners through the point transform. Identity flags
 * travel beside the entries: SetRow and SetTrans clear them without looking at the new values, a
 * product keeps only the flags both factors have, and ValidateFlags works them out again from the
 * entries.
 */
#include "platform/host/max_math.h"

#include <algorithm>

Point3 Normalize(const Point3& p) {
    const float len = p.Length();
    return len > 0 ? p / len : p;
}

Matrix3::Matrix3() {
    IdentityMatrix();
}

Matrix3::Matrix3(int init) {
    if (init) {
        IdentityMatrix();
    } else {
        Zero();
    }
}

Matrix3::Matrix3(const Point3& row0, const Point3& row1, const Point3& row2, const Point3& row3)
    : m_{row0, row1, row2, row3} {
    ValidateFlags();
}

void Matrix3::IdentityMatrix() {
    m_[0] = {1.0f, 0.0f, 0.0f};
    m_[1] = {0.0f, 1.0f, 0.0f};
    m_[2] = {0.0f, 0.0f, 1.0f};
    m_[3] = {0.0f, 0.0f, 0.0f};
    flags_ = MAT_IDENT;
}

void Matrix3::Zero() {
    for (Point3& r : m_) {
        r = {0.0f, 0.0f, 0.0f};
    }
    flags_ = 0;
}

// Drops the flags of the touched part without comparing p, so writing an identity row still clears
// them. Rows 0 to 2 hold rotation and scale mixed together, so both flags go at once.
void Matrix3::SetRow(int i, const Point3& p) {
    m_[i] = p;
    flags_ &= i == 3 ? ~POS_IDENT : ~(ROT_IDENT | SCL_IDENT);
}

void Matrix3::SetTrans(const Point3& p) {
    m_[3] = p;
    flags_ &= ~POS_IDENT;
}

void Matrix3::NoTrans() {
    m_[3] = {0.0f, 0.0f, 0.0f};
    flags_ |= POS_IDENT;
}

// Rotation and scale are judged as one 3x3 block, so a pure scale by (2, 2, 2) gets neither flag.
void Matrix3::ValidateFlags() {
    flags_ = 0;
    if (m_[3] == Point3(0.0f, 0.0f, 0.0f)) {
        flags_ |= POS_IDENT;
    }
    if (m_[0] == Point3(1.0f, 0.0f, 0.0f) && m_[1] == Point3(0.0f, 1.0f, 0.0f) &&
        m_[2] == Point3(0.0f, 0.0f, 1.0f)) {
        flags_ |= ROT_IDENT | SCL_IDENT;
    }
}

void Matrix3::Scale(const Point3& s) {
    *this = *this * ScaleMatrix(s);
}

// Adding to row 3 gives the same entries as multiplying by TransMatrix(p) on the right.
void Matrix3::Translate(const Point3& p) {
    m_[3] += p;
    flags_ &= ~POS_IDENT;
}

Matrix3 Matrix3::operator*(const Matrix3& b) const {
    Matrix3 r(0);
    for (int i = 0; i < 4; ++i) {
        r.m_[i] = VectorTransform(b, m_[i]);
    }
    // Rows 0 to 2 are directions and take no offset; only the translation row, a point, also moves
    // by b's translation.
    r.m_[3] += b.m_[3];
    r.flags_ = flags_ & b.flags_;
    return r;
}

// Compares entries only: TransMatrix of a zero vector equals Matrix3(1) although its position flag
// is clear.
bool Matrix3::operator==(const Matrix3& o) const {
    return m_[0] == o.m_[0] && m_[1] == o.m_[1] && m_[2] == o.m_[2] && m_[3] == o.m_[3];
}

Point3 VectorTransform(const Matrix3& m, const Point3& v) {
    return m[0] * v.x + m[1] * v.y + m[2] * v.z;
}

Point3 VectorTransform(const Point3& v, const Matrix3& m) {
    return VectorTransform(m, v);
}

Point3 operator*(const Point3& p, const Matrix3& m) {
    return VectorTransform(m, p) + m[3];
}

Matrix3 Inverse(const Matrix3& m) {
    const Point3 a = m[0], b = m[1], c = m[2];
    // Rows of the inverse of the 3x3 part are the columns of the adjugate over the determinant.
    const Point3 bc = b ^ c, ca = c ^ a, ab = a ^ b;
    const double det = DotProd(a, bc);
    // Only an exact zero or a non-finite determinant counts as singular; a tiny one is still
    // inverted.
    if (det == 0.0 || !std::isfinite(det)) {
        return Matrix3(1);
    }
    const float inv = float(1.0 / det);
    Matrix3 r(Point3(bc.x * inv, ca.x * inv, ab.x * inv),
              Point3(bc.y * inv, ca.y * inv, ab.y * inv),
              Point3(bc.z * inv, ca.z * inv, ab.z * inv), Point3(0.0f, 0.0f, 0.0f));
    // From p' = p * A + t follows p = p' * A^-1 - t * A^-1, so the 3x3 inverse must be in r before
    // the translation can go through it.
    r.SetRow(3, -VectorTransform(r, m[3]));
    r.ValidateFlags();
    return r;
}

Matrix3 RotAngleAxisMatrix(const Point3& axis, float angle) {
    return KovaHost::rotationMatrix(axis, std::cos(double(angle)), std::sin(double(angle)));
}

namespace KovaHost {

Matrix3 rotationMatrix(const Point3& axis, double c, double s) {
    const Point3 n = Normalize(axis);
    const double x = n.x, y = n.y, z = n.z, t = 1.0 - c;
    // Row vectors: row i is the image of basis vector i under the rotation.
    return Matrix3(Point3(t * x * x + c, t * x * y + s * z, t * x * z - s * y),
                   Point3(t * x * y - s * z, t * y * y + c, t * y * z + s * x),
                   Point3(t * x * z + s * y, t * y * z - s * x, t * z * z + c),
                   Point3(0.0f, 0.0f, 0.0f));
}

void sinCosDegrees(double degrees, double& c, double& s) {
    const double r = std::fmod(degrees, 360.0);
    const double quarter = r / 90.0;
    // Whole quarter turns come from the table, as cos and sin of a rounded radian value would
    // leave small residues. For -90, quarter is -1 and q is 3, giving cosine 0 and sine -1; 450
    // reduces to 90 and q is 1.
    if (quarter == std::floor(quarter)) {
        static const double cs[4][2] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}};
        const int q = (int(quarter) % 4 + 4) % 4;
        c = cs[q][0];
        s = cs[q][1];
        return;
    }
    const double rad = r * 3.14159265358979323846 / 180.0;
    c = std::cos(rad);
    s = std::sin(rad);
}

} // namespace KovaHost

Matrix3 ScaleMatrix(const Point3& s) {
    return Matrix3(Point3(s.x, 0.0f, 0.0f), Point3(0.0f, s.y, 0.0f), Point3(0.0f, 0.0f, s.z),
                   Point3(0.0f, 0.0f, 0.0f));
}

Matrix3 TransMatrix(const Point3& p) {
    Matrix3 m(1);
    m.SetTrans(p);
    return m;
}

// The limits are inverted so that the first point added becomes both pmin and pmax.
void Box3::Init() {
    pmin = {1e30f, 1e30f, 1e30f};
    pmax = {-1e30f, -1e30f, -1e30f};
}

BOOL Box3::IsEmpty() const {
    return pmin.x > pmax.x || pmin.y > pmax.y || pmin.z > pmax.z;
}

Point3 Box3::operator[](int i) const {
    return {(i & 1) ? pmax.x : pmin.x, (i & 2) ? pmax.y : pmin.y, (i & 4) ? pmax.z : pmin.z};
}

Box3& Box3::operator+=(const Point3& p) {
    pmin = {std::min(pmin.x, p.x), std::min(pmin.y, p.y), std::min(pmin.z, p.z)};
    pmax = {std::max(pmax.x, p.x), std::max(pmax.y, p.y), std::max(pmax.z, p.z)};
    return *this;
}

Box3& Box3::operator+=(const Box3& b) {
    // An empty box's corners are the huge inverted limits, and adding them as points would stretch
    // this box to 1e30 on each axis.
    if (!b.IsEmpty()) {
        *this += b.pmin;
        *this += b.pmax;
    }
    return *this;
}

Box3 Box3::operator*(const Matrix3& tm) const {
    Box3 r;
    if (IsEmpty()) {
        return r;
    }
    // The result bounds the moved corners along the axes, so it can be larger than the turned box,
    // and turning it back does not restore the original size.
    for (int i = 0; i < 8; ++i) {
        r += (*this)[i] * tm;
    }
    return r;
}

BOOL Box3::Contains(const Point3& p) const {
    return !IsEmpty() && p.x >= pmin.x && p.x <= pmax.x && p.y >= pmin.y && p.y <= pmax.y &&
           p.z >= pmin.z && p.z <= pmax.z;
}
