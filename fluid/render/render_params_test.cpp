/*
 * Exercises the fill of a volume shader from render parameters, then the readers and copiers of
 * the rollout curves and gradients. A fill test sets named values on a parameter fake, calls the
 * fill with a table holder and a shader whose maps the test chooses, and looks at the flags, value
 * maps, tables and channel slots left in the shader. With a frame, the shader's slots also take
 * references on an entry of the process-wide frame list, so these tests give references back in a
 * set order. The curve tests put arrays into the same fake and check the points or keys that come
 * out.
 */
#include "fluid/render/render_params.h"

#include "fluid/cache/frame_data.h"
#include "fluid/cache/frame_list.h"
#include "fluid/render/testing/fake_render_params.h"
#include "fluid/util/diagram_control.h"
#include "fluid/util/gradient_control.h"
#include "fluid/util/testing/log_capture.h"
#include "fluid/volume/testing/dense_frame.h"
#include "fluid/volume/volume_flags.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <set>

namespace {

using namespace TrnVolume;
using renderTesting::FakeRenderParams;

// A table holder with fixed contents. Its three prepare overrides do nothing, so the tables and
// ranges set in the constructor are still the ones in place when a check compares pointers or
// value maps after the fill.
class Holder : public TorvaneVolumeRenderLUTholder {
public:
    Holder() {
        // Tables of recognisable contents; the fill only hands out their pointers.
        TRNUtils::newArray(emissionLUT, kEntries);
        TRNUtils::newFloatArray(fireOpacityLUT, kEntries);
        TRNUtils::newArray(colorLUT, kEntries);
        TRNUtils::newFloatArray(opacityLUT, kEntries);
        colorLUT[0] = {0.1f, 0.2f, 0.3f};
        // Each pair is (start, width), not (start, end): the emission table covers 10 to 30 and
        // the colour table -2 to 2. The opacity range below has width 0 on purpose, to reach the
        // case where the width cannot be divided by.
        emissionRange = {10.0f, 20.0f};
        colorRange = {-2.0f, 4.0f};
        opacityRange = {0.0f, 0.0f};
    }
    void prepareEmissionLUT(double) override {}
    void prepareColorLUT(double) override {}
    void prepareOpacityLUT(double) override {}
};

// A shader whose texture maps are the ones listed.
class MapShader : public VolumeShader {
public:
    bool hasTexmap(int map) const override { return maps.count(map) != 0; }
    std::set<int> maps;
};

// Everything one fill needs, built anew for each use. Tests reach into the members directly to
// change parameters, maps or grid size before calling run().
struct Fill {
    Holder holder;
    FakeRenderParams params;
    MapShader shader;
    // Listed in the process's frame list, as playback's frames are; the fixture holds one
    // reference and gives it back after the shader's own.
    TorvaneFrameData* frame = nullptr;

