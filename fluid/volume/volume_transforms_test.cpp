/*
 * Checks how the shader derives its state from open and close world-to-grid transforms: the
 * inverses, the motion over the shutter, the scales and the cutter normal matrices. Transforms act
 * on row vectors, so the axes are matrix rows and the expected numbers follow from that. The last
 * test moves one shader in and out of the singular state.
 */
#include "fluid/util/testing/log_capture.h"
#include "fluid/volume/volume_shader.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>

using namespace TrnVolume;

namespace {

GridTM rotationZ(float degrees) {
    const float a = degrees * float(M_PI) / 180.0f;
    GridTM m;
    m.axis[0] = {std::cos(a), std::sin(a), 0};
    m.axis[1] = {-std::sin(a), std::cos(a), 0};
    m.axis[2] = {0, 0, 1};
    return m;
}

GridTM scaled(float s, Vector t = {}) {
    GridTM m;
    m.axis[0] = {s, 0, 0};
    m.axis[1] = {0, s, 0};
    m.axis[2] = {0, 0, s};
    m.t = t;
    return m;
}

void expectNear(const Vector& a, const Vector& b, float tol) {
    EXPECT_NEAR(a.x, b.x, tol);
    EXPECT_NEAR(a.y, b.y, tol);
    EXPECT_NEAR(a.z, b.z, tol);
}

} // namespace

TEST(GridTM, AxisVectorsAreRows) {
    GridTM m;
    m.axis[0] = {2, 0, 0};
    expectNear(m.apply({1, 0, 0}), {2, 0, 0}, 0);
    m.axis[1] = {0, 0, 3};
    m.t = {1, 1, 1};
    // Row convention traced: 1 * (2, 0, 0) + 1 * (0, 0, 3) + (1, 1, 1) = (3, 1, 4).
    expectNear(m.apply({1, 1, 0}), {3, 1, 4}, 0);
}

TEST(VolumeShaderTransforms, IdenticalTransformsGiveNoMotion) {
    VolumeShader s;
    GridTM a = rotationZ(30);
    a.t = {1, 2, 3};
    s.setTransforms(a, a, GridTM::identity());
    EXPECT_EQ(s.motionTranslation, Vector(0, 0, 0));
    for (const Vector& r : s.motionRotation.row) {
        expectNear(r, {0, 0, 0}, 1e-6f);
    }
    // The inverse maps back.
    const Vector p{0.5f, -2.0f, 7.0f};
    expectNear(s.gridToWorldOpen.apply(a.apply(p)), p, 1e-5f);
}

TEST(VolumeShaderTransforms, TranslationOnly) {
    VolumeShader s;
    s.setTransforms(scaled(1, {0, 0, 0}), scaled(1, {-3, 0, 1}), GridTM::identity());
    // Motion is measured in world space, so it has the opposite sign: a world-to-grid shift of
    // (-3, 0, 1) puts the grid origin at (3, 0, -1).
    expectNear(s.motionTranslation, {3, 0, -1}, 1e-6f);
    for (const Vector& r : s.motionRotation.row) {
        expectNear(r, {0, 0, 0}, 1e-6f);
    }
}

TEST(VolumeShaderTransforms, RotationBetweenOpenAndClose) {
    VolumeShader s;
    // World to grid: identity at open, the inverse of a 10 degree rotation at close, so the grid
    // turns by 10 degrees about z over the shutter.
    GridTM close;
    ASSERT_TRUE(invertGridTM(rotationZ(10), close));
    s.setTransforms(GridTM::identity(), close, GridTM::identity());
    const Vector omega{0, 0, 10.0f * float(M_PI) / 180.0f};
    // motionRotation = omega x o_i with o_i the (identity) axes at open.
    expectNear(s.motionRotation.row[0], cross(omega, {1, 0, 0}), 1e-4f);
    expectNear(s.motionRotation.row[1], cross(omega, {0, 1, 0}), 1e-4f);
    expectNear(s.motionRotation.row[2], {0, 0, 0}, 1e-4f);
    // 10 degrees is 0.1745 radians. The plain difference of the axes would give sin 10 = 0.1736,
    // outside the tolerance, so this separates the angular form from a simple subtraction.
    EXPECT_NEAR(s.motionRotation.row[0].y, 0.1745f, 1e-4f);
}

