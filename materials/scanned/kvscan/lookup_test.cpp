/*
 * Checks the scan lookups at three levels: blend tables and images filled by hand, a synthetic
 * scan written by the builder and read back through DataHolder::Load, and the modifiers (zones,
 * colour key, relief, noise, flakes) called on their own. Expected values come from closed forms
 * or from a second implementation kept here, such as referenceCell and the nine-point search in
 * the noise test. uniformTable and nearestTable make the (weight, index) entries, in which a
 * weight of 65000 counts as 1. The random generators have fixed seeds, so a failure repeats.
 */
#include "materials/scanned/kvscan/lookup.h"

#include "materials/scanned/kvscan/modifiers.h"
#include "materials/scanned/kvscan/scan_random.h"
#include "materials/scanned/kvscan/testing/kvscan_builder.h"
#include "materials/scanned/util/testing/log_file.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <vector>

using KovaScan::BlendTable;
using KovaScan::DataHolder;
using KovaScan::directionCell;
using KUtils::Color;
using KUtils::Vector;

namespace {

// The grid's formula in 64-bit integers, written from its description.
int64_t referenceCell(float x, float y, float z) {
    // The conversion truncates towards zero, so a component smaller than 1/10000 counts as 0. The
    // product is taken in double: -0.0001f gives just short of -1 and becomes 0.
    const int64_t X = int64_t(double(x) * 10000.0), Y = int64_t(double(y) * 10000.0);
    const int64_t ax = std::llabs(X), ay = std::llabs(Y);
    int64_t a = 0;
    // With both components 0, as for the straight-up direction, there is no azimuth to compute and
    // the division below would be by zero; a stays 0.
    if (ax || ay) {
        const bool steep = ay > ax;
        // The smaller magnitude is divided by the larger, so t is a 16-bit fraction in 0 .. 65536
        // and a single arctangent approximation for the first 45 degrees is enough.
        const int64_t t = steep ? ax * 65536 / ay : ay * 65536 / ax;
        // p × 10430 / 65536 is the angle with 65536 to the full turn. At 45 degrees t = 65536
        // gives p = 65536 - 14064 = 51472 and an angle of 8191, one short of the exact eighth,
        // 8192.
        const int64_t p = t - ((((t * 14064) >> 16) * t) >> 16);
        a = steep ? 16384 - ((p * 10430) >> 16) : (p * 10430) >> 16;
        // The two mirrorings unfold the first quadrant and must run in this order. For (-1, -1)
        // the angle 8191 becomes 32768 - 8191 = 24577 and then 65536 - 24577 = 40959, which is 225
        // degrees.
        if (X < 0) {
            a = 32768 - a;
        }
        if (Y < 0) {
            a = 65536 - a;
        }
    }
    int64_t azimuth = a >> 6;
    // A slightly negative Y can leave a at 0 before the last mirroring; 65536 >> 6 is then 1024,
    // one past the last azimuth cell, and means 0 again.
    if (azimuth == 1024) {
        azimuth = 0;
    }
    // At z = 1 the product is about 256, so the clamp below is what puts the pole in row 255.
    // Negative elevations are clamped to row 0.
    int64_t e = int64_t(std::asin(std::min(1.0f, z)) * 162.97466f);
    e = std::max<int64_t>(0, std::min<int64_t>(255, e));
    return azimuth + 1024 * e;
}

TEST(DirectionCell, Table) {
    struct Case {
        float x, y, z;
        int cell;
    };
    // A quarter turn is 256 azimuth cells. 261120 is 255 × 1024, here reached from a z slightly
    // above 1. The NAN row is checked against a constant only, since referenceCell would convert
    // NaN to an integer, which is undefined.
    const Case cases[] = {
        {1, 0, 0, 0},
        {0, 1, 0, 256},
        {-1, 0, 0, 512},
        {0, -1, 0, 768},
        {0, 0, 1, 255 * 1024},
        {1, -0.0001f, 0, 0},
        {0, 0, 1.0000001f, 261120},
        {NAN, 0, 1, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(directionCell(c.x, c.y, c.z), c.cell) << c.x << " " << c.y << " " << c.z;
    }
    // Three normal deviates scaled to length 1 are spread evenly over the whole sphere, so
    // directions below the horizon are compared as well.
    std::mt19937 rng(7);
    std::normal_distribution<float> n;
    for (int i = 0; i < 10000; ++i) {
        Vector d{n(rng), n(rng), n(rng)};
        const float len = std::sqrt(dot(d, d));
        d = d * (1.0f / len);
        ASSERT_EQ(directionCell(d), referenceCell(d.x, d.y, d.z))
            << d.x << " " << d.y << " " << d.z;
    }
}

// A table whose every cell holds the given entries.
BlendTable uniformTable(const std::vector<std::pair<uint16_t, uint8_t>>& cell) {
    BlendTable t;
    t.entries.SetSize(int(cell.size()) * KovaScan::kDirectionCells, nullptr, true);
    t.cellStart.SetSize(KovaScan::kDirectionCells, nullptr, true);
    for (int c = 0; c < KovaScan::kDirectionCells; ++c) {
        // Cells lie one after another in entries, and cellStart holds the position of a cell's
        // first entry: with four entries per cell, cell 2 starts at 8.
        t.cellStart[c] = c * int(cell.size());
        for (size_t i = 0; i < cell.size(); ++i) {
            t.entries[c * int(cell.size()) + int(i)] = {cell[i].first, cell[i].second, 0};
        }
    }
    return t;
}

// With an index array, lookup lists the cell's entries and their weights. With a null one it picks
// a single entry: w[0] carries the random number in and out, w[1] can receive the total weight,
// and the picked index is returned. The tables are uniform, so the direction does not influence
// these results.
TEST(BlendLookup, DeterministicAndStochasticForms) {
    std::vector<std::pair<uint16_t, uint8_t>> thirty;
    for (int i = 0; i < 30; ++i) {
        thirty.push_back({uint16_t(100 + i), uint8_t(i)});
    }
    const BlendTable t30 = uniformTable(thirty);
    int idx[20];
    float w[20];
    const Vector up{0, 0, 1};
    // The cell has 30 entries, but the result stops at 20, the length of the caller's arrays.
    ASSERT_EQ(t30.lookup(up, idx, w, 0, 0), 20);
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(idx[i], i);
        // The weights are not rescaled after the cut to 20 entries; each is still its stored value
        // over 65000.
        EXPECT_FLOAT_EQ(w[i], (100 + i) / 65000.0f);
    }
    // A single entry leaves the random number unchanged.
    const BlendTable one = uniformTable({{500, 7}});
    float r[2] = {0.37f, 0.0f};
    // Flag 2 asks for the total weight in r[1].
    EXPECT_EQ(one.lookup(up, nullptr, r, 2, 0), 7);
    EXPECT_EQ(r[0], 0.37f);
    EXPECT_FLOAT_EQ(r[1], 500 / 65000.0f);
    // Random 0: the first entry; just below 1: the last nonzero one; the number re-used.
    const BlendTable four = uniformTable({{100, 1}, {300, 2}, {600, 3}, {0, 4}});
    // The running sums of the four entries are 100, 400, 1000 and 1000, so the last entry adds
    // nothing and cannot be hit by a number within the sum.
    float r0[2] = {0.0f, 0.0f};
    EXPECT_EQ(four.lookup(up, nullptr, r0, 0, 0), 1);
    float r1[2] = {0.99999994f, 0.0f};
    EXPECT_EQ(four.lookup(up, nullptr, r1, 0, 0), 3);
    float rm[2] = {0.5f, 0.0f};
    EXPECT_EQ(four.lookup(up, nullptr, rm, 2, 0), 3);
    // k is 499 (499.995 truncated). That is past 400, so the third entry is chosen, and the number
    // handed back is its relative place within that entry: (499 - 400) / 600 = 0.165.
    const uint32_t k = uint32_t(0.5f * 0.99999f * 1000.0f);
    EXPECT_FLOAT_EQ(rm[0], float(k - 400) / 600.0f);
    EXPECT_FLOAT_EQ(rm[1], 1000 / 65000.0f);
    // Flags 4: the total is 1 / weightScale - 1; a k past the cell's sum gives the last entry.
    float r4[2] = {0.5f, -1.0f};
    // With the total near 65000, a number of 0.5 gives a k of about 32500, far beyond the cell's
    // sum of 1000. The last entry is returned although its weight is 0. Flag 2 is not set, so the
    // second element must keep its -1.
    EXPECT_EQ(four.lookup(up, nullptr, r4, 4, 0), 4);
    EXPECT_EQ(r4[1], -1.0f);
    float r6[2] = {0.001f, 0.0f};
    // Here k is about 64, which is below 100 and so inside the first entry. With flag 2 added, the
    // total reported is the one used for k, 64999 / 65000, rather than the cell's own sum.
    EXPECT_EQ(four.lookup(up, nullptr, r6, 6, 0), 1);
    EXPECT_NEAR(r6[1], 1.0f, 1e-4);
    // Below the horizon, or an empty table: 0 entries.
    EXPECT_EQ(four.lookup(Vector{0, 0, -1}, idx, w, 0, 0), 0);
    EXPECT_EQ(BlendTable().lookup(up, idx, w, 0, 0), 0);
}

TEST(BlendLookup, JitterIsAFixedBoundedTilt) {
    // Each cell names itself (its index modulo 256) so the cell reached is visible.
    BlendTable t;
    t.entries.SetSize(KovaScan::kDirectionCells, nullptr, true);
    t.cellStart.SetSize(KovaScan::kDirectionCells, nullptr, true);
    for (int c = 0; c < KovaScan::kDirectionCells; ++c) {
        t.cellStart[c] = c;
        // One entry per cell means the first index returned identifies the cell. An index is a
        // byte, so just the low 8 bits of the azimuth part can be compared.
        t.entries[c] = {1, uint8_t(c & 0xFF), 0};
    }
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-1, 1);
    for (int i = 0; i < 200; ++i) {
        // The z of at least 0.2 leaves about 0.14 or more after normalising, well above the tilt
        // of at most 0.014, so a tilted direction cannot drop below the horizon.
        Vector d{u(rng), u(rng), std::fabs(u(rng)) + 0.2f};
        d = d * (1.0f / std::sqrt(dot(d, d)));
        int a[20], b[20];
        float wa[20], wb[20];
        // The same direction is looked up twice; equal results show that the tilt depends on the
        // direction and not on a running generator.
        t.lookup(d, a, wa, 0, 0.01f);
        t.lookup(d, b, wb, 0, 0.01f);
        EXPECT_EQ(a[0], b[0]);
        // The tilt moves d by at most jitter × sqrt 2 before normalising.
        const KovaScan::Frame f = KovaScan::frameFromNormal(d, true);
        (void)f;
        // The size and sense of the tilt are not known here, so offsets along the two axes
        // perpendicular to d are tried in steps of 0.0005 until one reaches the reported cell. The
        // range of ±0.015 is slightly wider than the largest tilt, 0.01 × sqrt 2 = 0.0141.
        bool near = false;
        for (float dx = -0.015f; dx <= 0.015f && !near; dx += 0.0005f) {
            for (float dy = -0.015f; dy <= 0.015f && !near; dy += 0.0005f) {
                Vector e = d + f.row1 * dx + f.row2 * dy;
                e = e * (1.0f / std::sqrt(dot(e, e)));
                near = (directionCell(e) & 0xFF) == a[0];
            }
        }
        EXPECT_TRUE(near);
    }
}

