#include "fluid/volume/fast_math.h"
#include "fluid/volume/grid_light_cache.h"
#include "fluid/volume/testing/dense_frame.h"
#include "fluid/volume/testing/recording_illuminator.h"
#include "fluid/volume/testing/scripted_shader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace TrnVolume;
using namespace volumeTesting;

namespace {

// A shader over an n^3 grid whose smoke (slot 2) is f, without jitter or light cache.
struct Grid {
    std::unique_ptr<TorvaneFrameData> frame;
    ScriptedShader shader;
    std::vector<Vector> points; // every grid sample, in order

    Grid(int n, CellFunction smoke, CellFunction fire = nullptr) {
        std::map<int, CellFunction> fills{{2, smoke}};
        if (fire) {
            fills[1] = fire;
        }
        frame = makeDenseFrame(n, n, n, fills);
        setGrid(shader, n, n, n);
        bindChannel(shader, kSlotTransparency, *frame, 2);
        if (fire) {
            bindChannel(shader, kSlotEmission, *frame, 1);
        }
        // Diffuse on, so every march requests the smoke.
        shader.flags &= ~(kVolFlagJitter | kVolFlagLightCache);
        shader.flags |= kVolFlagDiffuse;
        shader.onSample = [this](const Vector& p, int, int) { points.push_back(p); };
    }
};

CellFunction constant(float v) {
    return [v](int, int, int) { return v; };
}

MarchState start(const VolumeShader& s, Vector o, Vector d, float t0, float t1, uint32_t flags) {
    MarchState st;
    initMarchState(st, GridRay::make(o, d, t0, t1), &s, true);
    st.flags = flags;
    return st;
}

// Hits of one ray, each (t, opacity.r).
struct Hits {
    std::vector<float> t;
    std::vector<float> opacity;
    std::vector<float> emission;
    Color transmittance{1, 1, 1};
};

Hits marchAll(const VolumeShader& s, MarchState& st, VolumeShader::Illuminator& il,
              int most = 10000) {
    Hits h;
    bool first = true;
    while (most-- > 0 && s.marchRay(st, &il, 0.0f, first, nullptr)) {
        first = false;
        h.t.push_back(st.ray.tmin);
        h.opacity.push_back(st.opacity[0]);
        h.emission.push_back(st.emission[0] + st.emission[1] + st.emission[2]);
        h.transmittance = {h.transmittance.r * (1 - st.opacity[0]),
                           h.transmittance.g * (1 - st.opacity[1]),
                           h.transmittance.b * (1 - st.opacity[2])};
    }
    return h;
}

} // namespace

TEST(RayMarch, TransparentCellsAreNotSampled) {
    Grid g(4, constant(1.0f));
    g.shader.transparencyMap.cellCount = 64;
    uint32_t all = 0xffffffffu;
    g.shader.transparencyMap.bits.setSize(2, &all);
    RecordingIlluminator il;
    MarchState st = start(g.shader, {0, 1.5f, 1.5f}, {1, 0, 0}, 0, 4, 0);
    EXPECT_EQ(g.shader.marchRay(st, &il, 0.0f, true, nullptr), 0);
    EXPECT_EQ(g.shader.samples.load(), 0);
}

TEST(RayMarch, TheLastStepIsClampedToTheEnd) {
    Grid g(8, constant(1.0f));
    g.shader.params.rendShadStep = 1.0f;
    RecordingIlluminator il;
    MarchState st = start(g.shader, {1, 1.5f, 1.5f}, {1, 0, 0}, 0, 2.5f, 0);
    const Hits h = marchAll(g.shader, st, il);
    ASSERT_EQ(g.points.size(), 3u);
    EXPECT_FLOAT_EQ(g.points[0].x, 2.0f);
    EXPECT_FLOAT_EQ(g.points[1].x, 3.0f);
    EXPECT_FLOAT_EQ(g.points[2].x, 3.5f);
    EXPECT_EQ(h.t.size(), 3u);
    EXPECT_EQ(g.shader.marchRay(st, &il, 0.0f, false, nullptr), 0);
}

