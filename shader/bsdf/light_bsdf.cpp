/*
 * Sets up an emitting closure, answers queries about its colour, sides and transparency, and files
 * its emission. init must run first, because it fixes the colour and side bits that the other
 * methods read. traceForward stores the result in the context and passes the emission to
 * addEmission, which picks destinations from the ray flags, the kind and the renderer's index
 * table. With channel data present nearly all values go to render channels; otherwise
 * accumulateLighting adds them to the context's lighting results, where writtenChannelMask tells
 * which entries hold valid numbers.
 */
#include "shader/bsdf/light_bsdf.h"

#include "core/plugin_base.h"
#include "core/ray_channel_data.h"
#include "platform/kova/render/renderer.h"
#include "platform/kova/render/shade_data.h"
#include "platform/kova/render/thread_data.h"
#include "shader/bsdf/bsdf_output.h"
#include "shader/bsdf/glossy_common.h"

namespace KUtils {

using namespace glossy;

namespace {

// Also part of kCameraSideMask, so a ray with this bit files entry 0 and then the reflected-ray
// group as well.
constexpr uint64_t kRayBit18 = 0x40000;
constexpr uint64_t kRayOpaqueLights = 0x1000000;
// Bits 1, 4, 18 and 35. A ray with none of them files b and c in addEmission; a single one of them
// switches to the other group.
constexpr uint64_t kCameraSideMask = 0x800040012ull;
// The top four bits give the label class (1, 2 or 3) and lower bits are OR-ed in to tell labels of
// a class apart: a light's label is 0x1000000000000800.
constexpr uint64_t kLabelLight = 0x1000000000000000ull;
constexpr uint64_t kLabelLightSelect = 0x2000000000000000ull;
constexpr uint64_t kLabelThird = 0x3000000000000001ull;
constexpr int kEmittedChannel = 104;

void writeColourChannel(KovaContext& ctx, int channel, const Color& v) {
    const float f[3] = {v.r, v.g, v.b};
    static_cast<RayChannelData*>(ctx.channelData)->setChannel(channel, f);
}

void writeLayoutSlot(KovaContext& ctx, int slot, const Color& v) {
    const float f[3] = {v.r, v.g, v.b};
    // The slot is a position in the channel layout, not a channel number as in writeColourChannel.
    // The cast passes the float bits on without converting them to integers.
    static_cast<RayChannelData*>(ctx.channelData)
        ->setIntChannel(slot, reinterpret_cast<const int*>(f));
}

// The light-select index of the context's hit light, 0 without one.
int hitLightSelect(const KovaContext& ctx) {
    if (!ctx.hitLight) {
        return 0;
    }
    // The cast yields null both for a missing interface and for one of another type, and either
    // case falls back to index 0.
    auto* data =
        dynamic_cast<DefaultKovaShadeData*>(ctx.hitLight->getInterface(kDefaultShadeDataId));
    return data ? data->getLightSelectIndex(ctx) : 0;
}

// Runs each element's automaton from the state the context holds for it and files e where the walk
// ends in an accepting state. The element and its state share the index k, so ctx.lightPathStates
// must be non-null and as long as settings.lightPaths. The context's states are only read, never
// advanced.
void lightPaths(KovaContext& ctx, int kind, const Color& e, bool channels) {
    const RenderSettings& s = ctx.renderer->settings;
    // The hit light is queried at most once per call, and only when an enabled element wants the
    // light-select label.
    bool asked = false;
    int select = 0;
    for (size_t k = 0; k < s.lightPaths.size(); ++k) {
        const LightPathElement& el = s.lightPaths[k];
        if (!(el.channelMask & ctx.enabledChannelMask)) {
            continue;
        }
        uint64_t labels[3];
        int count = 0;
        labels[count++] = kLabelLight | (kind == kEmissionKindLight ? 1ull << 11 : 1ull << 12);
        if (el.lightSelectLabel) {
            if (kind == kEmissionKindLight && !asked) {
                select = hitLightSelect(ctx);
                asked = true;
            }
            const int sel = kind == kEmissionKindLight ? select : 0;
            // Index 3 gives 0x2000000000000008. An index outside 0 .. 63 leaves the bare class
            // bits, which also keeps the shift within the width of the type.
            labels[count++] =
                kLabelLightSelect | (sel >= 0 && sel < 64 ? uint64_t(1) << sel : uint64_t(0));
        }
        if (el.thirdLabel) {
            labels[count++] = kLabelThird;
        }
        const LightPathState* state = ctx.lightPathStates[k];
        // Label order matters: kind, then light select, then the third label. A missing transition
        // gives null, which ends the walk and counts as rejection.
        for (int i = 0; i < count && state; ++i) {
            state = state->step(labels[i]);
        }
        if (!state || !state->accepting) {
            continue;
        }
        if (channels) {
            writeLayoutSlot(ctx, el.channelLayoutIndex, e);
        } else if (el.lightingResultsIndex <= 63) {
            accumulateLighting(ctx, el.lightingResultsIndex, e);
        }
    }
}

} // namespace

// The first write to an entry stores and later ones add, so clearing writtenChannelMask is enough
// to restart an accumulation without zeroing the array. For example, -1 stored with a multiplier
// of 1, followed by 1 with a multiplier of 2, leaves 1.
void accumulateLighting(KovaContext& ctx, int i, const Color& v) {
    if (i < 0 || i >= 64 || !(ctx.enabledChannelMask & (uint64_t(1) << i))) {
        return;
    }
    const Color w = mul(v, ctx.lightSelectMult);
    const uint64_t bit = uint64_t(1) << i;
    if (!(ctx.writtenChannelMask & bit)) {
        if (!ctx.lightingResults) {
            // Without an allocator the value is dropped and the written bit stays clear, so no
            // reader takes the entry for valid.
            if (!ctx.lightAllocator) {
                return;
            }
            ctx.lightingResults = ctx.lightAllocator->newLightingResults();
        }
        // Entries are four floats apart and three are written: index 5 uses floats 20 to 22.
        float* slot = ctx.lightingResults + 4 * i;
        slot[0] = w.r;
        slot[1] = w.g;
        slot[2] = w.b;
        ctx.writtenChannelMask |= bit;
        return;
    }
    float* slot = ctx.lightingResults + 4 * i;
    slot[0] += w.r;
    slot[1] += w.g;
    slot[2] += w.b;
}

void addEmission(KovaContext& ctx, int kind, const Color& e, const Color& b, const Color& c) {
    // The test is on the sum, so (1, -1, 0) files nothing, not even b and c, while (-1, 2, 0) goes
    // on.
    if (e.r + e.g + e.b == 0.0f || !ctx.renderer) {
        return;
    }
    const RenderSettings& s = ctx.renderer->settings;
    const int* index = s.emissionIndex;
    const bool channels = ctx.channelData != nullptr;
    if (ctx.rayFlags & kRayBit18) {
        // This entry goes to the lighting results even when channel data is present; a negative
        // index is rejected by accumulateLighting.
        accumulateLighting(ctx, index[0], e);
    }
    if (!(ctx.rayFlags & kCameraSideMask)) {
        if (index[2] >= 0) {
            channels ? writeColourChannel(ctx, 107, b) : accumulateLighting(ctx, index[2], b);
        }
        if (index[3] >= 0) {
            channels ? writeColourChannel(ctx, 106, c) : accumulateLighting(ctx, index[3], c);
        }
    } else {
        // The two tables run in parallel: emission entries 5, 1 and 4 correspond to channels 133,
        // 108 and 102.
        const int order[3] = {5, 1, 4};
        const int channel[3] = {133, 108, 102};
        for (int k = 0; k < 3; ++k) {
            const int i = index[order[k]];
            if (i < 0) {
                continue;
            }
            if (channels) {
                writeColourChannel(ctx, channel[k], e);
            } else {
                accumulateLighting(ctx, i, e);
                // Marked whether or not accumulateLighting took the value, so a disabled entry 14
                // still sets bit 14. The modulo keeps the shift in range.
                ctx.emissionChannelMask |= uint64_t(1) << (i % 64);
            }
        }
    }
    // Kinds other than these two have no entry of their own and follow no light paths.
    const int own =
        kind == kEmissionKindOther ? index[6] : (kind == kEmissionKindLight ? index[7] : -1);
    if (own >= 0) {
        if (channels) {
            writeLayoutSlot(ctx, ctx.renderer->getRemappedLightSelectIndex(own), e);
        } else {
            accumulateLighting(ctx, own, e);
        }
    }
    if ((kind == kEmissionKindLight || kind == kEmissionKindOther) && ctx.lightPathStates) {
        lightPaths(ctx, kind, e, channels);
    }
}

// --- LightBSDF

void LightBSDF::init(const KovaContext& ctx, const Color& colour, const Color& t, int doubleSided,
                     int emitBack, int visible) {
    const bool suppressed = visible == 0 && (ctx.rayFlags & kRayGI);
    color = suppressed ? Color() : colour;
    if (ctx.renderer) {
        auto* record = static_cast<EmissionSettings*>(
            ctx.renderer->settings.getInterface(EmissionSettings::kId));
        if (record && record->suppressEmission != 0) {
            color = Color();
        }
    }
    // Kept even when the colour was blacked out above, so a suppressed light still attenuates what
    // lies behind it.
    transparency = t;
    // A flipped normal swaps the meaning of backSide: flipped and on the back counts as front.
    const bool back = ctx.normalFlipped ? !ctx.backSide : ctx.backSide;
    lightFlags =
        (doubleSided ? kDoubleSided : 0) | (back ? kSetUpOnBack : 0) | (emitBack ? kEmitBack : 0);
}

Color LightBSDF::getDiffuseColor(Color& w) {
    // Nothing is reflected, so the weight carries on only the share that passes through.
    w = mul(w, transparency);
    return Color();
}

Color LightBSDF::eval(const KovaContext&, const Vector&, Color& lightColor,
                      Color& unscaledLightColor, float, int) {
    lightColor = mul(lightColor, transparency);
    unscaledLightColor = mul(unscaledLightColor, transparency);
    return Color();
}

Color LightBSDF::getTransparency(const KovaContext& ctx) {
    // Affects this query alone; eval and traceForward keep using the stored transparency.
    return (ctx.rayFlags & kRayOpaqueLights) ? Color() : transparency;
}

Color LightBSDF::getSelfIllumination(const KovaContext&) {
    // kEmitBack plays no part here, unlike in traceForward.
    return (lightFlags & kSetUpOnBack) && !(lightFlags & kDoubleSided) ? Color() : color;
}

BRDFSampler* LightBSDF::getBRDF(int side) {
    const bool back = (lightFlags & kSetUpOnBack) != 0;
    if (lightFlags & kDoubleSided) {
        // Set up on the front it answers side 0; set up on the back it answers the non-zero sides
        // instead.
        return (side == 0) != back ? this : nullptr;
    }
    return side == 1 ? nullptr : this;
}

void LightBSDF::traceForward(KovaContext& ctx, bool) {
    // Black only for kSetUpOnBack without kEmitBack; the double-sided bit is not consulted.
    const Color e = (lightFlags & (kSetUpOnBack | kEmitBack)) == kSetUpOnBack ? Color() : color;
    ctx.resultColor = e;
    ctx.resultTransparency = transparency;
    ctx.resultOpacity = oneMinus(transparency);
    ctx.resultAlphaTransparency = (transparency.r + transparency.g + transparency.b) / 3.0f;
    // b and c are black here, so a camera ray files black under those two entries.
    addEmission(ctx, kEmissionKindLight, e, Color(), Color());
    if (ctx.channelData) {
        // Written outside addEmission, which returns early for black, so the channel receives
        // black emission too.
        writeColourChannel(ctx, kEmittedChannel, ctx.resultColor);
        const Color& t = transparency;
        writeNormalChannel(ctx, ctx.shadingNormal, 1.0f - (t.r + t.g + t.b) * 0.33333334f);
    }
}

} // namespace KUtils
