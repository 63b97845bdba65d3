// The hair lobes and tables against arithmetic done here in double: the Gaussian and both lobes
// from their formulas, the sphere normalisations against a plain midpoint quadrature, the
// radical inverses, the four-lane lobes against the scalar ones, the table reads against a
// histogram of their own draws, and the built tables against the integrals of their lobes.
#include "shader/bsdf/hair_tables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace {

using namespace KUtils;

constexpr double kPi = 3.14159265358979323846;

Vector unit(Vector v) {
    return v * (1.0f / std::sqrt(dot(v, v)));
}

double gaussD(double s, double x) {
    return s < 1e-6 ? 0.0 : std::exp(-x * x / (2 * s * s)) / (s * std::sqrt(2 * kPi));
}

// The lobes in double with tangent (0, 0, 1): R with the cos(phi / 2) azimuth, TT with a
// Gaussian of width sp around phi = pi.
double lobeD(const double wi[3], const double wo[3], double sigma, double sp, bool tt) {
    const double si = wi[2], so = wo[2];
    if (std::fabs(si) > 0.999999 || std::fabs(so) > 0.999999) {
        return 0.0;
    }
    const double ti = std::asin(si), tr = std::asin(-so);
    const double pi[2] = {wi[0], wi[1]}, po[2] = {-wo[0], -wo[1]};
    const double prod = (pi[0] * pi[0] + pi[1] * pi[1]) * (po[0] * po[0] + po[1] * po[1]);
    double cphi = prod > 1e-12 ? (pi[0] * po[0] + pi[1] * po[1]) / std::sqrt(prod) : 0.0;
    cphi = std::clamp(cphi, -1.0, 1.0);
    const double cd = std::cos((tr - ti) / 2);
    const double m = gaussD(sigma, (ti + tr) / 2) * std::sqrt(1 - si * si) / (cd * cd);
    if (tt) {
        return m * gaussD(sp, kPi - std::acos(cphi));
    }
    return m * std::sqrt((cphi + 1) / 2);
}

// (1 / 2 pi) x the lobe's integral over the sphere on a midpoint grid in z and phi.
double normD(double sigma, double c, double sp, bool tt) {
    const int nz = 2000, np = 1000;
    const double wo[3] = {-std::sqrt(1 - c * c), 0, c};
    double sum = 0;
    for (int i = 0; i < nz; ++i) {
        const double z = -1 + 2 * (i + 0.5) / nz, r = std::sqrt(1 - z * z);
        for (int j = 0; j < np; ++j) {
            const double phi = 2 * kPi * (j + 0.5) / np;
            const double wi[3] = {r * std::cos(phi), r * std::sin(phi), z};
            sum += lobeD(wi, wo, sigma, sp, tt);
        }
    }
    return sum * (2.0 / nz) * (2 * kPi / np) / (2 * kPi);
}

