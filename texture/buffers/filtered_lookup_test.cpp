/*
 * Checks the filtered lookups on small synthetic images whose right answer can be worked out by
 * hand or by a slower calculation. A typical case fills a buffer through image(), picks a filter
 * kind, calls filteredLookup and compares the colour with a direct lookup, the average or a known
 * value. Some cases instead run ewaSelectLevel, ewaSetupEllipse and ewaAccumulate in that order on
 * one EwaLookupState, which the first two fill and the last reads. The last test covers plain
 * texel reads without filtering.
 */
#include "texture/buffers/filtered_lookup.h"

#include "platform/os/testing/cpu_time.h"
#include "texture/buffers/mip_map_buffer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

using namespace KUtils;

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();

// An AColorBmp buffer of w x h texels from a function of (x, y), with its levels laid out.
template <class F>
std::unique_ptr<MipMapBmpBuf<AColorBmp>> image(int w, int h, F colour) {
    auto b = std::make_unique<MipMapBmpBuf<AColorBmp>>(nullptr, nullptr);
    b->setSize(w, h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            float c[4];
            colour(x, y, c);
            b->setPixel(unsigned(x), unsigned(y), c);
        }
    }
    // The pixels must be in place first, as the coarser levels derive from them. A level may stay
    // unbuilt after this call until a lookup needs it.
    b->buildMipmaps(1);
    return b;
}

// u, v of texel (x, y)'s centre (v = 1 is row 0).
TexUV centre(int x, int y, int w, int h) {
    // For texel (8, 8) of a 16 by 16 image this is (0.53125, 0.46875), as v runs upwards and rows
    // downwards.
    return {(float(x) + 0.5f) / float(w), 1.0f - (float(y) + 0.5f) / float(h)};
}

// Compares bits, not values: identical NaNs match, while 0 and -0 differ. A test using it demands
// the very same result, not a close one.
bool same(const TexColor& a, const TexColor& b) {
    return std::memcmp(a.rgba, b.rgba, 16) == 0;
}

// Counts the single-level lookups the probe filter makes.
class CountingBuffer : public MipMapBuffer<AColorBmp, 0> {
public:
    CountingBuffer() : MipMapBuffer(nullptr, nullptr) {}
    ErrorCode readHeader() override { return ErrorCode(); }
    TexColor lookupAtLevel(TexUV uv, int level, int wrap) override {
        ++calls;
        return MipMapBuffer::lookupAtLevel(uv, level, wrap);
    }
    int calls = 0;
};

} // namespace

// Zero derivatives on a texel centre of level 0: 13 texels below the cut-off in a 7 x 7 box,
// read back through impulses (each texel's share of the result is its weight over the sum).
TEST(EwaFilter, TheThirteenTexelCase) {
    const GaussFilterTable* table = nullptr;
    std::vector<float> share(49);
    for (int oy = -3; oy <= 3; ++oy) {
        for (int ox = -3; ox <= 3; ++ox) {
            auto b = image(16, 16, [&](int x, int y, float* c) {
                // Red is 1 at a single texel, so the filtered red is that texel's weight divided
                // by the sum of weights.
                c[0] = x == 8 + ox && y == 8 + oy ? 1.0f : 0.0f;
                c[1] = c[2] = 0.0f;
                c[3] = 1.0f;
            });
            b->setFilterKind(kFilterEWA);
            const TexColor c = b->filteredLookup(centre(8, 8, 16, 16), {0, 0}, {0, 0}, 1);
            share[size_t((oy + 3) * 7 + ox + 3)] = c[0];
            EXPECT_FLOAT_EQ(c[3], 1.0f);
            // The pointer is good only within this pass of the loop, since b owns the table and is
            // destroyed at its end.
            table = &b->gaussTable;
            EXPECT_NEAR(table->radius, 2.146f, 1e-3f);
        }
    }
    int inside = 0;
    for (float s : share) {
        inside += s > 0.0f ? 1 : 0;
    }
    // The squared cut-off is about 4.605, so squared distances 0, 1, 2 and 4 are inside, with 1 +
    // 4 + 4 + 4 texels, and 5 is outside.
    EXPECT_EQ(inside, 13);
    const float centreShare = share[3 * 7 + 3];
    // The weights follow exp(-2 * d) for squared distance d: about 0.135 at 1, 0.018 at 2 and
    // 0.000335 at 4. Offsets (2, 1) and (3, 0) lie past the cut-off.
    const struct {
        int ox, oy;
        float weight;
    } expected[] = {{1, 0, 0.1355f},  {0, -1, 0.1355f}, {1, 1, 0.0184f}, {-1, 1, 0.0184f},
                    {2, 0, 3.36e-4f}, {0, 2, 3.36e-4f}, {2, 1, 0.0f},    {3, 0, 0.0f}};
    for (const auto& e : expected) {
        EXPECT_NEAR(share[size_t((e.oy + 3) * 7 + e.ox + 3)] / centreShare, e.weight,
                    e.weight * 0.01f + 1e-7f)
            << e.ox << " " << e.oy;
    }
    // The weights add to 1.
    float total = 0;
    for (float s : share) {
        total += s;
    }
    EXPECT_NEAR(total, 1.0f, 1e-5f);
}

