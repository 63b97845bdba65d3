// The dipole coefficients against values worked out by hand (the diffuse Fresnel polynomials, C,
// A), the reflectance inversion against its own closed form R(a), the footprint clamp, Jensen's
// diffuse reflectance profile written out here, and the irradiance packing.
#include "shader/bsdf/sss_coefficients.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

using namespace KUtils;

constexpr double kPi = 3.14159265358979323846;

TEST(SubsurfaceCoefficients, FresnelAndSingleScatterConstants) {
    // eta 1: the first polynomial, -1.4399 + 0.7099 + 0.6681 + 0.0636, and C's constant.
    EXPECT_NEAR(diffuseFresnel(1.0f), 0.0017f, 1e-6f);
    EXPECT_EQ(singleScatterC(1.0f), 0.073856026f);
    EXPECT_EQ(singleScatterC(1.0000005f), 0.073856026f);
    // eta 1.33: Fdr = 0.4724387, A = 1.4724387 / 0.5275613 = 2.7910286.
    EXPECT_NEAR(diffuseFresnel(1.33f), 0.4724387f, 2e-6f);
    FastSSS2Params p;
    p.ior = 1.33f;
    p.phaseG = 0.5f;
    precomputeDiffusion(p, false);
    EXPECT_NEAR(p.fresnelA, 2.7910286f, 2e-5f);
    EXPECT_EQ(p.tableValid, 0);
    EXPECT_FLOAT_EQ(p.singleScatterConst, 2.0f * singleScatterC(1.33f) * 0.5f);
    // eta 0.8: the second polynomial, -0.4399 + 0.887375 - 0.5185938 + 0.1242188.
    EXPECT_NEAR(diffuseFresnel(0.8f), 0.0531f, 1e-6f);
    // eta 1.3: C worked out in double precision from the closed form.
    EXPECT_NEAR(singleScatterC(1.3f), 0.0649816118f, 1e-6f);
    // Any index, even 0 or negative, leaves the constants finite.
    for (float eta : {0.0f, -2.0f, 1e-9f, 1e30f}) {
        p.ior = eta;
        precomputeDiffusion(p, false);
        EXPECT_TRUE(std::isfinite(p.fresnelA) && std::isfinite(p.singleScatterConst)) << eta;
    }
}

// R(a) written out independently: a / 2 (exp(-(4/3) A s - s) + exp(-s)), s = sqrt(3 (1 - a)).
double reflectance(double a, double A) {
    const double s = std::sqrt(3.0 * (1.0 - a));
    return a / 2.0 * (std::exp(-4.0 / 3.0 * A * s - s) + std::exp(-s));
}

TEST(SubsurfaceCoefficients, InversionHitsTheReflectanceAndIsMonotone) {
    FastSSS2Params p;
    p.scatterMode = 0;
    p.fresnelA = 1.0f;
    // The largest reflectance A = 1 reaches is R(1) = 1; A = 3 still reaches 1 at a = 1.
    for (float A : {1.0f, 3.0f}) {
        p.fresnelA = A;
        float last = -1.0f;
        for (float R : {0.0f, 0.01f, 0.05f, 0.2f, 0.5f, 0.8f, 0.95f, 0.999f}) {
            const float a = invertReflectance(p, R, 1.0f);
            // Within 1e-5, or the bracket is down to 2^-21 (21 halvings).
            const bool hit = std::fabs(reflectance(a, A) - R) <= 1.2e-5;
            const double w = 1.0 / (1 << 20);
            const bool exhausted = reflectance(std::max(a - w, 0.0), A) <= R &&
                                   R <= reflectance(std::min(a + w, 1.0), A) + 1e-3;
            EXPECT_TRUE(hit || exhausted) << A << " " << R << " " << a;
            EXPECT_GE(a, last) << A << " " << R;
            last = a;
        }
    }
    // The single-scattering term: with scatterMode on, R(a) gains singleAlbedo x constant, so
    // the same R needs a smaller albedo.
    p.fresnelA = 1.0f;
    p.singleScatterConst = 0.1f;
    p.scatterMode = 1;
    const float withSingle = invertReflectance(p, 0.5f, 1.0f);
    p.scatterMode = 0;
    EXPECT_LT(withSingle, invertReflectance(p, 0.5f, 1.0f));
    // Check against the term written out: a' / (1 - g) / (1 - a' + a' / (1 - g)) x constant.
    p.scatterMode = 1;
    const double a = withSingle;
    EXPECT_NEAR(reflectance(a, 1.0) + 0.1 * a / (1.0 - a + a), 0.5, 2e-5);
}