TEST(HairLobes, GaussianAndLobesFromTheirFormulas) {
    EXPECT_NEAR(gaussian(0.5f, 0.3f), std::exp(-0.18) / (0.5 * std::sqrt(2 * kPi)), 1e-6);
    EXPECT_NEAR(gaussian(2.0f, -1.0f), std::exp(-0.125) / (2 * std::sqrt(2 * kPi)), 1e-6);
    EXPECT_EQ(gaussian(0.9e-6f, 0.0f), 0.0f);
    EXPECT_EQ(gaussian(-0.3f, 0.0f), 0.0f);

    const Vector t(0, 0, 1);
    struct Case {
        Vector wi, wo;
        float sigma, sp;
    };
    const Case cases[] = {
        {unit({0.8f, 0, 0.6f}), unit({-0.8f, 0, 0.6f}), 0.3f, 0.5f},
        {unit({0.3f, 0.5f, -0.2f}), unit({-0.7f, 0.1f, 0.4f}), 0.2f, 0.8f},
        {unit({-0.5f, -0.5f, 0.1f}), unit({0.6f, 0.2f, -0.3f}), 0.6f, 0.3f},
    };
    for (const Case& c : cases) {
        const double wi[3] = {c.wi.x, c.wi.y, c.wi.z}, wo[3] = {c.wo.x, c.wo.y, c.wo.z};
        const double r = lobeD(wi, wo, c.sigma, 0, false), tt = lobeD(wi, wo, c.sigma, c.sp, true);
        EXPECT_NEAR(hairLobeR(c.wi, c.wo, t, c.sigma), r, 1e-5 * (1 + r));
        EXPECT_NEAR(hairLobeTT(c.wi, c.wo, t, c.sigma, c.sp), tt, 1e-5 * (1 + tt));
    }
    // Within 0.999999 of the tangent (light or view) every lobe is 0.
    const Vector near = unit({0.001f, 0, 1});
    const Vector view = unit({-0.8f, 0, 0.6f});
    EXPECT_GT(std::fabs(dot(near, t)), 0.999999f);
    EXPECT_EQ(hairLobeR(near, view, t, 0.5f), 0.0f);
    EXPECT_EQ(hairLobeTT(near, view, t, 0.5f, 0.5f), 0.0f);
    EXPECT_EQ(hairLobeR(view, near, t, 0.5f), 0.0f);
    EXPECT_EQ(hairLobeTT(view, t, t, 0.5f, 0.5f), 0.0f);
    // Just inside the cut the lobe is there.
    EXPECT_GT(hairLobeR(unit({0.01f, 0, 1}), view, t, 0.9f), 0.0f);
}

TEST(HairLobes, RadicalInverses) {
    const std::pair<uint32_t, double> b2[] = {
        {0, 0}, {1, 0.5}, {2, 0.25}, {3, 0.75}, {6, 0.375}, {0x80000000u, 0x1p-32}, {5, 0.625}};
    for (auto [i, v] : b2) {
        EXPECT_EQ(radicalInverse2(i), v) << i;
    }
    // 5 = 12 in base 3: 2/3 + 1/9; 10 = 101: 1/3 + 1/27.
    const std::pair<uint32_t, double> b3[] = {{0, 0},       {1, 1.0 / 3}, {2, 2.0 / 3},
                                              {3, 1.0 / 9}, {5, 7.0 / 9}, {10, 10.0 / 27}};
    for (auto [i, v] : b3) {
        EXPECT_NEAR(radicalInverse3(i), v, 1e-15) << i;
    }
}

TEST(HairLobes, NormalisationsAgreeWithQuadrature) {
    struct Case {
        float sigma, c, sp;
    };
    const Case cases[] = {{0.2f, 0.0f, 0.5f},
                          {0.4f, 0.5f, 0.3f},
                          {0.7f, 0.9f, 1.0f},
                          {1.0f, 0.3f, 0.8f},
                          {0.3f, 0.7f, 0.2f}};
    for (const Case& c : cases) {
        const double r = normD(c.sigma, c.c, 0, false), tt = normD(c.sigma, c.c, c.sp, true);
        EXPECT_NEAR(hairNormR(c.sigma, c.c), r, 0.01 * r) << c.sigma << " " << c.c;
        EXPECT_NEAR(hairNormTT(c.sigma, c.c, c.sp), tt, 0.01 * tt) << c.sigma << " " << c.c;
    }
    EXPECT_EQ(hairNormR(0.0f, 0.5f), 0.0f);
}

TEST(HairLobes, FourLaneArcsine) {
    double worst = 0;
    for (int i = 0; i <= 200000; i += 4) {
        float in[4], out[4];
        for (int k = 0; k < 4; ++k) {
            in[k] = std::min(-1.0f + float(i + k) * 1e-5f, 1.0f);
        }
        asin4(in, out);
        for (int k = 0; k < 4; ++k) {
            worst = std::max(worst, std::fabs(double(out[k]) - std::asin(double(in[k]))));
        }
    }
    EXPECT_LT(worst, 1e-6);
}