TEST(EwaFilter, FootprintsWrapOverTheEdgesInEveryMode) {
    auto b = image(16, 16, [](int x, int, float* c) {
        c[0] = x == 0 ? 1.0f : 0.0f;
        c[1] = c[2] = 0;
        c[3] = 1;
    });
    b->setFilterKind(kFilterEWA);
    for (int wrap : {0, 1, 2, 3}) {
        // Texel 15 is in the last column, and column 0 is its neighbour across the edge. The three
        // texels reached there weigh about 0.172 of a total of 1.617, or 0.107, just above the
        // bound.
        EXPECT_GT(b->filteredLookup(centre(15, 5, 16, 16), {0, 0}, {0, 0}, wrap)[0], 0.1f) << wrap;
    }
    // A footprint longer than its level visits its texels once per wrap: a constant stays.
    auto flat = image(16, 16, [](int, int, float* c) { c[0] = c[1] = c[2] = 0.25f, c[3] = 1; });
    flat->setFilterKind(kFilterEWA);
    // The u vector is 24 texels at level 0, so the cut-off reaches about 51 texels to either side
    // in a row of 16. Dividing by the summed weights has to cancel the repeats.
    const TexColor c = flat->filteredLookup({0.3f, 0.3f}, {1.5f, 0.0f}, {0.0f, 0.1f}, 1);
    EXPECT_NEAR(c[0], 0.25f, 1e-6f);
}

