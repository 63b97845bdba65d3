/*
 * Tests the grid matrix and the lookup table builders with samplers made from small functions, so
 * that expected entries can be worked out by hand. Each case sets a range on a fresh holder,
 * builds, and reads entries at chosen indices, where entry i lies at i / 8000 of the range.
 * Failures are forced in two ways, by samplers that refuse to prepare and by allocations made to
 * fail, to check which tables stay null and which keep their contents. The allocation failures are
 * global state, so they are reset after the builds that need them.
 */
#include "fluid/render/render_luts.h"

#include "fluid/render/testing/fake_render_params.h"
#include "fluid/util/color_converter.h"
#include "fluid/util/testing/log_capture.h"
#include "platform/kova/valloc_testing.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using KUtils::Color;
using renderTesting::FunctionDiagramSampler;
using renderTesting::FunctionGradientSampler;

// The empty overrides only make the abstract base usable; the tests call the builders directly
// with their own samplers.
class Holder : public TorvaneVolumeRenderLUTholder {
public:
    void prepareEmissionLUT(double) override {}
    void prepareColorLUT(double) override {}
    void prepareOpacityLUT(double) override {}
};

TEST(ContainerView, SetGridDimsClampsCountsAndCellSize) {
    struct Case {
        int n[3];
        float cell;
        int want[3];
        float scale;
    } cases[] = {
        {{10, 20, 30}, 0.5f, {10, 20, 30}, 2.0f},
        {{0, -5, 1}, 1.0f, {1, 1, 1}, 1.0f},
        {{4, 4, 4}, 0.0f, {4, 4, 4}, 1000.0f},
        {{4, 4, 4}, -2.0f, {4, 4, 4}, 1000.0f},
    };
    for (const Case& c : cases) {
        Holder h;
        h.setGridDims(c.n[0], c.n[1], c.n[2], c.cell, 2);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(h.cellCounts[i], c.want[i]);
        }
        // The scale is 1 / cell size, so the limit of 0.001 gives 1000. The tolerance is relative
        // because 0.001 has no exact float value.
        EXPECT_NEAR(h.objectToGrid[0], c.scale, c.scale * 1e-4f);
        EXPECT_NEAR(h.objectToGrid[8], c.scale, c.scale * 1e-4f);
    }
}

TEST(ContainerView, GridToObjectInvertsTheObjectToGridMatrix) {
    Holder h; // 100^3 cells of size 1, centred in x and y
    // The diagonal becomes 4 and the translation (4, 3, 0), replacing the default matrix of the
    // constructor.
    h.setGridDims(8, 6, 4, 0.25f, 2);
    const TrnVolume::GridTM g2o = h.gridToObject();
    // Grid cell (4, 3, 0) is the object origin; one cell is 0.25 object units.
    const KUtils::Vector o = g2o.apply({4, 3, 0});
    EXPECT_NEAR(o.x, 0.0f, 1e-6f);
    EXPECT_NEAR(o.y, 0.0f, 1e-6f);
    EXPECT_NEAR(o.z, 0.0f, 1e-6f);
    // In x, (8 - 4) / 4 = 1; in z, where the grid starts at 0, 4 / 4 = 1.
    const KUtils::Vector p = g2o.apply({8, 3, 4});
    EXPECT_NEAR(p.x, 1.0f, 1e-6f);
    EXPECT_NEAR(p.z, 1.0f, 1e-6f);
}

TEST(RenderLUTs, ColorTableMapsTheRangeAndDropsNegativeComponents) {
    Holder h;
    // Low 1 and width 2: entry 0 stands for 1 and entry 4000 for 2, which gives blue 4. The
    // constant green of -1 must come out as 0.
    h.colorRange = {1.0f, 2.0f};
    FunctionGradientSampler g([](float x) { return Color{x, -1.0f, 2.0f * x}; });
    h.buildColorLUT(g, false);
    ASSERT_NE(h.colorLUT, nullptr);
    EXPECT_FLOAT_EQ(h.colorLUT[0].r, 1.0f);
    EXPECT_FLOAT_EQ(h.colorLUT[4000].r, 2.0f);
    EXPECT_FLOAT_EQ(h.colorLUT[4000].g, 0.0f);
    EXPECT_FLOAT_EQ(h.colorLUT[4000].b, 4.0f);
    // Raw values ignore the range.
    h.buildColorLUT(g, true);
    // Entry 4000 is now 4000 / 8000 = 0.5. This second build overwrites the table allocated by the
    // first.
    EXPECT_FLOAT_EQ(h.colorLUT[4000].r, 0.5f);
}

