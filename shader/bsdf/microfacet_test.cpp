// The microfacet functions against closed forms written here and against quadrature: the
// distributions integrate to 1, the masking closed forms match Smith's integral, the samplers'
// histograms and densities match the distributions they draw from.
#include "shader/bsdf/microfacet.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

using namespace KUtils;

constexpr double kPi = 3.14159265358979323846;
// The rows are the axes themselves, so toLocal and fromLocal return their argument unchanged and
// l.z can be read directly as the cosine to kN. The third row has to stay equal to kN, because the
// functions receive the normal both ways.
const Frame kIdentity{{Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1)}};
const Vector kN(0, 0, 1);

// cosT may be negative, which gives a direction below the surface. The max keeps rounding in 1 -
// cosT^2 from handing sqrt a negative number near the poles.
Vector fromAngles(double cosT, double phi) {
    const double s = std::sqrt(std::max(0.0, 1.0 - cosT * cosT));
    return Vector(float(s * std::cos(phi)), float(s * std::sin(phi)), float(cosT));
}

// A view towards the surface at polar angle theta (from the normal, on the -x side).
Vector viewAt(double thetaDeg) {
    // z is negative because the view points towards the surface, so -I.N is the cosine: 30 degrees
    // gives (0.5, 0, -0.866).
    const double t = thetaDeg * kPi / 180.0;
    return Vector(float(std::sin(t)), 0.0f, float(-std::cos(t)));
}

// The Trowbridge-Reitz D (pbrt-v4's form in cos(theta_h)).
double trowbridgeReitzD(double alpha, double c) {
    const double a2 = alpha * alpha;
    // At alpha 1 k is 1 for any c and D is the constant 1 / pi; at c = 1 k is alpha^2 and D peaks
    // at 1 / (pi alpha^2), about 1.27 for alpha 0.5.
    const double k = 1.0 + (a2 - 1.0) * c * c;
    return a2 / (kPi * k * k);
}

// The integral over the hemisphere of D cos(theta_h), midpoint rule in cos(theta_h).
double integrateDCos(float alpha, float gamma) {
    const int n = 200000;
    double sum = 0.0;
    for (int i = 0; i < n; ++i) {
        const double c = (i + 0.5) / n;
        sum += gtrDistribution(float(c), alpha, gamma) * c;
    }
    // D does not depend on the azimuth, so that integral is the factor 2 pi; 1 / n is the cosine
    // step. The solid angle element is d(cos) d(phi), hence no extra sine.
    return sum * 2.0 * kPi / n;
}

// Smith's masking by its definition: cos(theta_v) / the integral of max(0, v.m) D(m) over m.
double smithMasking(float alpha, float gamma, double thetaV) {
    // The lobe is isotropic, so a direction in the xz plane stands for any azimuth.
    const Vector v(float(std::sin(thetaV)), 0.0f, float(std::cos(thetaV)));
    const int nt = 2000, np = 400;
    double sum = 0.0;
    for (int i = 0; i < nt; ++i) {
        const double c = (i + 0.5) / nt;
        // D is constant along a ring of equal cosine, so it is evaluated once per ring, outside
        // the azimuth loop.
        const float d = gtrDistribution(float(c), alpha, gamma);
        for (int j = 0; j < np; ++j) {
            const Vector m = fromAngles(c, 2.0 * kPi * (j + 0.5) / np);
            sum += d * std::max(0.0f, dot(v, m));
        }
    }
    // 1 / nt and 2 pi / np are the cell's sides. For a nearly flat surface D gathers at the
    // normal, the integral tends to cos(theta_v) and the masking to 1.
    return std::cos(thetaV) / (sum * (1.0 / nt) * (2.0 * kPi / np));
}

