/*
 * Checks sampling, displacement, gradients, transforms and motion on small grids filled by simple
 * functions of the cell position, so that each expected number can be worked out by hand. The
 * frames feed channels bound to a scripted shader, whose maps and velocity are set by the test.
 * Within a test the steps often build on each other, as flags and parameters set early stay in
 * force.
 */
#include "fluid/volume/testing/dense_frame.h"
#include "fluid/volume/testing/scripted_shader.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace TrnVolume;
using namespace volumeTesting;

namespace {

constexpr float kMarker = -777.0f;

struct Fixture {
    std::unique_ptr<TorvaneFrameData> frame;
    ScriptedShader shader;
};

} // namespace

TEST(VolumeShaderSampling, RequestsRemapAndTexmapSurface) {
    ScriptedShader s;
    setGrid(s, 8, 8, 8);
    auto frame =
        makeDenseFrame(8, 8, 8, {{2, [](int x, int, int) { return x == 3 ? 0.75f : 0.0f; }}});
    bindChannel(s, kSlotEmission, *frame, 2);
    s.sourceRemap[0] = {-0.5f, 2.0f};
    SampleResult r;
    // The cell holds 0.75, so the remap gives 0.75 * 2 - 0.5 = 1.
    s.sample({3, 4, 4}, r, kReqEmission, nullptr, 0.0f, 1);
    EXPECT_FLOAT_EQ(r.values[0], 1.0f);
    s.sample({3, 4, 4}, r, kReqEmission | kReqNoRemap, nullptr, 0.0f, 1);
    EXPECT_FLOAT_EQ(r.values[0], 0.75f);

    // Request 0: point and texture coordinates only.
    s.sample({3, 4, 4}, r, 0, nullptr, 0.0f, 1);
    EXPECT_EQ(r.values[0], 0.0f);
    EXPECT_EQ(r.point, Vector(3, 4, 4));
    EXPECT_EQ(r.uvw, Vector(3.0f / 8, 0.5f, 0.5f));

    // Map 3 under 0x400: the surface value from the map, remapped even with 0x10000.
    s.flags |= kVolFlagSurfaceTexmap;
    s.setConstantMap(kMapSurface, {0.3f, 0.6f, 0.9f, 1.0f});
    s.sourceRemap[3] = {1.0f, 2.0f};
    // The mean of 0.3, 0.6 and 0.9 is 0.6, which the remap turns into 2.2.
    s.sample({3, 4, 4}, r, kReqSurface | kReqNoRemap, nullptr, 0.0f, 2);
    EXPECT_FLOAT_EQ(r.values[3], 0.6f * 2.0f + 1.0f);

    // No grid: all zero.
    VolumeShader none;
    // The marker shows that sample writes the zero and does not just leave the field alone.
    r.values[0] = kMarker;
    none.sample({1, 1, 1}, r, kReqEmission, nullptr, 0.0f, -1);
    EXPECT_EQ(r.values[0], 0.0f);
    EXPECT_EQ(r.point, Vector(0, 0, 0));

    // A grid flag with a zero axis gives the same empty answer, no NaN.
    VolumeShader flat;
    const int zero[3] = {0, 8, 8};
    flat.setGridSize(zero);
    flat.sample({1, 1, 1}, r, kReqEmission, nullptr, 0.0f, -1);
    EXPECT_EQ(r.uvw, Vector(0, 0, 0));
    EXPECT_EQ(r.point, Vector(0, 0, 0));

    // A hostile sampler setting stays inside the kernel table.
    SampleResult spherical;
    // Kernel 2 is the reference, because 99 is clamped to it when the next call passes -1.
    s.sample({3, 4, 4}, spherical, kReqEmission | kReqNoRemap, nullptr, 0.0f, 2);
    s.params.sampler = 99;
    s.sample({3, 4, 4}, r, kReqEmission | kReqNoRemap, nullptr, 0.0f, -1);
    EXPECT_FLOAT_EQ(r.values[0], spherical.values[0]);
    // Only x = 3 is nonzero, so its neighbours add nothing along x; the field is constant along y
    // and z, where the weights sum to 1. What remains is 0.75 * 0.75 = 0.5625.
    EXPECT_FLOAT_EQ(r.values[0], 0.75f * 0.75f) << "the B-spline's centre weight at a node";
}