    // The shader member is destroyed only after this body has run, so its slot references are
    // dropped here by hand, before the fixture gives up its own. In a fixture that had no setFrame
    // call, frame is still null at this point.
    ~Fill() {
        shader.releaseMapRefs();
        FrameDataArray::release(frame);
    }
    // Ownership passes from the unique_ptr to the frame list, and the fixture keeps one counted
    // reference. Call it once per fixture: a second call would overwrite the pointer whose
    // reference the destructor gives back.
    void setFrame(std::unique_ptr<TorvaneFrameData> f) {
        frame = FrameDataArray::addRef(f.release(), true);
    }
    // Fills at time 0.5 with an identity node matrix and no displacement request. A frame is
    // passed only when withFrame is set, so a frame given to setFrame has no effect on a plain
    // run().
    bool run(bool volumetricOnly = false, bool withFrame = false) {
        GridTM identity;
        return fillVolumeShaderParams(holder, params, shader, withFrame ? frame : nullptr, identity,
                                      0.5, false, false, volumetricOnly);
    }
};

// Each row changes a few parameters from the fake's defaults, runs one fill without a frame and
// checks only the fields it is about. To add a row, name all the parameters its result depends on.
TEST(FillVolumeShaderParams, Cases) {
    struct Case {
        const char* what;
        std::function<void(Fill&)> setup;
        std::function<void(const Fill&)> check;
    } cases[] = {
        {"rendMode 0: pure volumetric", [](Fill& f) { f.params.set("rendMode", 0); },
         [](const Fill& f) {
             // The mask is wider than the mode bits 0x1c used by the next rows: it also takes in
             // 0x1 and 0x2, so this row shows that the default parameters switch on neither
             // emission nor diffuse.
             EXPECT_EQ(f.shader.flags & 0x1f, kVolFlagVolumetric);
             EXPECT_TRUE(f.shader.flags & kVolFlagSegmentLighting);
         }},
        {"rendMode 1: box primitive", [](Fill& f) { f.params.set("rendMode", 1); },
         [](const Fill& f) { EXPECT_EQ(f.shader.flags & 0x1c, 0u); }},
        {"rendMode 2: heat haze", [](Fill& f) { f.params.set("rendMode", 2); },
         [](const Fill& f) { EXPECT_EQ(f.shader.flags & 0x1c, kVolFlagHeatHaze); }},
        {"rendMode 3: isosurface", [](Fill& f) { f.params.set("rendMode", 3); },
         [](const Fill& f) { EXPECT_EQ(f.shader.flags & 0x1c, kVolFlagIsosurface); }},
        {"rendMode 5: pure volumetric", [](Fill& f) { f.params.set("rendMode", 5); },
         [](const Fill& f) { EXPECT_EQ(f.shader.flags & 0x1c, kVolFlagVolumetric); }},
        {"switches",
         [](Fill& f) {
             f.params.set("lightcache", 1).set("pmbounces", 3).set("pmprimary", 1);
             f.params.set("jitter", 1).set("invgizmo", 1).set("al_enable", 1);
         },
         [](const Fill& f) {
             const uint32_t want = kVolFlagLightCache | kVolFlagPmBounces | kVolFlagPmPrimary |
                                   kVolFlagJitter | kVolFlagInvertCutter | kVolFlagAdditionalLights;
             EXPECT_EQ(f.shader.flags & want, want);
         }},
        {"switches read bit 0", [](Fill& f) { f.params.set("lightcache", 2).set("jitter", 2); },
         [](const Fill& f) { EXPECT_EQ(f.shader.flags & 0x1800, 0u); }},
        {"bounces 0 is unlimited", [](Fill& f) { f.params.set("bounces", 0); },
         [](const Fill& f) { EXPECT_EQ(f.shader.params.bounces, 2147483647); }},
        {"bounces 7", [](Fill& f) { f.params.set("bounces", 7); },
         [](const Fill& f) { EXPECT_EQ(f.shader.params.bounces, 7); }},
        {"subred 1.5", [](Fill& f) { f.params.set("subred", 1.5); },
         [](const Fill& f) { EXPECT_FLOAT_EQ(f.shader.params.subRed, 0.999f); }},
        {"subred -1", [](Fill& f) { f.params.set("subred", -1); },
         [](const Fill& f) { EXPECT_EQ(f.shader.params.subRed, 0.0f); }},
        {"steps are hundredths of a cell",
         [](Fill& f) { f.params.set("rendstep", 50).set("rendshadstep", 150); },
         [](const Fill& f) {
             EXPECT_FLOAT_EQ(f.shader.params.rendStep, 0.5f);
             EXPECT_FLOAT_EQ(f.shader.params.rendShadStep, 1.5f);
         }},
        {"heat-haze factor", [](Fill& f) { f.params.set("hhfactor", 10); },
         [](const Fill& f) {
             // For hhfactor 10 the product is about -9.77e-6: the stored factor is negative for a
             // positive parameter.
             EXPECT_FLOAT_EQ(f.shader.params.heatHaze, 10.0f * -0.000293f * 0.0033333334f);
         }},
        {"bias only with usebias", [](Fill& f) { f.params.set("bias", 0.5).set("usebias", 0); },
         [](const Fill& f) { EXPECT_EQ(f.shader.params.bias, 0.0f); }},
        {"bias", [](Fill& f) { f.params.set("bias", 0.5).set("usebias", 1); },
         [](const Fill& f) { EXPECT_EQ(f.shader.params.bias, 0.5f); }},
        {"grid reduction", [](Fill& f) { f.params.set("gridreduct", 25); },
         [](const Fill& f) { EXPECT_FLOAT_EQ(f.shader.params.gridReductInv, 4.0f); }},
        {"self-shadowing needs al_enable and selfshadow 2",
         [](Fill& f) { f.params.set("al_enable", 1).set("selfshadow", 2); },
         [](const Fill& f) { EXPECT_TRUE(f.shader.params.selfShadowGI); }},
        {"self-shadowing off for selfshadow 1",
         [](Fill& f) { f.params.set("al_enable", 1).set("selfshadow", 1); },
         [](const Fill& f) { EXPECT_FALSE(f.shader.params.selfShadowGI); }},
        {"minimum power squared in fire opacity mode 2",
         [](Fill& f) { f.params.set("fire_opacity_mode", 2).set("self_illum_map_min_pow", 0.5); },
         [](const Fill& f) {
             EXPECT_FLOAT_EQ(f.shader.params.selfIllumMinPow, 0.25f);
             EXPECT_EQ(f.shader.params.fireOpacityMode, 2);
         }},
        {"transparencies as transparency",
         [](Fill& f) {
             f.params.set("smoketransp", 0.25).set("stoptransp", 0.1).set("skiptransp", 0.2);
             f.params.density = 2.0f;
         },
         [](const Fill& f) {
             // The density multiplies the logarithm, which is the same as raising the transparency
             // to that power: log(0.25) * 2 = log(0.0625), about -2.77. The stop threshold is
             // stored as given, while the skip threshold is stored as its complement, 1 - 0.2 =
             // 0.8.
             EXPECT_FLOAT_EQ(f.shader.params.smokeTranspLog, std::log(0.25f) * 2.0f);
             EXPECT_FLOAT_EQ(f.shader.params.stopTransp, 0.1f);
             EXPECT_FLOAT_EQ(f.shader.params.skipTransp, 0.8f);
         }},
        {"transparencies as opacity",
         [](Fill& f) {
             f.params.set("transpmode", 1).set("smoketransp", 0.25).set("stoptransp", 0.1);
             f.params.set("skiptransp", 0.2);
         },
         [](const Fill& f) {
             // With transpmode 1 the inputs are opacities, so the complements change places: smoke
             // becomes 1 - 0.25 = 0.75 before the logarithm and stop becomes 1 - 0.1 = 0.9, while
             // skip now stays at 0.2.
             EXPECT_FLOAT_EQ(f.shader.params.smokeTranspLog, std::log(0.75f));
             EXPECT_FLOAT_EQ(f.shader.params.stopTransp, 0.9f);
             EXPECT_FLOAT_EQ(f.shader.params.skipTransp, 0.2f);
         }},
        {"smoke transparency 0 clamps at 1e-12", [](Fill& f) { f.params.set("smoketransp", 0); },
         [](const Fill& f) { EXPECT_FLOAT_EQ(f.shader.params.smokeTranspLog, std::log(1e-12f)); }},
        {"targ 0: no opacity table, pair (0, 1)", [](Fill& f) { f.params.set("targ", 0); },
         [](const Fill& f) {
             // Offset 0 and scale 1 leave a value unchanged, which is what the shader needs when
             // there is no table to index.
             EXPECT_EQ(f.shader.transparencyLut, nullptr);
             EXPECT_EQ(f.shader.sourceRemap[kSlotTransparency].offset, 0.0f);
             EXPECT_EQ(f.shader.sourceRemap[kSlotTransparency].scale, 1.0f);
         }},
        {"targ 2: opacity table, zero range width maps to entry 0",
         [](Fill& f) { f.params.set("targ", 2); },
         [](const Fill& f) {
             // A width of 0 has no reciprocal. Scale 0 with offset 0 sends every finite value to
             // position 0 of the table instead of producing an infinity.
             EXPECT_EQ(f.shader.transparencyLut, f.holder.opacityLUT);
             EXPECT_EQ(f.shader.sourceRemap[kSlotTransparency].scale, 0.0f);
             EXPECT_EQ(f.shader.sourceRemap[kSlotTransparency].offset, 0.0f);
         }},
        {"value maps from the ranges", [](Fill& f) { f.params.set("earg", 1).set("darg", 2); },
         [](const Fill& f) {
             // Scale is 1 / width and offset is -start / width. Emission (10, 20) gives 0.05 and
             // -0.5, so 10 maps to 0 and 30 to 1. Diffuse (-2, 4) gives 0.25 and 0.5, so -2 maps
             // to 0 and 2 to 1.
             EXPECT_FLOAT_EQ(f.shader.sourceRemap[kSlotEmission].scale, 0.05f);
             EXPECT_FLOAT_EQ(f.shader.sourceRemap[kSlotEmission].offset, -0.5f);
             EXPECT_FLOAT_EQ(f.shader.sourceRemap[kSlotDiffuse].scale, 0.25f);
             EXPECT_FLOAT_EQ(f.shader.sourceRemap[kSlotDiffuse].offset, 0.5f);
             EXPECT_EQ(f.shader.flags & 0x3, 0x3u);
             EXPECT_EQ(f.shader.params.requestMask, 0x3u);
         }},
        {"earg 5: no emission tables, RGB request", [](Fill& f) { f.params.set("earg", 5); },
         [](const Fill& f) {
             // The mask is the three colour bits 0x70 plus the emission bit 0x1. Emission thus
             // stays requested although both of its tables are gone.
             EXPECT_EQ(f.shader.emissionLut, nullptr);
             EXPECT_EQ(f.shader.fireOpacityLut, nullptr);
             EXPECT_EQ(f.shader.params.requestMask, 0x71u);
         }},
        {"darg 6: grid RGB", [](Fill& f) { f.params.set("darg", 6); },
         [](const Fill& f) {
             // Unlike emission with earg 5, diffuse taken from the grid's colour adds no bit of
             // its own: 0x2 is missing from the mask and only 0x70 is left.
             EXPECT_EQ(f.shader.diffuseLut, nullptr);
             EXPECT_TRUE(f.shader.params.diffuseFromRGB);
             EXPECT_EQ(f.shader.params.requestMask, 0x70u);
         }},
        {"darg 5: constant colour",
         [](Fill& f) { f.params.set("darg", 5).setColorValue("simple_color", 0.5f, 0.25f, 1); },
         [](const Fill& f) {
             EXPECT_EQ(f.shader.diffuseLut, nullptr);
             EXPECT_EQ(f.shader.params.simpleColor[1], 0.25f);
         }},
        {"colour table: constant colour is its entry 0",
         [](Fill& f) { f.params.set("darg", 1).setColorValue("simple_color", 9, 9, 9); },
         [](const Fill& f) {
             // The 9s are there to be overridden. A result of 0.3, the blue of the holder's first
             // colour entry, can only have come from the table.
             EXPECT_EQ(f.shader.diffuseLut, f.holder.colorLUT);
             EXPECT_FLOAT_EQ(f.shader.params.simpleColor[2], 0.3f);
         }},
        {"missing maps clear 0x1 and 0x2",
         [](Fill& f) { f.params.set("earg", 4).set("darg", 4).set("targ", 4); },
         [](const Fill& f) {
             // The value 4 asks for a map in all three sources and this shader has none. Emission
             // and diffuse are switched off, and transparency falls back to no table and an
             // unchanged value, as with targ 0.
             EXPECT_EQ(f.shader.flags & 0x3, 0u);
             EXPECT_EQ(f.shader.flags & 0x3c0, 0u);
             EXPECT_EQ(f.shader.transparencyLut, nullptr);
             EXPECT_EQ(f.shader.sourceRemap[kSlotTransparency].scale, 1.0f);
         }},
        {"maps present",
         [](Fill& f) {
             f.params.set("earg", 4).set("darg", 4).set("targ", 4).set("sarg", 0);
             f.shader.maps = {kMapFireColor, kMapSmokeColor, kMapSmokeOpacity, kMapSurface};
         },
         [](const Fill& f) {
             // Of the five map bits in 0x7c0 only 0x80, the fire-opacity one, stays clear, since
             // that map is not listed: 0x40 + 0x100 + 0x200 + 0x400 = 0x740. The opacity table is
             // handed out even though the smoke opacity comes from a map, while the colour table
             // is not.
             EXPECT_EQ(f.shader.flags & 0x3, 0x3u);
             EXPECT_EQ(f.shader.flags & 0x7c0, 0x740u);
             EXPECT_EQ(f.shader.diffuseLut, nullptr);
             EXPECT_EQ(f.shader.transparencyLut, f.holder.opacityLUT);
             EXPECT_EQ(f.shader.params.requestMask, 0x71u);
         }},
        {"fire opacity from map 11 missing clears emission",
         [](Fill& f) { f.params.set("earg", 1).set("fire_opacity_mode", 2).set("mod_et", 2); },
         [](const Fill& f) { EXPECT_EQ(f.shader.flags & 0x81, 0u); }},
        {"map modulation flags",
         [](Fill& f) {
             // The value 1 turns on modulation by the map, in contrast to mod_et 2 in the row
             // above, which makes emission depend on the map being there. All four maps are
             // listed, so all four bits are expected.
             f.params.set("mod_e", 1).set("mod_d", 1).set("mod_t", 1).set("mod_et", 1);
             f.shader.maps = {kMapFireColor, kMapSmokeColor, kMapSmokeOpacity, kMapFireOpacity};
         },
         [](const Fill& f) { EXPECT_EQ(f.shader.flags & 0x3c000, 0x3c000u); }},
        {"fire and fire-opacity maps both: no emission channel request",
         [](Fill& f) {
             f.params.set("earg", 4).set("mod_et", 2);
             f.shader.maps = {kMapFireColor, kMapFireOpacity};
         },
         [](const Fill& f) {
             // With the fire colour map alone the mask is 0x71, as in the "maps present" row.
             // Adding the fire-opacity map removes 0x1, yet the emission flag itself stays on.
             EXPECT_EQ(f.shader.flags & 0xc1, 0xc1u);
             EXPECT_EQ(f.shader.params.requestMask, 0x70u);
         }},
        {"solidbelow mirrors the surface",
         [](Fill& f) { f.params.set("solidbelow", 1).set("surflevel", 0.25); },
         [](const Fill& f) {
             // The map becomes v -> 2 * surflevel - v. With level 0.25 that is 0.5 - v: 0.25 stays
             // where it is, 0 goes to 0.5 and 0.5 goes to 0, so values below the level end up
             // above it.
             EXPECT_EQ(f.shader.sourceRemap[kSlotSurface].offset, 0.5f);
             EXPECT_EQ(f.shader.sourceRemap[kSlotSurface].scale, -1.0f);
         }},
        {"frame duration", [](Fill&) {},
         [](const Fill& f) { EXPECT_EQ(f.shader.params.frameSeconds, 0.033333335f); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new fixture for each row, so that no parameter, map or flag carries over and the rows
        // can be reordered. None of them sets a displacement, hence the false answer expected from
        // each fill.
        Fill f;
        c.setup(f);
        EXPECT_FALSE(f.run());
        c.check(f);
    }
}

// The same rendMode 3 sets the isosurface bit in the table above. With volumetricOnly true it must
// leave all three mode bits clear.
TEST(FillVolumeShaderParams, IsosurfaceModeNeedsMoreThanVolumetricOnly) {
    Fill f;
    f.params.set("rendMode", 3);
    f.run(true);
    EXPECT_EQ(f.shader.flags & 0x1c, 0u);
}

// The inputs would otherwise give a zero step, a negative step, a division by zero and a NaN. The
// capture is created before the fill so that it receives the messages.
TEST(FillVolumeShaderParams, UnusableValuesAreReplacedAndReported) {
    fluidTesting::LogCapture log;
    Fill f;
    f.params.set("rendstep", 0).set("rendshadstep", -3).set("gridreduct", 0);
    f.params.density = std::numeric_limits<float>::quiet_NaN();
    f.holder.setGridDims(0, 4, 4, 1.0f, 2);
    f.holder.cellCounts[0] = 0; // not clamped by the view, as a hostile caller could leave it
    f.run();
    EXPECT_FLOAT_EQ(f.shader.params.rendStep, 0.8f);
    EXPECT_FLOAT_EQ(f.shader.params.rendShadStep, 2.0f);
    EXPECT_FLOAT_EQ(f.shader.params.gridReductInv, 1.0f);
    // The density multiplies the logarithm of the smoke transparency, so a NaN let through would
    // show up here.
    EXPECT_TRUE(std::isfinite(f.shader.params.smokeTranspLog));
    EXPECT_EQ(f.shader.gridSize[0], 1);
    // "rendstep" is not contained in "rendshadstep", so the first two searches cannot be satisfied
    // by the same message, and each replaced value must be named by itself.
    const std::string text = log.text();
    EXPECT_NE(text.find("rendstep"), std::string::npos);
    EXPECT_NE(text.find("rendshadstep"), std::string::npos);
    EXPECT_NE(text.find("gridreduct"), std::string::npos);
    EXPECT_NE(text.find("density scale"), std::string::npos);
}

// The point is chosen so that the order of the two steps matters. Applying the grid first would
// give x = 5 + 2 * 12 = 29 and then (29 - 10) / 2 = 9.5 instead of 7; y and z are equal either
// way, so the check on x is the one that catches a swap.
TEST(FillVolumeShaderParams, WorldToGridIsTheNodeInverseThenTheGrid) {
    Fill f;
    f.holder.setGridDims(10, 10, 10, 0.5f, 2); // 2 cells per unit, centred in x and y
    GridTM objectToWorld;
    objectToWorld.axis[0] = {2, 0, 0}; // the node doubles x and moves by (10, 0, 0)
    objectToWorld.t = {10, 0, 0};
    fillVolumeShaderParams(f.holder, f.params, f.shader, nullptr, objectToWorld, 0, false, false,
                           false);
    // World (12, 0, 1) is object (1, 0, 1): grid (5 + 2, 5, 2).
    const Vector g = f.shader.worldToGridOpen.apply({12, 0, 1});
    EXPECT_NEAR(g.x, 7.0f, 1e-5f);
    EXPECT_NEAR(g.y, 5.0f, 1e-5f);
    EXPECT_NEAR(g.z, 2.0f, 1e-5f);
    // No frame is passed, so this count can only come from the holder.
    EXPECT_EQ(f.shader.gridSize[2], 10);
}

// The frame offers every channel the rows could use, so the set of bound slots depends on the
// parameters and maps alone. Slots 12, 13 and 14 are bound in every row, whatever the sources are.
TEST(FillVolumeShaderParams, ChannelSlotsFromTheFrame) {
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, int>> params;
        std::set<int> maps;
        std::set<int> bound;
    } cases[] = {
        {"volumetric",
         {{"earg", 1}, {"darg", 2}, {"targ", 2}, {"sarg", 1}},
         {},
         {0, 1, 2, 3, 12, 13, 14}},
        {"isosurface binds only the surface",
         {{"rendMode", 3}, {"earg", 1}, {"darg", 2}, {"targ", 2}, {"sarg", 2}},
         {},
         {3, 12, 13, 14}},
        {"earg 5 binds the RGB channels",
         {{"earg", 5}, {"targ", 2}, {"sarg", 1}},
         {},
         {2, 3, 4, 5, 6, 12, 13, 14}},
        {"darg 6 binds RGB, not the diffuse slot",
         {{"darg", 6}, {"targ", 2}, {"sarg", 1}},
         {},
         {2, 3, 4, 5, 6, 12, 13, 14}},
        {"maps replace channels",
         {{"earg", 4}, {"darg", 4}, {"targ", 4}, {"sarg", 0}},
         {kMapFireColor, kMapSmokeColor, kMapSmokeOpacity, kMapSurface},
         {0, 4, 5, 6, 12, 13, 14}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fill f;
        // The cell contents play no part here; a channel only has to exist in the frame to be
        // bound.
        auto one = [](int, int, int) { return 1.0f; };
        std::map<int, volumeTesting::CellFunction> fills;
        for (int id : {1, 2, 3, 4, 7, 8, 9, 23, 24, 25}) {
            fills[id] = one;
        }
        f.setFrame(volumeTesting::makeDenseFrame(4, 4, 4, fills));
        for (const auto& [name, v] : c.params) {
            f.params.set(name, v);
        }
        f.shader.maps = c.maps;
        f.run(false, true);
        std::set<int> bound;
        for (int s = 0; s < kChannelSlotCount; ++s) {
            if (f.shader.channels[s].present) {
                bound.insert(s);
                // A slot remembers the frame it was bound from, which is the frame its reference
                // must later be given back to.
                EXPECT_EQ(f.shader.channelFrames[s], f.frame);
            }
        }
        EXPECT_EQ(bound, c.bound);
        // The shader takes the frame's size; a second fill drops the old bindings first.
        EXPECT_EQ(f.shader.gridSize[0], 4);
        // All sources go back to 0 and the maps are removed, so a slot still present below would
        // be left over from the first fill.
        f.params.set("earg", 0).set("darg", 0).set("targ", 0).set("sarg", 0).set("rendMode", 0);
        f.shader.maps.clear();
        f.run(false, true);
        // The loop stops at 12 because slots 12 to 14 do not depend on the source settings and are
        // not expected to be empty.
        for (int s = 0; s < 12; ++s) {
            EXPECT_FALSE(f.shader.channels[s].present) << s;
        }
    }
}

// Playback holds its frame in the frame list; each slot the fill binds takes one reference
// more, and refilling or releasing the shader gives exactly those back, so the frame outlives
// the shader's use of it and is deleted with the last holder.
TEST(FillVolumeShaderParams, BoundSlotsHoldReferencesOnTheListedFrame) {
    fluidTesting::LogCapture log(false);
    // The frame list belongs to the whole process, so the later checks compare with this starting
    // count and do not assume an empty list.
    const int listed = FrameDataArray::listed();
    auto one = [](int, int, int) { return 1.0f; };
    std::map<int, volumeTesting::CellFunction> fills;
    for (int id : {1, 2, 3, 4, 23, 24, 25}) {
        fills[id] = one;
    }
    TorvaneFrameData* frame = FrameDataArray::addRef(
        volumeTesting::makeDenseFrame(4, 4, 4, fills).release(), true); // playback's reference
    ASSERT_EQ(frame->refCount, 1);
    {
        Holder holder;
        FakeRenderParams params;
        params.set("rendMode", 0).set("earg", 1).set("darg", 1).set("targ", 1).set("sarg", 1);
        MapShader shader;
        GridTM identity;
        auto fill = [&] {
            fillVolumeShaderParams(holder, params, shader, frame, identity, 0, false, false, false);
        };
        fill();
        int bound = 0;
        for (int k = 0; k < kChannelSlotCount; ++k) {
            bound += shader.channels[k].present ? 1 : 0;
        }
        // Guards the rest of the test. With nothing bound, the count checks would hold without
        // proving anything, and playback's release further down would drop the last reference to a
        // frame that is read again right after it.
        ASSERT_GT(bound, 0);
        // One reference for playback plus one per bound slot: seven bound slots would make the
        // count 8.
        EXPECT_EQ(frame->refCount, 1 + bound);
        fill(); // the refill gives back the first binding's references before taking new ones
        EXPECT_EQ(frame->refCount, 1 + bound);
        shader.release();
        EXPECT_EQ(frame->refCount, 1);
        fill();
        EXPECT_EQ(frame->refCount, 1 + bound);
        // Playback lets go first: the shader's references keep the frame listed and alive.
        FrameDataArray::release(frame);
        EXPECT_EQ(frame->refCount, bound);
        EXPECT_EQ(FrameDataArray::listed(), listed + 1);
        // Reads a cell through the shader after playback has let go, which works only while the
        // slots' references keep the frame's data alive.
        EXPECT_EQ(shader.channels[kSlotTexU].values()[0], 1.0f);
        shader.releaseMapRefs(); // the last reference: deleted and unlisted
    }
    // The frame is gone by now and its refCount must not be read, so its deletion is observed
    // through the length of the list.
    EXPECT_EQ(FrameDataArray::listed(), listed);
}

// The hook is a plain function pointer and cannot capture anything, so what it was called with is
// passed out through this global.
bool g_displacementAsked = false;
bool prepareTrue(VolumeShader&, bool flag) {
    g_displacementAsked = flag;
    return true;
}

// Shows where the fill stops. The displacement settings are stored before the hook is asked, so
// displ2d is 3; volnorm and the emission request come after it, so they keep 0 although the
// parameters ask for both.
TEST(FillVolumeShaderParams, DisplacementThatAnswersTrueEndsTheFill) {
    Fill f;
    f.params.set("displacement", 1).set("displmul", 2).set("displ2d", 3).set("volnorm", 1);
    f.params.set("earg", 1);
    // The hook stays installed for every later fill in the process until it is set back.
    setPrepareDisplacement(prepareTrue);
    GridTM identity;
    EXPECT_TRUE(fillVolumeShaderParams(f.holder, f.params, f.shader, nullptr, identity, 0, false,
                                       true, false));
    EXPECT_TRUE(g_displacementAsked);
    EXPECT_EQ(f.shader.params.displ2d, 3);
    EXPECT_EQ(f.shader.params.volNorm, 0);
    EXPECT_EQ(f.shader.params.requestMask, 0u);
    // Skipped, or with a zero multiplier, the fill goes on to the end.
    EXPECT_FALSE(fillVolumeShaderParams(f.holder, f.params, f.shader, nullptr, identity, 0, true,
                                        true, false));
    EXPECT_EQ(f.shader.params.volNorm, 1);
    // The hook is still installed and would answer true, so a false result means that it was not
    // asked.
    f.params.set("displmul", 0);
    EXPECT_FALSE(f.run());
    // Later tests rely on the shader's own preparation. The checks above are EXPECTs, which carry
    // on after a failure, so this line is reached; a failing ASSERT would return before it.
    setPrepareDisplacement(nullptr);
}

// The shader's own preparation can mark the shader as displaced and still answer false, so the
// flag and the return value are checked separately.
TEST(FillVolumeShaderParams, WithoutAHookTheShaderPreparesItsDisplacement) {
    Fill f;
    f.params.set("displacement", 1).set("displmul", 2).set("displ2d", 3);
    f.shader.maps = {6};
    EXPECT_FALSE(f.run());
    EXPECT_TRUE(f.shader.flags & kVolFlagDisplaced);
    // Without map 6 the arrays are emptied and nothing is prepared.
    Fill none;
    none.params.set("displacement", 1).set("displmul", 2).set("displ2d", 1);
    const Vector marker{1, 2, 3};
    // Filled beforehand, so that a count of 0 after the fill proves the array was emptied and not
    // merely left alone.
    none.shader.displacement.setSize(2, &marker);
    EXPECT_FALSE(none.run());
    EXPECT_EQ(none.shader.displacement.count, 0);
    EXPECT_FALSE(none.shader.flags & kVolFlagDisplaced);
}

// Channels 1, 2, 3 and 10 end in t, s, v and f. Kind 0 has both a power and a colour curve, kind 1
// only a colour curve and kind 2 only a power curve, which is why (1, 1) and (2, true, 1) give
// null.
TEST(CurveReaders, ParameterNames) {
    EXPECT_STREQ(powerParamName(0, 1), "epower_t");
    EXPECT_STREQ(powerParamName(0, 10), "epower_f");
    EXPECT_STREQ(powerParamName(2, 2), "transp_s");
    EXPECT_STREQ(powerParamName(2, 3), "transp_v");
    EXPECT_EQ(powerParamName(1, 1), nullptr);
    EXPECT_EQ(powerParamName(0, 4), nullptr);
    EXPECT_STREQ(colorParamName(0, false, 1), "ecolorx_t");
    EXPECT_STREQ(colorParamName(0, true, 2), "ecolory_s");
    EXPECT_STREQ(colorParamName(1, true, 10), "dcolory_f");
    EXPECT_EQ(colorParamName(2, true, 1), nullptr);
}

// Some rows give the same number to two or three sources, because it is translated differently for
// each: 0 becomes -1, -1 and 2, and 5 becomes -2 for emission but -1 for diffuse.
TEST(CurveReaders, SourceChannels) {
    struct Case {
        int earg, darg, targ;
        int want[3];
    } cases[] = {
        {0, 0, 0, {-1, -1, 2}},  {4, 4, 4, {-1, -1, -1}}, {5, 5, 1, {-2, -1, 1}},
        {1, 6, 10, {1, -2, 10}}, {10, 2, 3, {10, 2, 3}},
    };
    for (const Case& c : cases) {
        FakeRenderParams p;
        p.set("earg", c.earg).set("darg", c.darg).set("targ", c.targ);
        int out[3];
        readSourceChannels(p, out);
        EXPECT_EQ(out[0], c.want[0]);
        EXPECT_EQ(out[1], c.want[1]);
        EXPECT_EQ(out[2], c.want[2]);
    }
}

TEST(CurveReaders, PowerCurveWithoutTypesGetsSplinePoints) {
    FakeRenderParams p;
    p.setArray("epower_s.epower_s_p", {0, 0.5, 1});
    p.setArray("epower_s.epower_s_v", {0, 2, 1});
    p.setArray("epower_s.epower_s_i", {});
    IxtRamps::MultiCurve curve;
    ASSERT_TRUE(readPowerCurve(curve, p, 0, 0, 2));
    ASSERT_EQ(curve.pointCount(), 3);
    EXPECT_EQ(curve.x[1], 0.5f);
    EXPECT_EQ(curve.y[1], 2.0f);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(curve.types[i], IxtRamps::Spline);
    }
    // Reading has a side effect: the filled-in types are written back to the parameters, one per
    // position, so a later read finds a complete curve.
    EXPECT_EQ(p.values["epower_s.epower_s_i"], (std::vector<double>{3, 3, 3}));
}

// The arrays are stored under the names of kind 2, channel 1. The first two rows fail on their
// counts; the last two have matching arrays but ask for a curve that has no name.
TEST(CurveReaders, InconsistentCurvesReadAsEmpty) {
    struct Case {
        const char* what;
        std::vector<double> positions, values, types;
        int kind, channel;
    } cases[] = {
        {"value count differs", {0, 1}, {0}, {3, 3}, 2, 1},
        {"type count differs", {0, 1}, {0, 1}, {3}, 2, 1},
        {"unknown channel", {0, 1}, {0, 1}, {3, 3}, 2, 4},
        {"unknown kind", {0, 1}, {0, 1}, {3, 3}, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeRenderParams p;
        p.setArray("tpower_t.tpower_t_p", c.positions);
        p.setArray("tpower_t.tpower_t_v", c.values);
        p.setArray("tpower_t.tpower_t_i", c.types);
        IxtRamps::MultiCurve curve;
        // A point put in beforehand shows that the curve is reset on every failing path, including
        // those where no name is found.
        curve.insertPoint(0, 1, 0.5f, 0.5f);
        EXPECT_FALSE(readPowerCurve(curve, p, 0, c.kind, c.channel));
        EXPECT_EQ(curve.pointCount(), 0);
    }
    // Matching arrays read.
    FakeRenderParams p;
    p.setArray("tpower_t.tpower_t_p", {0, 1});
    p.setArray("tpower_t.tpower_t_v", {1, 0});
    p.setArray("tpower_t.tpower_t_i", {1, 1});
    IxtRamps::MultiCurve curve;
    EXPECT_TRUE(readPowerCurve(curve, p, 0, 2, 1));
    // A types array that already has entries is used as it stands: type 1 reads as linear and is
    // not replaced by spline.
    EXPECT_EQ(curve.types[0], IxtRamps::Linear);
}

TEST(CurveReaders, ColorCurve) {
    FakeRenderParams p;
    p.setArray("dcolor_f.dcolor_fp", {0, 1});
    p.setArray("dcolor_f.dcolor_fc", {1, 0, 0, 0, 0, 1});
    // Colours are stored flat, three numbers to a key. With this width the six values are two
    // keys, red at 0 and blue at 1.
    p.widths["dcolor_f.dcolor_fc"] = 3;
    IxtRamps::Gradient g;
    ASSERT_TRUE(readColorCurve(g, p, 0, 1, 10));
    EXPECT_EQ(g.keyCount(), 2);
    float c[3];
    g.evaluate(1.0f, c);
    EXPECT_FLOAT_EQ(c[2], 1.0f);
    g.evaluate(0.0f, c);
    EXPECT_FLOAT_EQ(c[0], 1.0f);
    // Kind 2 has no colour curve. The gradient still holds the two keys read above, so the count
    // of 0 shows that a failed read clears it.
    EXPECT_FALSE(readColorCurve(g, p, 0, 2, 10));
    EXPECT_EQ(g.keyCount(), 0);
}

} // namespace

namespace {

// Both storage forms are copied into the same control one after the other, so the point count has
// to change each time: 3 to 2 for the diagram, 2 to 3 for the gradient.
TEST(CurveCopiers, ControlsFilledFromTheParameters) {
    renderTesting::FakeRenderParams p;
    p.setArray("tpower_v.tpower_v_p", {0, 0.5, 1});
    p.setArray("tpower_v.tpower_v_v", {1, 0.25, 0});
    p.setArray("epower_f", {0, 0, 0, 1, 2, 0}); // points (x, y, 0)
    p.widths["epower_f"] = 3;
    TRNUtils::CDiagramControl diagram;
    copyPowerCurveParams(diagram, p, 2, 3, 0, false);
    ASSERT_EQ(diagram.pointCount(), 3);
    EXPECT_EQ(diagram.values.data[1].x, 0.5f);
    EXPECT_EQ(diagram.values.data[1].y, 0.25f);
    // The single-array form takes x and y from each triple and ignores the third number: {0, 0, 0,
    // 1, 2, 0} gives the points (0, 0) and (1, 2).
    copyPowerCurveParams(diagram, p, 0, 10, 0, true);
    ASSERT_EQ(diagram.pointCount(), 2);
    EXPECT_EQ(diagram.values.data[1].x, 1.0f);
    EXPECT_EQ(diagram.values.data[1].y, 2.0f);
    // An unknown channel leaves the control as it is.
    copyPowerCurveParams(diagram, p, 0, 4, 0, true);
    EXPECT_EQ(diagram.pointCount(), 2);

    p.setArray("ecolor_s.ecolor_sp", {0, 1});
    p.setArray("ecolor_s.ecolor_sc", {1, 0, 0, 0, 0, 1});
    p.widths["ecolor_s.ecolor_sc"] = 3;
    p.setArray("dcolorx_t", {0, 0.5, 1});
    // All three keys are green. The earlier red-to-blue gradient has no green anywhere, so the
    // colour read at 0.5 below cannot come from keys left over from the first copy.
    p.setArray("dcolory_t", {0, 1, 0, 0, 1, 0, 0, 1, 0});
    p.widths["dcolory_t"] = 3;
    TRNUtils::GradientControl gradient;
    copyColorCurveParams(gradient, p, 0, 2, 0, false);
    ASSERT_EQ(gradient.pointCount(), 2);
    float rgb[3];
    gradient.colourAt(1.0f, rgb);
    EXPECT_NEAR(rgb[2], 1.0f, 1e-5f);
    copyColorCurveParams(gradient, p, 1, 1, 0, true);
    ASSERT_EQ(gradient.pointCount(), 3);
    gradient.colourAt(0.5f, rgb);
    EXPECT_NEAR(rgb[1], 1.0f, 1e-5f);
    EXPECT_NEAR(rgb[0], 0.0f, 1e-5f);
}

} // namespace