TEST(RenderLUTs, SamplerThatCannotPrepareLeavesTheTable) {
    Holder h;
    // The final false makes the fake sampler's prepare fail; its function would give a valid
    // colour if it were evaluated.
    FunctionGradientSampler bad([](float) { return Color{1, 1, 1}; }, false);
    FunctionDiagramSampler badCurve([](float) { return 1.0f; }, 1, false);
    FunctionDiagramSampler curve([](float) { return 1.0f; }, 1);
    FunctionGradientSampler g([](float) { return Color{1, 1, 1}; });
    h.buildColorLUT(bad, false);
    h.buildOpacityLUT(badCurve, false, 1.0f, false);
    // Each of the two samplers fails once beside a good one, since either must stop the build
    // before it allocates.
    h.buildEmissionLUT(curve, bad, false, 0, 0, 1, 1, 1, 1);
    h.buildEmissionLUT(badCurve, g, false, 0, 0, 1, 1, 1, 1);
    EXPECT_EQ(h.colorLUT, nullptr);
    EXPECT_EQ(h.opacityLUT, nullptr);
    EXPECT_EQ(h.emissionLUT, nullptr);
    // A built table stays as it was.
    h.buildColorLUT(g, false);
    FunctionGradientSampler other([](float) { return Color{2, 2, 2}; }, false);
    h.buildColorLUT(other, false);
    // A red of 2 here would mean that the refused sampler had been evaluated after all.
    EXPECT_FLOAT_EQ(h.colorLUT[10].r, 1.0f);
}

TEST(RenderLUTs, EmissionBlackBodyWeight) {
    const TRNUtils::ColorConverter* bb = TRNUtils::getColorConverter();
    FunctionDiagramSampler power([](float) { return 2.0f; }, 1); // temperature: 1 K per unit
    FunctionGradientSampler color([](float) { return Color{0.5f, 1.0f, 0.25f}; });
    const float lum = 0.001f, emult = 3.0f;
    for (float weight : {0.0f, 1.0f}) {
        SCOPED_TRACE(weight);
        Holder h;
        h.emissionRange = {0.0f, 8000.0f}; // entry i stands for i kelvin
        h.buildEmissionLUT(power, color, false, 0, weight, lum, 1.0f, emult, 1.0f);
        ASSERT_NE(h.emissionLUT, nullptr);
        // The fire opacity table is made in mode 2 only, and this build uses mode 0.
        EXPECT_EQ(h.fireOpacityLUT, nullptr);
        for (int i : {100, 3000, 6500}) {
            // Entry 100 lies below the lowest temperature of 150 that the builder looks up; the
            // other two are used as they are.
            const int T = i < 150 ? 150 : i;
            const float A = weight == 0.0f ? 1.0f : bb->xyz[T][1] * 683.0f * lum;
            // Colour x power x multiplier x A: at weight 0 red is 0.5 x 2 x 3 = 3 and blue 1.5.
            // The tolerance grows with A, as the black body factor can be far from 1.
            EXPECT_NEAR(h.emissionLUT[i].r, 0.5f * 2.0f * emult * A, 1e-5f * (1 + A));
            EXPECT_NEAR(h.emissionLUT[i].b, 0.25f * 2.0f * emult * A, 1e-5f * (1 + A));
        }
        // The black body's luminance grows with temperature.
        if (weight == 1.0f) {
            EXPECT_GT(h.emissionLUT[6500].g, h.emissionLUT[3000].g);
        }
    }
}

TEST(RenderLUTs, EmissionPowerThatIsNotPositiveOrFiniteIsZero) {
    Holder h;
    // With this range the sampler gets i / 8000, so the entries checked below, 1000, 3000, 5000
    // and 7000, fall at 0.125, 0.375, 0.625 and 0.875, one in each branch of the function.
    h.emissionRange = {0.0f, 1.0f};
    FunctionDiagramSampler power(
        [](float x) {
            if (x < 0.25f) {
                return -1.0f;
            }
            if (x < 0.5f) {
                return std::numeric_limits<float>::infinity();
            }
            if (x < 0.75f) {
                return std::numeric_limits<float>::quiet_NaN();
            }
            return 1.0f;
        },
        0);
    FunctionGradientSampler color([](float) { return Color{1, 1, 1}; });
    h.buildEmissionLUT(power, color, false, 0, 0.0f, 1.0f, 1.0f, 1.0f, 1.0f);
    EXPECT_EQ(h.emissionLUT[1000].r, 0.0f);
    EXPECT_EQ(h.emissionLUT[3000].r, 0.0f);
    EXPECT_EQ(h.emissionLUT[5000].r, 0.0f);
    EXPECT_EQ(h.emissionLUT[7000].r, 1.0f);
    // The power curve is evaluated with edge mode 1, the opacity curve with 2; the fake sampler
    // records the last one it was given.
    EXPECT_EQ(power.lastEdgeMode, 1);
}