TEST(HairLobes, FourLanePathMatchesTheScalarLobes) {
    HairTableSet set;
    buildHairTables(set);
    const Vector t = unit({0.2f, -0.1f, 1.0f});
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    // A few views and widths, so the normalisation cells filled stay few.
    const float widths[3] = {0.09f, 0.3f, 0.7f};
    std::uniform_int_distribution<int> pick(0, 2), pickView(0, 7);
    auto w = [&](std::mt19937& r) { return widths[pick(r)]; };
    auto randomUnit = [&] {
        Vector v;
        do {
            v = Vector(u(rng), u(rng), u(rng));
        } while (dot(v, v) > 1.0f || dot(v, v) < 1e-4f);
        return unit(v);
    };
    Vector views[8];
    for (Vector& v : views) {
        v = randomUnit();
    }
    int nonzero = 0;
    for (int i = 0; i < 10000; ++i) {
        const Vector wi = randomUnit(), wo = views[pickView(rng)];
        const float s1 = w(rng), s2 = w(rng), s3 = w(rng), s4 = w(rng);
        const HairLobeValues v =
            evalHairLobes(wi, wo, t, &set.longitudinal, &set.lobe, s1, s2, s3, s4);
        const float so = dot(wo, t);
        const float p = hairLobeRNormalized(wi, wo, t, s1, set.longitudinal);
        const float q = hairLobeRNormalized(wi, wo, t, s2, set.longitudinal);
        const float n3 = cachedNormTT(set.lobe, std::sqrt(s3), so, std::sqrt(s4));
        const float r = n3 >= 1e-6f ? hairLobeTT(wi, wo, t, s3, s4) / n3 : 0.0f;
        EXPECT_NEAR(v.primary, p, 2e-4f * (1 + p)) << i;
        EXPECT_NEAR(v.secondary, q, 2e-4f * (1 + q)) << i;
        EXPECT_NEAR(v.transmission, r, 2e-4f * (1 + r)) << i;
        nonzero += p > 0 && r > 0;
    }
    EXPECT_GT(nonzero, 5000);
}

// A three-row fixture (made here) whose rows differ: the first row is never read.
HairLobeTable threeRows() {
    HairLobeTable t;
    t.d0 = 1;
    t.d1 = 3;
    t.d2 = 1;
    t.n = 3;
    t.cdf = std::make_unique<float[]>(9);
    const float rows[9] = {0, 1, 1, 0, 0.25f, 1, 0, 0.75f, 1};
    std::copy(rows, rows + 9, t.cdf.get());
    return t;
}

TEST(HairTableReads, FirstViewRowReadsTheSecond) {
    const HairLobeTable t = threeRows();
    // x in the first cell: D = (C[1] - C[0]) x 2.
    EXPECT_FLOAT_EQ(hairTablePdf(t, -0.5f, 0.0f, -1.0f), 0.5f); // row 1, not row 0 (2)
    EXPECT_FLOAT_EQ(hairTablePdf(t, -0.5f, 0.0f, -0.2f), 0.5f); // i1 0: row 1
    EXPECT_FLOAT_EQ(hairTablePdf(t, -0.5f, 0.0f, 0.5f), 0.5f);  // i1 1, i1b the last: row 1
    EXPECT_FLOAT_EQ(hairTablePdf(t, 0.5f, 0.0f, 0.2f), 1.5f);   // second cell, row 1
    float density = 0;
    // Row 1 from the first row's cell: u 0.125 is half of the first cell of row 1.
    EXPECT_FLOAT_EQ(hairTableSample(t, 0.125f, 0.0f, -1.0f, density), -0.5f);
    EXPECT_FLOAT_EQ(density, 0.5f);
    EXPECT_EQ(hairTableSample(t, 0.0f, 0.0f, 0.0f, density), -1.0f);
    EXPECT_EQ(hairTableSample(t, 1.0f, 0.0f, 0.0f, density), 1.0f);
    EXPECT_EQ(hairTableSample(t, 7.0f, 0.0f, 0.0f, density), 1.0f); // clamped
    EXPECT_EQ(hairTableSample(t, -3.0f, 0.0f, 0.0f, density), -1.0f);
}

