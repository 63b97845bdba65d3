/*
 * Turns the user's settings into what a volume shader needs for rendering: flags, transforms,
 * clamped numbers, lookup tables, channel bindings and a request mask. The main function works in
 * numbered steps whose order matters, because later steps read the flags, the table pointers and
 * the transparency source that earlier ones settle. Grid data comes from a frame if there is one,
 * else from the table holder. The rest reads power and colour curves from the parameters, either
 * into curve objects for evaluation or into the controls that show them. Both use the same mapping
 * from channel number to parameter name.
 */
#include "fluid/render/render_params.h"

#include "fluid/cache/frame_data.h"
#include "fluid/util/diagram_control.h"
#include "fluid/util/gradient_control.h"
#include "fluid/util/log_message.h"
#include "fluid/volume/volume_flags.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

using namespace TrnVolume;

namespace {

// Null means that step 15 calls the shader's own prepareDisplacement. It is one plain global,
// shared by all calls.
PrepareDisplacementFn g_prepareDisplacement = nullptr;

// Reads at time 0 or at the render time (ticks); a missing name reads as the interface's
// neutral value.
struct Reader {
    // A reference, so the reader must not outlive the parameters.
    TorvaneParams& p;
    double time;

    int i(const char* name) const { return p.getInt(name, 0.0, 0); }
    // Tests the lowest bit alone: 1 and 3 count as on, 2 as off.
    bool on(const char* name) const { return (i(name) & 1) != 0; }
    int iAt(const char* name) const { return p.getInt(name, time, 0); }
    float f(const char* name) const { return p.getFloat(name, 0.0, 0); }
    float fAt(const char* name) const { return p.getFloat(name, time, 0); }
};

// A finite value above 0, else the default with a report.
float positiveOr(float v, float def, const char* what) {
    // The finite test is needed for infinity, which would pass the comparison. NaN fails both.
    if (std::isfinite(v) && v > 0.0f) {
        return v;
    }
    TRNUtils::logMessage("[WARNING] fillVolumeShaderParams: %s %g is not usable, using %g\n", what,
                         double(v), double(def));
    return def;
}

// The inverse of the 3x4 row-vector transform in double precision; false when singular.
bool invertDouble(const GridTM& m, GridTM& out) {
    // Widens to double before the products are formed, so that the differences below lose less
    // precision.
    const double a[3][3] = {{m.axis[0].x, m.axis[0].y, m.axis[0].z},
                            {m.axis[1].x, m.axis[1].y, m.axis[1].z},
                            {m.axis[2].x, m.axis[2].y, m.axis[2].z}};
    const double det = a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
                       a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
                       a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
    // Just an exact zero or a non-finite determinant counts as singular. On this path out is left
    // untouched, so the caller has to supply its own fallback.
    if (det == 0.0 || !std::isfinite(det)) {
        return false;
    }
    double inv[3][3];
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            // The cyclic indices yield the transposed cofactors with their signs already right.
            // For r = 0, c = 1 they give a21 x a02 - a22 x a01, which is the entry wanted without
            // a separate sign factor.
            const int r1 = (c + 1) % 3, r2 = (c + 2) % 3, c1 = (r + 1) % 3, c2 = (r + 2) % 3;
            inv[r][c] = (a[r1][c1] * a[r2][c2] - a[r1][c2] * a[r2][c1]) / det;
        }
    }
    // Copied before out is written, so m and out may be the same object.
    const double t[3] = {m.t.x, m.t.y, m.t.z};
    for (int r = 0; r < 3; ++r) {
        out.axis[r] = {float(inv[r][0]), float(inv[r][1]), float(inv[r][2])};
    }
    double nt[3];
    for (int c = 0; c < 3; ++c) {
        // From q = p A + t follows p = q inv(A) - t inv(A), so the new translation is the old one
        // through the inverse, negated.
        nt[c] = -(t[0] * inv[0][c] + t[1] * inv[1][c] + t[2] * inv[2][c]);
    }
    out.t = {float(nt[0]), float(nt[1]), float(nt[2])};
    return true;
}