TEST(RayMarch, JitterShiftsTheWholeLattice) {
    Grid g(8, constant(1.0f));
    g.shader.flags |= kVolFlagJitter;
    g.shader.flags &= ~kVolFlagVolumetric;
    g.shader.params.rendStep = 1.0f;
    RecordingIlluminator il;
    il.randomState = 12345;
    MarchState st = start(g.shader, {0, 1.5f, 1.5f}, {1, 0, 0}, 0, 3.5f, kMarchShading);
    const Hits h = marchAll(g.shader, st, il);
    ASSERT_EQ(g.points.size(), 4u);
    const float j = il.jitter;
    EXPECT_GT(j, 0.0f);
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(g.points[size_t(i)].x, float(i + 1) - j, 1e-5f);
    }
    EXPECT_NEAR(g.points[3].x, 3.5f - j, 1e-5f);
    // The hit on the clamped sample leaves t at tEnd - 0.02 Y.
    EXPECT_NEAR(h.t.back(), 3.5f - 0.02f, 1e-6f);
}

TEST(RayMarch, HeatHazeTakesOneStepPerCall) {
    Grid g(8, constant(0.0f));
    g.shader.flags |= kVolFlagHeatHaze;
    RecordingIlluminator il;
    MarchState st = start(g.shader, {0, 1.5f, 1.5f}, {1, 0, 0}, 0, 8, 0);
    EXPECT_EQ(g.shader.marchRay(st, &il, 0.0f, true, nullptr), 1);
    EXPECT_EQ(g.shader.samples.load(), 1);
    EXPECT_EQ(st.opacity[0], 0.0f);
    EXPECT_EQ(st.emission[0], 0.0f);
}

TEST(RayMarch, FullyVisibleFireWithoutSmoke) {
    Grid g(8, constant(0.0f), [](int x, int, int) { return x >= 4 ? 1.0f : 0.0f; });
    g.shader.flags |= kVolFlagEmission;
    g.shader.params.fireOpacityMode = 1;
    g.shader.params.requestMask = kReqEmission;
    std::vector<Color> ramp(8000, Color{1.0f, 0.5f, 0.25f});
    ramp[0] = {0, 0, 0};
    g.shader.emissionLut = ramp.data();
    g.shader.params.rendStep = 1.0f;
    g.shader.params.rendShadStep = 1.0f;
    g.shader.params.sampler = 1; // integer sample points read their own cells
    RecordingIlluminator il;
    MarchState st = start(g.shader, {0, 1.5f, 1.5f}, {1, 0, 0}, 0, 8, kMarchShading);
    const Hits h = marchAll(g.shader, st, il);
    ASSERT_FALSE(h.t.empty());
    for (size_t i = 0; i < h.t.size(); ++i) {
        EXPECT_GE(h.t[i], 4.0f);
        EXPECT_GT(h.emission[i], g.shader.params.skipTransp);
        EXPECT_EQ(h.opacity[i], 0.0f);
    }
    // A shadow state passes over emission-only samples.
    MarchState sh = start(g.shader, {0, 1.5f, 1.5f}, {1, 0, 0}, 0, 8, 0);
    EXPECT_EQ(g.shader.marchRay(sh, &il, 0.0f, true, nullptr), 0);
}

TEST(RayMarch, BorderFade) {
    Grid g(9, constant(2.0f));
    g.shader.flags |= kVolFlagWorldIsGrid;
    g.shader.params.borderFade = 2.0f;
    g.shader.params.rendShadStep = 1.0f;
    RecordingIlluminator il;
    // Along the outermost plane y = 0: O = 0, every hit faded to opacity 0.
    MarchState edge = start(g.shader, {0, 0, 4}, {1, 0, 0}, 0, 8, 0);
    const Hits faded = marchAll(g.shader, edge, il);
    ASSERT_FALSE(faded.t.empty());
    for (float o : faded.opacity) {
        EXPECT_EQ(o, 0.0f);
    }
    // Deep inside, the opacity is unchanged.
    MarchState deep = start(g.shader, {3, 4, 4}, {1, 0, 0}, 0, 1, 0);
    ASSERT_EQ(g.shader.marchRay(deep, &il, 0.0f, true, nullptr), 1);
    SampleResult r;
    r.values[2] = 2.0f;
    Color o;
    g.shader.smokeOpacity(o, r, 1.0f);
    EXPECT_FLOAT_EQ(deep.opacity[0], o.r);
    // Half way (O = 1 of N = 2): 1 - (1 - o)^0.5.
    MarchState half = start(g.shader, {0, 1, 4}, {1, 0, 0}, 3, 4, 0);
    ASSERT_EQ(g.shader.marchRay(half, &il, 0.0f, true, nullptr), 1);
    EXPECT_NEAR(half.opacity[0], 1.0f - std::sqrt(1.0f - o.r), 1e-5f);
}