TEST(Microfacet, GtrDistributionAtGammaTwoIsTrowbridgeReitz) {
    // The alphas run past 1, where D is smallest at the normal instead of largest: for 1.5 it is
    // 0.142 at c = 1.
    for (float alpha : {0.05f, 0.2f, 0.5f, 0.9f, 1.0f, 1.5f}) {
        for (float c : {0.01f, 0.2f, 0.5f, 0.8f, 0.99f, 1.0f}) {
            const double want = trowbridgeReitzD(alpha, c);
            // The relative part of the tolerance covers the tall peaks of small alpha, the
            // absolute part the values close to zero.
            EXPECT_NEAR(gtrDistribution(c, alpha, 2.0f), want, 1e-4 * want + 1e-6)
                << alpha << " " << c;
        }
    }
    // The cutoff includes 0.001 itself. The comparison is exact because a constant 0 is expected,
    // not a small value.
    EXPECT_EQ(gtrDistribution(0.001f, 0.5f, 2.0f), 0.0f);
    EXPECT_EQ(gtrDistribution(-0.5f, 0.5f, 2.0f), 0.0f);
}

// Gamma 1 is in the list because the general GTR normalisation becomes 0 / 0 there and needs its
// logarithmic limit.
TEST(Microfacet, GtrDistributionIntegratesToOne) {
    for (float gamma : {1.0f, 1.5f, 2.0f, 3.0f}) {
        for (float alpha : {0.3f, 0.6f, 0.9f}) {
            EXPECT_NEAR(integrateDCos(alpha, gamma), 1.0, 2e-3) << gamma << " " << alpha;
        }
    }
}

TEST(Microfacet, GgxShadowingIsSmithsG1) {
    for (float alpha : {0.1f, 0.4f, 0.8f}) {
        for (double deg : {5.0, 30.0, 60.0, 80.0, 89.0}) {
            const double t = deg * kPi / 180.0;
            const Vector v(float(std::sin(t)), 0.0f, float(std::cos(t)));
            const double tan2 = std::tan(t) * std::tan(t);
            // For alpha 0.4 at 60 degrees, tan^2 is 3, the root is sqrt(1.48) = 1.217 and the
            // masking 2 / 2.217 = 0.902.
            const double want = 2.0 / (1.0 + std::sqrt(1.0 + alpha * alpha * tan2));
            // The normal doubles as the half vector, so the facing test passes and what remains is
            // the dependence on angle.
            EXPECT_NEAR(gtrShadowing(v, kN, kN, alpha, 2.0f, true), want, 1e-5);
            // The general term at gamma 2 is the same closed form.
            EXPECT_NEAR(gtrShadowing(v, kN, kN, alpha, 2.0f, false), want, 1e-5);
        }
    }
}

// The expected side integrates gtrDistribution itself, so this ties the masking to the
// distribution: changing one without the other fails here. The 5e-3 leaves room for the error of
// the quadrature grid.
TEST(Microfacet, GtrShadowingClosedFormsMatchSmithsIntegral) {
    for (float gamma : {1.0f, 2.0f, 3.0f, 4.0f}) {
        for (float alpha : {0.3f, 0.7f}) {
            for (double deg : {30.0, 60.0, 80.0}) {
                const double t = deg * kPi / 180.0;
                const Vector v(float(std::sin(t)), 0.0f, float(std::cos(t)));
                EXPECT_NEAR(gtrShadowing(v, kN, kN, alpha, gamma, false),
                            smithMasking(alpha, gamma, t), 5e-3)
                    << gamma << " " << alpha << " " << deg;
            }
        }
    }
}

// The natural cubic spline through (k, G(k)), k = 0..4, by its moments M (M0 = M4 = 0), solved
// by Gaussian elimination of the full system.
double naturalSpline(const double g[5], double x) {
    // Row k - 1 is the continuity condition at the inner knot k for unit spacing: M(k-1) + 4 M(k)
    // + M(k+1) = 6 x the second difference. The end moments are zero, so their terms drop out of
    // the first and last rows.
    double a[3][4] = {{4, 1, 0, 0}, {1, 4, 1, 0}, {0, 1, 4, 0}};
    for (int k = 1; k <= 3; ++k) {
        a[k - 1][3] = 6.0 * (g[k + 1] - 2.0 * g[k] + g[k - 1]);
    }
    // No pivoting is needed: the matrix is diagonally dominant and its pivots come out as 4, 3.75
    // and 3.733.
    for (int p = 0; p < 3; ++p) {
        for (int r = p + 1; r < 3; ++r) {
            const double f = a[r][p] / a[p][p];
            for (int c = p; c < 4; ++c) {
                a[r][c] -= f * a[p][c];
            }
        }
    }
    // Unknown r of the system is the moment of knot r + 1, hence the shifted index below; m[0] and
    // m[4] keep the zeros of the natural end condition.
    double m[5] = {0, 0, 0, 0, 0};
    for (int r = 2; r >= 0; --r) {
        double s = a[r][3];
        for (int c = r + 1; c < 3; ++c) {
            s -= a[r][c] * m[c + 1];
        }
        m[r + 1] = s / a[r][r];
    }
    // x must lie in [0, 4): at 4 the interval index would be 4 and g[i + 1] would read past the
    // array.
    const int i = int(x);
    const double t = x - i, u = 1.0 - t;
    // Linear interpolation plus a cubic correction that vanishes at both knots, so the spline
    // passes through g. Halfway, u^3 - u is -0.375 and the correction is -0.0625 (M(i) + M(i+1)).
    return u * g[i] + t * g[i + 1] + ((u * u * u - u) * m[i] + (t * t * t - t) * m[i + 1]) / 6.0;
}