TEST(SubsurfaceCoefficients, TableAgreesWithTheInversion) {
    FastSSS2Params p;
    p.ior = 1.3f;
    p.singleScatterRatio = {1.0f, 0.5f, 0.0f};
    precomputeDiffusion(p, true);
    ASSERT_EQ(p.tableValid, 1);
    for (int i = 0; i <= 128; ++i) {
        for (int ch = 0; ch < 3; ++ch) {
            EXPECT_EQ(p.reflectanceTable[i][ch],
                      invertReflectance(p, float(i) / 128.0f, channel(p.singleScatterRatio, ch)));
        }
    }
    FastSSS2Params plain = p;
    plain.tableValid = 0;
    for (float R : {0.0f, 1e-7f, 0.003f, 0.25f, 0.5f, 0.77f, 0.9999999f, 1.0f}) {
        for (int ch = 0; ch < 3; ++ch) {
            EXPECT_NEAR(lookupAlbedo(p, ch, R), lookupAlbedo(plain, ch, R), 5e-3f) << R;
        }
    }
    EXPECT_EQ(lookupAlbedo(p, 0, 0.0f), p.reflectanceTable[0][0]);
    EXPECT_EQ(lookupAlbedo(p, 1, 2.0f), p.reflectanceTable[128][1]);
}

TEST(SubsurfaceCoefficients, FootprintClampCountsNonZeroPathsOnly) {
    FastSSS2Params p;
    p.scatterMode = 0;
    precomputeDiffusion(p, false);
    ScatterCoefficients c;
    // Mean free paths (0, 1, 2); radius 2: the smallest non-zero (1) becomes 2, factor 0.5.
    const Color diffuse{0.5f, 0.5f, 0.5f};
    EXPECT_FLOAT_EQ(initScatterCoefficients(c, p, diffuse, {0, 1, 2}, 1.0f, 2.0f, 0), 0.5f);
    EXPECT_EQ(c.sigmaTr.r, 0.0f);
    EXPECT_FLOAT_EQ(c.sigmaTr.g, 0.5f);
    EXPECT_FLOAT_EQ(c.sigmaTr.b, 0.25f);
    EXPECT_EQ(c.params, &p);
    EXPECT_EQ(c.diffuseReflectance, diffuse);
    // A radius below the smallest: no clamp.
    EXPECT_EQ(initScatterCoefficients(c, p, diffuse, {0, 1, 2}, 1.0f, 0.5f, 0), 1.0f);
    EXPECT_FLOAT_EQ(c.sigmaTr.g, 1.0f);
    // The chain of mode 0 by hand: sigma'_t = sigma_tr / sqrt(3 (1 - a')), D, zr, zv.
    const float ap = c.albedoPrime.g;
    EXPECT_NEAR(c.sigmaTPrime.g, 1.0f / std::sqrt(3.0f * (1.0f - ap)), 1e-5f);
    EXPECT_NEAR(c.sigmaSPrime.g, c.sigmaTPrime.g * ap, 1e-6f);
    EXPECT_NEAR(c.sigmaA.g, c.sigmaTPrime.g * (1.0f - ap), 1e-6f);
    EXPECT_NEAR(c.diffusionD.g, 1.0f / (3.0f * c.sigmaTPrime.g), 1e-6f);
    EXPECT_NEAR(c.zv.g, c.zr.g * (1.0f + 4.0f / 3.0f * p.fresnelA), 1e-5f);
    EXPECT_NEAR(c.realizedReflectance.g, reflectance(ap, p.fresnelA), 1e-6);
    // g 0: sigma_s = sigma'_s, so the single albedo is a'.
    EXPECT_NEAR(c.singleAlbedo.g, ap, 1e-6f);
    EXPECT_NEAR(c.halfSigmaS.g, c.sigmaSPrime.g * 0.5f, 1e-6f);
    // The zero path: no extinction at all.
    EXPECT_EQ(c.sigmaTPrime.r, 0.0f);
    EXPECT_EQ(c.diffusionD.r, 0.0f);
}