TEST(VolumeShaderTransforms, ScaleIsCellsPerWorldUnit) {
    VolumeShader s;
    s.setTransforms(scaled(0.5f), scaled(4.0f), GridTM::identity());
    EXPECT_FLOAT_EQ(s.scaleOpen, 0.5f);
    EXPECT_FLOAT_EQ(s.scaleClose, 4.0f);
    // At 0.5 cells per world unit one cell spans 2 world units, hence the 2 in the inverse.
    EXPECT_FLOAT_EQ(s.gridToWorldOpen.axis[0].x, 2.0f);
}

TEST(VolumeShaderTransforms, CutterNormalMatrices) {
    VolumeShader s;
    GridTM p;
    p.axis[0] = {2, 0, 0};
    p.axis[1] = {0, 3, 0};
    p.axis[2] = {0, 0, -1}; // negative determinant
    GridTM q = scaled(2.0f, {1, 0, 0});
    // The expected rows equal the inverse transpose times the absolute determinant, 6: 6/2, 6/3
    // and 6/-1. Negating the cofactors for a mirrored transform is what gives that sign.
    s.setAuxTransforms(p, q);
    // Cofactors of p: e2 x e3 = (-3, 0, 0), e3 x e1 = (0, -2, 0), e1 x e2 = (0, 0, 6), negated.
    expectNear(s.cutterNormalTM.row[0], {3, 0, 0}, 0);
    expectNear(s.cutterNormalTM.row[1], {0, 2, 0}, 0);
    expectNear(s.cutterNormalTM.row[2], {0, 0, -6}, 0);
    // A uniform scale of 2 has cofactors 2 * 2 = 4.
    expectNear(s.cutterAuxNormalTM.row[0], {4, 0, 0}, 0);
    expectNear(s.cutterInverse.apply(p.apply({1, 2, 3})), {1, 2, 3}, 1e-6f);
    expectNear(s.cutterAuxInverse.apply({1, 0, 0}), {0, 0, 0}, 1e-6f);
}

TEST(VolumeShaderTransforms, SingularTransformLetsNoRayIn) {
    fluidTesting::LogCapture log(false);
    VolumeShader s;
    GridTM flat = scaled(1.0f);
    flat.axis[2] = {0, 0, 0};
    s.setTransforms(flat, flat, GridTM::identity());
    EXPECT_EQ(log.occurrences("[ERROR] VolumeShader::setTransforms: singular transform\n"), 1);
    EXPECT_TRUE(s.singular());
    // Although no inverse exists, the stored matrix must still hold finite numbers.
    const float* g = s.gridToWorldOpen.floats();
    for (int i = 0; i < 12; ++i) {
        EXPECT_TRUE(std::isfinite(g[i]));
    }
    const int size[3] = {4, 4, 4};
    // The grid size arrives after the failed transform and must not bring back a box that rays
    // could enter.
    s.setGridSize(size);
    Vector lo, hi;
    s.box(lo, hi);
    EXPECT_GT(lo.x, hi.x) << "empty box after a later setGridSize";

    GridTM nan = scaled(NAN);
    // A bad close transform is enough, even with a valid open one.
    s.setTransforms(scaled(1.0f), nan, GridTM::identity());
    EXPECT_TRUE(s.singular());

    // A valid pair ends the singular state, and the box returns with the size set earlier, without
    // another setGridSize.
    s.setTransforms(scaled(1.0f), scaled(1.0f), GridTM::identity());
    EXPECT_FALSE(s.singular());
    s.box(lo, hi);
    EXPECT_EQ(hi, Vector(4, 4, 4));

    s.setTransforms(flat, flat, GridTM::identity());
    s.release();
    EXPECT_FALSE(s.singular()) << "the reset clears the singular state";
}