TEST(RenderLUTs, FireOpacityMode) {
    Holder h;
    h.emissionRange = {-1.0f, 2.0f}; // the channel value 0 falls on entry 4000
    FunctionDiagramSampler power([](float) { return 0.5f; }, 0);
    FunctionGradientSampler color([](float) { return Color{1, 0.5f, 0.25f}; });
    const float density = 2.0f, fireMult = 1.5f, emult = 4.0f;
    h.buildEmissionLUT(power, color, false, 2, 0.0f, 1.0f, density, emult, fireMult);
    ASSERT_NE(h.fireOpacityLUT, nullptr);
    // Entries touching the value 0 get no power: transparency 1.
    EXPECT_EQ(h.fireOpacityLUT[3999], 0.0f);
    // Entry 4001 is cleared as well, because its lower neighbour is exactly 0. Entry 3998 is the
    // nearest one below that keeps its power, since its upper neighbour is still negative.
    EXPECT_EQ(h.fireOpacityLUT[4000], 0.0f);
    // The transparency is 1 - 0.5 x 1.5 = 0.25, and ln(0.25) x 2 is about -2.77.
    const float expected = std::log(1.0f - 0.5f * fireMult) * density;
    EXPECT_FLOAT_EQ(h.fireOpacityLUT[3998], expected);
    EXPECT_FLOAT_EQ(h.fireOpacityLUT[6000], expected);
    // The emission of this mode carries no power: colour x emult x 3.5.
    EXPECT_FLOAT_EQ(h.emissionLUT[4000].r, 1.0f * emult * 3.5f);
    // 0.5 x 4 x 3.5 = 7; the power of 0.5 does not appear.
    EXPECT_FLOAT_EQ(h.emissionLUT[6000].g, 0.5f * emult * 3.5f);
    // A power times multiplier beyond 1 clamps the transparency at 1e-6.
    FunctionDiagramSampler strong([](float) { return 10.0f; }, 0);
    // Rebuilds into the same two tables with a density scale of 1. The transparency 1 - 10 = -9
    // has no logarithm without the lower limit.
    h.buildEmissionLUT(strong, color, false, 2, 0.0f, 1.0f, 1.0f, 1.0f, 1.0f);
    EXPECT_FLOAT_EQ(h.fireOpacityLUT[6000], std::log(1e-6f));
}

TEST(RenderLUTs, OpacityTable) {
    // The rows cover a plain transparency, its inversion, both limits, and non-finite values. NaN
    // becomes 0 and is then raised to 1e-6; infinity read as an opacity becomes 0 first and so
    // inverts to 1.
    struct Case {
        float curve;
        bool opacity;
        float transparency;
    } cases[] = {
        {0.25f, false, 0.25f},
        {0.25f, true, 0.75f},
        {2.0f, false, 1.0f},
        {-1.0f, false, 1e-6f},
        {std::numeric_limits<float>::quiet_NaN(), false, 1e-6f},
        {std::numeric_limits<float>::infinity(), true, 1.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.curve);
        Holder h;
        FunctionDiagramSampler curve([&](float) { return c.curve; }, 2);
        h.buildOpacityLUT(curve, false, 3.0f, c.opacity);
        ASSERT_NE(h.opacityLUT, nullptr);
        // The curve is constant, so any entry would do; the factor 3 is the density scale passed
        // above.
        EXPECT_FLOAT_EQ(h.opacityLUT[123], std::log(c.transparency) * 3.0f);
        EXPECT_EQ(curve.lastEdgeMode, 2);
    }
}