TEST(Sampling, BilinearWrapsWithoutHalfPixel) {
    KovaScan::Img img;
    ASSERT_TRUE(img.SetSize(4, 2, true));
    img.data[0] = {1, 0, 0};
    img.data[3] = {0, 1, 0};
    // Coordinates are in pixels, with a pixel's own colour at its integer position. x = 3.5 is
    // half way between column 3 (green) and column 4, which wraps to column 0 (red).
    const Color c = img.sampleBilinear(3.5f, 0.0f);
    EXPECT_FLOAT_EQ(c.r, 0.5f);
    EXPECT_FLOAT_EQ(c.g, 0.5f);
    const Color exact = img.sampleBilinear(0.0f, 0.0f);
    EXPECT_EQ(exact.r, 1.0f);
    // A non-finite coordinate and an image without pixels both read as black.
    EXPECT_EQ(img.sampleBilinear(NAN, 0).r, 0.0f);
    EXPECT_EQ(KovaScan::Img().sampleBilinear(0, 0).r, 0.0f);
}

// A loaded scan: lights from the builder's rig, analytic Lambert images, full tables.
struct Analytic : ::testing::Test {
    // Each shot has the uniform colour kAlbedo × the z of its light, so the tests can state
    // expected values without reading the images.
    static constexpr float kAlbedo = 0.6f;

