// What the glossy reflections (the Blinn family, Phong, the mirror) share: colour arithmetic
// that keeps NaN out of clamps, the set-up's colour and transparency steps, the depth and
// no-reflection rules, the soft edge, the power heuristic, the spawned reflection's gates and
// aim, and the moved diffuse part's lighting.
#pragma once

#include "platform/kova/render/bsdf.h"
#include "platform/kova/render/kova_context.h"

#include <algorithm>
#include <cmath>

namespace KUtils {

// A reflection-dimming record: the distance over which traced reflections fade out.
struct ReflectionDimming {
    float distance = 0.0f;
    float falloff = 0.0f;
};

namespace glossy {

// NaN counts as the lower bound.
inline float clampf(float v, float lo, float hi) {
    return v >= lo ? (v <= hi ? v : hi) : lo;
}
inline Color clamp01(const Color& c) {
    return {clampf(c.r, 0, 1), clampf(c.g, 0, 1), clampf(c.b, 0, 1)};
}
inline Color mul(const Color& a, const Color& b) {
    return {a.r * b.r, a.g * b.g, a.b * b.b};
}
inline Color scale(const Color& a, float s) {
    return {a.r * s, a.g * s, a.b * s};
}
inline Color plus(const Color& a, const Color& b) {
    return {a.r + b.r, a.g + b.g, a.b + b.b};
}
inline Color oneMinus(const Color& t) {
    return {t.r < 1.0f ? 1.0f - t.r : 0.0f, t.g < 1.0f ? 1.0f - t.g : 0.0f,
            t.b < 1.0f ? 1.0f - t.b : 0.0f};
}
inline float mean(const Color& c) {
    return (c.r + c.g + c.b) / 3.0f;
}
inline Vector cross(const Vector& a, const Vector& b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
inline Vector reflect(const Vector& v, const Vector& n) {
    return v - n * (2.0f * dot(n, v));
}
// A non-finite value counts as fallback.
float finiteOr(float v, float fallback);

// p^2 / (v^2 + p^2), written so a delta light's 1e18 stays finite.
float powerHeuristic(float v, float p);

// 1 unless soften > 0 and cosL < soften; then max(cosL, 0) / soften.
float softFactor(float cosL, float soften);

// The isotropic frame about n: U from the larger of (x, z) and (x, y), V = n x U.
void isotropicFrame(const Vector& n, Vector& u, Vector& v);

// V reflected about the shading normal, or about the geometric normal when it would not leave
// the surface.
Vector mirrorDirection(const Vector& view, const Vector& normal, const Vector& geomNormal);

// The maximum depth: the given one unless it is -1 or the settings' override is on.
int resolveMaxDepth(const KovaContext& ctx, int maxDepth);

// The no-reflection rule: reflections off, a GI ray without keepGlossyOnFlag4Rays, the depth
// limit, or the back side of a member that reflects only from the front.
bool noReflectionRule(const KovaContext& ctx, int maxDepth, bool backSideBlocked);

// Colour steps of the set-ups: transparency clamped, colour = clamp(colour x (1 - t)).
void colourAndTransparency(const Color& colour, const Color& transparencyIn, Color& color,
                           Color& transparency, bool threeChannel, const KovaContext& ctx);

// The spawned reflection's shared part: the channel-139 value (white) and the ray flags.
uint64_t reflectionRayFlags(KovaContext& ctx, int spawnFlagMode, Color*& channelValue);

// Aims a spawned reflection: the sampled derivatives, direction, origin at the hit point and
// the window [0, maxDist].
void aimSpawn(const KovaContext& ctx, KovaContext& s, const Vector& dir, float maxDist);

// The side rule of getBRDF.
inline bool hasSide(int side, int doubleSided, int backSideAtSetup) {
    if (doubleSided) {
        return side == 0 ? !backSideAtSetup : backSideAtSetup != 0;
    }
    return side != 1;
}

// The coverage rule.
Color coverage(const KovaContext& ctx, const Color& alpha, const Color& transparency,
               int inheritMode, Color* channelValue);

// The diffuse part lit as the diffuse BRDF lights itself (computeLighting through brdf), added
// to the result and written to the diffuse channels, weighted by max(1 - transparency, 0).
void lightMovedDiffuse(KovaContext& ctx, BRDFSampler& brdf, const Color& diffuseColor,
                       const Color& transparency);

// The normal channel and the glossiness channels 135 (reflection) and 136 (highlight).
void writeGlossyChannels(KovaContext& ctx, const Vector& normal, const Color& transparency,
                         float reflectionGlossiness, float highlightGlossiness);

// The traced reflection: the core's draws when getSampleCount answers some, else the one sharp
// draw of kind 0 a mirror answers with sample count 0 (the core's loop would trace none).
void traceReflection(KovaContext& ctx, BRDFSampler& brdf, bool traceDiffuse);

// Reflection dimming of a traced colour (dimming off answers traced).
Color dimmedColor(const KovaContext& spawnedOwner, const KovaContext* spawned, const Color& traced,
                  int dimOn, float dimDistance, float dimFalloff, Color* channelValue);

// The rules a glossy class with a diffuse part moved into it (Blinn's family and Phong, whose
// fields carry the same names) answers alike.
// getDiffuseColor and getLightMult: the colour times w, then w through the transparency while
// the class draws.
template <class B>
Color glossyDiffuseColor(const B& b, Color& w) {
    const Color out = mul(b.diffuseColor, w);
    if (b.sampleCount > 0) {
        w = mul(w, b.transparency);
    }
    return out;
}
template <class B>
Color glossyLightMult(const B& b, Color& w) {
    const Color out = mul(plus(b.diffuseColor, b.noReflection ? Color() : b.color), w);
    if (b.sampleCount > 0) {
        w = mul(w, b.transparency);
    }
    return out;
}
// eval's end: the light passes on through the transparency while the class draws.
template <class B>
void passLight(const B& b, Color& lightColor, Color& unscaledLightColor) {
    if (b.sampleCount > 0) {
        lightColor = mul(lightColor, b.transparency);
        unscaledLightColor = mul(unscaledLightColor, b.transparency);
    }
}
// Adds the moved diffuse part's share of eval along l to result (when flags ask for diffuse).
template <class B>
void addMovedDiffuse(const B& b, const Vector& l, const Color& lightColor, float p, int flags,
                     Color& result) {
    if (b.movedToDiffuse && (flags & kEvalDiffuse)) {
        float c = 2.0f * dot(b.normal, l);
        if (c > 0.0f) {
            if (b.useLightMIS) {
                c *= powerHeuristic(c, p);
            }
            result = plus(result, scale(mul(b.diffuseColor, lightColor), c * 0.5f));
        }
    }
}
template <class B>
int glossySampleCount(const B& b, const KovaContext& ctx) {
    if (ctx.passKind == 3 && !b.elementSink) {
        return 0;
    }
    if (b.reflectionParam < 0.0f || (ctx.rayFlags & kRay0x20)) {
        return 0;
    }
    return b.sampleCount;
}
// getNewContext's gate before a reflection is spawned.
template <class B>
bool spawnsReflection(const B& b, const KovaContext& ctx, int kind) {
    return kind != kDrawDiffuse && b.traceReflections == 1 && !b.noReflection &&
           b.sampleCount != 0 && mean(mul(b.color, ctx.rayWeight)) > b.cutoff;
}
// The spawned reflection's range, origin, sampler id, inherited state, and the soft-edge cosine
// against geomNormal.
template <class B>
void prepareSpawn(B& b, const KovaContext& ctx, KovaContext& spawned, const Vector& geomNormal,
                  int& id) {
    spawned.minDist = 0.0f;
    spawned.maxDist = b.dimOn ? b.dimDistance : 1e18f;
    spawned.origin = ctx.hitPoint;
    id = b.samplerId;
    b.softCos = std::min(std::fabs(dot(ctx.rayDir, geomNormal)), b.softenEdge);
    if (b.inheritMode == 2) {
        spawned.inheritedState |= ctx.inheritedState & 1u;
    }
}
// A drawn reflection's range under dimming (a random fraction of the falloff cut off).
template <class B>
void dimDrawnRange(const B& b, KovaContext& s) {
    if (b.dimOn) {
        const float g = s.getDMCParam(2);
        s.minDist = 0.0f;
        s.maxDist = s.tMax = (1.0f - g * b.dimFalloff) * b.dimDistance;
    }
}

} // namespace glossy
} // namespace KUtils
