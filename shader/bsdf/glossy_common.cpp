/*
 * Supplies the steps that glossy reflections share, from the decision to reflect through to the
 * finished colour. The depth and no-reflection rules gate the work, the spawn helpers set flags
 * and aim the ray, and the tracing and dimming steps turn its result into light added to the
 * context. One colour pointer runs through the spawn: it starts white, is multiplied by the
 * coverage alpha and is then scaled by the dimming factor. Channel output is optional, so lighting
 * still reaches the result without a channel store.
 */
#include "shader/bsdf/glossy_common.h"

#include "core/ray_channel_data.h"
#include "platform/kova/render/renderer.h"
#include "shader/bsdf/bsdf_output.h"

#include <cmath>

namespace KUtils::glossy {

namespace {

constexpr int kChannelAlbedo = 101;
constexpr int kChannelLit = 108;
constexpr int kChannelRawLight = 110;
constexpr int kChannelLitCopy = 129;
constexpr int kChannelRawLightCopy = 130;
constexpr int kChannelReflectionGlossiness = 135;
constexpr int kChannelHighlightGlossiness = 136;
constexpr int kChannelReflectionFilter = 139;
constexpr uint32_t kChannelFlagNoLit = 0x4;

// A store without a layout counts as no store, so callers need to test only one pointer.
RayChannelData* channelStore(const KovaContext& ctx) {
    auto* store = static_cast<RayChannelData*>(ctx.channelData);
    return store && store->layout ? store : nullptr;
}

} // namespace

float finiteOr(float v, float fallback) {
    return std::isfinite(v) ? v : fallback;
}

float powerHeuristic(float v, float p) {
    // Written as a negated test so that NaN also gives full weight, along with zero and negative
    // values.
    if (!(v > 0.0f)) {
        return 1.0f;
    }
    // Dividing before squaring means an overflow ends as weight 0 rather than infinity over
    // infinity. With v = 2 and p = 1 the weight is 1 / (1 + 4) = 0.2.
    const float r = v / p;
    return 1.0f / (1.0f + r * r);
}

float softFactor(float cosL, float soften) {
    // With soften 0.2, a cosine of 0.05 gives 0.25 and a negative one gives 0; the factor reaches
    // 1 at the threshold, so there is no step.
    if (soften > 0.0f && cosL < soften) {
        return (cosL > 0.0f ? cosL : 0.0f) / soften;
    }
    return 1.0f;
}

void isotropicFrame(const Vector& n, Vector& u, Vector& v) {
    const float xz = n.x * n.x + n.z * n.z, xy = n.x * n.x + n.y * n.y;
    // Taking the longer projection keeps the divisor away from zero for any unit normal. For n =
    // (0, 0, 1), xz is 1 and xy is 0, giving u = (-1, 0, 0) and v = (0, -1, 0).
    if (xz > xy) {
        u = Vector(-n.z, 0, n.x) * (1.0f / std::sqrt(xz));
    } else if (xy > 0.0f) {
        u = Vector(n.y, -n.x, 0) * (1.0f / std::sqrt(xy));
    } else {
        u = Vector(1, 0, 0); // a zero normal: any axis, nothing divided by zero
    }
    v = cross(n, u);
}

Vector mirrorDirection(const Vector& view, const Vector& normal, const Vector& geomNormal) {
    const Vector r = reflect(view, normal);
    // The view vector points into the surface, so a valid reflection has the opposite sign against
    // the geometric normal. A product above zero means the shading normal sent the ray through the
    // surface; exactly zero keeps r.
    if (dot(view, geomNormal) * dot(r, geomNormal) > -0.0f) {
        return reflect(view, geomNormal);
    }
    return r;
}

int resolveMaxDepth(const KovaContext& ctx, int maxDepth) {
    const RenderSettings* s = ctx.renderer ? &ctx.renderer->settings : nullptr;
    // Without a renderer a depth of -1 is returned unchanged, and noReflectionRule then refuses
    // every ray depth from 0 up.
    if (s && (maxDepth == -1 || s->depthOverride)) {
        return s->overrideDepth();
    }
    return maxDepth;
}

bool noReflectionRule(const KovaContext& ctx, int maxDepth, bool backSideBlocked) {
    const RenderSettings* s = ctx.renderer ? &ctx.renderer->settings : nullptr;
    if (s && !s->traceReflectRefract) {
        return true;
    }
    // With no renderer there is no setting to lift the rule, so GI rays get no reflection.
    if ((ctx.rayFlags & kRayGI) && !(s && s->keepGlossyOnFlag4Rays)) {
        return true;
    }
    // The limit is exclusive: with maxDepth 5, a ray at depth 4 still reflects and one at depth 5
    // does not.
    return ctx.rayDepth >= maxDepth || (ctx.backSide && backSideBlocked);
}

void colourAndTransparency(const Color& colour, const Color& transparencyIn, Color& color,
                           Color& transparency, bool threeChannel, const KovaContext& ctx) {
    transparency = clamp01(transparencyIn);
    if (threeChannel) {
        adjustTransparency3f(ctx, transparency);
    } else {
        float t = mean(transparency);
        adjustTransparency(ctx, t);
    }
    // Computed after the transparency step so that it uses the final value: colour 0.8 at
    // transparency 0.25 leaves 0.6.
    color = clamp01(mul(colour, oneMinus(transparency)));
}

uint64_t reflectionRayFlags(KovaContext& ctx, int spawnFlagMode, Color*& channelValue) {
    // When there is no store, channelValue keeps what the caller passed in and still decides the
    // flags below, so it must arrive initialised, normally to null.
    if (RayChannelData* store = channelStore(ctx)) {
        channelValue = static_cast<Color*>(store->getChannelPtr(kChannelReflectionFilter));
        if (channelValue) {
            *channelValue = {1, 1, 1};
        }
    }
    // The two values differ only in bit 0x8000, which is set when there is no filter value to
    // track.
    uint64_t flags = channelValue ? 0x1002 : 0x9002;
    if (spawnFlagMode) {
        // Mode 2 adds the bit at any GI depth, other nonzero modes only from depth 1 on.
        if (spawnFlagMode == 2 || ctx.giDepth >= 1) {
            flags |= 0x10;
        }
        if (!(ctx.renderer && ctx.renderer->settings.keepGlossyOnFlag4Rays)) {
            flags |= 0x200;
        }
    }
    return flags;
}

void aimSpawn(const KovaContext& ctx, KovaContext& s, const Vector& dir, float maxDist) {
    KovaContext::setReflectDerivs(ctx, s, dir, KovaContext::kDerivsSampled, 1e18f);
    s.rayDir = s.secondDir = dir;
    s.origin = ctx.hitPoint;
    s.minDist = 0.0f;
    s.maxDist = s.tMax = maxDist;
    s.hit = ctx.hit;
}

Color coverage(const KovaContext& ctx, const Color& alpha, const Color& transparency,
               int inheritMode, Color* channelValue) {
    // Continues the product that reflectionRayFlags started at white, whichever result is returned
    // below.
    if (channelValue) {
        *channelValue = mul(*channelValue, alpha);
    }
    // Alpha itself is the answer only for a nonzero mode at GI depth 0 with none of these ray
    // flags; otherwise coverage comes from the transparency.
    if (inheritMode && ctx.giDepth == 0 && !(ctx.rayFlags & 0x41030)) {
        return alpha;
    }
    return oneMinus(transparency);
}

void lightMovedDiffuse(KovaContext& ctx, BRDFSampler& brdf, const Color& diffuseColor,
                       const Color& transparency) {
    const Color& w = ctx.rayWeight;
    // A ray whose weight is practically zero cannot contribute visibly, so the costly light loop
    // is skipped.
    if (w.r + w.g + w.b < 1e-6f || !ctx.renderer || !ctx.renderer->lightIntegrator) {
        return;
    }
    const Color e = ctx.renderer->lightIntegrator->computeLighting(ctx, brdf);
    const Color lit = mul(e, diffuseColor);
    ctx.resultColor = plus(ctx.resultColor, lit);
    accumulateLightSelect(ctx, diffuseColor);
    RayChannelData* store = channelStore(ctx);
    // The light is already in the result at this point; only the channel writes are skipped.
    if (!store || ((ctx.surfaceKind & 3) == 2 && ctx.backSide)) {
        return;
    }
    // Raw light is weighted by opacity instead of the diffuse colour. Light 2 with diffuse 0.3 and
    // transparency 0.5 gives raw 1 but lit 0.6.
    const Color r = mul(e, oneMinus(transparency));
    const float raw[3] = {r.r, r.g, r.b};
    const float litv[3] = {lit.r, lit.g, lit.b};
    const float albedo[3] = {diffuseColor.r, diffuseColor.g, diffuseColor.b};
    store->setChannel(kChannelRawLight, raw);
    store->setChannel(kChannelRawLightCopy, raw);
    if (!(ctx.renderer->channelFlags & kChannelFlagNoLit)) {
        store->setChannel(kChannelLit, litv);
    }
    store->setChannel(kChannelLitCopy, litv);
    store->setChannel(kChannelAlbedo, albedo);
}

void writeGlossyChannels(KovaContext& ctx, const Vector& normal, const Color& transparency,
                         float reflectionGlossiness, float highlightGlossiness) {
    RayChannelData* store = channelStore(ctx);
    if (!store) {
        return;
    }
    writeNormalChannel(ctx, normal,
                       1.0f - (transparency.r + transparency.g + transparency.b) / 3.0f);
    // Three floats whatever the channel's type: a one-float channel reads the first.
    const float rg[3] = {reflectionGlossiness, reflectionGlossiness, reflectionGlossiness};
    const float hg[3] = {highlightGlossiness, highlightGlossiness, highlightGlossiness};
    store->setChannel(kChannelReflectionGlossiness, rg);
    store->setChannel(kChannelHighlightGlossiness, hg);
}

void traceReflection(KovaContext& ctx, BRDFSampler& brdf, bool traceDiffuse) {
    if (brdf.getSampleCount(ctx) > 0) {
        // The qualified call bypasses any override in the BRDF's own class, so an override that
        // forwards here does not call itself again.
        brdf.BRDFSampler::traceForward(ctx, traceDiffuse);
        return;
    }
    int id = 0;
    KovaContext* nc = brdf.getNewContext(ctx, id, kDrawOwn);
    if (!nc) {
        return;
    }
    nc->sampleSequenceIndex = 3;
    const float w = brdf.setupContext(ctx, *nc, ctx.getDMCParam(3), kDrawOwn);
    // A rejected draw skips the trace but still falls through to the release at the end, which
    // every acquired context must reach.
    if (std::isfinite(w) && w > 0.0f && nc->sampleDensity > 0.0f) {
        nc->trace();
        const Color traced = mul(nc->resultColor, nc->spawnWeight);
        // Summing the channels lets one test catch NaN or infinity in any of them before it can
        // spoil the accumulated result.
        if (std::isfinite(traced.r + traced.g + traced.b)) {
            ctx.parts.reflection = scale(brdf.getDimmedColor(ctx, traced), w);
            ctx.resultColor = plus(ctx.resultColor, ctx.parts.reflection);
        }
    }
    ctx.releaseContext(nc);
}

Color dimmedColor(const KovaContext&, const KovaContext* spawned, const Color& traced, int dimOn,
                  float dimDistance, float dimFalloff, Color* channelValue) {
    if (!dimOn || !spawned || !spawned->hasHit) {
        return traced;
    }
    const float x = dimDistance * dimFalloff;
    // The fade covers the last x units before dimDistance. The first test also rejects NaN and
    // prevents a division by zero when the falloff is 0.
    if (!(x > 1e-6f) || !(dimDistance - x < spawned->hitDist)) {
        return traced;
    }
    // With distance 10 and falloff 0.2, x is 2, so a hit at 9 gives k = 0.5. A hit beyond
    // dimDistance would make k negative, which is why prepareSpawn limits the ray to that
    // distance.
    const float k = (dimDistance - spawned->hitDist) / x;
    if (channelValue) {
        *channelValue = scale(*channelValue, k);
    }
    return plus(scale(mul(spawned->spawnWeight, spawned->resultColor), 1.0f - k), scale(traced, k));
}

} // namespace KUtils::glossy