    void SetUp() override {
        // 5 rings × 12 azimuths = 60 lights; 9 views.
        Calib.version = 11;
        // A pair is a ring number counted from 1 and an azimuth index counted from 0. The order of
        // the pairs fixes the light indices: light 12 × (ring - 1) + a.
        Calib.ringPairs.clear();
        for (int ring = 1; ring <= 5; ++ring) {
            for (int a = 0; a < 12; ++a) {
                Calib.ringPairs.push_back(ring);
                Calib.ringPairs.push_back(a);
            }
        }
        for (int a = 0; a < 12; ++a) {
            Calib.azimuths.push_back(float(a * 30));
        }
        Calib.polarAngles = {10, 25, 40, 55, 70};
        Calib.azimuthSteps = 1;
        // This loop must run in the same order as the one that filled ringPairs, so that
        // lightDirs[i] is the direction of light i. Light 3, for instance, is on ring 1 at azimuth
        // 90 degrees with z = cos 10° = 0.985.
        lightDirs.clear();
        for (int ring = 1; ring <= 5; ++ring) {
            for (int a = 0; a < 12; ++a) {
                const double t = std::cos(Calib.polarAngles[size_t(ring - 1)] * M_PI / 180);
                const double s = std::sqrt(1 - t * t), p = a * 30 * M_PI / 180;
                lightDirs.push_back({float(std::cos(p) * s), float(std::sin(p) * s), float(t)});
            }
        }
        Calib.views.clear();
        // View 0 looks straight down the normal. The other eight are tilted by 30 degrees (sine
        // 0.5) and stand 40 degrees apart, from 40 to 320.
        for (int i = 0; i < 9; ++i) {
            const double p = i * 40 * M_PI / 180, s = i == 0 ? 0 : 0.5;
            Calib.views.push_back(
                {float(std::cos(p) * s), float(std::sin(p) * s), float(std::sqrt(1 - s * s))});
        }
        Calib.lightEntries = nearestTable(lightDirs, Calib.lightCells);
        std::vector<Vector> viewDirs;
        // The calibration keeps its view directions in colour triples: r, g and b are x, y and z.
        for (const kvscanTesting::Rgb& v : Calib.views) {
            viewDirs.push_back({v.r, v.g, v.b});
        }
        Calib.viewEntries = nearestTable(viewDirs, Calib.viewCells);
        kvscanTesting::Builder b;
        b.calibration(Calib);
        std::vector<std::vector<kvscanTesting::Rgb>> shots;
        for (const Vector& l : lightDirs) {
            const float c = kAlbedo * l.z;
            // All nine views of a shot get the same colour, because a Lambert surface looks
            // equally bright from everywhere.
            shots.push_back(std::vector<kvscanTesting::Rgb>(9, {c, c, c}));
        }
        b.shots(shots, 2, 2);
        b.endTag();
        const std::string path = (log.folder / "lambert.kvscan").string();
        // A fatal failure in SetUp makes the test framework skip the test body, so the tests can
        // use holder without checking it.
        ASSERT_TRUE(b.write(path));
        holder = std::make_unique<DataHolder>();
        ASSERT_TRUE(holder->Load(path.c_str())) << log.text();
    }