TEST(EwaFilter, LevelsAndFallbacks) {
    auto b = image(64, 64, [](int x, int y, float* c) {
        c[0] = float(x % 5);
        c[1] = float(y % 3);
        c[2] = float((x + y) % 7);
        c[3] = float((x * y) % 4) * 0.25f;
    });
    b->setFilterKind(kFilterEWA);
    const TexUV p{0.41f, 0.37f};
    // A fractional level (log2 5): with the single-level flag only the finer level, else a
    // blend of both.
    const TexUV dx5{5.0f / 64, 0}, dy5{0, 5.0f / 64};
    FilterParams single = b->filterParams;
    single.ewaSingleLevel = 1;
    b->setFilterParams(single);
    const TexColor finer = b->filteredLookup(p, dx5, dy5, 1);
    EwaLookupState state;
    state.buffer = b.get();
    state.gaussTable = &b->gaussTable;
    // The v derivative is negated because rows run against v; filteredLookup above was given it
    // unflipped.
    ASSERT_TRUE(ewaSelectLevel(dx5, {0, -dy5.v}, state));
    EXPECT_NEAR(state.level, std::log2(5.0f), 1e-5f);
    state.levelIndex = 2;
    double u, v;
    ASSERT_TRUE(b->window.uvToUnit(p, &u, &v, 1));
    ASSERT_TRUE(ewaSetupEllipse(float(u), float(v), dx5, {0, -dy5.v}, state));
    EXPECT_TRUE(same(finer, b->ewaAccumulate(state)));
    single.ewaSingleLevel = 0;
    b->setFilterParams(single);
    const TexColor blended = b->filteredLookup(p, dx5, dy5, 1);
    EXPECT_FALSE(same(finer, blended));
    EXPECT_GT(blended[3], 0.0f); // alpha is filtered too
    EXPECT_NE(blended[3], 1.0f);
    // Non-finite derivatives and levels of 2 texels give the average colour.
    const TexColor average = averageColor(*b);
    EXPECT_TRUE(same(b->filteredLookup(p, {kNaN, 0}, {0, 0.1f}, 1), average));
    EXPECT_TRUE(same(b->filteredLookup(p, {INFINITY, 0}, {0, 0.1f}, 1), average));
    EXPECT_TRUE(same(b->filteredLookup(p, {0.5f, 0}, {0, 0.5f}, 1), average)); // level 5: 2 x 2
    auto tiny = image(
        2, 2, [](int x, int y, float* c) { c[0] = float(x + 2 * y), c[1] = c[2] = 0, c[3] = 1; });
    tiny->setFilterKind(kFilterEWA);
    // Level 0 is itself 2 by 2, which ewaSetupEllipse refuses, so even zero derivatives end at the
    // average.
    EXPECT_TRUE(same(tiny->filteredLookup({0.3f, 0.8f}, {0, 0}, {0, 0}, 1), averageColor(*tiny)));
    // Before buildMipmaps the EWA filters level 0 while trilinear has no image to offer.
    MipMapBmpBuf<AColorBmp> flat(nullptr, nullptr);
    flat.setSize(8, 8);
    const float one[4] = {1, 1, 1, 1};
    for (unsigned y = 0; y < 8; ++y) {
        for (unsigned x = 0; x < 8; ++x) {
            flat.setPixel(x, y, one);
        }
    }
    flat.setFilterKind(kFilterEWA);
    EXPECT_FLOAT_EQ(flat.filteredLookup({0.5f, 0.5f}, {0, 0}, {0, 0}, 1)[0], 1.0f);
    EXPECT_EQ(flat.lookupTrilinear({0.5f, 0.5f}, {0.1f, 0.1f}, 1)[3], -1e18f);
    // An unbuilt level is built by the first lookup that needs it.
    auto lazy = image(64, 64, [](int, int, float* c) { c[0] = c[1] = c[2] = c[3] = 0.5f; });
    lazy->setFilterKind(kFilterEWA);
    // Reading the flag first shows that buildMipmaps left level 3 unbuilt. Footprint sides of
    // 0.125 * 64 = 8 texels then lead to level log2(8) = 3.
    EXPECT_EQ(lazy->levelBuilt[3].load(), 0);
    lazy->filteredLookup(p, {8.0f / 64, 0}, {0, 8.0f / 64}, 1);
    EXPECT_EQ(lazy->levelBuilt[3].load(), 1);
}