TEST(Microfacet, GtrShadowingBetweenTheIntegersIsTheNaturalSpline) {
    for (float alpha : {0.2f, 0.5f, 0.9f}) {
        for (double deg : {20.0, 55.0, 75.0, 85.0}) {
            const double t = deg * kPi / 180.0;
            const Vector v(float(std::sin(t)), 0.0f, float(std::cos(t)));
            double g[5];
            for (int k = 0; k < 5; ++k) {
                // The knots come from gtrShadowing itself, so this test judges the interpolation
                // alone; the values at 1 to 4 are held against Smith's integral in the test above.
                g[k] = gtrShadowing(v, kN, kN, alpha, k == 0 ? 0.0f : float(k), false);
            }
            for (float gamma : {0.5f, 1.5f, 2.5f, 3.3f, 3.7f}) {
                const float s = gtrShadowing(v, kN, kN, alpha, gamma, false);
                EXPECT_GE(s, 0.0f);
                EXPECT_LE(s, 1.0f);
                EXPECT_NEAR(s, naturalSpline(g, gamma), 1e-5)
                    << alpha << " " << deg << " " << gamma;
            }
            // A cubic spline may overshoot its knots, so staying between the values at 2 and 3 is
            // a separate demand from matching the spline.
            const float s25 = gtrShadowing(v, kN, kN, alpha, 2.5f, false);
            EXPECT_GE(s25, std::min(g[2], g[3]) - 1e-6);
            EXPECT_LE(s25, std::max(g[2], g[3]) + 1e-6);
        }
    }
}

TEST(Microfacet, GtrShadowingEdges) {
    const Vector below(0.6f, 0, -0.8f);
    EXPECT_EQ(gtrShadowing(below, kN, kN, 0.5f, 2.0f, false), 0.0f);
    // A positive cosine of 0.0005 is still answered with an exact 0, not with a tiny masking
    // value.
    EXPECT_EQ(gtrShadowing(Vector(1, 0, 0.0005f), kN, kN, 0.5f, 2.0f, false), 0.0f);
    // Along the normal the tangent is 0 and its inverse unbounded; the answer has to be exactly 1
    // even for a gamma between the integers.
    EXPECT_EQ(gtrShadowing(kN, kN, kN, 0.5f, 2.5f, false), 1.0f);
    // The facet faces away from the direction: masked.
    const Vector v(0.6f, 0, 0.8f);
    // v.n is 0.8 but v.h is -0.6: a direction above the surface is not enough when the facet is
    // turned away.
    EXPECT_EQ(gtrShadowing(v, Vector(-1, 0, 0), kN, 0.5f, 2.0f, false), 0.0f);
}

