/*
 * Checks the index rule, the three block blends and the lookups of MipMapBmpBuf against worked-out
 * values or one another. Ramp fills a buffer whose texel codes are its coordinates, and block
 * builds bare blocks from a formula, so a result tells which texels went in and with what weight.
 * Several tests change the interpolation kind, build mip levels or set windows on a buffer they go
 * on using, so the order of their checks matters. The last test depends on the environment of the
 * process and is skipped without it.
 */
#include "texture/buffers/texel_lookup.h"

#include "texture/buffers/mip_map_buffer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

using namespace KUtils;

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();

// All four channels get the same value, so checking one channel of a blend is enough. The formula
// is a plain function pointer and takes only lambdas without captures.
std::vector<float> block(int k, float (*value)(int column, int row)) {
    std::vector<float> b(size_t(k * k * 4));
    for (int r = 0; r < k; ++r) {
        for (int c = 0; c < k; ++c) {
            for (int l = 0; l < 4; ++l) {
                b[size_t(4 * (r * k + c) + l)] = value(c, r);
            }
        }
    }
    return b;
}

// A buffer whose texel (x, y) is (x, y, 0, 255) as RGB32Bmp codes.
struct Ramp {
    explicit Ramp(int w, int h, GammaConverter* g = nullptr) : b(nullptr, g) {
        b.setSize(w, h);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                b.level0Image->setPixel(unsigned(x), unsigned(y),
                                        0xff000000u | uint32_t(x) << 16 | uint32_t(y) << 8);
            }
        }
    }
    MipMapBmpBuf<RGB32Bmp> b;
};

// u, v of the centre of texel (x, y) of a w x h level (v = 1 is row 0).
TexUV centre(int x, int y, int w, int h) {
    return {(float(x) + 0.5f) / float(w), 1.0f - (float(y) + 0.5f) / float(h)};
}

} // namespace

TEST(TexelIndexList, WrapAndClamp) {
    const struct {
        int wrap, first, k;
        std::vector<int> indices;
    } cases[] = {
        {0, -1, 4, {0, 0, 1, 2}}, {0, 6, 4, {6, 7, 7, 7}}, {0, 7, 2, {7, 7}},
        {1, -1, 4, {7, 0, 1, 2}}, {1, 6, 4, {6, 7, 0, 1}}, {1, 9, 2, {1, 2}},
        {1, -9, 2, {7, 0}},
    };
    // The axis has 8 texels. Wrapping from -9 starts at 7, because -9 % 8 is -1 in C++ and
    // texelIndexList adds 8; clamping from 6 repeats the last index: 6, 7, 7, 7.
    for (const auto& c : cases) {
        int list[4];
        texelIndexList(c.first, c.k, 8, c.wrap, list);
        EXPECT_EQ(std::vector<int>(list, list + c.k), c.indices) << c.wrap << " " << c.first;
    }
    for (int wrap : {0, 1}) {
        int list[4];
        texelIndexList(-1, 4, 1, wrap, list);
        EXPECT_EQ(std::vector<int>(list, list + 4), (std::vector<int>{0, 0, 0, 0}));
    }
}