// a then b, for row vectors: p (a b) = (p a) b.
GridTM compose(const GridTM& a, const GridTM& b) {
    GridTM out;
    for (int r = 0; r < 3; ++r) {
        // Axes are directions and must not pick up b's translation. The translation of a is a
        // point and goes through the full transform below.
        out.axis[r] = b.applyVector(a.axis[r]);
    }
    out.t = b.apply(a.t);
    return out;
}

// Twelve floats: three axis rows, then the translation in elements 9 to 11.
GridTM fromRows(const float m[12]) {
    GridTM g;
    for (int r = 0; r < 3; ++r) {
        g.axis[r] = {m[r * 3], m[r * 3 + 1], m[r * 3 + 2]};
    }
    g.t = {m[9], m[10], m[11]};
    return g;
}

// Each bound slot holds a reference on the frame, given back by the shader's release.
void bindChannel(VolumeShader& shader, int slot, TorvaneFrameData& frame, int id) {
    // A channel that the frame does not have leaves the slot unbound and is not an error.
    if (const ChannelSlot* source = frame.getChannel(id)) {
        shader.setChannelRef(&frame, slot, *source);
    }
}

// (offset, scale) that maps a table's range onto [0, 1].
VolumeShader::Remap remapOf(const TorvaneVolumeRenderLUTholder::Range& r) {
    VolumeShader::Remap m;
    // With low = 2 and width = 4 the scale is 0.25 and the offset -0.5, so 2 maps to 0 and 6 to 1.
    // A range without width gets scale 0, which avoids the division and sends all values to 0.
    m.scale = r.width > 0.0f ? 1.0f / r.width : 0.0f;
    m.offset = -(m.scale * r.low);
    return m;
}

// Channels 1, 2, 3 and 10 have curves. Null for any other number tells the callers that no
// parameter name can be built.
const char* channelLetter(int channel) {
    switch (channel) {
    case 1:
        return "t";
    case 2:
        return "s";
    case 3:
        return "v";
    case 10:
        return "f";
    default:
        return nullptr;
    }
}

// Same channels as channelLetter, numbered in the order t, s, v, f of the name tables below. The
// two switches and the tables must be changed together.
int channelIndex(int channel) {
    switch (channel) {
    case 1:
        return 0;
    case 2:
        return 1;
    case 3:
        return 2;
    case 10:
        return 3;
    default:
        return -1;
    }
}

} // namespace

// Passing null goes back to the shader's own method.
void setPrepareDisplacement(PrepareDisplacementFn fn) {
    g_prepareDisplacement = fn;
}