    // Per cell: the two nearest directions, weights in proportion to closeness (sum 65000).
    static std::vector<std::pair<uint16_t, uint8_t>> nearestTable(const std::vector<Vector>& dirs,
                                                                  std::vector<int32_t>& cells) {
        std::vector<std::pair<uint16_t, uint8_t>> entries;
        cells.assign(KovaScan::kDirectionCells, 0);
        for (int c = 0; c < KovaScan::kDirectionCells; ++c) {
            cells[size_t(c)] = int32_t(entries.size());
            // The cell is represented by the middle of its elevation row and the lower edge of its
            // azimuth column. Both steps are π / 512: 256 rows to a quarter turn and 1024 columns
            // to a full one.
            const double e = (c >> 10) * M_PI / 512 + M_PI / 1024, f = (c & 1023) * M_PI / 512;
            const Vector d{float(std::cos(f) * std::cos(e)), float(std::sin(f) * std::cos(e)),
                           float(std::sin(e))};
            // One pass keeps the two largest cosines. A new best pushes the old one down to
            // second, and -1 marks that no second has been seen. dirs must hold at least one
            // direction.
            int best = 0, second = -1;
            for (int i = 1; i < int(dirs.size()); ++i) {
                if (dot(dirs[size_t(i)], d) > dot(dirs[size_t(best)], d)) {
                    second = best;
                    best = i;
                } else if (second < 0 || dot(dirs[size_t(i)], d) > dot(dirs[size_t(second)], d)) {
                    second = i;
                }
            }
            // With a single direction there is nothing to blend, and it takes the full weight.
            if (second < 0) {
                entries.push_back({65000, uint8_t(best)});
                continue;
            }
            // The distances are 1 minus the cosine. The small addend keeps a + b above zero when
            // both directions coincide with the cell's.
            const double a = 1.0 - dot(dirs[size_t(best)], d) + 1e-6;
            const double b = 1.0 - dot(dirs[size_t(second)], d) + 1e-6;
            // The nearer direction gets the other one's share: distances of 0.01 and 0.03 give
            // about 48750 and 16250. Storing the second weight as the remainder keeps the sum at
            // exactly 65000 despite the truncation.
            const uint16_t wa = uint16_t(65000 * b / (a + b));
            entries.push_back({wa, uint8_t(best)});
            entries.push_back({uint16_t(65000 - wa), uint8_t(second)});
        }
        return entries;
    }

    scanTesting::LogFile log;
    kvscanTesting::Calibration Calib;
    std::vector<Vector> lightDirs;
    std::unique_ptr<DataHolder> holder;
};

TEST_F(Analytic, DeterministicMatchesAtCalibratedDirectionsAndStochasticMean) {
    ASSERT_EQ(holder->lightCount, 60);
    const Vector V{0, 0, 1};
    // A stride of 7 over 12 lights per ring visits nine lights spread over all five rings and over
    // different azimuths.
    for (int l = 0; l < 60; l += 7) {
        const Vector L = lightDirs[size_t(l)];
        Color c;
        holder->sampleDeterministic(c, 0.3f, 0.6f, L, V, 0, nullptr, 1);
        // The blend of the nearest lights around L; their colours bracket it.
        float low = 1, high = 0;
        int idx[20];
        float w[20];
        const int n = holder->lightBlendTable.lookup(L, idx, w, 0, 0.01f);
        float wsum = 0;
        for (int i = 0; i < n; ++i) {
            low = std::min(low, kAlbedo * lightDirs[size_t(idx[i])].z);
            high = std::max(high, kAlbedo * lightDirs[size_t(idx[i])].z);
            wsum += w[i];
        }
        // The light weights may not sum to exactly 1, so the bracket is scaled by their sum. The
        // view weights need no such factor: their entries sum to 65000 and all views show the same
        // colour.
        EXPECT_GE(c.r, low * wsum - 1e-4f) << l;
        EXPECT_LE(c.r, high * wsum + 1e-4f) << l;
        // The stochastic mean over 4096 numbers equals the deterministic result within 1 %.
        double mean = 0;
        for (int i = 0; i < 4096; ++i) {
            Color s;
            // The numbers are the midpoints of 4096 equal intervals rather than random draws, so
            // the mean has no sampling noise and the 1 % limit can be tight.
            holder->sampleStochastic(s, 0.3f, 0.6f, L, V, 0, (i + 0.5f) / 4096, nullptr, 1);
            mean += s.r;
        }
        mean /= 4096;
        EXPECT_NEAR(mean, c.r, 0.01 * c.r + 1e-6) << l;
    }
}