TEST(TexelBlocks, FetchesDecodeAndWrapPerAxis) {
    Ramp ramp(8, 4);
    auto& b = ramp.b;
    float out[16 * 4];
    ASSERT_TRUE(b.getTexelBlock4x4(-1, 0, 0, 0, 0, -1, out));
    // Colours are four floats each, row by row, so 4 * (4 * r + c) is the red of column c.
    // Starting at column -1 clamps to columns 0, 0, 1, 2.
    for (int r = 0; r < 4; ++r) {
        EXPECT_EQ(out[4 * (4 * r)], out[4 * (4 * r + 1)]); // columns 0 and 0 again
        EXPECT_EQ(out[4 * (4 * r)], 0.0f);
        EXPECT_EQ(out[4 * (4 * r + 2)], 1.0f); // stored units: code 1
    }
    // Wrap 2: columns wrap, rows clamp; wrap 3 the reverse.
    ASSERT_TRUE(b.getTexelBlock2x2(7, 3, 1, 0, 0, -1, out));
    EXPECT_EQ(out[0], 7.0f);
    EXPECT_EQ(out[4], 0.0f); // column 8 -> 0
    EXPECT_EQ(out[9], 3.0f); // row 4 -> 3
    ASSERT_TRUE(b.getTexelBlock2x2(7, 3, 0, 1, 0, -1, out));
    EXPECT_EQ(out[4], 7.0f); // column 8 -> 7
    EXPECT_EQ(out[9], 0.0f); // row 4 -> 0

    // Only the storage of this ramp is used: its texels are overwritten. Without a converter a
    // block holds the stored code 255, with this one it holds the decoded 1.
    Ramp white(2, 2);
    GammaConverter none(GammaConverter::kNone, 1.0f, 0);
    MipMapBmpBuf<RGB32Bmp> withConverter(nullptr, &none);
    withConverter.setSize(2, 2);
    for (unsigned y = 0; y < 2; ++y) {
        for (unsigned x = 0; x < 2; ++x) {
            white.b.level0Image->setPixel(x, y, 0xffffffffu);
            withConverter.level0Image->setPixel(x, y, 0xffffffffu);
        }
    }
    white.b.getTexelBlock2x2(0, 0, 0, 0, 0, -1, out);
    EXPECT_EQ(std::vector<float>(out, out + 4), (std::vector<float>{255, 255, 255, 255}));
    withConverter.getTexelBlock2x2(0, 0, 0, 0, 0, -1, out);
    EXPECT_EQ(std::vector<float>(out, out + 4), (std::vector<float>{1, 1, 1, 1}));

    // A fetch from an unbuilt level builds it and every missing level above it.
    b.buildMipmaps(1);
    ASSERT_TRUE(b.getTexelBlock2x2(0, 0, 0, 0, 2, -1, out));
    EXPECT_EQ(b.levelBuilt[1].load(), 1);
    EXPECT_EQ(b.levelBuilt[2].load(), 1);
    EXPECT_EQ(b.levelBuilt[3].load(), 0);
}

TEST(Interpolation, Weights) {
    const auto ramp = block(4, [](int c, int r) { return float(4 * r + c); });
    float out[4];
    cubicInterpolate4x4(out, 0, 0, ramp.data());
    // At fractions 0 the whole weight falls on column 1 of row 1, whose value is 4 * 1 + 1 = 5.
    EXPECT_EQ(out[0], 5.0f);
    // A single texel of 1 makes the blend return that column's weight.
    const auto impulse = [](int column) {
        std::vector<float> b(16 * 4, 0.0f);
        for (int l = 0; l < 4; ++l) {
            b[size_t(4 * (4 + column) + l)] = 1.0f; // row 1 with weight 1 at fy = 0
        }
        return b;
    };
    const float cubicHalf[4] = {-1.0f / 16, 9.0f / 16, 9.0f / 16, -1.0f / 16};
    for (int c = 0; c < 4; ++c) {
        EXPECT_FLOAT_EQ(cubicInterpolate4x4(out, 0.5f, 0, impulse(c).data())[0], cubicHalf[c]) << c;
    }
    // Rows 0, 0, 1, 1 halfway down add up the last two weights, 9/16 - 1/16 = 1/2.
    const auto steps = block(4, [](int, int r) { return r < 2 ? 0.0f : 1.0f; });
    EXPECT_FLOAT_EQ(cubicInterpolate4x4(out, 0, 0.5f, steps.data())[0], 0.5f);

    const auto b2 = block(2, [](int c, int r) { return float(1 + c + 2 * r); });
    EXPECT_EQ(bilinearInterpolate2x2(out, 0, 0, b2.data())[0], 1.0f);
    EXPECT_EQ(bilinearInterpolate2x2(out, 0.5f, 0, b2.data())[0], 1.5f);

    // Quadratic column weights from impulses in row 1 at g' = 0.5 (row weights 1/8, 3/4, 1/8).
    const struct {
        float g;
        float weights[3];
    } quadratic[] = {{0.75f, {1.0f / 32, 11.0f / 16, 9.0f / 32}},
                     {0.25f, {9.0f / 32, 11.0f / 16, 1.0f / 32}},
                     {0.5f, {0.125f, 0.75f, 0.125f}}};
    // At g = 0.75 the outer weights are 0.25 * 0.25 / 2 = 1/32 and 0.75 * 0.75 / 2 = 9/32; g =
    // 0.25 mirrors them. Only row 1 is set, so each result also carries the row weight 3/4.
    for (const auto& q : quadratic) {
        for (int c = 0; c < 3; ++c) {
            std::vector<float> b(9 * 4, 0.0f);
            for (int l = 0; l < 4; ++l) {
                b[size_t(4 * (3 + c) + l)] = 1.0f;
            }
            EXPECT_FLOAT_EQ(quadraticInterpolate3x3(out, q.g, 0.5f, b.data())[0],
                            q.weights[c] * 0.75f)
                << q.g << " " << c;
        }
    }
    for (int k : {2, 3, 4}) {
        const auto flat = block(k, [](int, int) { return 0.3f; });
        const float* f = flat.data();
        const float got = k == 2   ? bilinearInterpolate2x2(out, 0.3f, 0.7f, f)[2]
                          : k == 3 ? quadraticInterpolate3x3(out, 0.3f, 0.7f, f)[2]
                                   : cubicInterpolate4x4(out, 0.3f, 0.7f, f)[2];
        EXPECT_NEAR(got, 0.3f, 1e-6f) << k;
    }
}