// Returns true when the displacement preparation returned true; step 16 is then skipped, and
// volNorm, volZDepth and requestMask are not written by this call. Returns false after a full run.
// Bad numbers are logged and replaced, not reported through the result.
bool fillVolumeShaderParams(TorvaneVolumeRenderLUTholder& holder, TorvaneParams& params,
                            VolumeShader& shader, TorvaneFrameData* frame,
                            const GridTM& objectToWorld, double time, bool skipDisplacement,
                            bool displacementFlag, bool volumetricOnly) {
    const Reader r{params, time};
    VolumeShaderParams& s = shader.params;

    // Without a frame the render-time data goes first (the release resets the whole shader,
    // so it must come before the flags word is set).
    if (!frame) {
        shader.release();
    }
    // 1.
    // The instanced mark belongs to the render object that made the shader, not to the settings.
    shader.flags = kVolFlagSegmentLighting | (shader.flags & kVolFlagInstanced);
    // References from an earlier fill are dropped before new ones are bound, since the shader may
    // be filled again for each frame.
    shader.releaseMapRefs();
    for (ChannelSlot& slot : shader.displacedChannels) {
        slot.reset();
    }
    shader.gridSize[0] = shader.gridSize[1] = shader.gridSize[2] = 0;

    // 2. M = inverse(objectToWorld) x G, the world-to-grid matrix.
    float gRows[12];
    if (frame) {
        frame->getGridTransform(gRows);
    } else {
        std::copy(holder.objectToGrid, holder.objectToGrid + 12, gRows);
    }
    const GridTM G = fromRows(gRows);
    GridTM worldToObject;
    // With all three axes zeroed, each world point lands on the same grid point. Rendering goes on
    // with finite numbers and not with a failed inverse.
    if (!invertDouble(objectToWorld, worldToObject)) {
        TRNUtils::logMessage("[WARNING] fillVolumeShaderParams: singular node transform\n");
        worldToObject = GridTM{};
        for (Vector& a : worldToObject.axis) {
            a = {0, 0, 0};
        }
    }
    // World to object first, then object to grid. Swapping the arguments would give a different
    // matrix.
    const GridTM M = compose(worldToObject, G);
    shader.setTransforms(M, M, G);

    // 3.
    const int rendMode = r.i("rendMode");
    if (rendMode == 2) {
        shader.flags |= kVolFlagHeatHaze;
    }
    // Modes other than 1, 2 and 3 count as volumetric, including numbers that are not known here.
    if (rendMode != 1 && rendMode != 2 && rendMode != 3) {
        shader.flags |= kVolFlagVolumetric;
    }
    // Mode 3 with volumetricOnly sets neither this flag nor the volumetric one, so step 14 then
    // binds the channels of the non-isosurface branch.
    if (rendMode == 3 && !volumetricOnly) {
        shader.flags |= kVolFlagIsosurface;
    }
    if (r.on("lightcache")) {
        shader.flags |= kVolFlagLightCache;
    }
    if (r.on("pmbounces")) {
        shader.flags |= kVolFlagPmBounces;
    }
    if (r.on("pmprimary")) {
        shader.flags |= kVolFlagPmPrimary;
    }
    // The product is negative for a positive factor, about -9.77e-7 for each unit of hhfactor.
    s.heatHaze = r.fAt("hhfactor") * -0.000293f * 0.0033333334f;
    // Read at the render time and so can be animated, unlike the switches above, which are read at
    // time 0.
    if (r.iAt("jitter") & 1) {
        shader.flags |= kVolFlagJitter;
    }
    if (r.iAt("invgizmo") & 1) {
        shader.flags |= kVolFlagInvertCutter;
    }

    // 4.
    int size[3];
    if (frame) {
        frame->getGridSize(size);
    } else {
        std::copy(holder.cellCounts, holder.cellCounts + 3, size);
    }
    // An empty or negative count becomes 1 on its own axis, so the grid size handed to the shader
    // has at least one cell each way.
    for (int& n : size) {
        if (n < 1) {
            TRNUtils::logMessage("[WARNING] fillVolumeShaderParams: cell count %d, using 1\n", n);
            n = 1;
        }
    }
    shader.setGridSize(size);

    // 5.
    const int bounces = r.i("bounces");
    // Zero stands for no limit and is stored as the largest int, so code that counts up to the
    // limit needs no special case.
    s.bounces = bounces == 0 ? 2147483647 : bounces;
    // The setting is a percentage: 80 gives 0.8. Zero or a negative number is logged and replaced
    // by the default.
    s.rendStep = positiveOr(float(r.i("rendstep")) * 0.01f, 0.8f, "rendstep");
    s.rendShadStep = positiveOr(float(r.i("rendshadstep")) * 0.01f, 2.0f, "rendshadstep");
    s.borderFade = r.fAt("borderFade");
    s.displMul = r.fAt("displmul");
    s.fadeByLevel = r.on("fadebylevel");
    s.fadeByVel = r.on("fadebyvel");
    s.useFadeObj = r.on("usefadeobj");
    s.displFade = r.f("displfade");
    s.displVelFade = r.f("displvelfade");
    s.displGeomFade = r.f("displgeomfade");
    s.surfLevel = r.fAt("surflevel");
    s.difMul = r.f("difmul");
    s.transfExt = r.fAt("transfext");
    s.transfOwn = r.fAt("transfown");
    s.shadStrength = r.fAt("shad_strength");
    const float subred = r.f("subred");
    // Written as a negated comparison so that NaN also becomes 0. The upper limit keeps the value
    // below 1: 1.5 is stored as 0.999.
    s.subRed = !(subred > 0.0f) ? 0.0f : std::min(subred, 0.999f);
    s.sampler = r.i("sampler");
    // Kept in a local because step 6 may invert it before the logarithm is taken.
    float smoke = r.fAt("smoketransp");
    s.stopTransp = r.fAt("stoptransp");
    s.skipTransp = r.fAt("skiptransp");
    s.playSpeed = r.fAt("play_speed");
    s.frameSeconds = 0.033333335f;
    s.bias = r.on("usebias") ? r.f("bias") : 0.0f;
    s.noScatter = r.i("noscatter");
    s.brdfScatter = r.f("brdfscatter");
    s.brdfScatterNoGI = r.f("brdfscatternogi");
    // Needs both the additional lights and exactly the value 2 of selfshadow. Other nonzero values
    // do not count.
    s.selfShadowGI = r.on("al_enable") && r.i("selfshadow") == 2;
    const float gridreduct = r.fAt("gridreduct");
    // A percentage turned into its inverse: 50 gives 1 / 0.5 = 2. Zero falls back to 1, which
    // avoids dividing by zero.
    s.gridReductInv = 1.0f / positiveOr(gridreduct * 0.01f, 1.0f, "gridreduct");
    const int fireOpacityMode = r.i("fire_opacity_mode");
    const float minPow = r.f("self_illum_map_min_pow");
    // Mode 2 squares the limit, so 0.5 becomes 0.25 there and stays 0.5 in the other modes.
    s.selfIllumMinPow = fireOpacityMode == 2 ? minPow * minPow : minPow;
    s.alDecay = r.i("al_decay");
    s.mbSmooth = r.i("mbsmooth");
    s.optVolPass = r.i("optvolpass");
    s.mbGrid = r.on("mbgrid");
    s.eMult = r.f("emult");
    s.etMult = r.f("etmult");

    // 6.
    const bool transpMode = r.on("transpmode");
    // Brings the thresholds to one convention. With the switch on, stop and smoke are inverted, so
    // a stop of 0.01 becomes 0.99. With it off, just skip is inverted, so 0.1 becomes 0.9.
    if (transpMode) {
        s.stopTransp = 1.0f - s.stopTransp;
        smoke = 1.0f - smoke;
    } else {
        s.skipTransp = 1.0f - s.skipTransp;
    }
    float density = params.getDensityScale();
    if (!std::isfinite(density)) {
        TRNUtils::logMessage("[WARNING] fillVolumeShaderParams: density scale %g, using 1\n",
                             double(density));
        density = 1.0f;
    }
    // Keeps the logarithm finite and not above 0. Zero, negative and NaN input give log(1e-12),
    // about -27.6. A smoke of 0.5 with density 2 gives -0.693 x 2 = -1.386.
    const float smokeClamped = !(smoke > 1e-12f) ? 1e-12f : std::min(smoke, 1.0f);
    s.smokeTranspLog = std::log(smokeClamped) * density;

    // 7.
    s.fireOpacityMode = fireOpacityMode;

    // 8.
    const int earg = r.i("earg");
    const int darg = r.i("darg");
    // Not const, because step 10 turns it into 0 when it asks for a map that is not there.
    int targ = r.i("targ");
    const int sarg = r.i("sarg");
    const int modEt = r.i("mod_et");
    const bool map0 = shader.hasTexmap(kMapFireColor);
    const bool map1 = shader.hasTexmap(kMapSmokeColor);
    const bool map2 = shader.hasTexmap(kMapSmokeOpacity);
    const bool map3 = shader.hasTexmap(kMapSurface);
    const bool map11 = shader.hasTexmap(kMapFireOpacity);
    // A source of 4 selects the texture map, and the flag needs the map to be present as well.
    // Code that sees the flag can therefore count on a map.
    if (map0 && earg == 4) {
        shader.flags |= kVolFlagFireTexmap;
    }
    // For fire opacity the value 2 makes the map the source, while 1, tested further down, makes
    // it a multiplier. One setting holds both, so the two flags exclude each other.
    if (map11 && modEt == 2) {
        shader.flags |= kVolFlagFireOpacityTexmap;
    }
    if (map1 && darg == 4) {
        shader.flags |= kVolFlagSmokeTexmap;
    }
    if (map2 && targ == 4) {
        shader.flags |= kVolFlagSmokeOpacityTexmap;
    }
    // The surface takes its map when no channel is chosen (0), not at 4 as the other sources do.
    if (map3 && sarg == 0) {
        shader.flags |= kVolFlagSurfaceTexmap;
    }
    if (map0 && r.on("mod_e")) {
        shader.flags |= kVolFlagFireMulTexmap;
    }
    if (map11 && modEt == 1) {
        shader.flags |= kVolFlagFireOpacityMulTexmap;
    }
    if (map1 && r.on("mod_d")) {
        shader.flags |= kVolFlagSmokeMulTexmap;
    }
    if (map2 && r.on("mod_t")) {
        shader.flags |= kVolFlagSmokeOpacityMulTexmap;
    }

    // 9.
    shader.emissionLut = earg == 5 ? nullptr : holder.emissionLUT;
    shader.fireOpacityLut = earg == 5 ? nullptr : holder.fireOpacityLUT;
    // The smoke flag comes from step 8, so this line has to follow it. A null table also decides
    // the simple colour in step 11 and the diffuse binding in step 14.
    shader.diffuseLut = (darg == 5 || darg == 6 || (shader.flags & kVolFlagSmokeTexmap))
                            ? nullptr
                            : holder.colorLUT;
    shader.transparencyLut = targ != 0 ? holder.opacityLUT : nullptr;

    // 10.
    if (darg != 0 && !(darg == 4 && !map1)) {
        shader.flags |= kVolFlagDiffuse;
    }
    // Emission is off if there is no source, if the source is a map that is absent, or if fire
    // opacity mode 2 relies on an absent opacity map.
    if (earg != 0 && !(earg == 4 && !map0) && !(fireOpacityMode == 2 && modEt == 2 && !map11)) {
        shader.flags |= kVolFlagEmission;
    }
    // A missing opacity map is treated like no source at all. This undoes the table chosen in step
    // 9 and must come before the remap and the binding, which both read targ.
    if (targ == 4 && !map2) {
        shader.transparencyLut = nullptr;
        targ = 0;
    }
    if (r.on("al_enable")) {
        shader.flags |= kVolFlagAdditionalLights;
    }
    s.diffuseFromRGB = darg == 6;

    // 11.
    if (shader.diffuseLut) {
        // With a table, its first entry serves as the single colour; without one the colour
        // setting at the render time is used.
        const Color c = shader.diffuseLut[0];
        s.simpleColor[0] = c.r, s.simpleColor[1] = c.g, s.simpleColor[2] = c.b;
    } else {
        params.getPoint3(s.simpleColor, "simple_color", time, 0);
    }

    // 12.
    shader.sourceRemap[kSlotEmission] = remapOf(holder.emissionRange);
    shader.sourceRemap[kSlotDiffuse] = remapOf(holder.colorRange);
    // No transparency source gives offset 0 and scale 1, which passes values through unchanged. It
    // depends on the targ that step 10 may have zeroed.
    shader.sourceRemap[kSlotTransparency] =
        targ == 0 ? VolumeShader::Remap{0.0f, 1.0f} : remapOf(holder.opacityRange);

    // 13.
    if (r.iAt("solidbelow") & 1) {
        // Offset and scale mirror the value around the surface level: with level 300, a value of
        // 310 becomes 290. What lay below the level then lies above it.
        shader.sourceRemap[kSlotSurface] = {2.0f * s.surfLevel, -1.0f};
    } else {
        shader.sourceRemap[kSlotSurface] = {0.0f, 1.0f};
    }

    // 14.
    const uint32_t f = shader.flags;
    // f is a copy of the flags taken after steps 1 to 10. Step 16 reads the copy too, so flags
    // changed by the displacement preparation do not affect the request mask.
    const bool anyMapSource = (f & (kVolFlagFireTexmap | kVolFlagFireOpacityTexmap |
                                    kVolFlagSmokeTexmap | kVolFlagSmokeOpacityTexmap)) != 0;
    const bool fireMapsBoth = (f & kVolFlagFireTexmap) && (f & kVolFlagFireOpacityTexmap);
    // The colour channels are needed if smoke or fire takes its colour from them, or if a map is a
    // source.
    const bool rgb = darg == 6 || earg == 5 || anyMapSource;
    if (frame) {
        // An isosurface binds the surface channel and none of the emission, diffuse or
        // transparency channels. Texture coordinates and colours are bound in both branches.
        if (f & kVolFlagIsosurface) {
            if (!(f & kVolFlagSurfaceTexmap)) {
                bindChannel(shader, kSlotSurface, *frame, sarg);
            }
        } else {
            // The channel is dropped just when maps supply both fire colour and fire opacity. With
            // one map the other half still comes from the grid.
            if (!fireMapsBoth && shader.emissionLut && (f & kVolFlagEmission)) {
                bindChannel(shader, kSlotEmission, *frame, earg);
            }
            if (!(f & kVolFlagSmokeTexmap) && shader.diffuseLut && (f & kVolFlagDiffuse) &&
                darg != 6) {
                bindChannel(shader, kSlotDiffuse, *frame, darg);
            }
            if (!(f & kVolFlagSmokeOpacityTexmap)) {
                bindChannel(shader, kSlotTransparency, *frame, targ);
            }
            if (!(f & kVolFlagSurfaceTexmap)) {
                bindChannel(shader, kSlotSurface, *frame, sarg);
            }
        }
        bindChannel(shader, kSlotTexU, *frame, GridChannels::TexU);
        bindChannel(shader, kSlotTexV, *frame, GridChannels::TexV);
        bindChannel(shader, kSlotTexW, *frame, GridChannels::TexW);
        if (rgb) {
            bindChannel(shader, kSlotRed, *frame, GridChannels::ColorR);
            bindChannel(shader, kSlotGreen, *frame, GridChannels::ColorG);
            bindChannel(shader, kSlotBlue, *frame, GridChannels::ColorB);
        }
    }

    // 15.
    if (!skipDisplacement && r.on("displacement") && s.displMul != 0.0f) {
        // Set before the preparation runs so that it can read the choice. Without displacement the
        // field is not written here.
        s.displ2d = r.i("displ2d");
        if (g_prepareDisplacement ? g_prepareDisplacement(shader, displacementFlag)
                                  : shader.prepareDisplacement(displacementFlag)) {
            return true;
        }
    }

    // 16.
    s.volNorm = r.i("volnorm");
    s.volZDepth = r.i("volzdepth");
    uint32_t mask = 0;
    // Collects which sources must be sampled. With darg = 6 and earg = 1, emission on and no maps,
    // there is no diffuse table, so the mask is 0x1 | 0x70 = 0x71.
    if ((f & kVolFlagDiffuse) && shader.diffuseLut && !(f & kVolFlagSmokeTexmap)) {
        mask |= 0x2;
    }
    if ((f & kVolFlagEmission) && !fireMapsBoth) {
        mask |= 0x1;
    }
    if (rgb) {
        mask |= 0x70;
    }
    s.requestMask = mask;
    return false;
}