TEST_F(Analytic, BlackCasesAndSpecialShots) {
    Color c;
    // First the view and then the light lies below the horizon; in the ordinary lookup either one
    // is enough for black.
    holder->sampleDeterministic(c, 0.5f, 0.5f, Vector{0, 0, 1}, Vector{0, 0.6f, -0.8f}, 0, nullptr,
                                1);
    EXPECT_EQ(c.r, 0.0f);
    holder->sampleDeterministic(c, 0.5f, 0.5f, Vector{0, 0.6f, -0.8f}, Vector{0, 0, 1}, 0, nullptr,
                                1);
    EXPECT_EQ(c.r, 0.0f);
    // A special shot is looked up below the horizon too; one beyond the shots is black.
    holder->sampleDeterministic(c, 0.5f, 0.5f, Vector{0, 0.6f, -0.8f}, Vector{0, 0, 1}, 3, nullptr,
                                1);
    EXPECT_NEAR(c.r, kAlbedo * lightDirs[3].z, 1e-6);
    // The shots are numbered 0 to 59, so 60 is the first one beyond them. c still holds the colour
    // of shot 3, which makes the zero proof that the call writes its output.
    holder->sampleStochastic(c, 0.5f, 0.5f, Vector{0, 0, 1}, Vector{0, 0, 1}, 60, 0.5f, nullptr, 1);
    EXPECT_EQ(c.r, 0.0f);
    // lightCdf: the loader's transfer colours give a rising distribution that ends at 1.
    float cdf[300];
    // lightCdf is given room for 300 values whatever the number of lights; the first 60 belong to
    // this scan.
    holder->lightCdf(Vector{0, 0, 1}, cdf);
    for (int i = 1; i < 60; ++i) {
        EXPECT_GE(cdf[i], cdf[i - 1]) << i;
    }
    EXPECT_NEAR(cdf[59], 1.0f, 1e-6);
}

TEST(Sampling, LightCdfAbove300LightsIsOneStep) {
    DataHolder h;
    h.lightCount = 301;
    h.lightShots.SetSize(1, nullptr, true);
    h.views.SetSize(1, nullptr, true);
    float cdf[300];
    // The array starts at 0.5 throughout, so an element that lightCdf failed to write would show
    // up in the checks below.
    std::fill(cdf, cdf + 300, 0.5f);
    h.lightCdf(Vector{0, 0, 1}, cdf);
    EXPECT_EQ(cdf[0], 1.0f);
    for (int i = 1; i < 300; ++i) {
        ASSERT_EQ(cdf[i], 0.0f);
    }
}

TEST(Sampling, RteTilesShowOneScanPosition) {
    DataHolder h;
    h.rtePoints.SetSize(5, nullptr, true);
    for (int i = 0; i < 5; ++i) {
        h.rtePoints[i] = {0.1f * float(i), 0.05f * float(i)};
    }
    // The lattice is twice the identity, and the inverse has to be set to match. Tiles are
    // therefore 2 units wide and high.
    h.uvMatrix[0] = 2;
    h.uvMatrix[3] = 2;
    h.uvMatrixInverse[0] = 0.5f;
    h.uvMatrixInverse[3] = 0.5f;
    // Two points of one tile keep their offset; tiles one lattice vector apart may differ.
    float u1 = 0.3f, v1 = 0.4f, u2 = 1.7f, v2 = 1.2f;
    h.shuffleTile(u1, v1);
    h.shuffleTile(u2, v2);
    EXPECT_NEAR(u2 - u1, 1.4f, 1e-6);
    EXPECT_NEAR(v2 - v1, 0.8f, 1e-6);
    std::set<std::pair<float, float>> positions;
    for (int t = 0; t < 20; ++t) {
        // Each step moves exactly one tile along u and keeps the place within the tile, so
        // different results can come only from the tile's own choice.
        float u = 0.3f + 2.0f * float(t), v = 0.4f;
        h.shuffleTile(u, v);
        // Rounding to thousandths keeps float noise at larger u from counting as another position.
        positions.insert({std::round(u * 1000) / 1000, std::round(v * 1000) / 1000});
    }
    EXPECT_GT(positions.size(), 1u);
}

// Modifiers.