TEST(Microfacet, SampledHalfVectorsFollowDCos) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> uni(0.0f, 1.0f);
    const int bins = 32, draws = 64000;
    for (float gamma : {1.0f, 1.5f, 2.0f, 3.0f}) {
        const float alpha = 0.4f;
        std::vector<int> count(bins, 0);
        for (int i = 0; i < draws; ++i) {
            // The order in which the two arguments are drawn is up to the compiler. Swapping them
            // changes the individual samples, not their distribution.
            const Vector h = sampleGTRHalfVector(uni(rng), uni(rng), alpha, gamma);
            ASSERT_NEAR(dot(h, h), 1.0f, 1e-4f);
            // h.z of exactly 1 gives index 32, one past the end; the min puts it in the last bin.
            ++count[std::min(int(h.z * bins), bins - 1)];
        }
        double chi2 = 0.0;
        for (int b = 0; b < bins; ++b) {
            // The bin's share of D cos(theta_h) by the midpoint rule.
            double p = 0.0;
            const int sub = 2000;
            for (int j = 0; j < sub; ++j) {
                const double c = (b + (j + 0.5) / sub) / bins;
                p += gtrDistribution(float(c), alpha, gamma) * c;
            }
            // Each bin is 1 / bins wide and cut into sub steps, so the cosine step is 1 / (sub x
            // bins), times 2 pi for the azimuth.
            p *= 2.0 * kPi / (sub * bins);
            const double e = p * draws;
            // The chi-square statistic is unreliable for bins with few expected draws, so those at
            // 5 or below are left out.
            if (e > 5.0) {
                chi2 += (count[b] - e) * (count[b] - e) / e;
            }
        }
        EXPECT_LT(chi2, 70.0) << gamma; // 31 degrees of freedom, p ~ 1e-4
    }
}

TEST(Microfacet, GgxDensityIsAPdfOfTheReflectedDirection) {
    for (float gamma : {1.5f, 2.0f, 3.0f}) {
        for (double deg : {0.0, 45.0}) {
            const Vector view = viewAt(deg);
            const int nt = 800, np = 400;
            double sum = 0.0, away = 0.0;
            for (int i = 0; i < nt; ++i) {
                // The cosine covers the whole sphere, not just the upper half: a tilted facet can
                // reflect a slanted view below the surface, and that share of the density belongs
                // to the integral.
                const double c = -1.0 + 2.0 * (i + 0.5) / nt;
                for (int j = 0; j < np; ++j) {
                    const Vector l = fromAngles(c, 2.0 * kPi * (j + 0.5) / np);
                    float p = 0.0f;
                    ggxReflectionValue(view, l, 0.5f, gamma, kN, kIdentity, kIdentity, false, p);
                    sum += p;
                    // The share of D cos of the facets facing away from the view (they reflect
                    // nothing), with l read as a half vector.
                    if (c > 0.0 && dot(l, view) > 0.0f) {
                        // The view points towards the surface, so a positive dot product means a
                        // facet turned away from it. At 0 degrees there are none above the surface
                        // and the expected integral is 1.
                        away += gtrDistribution(float(c), 0.5f, gamma) * c;
                    }
                }
            }
            const double cell = (2.0 / nt) * (2.0 * kPi / np);
            // (1 / 2 pi) x the integral over the sphere: every other half vector reflects.
            EXPECT_NEAR(sum * cell / (2.0 * kPi), 1.0 - away * cell, 0.01) << gamma << " " << deg;
        }
    }
}