// Kind 0 is emission and kind 2 transparency; other kinds and channels without a curve give null.
// Kind 2 with channel 10 gives "transp_f". The split-array form uses the stem "tpower" instead, so
// the two naming schemes cannot be exchanged.
const char* powerParamName(int kind, int channel) {
    static const char* kEmission[4] = {"epower_t", "epower_s", "epower_v", "epower_f"};
    static const char* kTransp[4] = {"transp_t", "transp_s", "transp_v", "transp_f"};
    const int c = channelIndex(channel);
    if (c < 0) {
        return nullptr;
    }
    return kind == 0 ? kEmission[c] : (kind == 2 ? kTransp[c] : nullptr);
}

// colourAxis selects the colour array (y) over the position array (x): kind 1, true, channel 3
// gives "dcolory_v".
const char* colorParamName(int kind, bool colourAxis, int channel) {
    static const char* kNames[2][2][4] = {
        {{"ecolorx_t", "ecolorx_s", "ecolorx_v", "ecolorx_f"},
         {"ecolory_t", "ecolory_s", "ecolory_v", "ecolory_f"}},
        {{"dcolorx_t", "dcolorx_s", "dcolorx_v", "dcolorx_f"},
         {"dcolory_t", "dcolory_s", "dcolory_v", "dcolory_f"}},
    };
    const int c = channelIndex(channel);
    if (c < 0 || (kind != 0 && kind != 1)) {
        return nullptr;
    }
    return kNames[kind][colourAxis ? 1 : 0][c];
}