TEST(HairTableReads, DrawsFollowTheDensity) {
    HairTableSet set;
    buildHairTables(set);
    struct Case {
        const HairLobeTable* table;
        float w, y;
    };
    // Blended rows (y between cells), single rows (y in the first cell), the sine table.
    const Case cases[] = {{&set.longitudinal, 0.3f, 0.37f},
                          {&set.longitudinal, 0.05f, -0.99f},
                          {&set.lobe, 0.5f, -0.41f},
                          {&set.sine, 0.0f, 0.0f}};
    for (const Case& c : cases) {
        const int n = c.table->n, bins = n - 1;
        // The density integrates to 1 over t = (x + 1) / 2.
        double integral = 0;
        const int steps = 49 * 200;
        for (int i = 0; i < steps; ++i) {
            const float x = float(-1.0 + 2.0 * (i + 0.5) / steps);
            integral += hairTablePdf(*c.table, x, c.w, c.y) / double(steps);
        }
        EXPECT_NEAR(integral, 1.0, 1e-5);
        // 1e5 draws into the table's cells against the density's mass there: chi-square.
        std::vector<int> hist(size_t(bins), 0);
        std::mt19937 rng(11);
        std::uniform_real_distribution<float> u(0.0f, 1.0f);
        const int draws = 100000;
        for (int i = 0; i < draws; ++i) {
            float d = 0;
            const float x = hairTableSample(*c.table, u(rng), c.w, c.y, d);
            const int b = std::clamp(int((x + 1.0f) * 0.5f * float(bins)), 0, bins - 1);
            ++hist[size_t(b)];
            // The draw's density is the pdf at the draw.
            ASSERT_NEAR(d, hairTablePdf(*c.table, x, c.w, c.y), 1e-3f * (1 + d));
        }
        double chi2 = 0;
        int dof = 0;
        for (int b = 0; b < bins; ++b) {
            const float x = -1.0f + 2.0f * (float(b) + 0.5f) / float(bins);
            const double expected = hairTablePdf(*c.table, x, c.w, c.y) / bins * draws;
            if (expected < 5) {
                EXPECT_LE(hist[size_t(b)], 20) << b;
                continue;
            }
            chi2 += (hist[size_t(b)] - expected) * (hist[size_t(b)] - expected) / expected;
            ++dof;
        }
        ASSERT_GE(dof, 4);
        EXPECT_LT(chi2, dof + 5 * std::sqrt(2.0 * dof)) << dof;
    }
}

TEST(HairTables, EveryDistributionRunsFromZeroToOne) {
    HairTableSet set;
    buildHairTables(set);
    for (const HairLobeTable* t : {&set.longitudinal, &set.lobe, &set.sine}) {
        ASSERT_TRUE(t->cdf && t->data);
        EXPECT_EQ(t->n, 50);
        int positive = 0;
        for (int cell = 0; cell < t->d0 * t->d1; ++cell) {
            const float* row = t->cdf.get() + size_t(cell) * 50;
            EXPECT_EQ(row[0], 0.0f);
            EXPECT_TRUE(std::is_sorted(row, row + 50));
            if (row[49] > 0.0f) {
                EXPECT_NEAR(row[49], 1.0f, 1e-6f);
                ++positive;
            }
        }
        EXPECT_GT(positive, 0);
    }
    EXPECT_EQ(set.longitudinal.d0 * set.longitudinal.d1 * set.longitudinal.d2, 2500);
    EXPECT_EQ(set.lobe.d2, 50);
    EXPECT_EQ(set.sine.d0 * set.sine.d1 * set.sine.d2, 1);
    // Zero roughness, and views along the hair (first and last column): no distribution.
    EXPECT_EQ(set.longitudinal.cdf[49], 0.0f);
    EXPECT_EQ(set.longitudinal.cdf[(50 * 10 + 0) * 50 + 49], 0.0f);
    EXPECT_EQ(set.longitudinal.cdf[(50 * 10 + 49) * 50 + 49], 0.0f);
    // Every cache cell starts unfilled.
    for (int i = 0; i < 2500; ++i) {
        ASSERT_EQ(set.longitudinal.data[size_t(i)], 0.0f);
    }
    const float* sine = set.sine.cdf.get();
    EXPECT_LT(sine[24], 0.5f);
    EXPECT_GT(sine[25], 0.5f);
    for (int k = 0; k < 50; ++k) {
        EXPECT_NEAR(sine[k] + sine[49 - k], 1.0f, 1e-6f) << k;
    }
}

