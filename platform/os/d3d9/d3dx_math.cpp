// D3DX's matrix and vector functions by their documented formulas.
#include "platform/os/d3d9/d3dx9.h"

#include <cmath>

namespace KovaOS {

namespace {

// Builds and combines 4 x 4 matrices for row vectors, so a point multiplies from the left and
// translation sits in row 3. The view builders share one helper and differ in the direction they
// hand it as the z axis. The projection builders fill a zeroed matrix so that the near plane lands
// on depth 0 and the far plane on depth 1. Results come back through the out pointer, which is
// also the return value, except that the inverse returns null for a matrix it cannot invert.
D3DXVECTOR3 sub(const D3DXVECTOR3& a, const D3DXVECTOR3& b) {
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}
D3DXVECTOR3 cross(const D3DXVECTOR3& a, const D3DXVECTOR3& b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
float dot(const D3DXVECTOR3& a, const D3DXVECTOR3& b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}
// A zero vector stays zero here, because D3DXVec3Normalize tests the length before dividing.
D3DXVECTOR3 normal(const D3DXVECTOR3& v) {
    D3DXVECTOR3 out;
    D3DXVec3Normalize(&out, &v);
    return out;
}

// z points along the view's z axis and need not be unit length. The left-handed caller passes at -
// eye and the right-handed one eye - at; the rest of the construction is the same for both.
D3DXMATRIX* lookAt(D3DXMATRIX* out, const D3DXVECTOR3& eye, const D3DXVECTOR3& z,
                   const D3DXVECTOR3& up) {
    const D3DXVECTOR3 zaxis = normal(z);
    const D3DXVECTOR3 xaxis = normal(cross(up, zaxis));
    // zaxis and xaxis are already unit length and perpendicular, so their cross product needs no
    // normalizing.
    const D3DXVECTOR3 yaxis = cross(zaxis, xaxis);
    D3DXMATRIX m{};
    // The axes go in columns: a row vector times this matrix then yields its dot product with each
    // axis.
    m.m[0][0] = xaxis.x, m.m[0][1] = yaxis.x, m.m[0][2] = zaxis.x;
    m.m[1][0] = xaxis.y, m.m[1][1] = yaxis.y, m.m[1][2] = zaxis.y;
    m.m[2][0] = xaxis.z, m.m[2][1] = yaxis.z, m.m[2][2] = zaxis.z;
    // Moves the eye to the origin after the rotation. With eye (0, 0, -5) and zaxis (0, 0, 1) the
    // entry is 5, so the eye's z becomes -5 + 5 = 0.
    m.m[3][0] = -dot(xaxis, eye), m.m[3][1] = -dot(yaxis, eye), m.m[3][2] = -dot(zaxis, eye);
    m.m[3][3] = 1.0f;
    *out = m;
    return out;
}

} // namespace

D3DXMATRIX* D3DXMatrixIdentity(D3DXMATRIX* out) {
    *out = D3DXMATRIX{};
    for (int i = 0; i < 4; ++i)
        out->m[i][i] = 1.0f;
    return out;
}

D3DXMATRIX* D3DXMatrixMultiply(D3DXMATRIX* out, const D3DXMATRIX* a, const D3DXMATRIX* b) {
    D3DXMATRIX r{};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
            float s = 0.0f;
            for (int k = 0; k < 4; ++k)
                s += a->m[i][k] * b->m[k][j];
            r.m[i][j] = s;
        }
    *out = r; // out may be a or b
    return out;
}

D3DXMATRIX* D3DXMatrixInverse(D3DXMATRIX* out, float* determinant, const D3DXMATRIX* m) {
    // Cofactor expansion in double, as the 2 x 2 sub-determinants of the upper and lower halves.
    double a[4][4];
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            a[i][j] = m->m[i][j];
    // s0 to s5 come from rows 0 and 1, c0 to c5 from rows 2 and 3. In the determinant each s meets
    // the c of the two other columns: s0 uses columns 0 and 1, c5 uses columns 2 and 3.
    const double s0 = a[0][0] * a[1][1] - a[1][0] * a[0][1];
    const double s1 = a[0][0] * a[1][2] - a[1][0] * a[0][2];
    const double s2 = a[0][0] * a[1][3] - a[1][0] * a[0][3];
    const double s3 = a[0][1] * a[1][2] - a[1][1] * a[0][2];
    const double s4 = a[0][1] * a[1][3] - a[1][1] * a[0][3];
    const double s5 = a[0][2] * a[1][3] - a[1][2] * a[0][3];
    const double c5 = a[2][2] * a[3][3] - a[3][2] * a[2][3];
    const double c4 = a[2][1] * a[3][3] - a[3][1] * a[2][3];
    const double c3 = a[2][1] * a[3][2] - a[3][1] * a[2][2];
    const double c2 = a[2][0] * a[3][3] - a[3][0] * a[2][3];
    const double c1 = a[2][0] * a[3][2] - a[3][0] * a[2][2];
    const double c0 = a[2][0] * a[3][1] - a[3][0] * a[2][1];
    const double det = s0 * c5 - s1 * c4 + s2 * c3 + s3 * c2 - s4 * c1 + s5 * c0;
    // Stored before the singularity test, so the caller gets the value even when the inverse
    // fails.
    if (determinant)
        *determinant = float(det);
    // Leaves out unwritten on failure; a caller must test the result before using the matrix.
    if (det == 0.0 || !std::isfinite(det))
        return nullptr;
    const double k = 1.0 / det;
    double r[4][4];
    r[0][0] = (a[1][1] * c5 - a[1][2] * c4 + a[1][3] * c3) * k;
    r[0][1] = (-a[0][1] * c5 + a[0][2] * c4 - a[0][3] * c3) * k;
    r[0][2] = (a[3][1] * s5 - a[3][2] * s4 + a[3][3] * s3) * k;
    r[0][3] = (-a[2][1] * s5 + a[2][2] * s4 - a[2][3] * s3) * k;
    r[1][0] = (-a[1][0] * c5 + a[1][2] * c2 - a[1][3] * c1) * k;
    r[1][1] = (a[0][0] * c5 - a[0][2] * c2 + a[0][3] * c1) * k;
    r[1][2] = (-a[3][0] * s5 + a[3][2] * s2 - a[3][3] * s1) * k;
    r[1][3] = (a[2][0] * s5 - a[2][2] * s2 + a[2][3] * s1) * k;
    r[2][0] = (a[1][0] * c4 - a[1][1] * c2 + a[1][3] * c0) * k;
    r[2][1] = (-a[0][0] * c4 + a[0][1] * c2 - a[0][3] * c0) * k;
    r[2][2] = (a[3][0] * s4 - a[3][1] * s2 + a[3][3] * s0) * k;
    r[2][3] = (-a[2][0] * s4 + a[2][1] * s2 - a[2][3] * s0) * k;
    r[3][0] = (-a[1][0] * c3 + a[1][1] * c1 - a[1][2] * c0) * k;
    r[3][1] = (a[0][0] * c3 - a[0][1] * c1 + a[0][2] * c0) * k;
    r[3][2] = (-a[3][0] * s3 + a[3][1] * s1 - a[3][2] * s0) * k;
    r[3][3] = (a[2][0] * s3 - a[2][1] * s1 + a[2][2] * s0) * k;
    // The input was copied into a, and out is written last, so out may be the same matrix as m.
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            out->m[i][j] = float(r[i][j]);
    return out;
}

D3DXMATRIX* D3DXMatrixLookAtLH(D3DXMATRIX* out, const D3DXVECTOR3* eye, const D3DXVECTOR3* at,
                               const D3DXVECTOR3* up) {
    return lookAt(out, *eye, sub(*at, *eye), *up);
}

D3DXMATRIX* D3DXMatrixLookAtRH(D3DXMATRIX* out, const D3DXVECTOR3* eye, const D3DXVECTOR3* at,
                               const D3DXVECTOR3* up) {
    return lookAt(out, *eye, sub(*eye, *at), *up);
}

D3DXMATRIX* D3DXMatrixPerspectiveFovLH(D3DXMATRIX* out, float fovY, float aspect, float zn,
                                       float zf) {
    const float yScale = 1.0f / std::tan(fovY / 2.0f);
    *out = D3DXMATRIX{};
    out->m[0][0] = yScale / aspect;
    out->m[1][1] = yScale;
    // Row 2 and row 3 together map depth, with w taking the view z. For zn 1 and zf 10 the entries
    // are 10/9 and -10/9: z = 1 gives 0, and z = 10 gives 10 / 10 = 1.
    out->m[2][2] = zf / (zf - zn);
    out->m[2][3] = 1.0f;
    out->m[3][2] = -zn * zf / (zf - zn);
    return out;
}

D3DXMATRIX* D3DXMatrixPerspectiveFovRH(D3DXMATRIX* out, float fovY, float aspect, float zn,
                                       float zf) {
    const float yScale = 1.0f / std::tan(fovY / 2.0f);
    *out = D3DXMATRIX{};
    out->m[0][0] = yScale / aspect;
    out->m[1][1] = yScale;
    // The visible points have negative z, so w becomes -z. For zn 1 and zf 10 both entries are
    // -10/9: z = -1 gives 0, and z = -10 gives 10 / 10 = 1.
    out->m[2][2] = zf / (zn - zf);
    out->m[2][3] = -1.0f;
    out->m[3][2] = zn * zf / (zn - zf);
    return out;
}

D3DXMATRIX* D3DXMatrixOrthoLH(D3DXMATRIX* out, float w, float h, float zn, float zf) {
    *out = D3DXMATRIX{};
    out->m[0][0] = 2.0f / w;
    out->m[1][1] = 2.0f / h;
    // Depth is linear here because w stays 1. For zn 1 and zf 10 the entries are 1/9 and -1/9, so
    // z = 1 gives 0 and z = 10 gives 1.
    out->m[2][2] = 1.0f / (zf - zn);
    out->m[3][2] = zn / (zn - zf);
    out->m[3][3] = 1.0f;
    return out;
}

D3DXMATRIX* D3DXMatrixOrthoRH(D3DXMATRIX* out, float w, float h, float zn, float zf) {
    *out = D3DXMATRIX{};
    out->m[0][0] = 2.0f / w;
    out->m[1][1] = 2.0f / h;
    out->m[2][2] = 1.0f / (zn - zf);
    out->m[3][2] = zn / (zn - zf);
    out->m[3][3] = 1.0f;
    return out;
}

D3DXVECTOR3* D3DXVec3Normalize(D3DXVECTOR3* out, const D3DXVECTOR3* v) {
    const float len = std::sqrt(v->x * v->x + v->y * v->y + v->z * v->z);
    if (len == 0.0f) {
        *out = {0.0f, 0.0f, 0.0f};
        return out;
    }
    *out = {v->x / len, v->y / len, v->z / len};
    return out;
}

// Treats v as a point with w = 1 and divides by the resulting w. The sums go to r first, so out
// may be v.
D3DXVECTOR3* D3DXVec3TransformCoord(D3DXVECTOR3* out, const D3DXVECTOR3* v, const D3DXMATRIX* m) {
    float r[4];
    for (int j = 0; j < 4; ++j)
        r[j] = v->x * m->m[0][j] + v->y * m->m[1][j] + v->z * m->m[2][j] + m->m[3][j];
    *out = {r[0] / r[3], r[1] / r[3], r[2] / r[3]};
    return out;
}

} // namespace KovaOS
