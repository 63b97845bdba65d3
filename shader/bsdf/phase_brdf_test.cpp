// The phase function against Henyey-Greenstein (1 everywhere for g = 0, 4 pi over the sphere,
// the MIS factor with 0.25) and the power-law diffuse against its formula.
#include "shader/bsdf/phase_brdf.h"

#include "platform/kova/render/core_lights.h"
#include "platform/kova/render/renderer.h"
#include "platform/kova/render/trace_scene.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace KUtils;

// Fixed-anisotropy medium. The phase function keeps a plain pointer to it, so it must outlive the
// evaluations that use it.
struct Medium final : PhaseMedium {
    explicit Medium(float g) : g(g) {}
    float anisotropy() const override { return g; }
    float g;
};

float phaseAt(PhaseFunctionBRDF& b, const KovaContext& ctx, Vector l, float prob = 1e18f) {
    // Fresh light for each call, because eval clears what it is given. The default prob squares to
    // 1e36, still within float range, so a MIS factor would round to 1.
    Color light{1, 1, 1}, unscaled{1, 1, 1};
    const float p = b.eval(ctx, l, light, unscaled, prob, kEvalDiffuse).r;
    EXPECT_EQ(light, Color()) << "the light ends at the phase function";
    return p;
}

TEST(PhaseFunctionBRDF, HenyeyGreensteinNormalisedAndWeighted) {
    KovaContext ctx;
    ctx.rayDir = {0, 0, 1};
    PhaseFunctionBRDF b;
    b.color = {1, 1, 1};
    Medium iso(0.0f);
    b.medium = &iso;
    for (Vector l : {Vector(0, 0, 1), Vector(1, 0, 0), Vector(0, 0, -1)}) {
        EXPECT_FLOAT_EQ(phaseAt(b, ctx, l), 1.0f);
    }
    for (float g : {0.5f, -0.7f}) {
        Medium m(g);
        b.medium = &m;
        // The integral over the sphere by the midpoint rule in cos(theta): 2 pi sum p d(cos).
        const int n = 20000;
        // Summed in double, as 20000 small float additions would lose precision near the 1e-3
        // tolerance.
        double sum = 0;
        for (int i = 0; i < n; ++i) {
            const float c = -1.0f + 2.0f * (float(i) + 0.5f) / float(n);
            // The phase function depends just on the angle to the ray, so one azimuth per cosine
            // is enough. With the ray along +z, the z component is that cosine.
            sum += phaseAt(b, ctx, {std::sqrt(std::max(0.0f, 1.0f - c * c)), 0, c});
        }
        // Each step in the cosine is 2 / n wide, and 2 pi covers the azimuth.
        EXPECT_NEAR(2.0 * 3.14159265358979 * sum * 2.0 / n, 4.0 * 3.14159265358979, 1e-3) << g;
        // Forward scattering peaks along the ray for g > 0.
        EXPECT_EQ(phaseAt(b, ctx, {0, 0, 1}) > phaseAt(b, ctx, {0, 0, -1}), g > 0.0f);
    }
    // With the integrator's MIS: p x prob^2 / (prob^2 + 0.25).
    TraceScene scene;
    KovaRenderer renderer(scene);
    CoreLightIntegrator lights;
    renderer.lightIntegrator = &lights;
    // Until now ctx had no renderer, so eval skipped the MIS factor in the checks above.
    ctx.renderer = &renderer;
    b.medium = &iso;
    // 0.25 / (0.25 + 0.25) = 0.5. Switching lightMIS off below brings back the plain value 1.
    EXPECT_FLOAT_EQ(phaseAt(b, ctx, {1, 0, 0}, 0.5f), 0.5f);
    lights.lightMIS = false;
    EXPECT_FLOAT_EQ(phaseAt(b, ctx, {1, 0, 0}, 0.5f), 1.0f);
    Color m{1, 2, 3};
    EXPECT_EQ(b.getDiffuseColor(m), (Color{1, 2, 3}));
    // The multiplier is used up by the call, just as eval uses up the light.
    EXPECT_EQ(m, Color());
    EXPECT_EQ(b.getBRDFFlags(ctx), 9);
    EXPECT_EQ(b.getBRDF(1), &b);
}

TEST(DiffuseBRDF_roughness, PowerLawAndItsWeight) {
    KovaContext ctx;
    DiffuseBRDF_roughness b;
    b.color = {0.5f, 0.5f, 0.5f};
    b.normal = {0, 0, 1};
    struct Case {
        float roughness, cosL;
        bool mis;
        float prob, expected;
    };
    // Expected values include the colour 0.5. The second row has sqrt(0.64) = 0.8 and (2 - 0.5) /
    // 2 = 0.75; the third has 4 * 0.8^2 = 2.56 = 1.6^2, giving a weight of one half.
    const Case cases[] = {
        {0.0f, 0.8f, false, 1e18f, 0.5f * 0.8f},
        {0.5f, 0.64f, false, 1e18f, 0.5f * 0.8f * 0.75f},
        {0.0f, 0.8f, true, 1.6f, 0.5f * 0.8f * 2.56f / (2.56f + 2.56f)},
    };
    for (const Case& c : cases) {
        b.roughness = c.roughness;
        b.useLightMIS = c.mis ? 1 : 0;
        Color light{1, 1, 1}, unscaled{1, 1, 1};
        // A unit vector whose dot product with the +z normal is exactly cosL.
        const Vector l{std::sqrt(1.0f - c.cosL * c.cosL), 0, c.cosL};
        EXPECT_NEAR(b.eval(ctx, l, light, unscaled, c.prob, kEvalDiffuse).r, c.expected, 1e-6f);
        EXPECT_EQ(light, Color());
    }
    // Side 1 is served just when doubleSided is set; side 0 does not depend on it.
    b.doubleSided = 0;
    EXPECT_EQ(b.getBRDF(1), nullptr);
    b.doubleSided = 1;
    EXPECT_EQ(b.getBRDF(1), &b);
}

} // namespace