TEST(Microfacet, GgxDrawsMatchTheValueAndDensity) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> uni(0.0f, 1.0f);
    for (float alpha : {0.2f, 0.6f}) {
        for (double deg : {0.0, 40.0, 70.0}) {
            const Vector view = viewAt(deg);
            // The albedo (1 / 2 pi) x the integral of the value, by quadrature.
            const int nt = 600, np = 300;
            double albedo = 0.0;
            for (int i = 0; i < nt; ++i) {
                const double c = (i + 0.5) / nt;
                for (int j = 0; j < np; ++j) {
                    const Vector l = fromAngles(c, 2.0 * kPi * (j + 0.5) / np);
                    float p = 0.0f;
                    // Only directions above the surface are integrated, which the mean over the
                    // draws has to mirror. The density p is not used here.
                    albedo +=
                        ggxReflectionValue(view, l, alpha, 2.0f, kN, kIdentity, kIdentity, true, p);
                }
            }
            albedo *= (1.0 / nt) * (2.0 * kPi / np) / (2.0 * kPi);
            // Masking can only lose energy, so the albedo may not exceed 1; the 1e-3 is for the
            // quadrature.
            EXPECT_LE(albedo, 1.0 + 1e-3);
            double mean = 0.0;
            const int draws = 100000;
            for (int i = 0; i < draws; ++i) {
                float density = 0.0f, ratio = 0.0f;
                const Vector r = sampleGGXReflection(uni(rng), uni(rng), alpha, 2.0f, view,
                                                     kIdentity, true, density, ratio);
                float p = 0.0f;
                const float v =
                    ggxReflectionValue(view, r, alpha, 2.0f, kN, kIdentity, kIdentity, true, p);
                // Away from the peak (float cancellation in 1 - z^2) and from grazing facets
                // (1 / (h.R)), where rounding moves the density by percents.
                const Vector hr = r - view;
                // hr is the unnormalised half vector, so this reads h.R > 0.05, multiplied out to
                // avoid a division by its length.
                const bool steady = dot(hr, r) > 0.05f * std::sqrt(dot(hr, hr));
                if (steady && density > 0.0f && density < 30.0f) {
                    // The sampler's density and the evaluated one must agree for the same
                    // direction, since a caller may use either to weight the draw.
                    ASSERT_NEAR(density, p, 1e-2f * p + 1e-6f);
                    ASSERT_NEAR(ratio, v / p, 1e-2f * (v / p) + 1e-6f);
                }
                // Draws below the surface add 0 but still count in the divisor. The ratio's
                // expectation under the density is (1 / 2 pi) x the integral of the value, which
                // is the albedo above.
                mean += r.z > 0.0f ? ratio : 0.0;
            }
            EXPECT_NEAR(mean / draws, albedo, 0.02 * albedo) << alpha << " " << deg;
        }
    }
}

TEST(Microfacet, GgxMixture) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> uni(0.0f, 1.0f);
    const Vector view = viewAt(30.0);
    for (int i = 0; i < 1000; ++i) {
        const float u = uni(rng), v = uni(rng);
        float d0 = 0, r0 = 0, d1 = 0, r1 = 0;
        // Alpha 0 never takes the uniform branch: the draw is the lobe's own.
        const Vector a = sampleGGXMixed(u, v, 0.0f, 2.0f, view, kIdentity, kIdentity, true, d0, r0);
        const Vector b = sampleGGXReflection(u, v, 0.0f, 2.0f, view, kIdentity, true, d1, r1);
        // Equality is exact: with alpha 0 the mixture may not add even rounding to the lobe's
        // direction.
        ASSERT_EQ(a, b);
        // Below alpha: a direction of the upper hemisphere with the mixture's density.
        const float alpha = 0.5f;
        // Scaling u by alpha forces the uniform branch: u = 0.8 becomes 0.4, below 0.5.
        const Vector c =
            sampleGGXMixed(u * alpha, v, alpha, 2.0f, view, kIdentity, kIdentity, true, d0, r0);
        ASSERT_GE(c.z, 0.0f);
        ASSERT_NEAR(dot(c, c), 1.0f, 1e-4f);
        // Even for a uniform draw the density has to be that of the whole mixture, (1 - alpha) p +
        // alpha, and not the uniform part's 1 alone.
        ASSERT_NEAR(d0, ggxMixedDensity(c, alpha, 2.0f, kN, view), 1e-3f * d0);
    }
}

TEST(Microfacet, Beckmann) {
    const Vector view = viewAt(35.0);
    EXPECT_EQ(beckmannDensity(Vector(0, 0, 1), 0.0f, kN, view, kIdentity), 1e18f);
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> uni(0.0f, 1.0f);
    for (float m : {0.05f, 0.3f}) {
        for (int i = 0; i < 1000; ++i) {
            float term = 0.0f;
            const Vector r = sampleBeckmannReflection(uni(rng), uni(rng), m, view, kIdentity, term);
            ASSERT_NEAR(dot(r, r), 1.0f, 1e-4f);
            const float d = beckmannDensity(r, m, kN, view, kIdentity);
            // The sampler gets its term from u, the density function has to recover it from the
            // direction, so the two are independent routes to one number.
            ASSERT_NEAR(term, d, 2e-3f * d + 1e-5f);
        }
    }
    // u of 1 wraps to 0: the half vector at the normal, the mirror direction.
    float term = 0.0f;
    const Vector r = sampleBeckmannReflection(1.0f, 0.3f, 0.2f, view, kIdentity, term);
    // A mirror reflection keeps x and flips z: at 35 degrees (0.574, 0, 0.819).
    EXPECT_NEAR(r.x, view.x, 1e-6f);
    EXPECT_NEAR(r.z, -view.z, 1e-6f);
}