TEST(LookupAtLevel, CentresEdgesAndWrapModes) {
    Ramp ramp(8, 4);
    auto& b = ramp.b;
    const float r255 = 1.0f / 255;
    // Bilinear and bicubic give a texel unchanged at its centre. The quadratic kind blends in the
    // neighbours there, so it is checked apart below.
    for (int kind : {0, 1}) {
        b.setInterpolation(kind);
        const TexColor c = b.lookupAtLevel(centre(3, 2, 8, 4), 0, 0);
        EXPECT_FLOAT_EQ(c[0], 3 * r255) << kind;
        EXPECT_FLOAT_EQ(c[1], 2 * r255) << kind;
        EXPECT_FLOAT_EQ(c[3], 1.0f);
        // u = 0 gives column 0 unblended; v = 1 row 0, v = 0 the last row.
        EXPECT_EQ(b.lookupAtLevel({0.0f, 0.5f}, 0, 0)[0], 0.0f) << kind;
    }
    b.setInterpolation(0);
    EXPECT_FLOAT_EQ(b.lookupAtLevel({1.0f, 1.0f}, 0, 0)[0], 7 * r255);
    EXPECT_FLOAT_EQ(b.lookupAtLevel({1.0f, 1.0f}, 0, 0)[1], 0.0f);
    EXPECT_FLOAT_EQ(b.lookupAtLevel({0.0f, 0.0f}, 0, 0)[1], 3 * r255);
    for (int kind : {0, 1, 2}) {
        b.setInterpolation(kind);
        const TexColor out = b.lookupAtLevel({1.0001f, 0.5f}, 0, 0);
        EXPECT_EQ(out[3], 0.0f) << kind;
    }
    // Quadratic at a texel centre: 3/4 of the texel on each axis and 1/8 of each neighbour.
    b.setInterpolation(2);
    // Red is still 3, since the ramp is linear: 2/8 + 3 * 3/4 + 4/8 = 3.
    EXPECT_FLOAT_EQ(b.lookupAtLevel(centre(3, 1, 8, 4), 0, 0)[0], 3 * r255);
    b.setInterpolation(0);

    // Wrap 1: 1.25 acts as 0.25, -0.25 as 0.75; at u' = 0 columns 0 and 7 blend equally.
    EXPECT_EQ(b.lookupAtLevel({1.25f, 0.3f}, 0, 1)[0], b.lookupAtLevel({0.25f, 0.3f}, 0, 1)[0]);
    EXPECT_EQ(b.lookupAtLevel({-0.25f, 0.3f}, 0, 1)[0], b.lookupAtLevel({0.75f, 0.3f}, 0, 1)[0]);
    EXPECT_FLOAT_EQ(b.lookupAtLevel({0.0f, 1 - 0.125f}, 0, 1)[0], 3.5f * r255);
    // Wrap 2: v is still reduced, but rows clamp (v' = 0 stays on row 0, no blend with row 3).
    EXPECT_FLOAT_EQ(b.lookupAtLevel({0.0625f, 2.0f}, 0, 2)[1], 0.0f);
    // With both axes wrapped, v' = 0 lies between rows 3 and 0, so green is (3 + 0) / 2 = 1.5.
    EXPECT_FLOAT_EQ(b.lookupAtLevel({0.0625f, 2.0f}, 0, 1)[1], 1.5f * r255);

    // Levels are clamped.
    b.buildMipmaps(1);
    const TexUV p{0.3f, 0.6f};
    EXPECT_EQ(b.lookupAtLevel(p, -3, 1)[0], b.lookupAtLevel(p, 0, 1)[0]);
    EXPECT_EQ(b.lookupAtLevel(p, 99, 1)[0], b.lookupAtLevel(p, b.getNumLevels() - 1, 1)[0]);
    EXPECT_EQ(b.lookupLevel0Tiled({2.5f, 0.4f})[0], b.lookupAtLevel({0.5f, 0.4f}, 0, 1)[0]);

    // Non-finite coordinates are outside in every wrap mode.
    for (int wrap : {0, 1, 2, 3, 7}) {
        for (TexUV bad : {TexUV{kNaN, 0.5f}, TexUV{0.5f, kNaN}, TexUV{INFINITY, 0.5f}}) {
            const TexColor c = b.lookupAtLevel(bad, 0, wrap);
            EXPECT_EQ(c[0] + c[1] + c[2] + c[3], 0.0f) << wrap;
        }
    }
}