// The probabilistic march fades at the border as the other one does: with node motion the fade
// distance in cells follows the sample's time (scale 1 at open, 3 at close, 2 half way), so one
// cell from the border a fade of 1 world unit halves each sample's optical depth half way
// through the shutter and leaves it whole at the open.
TEST(RayMarch, ProbabilisticBorderFadeFollowsTheNodeMotion) {
    auto stopAfter = [](float time) {
        Grid g(16, constant(1.0f));
        g.shader.flags &= ~kVolFlagWorldIsGrid;
        g.shader.params.borderFade = 1.0f;
        g.shader.params.nodeMotion = true;
        g.shader.scaleOpen = 1.0f;
        g.shader.scaleClose = 3.0f;
        g.shader.params.rendShadStep = 0.25f;
        RecordingIlluminator il;
        il.jitter = 0.05f;
        // Along y = 1, well away from the other faces.
        MarchState st = start(g.shader, {3, 1, 8}, {1, 0, 0}, 0, 10, 0);
        EXPECT_EQ(g.shader.marchRayProbabilistic(st, &il, time, true), 1) << "stopped in the grid";
        return int(g.points.size());
    };
    const int open = stopAfter(0.0f), half = stopAfter(0.5f);
    ASSERT_GE(open, 2);
    EXPECT_NEAR(half, 2 * open, 1) << open;
}

TEST(RayMarch, ProbabilisticStop) {
    Grid g(16, constant(0.2f));
    g.shader.flags |= kVolFlagPmPrimary;
    g.shader.params.rendShadStep = 1.0f;
    RecordingIlluminator il;
    il.randomState = 4242;
    MarchState st = start(g.shader, {0, 4, 4}, {1, 0, 0}, 0, 16, 0);
    ASSERT_EQ(g.shader.marchRay(st, &il, 0.0f, true, nullptr), 1);
    EXPECT_EQ(st.opacity[0], 1.0f);
    // Where transmittance.r first fell to or below the threshold.
    SampleResult r;
    r.values[2] = 0.2f;
    Color o;
    g.shader.smokeOpacity(o, r, 1.0f);
    float T = 1.0f;
    int n = 0;
    while (T > st.stopThreshold) {
        T *= 1.0f - o.r;
        ++n;
    }
    EXPECT_EQ(int(g.points.size()), n);
    EXPECT_NEAR(st.transmittance[0], T, 1e-6f);
}

// The product of the hits' 1 - opacity through uniform smoke v is exp(v ln0.5 u N), N being the
// number of samples: the clamped last sample carries a whole step u although less remains of
// the ray. That bias of up to one step per ray is the march's own.
TEST(RayMarch, ShadowTransmittanceCountsWholeSteps) {
    for (int sampler = 0; sampler < 3; ++sampler) {
        Grid g(16, constant(0.3f));
        g.shader.params.sampler = sampler;
        g.shader.params.rendShadStep = 0.7f;
        RecordingIlluminator il;
        MarchState st = start(g.shader, {0.2f, 5.5f, 6.5f}, {1, 0, 0}, 0, 13.1f, 0);
        const Hits h = marchAll(g.shader, st, il);
        const float N = float(g.points.size());
        EXPECT_EQ(N, std::ceil(13.1f / 0.7f));
        const float u = 0.7f;
        EXPECT_NEAR(h.transmittance.r, std::exp(0.3f * -0.693147f * u * N), 1e-4f) << sampler;
    }
}