// Reports the channel behind each source, -1 for none and -2 for the grid's own colours. The same
// number means different things per source: 5 is -2 for emission but -1 for diffuse. With earg 5,
// darg 4 and targ 0 the result is -2, -1, 2.
void readSourceChannels(TorvaneParams& params, int out[3]) {
    const Reader r{params, 0.0};
    const int e = r.i("earg"), d = r.i("darg"), t = r.i("targ");
    out[0] = (e == 0 || e == 4) ? -1 : (e == 5 ? -2 : e);
    out[1] = (d == 0 || d == 4 || d == 5) ? -1 : (d == 6 ? -2 : d);
    out[2] = t == 4 ? -1 : (t == 0 ? 2 : t);
}

// Reads three parallel arrays into a curve. The curve is reset before any check, so a false return
// leaves it without points. Zero points with matching counts is a success.
bool readMultiCurve(IxtRamps::MultiCurve& curve, TorvaneParams& params, double time,
                    const char* positions, const char* values, const char* types) {
    curve = IxtRamps::MultiCurve();
    // Opens the bounds to the full float range before any point goes in, so the stored points lie
    // inside them.
    curve.minX = curve.minY = -3.4028235e38f;
    curve.maxX = curve.maxY = 3.4028235e38f;
    if (!positions || !values || !types) {
        return false;
    }
    const int n = params.count(positions);
    if (params.count(values) != n) {
        return false;
    }
    // Parameters without point types get a full set of spline types. This writes to params, so a
    // read can change the settings.
    if (params.count(types) == 0) {
        params.setCount(types, n);
        for (int i = 0; i < n; ++i) {
            params.setInt(types, time, IxtRamps::Spline, i);
        }
    }
    // Runs after the fill as well, so the loop below cannot index past the types if their count
    // still differs.
    if (params.count(types) != n) {
        return false;
    }
    for (int i = 0; i < n; ++i) {
        const int type = params.getInt(types, time, i);
        const float x = params.getFloat(positions, time, i);
        const float y = params.getFloat(values, time, i);
        // Inserting at the current count appends, which keeps the points in stored order.
        curve.insertPoint(curve.pointCount(), type, x, y);
    }
    return true;
}