TEST(VolumeShaderSampling, TextureCoordinates) {
    ScriptedShader s;
    setGrid(s, 32, 16, 8);
    Vector uvw;
    // No texture channel is bound yet, so this is the position over the grid size: 16/32, 8/16 and
    // 4/8.
    s.getUVW(uvw, {16, 8, 4}, 1);
    EXPECT_EQ(uvw, Vector(0.5f, 0.5f, 0.5f));
    auto frame = makeDenseFrame(32, 16, 8,
                                {{23, [](int, int, int) { return 0.1f; }},
                                 {24, [](int, int, int) { return 0.2f; }},
                                 {25, [](int x, int, int) { return float(x); }}});
    bindChannel(s, kSlotTexU, *frame, 23);
    bindChannel(s, kSlotTexV, *frame, 24);
    bindChannel(s, kSlotTexW, *frame, 25);
    // With the channels bound the position no longer counts by itself: the third one stores x, and
    // halfway between cells 16 and 17 it reads 16.5.
    s.getUVW(uvw, {16.5f, 8, 4}, 1);
    EXPECT_FLOAT_EQ(uvw.x, 0.1f);
    EXPECT_FLOAT_EQ(uvw.y, 0.2f);
    EXPECT_FLOAT_EQ(uvw.z, 16.5f);
}

TEST(VolumeShaderSampling, DirectDisplacement) {
    ScriptedShader s;
    setGrid(s, 8, 8, 8);
    s.params.displ2d = 3;
    s.params.displMul = 2.0f;
    s.setConstantMap(kMapDisplacement, {0.5f, 0.0f, 0.0f, 1.0f});
    DisplacementSample d;
    // Red 0.5 times the negated multiplier 2 moves the point by -1 in x, from 4 to 3. This mode
    // reports the fixed amount 1.
    s.displacementAt({4, 4, 4}, d, 0.0f);
    EXPECT_EQ(d.vector, Vector(-1, 0, 0));
    EXPECT_EQ(d.point, Vector(3, 4, 4));
    EXPECT_EQ(d.amount, 1.0f);

    s.flags |= kVolFlagDisplaced;
    SampleResult r;
    DisplacementSample out;
    s.sample({4, 4, 4}, r, kReqEmission, &out, 0.0f, 1);
    EXPECT_EQ(r.point, Vector(3, 4, 4));
    EXPECT_EQ(out.vector, Vector(-1, 0, 0));
    s.sample({4, 4, 4}, r, kReqEmission | kReqNoDisplacement, nullptr, 0.0f, 1);
    EXPECT_EQ(r.point, Vector(4, 4, 4));

    // A degenerate direction (a flat surface source) gives no displacement.
    s.params.displ2d = 0;
    // With no surface channel and no stored displacement the differences are all 0. d still holds
    // the result from above, so the zeros also prove that it is reset.
    s.displacementAt({4, 4, 4}, d, 0.0f);
    EXPECT_EQ(d.amount, 0.0f);
    EXPECT_EQ(d.vector, Vector(0, 0, 0));
}

TEST(VolumeShaderSampling, CellAndWeights) {
    VolumeShader s;
    setGrid(s, 32, 4, 4);
    // In range, the cell is the whole part and f the rest. Past the last cell, and for NaN, the
    // last cell is used with f = 0 and its edge bit set. Just below 0 the cell is 0 with a
    // negative f, while -1.5 is clamped to f = 0.
    const struct {
        float x;
        int cell;
        float f;
        int edge;
    } cases[] = {{31.5f, 31, 0.0f, 1}, {30.25f, 30, 0.25f, 0}, {-0.5f, 0, -0.5f, 0},
                 {-1.5f, 0, 0.0f, 0},  {40.0f, 31, 0.0f, 1},   {NAN, 31, 0.0f, 1}};
    for (const auto& c : cases) {
        Vector f, w;
        int cell[3];
        int edge = 0;
        const int64_t i = s.cellAndWeights({c.x, 1.5f, 3.5f}, f, w, cell, edge);
        EXPECT_EQ(cell[0], c.cell) << c.x;
        EXPECT_FLOAT_EQ(f.x, c.f) << c.x;
        EXPECT_FLOAT_EQ(w.x, 1.0f - c.f) << c.x;
        EXPECT_EQ(edge, c.edge | 4) << c.x; // z = 3.5 is beyond the last cell of 4
        // y = 1.5 and z = 3.5 fall in cells 1 and 3, so the index is the x cell plus 32 * 13 =
        // 416.
        EXPECT_EQ(i, c.cell + 32 * (1 + 4 * 3)) << c.x;
    }
}

TEST(VolumeShaderSampling, TransformsAtTime) {
    VolumeShader s;
    GridTM a, b;
    a.axis[0] = {2, 0, 0};
    a.t = {1, 0, 0};
    b.axis[0] = {4, 0, 0};
    b.t = {3, 2, 0};
    s.setTransforms(a, b, GridTM::identity());
    GridTM at;
    s.worldToGridTMAt(0.5f, at);
    EXPECT_EQ(at.axis[0], Vector(2, 0, 0)) << "without node motion: the open transform";
    s.params.nodeMotion = true;
    s.worldToGridTMAt(0.5f, at);
    // Halfway between the scales 2 and 4 and between the offsets (1, 0, 0) and (3, 2, 0).
    EXPECT_EQ(at.axis[0], Vector(3, 0, 0));
    EXPECT_EQ(at.t, Vector(2, 1, 0));
    s.gridToWorldTMAt(0.5f, at);
    // The mean of 1/2 and 1/4 is 0.375; inverting the blended scale 3 would give 1/3.
    EXPECT_FLOAT_EQ(at.axis[0].x, 0.5f * (0.5f + 0.25f)) << "the inverses are blended";
    // The flag wins although node motion and both transforms are still set.
    s.flags |= kVolFlagWorldIsGrid;
    s.worldToGridTMAt(0.5f, at);
    EXPECT_EQ(at.axis[0], Vector(1, 0, 0));
    EXPECT_EQ(at.t, Vector(0, 0, 0));
    s.gridToWorldTMAt(0.2f, at);
    EXPECT_EQ(at.axis[0], Vector(1, 0, 0));
}