TEST(RayMarch, DegenerateRaysAndSteps) {
    Grid g(8, constant(1.0f));
    RecordingIlluminator il;
    MarchState zero = start(g.shader, {1, 1, 1}, {0, 0, 0}, 0, 5, 0);
    EXPECT_EQ(g.shader.marchRay(zero, &il, 0.0f, true, nullptr), 0);
    MarchState nan = start(g.shader, {1, 1, 1}, {NAN, 0, 0}, 0, 5, 0);
    EXPECT_EQ(g.shader.marchRay(nan, &il, 0.0f, true, nullptr), 0);
    EXPECT_EQ(g.shader.samples.load(), 0);
    // A zero step setting marches at the smallest step, bounded by (tEnd - t) / Y + 2.
    g.shader.params.rendShadStep = 0.0f;
    MarchState st = start(g.shader, {1, 1, 1}, {1, 0, 0}, 0, 0.05f, 0);
    marchAll(g.shader, st, il);
    EXPECT_LE(double(g.shader.samples.load()), 0.05 / 1e-4 + 2);
    EXPECT_GE(double(g.shader.samples.load()), 0.05 / 1e-4 - 2);
    // An infinite end is the grid box exit, 7 steps away: the lattice reaches it exactly, and
    // the clamped last sample repeats it.
    g.points.clear();
    g.shader.params.rendShadStep = 1.0f;
    MarchState inf = start(g.shader, {1, 1, 1}, {1, 0, 0}, 0, INFINITY, 0);
    marchAll(g.shader, inf, il);
    ASSERT_EQ(g.points.size(), 8u);
    EXPECT_EQ(g.points[7].x, 8.0f);
}

TEST(RayMarch, HostileCellsKeepTheColourFinite) {
    Grid g(6, [](int x, int y, int) {
        const float v[] = {NAN, INFINITY, -INFINITY, 0.5f, 1e30f, -1.0f};
        return v[(x + y) % 6];
    });
    g.shader.flags |= kVolFlagDiffuse;
    g.shader.params.simpleColor[0] = g.shader.params.simpleColor[1] =
        g.shader.params.simpleColor[2] = 1.0f;
    for (int sampler = 0; sampler < 3; ++sampler) {
        g.shader.params.sampler = sampler;
        RecordingIlluminator il;
        for (float y = 0.2f; y < 6.0f; y += 0.7f) {
            MarchState st = start(g.shader, {0, y, 2.5f}, {1, 0.1f, 0}, 0, 6, kMarchShading);
            Color C{0, 0, 0};
            Color T{1, 1, 1};
            bool first = true;
            for (int k = 0; k < 1000 && g.shader.marchRay(st, &il, 0.0f, first, nullptr); ++k) {
                first = false;
                C = {C.r + T.r * st.emission[0], C.g + T.g * st.emission[1],
                     C.b + T.b * st.emission[2]};
                T = {T.r * (1 - st.opacity[0]), T.g * (1 - st.opacity[1]),
                     T.b * (1 - st.opacity[2])};
            }
            EXPECT_TRUE(std::isfinite(C.r) && std::isfinite(C.g) && std::isfinite(C.b))
                << sampler << " " << y;
            EXPECT_TRUE(std::isfinite(T.r)) << sampler << " " << y;
        }
    }
}