TEST(HairTables, DistributionsMatchTheLobesIntegrals) {
    HairTableSet set;
    buildHairTables(set);
    // The sine table against the closed form of the integral of (2 / pi) sqrt(1 - x^2).
    for (int k = 0; k < 50; ++k) {
        const double x = 2.0 * k / 49 - 1;
        const double exact = (x * std::sqrt(1 - x * x) + std::asin(x)) / kPi + 0.5;
        EXPECT_NEAR(set.sine.cdf[size_t(k)], exact, 4e-3) << k;
    }
    // A longitudinal and a lobe cell against a fine quadrature of their in-plane lobes.
    struct Case {
        const HairLobeTable* table;
        int i, j;
        bool tt;
    };
    for (const Case& c : {Case{&set.longitudinal, 40, 30, false}, Case{&set.lobe, 35, 12, true}}) {
        const double sigma = (c.i / 49.0) * (c.i / 49.0), cosO = 2.0 * c.j / 49 - 1;
        const double wo[3] = {-std::sqrt(1 - cosO * cosO), 0, cosO};
        auto f = [&](double x) {
            const double wi[3] = {std::sqrt(1 - x * x), 0, x};
            return lobeD(wi, wo, sigma, 1.0, c.tt);
        };
        const int steps = 20000;
        std::vector<double> cum(size_t(steps) + 1, 0.0);
        for (int s = 0; s < steps; ++s) {
            cum[size_t(s) + 1] = cum[size_t(s)] + f(-1 + 2.0 * (s + 0.5) / steps);
        }
        const float* row = c.table->cdf.get() + (size_t(c.table->d1) * c.i + c.j) * 50;
        for (int k = 0; k < 50; ++k) {
            const double exact = cum[size_t(k) * steps / 49] / cum.back();
            EXPECT_NEAR(row[k], exact, 5e-3) << c.i << " " << c.j << " " << k;
        }
    }
}

std::vector<unsigned char> bytesOf(const HairTableSet& s) {
    std::vector<unsigned char> out;
    for (const HairLobeTable* t : {&s.longitudinal, &s.lobe, &s.sine}) {
        const auto* c = reinterpret_cast<const unsigned char*>(t->cdf.get());
        out.insert(out.end(), c, c + size_t(t->d0) * t->d1 * t->n * sizeof(float));
        const auto* d = reinterpret_cast<const unsigned char*>(t->data.get());
        out.insert(out.end(), d, d + size_t(t->d0) * t->d1 * t->d2 * sizeof(float));
    }
    return out;
}

TEST(HairTables, SecondBuildChangesNothingAndAPartialTableIsCompleted) {
    HairTableSet set;
    buildHairTables(set);
    const float* pointers[6] = {set.longitudinal.cdf.get(), set.longitudinal.data.get(),
                                set.lobe.cdf.get(),         set.lobe.data.get(),
                                set.sine.cdf.get(),         set.sine.data.get()};
    const std::vector<unsigned char> before = bytesOf(set);
    buildHairTables(set);
    const float* after[6] = {set.longitudinal.cdf.get(), set.longitudinal.data.get(),
                             set.lobe.cdf.get(),         set.lobe.data.get(),
                             set.sine.cdf.get(),         set.sine.data.get()};
    EXPECT_TRUE(std::equal(pointers, pointers + 6, after));
    EXPECT_EQ(bytesOf(set), before);

    // A lobe table with its data but no distributions: completed, data kept.
    HairTableSet partial;
    partial.lobe.d0 = partial.lobe.d1 = partial.lobe.d2 = 50;
    partial.lobe.data = std::make_unique<float[]>(125000);
    partial.lobe.data[7] = 0.5f;
    const float* data = partial.lobe.data.get();
    buildHairTables(partial);
    ASSERT_TRUE(partial.lobe.cdf);
    EXPECT_EQ(partial.lobe.data.get(), data);
    EXPECT_EQ(partial.lobe.data[7], 0.5f);
    EXPECT_EQ(std::memcmp(partial.lobe.cdf.get(), set.lobe.cdf.get(), 125000 * sizeof(float)), 0);

    // The process-wide tables: one build, the same pointers every time, in their roles.
    const HairTablePointers a = processHairTables(), b = processHairTables();
    EXPECT_EQ(a.primary, b.primary);
    EXPECT_EQ(a.primary->d2, 1);
    EXPECT_EQ(a.transmission->d2, 50);
    EXPECT_EQ(a.diffuse->d0, 1);
}