TEST(SubsurfaceCoefficients, AlbedoExtinctionAndAbsorptionScatteringModes) {
    FastSSS2Params p;
    p.phaseG = 0.5f;
    p.ior = 1.0f;
    precomputeDiffusion(p, false);
    ScatterCoefficients c;
    // Mode 2: sigma_a = (0.1, 0.2, 0.4), sigma_s = (2, 1, 0.5); g 0.5 halves sigma_s.
    EXPECT_EQ(initScatterCoefficients(c, p, {2, 1, 0.5f}, {0.1f, 0.2f, 0.4f}, 1.0f, 0.0f, 2), 1.0f);
    EXPECT_FLOAT_EQ(c.sigmaSPrime.r, 1.0f);
    EXPECT_FLOAT_EQ(c.sigmaTPrime.r, 1.1f);
    EXPECT_FLOAT_EQ(c.sigmaTr.r, std::sqrt(3.0f * 0.1f * 1.1f));
    EXPECT_FLOAT_EQ(c.albedoPrime.r, 1.0f / 1.1f);
    EXPECT_FLOAT_EQ(c.sigmaT.r, 2.1f); // sigma_a + sigma'_s / (1 - g)
    EXPECT_FLOAT_EQ(c.singleAlbedo.r, 2.0f / 2.1f);
    EXPECT_FLOAT_EQ(c.halfSigmaS.r, 1.0f);
    EXPECT_EQ(c.diffuseReflectance, c.realizedReflectance);
    // Mode 1: albedo 0.5 over distance 2: sigma_t 0.5, sigma'_t = 0.5 / (0.5 / 0.5 + 0.5).
    initScatterCoefficients(c, p, {0.5f, 0.5f, 0.5f}, {2, 2, 2}, 1.0f, 0.0f, 1);
    EXPECT_FLOAT_EQ(c.sigmaTPrime.r, 0.5f / 1.5f);
    EXPECT_FLOAT_EQ(c.sigmaA.r, 0.5f / 3.0f);
    const float tr = std::sqrt(3.0f * (0.5f / 3.0f) * (0.5f / 1.5f));
    EXPECT_FLOAT_EQ(c.sigmaTr.r, tr);
    // A radius whose product with sigma_tr exceeds 1 scales sigma_tr to 1 / radius.
    const float f = initScatterCoefficients(c, p, {0.5f, 0.5f, 0.5f}, {2, 2, 2}, 1.0f, 10.0f, 1);
    EXPECT_FLOAT_EQ(f, 1.0f / (tr * 10.0f));
    EXPECT_FLOAT_EQ(c.sigmaTr.r, 0.1f);
    // g at 1: the single-scattering rows are white.
    p.phaseG = 1.0f;
    initScatterCoefficients(c, p, {2, 1, 0.5f}, {0.1f, 0.2f, 0.4f}, 1.0f, 0.0f, 2);
    EXPECT_EQ(c.halfSigmaS, Color(1, 1, 1));
    EXPECT_EQ(c.singleAlbedo, Color(1, 1, 1));
    EXPECT_EQ(c.sigmaTPrime, Color());
}

TEST(SubsurfaceCoefficients, HenyeyGreenstein) {
    FastSSS2Params p;
    for (float c : {-1.0f, -0.3f, 0.0f, 0.7f, 1.0f}) {
        EXPECT_EQ(henyeyGreenstein(p, c), 1.0f);
    }
    // Normalised to 4 pi over the sphere (midpoint rule in the cosine).
    for (float g : {0.6f, -0.4f}) {
        p.phaseG = g;
        const int n = 40000;
        double sum = 0;
        for (int i = 0; i < n; ++i) {
            sum += henyeyGreenstein(p, -1.0f + 2.0f * (float(i) + 0.5f) / float(n));
        }
        EXPECT_NEAR(2.0 * kPi * sum * 2.0 / n, 4.0 * kPi, 2e-3) << g;
    }
    // The pole of g = 1 is guarded.
    p.phaseG = 1.0f;
    EXPECT_EQ(henyeyGreenstein(p, 1.0f), 0.0f);
}