// The Cook-Torrance value from its textbook parts, written here: Beckmann D without its 1/pi,
// the V-cavity G halved, the energy factor (1 - 2 sqrt(m) / 3).
TEST(Microfacet, CookTorranceValue) {
    for (float m : {0.04f, 0.25f}) {
        for (double deg : {10.0, 50.0}) {
            const Vector view = viewAt(deg);
            for (double lc : {0.3, 0.7, 0.95}) {
                const Vector l = fromAngles(lc, 0.4);
                // The view points towards the surface, so subtracting it adds the direction to the
                // viewer; the same sign turns up in vh and nv.
                const Vector hh = l - view;
                const double hl = std::sqrt(double(dot(hh, hh)));
                const double hz = hh.z / hl;
                const double nv = -view.z, nl = l.z;
                const double vh = -dot(view, hh) / hl;
                const double g =
                    std::min({0.5, hz * nv / vh, hz * nl / vh}); // 0.5 x min(1, 2.., 2..)
                // m takes the place of the squared slope in the exponent, so m = 0.04 is a slope
                // of 0.2 and the energy factor 1 - 0.4 / 3 = 0.867.
                const double d =
                    std::exp(-(1.0 - hz * hz) / (hz * hz * m)) / (m * hz * hz * hz * hz);
                // On the 2 pi scale, 2 pi x (D / pi) G / (4 nl nv) x nl is D (G / 2) / nv: this is
                // why pi is absent, G is halved and nl cancels.
                const double want = (1.0 - 2.0 * std::sqrt(m) / 3.0) * d * g / nv;
                EXPECT_NEAR(cookTorranceValue(l, m, kN, view, kIdentity, kIdentity), want,
                            1e-4 * want + 1e-6);
            }
        }
    }
    // Zero roughness gives a value of exactly 0, unlike beckmannDensity, which answers 1e18.
    EXPECT_EQ(cookTorranceValue(Vector(0, 0, 1), 0.0f, kN, viewAt(20), kIdentity, kIdentity), 0.0f);
}

TEST(Microfacet, RefractionFollowsSnell) {
    const float eta = 1.5f;
    for (double deg : {0.0, 20.0, 45.0, 80.0}) {
        const Vector in = viewAt(deg);
        int tir = -1;
        const Vector t = refractDirection(in, kN, eta, nullptr, nullptr, tir);
        ASSERT_EQ(tir, 0) << deg;
        EXPECT_NEAR(dot(t, t), 1.0f, 1e-5f);
        // The tangential length is the sine of the refracted angle: at 45 degrees 0.707 / 1.5 =
        // 0.471.
        EXPECT_NEAR(std::sqrt(t.x * t.x + t.y * t.y), std::sin(deg * kPi / 180.0) / eta, 1e-5);
        EXPECT_LT(t.z, 0.0f);
        EXPECT_NEAR(t.y, 0.0f, 1e-6f);
        // The ray goes on in the direction it was travelling along the surface; a flipped tangent
        // would pass the length check above.
        EXPECT_GE(t.x, 0.0f);
    }
    // From inside at 80 degrees (past the critical angle of 41.8): reflected back inside.
    const Vector inside(float(std::sin(80 * kPi / 180)), 0.0f, float(std::cos(80 * kPi / 180)));
    int tir = -1;
    const Vector r = refractDirection(inside, kN, eta, nullptr, nullptr, tir);
    EXPECT_EQ(tir, 1);
    EXPECT_NEAR(r.x, inside.x, 1e-6f);
    EXPECT_NEAR(r.z, -inside.z, 1e-6f);
    // From inside at 30 degrees: out into the air, sin multiplied by eta.
    const Vector in30(0.5f, 0.0f, float(std::cos(30 * kPi / 180)));
    const Vector out = refractDirection(in30, kN, eta, nullptr, nullptr, tir);
    EXPECT_EQ(tir, 0);
    EXPECT_NEAR(out.x, 0.75f, 1e-5f);
    EXPECT_GT(out.z, 0.0f);
}