bool readPowerCurve(IxtRamps::MultiCurve& curve, TorvaneParams& params, double time, int kind,
                    int channel) {
    const char* letter = channelLetter(channel);
    if (!letter || (kind != 0 && kind != 2)) {
        // Null names make the reader reset the curve and return false, so an unsupported kind or
        // channel does not leave old points behind.
        return readMultiCurve(curve, params, time, nullptr, nullptr, nullptr);
    }
    const char* stem = kind == 0 ? "epower" : "tpower";
    // The longest name, such as "epower_t.epower_t_p", has 19 characters and fits with its
    // terminator.
    char p[32], v[32], i[32];
    std::snprintf(p, sizeof p, "%s_%s.%s_%s_p", stem, letter, stem, letter);
    std::snprintf(v, sizeof v, "%s_%s.%s_%s_v", stem, letter, stem, letter);
    std::snprintf(i, sizeof i, "%s_%s.%s_%s_i", stem, letter, stem, letter);
    return readMultiCurve(curve, params, time, p, v, i);
}

// The number of keys comes from the positions alone, so the colour array is expected to have as
// many entries. The gradient is emptied first, also when a name is null.
bool readCurveFromParams(IxtRamps::Gradient& gradient, TorvaneParams& params, double time,
                         const char* positions, const char* colours) {
    const IxtRamps::Gradient empty;
    gradient.assign(empty);
    if (!positions || !colours) {
        return false;
    }
    const int n = params.count(positions);
    for (int i = 0; i < n; ++i) {
        const float x = params.getFloat(positions, time, i);
        float c[3] = {0, 0, 0};
        params.getPoint3(c, colours, time, i);
        gradient.addKey(x, c);
    }
    return true;
}

