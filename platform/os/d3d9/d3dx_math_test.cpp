// D3DX's matrices by what they must do to points (row vectors), and the inverse.
#include "platform/os/d3d9/d3dx9.h"

#include <gtest/gtest.h>

#include <cmath>

namespace KovaOS {
namespace {

// Checks the D3DX functions by sending known points through the matrices and comparing where they
// land, instead of comparing matrix entries. A helper multiplies a point by a matrix in double
// precision and keeps w, so each test decides whether to divide. The view and projection tests run
// over tables of cases, while the last two use single worked inputs and also cover a singular
// matrix and a zero vector.
struct V4 {
    double x, y, z, w;
};

// Uses w = 1 for the input point and the same row-vector order as D3DXVec3TransformCoord, but
// without the divide.
V4 apply(const D3DXMATRIX& m, double x, double y, double z) {
    V4 r;
    double* out[4] = {&r.x, &r.y, &r.z, &r.w};
    for (int j = 0; j < 4; ++j)
        *out[j] = x * m.m[0][j] + y * m.m[1][j] + z * m.m[2][j] + m.m[3][j];
    return r;
}

TEST(D3DXMatrices, LookAtPutsTheEyeAtTheOriginAndTheTargetOnTheAxis) {
    // The last case looks down a diagonal with z as the up direction; the others use y.
    const struct {
        D3DXVECTOR3 eye, at, up;
    } cases[] = {
        {{0, 0, -5}, {0, 0, 0}, {0, 1, 0}},
        {{3, 2, 1}, {-1, 0.5f, 4}, {0, 1, 0}},
        {{0.5f, 0.5f, -2}, {0.5f, 0.5f, 0.5f}, {0, 1, 0}},
        {{1, 1, 1}, {0, 0, 0}, {0, 0, 1}},
    };
    for (const auto& c : cases) {
        D3DXMATRIX lh, rh;
        D3DXMatrixLookAtLH(&lh, &c.eye, &c.at, &c.up);
        D3DXMatrixLookAtRH(&rh, &c.eye, &c.at, &c.up);
        // A view matrix keeps lengths, so the target must end up this far from the origin along
        // the z axis.
        const double dist = std::sqrt(double(c.at.x - c.eye.x) * (c.at.x - c.eye.x) +
                                      double(c.at.y - c.eye.y) * (c.at.y - c.eye.y) +
                                      double(c.at.z - c.eye.z) * (c.at.z - c.eye.z));
        const V4 e = apply(lh, c.eye.x, c.eye.y, c.eye.z);
        EXPECT_NEAR(e.x, 0, 1e-5);
        EXPECT_NEAR(e.y, 0, 1e-5);
        EXPECT_NEAR(e.z, 0, 1e-5);
        const V4 a = apply(lh, c.at.x, c.at.y, c.at.z);
        EXPECT_NEAR(a.x, 0, 1e-5);
        EXPECT_NEAR(a.y, 0, 1e-5);
        EXPECT_NEAR(a.z, dist, 1e-5); // left-handed: looking down +z
        const V4 b = apply(rh, c.at.x, c.at.y, c.at.z);
        EXPECT_NEAR(b.z, -dist, 1e-5); // right-handed: down -z
        // The up vector keeps a non-negative view y; the rows are orthonormal.
        const V4 u = apply(lh, c.eye.x + c.up.x, c.eye.y + c.up.y, c.eye.z + c.up.z);
        EXPECT_GE(u.y, -1e-6);
        for (int i = 0; i < 3; ++i) {
            double len = 0;
            // Runs down column i, where the view matrix keeps one axis, and sums the squares to
            // check that it is unit length.
            for (int j = 0; j < 3; ++j)
                len += double(lh.m[j][i]) * lh.m[j][i];
            EXPECT_NEAR(len, 1.0, 1e-5);
        }
    }
}

TEST(D3DXMatrices, ProjectionsMapTheNearAndFarPlanes) {
    const struct {
        float fov, aspect, zn, zf;
    } cases[] = {
        {1.0471976f, 1.0f, 0.01f, 1000.0f}, {0.5f, 2.0f, 1.0f, 10.0f}, {1.5f, 0.75f, 0.5f, 50.0f}};
    for (const auto& c : cases) {
        D3DXMATRIX lh, rh;
        D3DXMatrixPerspectiveFovLH(&lh, c.fov, c.aspect, c.zn, c.zf);
        D3DXMatrixPerspectiveFovRH(&rh, c.fov, c.aspect, c.zn, c.zf);
        // At distance d the view reaches t * d above its centre line and t * d * aspect to the
        // side, which gives the edge points below.
        const double t = std::tan(c.fov / 2.0);
        V4 n = apply(lh, 0, t * c.zn, c.zn);
        EXPECT_NEAR(n.z / n.w, 0.0, 1e-5);
        EXPECT_NEAR(n.y / n.w, 1.0, 1e-5); // the top of the view
        V4 f = apply(lh, t * c.zf * c.aspect, 0, c.zf);
        EXPECT_NEAR(f.z / f.w, 1.0, 1e-5);
        EXPECT_NEAR(f.x / f.w, 1.0, 1e-4); // the right edge
        // The right-handed projection sees points with negative z, hence the signs here and for
        // orh.
        n = apply(rh, 0, 0, -c.zn);
        EXPECT_NEAR(n.z / n.w, 0.0, 1e-5);
        f = apply(rh, 0, 0, -c.zf);
        EXPECT_NEAR(f.z / f.w, 1.0, 1e-5);

        D3DXMATRIX olh, orh;
        // A box 4 * aspect wide and 4 high has its lower right corner at (2 * aspect, -2), which
        // must map to (1, -1).
        D3DXMatrixOrthoLH(&olh, 4.0f * c.aspect, 4.0f, c.zn, c.zf);
        D3DXMatrixOrthoRH(&orh, 4.0f * c.aspect, 4.0f, c.zn, c.zf);
        V4 o = apply(olh, 2.0 * c.aspect, -2.0, c.zn);
        EXPECT_NEAR(o.x, 1.0, 1e-5);
        EXPECT_NEAR(o.y, -1.0, 1e-5);
        EXPECT_NEAR(o.z, 0.0, 1e-5);
        EXPECT_NEAR(apply(olh, 0, 0, c.zf).z, 1.0, 1e-5);
        EXPECT_NEAR(apply(orh, 0, 0, -c.zn).z, 0.0, 1e-5);
        EXPECT_NEAR(apply(orh, 0, 0, -c.zf).z, 1.0, 1e-5);
        EXPECT_EQ(apply(orh, 0, 0, -c.zf).w, 1.0);
    }
}

TEST(D3DXMatrices, InverseMultiplyAndIdentity) {
    D3DXMATRIX view, proj, m, inv, product, id;
    const D3DXVECTOR3 eye{1, 2, -3}, at{0, 0, 0}, up{0, 1, 0};
    // View times projection gives a matrix with rotation, translation and a w that depends on z,
    // so the inverse is tried on more than a simple scale.
    D3DXMatrixLookAtLH(&view, &eye, &at, &up);
    D3DXMatrixPerspectiveFovLH(&proj, 1.0f, 1.5f, 0.1f, 100.0f);
    D3DXMatrixMultiply(&m, &view, &proj);
    ASSERT_EQ(D3DXMatrixInverse(&inv, nullptr, &m), &inv);
    D3DXMatrixMultiply(&product, &m, &inv);
    D3DXMatrixIdentity(&id);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            EXPECT_NEAR(product.m[i][j], id.m[i][j], 1e-4) << i << "," << j;
    D3DXMATRIX singular{};
    singular.m[0][0] = 1;
    singular.m[1][1] = 1;
    singular.m[2][2] = 1; // the last row and column zero
    // Starts at a nonzero value so that the check below proves the determinant was written
    // although the inverse failed.
    float det = 5;
    // Fills inv with the identity, so a stray write during the failed call would show.
    inv = id;
    EXPECT_EQ(D3DXMatrixInverse(&inv, &det, &singular), nullptr);
    EXPECT_EQ(det, 0.0f);
    EXPECT_EQ(inv.m[0][0], 1.0f); // untouched
}

TEST(D3DXVectors, NormalizeAndTransformCoord) {
    // The nines make sure the zeros checked below were written by the call.
    D3DXVECTOR3 out{9, 9, 9};
    const D3DXVECTOR3 zero{0, 0, 0}, v{3, 0, 4};
    D3DXVec3Normalize(&out, &zero);
    EXPECT_EQ(out.x, 0.0f);
    EXPECT_EQ(out.z, 0.0f);
    D3DXVec3Normalize(&out, &v);
    EXPECT_FLOAT_EQ(out.x, 0.6f);
    EXPECT_FLOAT_EQ(out.z, 0.8f);
    D3DXMATRIX m;
    D3DXMatrixIdentity(&m);
    // For v = (3, 0, 4) the sums are x = 3 + 2 = 5, z = 4 and w = 2, so the divide gives 2.5 and
    // 2.
    m.m[3][3] = 2; // w 2: the point halved
    m.m[3][0] = 2;
    D3DXVec3TransformCoord(&out, &v, &m);
    EXPECT_FLOAT_EQ(out.x, 2.5f);
    EXPECT_FLOAT_EQ(out.z, 2.0f);
}

} // namespace
} // namespace KovaOS