TEST(Modifiers, ZoneChoice) {
    KovaScan::SmoothModel m;
    m.zoneMap.SetSize(2, 2, true);
    // The top bit is clear, so this cell belongs wholly to zone 5 and the random number is not
    // needed.
    m.zoneMap.data[0] = 0x05;
    EXPECT_EQ(m.pickZone(0.2f, 0.2f, nullptr), 5);
    float r = 0.9f;
    EXPECT_EQ(m.pickZone(0.2f, 0.2f, &r), 5);
    // Setting the top bit makes the cell blend with its right, lower and diagonal neighbours,
    // which here are zones 1, 2 and 3; the low 7 bits still name zone 5.
    m.zoneMap.data[0] = 0x85;
    m.zoneMap.data[1] = 1;
    m.zoneMap.data[2] = 2;
    m.zoneMap.data[3] = 3;
    // At (a, b) = (0.3, 0.6) in cells: weights 0.28, 0.12, 0.42, 0.18.
    const float u = 0.15f, v = 0.3f;
    int counts[6] = {};
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> uni(0, 1);
    for (int i = 0; i < 100000; ++i) {
        float t = uni(rng);
        const int z = m.pickZone(u, v, &t);
        // The number is handed back for further choices, so it has to remain within 0 .. 1.
        ASSERT_GE(t, 0.0f);
        ASSERT_LE(t, 1.0f);
        ++counts[z];
    }
    // With 100000 draws the standard deviation of a share is below 0.002, so 0.01 leaves ample
    // room.
    EXPECT_NEAR(counts[5] / 1e5, 0.28, 0.01);
    EXPECT_NEAR(counts[1] / 1e5, 0.12, 0.01);
    EXPECT_NEAR(counts[2] / 1e5, 0.42, 0.01);
    EXPECT_NEAR(counts[3] / 1e5, 0.18, 0.01);
    // Without a number the same texel position always gives the same zone.
    EXPECT_EQ(m.pickZone(u, v, nullptr), m.pickZone(u, v, nullptr));
}

TEST(Modifiers, ZoneModels) {
    KovaScan::ZONE z;
    const Vector L{0.3f, 0, 0.9539392f}, V{0, 0.2f, 0.9797959f};
    EXPECT_EQ(z.evaluate(L, V, nullptr).r, 0.0f); // model 1, empty table: black
    z.model = 7;
    // A model number without a case of its own gives grey 0.5 and needs no table.
    EXPECT_EQ(z.evaluate(L, V, nullptr).g, 0.5f);
    z.model = 0;
    EXPECT_EQ(z.evaluate(L, V, nullptr).g, 0.0f);
    // A table of one colour reads the same at any position, so the checks below see only the
    // factors applied after the read.
    ASSERT_TRUE(z.brdf.SetSize(4, 4, false));
    for (int i = 0; i < 16; ++i) {
        z.brdf.data[i] = {0.2f, 0.4f, 0.6f};
    }
    z.exponent = 1.0f;
    z.mix = 0.3f;
    const Color plain = z.evaluate(L, V, nullptr);
    EXPECT_NEAR(plain.g, 0.4f * L.z, 1e-6); // no Fresnel factor: k = 1
    // Now the Fresnel ratio is computed, but a mix of 0 cancels it: k = 0 / m + 1 = 1.
    z.exponent = 1.5f;
    z.mix = 0.0f;
    const Color unmixed = z.evaluate(L, V, nullptr);
    EXPECT_NEAR(unmixed.r, 0.2f * L.z, 1e-6);
    EXPECT_NEAR(unmixed.b, 0.6f * L.z, 1e-6);
    // Mirrored repetition: index 4 reads column 3, index -1 column 1.
    z.brdf.data[3] = {1, 1, 1};
    EXPECT_EQ(z.sampleBrdf(4.0f, 0.0f).r, 1.0f);
    EXPECT_EQ(z.sampleBrdf(-1.0f, 0.0f).r, 0.2f);
    EXPECT_EQ(z.sampleBrdf(NAN, 0.0f).r, 0.2f);
}

TEST(Modifiers, PaintWithTheKeyColourChangesNothing) {
    KovaScan::ColorKey key;
    key.color = {0.5f, 0.3f, 0.1f};
    key.minChannel = 2;
    key.maxChannel = 0;
    key.range = 0.4f;
    key.softness = 0.2f;
    key.mode = 0;
    const Color c{0.4f, 0.2f, 0.1f};
    Color p = c;
    // The smallest channel of c, 0.1, is at least l × 0.1 with l = 0.44 / 0.58 × 0.8 = 0.607, so
    // paint takes its shifting branch, where a paint equal to the key moves nothing.
    key.paint(p, key.color, 0.8f);
    EXPECT_FLOAT_EQ(p.r, c.r);
    EXPECT_FLOAT_EQ(p.g, c.g);
    EXPECT_FLOAT_EQ(p.b, c.b);
    // Another paint moves the colour by (paint - key) × l.
    Color q = c;
    key.paint(q, Color{0.1f, 0.3f, 0.5f}, 0.8f);
    const float l = (0.3f + 0.7f * 0.2f) / (0.9f * 0.2f + 0.4f) * 0.8f;
    EXPECT_NEAR(q.r, 0.4f - 0.4f * l, 1e-6);
    EXPECT_NEAR(q.b, 0.1f + 0.4f * l, 1e-6);
}