// The accumulation against a direct evaluation in double precision (an exponential per texel).
TEST(EwaFilter, AgreesWithABruteForceReference) {
    // The sides differ and 96 is not a power of two, so swapped axes or wrapping by a bit mask
    // would show up.
    auto b = image(128, 96, [](int x, int y, float* c) {
        c[0] = std::sin(float(x) * 0.3f) + 1.0f;
        c[1] = std::cos(float(y) * 0.2f) + 1.0f;
        c[2] = float((x * 7 + y * 3) % 11) / 10.0f;
        c[3] = float(x) / 127.0f;
    });
    // A fixed seed keeps the generator's sequence the same from run to run, so a failure can be
    // found again by its index n.
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> coord(0.05f, 0.95f), deriv(-0.03f, 0.03f);
    for (int n = 0; n < 40; ++n) {
        const float u = coord(rng), v = coord(rng);
        const TexUV dx{deriv(rng), deriv(rng)}, dy{deriv(rng), deriv(rng)};
        EwaLookupState s;
        s.buffer = b.get();
        s.gaussTable = &b->gaussTable;
        ASSERT_TRUE(ewaSelectLevel(dx, dy, s));
        s.levelIndex = int(std::floor(s.level));
        if (!ewaSetupEllipse(u, v, dx, dy, s)) {
            continue;
        }
        const TexColor got = b->ewaAccumulate(s);
        // The same ellipse, weights exp(-alpha Q / F) inside Q / F < r^2.
        const double toUnits = double(s.radius) * s.radius / 3000.0; // Q' to Q / F
        double acc[4] = {0, 0, 0, 0}, sum = 0;
        // The bounds come from the state itself, so this checks the weights and the wrapping but
        // not whether the box is large enough.
        for (int y = s.vFirst; y <= s.vLast; ++y) {
            for (int x = s.uFirst; x <= s.uLast; ++x) {
                const double du = x - double(s.uCentre), dv = y - double(s.vCentre);
                const double q =
                    (s.coefA * du * du + s.coefB * du * dv + s.coefC * dv * dv) * toUnits;
                if (q < double(s.radius) * s.radius) {
                    const double w = std::exp(-2.0 * q);
                    const int xw = ((x % s.levelWidth) + s.levelWidth) % s.levelWidth;
                    const int yw = ((y % s.levelHeight) + s.levelHeight) % s.levelHeight;
                    const TexColor t = b->getLevelTexel(xw, yw, s.levelIndex);
                    for (int c = 0; c < 4; ++c) {
                        acc[c] += w * t[c];
                    }
                    sum += w;
                }
            }
        }
        for (int c = 0; c < 4; ++c) {
            EXPECT_NEAR(got[c], acc[c] / sum, 2e-3 * (1.0 + std::fabs(acc[c] / sum)))
                << n << " " << c;
        }
    }
}

TEST(FilteredLookup, KindsAgreeUnderSwappedDerivatives) {
    auto b = image(64, 32, [](int x, int y, float* c) {
        c[0] = float(x % 9);
        c[1] = float(y % 4);
        c[2] = float((x ^ y) & 7);
        c[3] = 1;
    });
    const TexUV p{0.3f, 0.7f}, dx{0.05f, 0.01f}, dy{-0.004f, 0.02f};
    for (int kind : {0, 1, 2, 3, 9}) {
        b->setFilterKind(kind);
        // Swapping dx and dy only swaps the terms of sums, so the bits must agree. Kind 9 is
        // outside the range 0 to 3 and is held to the same rule.
        EXPECT_TRUE(same(b->filteredLookup(p, dx, dy, 1), b->filteredLookup(p, dy, dx, 1))) << kind;
    }
    // Box extents.
    b->setFilterKind(kFilterBox);
    // Vectors on the same side of the origin overlap, so the extent is 0.02; the opposite signs in
    // the next check add up to 0.01 + 0.02 = 0.03.
    EXPECT_TRUE(same(b->filteredLookup(p, {0.01f, 0.01f}, {0.02f, 0.02f}, 1),
                     b->lookupTrilinear(p, {0.02f, 0.02f}, 1)));
    EXPECT_TRUE(same(b->filteredLookup(p, {0.01f, -0.01f}, {-0.02f, 0.02f}, 1),
                     b->lookupTrilinear(p, {0.03f, 0.03f}, 1)));
    // Ellipse axis: no v extent gives the level-0 lookup; no u extent the average colour.
    b->setFilterKind(kFilterAxisTrilinear);
    EXPECT_TRUE(same(b->filteredLookup(p, {0.2f, 0}, {0.1f, 0}, 1), b->lookupAtLevel(p, 0, 1)));
    EXPECT_TRUE(same(b->filteredLookup(p, {0, 0.1f}, {0, 0.2f}, 1), averageColor(*b)));
    // Probes: a nearly round footprint is the trilinear lookup of its box.
    b->setFilterKind(kFilterProbes);
    const TexUV rx{0.02f, 0.0f}, ry{0.0f, 0.04f}; // 1.28 x 1.28 texels
    // A ratio of 1 gives floor(2 - 0.5) = 1 probe, and the filter then uses the sums of the
    // absolute derivatives as its box.
    EXPECT_TRUE(same(b->filteredLookup(p, rx, ry, 1), b->lookupTrilinear(p, {0.02f, 0.04f}, 1)));
}