// Jensen et al.'s diffuse reflectance profile of the dipole, Rd(r) = a' / (4 pi) [zr (1 +
// sigma_tr dr) e^(-sigma_tr dr) / dr^3 + zv (1 + sigma_tr dv) e^(-sigma_tr dv) / dv^3], with the
// sources at zr = 1 / sigma'_t and zv = zr (1 + 4 A / 3).
double jensenRd(double r, double ap, double sigmaTPrime, double sigmaTr, double A) {
    const double zr = 1.0 / sigmaTPrime;
    const double zv = zr * (1.0 + 4.0 * A / 3.0);
    const double dr = std::sqrt(r * r + zr * zr), dv = std::sqrt(r * r + zv * zv);
    return ap / (4.0 * kPi) *
           (zr * (sigmaTr * dr + 1.0) * std::exp(-sigmaTr * dr) / (dr * dr * dr) +
            zv * (sigmaTr * dv + 1.0) * std::exp(-sigmaTr * dv) / (dv * dv * dv));
}

TEST(SubsurfaceCoefficients, DipoleIsJensensProfileTimesPi) {
    struct Case {
        float r, ap, sigmaTr;
    };
    const Case cases[] = {{0.0f, 0.9f, 1.0f},
                          {0.1f, 0.5f, 2.0f},
                          {1.0f, 0.99f, 0.3f},
                          {3.0f, 0.7f, 5.0f},
                          {0.02f, 0.2f, 10.0f}};
    FastSSS2Params p;
    p.ior = 1.4f;
    precomputeDiffusion(p, false);
    for (const Case& k : cases) {
        // Mode 2 with sigma_a and sigma'_s chosen to give a' and sigma_tr.
        const float tp = k.sigmaTr / std::sqrt(3.0f * (1.0f - k.ap));
        const Color s{tp * k.ap, tp * k.ap, tp * k.ap};
        const Color a{tp * (1 - k.ap), tp * (1 - k.ap), tp * (1 - k.ap)};
        ScatterCoefficients c;
        initScatterCoefficients(c, p, s, a, 1.0f, 0.0f, 2);
        const double want =
            kPi * jensenRd(k.r, c.albedoPrime.r, c.sigmaTPrime.r, c.sigmaTr.r, p.fresnelA);
        EXPECT_NEAR(dipoleProfile(c, k.r * k.r).g, want, 1e-4 * want) << k.r;
    }
    // Extreme radii and coefficients stay finite and non-negative.
    ScatterCoefficients c;
    for (const Color& mfp : {Color(0, 0, 0), Color(1e-12f, 1, 1e12f), Color(1e30f, 1e30f, 1)}) {
        initScatterCoefficients(c, p, {0.8f, 0.5f, 0.3f}, mfp, 1.0f, 0.0f, 0);
        for (float r : {0.0f, 1e-12f, 1e12f}) {
            const Color rd = dipoleProfile(c, r * r);
            for (float v : {rd.r, rd.g, rd.b}) {
                EXPECT_TRUE(std::isfinite(v) && v >= 0.0f) << r;
            }
        }
    }
}

TEST(SubsurfaceCoefficients, IrradiancePacking) {
    struct Case {
        Color e;
        int bytes[4];
    };
    const Case cases[] = {
        {{1, 0.5f, 0.25f}, {64, 32, 16, 129}},
        {{0, 0, 0}, {0, 0, 0, 0}},
        {{1e-33f, 0, 0}, {0, 0, 0, 0}},
        // 3 = 0.75 x 2^2: k = 96 / 3 = 32; -1.5 x 32 = -48 as a signed byte.
        {{3, -1.5f, 0.1f}, {96, 208, 3, 130}},
    };
    for (const Case& k : cases) {
        uint8_t out[4];
        packIrradiance(k.e, out);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(int(out[i]), k.bytes[i]) << k.e.r << " byte " << i;
        }
    }
    uint8_t out[4];
    packIrradiance({std::nanf(""), 1, 1}, out);
    EXPECT_EQ(out[3], 0);
}

} // namespace