TEST(Modifiers, Relief) {
    scanTesting::LogFile log;
    DataHolder h;
    ASSERT_TRUE(h.heightMap.SetSize(64, 64, true));
    h.heightMap.maxValue = 0;
    h.settings.setF(KovaScan::ScanSettings::shadowHeight, 0.0f);
    // A shadow height of 0 switches the relief off, and the result is full visibility.
    EXPECT_EQ(h.reliefVisibility(0.5f, 0.5f, Vector{0.7f, 0, 0.7f}), 1.0f);
    h.settings.setF(KovaScan::ScanSettings::shadowHeight, 1.0f);
    h.settings.setF(KovaScan::ScanSettings::shadowLevel, 0.25f);
    // Flat: a grazing light sees everything.
    EXPECT_EQ(h.reliefVisibility(0.5f, 0.5f, Vector{0.999f, 0, 0.01f}), 1.0f);
    // A light in the surface plane gives the shadow level before any division by its z.
    EXPECT_EQ(h.reliefVisibility(0.5f, 0.5f, Vector{1, 0, 0}), 0.25f);
    // Rough: a light just above the limit returns within the step cap.
    std::mt19937 rng(1);
    for (int i = 0; i < 64 * 64; ++i) {
        h.heightMap.data[i] = float(rng() % 100) / 100.0f;
    }
    // maxValue was set to 0 for the flat case. The march derives its length from it, so it must be
    // recomputed once the heights change.
    h.heightMap.calcMinMax();
    const float s = h.reliefVisibility(0.5f, 0.5f, Vector{0.9999f, 0, 2e-6f});
    EXPECT_TRUE(s == 1.0f || s == 0.25f);
    // The horizon test: overhead light visible.
    for (auto& map : h.horizonMaps) {
        ASSERT_TRUE(map.SetSize(4, 4, true));
        std::memset(map.data, 255, 16);
    }
    // A z above 0.999 returns before the maps are read. In the next check full bytes put the
    // horizon at 0.004 × 255 = 1.02, and z = 0.3 is below 1.02 - 0.1, the end of the soft edge.
    EXPECT_EQ(
        KovaScan::horizonVisibility(h.horizonMaps, 0.1f, 0.1f, Vector{0, 0.01f, 0.9995f}, 1, 0.1f),
        1.0f);
    EXPECT_EQ(
        KovaScan::horizonVisibility(h.horizonMaps, 0.1f, 0.1f, Vector{0.9f, 0.1f, 0.3f}, 1, 0.1f),
        0.0f);
}

TEST(Modifiers, Noise) {
    uint32_t s = 1234;
    EXPECT_EQ(KovaScan::noiseSum(s, 0), 0.0f);
    EXPECT_EQ(s, 1234u);
    // cellNoise2D against a brute-force nearest of the nine feature points, first kept on ties.
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> uni(-5, 5);
    for (int n = 0; n < 500; ++n) {
        const float x = uni(rng), y = uni(rng), f = 3.0f;
        const uint32_t seed = rng();
        uint32_t st = 0;
        const uint32_t id = KovaScan::cellNoise2D(st, x, y, f, seed);
        EXPECT_EQ(st, id);
        uint32_t k = KovaScan::seedMix(seed);
        const uint32_t key = KovaScan::pairKey(k);
        const float X = x * f, Y = y * f;
        float best = 1e24f;
        uint32_t want = 0;
        // Both loop orders and the strict comparison below must match cellNoise2D: on equal
        // distances the point met first is the one kept.
        for (int i = int(std::floor(X)) - 1; i <= int(std::floor(X)) + 1; ++i) {
            for (int j = int(std::floor(Y)) - 1; j <= int(std::floor(Y)) + 1; ++j) {
                const uint32_t t1 =
                    KovaScan::lcgNext(KovaScan::seedMix(uint32_t(j) * key + uint32_t(i) * ~key));
                const uint32_t t2 = KovaScan::lcgNext(t1);
                const float px = float(i) + float(t1 / 4294967296.0) - 0.5f;
                const float py = float(j) + float(t2 / 4294967296.0) - 0.5f;
                const float d = (X - px) * (X - px) + (Y - py) * (Y - py);
                if (d < best) {
                    best = d;
                    want = t2;
                }
            }
        }
        ASSERT_EQ(id, want);
    }
    Vector out;
    uint32_t st = 0;
    KovaScan::cellNoise3D(st, Vector{0.2f, 0.3f, 0.9f}, 6.0f, 77, &out);
    // The point of the cell that holds p is at most 1.5 cells away on each axis, so the nearest
    // one is within 1.5 × sqrt 3 = 2.6 cells. Divided by the frequency 6 that is 0.43, under the
    // limit.
    EXPECT_LT(std::fabs(out.x - 0.2f), 0.5f);
}