TEST(LookupAtLevel, FinishingPerPixelType) {
    MipMapBmpBuf<MonoU8Bmp> u8(nullptr, nullptr);
    u8.setSize(4, 4);
    MipMapBmpBuf<MonoS8Bmp> s8(nullptr, nullptr);
    s8.setSize(4, 4);
    MipMapBmpBuf<AColorBmp> fp(nullptr, nullptr);
    fp.setSize(4, 4);
    for (unsigned y = 0; y < 4; ++y) {
        for (unsigned x = 0; x < 4; ++x) {
            u8.level0Image->texelPtr(x, y)->c[0] = x == 1 ? 255 : 0;
            s8.level0Image->texelPtr(x, y)->c[0] = -127;
            const float v[4] = {x == 1 ? 1.0f : 0.0f, 0, 0, 1};
            fp.setPixel(x, y, v);
        }
    }
    // Codes are scaled to unit range on the way out: 255 gives 1 and the signed -127 gives -1.
    const TexUV onOne = centre(1, 1, 4, 4);
    EXPECT_EQ(u8.lookupAtLevel(onOne, 0, 0)[0], 1.0f);
    EXPECT_EQ(s8.lookupAtLevel(onOne, 0, 0)[0], -1.0f);
    // Bicubic between columns 1 and 2 overshoots below 0 next to the step at column 1: the
    // 8-bit result is clamped, the float result kept.
    u8.setInterpolation(1);
    fp.setInterpolation(1);
    // In texels u is 2.7, a fifth of the way from the centre of column 2 to that of column 3.
    // Column 1 then has the cubic weight for distance 1.2, which is -0.064, and v sits on the
    // centre of row 1.
    const TexUV between{2.5f / 4 + 0.05f, 1 - 1.5f / 4};
    EXPECT_EQ(u8.lookupAtLevel(between, 0, 0)[0], 0.0f);
    EXPECT_LT(fp.lookupAtLevel(between, 0, 0)[0], 0.0f);
}

TEST(LookupAtLevel, NoImageAndWindows) {
    // Without setSize there is no image, and the lookups answer with the alpha of noImageColor.
    MipMapBmpBuf<RGB32Bmp> empty(nullptr, nullptr);
    const TexColor inside = empty.lookupAtLevel({0.5f, 0.5f}, 0, 1);
    EXPECT_EQ(inside[3], -1e18f);
    EXPECT_EQ(empty.lookupTrilinear({0.5f, 0.5f}, {0.1f, 0.1f}, 1)[3], -1e18f);
    Ramp ramp(8, 4);
    EXPECT_EQ(ramp.b.lookupAtLevel({2.0f, 0.5f}, 0, 0)[3], 0.0f); // outside first

    TextureWindow w;
    const int32_t whole[4] = {0, 0, 8, 4};
    w.setWindows(whole, whole);
    EXPECT_EQ(w.useWindows, 0);
    double x, y;
    // The far edge u = 1 is refused as a texel position but accepted as a unit one.
    EXPECT_EQ(w.uvToTexel({1.0f, 0.5f}, &x, &y, 0), 0);
    EXPECT_EQ(w.uvToUnit({1.0f, 0.5f}, &x, &y, 0), 1);
    // Data window (2, 0, 4, 4) inside a display window of 8 x 4.
    const int32_t data[4] = {2, 0, 4, 4};
    ramp.b.window.setWindows(data, whole);
    EXPECT_EQ(ramp.b.window.useWindows, 1);
    // u = 0.1 is texel 0.8, left of the data window's columns 2 to 5; u = 0.5 is texel 4, inside
    // it.
    EXPECT_EQ(ramp.b.lookupAtLevel({0.1f, 0.5f}, 0, 0)[3], 0.0f);  // display only
    EXPECT_GT(ramp.b.lookupAtLevel({0.5f, 0.5f}, 0, 0)[3], 0.99f); // in the data window
}

