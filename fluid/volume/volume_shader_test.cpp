/*
 * Checks the volume shader from outside: the state a reset leaves, grid sizing, the clamped
 * settings accessors, and the per-sample opacity and colour operations. The reset checks walk the
 * parameter field table by index, so that table and the expected defaults here have to stay in
 * step. The sample tests feed hand-built results to a scripted shader whose lookup tables, map
 * constants and flags change as a test goes on, so later expectations rest on what earlier steps
 * left bound. Block and frame-list counters show that caches and frame references are given back.
 */
#include "fluid/volume/volume_shader.h"

#include "fluid/cache/frame_list.h"
#include "fluid/util/testing/log_capture.h"
#include "fluid/volume/grid_light_cache.h"
#include "fluid/volume/sample_exp.h"
#include "fluid/volume/testing/scripted_shader.h"
#include "platform/kova/valloc_testing.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

using namespace TrnVolume;
using volumeTesting::ScriptedShader;

namespace {

// Compares bit patterns rather than values, so a -0.0 entry would not pass as identity. It relies
// on floats() giving the three axes and then the translation as twelve adjacent floats.
bool isIdentity(const GridTM& m) {
    const float id[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
    return std::memcmp(m.floats(), id, sizeof(id)) == 0;
}

// The settings a reset leaves, typed from the shader's documented defaults.
struct DefaultField {
    // Entries must follow the record order of VolumeShaderParams, because expectResetState pairs
    // them with the field table by index. A new setting needs an entry here at the same position,
    // and the count of 54 below must move with it.
    const char* name;
    double value[5];
    // How many entries of value are compared: 1 for a scalar, 3 for the colour, 5 for the
    // multipliers.
    int n;
};
const DefaultField kDefaults[] = {
    {"sampler", {2}, 1},
    {"simpleColor", {0, 0, 0}, 3},
    {"surfLevel", {1500}, 1},
    {"heatHaze", {1e-5}, 1},
    {"smokeTranspLog", {-0.693147}, 1},
    {"stopTransp", {0.01}, 1},
    {"skipTransp", {0.01}, 1},
    {"rendStep", {0.8}, 1},
    {"rendShadStep", {2.0}, 1},
    {"difMul", {1}, 1},
    {"transfExt", {1}, 1},
    {"transfOwn", {1}, 1},
    {"fireOpacityMode", {0}, 1},
    {"borderFade", {0}, 1},
    {"displMul", {1}, 1},
    {"playSpeed", {0}, 1},
    {"frameSeconds", {0}, 1},
    {"mbMult", {1}, 1},
    {"bias", {0}, 1},
    {"noScatter", {2}, 1},
    {"brdfScatter", {0.25}, 1},
    {"brdfScatterNoGI", {0.25}, 1},
    {"multipliers", {1, 1, 1, 1, 1}, 5},
    {"reservedScale", {1}, 1},
    {"shutterLength", {0}, 1},
    {"shutterCenter", {0}, 1},
    {"bounces", {0}, 1},
    {"displ2d", {0}, 1},
    {"volNorm", {0}, 1},
    {"volZDepth", {0}, 1},
    {"reservedWord", {0}, 1},
    {"subRed", {0}, 1},
    {"selfShadowGI", {0}, 1},
    {"gridReductInv", {1}, 1},
    {"selfIllumMinPow", {0.1}, 1},
    {"alDecay", {2}, 1},
    {"reservedFlag", {0}, 1},
    {"reservedOne", {1}, 1},
    {"requestMask", {0}, 1},
    {"diffuseFromRGB", {0}, 1},
    {"shadStrength", {1}, 1},
    {"colorExponent", {1}, 1},
    {"mbGrid", {0}, 1},
    {"mbSmooth", {3}, 1},
    {"optVolPass", {1}, 1},
    {"fadeByLevel", {0}, 1},
    {"displFade", {0}, 1},
    {"fadeByVel", {0}, 1},
    {"displVelFade", {0}, 1},
    {"useFadeObj", {0}, 1},
    {"displGeomFade", {0}, 1},
    {"nodeMotion", {0}, 1},
    {"eMult", {1}, 1},
    {"etMult", {1}, 1},
};

// Reads a field through its byte offset and widens it to double, which holds any 32-bit integer
// exactly. The index i matters for the float kinds alone, where it picks the component; a scalar
// float must be read with i = 0 or the read lands on the next field.
double fieldValue(const VolumeShaderParams& p, const ParamField& f, int i) {
    const auto* at = reinterpret_cast<const unsigned char*>(&p) + f.offset;
    switch (f.kind) {
    case ParamKind::Int:
        return *reinterpret_cast<const int32_t*>(at);
    case ParamKind::UInt:
        return *reinterpret_cast<const uint32_t*>(at);
    case ParamKind::Bool:
        return *reinterpret_cast<const bool*>(at) ? 1 : 0;
    default:
        return reinterpret_cast<const float*>(at)[i];
    }
}

// Shared by the fresh-shader and the after-release tests, so construction and reset are held to
// the same state. The parameters are compared through the field table, which also pins the names
// and their order.
void expectResetState(const VolumeShader& s) {
    EXPECT_EQ(s.gridSize[0], 0);
    EXPECT_EQ(s.gridSize[1], 0);
    EXPECT_EQ(s.gridSize[2], 0);
    EXPECT_EQ(s.lightCache, nullptr);
    EXPECT_EQ(s.flags, 0x201800u);
    EXPECT_EQ(s.rayVisibility, 3u);
    EXPECT_TRUE(isIdentity(s.worldToGridOpen));
    EXPECT_TRUE(isIdentity(s.worldToGridClose));
    EXPECT_TRUE(isIdentity(s.gridToWorldOpen));
    EXPECT_TRUE(isIdentity(s.gridToWorldClose));
    EXPECT_TRUE(isIdentity(s.frameTM));
    EXPECT_EQ(s.scaleOpen, 1.0f);
    EXPECT_EQ(s.scaleClose, 1.0f);
    EXPECT_EQ(s.objectId, -1);
    EXPECT_EQ(s.emissionLut, nullptr);
    EXPECT_EQ(s.transparencyLut, nullptr);
    for (const auto& r : s.sourceRemap) {
        EXPECT_EQ(r.offset, 0.0f);
        EXPECT_EQ(r.scale, 1.0f);
    }
    int count = 0;
    const ParamField* fields = volumeShaderParamFields(&count);
    // Both counts are settled before the loop, since it indexes kDefaults with the field table's
    // count. A failed ASSERT leaves just this helper; the calling test goes on.
    ASSERT_EQ(count, 54);
    ASSERT_EQ(sizeof(kDefaults) / sizeof(kDefaults[0]), 54u);
    for (int i = 0; i < count; ++i) {
        SCOPED_TRACE(fields[i].name);
        EXPECT_STREQ(fields[i].name, kDefaults[i].name);
        for (int k = 0; k < kDefaults[i].n; ++k) {
            // Both sides are narrowed to float first: the table holds 0.1 as a double, while the
            // field holds the nearest float, and those two differ as doubles.
            EXPECT_FLOAT_EQ(float(fieldValue(s.params, fields[i], k)),
                            float(kDefaults[i].value[k]));
        }
    }
}

} // namespace

TEST(VolumeShader, FreshShaderIsInTheResetState) {
    VolumeShader s;
    expectResetState(s);
    EXPECT_FALSE(s.singular());
}

TEST(VolumeShader, ResetAfterAGridLogsOnceAndIsIdempotent) {
    fluidTesting::LogCapture log(false);
    VolumeShader s;
    const int size[3] = {4, 5, 6};
    s.setGridSize(size);
    // A setting, a flag, the object id and a remap entry are moved off their defaults, so the
    // reset has to restore each group and not merely drop the grid.
    s.params.rendStep = 3.0f;
    s.flags |= kVolFlagDisplaced;
    s.objectId = 9;
    s.sourceRemap[2] = {0.5f, 2.0f};
    s.release();
    EXPECT_EQ(log.occurrences("VolumeShader::releaseVolumeShaderInternal\n"), 1);
    expectResetState(s);
    // A byte image of the whole object is kept, so a second reset that changed any member, even
    // one expectResetState does not look at, would show.
    std::vector<unsigned char> once(sizeof(VolumeShader));
    std::memcpy(once.data(), static_cast<const void*>(&s), sizeof(VolumeShader));
    s.releaseVolumeShaderInternal();
    EXPECT_EQ(log.occurrences("VolumeShader::releaseVolumeShaderInternal\n"), 1);
    EXPECT_EQ(std::memcmp(once.data(), static_cast<const void*>(&s), sizeof(VolumeShader)), 0);
}

TEST(VolumeShader, SetGridSizeClampsLogsAndReplacesTheCache) {
    fluidTesting::LogCapture log(false);
    VolumeShader s;
    // The negative size becomes 0 and the other two pass through, and the log line shows the
    // clamped numbers rather than the ones passed in.
    const int size[3] = {-4, 10, 12};
    s.setGridSize(size);
    EXPECT_EQ(log.occurrences("VolumeShader::setGridSize: 0 10 12\n"), 1);
    int got[3];
    s.getGridSize(got);
    EXPECT_EQ(got[0], 0);
    EXPECT_EQ(got[1], 10);
    EXPECT_EQ(got[2], 12);
    EXPECT_TRUE(s.flags & kVolFlagGridSet);
    ASSERT_NE(s.lightCache, nullptr);
    Vector lo, hi;
    s.box(lo, hi);
    EXPECT_EQ(lo, Vector(0, 0, 0));
    EXPECT_EQ(hi, Vector(0, 10, 12));

    // Taken while one light cache exists. Setting the size again must free the old cache as well
    // as allocate the new one, which leaves the count level; the release then lowers it by exactly
    // one block.
    const int64_t live = KUtils::vallocTesting::figures().liveBlocks;
    s.setGridSize(size);
    EXPECT_EQ(KUtils::vallocTesting::figures().liveBlocks, live);
    s.release();
    EXPECT_EQ(KUtils::vallocTesting::figures().liveBlocks, live - 1);
}

TEST(VolumeShader, CellCountSaturatesAndSettingsAccessorsClamp) {
    VolumeShader s;
    // 2e9 cubed is 8e27, far above the 64-bit limit of about 9.2e18, so the product has to
    // saturate instead of wrapping.
    const int big[3] = {2000000000, 2000000000, 2000000000};
    s.setGridSize(big);
    EXPECT_EQ(s.cellCount(), INT64_MAX);
    const int small[3] = {70000, 70000, 3};
    s.setGridSize(small);
    // 70000 * 70000 is 4.9e9 and already exceeds 32 bits, hence the cast on the first factor: the
    // multiplication must be 64-bit from the start.
    EXPECT_EQ(s.cellCount(), int64_t(70000) * 70000 * 3);

    // The floor is 1e-4: zero, negative, NaN and 5e-5 are all raised to it, while 0.8 passes
    // unchanged. Both step settings get the same value, so either argument of stepFraction must
    // give the same answer.
    const struct {
        float step;
        float expected;
    } steps[] = {{0.8f, 0.8f}, {0.0f, 1e-4f}, {-2.0f, 1e-4f}, {NAN, 1e-4f}, {5e-5f, 1e-4f}};
    for (const auto& c : steps) {
        s.params.rendStep = c.step;
        s.params.rendShadStep = c.step;
        EXPECT_EQ(s.stepFraction(true), c.expected) << c.step;
        EXPECT_EQ(s.stepFraction(false), c.expected) << c.step;
    }
    // The factor is held within 1e-3 to 1e3, so infinity gives 1000 and zero gives 0.001. NaN is
    // not treated as an end of the range but as no reduction, 1.
    const struct {
        float inv;
        float expected;
    } reductions[] = {{1.0f, 1.0f}, {INFINITY, 1e3f}, {0.0f, 1e-3f}, {NAN, 1.0f}, {4.0f, 4.0f}};
    for (const auto& c : reductions) {
        s.params.gridReductInv = c.inv;
        EXPECT_EQ(s.reductionFactor(), c.expected) << c.inv;
    }
}

TEST(VolumeShader, RampIndex) {
    // The ramps have 8000 entries, so the last index is 7999 and 1.0 must not reach 8000. The two
    // values near 6.25e-5 straddle half an entry, about 0.499 and 0.501, which shows that the
    // index is rounded to the nearest entry and not truncated.
    const struct {
        float v;
        int i;
    } cases[] = {{1.0f, 7999},    {-0.3f, 0},      {0.5f, 4000},   {NAN, 0},        {1e30f, 7999},
                 {0.0000624f, 0}, {0.0000626f, 1}, {-INFINITY, 0}, {INFINITY, 7999}};
    for (const auto& c : cases) {
        EXPECT_EQ(rampIndex(c.v), c.i) << c.v;
    }
}

TEST(VolumeShader, HookOperationsAnswerNeutrally) {
    VolumeShader s;
    EXPECT_EQ(s.getProgress(), nullptr);
    EXPECT_EQ(s.progressUpdate(1, 2), 0);
    // The outputs start non-zero here and for the velocity below, so the base operations must
    // actually write the neutral value; leaving the argument alone would fail.
    AColor c{1, 2, 3, 4};
    s.evalTexmap(c, 3, {}, {});
    EXPECT_EQ(c, AColor{});
    EXPECT_FALSE(s.hasTexmap(0));
    EXPECT_FALSE(s.reservedQuery());
    Vector v{1, 1, 1};
    s.velocityAt(v, {});
    EXPECT_EQ(v, Vector{});
    EXPECT_EQ(s.hostObject(0), nullptr);
    EXPECT_EQ(s.hostObject(1), nullptr);
}

namespace {

// A table whose every entry is v.
template <class T>
std::vector<T> table(T v) {
    // The length matches the index range of rampIndex, 0 to 7999. With one constant throughout, an
    // expected result does not depend on which entry a sample value selects.
    return std::vector<T>(8000, v);
}

// In the tests below v0 drives the fire opacity and the emission, and v2 the smoke opacity. The
// colour goes to channels 4 to 6, and channel 3 keeps what SampleResult starts with.
SampleResult sampleWith(float v0, float v1, float v2, Color rgb = {}) {
    SampleResult r;
    r.values[0] = v0;
    r.values[1] = v1;
    r.values[2] = v2;
    r.values[4] = rgb.r;
    r.values[5] = rgb.g;
    r.values[6] = rgb.b;
    return r;
}

} // namespace

TEST(VolumeShaderSample, SmokeOpacity) {
    ScriptedShader s;
    Color out{9, 9, 9};
    const int64_t before = sampleExpCalls();
    s.smokeOpacity(out, sampleWith(0, 0, 0), 1.0f);
    EXPECT_EQ(out, Color(0, 0, 0));
    // A negative count skips this check; otherwise the count must not move across the zero-value
    // call.
    if (before >= 0) {
        EXPECT_EQ(sampleExpCalls(), before) << "a zero value evaluates no exponential";
    }

    // Without a table: 1 - exp(v * ln 0.5 * step).
    s.smokeOpacity(out, sampleWith(0, 0, 2.0f), 0.5f);
    // The default smokeTranspLog is ln 0.5, so the exponent is 2.0 * -0.693147 * 0.5 = -0.693147
    // and the opacity is 1 - 0.5.
    EXPECT_NEAR(out.r, 0.5f, 1e-4f);

    // With a table entry d: 1 - fastExp(d * step).
    const std::vector<float> lut = table(-0.7f);
    s.transparencyLut = lut.data();
    s.smokeOpacity(out, sampleWith(0, 0, 0.3f), 2.0f);
    // Exact equality holds because the expectation calls the same fastExp with the same product; a
    // reordered or differently rounded formula in the shader would break it.
    EXPECT_EQ(out.r, 1.0f - fastExp(-0.7f * 2.0f));
    EXPECT_EQ(out.g, out.r);
    EXPECT_EQ(out.b, out.r);
    const std::vector<float> zero = table(0.0f);
    // An entry of 0 means no absorption, so the result is black although the sample value itself
    // is positive.
    s.transparencyLut = zero.data();
    s.smokeOpacity(out, sampleWith(0, 0, 0.3f), 2.0f);
    EXPECT_EQ(out, Color(0, 0, 0));

    // Map 2 under 0x200: 1 - (1 - m)^step.
    s.setConstantMap(kMapSmokeOpacity, {0.5f, 0.0f, 1.0f, 1.0f});
    s.flags |= kVolFlagSmokeOpacityTexmap;
    // The sample value is 0 and the bound table is all zeros, yet the map still gives opacity:
    // under this flag it replaces the volume's own value. At step 2, m = 0.5 gives 1 - 0.25 =
    // 0.75, while 0 and 1 stay 0 and 1.
    s.smokeOpacity(out, sampleWith(0, 0, 0), 2.0f);
    EXPECT_FLOAT_EQ(out.r, 0.75f);
    EXPECT_FLOAT_EQ(out.g, 0.0f);
    EXPECT_FLOAT_EQ(out.b, 1.0f);

    // 0x20000 multiplies a positive opacity by map 2.
    s.flags &= ~kVolFlagSmokeOpacityTexmap;
    // The replacing flag is cleared first, so the table's opacity of about 0.503 is the base that
    // the map constant (0.5, 0, 1) scales per component.
    s.flags |= kVolFlagSmokeOpacityMulTexmap;
    s.transparencyLut = lut.data();
    s.smokeOpacity(out, sampleWith(0, 0, 0.3f), 1.0f);
    const float o = 1.0f - fastExp(-0.7f);
    EXPECT_FLOAT_EQ(out.r, o * 0.5f);
    EXPECT_FLOAT_EQ(out.g, 0.0f);
    EXPECT_FLOAT_EQ(out.b, o);
}

TEST(VolumeShaderSample, FireOpacity) {
    ScriptedShader s;
    const std::vector<float> lut = table(-0.5f);
    s.fireOpacityLut = lut.data();
    // Outside mode 2 the answer is false even with a table bound, and the caller's colour must
    // stay untouched.
    for (int mode : {0, 1}) {
        s.params.fireOpacityMode = mode;
        Color out{7, 8, 9};
        EXPECT_FALSE(s.fireOpacity(sampleWith(0.5f, 0, 0), 1.0f, out));
        EXPECT_EQ(out, Color(7, 8, 9));
    }
    s.params.fireOpacityMode = 2;
    Color out;
    EXPECT_TRUE(s.fireOpacity(sampleWith(0.5f, 0, 0), 2.0f, out));
    EXPECT_EQ(out.r, 1.0f - fastExp(-1.0f));

    // Over a step of 2 the exponent is -0.001, a transmission of about 0.9990, which counts as
    // transparent, so the answer is false.
    const std::vector<float> weak = table(-0.0005f);
    s.fireOpacityLut = weak.data();
    EXPECT_FALSE(s.fireOpacity(sampleWith(0.5f, 0, 0), 2.0f, out));
    s.fireOpacityLut = nullptr;
    EXPECT_FALSE(s.fireOpacity(sampleWith(0.5f, 0, 0), 2.0f, out));

    // Map 11 under 0x80: 1 - (1 - m)^(step * etMult), matters when a transmission < 0.999.
    s.flags |= kVolFlagFireOpacityTexmap;
    s.params.etMult = 2.0f;
    s.setConstantMap(kMapFireOpacity, {0.5f, 0.0f, 0.0f, 1.0f});
    // The exponent is step * etMult = 2, so red is 1 - 0.5^2 = 0.75. One component with real
    // opacity is enough for true; with the constant at 0 in all three, the next call answers
    // false.
    EXPECT_TRUE(s.fireOpacity(sampleWith(0, 0, 0), 1.0f, out));
    EXPECT_FLOAT_EQ(out.r, 0.75f);
    EXPECT_FLOAT_EQ(out.g, 0.0f);
    s.setConstantMap(kMapFireOpacity, {0.0f, 0.0f, 0.0f, 1.0f});
    EXPECT_FALSE(s.fireOpacity(sampleWith(0, 0, 0), 1.0f, out));
}

TEST(VolumeShaderSample, EmissionColor) {
    ScriptedShader s;
    Color out{1, 1, 1};
    s.emissionColor(out, sampleWith(0.5f, 0, 0, {1, 1, 1}), 1.0f);
    EXPECT_EQ(out, Color(0, 0, 0)) << "emission off";

    s.flags |= kVolFlagEmission;
    s.emissionColor(out, sampleWith(0.5f, 0, 0, {0.1f, -0.2f, NAN}), 1.0f);
    EXPECT_EQ(out, Color(0.1f, 0, 0)) << "RGB values, negative and NaN components as 0";

    // Red holds the entry's own index, so the result tells which entry was read: a value of 0.5
    // must come back as 4000.
    std::vector<Color> ramp(8000);
    for (int i = 0; i < 8000; ++i) {
        ramp[size_t(i)] = {float(i), 1.0f, 2.0f};
    }
    s.emissionLut = ramp.data();
    s.emissionColor(out, sampleWith(0.5f, 0, 0), 1.0f);
    EXPECT_EQ(out, Color(4000, 1, 2));

    s.flags |= kVolFlagFireMulTexmap;
    s.setConstantMap(kMapFireColor, {0.5f, 2.0f, 0.0f, 1.0f});
    s.emissionColor(out, sampleWith(0.5f, 0, 0), 1.0f);
    // The map multiplies entry 4000 per component: 4000 * 0.5, 1 * 2 and 2 * 0.
    EXPECT_EQ(out, Color(2000, 2, 0));
    s.flags &= ~kVolFlagFireMulTexmap;

    // Fire colour from map 0 times eMult.
    s.flags |= kVolFlagFireTexmap;
    s.params.eMult = 3.0f;
    // The ramp is still bound, but the map replaces it: (0.5, 2, 0) times 3, with nothing of entry
    // 4000 left in the result.
    s.emissionColor(out, sampleWith(0.5f, 0, 0), 1.0f);
    EXPECT_EQ(out, Color(1.5f, 6.0f, 0.0f));
    s.flags &= ~kVolFlagFireTexmap;

    // Own opacity scales the emission; an entry of -0.0005 is transparent: black.
    s.params.fireOpacityMode = 2;
    const std::vector<float> weak = table(-0.0005f);
    s.fireOpacityLut = weak.data();
    s.emissionColor(out, sampleWith(0.5f, 0, 0), 1.0f);
    EXPECT_EQ(out, Color(0, 0, 0));
    const std::vector<float> strong = table(-2.0f);
    s.fireOpacityLut = strong.data();
    s.emissionColor(out, sampleWith(0.5f, 0, 0), 0.5f);
    // The step of 0.5 halves the table's -2.0 to an exponent of -1, so the emission is scaled by
    // about 0.632.
    const float k = 1.0f - fastExp(-1.0f);
    EXPECT_FLOAT_EQ(out.r, 4000 * k);
    EXPECT_FLOAT_EQ(out.g, 1 * k);
    // Mode 2 without an opacity source takes the RGB values.
    s.fireOpacityLut = nullptr;
    // The ramp is still bound at this point, so it is passed over in favour of the sample's own
    // colour.
    s.emissionColor(out, sampleWith(0.5f, 0, 0, {0.3f, 0.2f, 0.1f}), 1.0f);
    EXPECT_EQ(out, Color(0.3f, 0.2f, 0.1f));
}

TEST(VolumeShaderSample, DiffuseColor) {
    ScriptedShader s;
    s.params.simpleColor[0] = 0.1f;
    s.params.simpleColor[1] = 0.2f;
    s.params.simpleColor[2] = 0.3f;
    const SampleResult rgb = sampleWith(0, 0.5f, 0, {0.7f, 0.8f, 0.9f});
    // The sample's colour is taken when diffuseFromRGB is set and the request includes a colour
    // channel; 0x10 or 0x40 alone is enough, while 0x3 is not. In the remaining cases the constant
    // simpleColor is the answer.
    const struct {
        bool fromRGB;
        uint32_t request;
        Color expected;
    } cases[] = {
        {false, 0x70, {0.1f, 0.2f, 0.3f}}, {true, 0x0, {0.1f, 0.2f, 0.3f}},
        {true, 0x3, {0.1f, 0.2f, 0.3f}},   {true, 0x10, {0.7f, 0.8f, 0.9f}},
        {true, 0x40, {0.7f, 0.8f, 0.9f}},
    };
    for (const auto& c : cases) {
        s.params.diffuseFromRGB = c.fromRGB;
        s.params.requestMask = c.request;
        Color out;
        s.diffuseColor(out, rgb);
        EXPECT_EQ(out, c.expected) << c.fromRGB << " " << c.request;
    }
    std::vector<Color> ramp(8000, Color{0.25f, 0.5f, 1.0f});
    // The last case left diffuseFromRGB on and 0x40 requested, so this also shows that a bound
    // ramp wins over the sample's colour. The multiplying map then turns (0.25, 0.5, 1) into (0.5,
    // 1, 0).
    s.diffuseLut = ramp.data();
    s.flags |= kVolFlagSmokeMulTexmap;
    s.setConstantMap(kMapSmokeColor, {2.0f, 2.0f, 0.0f, 1.0f});
    Color out;
    s.diffuseColor(out, rgb);
    EXPECT_EQ(out, Color(0.5f, 1.0f, 0.0f));
    // With both map flags set, the replacing one gives the map colour as it is; multiplying as
    // well would have given 4 instead of 2.
    s.flags |= kVolFlagSmokeTexmap;
    s.diffuseColor(out, rgb);
    EXPECT_EQ(out, Color(2.0f, 2.0f, 0.0f));
}

// Every float setting NaN, infinite or huge: the per-sample operations finish without a fault.
TEST(VolumeShaderSample, HostileSettingsDoNotCrash) {
    int count = 0;
    const ParamField* fields = volumeShaderParamFields(&count);
    const float hostile[] = {NAN, INFINITY, -INFINITY, FLT_MAX, -FLT_MAX};
    std::vector<float> lut = table(-1.0f);
    std::vector<Color> ramp(8000, Color{1, 1, 1});
    for (int mode = 0; mode < 3; ++mode) {
        for (int i = 0; i < count; ++i) {
            // Integer and bool settings are left out, since they cannot hold NaN or infinity.
            if (fields[i].kind != ParamKind::Float && fields[i].kind != ParamKind::Float3 &&
                fields[i].kind != ParamKind::Float5) {
                continue;
            }
            for (float h : hostile) {
                // A new shader for each value keeps one bad setting from carrying over into the
                // next round.
                ScriptedShader s;
                s.flags |= kVolFlagEmission | kVolFlagDiffuse;
                s.params.fireOpacityMode = mode;
                s.fireOpacityLut = lut.data();
                // Odd fields run with the tables and even ones without, so the table lookups and
                // the fallbacks both meet bad input.
                s.transparencyLut = (i % 2) ? lut.data() : nullptr;
                s.emissionLut = (i % 2) ? ramp.data() : nullptr;
                // For the colour and the multipliers just the first component is overwritten.
                auto* at = reinterpret_cast<unsigned char*>(&s.params) + fields[i].offset;
                *reinterpret_cast<float*>(at) = h;
                const SampleResult r = sampleWith(h, h, h, {h, h, h});
                Color c;
                s.emissionColor(c, r, h);
                for (int k = 0; k < 3; ++k) {
                    // The emission must be neither negative nor NaN, but infinity is allowed. The
                    // three calls after it are run without checking their results.
                    EXPECT_FALSE(component(c, k) < 0.0f || std::isnan(component(c, k)));
                }
                s.diffuseColor(c, r);
                s.smokeOpacity(c, r, h);
                s.fireOpacity(r, h, c);
            }
        }
    }
}

TEST(VolumeShaderParams, SetByName) {
    VolumeShaderParams p;
    EXPECT_TRUE(setVolumeShaderParam(p, "rendStep", "0.25"));
    EXPECT_EQ(p.rendStep, 0.25f);
    EXPECT_TRUE(setVolumeShaderParam(p, "simpleColor", "1,0.5,0.25"));
    EXPECT_EQ(p.simpleColor[1], 0.5f);
    EXPECT_TRUE(setVolumeShaderParam(p, "nodeMotion", "1"));
    EXPECT_TRUE(p.nodeMotion);
    // Unsigned fields accept hexadecimal text, which suits a channel mask.
    EXPECT_TRUE(setVolumeShaderParam(p, "requestMask", "0x70"));
    EXPECT_EQ(p.requestMask, 0x70u);
    EXPECT_TRUE(setVolumeShaderParam(p, "multipliers", "1,1,3,1,1"));
    EXPECT_EQ(p.multipliers[2], 3.0f);
    EXPECT_FALSE(setVolumeShaderParam(p, "rendstep", "1")) << "names are case-sensitive";
    // A fraction for an integer field and a colour with two numbers are refused rather than
    // truncated or padded.
    EXPECT_FALSE(setVolumeShaderParam(p, "sampler", "1.5"));
    EXPECT_FALSE(setVolumeShaderParam(p, "simpleColor", "1,2"));
    EXPECT_FALSE(setVolumeShaderParam(p, "surfLevel", "abc"));
}

// The reset gives back the frame reference that each bound slot holds, once per slot.
TEST(VolumeShaderReset, ReleasesTheSlotFramesThroughTheFrameList) {
    fluidTesting::LogCapture log(false);
    const int listed = FrameDataArray::listed();
    auto* frame = new TorvaneFrameData;
    frame->gridSize[0] = frame->gridSize[1] = frame->gridSize[2] = 2;
    ASSERT_TRUE(frame->slots[2].allocate(frame->gridSize));
    ASSERT_EQ(FrameDataArray::addRef(frame, true), frame); // the caller's own reference
    ScriptedShader s;
    const int size[3] = {2, 2, 2};
    s.setGridSize(size);
    for (int slot : {0, 2, 14}) {
        // The three slots share one channel's storage, and each takes its own frame reference,
        // which the reset has to give back separately.
        s.channels[slot].share(frame->slots[2]);
        s.channelFrames[slot] = FrameDataArray::addRef(frame, false);
    }
    // A frame pointer on an empty slot holds no reference: the reset only forgets it.
    s.channelFrames[5] = frame;
    // One reference of the caller plus one for each of the three bound slots; the pointer in slot
    // 5 added none. If the reset released that one too, the count would fall to 0 and the frame
    // would be deleted under the caller.
    EXPECT_EQ(frame->refCount, 4);
    s.releaseVolumeShaderInternal();
    EXPECT_EQ(frame->refCount, 1);
    for (TorvaneFrameData* f : s.channelFrames) {
        EXPECT_EQ(f, nullptr);
    }
    s.releaseVolumeShaderInternal(); // idempotent: nothing more is released
    EXPECT_EQ(frame->refCount, 1);
    // The caller's reference keeps the frame listed after both resets; giving it back below must
    // restore the starting count.
    EXPECT_EQ(FrameDataArray::listed(), listed + 1);
    FrameDataArray::release(frame); // deleted at 0
    EXPECT_EQ(FrameDataArray::listed(), listed);
}