TEST(Modifiers, FlakeLookupRepeats) {
    scanTesting::LogFile log;
    kvscanTesting::Builder b;
    std::vector<uint32_t> s = kvscanTesting::defaultSettings();
    s[15] = 2;
    b.settings(s);
    b.shots({{{0.3f, 0.2f, 0.1f}}}, 8, 8);
    b.endTag();
    const std::string path = (log.folder / "flakes.kvscan").string();
    ASSERT_TRUE(b.write(path));
    DataHolder h;
    ASSERT_TRUE(h.Load(path.c_str()));
    Color a, c;
    const Vector L{0.3f, 0.1f, 0.9486833f}, V{0, 0, 1};
    // The call takes no random number, so whatever is drawn on the way has to follow from the
    // position and the directions, and a second call must agree exactly.
    h.sampleDeterministic(a, 0.25f, 0.75f, L, V, 0, nullptr, 1);
    h.sampleDeterministic(c, 0.25f, 0.75f, L, V, 0, nullptr, 1);
    EXPECT_EQ(a, c);
}

} // namespace

namespace {

// The deterministic form's guards: a view without an image contributes nothing and is
// reported once; a 16-bit enlargement cell past the image reads black; a divisor outside the
// zone's table leaves the colour undivided and a channel that is not positive gives 0.
TEST(Sampling, DeterministicGuards) {
    scanTesting::LogFile log;
    DataHolder h;
    // All light weight goes to light 0, and the view weight is split evenly between views 0 and 1.
    h.lightBlendTable = uniformTable({{65000, 0}});
    h.viewBlendTable = uniformTable({{32500, 0}, {32500, 1}});
    h.lightCount = 1;
    h.lights.SetSize(11, nullptr, true);
    for (int i = 0; i < 11; ++i) {
        h.lights[i] = h.defaultLight(i);
    }
    h.views.SetSize(2, nullptr, true);
    h.views[0] = {0, 0, 1};
    h.views[1] = {0.6f, 0, 0.8f};
    h.lightShots.SetSize(1, nullptr, true);
    // The shot has an image for view 0 and none for view 1.
    h.lightShots[0].images.SetSize(1, nullptr, true);
    ASSERT_TRUE(h.lightShots[0].images[0].SetSize(2, 1, false));
    h.lightShots[0].images[0].data[0] = {1, 1, 1};
    h.lightShots[0].images[0].data[1] = {1, 1, 1};
    const Vector up{0, 0, 1};
    Color c;
    h.sampleDeterministic(c, 0.25f, 0.5f, up, up, 0, nullptr, 1);
    EXPECT_NEAR(c.r, 0.5f, 1e-6); // view 1 has no image: half the weight only
    // The numbers are light 0, view 1, one shot and two views. The line is written once per
    // process with the first caller's values, so an earlier test in the same program must not have
    // caused it.
    EXPECT_NE(log.text().find("Bad light/view 0 1 (1 2)"), std::string::npos) << log.text();

    // A 16-bit map: cell 1 names pixel 1, cell 0 names pixel 5 (beyond the 2 pixels).
    ASSERT_TRUE(h.enlargementMap.SetSize(2, 1, true));
    h.enlargementMap.mode = 1;
    // The map's storage is addressed here as 16-bit cells holding pixel numbers; u = 0 reads cell
    // 0 and u = 0.5 reads cell 1.
    reinterpret_cast<uint16_t*>(h.enlargementMap.data)[0] = 5;
    reinterpret_cast<uint16_t*>(h.enlargementMap.data)[1] = 1;
    h.sampleDeterministic(c, 0.0f, 0.0f, up, up, 0, nullptr, 1);
    EXPECT_NEAR(c.r, 0.0f, 1e-6);
    h.sampleDeterministic(c, 0.5f, 0.0f, up, up, 0, nullptr, 1);
    EXPECT_NEAR(c.r, 0.5f, 1e-6);
    h.enlargementMap.Clear();

    // Zones of model 7 (grey 0.5) with divisors: (2, 0, -1) for light 0 view 0.
    h.smoothModel.zones.SetSize(1, nullptr, true);
    KovaScan::ZONE& z = h.smoothModel.zones[0];
    z.model = 7;
    z.holder = &h;
    ASSERT_TRUE(z.divisor.SetSize(1, 1, false));
    z.divisor.data[0] = {2, 0, -1};
    h.settings.setI(KovaScan::ScanSettings::zoneMode, 0);
    h.sampleDeterministic(c, 0.25f, 0.5f, up, up, 0, nullptr, 1);
    // View 0: (1/2, 0, 0) × 0.5 weight; view 1 has no image; then × 0.5 grey.
    EXPECT_NEAR(c.r, 0.125f, 1e-6);
    EXPECT_EQ(c.g, 0.0f);
    EXPECT_EQ(c.b, 0.0f);
    z.divisor.Clear(); // outside the divisor: undivided
    h.sampleDeterministic(c, 0.25f, 0.5f, up, up, 0, nullptr, 1);
    EXPECT_NEAR(c.g, 0.25f, 1e-6);
}

} // namespace