TEST(HairTables, CacheCellsFillOnceWithTheCellsOwnValues) {
    HairLobeTable t;
    t.d0 = t.d1 = 50;
    t.d2 = 1;
    t.data = std::make_unique<float[]>(2500);
    // sqrt(sigma) 0.5 is cell 24 (sigma (24/49)^2); |s| 0.3 is cell 14.
    const float n = cachedNormR(t, 0.5f, -0.3f);
    const float cellSigma = (24.0f / 49) * (24.0f / 49);
    EXPECT_EQ(n, hairNormR(cellSigma, 14.0f / 49));
    EXPECT_EQ(t.data[24 * 50 + 14], n);
    // A zero integral (roughness cell 0) is stored as 1e-12 and not recomputed.
    EXPECT_EQ(cachedNormR(t, 0.0f, 0.5f), 1e-12f);
    EXPECT_EQ(t.data[0 * 50 + 24], 1e-12f);
    // Out-of-range and NaN inputs clamp into the grid.
    EXPECT_EQ(cachedNormR(t, 3.0f, 2.0f), t.data[49 * 50 + 49]);
    EXPECT_EQ(cachedNormR(t, std::nanf(""), std::nanf("")), t.data[0]);
    // The transmission cache: no third dimension, no value.
    EXPECT_EQ(cachedNormTT(t, 0.5f, 0.3f, 0.5f), 0.0f);
}

TEST(HairTables, ConcurrentFillsStoreOneValueAndTheTablesAreBuiltOnce) {
    HairLobeTable t;
    t.d0 = t.d1 = t.d2 = 50;
    t.data = std::make_unique<float[]>(125000);
    const float keys[3][3] = {{0.4f, 0.2f, 0.7f}, {0.8f, 0.9f, 0.3f}, {0.6f, 0.5f, 0.5f}};
    std::vector<std::thread> threads;
    std::vector<float> seen(8 * 3, 0.0f);
    std::vector<const HairLobeTable*> shared(8, nullptr);
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            // The process-wide tables: one build whichever thread asks first.
            shared[size_t(i)] = processHairTables().transmission;
            for (int k = 0; k < 3; ++k) {
                seen[size_t(i) * 3 + k] = cachedNormTT(t, keys[k][0], keys[k][1], keys[k][2]);
            }
        });
    }
    for (std::thread& th : threads) {
        th.join();
    }
    for (int i = 1; i < 8; ++i) {
        EXPECT_EQ(shared[size_t(i)], shared[0]);
    }
    for (int k = 0; k < 3; ++k) {
        for (int i = 1; i < 8; ++i) {
            EXPECT_EQ(seen[size_t(i) * 3 + k], seen[size_t(k)]);
        }
        EXPECT_EQ(cachedNormTT(t, keys[k][0], keys[k][1], keys[k][2]), seen[size_t(k)]);
        EXPECT_GT(seen[size_t(k)], 1e-6f);
    }
}

} // namespace

namespace {

// The four-lane exponential the lobes use gives fastExp4's bits, NaN, clamps and all.
TEST(HairLobes, FourLaneExponentialIsFastExp4) {
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> u(-120.0f, 120.0f);
    for (int i = 0; i < 100000; ++i) {
        Float4 in{{u(rng), u(rng) * 0.01f, -u(rng) * u(rng), u(rng) * 1e-4f}};
        if (i == 0) {
            in = {{std::nanf(""), 88.37626f, -88.37626f, -0.0f}};
        }
        const Float4 a = hairExp4(in), b = fastExp4(in);
        for (int k = 0; k < 4; ++k) {
            ASSERT_EQ(std::memcmp(&a.v[k], &b.v[k], sizeof(float)), 0) << in.v[k];
        }
    }
}

} // namespace