TEST(SampleShading, ElementsAndLighting) {
    Grid g(8, constant(1.0f));
    g.shader.flags |= kVolFlagDiffuse | kVolFlagVolumetric;
    g.shader.params.sampler = 0; // the box kernel reads a uniform region exactly
    g.shader.params.simpleColor[0] = 0.5f;
    g.shader.params.simpleColor[1] = 0.5f;
    g.shader.params.simpleColor[2] = 0.5f;
    RecordingIlluminator il;
    il.requestMask = kIllumNormal | kIllumVelocity | kIllumDiffuse | 0x2;
    il.setConstantLight({2, 2, 2, 2});
    MarchState st = start(g.shader, {0, 4, 4}, {1, 0, 0}, 0, 8, kMarchShading);
    ASSERT_EQ(g.shader.marchRay(st, &il, 0.0f, true, nullptr), 1);
    // A uniform region: zero normal; no velocity: zero element.
    EXPECT_EQ(il.result(kIllumNormal), AColor{});
    EXPECT_EQ(il.result(kIllumVelocity), AColor{});
    EXPECT_EQ(il.gatherCount(), 1) << "no cache: the illuminator gathers";
    const float o = st.opacity[0];
    EXPECT_FLOAT_EQ(il.result(kIllumDiffuse).r, 0.5f * o);
    EXPECT_FLOAT_EQ(il.result(0x2).r, 2.0f * 0.5f * o);

    // With the cache on, ray kind 0x1 still gathers through the illuminator.
    g.shader.flags |= kVolFlagLightCache;
    const int size[3] = {8, 8, 8};
    g.shader.lightCache->allocateGridLightCache(g.shader, size);
    il.forget();
    il.rayKind = kRayKindLookup;
    MarchState again = start(g.shader, {0, 4, 4}, {1, 0, 0}, 0, 8, kMarchShading);
    ASSERT_EQ(g.shader.marchRay(again, &il, 0.0f, true, nullptr), 1);
    EXPECT_EQ(il.gatherCount(), 1);
    EXPECT_FALSE(static_cast<VolumeShader::TrnGridLightCacheBasic*>(g.shader.lightCache)->isLit(0));

    // A velocity with a footprint that writes nothing gives a zero element.
    il.rayKind = 0;
    g.shader.velocity = [](const Vector&) { return Vector(1, 0, 0); };
    il.frameTimeFactor = 1.0f;
    MarchState v = start(g.shader, {0, 4, 4}, {1, 0, 0}, 0, 8, kMarchShading);
    ASSERT_EQ(g.shader.marchRay(v, &il, 0.0f, true, nullptr), 1);
    EXPECT_EQ(il.result(kIllumVelocity), AColor{});
    // With a footprint of unit vectors along x and y the element is the motion over them.
    il.hasFootprint = true;
    il.footprint[0] = {1, 0, 0};
    il.footprint[1] = {0, 1, 0};
    MarchState w = start(g.shader, {0, 4, 4}, {1, 0, 0}, 0, 8, kMarchShading);
    ASSERT_EQ(g.shader.marchRay(w, &il, 0.0f, true, nullptr), 1);
    const float m = (w.opacity[0] + w.opacity[1] + w.opacity[2]) / 3.0f;
    EXPECT_FLOAT_EQ(il.result(kIllumVelocity).r, 1.0f * m);
    EXPECT_FLOAT_EQ(il.result(kIllumVelocity).g, 0.0f);
}

TEST(SampleShading, OwnFireOpacityGetsNoDiffuse) {
    Grid g(8, constant(1.0f), constant(0.5f));
    g.shader.flags |= kVolFlagDiffuse | kVolFlagEmission;
    g.shader.params.fireOpacityMode = 2;
    g.shader.params.requestMask = kReqEmission;
    std::vector<float> fire(8000, -3.0f);
    std::vector<Color> ramp(8000, Color{1, 1, 1});
    g.shader.fireOpacityLut = fire.data();
    g.shader.emissionLut = ramp.data();
    RecordingIlluminator il;
    il.requestMask = kIllumDiffuse;
    il.result(kIllumDiffuse) = {9, 9, 9, 9};
    MarchState st = start(g.shader, {0, 4, 4}, {1, 0, 0}, 0, 8, kMarchShading);
    ASSERT_EQ(g.shader.marchRay(st, &il, 0.0f, true, nullptr), 1);
    EXPECT_EQ(st.ownOpacityUsed, 1.0f);
    EXPECT_EQ(il.gatherCount(), 0);
    EXPECT_EQ(il.result(kIllumDiffuse), (AColor{9, 9, 9, 9})) << "no diffuse written";
    // The emission is not multiplied by the opacity: the ramp's white scaled by its own opacity.
    const float own = 1.0f - fastExp(-3.0f * st.stepLength);
    EXPECT_NEAR(st.emission[0], own, 1e-5f);
}
