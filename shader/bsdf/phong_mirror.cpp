/*
 * Implements two reflecting layers, a cosine-power lobe about the mirror direction and an exact
 * mirror. init comes first: it settles the colours, the corrected normal and noReflection, which
 * the later calls read. For traced light, getNewContext creates a child ray context, then
 * setupContext aims it and returns 1, or 0 for a diffuse draw. For direct light, eval returns the
 * layer's response and updates the light handed onward. traceForward gives the layer to the shared
 * glossy helpers, or writes the depth-limit colour once the ray is too deep.
 */
#include "shader/bsdf/phong_mirror.h"

#include "platform/kova/render/renderer.h"
#include "shader/bsdf/bsdf_output.h"
#include "shader/bsdf/shading_normal.h"

#include <algorithm>
#include <cmath>

namespace KUtils {

using namespace glossy;

namespace {

constexpr float kTwoPi = 6.28318530718f;
// Largest int whose square fits in 32 signed bits: 46340^2 = 2147395600, while 46341^2 exceeds
// 2147483647.
constexpr int kMaxSubdivs = 46340;

// The Blinn rule: -1 above 0.9999.
float blinnExponent(float g) {
    // The negative result marks an exact mirror, which callers recognise by its sign. Stopping
    // here also keeps r from reaching zero in the division below.
    if (g > 0.9999f) {
        return -1.0f;
    }
    const float r = 1.0f - g;
    // This is (1 - g)^-3.5 - 1: g = 0 gives 0, the widest lobe, and g = 0.5 gives about 10.3.
    return 1.0f / (std::sqrt(r) * r * r * r) - 1.0f;
}

} // namespace

// --- Phong

void PhongBSDF::init(KovaContext& ctx, const GlossyLayerArgs& a) {
    highlightGlossiness = finiteOr(a.highlightGlossiness, 0.0f);
    reflectionGlossiness = finiteOr(a.reflectionGlossiness, 0.0f);
    colourAndTransparency(a.colour, a.transparency, color, transparency, false, ctx);
    // Must follow colourAndTransparency, whose transparency it replaces in these two modes.
    if (a.traceMode == 0 || a.traceMode == 2) {
        transparency = {1, 1, 1};
    }
    diffuseColor = Color();
    movedToDiffuse = adjustReflectColorForGI(ctx, color, diffuseColor);
    // Light MIS matters here just for the part moved to diffuse, so it stays 0 when nothing moved
    // or there is no integrator to ask.
    useLightMIS = movedToDiffuse && ctx.renderer && ctx.renderer->lightIntegrator &&
                          ctx.renderer->lightIntegrator->useLightMIS(ctx)
                      ? 1
                      : 0;
    backSideAtSetup = ctx.backSide ? 1 : 0;
    doubleSided = a.doubleSided;
    samplerId = a.samplerId;
    spawnFlagMode = a.spawnFlagMode;
    softenEdge = a.softenEdge;
    cutoff = a.cutoff;
    traceReflections = a.traceMode;
    // Clamped before squaring so the product cannot overflow. The sign drops out: -8 and 8 both
    // give 64 samples.
    const int subdivs = std::clamp(a.subdivs, -kMaxSubdivs, kMaxSubdivs);
    sampleCount = subdivs * subdivs;
    inheritMode = a.inheritMode;
    // Resolved before noReflectionRule, which takes the final depth limit.
    maxDepth = resolveMaxDepth(ctx, a.maxDepth);
    noReflection = noReflectionRule(ctx, maxDepth, a.backSideBlocked != 0) ? 1 : 0;
    normal = correctShadingNormal(ctx, ctx.shadingNormal, ctx.baseNormal);
    geomNormal = ctx.geomNormal;
    // The flip comes after correctShadingNormal, which handles the back side itself and returns
    // the normal in the surface's own orientation. Flipping earlier would apply the back-side
    // negation twice.
    if (ctx.backSide) {
        normal = -normal;
        geomNormal = -geomNormal;
    }
    // When this is skipped, the exponents and reflectDir keep their former values, so noReflection
    // has to be tested before they are trusted.
    if (!noReflection) {
        highlightParam = blinnExponent(highlightGlossiness);
        reflectionParam = blinnExponent(reflectionGlossiness);
        reflectDir = mirrorDirection(ctx.rayDir, normal, geomNormal);
    }
    if (a.dimming) {
        dimOn = 1;
        dimDistance = a.dimming->distance;
        dimFalloff = a.dimming->falloff;
    } else {
        dimOn = 0;
    }
    spawned = nullptr;
    depthLimitColor = a.depthLimitColor;
    elementSink = a.elementIndex >= 0 && ctx.renderer ? ctx.renderer->getElementSink(a.elementIndex)
                                                      : nullptr;
    channelValue = nullptr;
}

Color PhongBSDF::getDiffuseColor(Color& w) {
    return glossyDiffuseColor(*this, w);
}

Color PhongBSDF::getLightMult(Color& w) {
    return glossyLightMult(*this, w);
}

Color PhongBSDF::eval(const KovaContext& ctx, const Vector& l, Color& lightColor,
                      Color& unscaledLightColor, float p, int flags) {
    Color result;
    const float n = highlightParam;
    // A negative exponent means an exact mirror, which has no lobe to evaluate against a light.
    // Exponent 0 is still a valid, very wide lobe.
    if (!noReflection && n >= 0.0f && (flags & kEvalHighlight) && !(ctx.rayFlags & kRay0x200)) {
        // The factor n + 1 holds the hemisphere integral at 2 pi for the exponents let in here.
        // With n = 3 and a cosine of 0.5, v = 0.125 * 4 = 0.5.
        float v = std::pow(std::max(dot(l, reflectDir), 0.0f), n) * (n + 1.0f);
        v = finiteOr(v, 0.0f) * softFactor(dot(l, normal), softenEdge);
        result = scale(mul(color, lightColor), powerHeuristic(v, p) * v * 0.5f);
    }
    addMovedDiffuse(*this, l, lightColor, p, flags, result);
    // Runs last because it takes the light by reference, and both terms above need the incoming
    // colour.
    passLight(*this, lightColor, unscaledLightColor);
    return result;
}

int PhongBSDF::getSampleCount(const KovaContext& ctx) {
    return glossySampleCount(*this, ctx);
}

Color PhongBSDF::getDimmedColor(const KovaContext& ctx, const Color& traced) {
    // A positive exponent returns the traced colour as it is; 0 and the mirror mark -1 go on to
    // dimmedColor.
    if (reflectionParam > 0.0f) {
        return traced;
    }
    return dimmedColor(ctx, spawned, traced, dimOn, dimDistance, dimFalloff, channelValue);
}

Color PhongBSDF::getCoverage(const KovaContext& ctx, const Color& alpha) {
    return coverage(ctx, alpha, transparency, inheritMode, channelValue);
}

KovaContext* PhongBSDF::getNewContext(KovaContext& ctx, int& id, int kind) {
    if (!spawnsReflection(*this, ctx, kind)) {
        return nullptr;
    }
    const uint64_t flags = reflectionRayFlags(ctx, spawnFlagMode, channelValue);
    spawned = ctx.newSpawnContext(3, color, flags, reflectDir, -1);
    // A refused spawn leaves the frame and accumulation as they were, and the caller gets null.
    if (!spawned) {
        return nullptr;
    }
    // setupContext builds its glossy draws on this frame, so a glossy draw needs this call first.
    isotropicFrame(reflectDir, frameU, frameV);
    frameN = reflectDir;
    accumulation = Vector();
    prepareSpawn(*this, ctx, *spawned, ctx.geomNormal, id);
    return spawned;
}

float PhongBSDF::setupContext(const KovaContext& ctx, KovaContext& s, float u, int kind) {
    if (kind == kDrawDiffuse) {
        return 0.0f;
    }
    // An exact mirror has one direction, so u is ignored and a huge density stands for the
    // infinitely narrow lobe.
    if (reflectionParam < 0.0f) {
        const Vector r = mirrorDirection(ctx.rayDir, normal, ctx.geomNormal);
        aimSpawn(ctx, s, r, dimOn ? dimDistance : 1e18f);
        s.sampleDensity = 1e18f;
        return 1.0f;
    }
    const float n = reflectionParam;
    // Inverts the cumulative distribution of the cosine-power lobe; u = 1 lands on the axis. With
    // n = 3 and u = 0.0625, cosT = 0.5.
    const float cosT = std::pow(u, 1.0f / (n + 1.0f));
    const float sinT = std::sqrt(std::max(0.0f, 1.0f - cosT * cosT));
    const float phi = kTwoPi * s.getDMCParam(1);
    // Equals cosT^n * (n + 1), the same lobe value eval computes. For n = 3 and u = 0.0625 it is
    // 0.125 * 4 = 0.5.
    s.sampleDensity = finiteOr(std::pow(u, n / (n + 1.0f)) * (n + 1.0f), 1e18f);
    Vector l = safeNormalise(frameU * (std::cos(phi) * sinT) + frameV * (std::sin(phi) * sinT) +
                             frameN * cosT);
    // Below a normal: the half turn about the mirror direction, not a lost draw.
    const Vector& r = reflectDir;
    if (dot(l, normal) < 0.0f) {
        // The half turn keeps the angle to r, so the sampleDensity set above still fits the
        // direction.
        l = r * (2.0f * dot(l, r)) - l;
    }
    if (dot(l, geomNormal) < 0.0f) {
        l = r * (2.0f * dot(l, r)) - l;
    }
    KovaContext::setReflectDerivs(ctx, s, l, KovaContext::kDerivsSampled, 1e18f);
    s.rayDir = s.secondDir = l;
    s.origin = ctx.hitPoint;
    s.hit = ctx.hit;
    dimDrawnRange(*this, s);
    return 1.0f;
}

void PhongBSDF::traceForward(KovaContext& ctx, bool traceDiffuse) {
    // Checked before any child is spawned. With tracing off, the depth limit is not applied and
    // the normal path runs.
    if (traceReflections && ctx.rayDepth >= maxDepth) {
        writeTracedResult(ctx, *this, depthLimitColor, color);
        return;
    }
    traceReflection(ctx, *this, traceDiffuse);
    if (channelValue) {
        *channelValue = mul(*channelValue, color);
    }
    if (traceDiffuse && movedToDiffuse) {
        lightMovedDiffuse(ctx, *this, diffuseColor, transparency);
    }
    writeGlossyChannels(ctx, normal, transparency, reflectionGlossiness, highlightGlossiness);
}

BRDFSampler* PhongBSDF::getBRDF(int side) {
    return hasSide(side, doubleSided, backSideAtSetup) ? this : nullptr;
}

// --- Mirror

void MirrorBRDF::init(KovaContext& ctx, const GlossyLayerArgs& a) {
    colourAndTransparency(a.colour, a.transparency, color, transparency, false, ctx);
    if (a.traceMode == 0) {
        transparency = {1, 1, 1};
    }
    backSideAtSetup = ctx.backSide ? 1 : 0;
    doubleSided = a.doubleSided;
    traceReflections = a.traceMode;
    maxDepth = resolveMaxDepth(ctx, a.maxDepth);
    // The negated comparison also suppresses the reflection when the weight is NaN. With a cutoff
    // of 0.001, grey weight 0.01 and grey colour 0.05 give 0.0005, so no ray is spawned.
    noReflection = noReflectionRule(ctx, maxDepth, a.backSideBlocked != 0) ||
                           !(mean(mul(ctx.rayWeight, color)) > a.cutoff)
                       ? 1
                       : 0;
    normal = correctShadingNormal(ctx, ctx.shadingNormal, ctx.baseNormal);
    // Needs noReflection settled first. A blocked back side then lets light through in full
    // instead of filtering it.
    if (noReflection && ctx.backSide && a.backSideBlocked) {
        transparency = {1, 1, 1};
    }
    if (a.dimming) {
        dimOn = 1;
        dimDistance = a.dimming->distance;
        dimFalloff = a.dimming->falloff;
    } else {
        dimOn = 0;
    }
    spawned = nullptr;
    depthLimitColor = a.depthLimitColor;
    inheritMode = a.inheritMode;
}

Color MirrorBRDF::getDiffuseColor(Color& w) {
    // A mirror has no diffuse part; it just filters the weight for what lies behind it.
    w = mul(w, transparency);
    return Color();
}

Color MirrorBRDF::eval(const KovaContext&, const Vector&, Color& lightColor,
                       Color& unscaledLightColor, float, int) {
    // Light arriving from a given direction gets no response, as the mirror shows its surroundings
    // by tracing alone. The light goes on filtered: 0.8 through transparency 0.25 leaves 0.2.
    lightColor = mul(lightColor, transparency);
    unscaledLightColor = mul(unscaledLightColor, transparency);
    return Color();
}

Color MirrorBRDF::getDimmedColor(const KovaContext& ctx, const Color& traced) {
    return dimmedColor(ctx, spawned, traced, dimOn, dimDistance, dimFalloff, nullptr);
}

Color MirrorBRDF::getCoverage(const KovaContext& ctx, const Color& alpha) {
    return coverage(ctx, alpha, transparency, inheritMode, nullptr);
}

KovaContext* MirrorBRDF::getNewContext(KovaContext& ctx, int&, int kind) {
    if (kind == kDrawDiffuse || !traceReflections || noReflection) {
        return nullptr;
    }
    // The direction given here is just the reversed view; setupContext works out the mirror
    // direction.
    spawned = ctx.newSpawnContext(1, color, 0x8002, -ctx.rayDir, -1);
    if (spawned && inheritMode == 2) {
        spawned->inheritedState |= ctx.inheritedState & 1u;
    }
    return spawned;
}

float MirrorBRDF::setupContext(const KovaContext& ctx, KovaContext& s, float, int kind) {
    if (kind == kDrawDiffuse) {
        return 0.0f;
    }
    const Vector r = mirrorDirection(ctx.rayDir, normal, ctx.geomNormal);
    // Without dimming, 1e18 serves as a practically unlimited range.
    aimSpawn(ctx, s, r, dimOn ? dimDistance : 1e18f);
    return 1.0f;
}

void MirrorBRDF::traceForward(KovaContext& ctx, bool traceDiffuse) {
    if (traceReflections && ctx.rayDepth >= maxDepth) {
        writeTracedResult(ctx, *this, depthLimitColor, color);
        return;
    }
    traceReflection(ctx, *this, traceDiffuse);
    const Color& t = transparency;
    // The normal counts by how opaque the layer is: a grey transparency of 0.25 gives weight 0.75.
    writeNormalChannel(ctx, normal, 1.0f - (t.r + t.g + t.b) / 3.0f);
}

BRDFSampler* MirrorBRDF::getBRDF(int side) {
    return hasSide(side, doubleSided, backSideAtSetup) ? this : nullptr;
}

} // namespace KUtils