TEST(VolumeShaderSampling, GradientBendAndInside) {
    ScriptedShader s;
    setGrid(s, 16, 16, 16);
    auto frame = makeDenseFrame(16, 16, 16, {{1, [](int x, int, int) { return float(x) * 0.1f; }}});
    bindChannel(s, kSlotSurface, *frame, 1);
    s.params.sampler = 1;
    float g[3];
    // The field rises by 0.1 per cell along x and is flat along y and z.
    s.gradientAt(g, {5.3f, 5.5f, 5.5f}, nullptr, kSlotSurface, 0.0f);
    EXPECT_NEAR(g[0], 0.1f, 1e-3f);
    EXPECT_NEAR(g[1], 0.0f, 1e-6f);
    // Box: along the axis nearest its cell centre only.
    s.params.sampler = 0;
    // The distances from the half are 0.3, 0 and 0.05, so y is probed; the field is flat there and
    // x stays 0 in spite of its slope.
    s.gradientAt(g, {5.2f, 5.5f, 5.45f}, nullptr, kSlotSurface, 0.0f);
    EXPECT_EQ(g[0], 0.0f);
    EXPECT_EQ(g[2], 0.0f);
    s.gradientAt(g, {5.5f, 5.1f, 5.1f}, nullptr, kSlotSurface, 0.0f);
    // The probes at 5.6 and 5.4 read cells 6 and 5, which differ by 0.1, and the factor 0.5 halves
    // that.
    EXPECT_NEAR(g[0], 0.5f * 0.1f, 1e-5f) << "x is at its cell centre";

    // A gradient parallel to the direction does not bend it.
    s.params.sampler = 1;
    s.params.heatHaze = 1.0f;
    Vector n{1, 0, 0};
    EXPECT_FALSE(s.bendByGradient({5.3f, 5.5f, 5.5f}, n, 1.0f, 0.0f));
    Vector m{0, 1, 0};
    // Here the whole gradient is perpendicular: (0.1, 1, 0) is normalised, and the squared change
    // of about 0.0099 is well above 1e-6.
    EXPECT_TRUE(s.bendByGradient({5.3f, 5.5f, 5.5f}, m, 1.0f, 0.0f));
    EXPECT_NEAR(length(m), 1.0f, 1e-6f);

    // Inside: strictly above 0.99.
    auto level = [&](float v) {
        auto f = makeDenseFrame(4, 4, 4, {{1, [v](int, int, int) { return v; }}});
        ScriptedShader t;
        setGrid(t, 4, 4, 4);
        bindChannel(t, kSlotSurface, *f, 1);
        return std::pair<bool, bool>(t.isInsideAt(nullptr, {1, 1, 1}, 0.0f),
                                     t.isInsideAt(f.get(), {1, 1, 1}, 0.0f));
    };
    EXPECT_EQ(level(0.99f), std::make_pair(false, false));
    EXPECT_EQ(level(0.9900001f), std::make_pair(true, true));
}

TEST(VolumeShaderSampling, MotionShift) {
    ScriptedShader s;
    setGrid(s, 8, 8, 8);
    s.params.nodeMotion = true;
    s.params.shutterLength = 1.0f;
    s.params.shutterCenter = 0.0f;
    s.params.frameSeconds = 1.0f;
    s.velocity = [](const Vector&) { return Vector(2, 0, 0); };
    Vector p{4, 4, 4};
    // Without the cutoff s would be about -0.5, and the point would move to x = 5.
    s.shiftByMotion(p, 5e-7f);
    EXPECT_EQ(p, Vector(4, 4, 4)) << "below 1e-6 nothing moves";
    s.shiftByMotion(p, 1.0f); // s = 0.5 frames, d = -v s
    EXPECT_EQ(p, Vector(3, 4, 4));

    // One bad component rejects the whole shift, including the finite y.
    s.velocity = [](const Vector&) { return Vector(INFINITY, 0, NAN); };
    p = {4, 4, 4};
    s.shiftByMotion(p, 1.0f);
    EXPECT_EQ(p, Vector(4, 4, 4)) << "junk velocity: the point stays";
}