TEST(Microfacet, RefractedDifferentialsAreTheDerivatives) {
    const Vector dIs[2] = {Vector(0.01f, 0.02f, 0.003f), Vector(-0.004f, 0.01f, 0.02f)};
    // The first direction enters the surface, the second leaves it with sine 0.316, or 0.421 after
    // the factor 1.33, so both refract.
    for (const Vector& in : {viewAt(30.0), Vector(0.3f, 0.1f, 0.9486833f)}) {
        for (const Vector& dI : dIs) {
            // A copy, because refractDirection overwrites the differential in place and dI is
            // still needed for the finite difference.
            Vector dx = dI;
            int tir = -1;
            refractDirection(in, kN, 1.33f, &dx, nullptr, tir);
            // The step is large for a derivative because the differentials are about 0.02 long: a
            // much smaller one would sink the difference into float rounding.
            const float e = 1e-2f;
            int t1 = 0, t2 = 0;
            const Vector a = refractDirection(in + dI * e, kN, 1.33f, nullptr, nullptr, t1);
            const Vector b = refractDirection(in - dI * e, kN, 1.33f, nullptr, nullptr, t2);
            // Both shifted rays must take the same branch as the centre, or the difference would
            // straddle refraction and total reflection and mean nothing.
            ASSERT_EQ(t1, tir);
            ASSERT_EQ(t2, tir);
            const Vector fd = (a - b) * (1.0f / (2.0f * e));
            EXPECT_NEAR(dx.x, fd.x, 2e-4f);
            EXPECT_NEAR(dx.y, fd.y, 2e-4f);
            EXPECT_NEAR(dx.z, fd.z, 2e-4f);
        }
    }
}

// Every function answers finite values at the extremes of its parameters.
TEST(Microfacet, ExtremesStayFinite) {
    const Vector views[] = {viewAt(0.0), viewAt(89.9), Vector(1, 0, -1e-7f)};
    const Vector lights[] = {Vector(0, 0, 1), Vector(1, 0, 1e-7f), Vector(0.6f, 0, 0.8f)};
    for (float alpha : {0.0f, 1e-7f, 0.5f, 1.0f}) {
        // Gamma 10 lies beyond the closed forms at 1 to 4, and 2.5 between them.
        for (float gamma : {0.0f, 1.0f, 2.5f, 4.0f, 10.0f}) {
            for (const Vector& v : views) {
                for (const Vector& l : lights) {
                    float p = 0, r = 0;
                    ASSERT_TRUE(std::isfinite(ggxReflectionValue(v, l, alpha, gamma, kN, kIdentity,
                                                                 kIdentity, false, p)));
                    ASSERT_TRUE(std::isfinite(p));
                    ASSERT_TRUE(std::isfinite(ggxMixedDensity(l, alpha, gamma, kN, v)));
                    // At alpha 0.5, u = 0 takes the uniform branch while 0.5 and 0.999999 take the
                    // lobe, as the test is u < alpha; at alpha 1 all three are uniform.
                    for (float u : {0.0f, 0.5f, 0.999999f}) {
                        const Vector d = sampleGGXMixed(u, 0.3f, alpha, gamma, v, kIdentity,
                                                        kIdentity, false, p, r);
                        // One sum is enough for the three components: an infinity or NaN in one
                        // cannot cancel back to a finite number.
                        ASSERT_TRUE(std::isfinite(d.x + d.y + d.z));
                        ASSERT_TRUE(std::isfinite(p) && std::isfinite(r))
                            << alpha << " " << gamma << " " << u;
                    }
                    const float s = gtrShadowing(l, kN, kN, alpha, gamma, false);
                    // A NaN fails both comparisons, so the range check also covers finiteness.
                    ASSERT_TRUE(s >= 0.0f && s <= 1.0f) << alpha << " " << gamma;
                    for (float m : {0.0f, 1e-7f, 0.5f, 1.0f}) {
                        ASSERT_TRUE(std::isfinite(beckmannDensity(l, m, kN, v, kIdentity)));
                        ASSERT_TRUE(
                            std::isfinite(cookTorranceValue(l, m, kN, v, kIdentity, kIdentity)));
                    }
                }
            }
        }
    }
}

} // namespace