TEST(FilteredLookup, ProbeCount) {
    CountingBuffer b;
    b.setSize(256, 128);
    const float c[4] = {0.5f, 0.5f, 0.5f, 1};
    for (unsigned y = 0; y < 128; ++y) {
        for (unsigned x = 0; x < 256; ++x) {
            b.setPixel(x, y, c);
        }
    }
    b.buildMipmaps(1);
    b.setFilterKind(kFilterProbes);
    // 64 x 2 texels: a ratio of 32, held at 16 by the maximum anisotropy: 31 probes.
    const TexColor r = b.filteredLookup({0.5f, 0.5f}, {64.0f / 256, 0}, {0, 2.0f / 128}, 1);
    // The axes become 45.25 and 2.83, a ratio of 16, so there are floor(32 - 0.5) = 31 probes,
    // each reading two levels.
    EXPECT_EQ(b.calls, 62);
    EXPECT_NEAR(r[0], 0.5f, 1e-5f);
}

TEST(FilteredLookup, GaussianTableFollowsTheAlpha) {
    auto b = image(16, 16, [](int, int, float* c) { c[0] = c[1] = c[2] = c[3] = 1; });
    b->setFilterKind(kFilterEWA);
    FilterParams p = b->filterParams;
    // exp(-9.2103405) is 0.0001, the same weight that alpha 2 reaches at radius 2.146, so here the
    // radius is 1.
    p.gaussAlpha = 9.2103405f;
    b->setFilterParams(p);
    // Changing the alpha only marks the table as not ready; the next EWA lookup fills it.
    EXPECT_EQ(b->gaussTableReady.load(), 0);
    b->filteredLookup({0.5f, 0.5f}, {0, 0}, {0, 0}, 1);
    EXPECT_EQ(b->gaussTableReady.load(), 1);
    EXPECT_EQ(b->gaussTable.radius, 1.0f);
    b->setFilterParams(p); // unchanged: kept
    EXPECT_EQ(b->gaussTableReady.load(), 1);
}

// Extreme parameters end at once with defined colours.
TEST(FilteredLookup, ExtremeParametersStayBounded) {
    auto b = image(256, 256,
                   [](int x, int, float* c) { c[0] = float(x % 2), c[1] = c[2] = 0, c[3] = 1; });
    const cpuTesting::ThreadStopwatch cpu;
    const struct {
        float blur, alpha, aniso;
    } cases[] = {{1e4f, 2, 16}, {1e12f, 2, 16}, {1, 0, 16},   {1, -1, 16},  {1, kNaN, 16},
                 {1, 2, 0},     {1, 2, -1},     {1, 2, kNaN}, {1, 2, 1e9f}, {0, 2, 16}};
    for (const auto& c : cases) {
        // Blur 1e4 makes an EWA box of far more than kMaxEwaTexels texels, and 1e12 pushes its
        // bounds beyond int, so both end in a refused set-up.
        b->setFilterParams({c.blur, c.alpha, c.aniso, 0});
        for (int kind : {0, 1, 2, 3}) {
            b->setFilterKind(kind);
            const TexColor r =
                b->filteredLookup({0.3f, 0.6f}, {0.2f, 0.001f}, {-0.0001f, 0.003f}, 1);
            for (int k = 0; k < 4; ++k) {
                EXPECT_FALSE(std::isnan(r[k]))
                    << c.blur << " " << c.alpha << " " << c.aniso << " " << kind;
            }
        }
    }
    EXPECT_LT(cpu.seconds(), 2.0); // some milliseconds
    // Blur 0: the EWA level still follows the derivatives; the probes give the average.
    b->setFilterParams({0, 2, 16, 0});
    b->setFilterKind(kFilterProbes);
    // Blur 0 makes f 0, and 0 / 0 in the axes sends the probes to the average. The ellipse-axis
    // filter tests ah first and so reads level 0.
    EXPECT_TRUE(same(b->filteredLookup({0.3f, 0.6f}, {0.1f, 0}, {0, 0.1f}, 1), averageColor(*b)));
    b->setFilterKind(kFilterAxisTrilinear);
    EXPECT_TRUE(same(b->filteredLookup({0.3f, 0.6f}, {0.1f, 0}, {0, 0.1f}, 1),
                     b->lookupAtLevel({0.3f, 0.6f}, 0, 1)));
}