bool readColorCurve(IxtRamps::Gradient& gradient, TorvaneParams& params, double time, int kind,
                    int channel) {
    const char* letter = channelLetter(channel);
    if (!letter || (kind != 0 && kind != 1)) {
        return readCurveFromParams(gradient, params, time, nullptr, nullptr);
    }
    const char* stem = kind == 0 ? "ecolor" : "dcolor";
    char p[32], c[32];
    // Colour names end in p or c with no underscore before it, as in "ecolor_t.ecolor_tp", while
    // the power names end in _p. A wrong form would name a different parameter.
    std::snprintf(p, sizeof p, "%s_%s.%s_%sp", stem, letter, stem, letter);
    std::snprintf(c, sizeof c, "%s_%s.%s_%sc", stem, letter, stem, letter);
    return readCurveFromParams(gradient, params, time, p, c);
}

// Loads a power curve into its on-screen control, either from one array of points or from separate
// position and value arrays. An unsupported kind or channel returns before anything is changed or
// redrawn.
void copyPowerCurveParams(TRNUtils::CDiagramControl& control, TorvaneParams& params, int kind,
                          int channel, double time, bool singleArrayForm) {
    if (singleArrayForm) {
        const char* name = powerParamName(kind, channel);
        if (!name) {
            return;
        }
        const int n = params.count(name);
        if (control.pointCount() != n) {
            control.setPointCount(n);
        }
        for (int i = 0; i < n; ++i) {
            float p[3] = {0, 0, 0};
            params.getPoint3(p, name, time, i);
            // The first two components are position and value; the third is not used.
            control.setPoint(i, p[0], p[1], false);
        }
    } else {
        const char* letter = channelLetter(channel);
        if (!letter || (kind != 0 && kind != 2)) {
            return;
        }
        const char* stem = kind == 0 ? "epower" : "tpower";
        char pn[32], vn[32];
        std::snprintf(pn, sizeof pn, "%s_%s.%s_%s_p", stem, letter, stem, letter);
        std::snprintf(vn, sizeof vn, "%s_%s.%s_%s_v", stem, letter, stem, letter);
        const int n = params.count(pn);
        if (control.pointCount() != n) {
            control.setPointCount(n);
        }
        for (int i = 0; i < n; ++i) {
            const float x = params.getFloat(pn, time, i);
            const float y = params.getFloat(vn, time, i);
            control.setPoint(i, x, y, false);
        }
    }
    // Done once after all points are set, so the control is not synchronised with a half-copied
    // curve.
    control.syncAndRedraw(0);
}

