// The glossy set-up's shading-normal correction: a bent normal that reflects the view below the
// surface becomes one whose reflection of the view is just above it; others are kept.
#include "shader/bsdf/shading_normal.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace KUtils;

Vector reflectAbout(const Vector& v, const Vector& n) {
    return v - n * (2.0f * dot(n, v));
}

TEST(ShadingNormal, ABentNormalKeepsTheReflectionAboveTheSurface) {
    const Vector base(0, 0, 1);
    KovaContext ctx;
    // A grazing view and a normal bent towards it: the plain reflection goes below the surface.
    ctx.rayDir = safeNormalise(Vector(1, 0, -0.3f));
    const Vector bent = safeNormalise(Vector(0.6f, 0, 0.8f));
    ASSERT_LT(dot(reflectAbout(ctx.rayDir, bent), base), 0.0f);
    const Vector c = correctShadingNormal(ctx, bent, base);
    EXPECT_NEAR(dot(c, c), 1.0f, 1e-5f);
    const Vector r = reflectAbout(ctx.rayDir, c);
    // Just above: 5 % of the way from the surface to the normal's height, normalised.
    EXPECT_GT(dot(r, base), 0.0f);
    EXPECT_LT(dot(r, base), 0.1f);
    EXPECT_NEAR(r.y, 0.0f, 1e-6f); // stays in the plane of view and normal
    // On the back side the surface's own normal is corrected as its negation is on the front.
    KovaContext back = ctx;
    back.backSide = true;
    const Vector cb = correctShadingNormal(back, -bent, base);
    EXPECT_NEAR(cb.x, -c.x, 1e-6f);
    EXPECT_NEAR(cb.y, -c.y, 1e-6f);
    EXPECT_NEAR(cb.z, -c.z, 1e-6f);
}

TEST(ShadingNormal, NormalsThatNeedNoCorrectionAreKept) {
    const Vector base(0, 0, 1);
    KovaContext ctx;
    struct Case {
        Vector view, normal;
    };
    const Case cases[] = {
        {{0.6f, 0, -0.8f}, {0, 0, 1}},             // the plain reflection leaves
        {{0.6f, 0, -0.8f}, {0.2f, 0, 0.9797959f}}, // bent, still leaving
        {{1, 0, 0}, {0.6f, 0, 0.8f}},              // a view along the surface
    };
    for (const Case& c : cases) {
        ctx.rayDir = c.view;
        const Vector out = correctShadingNormal(ctx, c.normal, base);
        EXPECT_EQ(out.x, c.normal.x);
        EXPECT_EQ(out.y, c.normal.y);
        EXPECT_EQ(out.z, c.normal.z);
    }
    // safeNormalise leaves a zero vector alone.
    const Vector z = safeNormalise(Vector());
    EXPECT_EQ(z.x, 0.0f);
    EXPECT_EQ(z.z, 0.0f);
}

} // namespace