TEST(LookupTrilinear, LevelsFromTheFootprint) {
    MipMapBmpBuf<AColorBmp> b(nullptr, nullptr);
    b.setSize(1024, 1024);
    for (unsigned y = 0; y < 1024; ++y) {
        for (unsigned x = 0; x < 1024; ++x) {
            const float c[4] = {float(x % 7), float(y % 5), float((x ^ y) & 15), 1};
            b.setPixel(x, y, c);
        }
    }
    const TexUV p{0.37f, 0.61f};
    // Level 0 is filled, but a trilinear lookup answers with the no-image alpha until buildMipmaps
    // has run.
    EXPECT_EQ(b.lookupTrilinear(p, {0.01f, 0.01f}, 1)[3], -1e18f); // before buildMipmaps
    b.buildMipmaps(1);
    ASSERT_EQ(b.getNumLevels(), 11);
    const auto at = [&](int level) { return b.lookupAtLevel(p, level, 1); };
    // Compares bits, so the result must equal that of a single level with no rounding from a
    // blend.
    const auto same = [](const TexColor& a, const TexColor& c) {
        return std::memcmp(a.rgba, c.rgba, sizeof a.rgba) == 0;
    };
    const TexColor l9 = at(9), l10 = at(10);
    // A footprint of 1 covers 1024 texels a side: log2(1024) - 0.5 = 9.5, an even mix of levels 9
    // and 10.
    const TexColor even = b.lookupTrilinear(p, {1, 1}, 1); // L = 9.5
    for (int k = 0; k < 4; ++k) {
        EXPECT_FLOAT_EQ(even[k], l9[k] + 0.5f * (l10[k] - l9[k]));
    }
    // trilinearLevel gives 10.5 for a footprint of 2, which is below the 11 levels and so not cut
    // to 10 there; the lookup has to stay on level 10 itself. A footprint of 4 gives 11.5 and is
    // cut to 10.
    EXPECT_TRUE(same(b.lookupTrilinear(p, {2, 2}, 1), l10));
    EXPECT_TRUE(same(b.lookupTrilinear(p, {4, 4}, 1), l10));
    // L = log2(1024 f) - 0.5 = 3 for f = 2^3.5 / 1024.
    float f3 = std::sqrt(2.0f) * 8.0f / 1024.0f;
    // Rounding in the square root and logarithm can miss 3 by a little, so f3 moves one float at a
    // time, 200 steps at most, until the level is exactly 3 and nothing of level 4 is blended in.
    for (int step = 0; step < 200 && trilinearLevel(1024, 1024, 11, {f3, f3}) != 3.0f; ++step) {
        f3 = std::nextafter(f3, trilinearLevel(1024, 1024, 11, {f3, f3}) < 3.0f ? 1.0f : 0.0f);
    }
    ASSERT_EQ(trilinearLevel(1024, 1024, 11, {f3, f3}), 3.0f);
    EXPECT_TRUE(same(b.lookupTrilinear(p, {f3, f3}, 1), at(3)));
    EXPECT_TRUE(same(b.lookupTrilinear(p, {0, 0}, 1), at(0)));
    // The negative product makes the square root NaN, which trilinearLevel turns into level 0.
    EXPECT_TRUE(same(b.lookupTrilinear(p, {-0.1f, 0.1f}, 1), at(0)));
    // INFINITY * 0 is NaN too and gives level 0, while two infinities give the last level.
    for (TexUV bad : {TexUV{kNaN, 0.1f}, TexUV{INFINITY, INFINITY}, TexUV{INFINITY, 0.0f}}) {
        const TexColor c = b.lookupTrilinear(p, bad, 1); // never an int conversion of a NaN
        EXPECT_FALSE(std::isnan(c[0]));
    }
    const TexColor outside = b.lookupTrilinear({kNaN, 0.5f}, {0.01f, 0.01f}, 1);
    EXPECT_EQ(outside[3], 0.0f);
}

// The override is read once per process: CTest runs this test once per setting, with the
// expected kind in KOVA_TEST_EXPECTED_FILTERING ("own" when unset).
TEST(TexFiltering, FromTheEnvironment) {
    const char* expected = std::getenv("KOVA_TEST_EXPECTED_FILTERING");
    if (!expected) {
        GTEST_SKIP() << "run through CTest with KOVA_TEX_FILTERING set";
    }
    // An override has to win over each kind; without one, the kind passed in comes back.
    for (int own : {0, 1, 2}) {
        const int want = !std::strcmp(expected, "own") ? own : std::atoi(expected);
        EXPECT_EQ(getTexFiltering(own), want) << own;
    }
}