void copyColorCurveParams(TRNUtils::GradientControl& control, TorvaneParams& params, int kind,
                          int channel, double time, bool singleArrayForm) {
    const char* letter = channelLetter(channel);
    // Also protects the single-array form: past this test colorParamName cannot return null, which
    // must not reach the %s below.
    if (!letter || (kind != 0 && kind != 1)) {
        return;
    }
    char pn[32], cn[32];
    if (singleArrayForm) {
        std::snprintf(pn, sizeof pn, "%s", colorParamName(kind, false, channel));
        std::snprintf(cn, sizeof cn, "%s", colorParamName(kind, true, channel));
    } else {
        const char* stem = kind == 0 ? "ecolor" : "dcolor";
        std::snprintf(pn, sizeof pn, "%s_%s.%s_%sp", stem, letter, stem, letter);
        std::snprintf(cn, sizeof cn, "%s_%s.%s_%sc", stem, letter, stem, letter);
    }
    const int n = params.count(pn);
    // The count is changed just when it differs, then each key is overwritten in place.
    if (control.pointCount() != n) {
        control.setKeyCount(n);
    }
    for (int i = 0; i < n; ++i) {
        const float x = params.getFloat(pn, time, i);
        float c[3] = {0, 0, 0};
        params.getPoint3(c, cn, time, i);
        control.setKeyFloat(i, x, c[0], c[1], c[2]);
    }
    // The gradient is rebuilt from the new keys before it is drawn; the other way round would show
    // the old colours.
    control.rebuild();
    control.redraw();
}