TEST(RenderLUTs, AllocationFailureLeavesTheTableNull) {
    fluidTesting::LogCapture log;
    Holder h;
    FunctionDiagramSampler curve([](float) { return 0.5f; }, 2);
    FunctionGradientSampler g([](float) { return Color{1, 1, 1}; });
    // One failure is armed before each build, because each of these builds stops at its first
    // failed allocation.
    KUtils::vallocTesting::failNext(1);
    h.buildOpacityLUT(curve, false, 1.0f, false);
    KUtils::vallocTesting::failNext(1);
    h.buildColorLUT(g, false);
    KUtils::vallocTesting::failNext(1);
    h.buildEmissionLUT(curve, g, false, 0, 0, 1, 1, 1, 1);
    KUtils::vallocTesting::reset();
    EXPECT_EQ(h.opacityLUT, nullptr);
    EXPECT_EQ(h.colorLUT, nullptr);
    EXPECT_EQ(h.emissionLUT, nullptr);
    // The logged count is the number of entries, not of bytes.
    EXPECT_NE(log.text().find("[ERROR] newArray failed to allocate 8000\n"), std::string::npos);
}

// In fire opacity mode 2 both tables are needed: when the second cannot be had, the first,
// allocated by the same build and never filled, is not handed to the shader.
TEST(RenderLUTs, FireOpacityAllocationFailureLeavesNoUnfilledEmissionTable) {
    fluidTesting::LogCapture log;
    FunctionDiagramSampler curve([](float) { return 0.5f; }, 2);
    FunctionGradientSampler g([](float) { return Color{1, 1, 1}; });
    {
        Holder h;
        KUtils::vallocTesting::failAfter(1); // the emission table succeeds, fire opacity fails
        h.buildEmissionLUT(curve, g, false, 2, 0, 1, 1, 1, 1);
        KUtils::vallocTesting::reset();
        EXPECT_EQ(h.fireOpacityLUT, nullptr);
        EXPECT_EQ(h.emissionLUT, nullptr);
    }
    {
        // A table kept from an earlier build stays as it was filled.
        Holder h;
        h.buildEmissionLUT(curve, g, false, 0, 0, 1, 1, 1, 1);
        ASSERT_NE(h.emissionLUT, nullptr);
        const auto* before = h.emissionLUT;
        const float red = h.emissionLUT[100].r;
        // The emission table already exists, so the only allocation of this mode 2 build, and the
        // one that fails, is the fire opacity table.
        KUtils::vallocTesting::failNext(1);
        h.buildEmissionLUT(curve, g, false, 2, 0, 1, 1, 1, 1);
        KUtils::vallocTesting::reset();
        EXPECT_EQ(h.fireOpacityLUT, nullptr);
        // The same pointer and the same red show that the build stopped before its filling loop
        // and did not free the kept table.
        EXPECT_EQ(h.emissionLUT, before);
        EXPECT_EQ(h.emissionLUT[100].r, red);
    }
    EXPECT_NE(log.text().find("[ERROR] newArray failed to allocate 8000\n"), std::string::npos);
}

TEST(RenderLUTs, FreeLUTsNullsEveryTable) {
    Holder h;
    FunctionDiagramSampler curve([](float) { return 0.5f; }, 2);
    FunctionGradientSampler g([](float) { return Color{1, 1, 1}; });
    h.buildOpacityLUT(curve, false, 1.0f, false);
    h.buildColorLUT(g, false);
    // Mode 2 is needed so that the fourth table exists too and its release is really tested.
    h.buildEmissionLUT(curve, g, false, 2, 0, 1, 1, 1, 1);
    // The holder's destructor frees once more after this, which works only because every pointer
    // was nulled.
    h.freeLUTs();
    EXPECT_EQ(h.opacityLUT, nullptr);
    EXPECT_EQ(h.colorLUT, nullptr);
    EXPECT_EQ(h.emissionLUT, nullptr);
    EXPECT_EQ(h.fireOpacityLUT, nullptr);
}

TEST(RenderLUTs, KelvinScaleBySelector) {
    // Twelve entries for a table of eleven: selector 11 is the first one past its end and must
    // give 0, like the negative selector below.
    const float want[12] = {0, 1, 3000, 10, 0, 0, 0, 0, 0, 0, 3000, 0};
    for (int s = 0; s < 12; ++s) {
        EXPECT_EQ(TorvaneVolumeRenderLUTholder::kelvinScale(s), want[s]) << s;
    }
    EXPECT_EQ(TorvaneVolumeRenderLUTholder::kelvinScale(-1), 0.0f);
}

} // namespace