TEST(TexelReads, NearestAverageAndLevelTexels) {
    MipMapBmpBuf<RGB32Bmp> b(nullptr, nullptr);
    EXPECT_EQ(b.lookupNearest({0.5f, 0.5f}, 1)[3], -1e18f);
    b.setSize(8, 4);
    for (unsigned y = 0; y < 4; ++y) {
        for (unsigned x = 0; x < 8; ++x) {
            b.level0Image->setPixel(x, y, 0xff000000u | x << 16 | y << 8);
        }
    }
    EXPECT_EQ(b.lookupNearest({1.0f, 0.5f}, 0)[3], 0.0f);
    for (int wrap : {1, 2, 3}) {
        // The whole part is dropped: u = 1.25 becomes 0.25 and column 2, and v = -0.25 becomes
        // 0.75, which is row 1 counted from the top.
        const TexColor c = b.lookupNearest({1.25f, -0.25f}, wrap);
        EXPECT_FLOAT_EQ(c[0], 2.0f / 255) << wrap; // column 0.25 * 8
        EXPECT_FLOAT_EQ(c[1], 1.0f / 255) << wrap; // row 0.25 * 4
    }
    b.unitFactor = 2.0f;
    EXPECT_FLOAT_EQ(b.lookupNearest({1.25f, -0.25f}, 1)[3], 0.5f);
    b.unitFactor = 1.0f;
    EXPECT_EQ(b.getLevelTexel(0, 0, 1)[3], 0.0f); // no such level yet
    EXPECT_EQ(b.getLevelTexel(0, 0, -1)[3], 0.0f);

    MipMapBmpBuf<RGB32Bmp> bw(nullptr, nullptr);
    bw.setSize(2, 2);
    bw.level0Image->setPixel(0, 0, 0xff000000u);
    bw.level0Image->setPixel(1, 1, 0xff000000u);
    bw.level0Image->setPixel(1, 0, 0xffffffffu);
    bw.level0Image->setPixel(0, 1, 0xffffffffu);
    bw.buildMipmaps(1);
    const TexColor avg = averageColor(bw);
    // Two black and two white texels average 127.5, which is stored rounded up to 128.
    EXPECT_FLOAT_EQ(avg[0], 128.0f / 255);
    EXPECT_FLOAT_EQ(avg[3], 1.0f);

    GammaConverter srgb(GammaConverter::kSRGB, 1.0f, 1);
    MipMapBmpBuf<AColorBmp> fp(nullptr, &srgb);
    fp.setSize(1, 1);
    const float c[4] = {0.5f, 0.25f, 2, 0.5f};
    fp.setPixel(0, 0, c);
    EXPECT_EQ(fp.getLevelTexel(0, 0, 0)[0], 0.5f); // stored as it is: no transfer on reading
    MipMapBmpBuf<RGBE32Bmp<0>> rgbe(nullptr, &srgb);
    rgbe.setSize(1, 1);
    rgbe.setPixel(0, 0, c);
    EXPECT_EQ(rgbe.getLevelTexel(0, 0, 0)[2], 2.0f);
    MipMapBmpBuf<RGB32Bmp> none(nullptr, nullptr);
    // 65536 * 65536 is 2^32, one more than the largest 32-bit unsigned number. The reads below
    // must then return their fallback values instead of indexing storage.
    none.setSize(65536, 65536); // no storage
    EXPECT_EQ(none.getLevelTexel(0, 0, 0)[3], 0.0f);
    EXPECT_EQ(none.lookupNearest({0.5f, 0.5f}, 1)[3], -1e18f);
}
