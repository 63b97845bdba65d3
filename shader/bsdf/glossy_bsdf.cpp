/*
 * Implements glossy reflection layers with four lobe shapes: Blinn, Ward, Cook-Torrance and GGX.
 * BlinnBSDF holds the shared work, and the other classes bring their own lobe methods.
 * initGlossyLayer must run first, since it fixes the colours, normals, lobe parameters and frame
 * that the rest reads. Light samples are then answered by eval using highlightParam, while traced
 * reflections go through traceForward, getNewContext and setupContext using reflectionParam. A
 * negative parameter marks a perfect mirror: eval adds no highlight for it, and setupContext aims
 * the ray along the mirror direction.
 */
#include "shader/bsdf/glossy_bsdf.h"

#include "platform/kova/render/renderer.h"
#include "shader/bsdf/bsdf_output.h"
#include "shader/bsdf/glossy_irradiance.h"
#include "shader/bsdf/shading_normal.h"

#include <algorithm>
#include <cmath>

namespace KUtils {

using namespace glossy;

namespace {

constexpr float kTwoPi = 6.28318530718f;

// Past this the square overflows an int; the reader's limit is far below it.
constexpr int kMaxSubdivs = 46340;

} // namespace

// The order of steps matters: color must be set before adjustReflectColorForGI works on it,
// maxDepth feeds noReflection, and the normal must have its final sign before buildFrame uses it.
void BlinnBSDF::initGlossyLayer(KovaContext& ctx, const GlossyLayerArgs& a) {
    // A NaN glossiness counts as 0 (the roughest lobe); a NaN anisotropy or rotation as 0.
    highlightGlossiness = finiteOr(a.highlightGlossiness, 0.0f);
    reflectionGlossiness = finiteOr(a.reflectionGlossiness, 0.0f);
    colourAndTransparency(a.colour, a.transparency, color, transparency, true, ctx);
    // Done after the call above, so that color is still worked out with the caller's transparency
    // and only the stored transparency becomes white.
    if (a.traceMode == 0 || a.traceMode == 2) {
        transparency = {1, 1, 1};
    }
    diffuseColor = Color();
    movedToDiffuse = adjustReflectColorForGI(ctx, color, diffuseColor);
    useLightMIS = movedToDiffuse && ctx.renderer && ctx.renderer->lightIntegrator &&
                          ctx.renderer->lightIntegrator->useLightMIS(ctx)
                      ? 1
                      : 0;
    depthLimitColor = a.depthLimitColor;
    // Squaring drops the sign, so -3 and 3 both give 9 samples. 46340 squared is 2147395600, which
    // still fits a 32-bit int.
    const int subdivs = std::clamp(a.subdivs, -kMaxSubdivs, kMaxSubdivs);
    sampleCount = subdivs * subdivs;
    cutoff = a.cutoff;
    backSideAtSetup = ctx.backSide ? 1 : 0;
    doubleSided = a.doubleSided;
    traceReflections = a.traceMode;
    samplerId = 1;
    softenEdge = a.softenEdge;
    spawnFlagMode = a.spawnFlagMode;
    anisotropy = finiteOr(a.anisotropy, 0.0f);
    anisoRotation = finiteOr(a.rotation, 0.0f);
    uvwSource = a.uvwSource;
    tangent = a.tangent;
    samplingVariant = a.samplingVariant;
    inheritMode = a.inheritMode;
    maxDepth = resolveMaxDepth(ctx, a.maxDepth);
    noReflection = noReflectionRule(ctx, maxDepth, a.backSideBlocked != 0) ? 1 : 0;
    normal = correctShadingNormal(ctx, ctx.shadingNormal, ctx.baseNormal);
    geomNormal = ctx.geomNormal;
    // Both normals flip together, so the later tests of a direction against geomNormal read the
    // same on either side of the surface.
    if (ctx.backSide) {
        normal = -normal;
        geomNormal = -geomNormal;
    }
    // With reflection ruled out, neither the parameters nor the frame are computed here. Code that
    // uses the lobe has to check noReflection first, as eval does.
    if (!noReflection) {
        highlightParam = glossinessToParam(highlightGlossiness);
        reflectionParam = glossinessToParam(reflectionGlossiness);
        // Near full anisotropy the factor 1 / (1 - |a|) in buildFrame would blow up. The layer
        // becomes a mirror instead, and the zeroed anisotropy gives it an isotropic frame.
        if (std::fabs(anisotropy) > 0.999999f) {
            highlightParam = reflectionParam = -1.0f;
            anisotropy = 0.0f;
        }
        buildFrame(ctx);
    }
    if (a.dimming) {
        dimOn = 1;
        dimDistance = a.dimming->distance;
        dimFalloff = a.dimming->falloff;
    } else {
        dimOn = 0;
    }
    // Cleared so that getDimmedColor cannot read a ray left from an earlier set-up.
    spawned = nullptr;
    elementSink = a.elementIndex >= 0 && ctx.renderer ? ctx.renderer->getElementSink(a.elementIndex)
                                                      : nullptr;
    channelValue = nullptr;
}

// Builds the axes that shape the lobe, with the stretch for anisotropy held in the lengths of
// frameU and frameV, and then the inverse that takes directions back into the lobe's space. It
// reads normal, tangent, uvwSource and the anisotropy fields, so those must be set before the
// call.
void BlinnBSDF::buildFrame(KovaContext& ctx) {
    const Vector n = normal;
    Vector u, w;
    if (std::fabs(anisotropy) < 1e-6f) {
        isotropicFrame(n, frameU, frameV);
    } else {
        Vector r = tangent;
        TraceTransform t;
        if (uvwSource && uvwSource->getUVWTransform(ctx, t, 0)) {
            // The direction u grows in: the first row of the inverse of the UVW frame.
            const Vector c12 = cross(t.m.m[1], t.m.m[2]);
            const float det = dot(t.m.m[0], c12);
            // A singular UVW frame gives a zero r. The cross products below then collapse, and the
            // test on uw picks an isotropic pair.
            r = det != 0.0f ? c12 * (1.0f / det) : Vector();
        }
        u = safeNormalise(cross(n, r));
        w = safeNormalise(cross(cross(n, r), n));
        // The axes turn before they are stretched, so the rotation moves the direction of the
        // stretch and not its amount. At a quarter turn u becomes -w and w becomes the old u.
        if (std::fabs(anisoRotation) > 1e-6f) {
            const float c = std::cos(anisoRotation), s = std::sin(anisoRotation);
            const Vector u2 = u * c - w * s, w2 = u * s + w * c;
            u = u2;
            w = w2;
        }
        const Vector uw = cross(u, w);
        // Fails when r is zero or parallel to the normal. Written as a negated comparison so that
        // a NaN also takes the fallback.
        if (!(dot(uw, uw) >= 1e-6f)) {
            isotropicFrame(n, u, w);
        }
        const float a = anisotropy;
        // One axis grows by the factor the other shrinks by, so their product stays 1. An
        // anisotropy of 0.5 scales u by 2 and w by 0.5; -0.5 swaps the two factors.
        if (a > 0.0f) {
            frameU = u * (1.0f / (1.0f - a));
            frameV = w * (1.0f - a);
        } else {
            frameU = u * (1.0f + a);
            frameV = w * (1.0f / (1.0f + a));
        }
    }
    frameN = n;
    // Divided by det, these cross products form the inverse: each gives 1 with its own frame
    // vector and 0 with the other two. Testing 1 / det as well catches a det so small that the
    // division overflows.
    const Vector vn = cross(frameV, frameN), nu = cross(frameN, frameU), uv = cross(frameU, frameV);
    const float det = dot(frameU, vn);
    if (det != 0.0f && std::isfinite(1.0f / det)) {
        const float k = 1.0f / det;
        inverseFrame = {{vn * k, nu * k, uv * k}};
    } else {
        inverseFrame = lobeFrame(); // a zero normal: nothing to divide by
    }
}

void BlinnBSDF::writeResult(KovaContext& ctx, const Color& colour) {
    writeTracedResult(ctx, *this, colour, color);
}

Color BlinnBSDF::getDiffuseColor(Color& w) {
    return glossyDiffuseColor(*this, w);
}

Color BlinnBSDF::getLightMult(Color& w) {
    return glossyLightMult(*this, w);
}

Color BlinnBSDF::eval(const KovaContext& ctx, const Vector& l, Color& lightColor,
                      Color& unscaledLightColor, float p, int flags) {
    Color result;
    if (!noReflection && highlightParam >= 0.0f && (flags & kEvalHighlight) &&
        !(ctx.rayFlags & kRay0x200)) {
        // GGX's evalLobe can return early without writing out, so it must start at 0.
        float out = 0.0f;
        const float v = evalLobe(l, ctx.rayDir, out);
        // The two results of evalLobe play different parts: the returned v is weighed against the
        // light's density p, and out, which includes the edge softening, scales the light.
        result = scale(mul(color, lightColor), powerHeuristic(v, p) * out * 0.5f);
    }
    addMovedDiffuse(*this, l, lightColor, p, flags, result);
    passLight(*this, lightColor, unscaledLightColor);
    return result;
}

int BlinnBSDF::getSampleCount(const KovaContext& ctx) {
    return glossySampleCount(*this, ctx);
}

Color BlinnBSDF::getCoverage(const KovaContext& ctx, const Color& alpha) {
    return coverage(ctx, alpha, transparency, inheritMode, channelValue);
}

Color BlinnBSDF::getDimmedColor(const KovaContext& ctx, const Color& traced) {
    // Glossy draws pass through dimDrawnRange one by one in setupContext, so only a parameter of 0
    // or below is dimmed here, after tracing.
    if (reflectionParam > 0.0f) {
        return traced;
    }
    return dimmedColor(ctx, spawned, traced, dimOn, dimDistance, dimFalloff, channelValue);
}

KovaContext* BlinnBSDF::getNewContext(KovaContext& ctx, int& id, int kind) {
    if (!spawnsReflection(*this, ctx, kind)) {
        return nullptr;
    }
    const uint64_t flags = reflectionRayFlags(ctx, spawnFlagMode, channelValue);
    // Kept in a member because getDimmedColor needs the spawned ray once it has been traced.
    spawned = ctx.newSpawnContext(2, color, flags, normal, -1);
    if (!spawned) {
        return nullptr;
    }
    prepareSpawn(*this, ctx, *spawned, geomNormal, id);
    return spawned;
}

// Aims the spawned ray s for one sample. A return of 0 rejects the draw and 1 accepts it. The
// density goes straight into s.sampleDensity, and samplingVariant decides what happens to a
// direction below the geometric surface.
float BlinnBSDF::setupContext(const KovaContext& ctx, KovaContext& s, float u, int kind) {
    if (kind == kDrawDiffuse) {
        return 0.0f;
    }
    const Vector v = ctx.rayDir;
    // A mirror has a single direction, so u plays no part and no density is computed.
    if (reflectionParam < 0.0f) {
        const Vector r = mirrorDirection(v, normal, geomNormal);
        aimSpawn(ctx, s, r, dimOn ? dimDistance : 1e18f);
        return 1.0f;
    }
    // Blinn's and Ward's sampleDirection leave the weight alone, so it must start at 1;
    // Cook-Torrance and GGX may change it.
    float w = 1.0f;
    const float u2 = s.getDMCParam(1);
    Vector l = sampleDirection(u, u2, v, s.sampleDensity, w);
    if (samplingVariant == 2) {
        // This variant accepts the sample with a black weight where the default variant would
        // reject it.
        if (!(dot(l, geomNormal) > 0.0f && s.sampleDensity >= 1e-8f)) {
            s.spawnWeight = Color();
            return 1.0f;
        }
    } else if (samplingVariant == 1) {
        // Folds the direction back above the surface: a cosine of -0.2 to geomNormal becomes 0.2.
        // The density is then taken anew, because the one from the draw belongs to the old
        // direction.
        if (dot(l, geomNormal) < 0.0f) {
            l = reflect(l, geomNormal);
            s.sampleDensity = lobeDensity(l, v);
        }
    } else {
        if (softenEdge == 0.0f) {
            if (!(dot(l, geomNormal) > 0.0f)) {
                return 0.0f;
            }
        } else {
            const float sc = softCos;
            for (const Vector& x : {normal, geomNormal}) {
                const float d = dot(l, x);
                // Squeezes cosines from -1 to sc linearly into 0 to sc, so the direction bends up
                // instead of being rejected. With sc = 0.2, a cosine of -1 becomes 0, -0.4 becomes
                // 0.1 and 0.2 stays as it is. geomNormal comes last, so its limit is the one
                // applied to the final direction.
                if (d < sc) {
                    l = l - x * (d - (1.0f - (sc - d) / (sc + 1.0f)) * sc);
                }
            }
        }
    }
    KovaContext::setReflectDerivs(ctx, s, l, KovaContext::kDerivsSampled, 1e18f);
    s.rayDir = s.secondDir = l;
    s.origin = ctx.hitPoint;
    s.hit = ctx.hit;
    if (std::fabs(w - 1.0f) > 1e-6f) {
        s.spawnWeight = scale(color, w);
    }
    dimDrawnRange(*this, s);
    return 1.0f;
}

// Traces the reflection and writes the result. At the depth limit it writes depthLimitColor and
// returns at once, so neither the moved diffuse part nor the glossy channels are handled; with
// traceReflections at 0 that limit is not tested.
void BlinnBSDF::traceForward(KovaContext& ctx, bool traceDiffuse) {
    if (traceReflections && ctx.rayDepth >= maxDepth) {
        writeResult(ctx, depthLimitColor);
        return;
    }
    if (elementSink) {
        // The core hands no element sink; a renderer's sink gathers the draws as irradiance.
        GlossyIrrIntegrator integrator(*this, traceDiffuse ? 1 : 0, color, getSampleCount(ctx));
        const Color traced = static_cast<ElementSink*>(elementSink)
                                 ->traceElement(ctx, integrator, reflectionParam, color);
        writeResult(ctx, getDimmedColor(ctx, traced));
    } else {
        traceReflection(ctx, *this, traceDiffuse);
        if (channelValue) {
            *channelValue = mul(*channelValue, color);
        }
    }
    if (traceDiffuse && movedToDiffuse) {
        lightMovedDiffuse(ctx, *this, diffuseColor, transparency);
    }
    writeGlossyChannels(ctx, normal, transparency, reflectionGlossiness, highlightGlossiness);
}

// Uses the side stored at set-up, so a later change to the context's backSide does not alter the
// answer.
BRDFSampler* BlinnBSDF::getBRDF(int side) {
    return hasSide(side, doubleSided, backSideAtSetup) ? this : nullptr;
}

// --- Blinn's lobe

float BlinnBSDF::glossinessToParam(float g) {
    // Keeps r away from 0, where the division below would fail; -1 is the mirror mark.
    if (g > 0.9999f) {
        return -1.0f;
    }
    // The exponent is 1 / r^3.5 - 1: a glossiness of 0 gives 0, 0.5 gives about 10.3 and 0.9 about
    // 3161.
    const float r = 1.0f - g;
    return 1.0f / (std::sqrt(r) * r * r * r) - 1.0f;
}

namespace {

// (n + 1) 0.5 min(c, 1)^n / k for the normalised half vector; 0 below the guards.
float blinnLobe(const BlinnBSDF& b, float n, const Vector& l, const Vector& view) {
    const float c = safeNormalise(b.halfLocal(l, view)).z;
    // Twice the cosine between the half vector and the reversed view, since view points towards
    // the surface. Dividing by it turns a density over half vectors into one over reflected
    // directions.
    const float k = -2.0f * dot(safeNormalise(l - view), view);
    if (!(c >= 1e-6f) || !(k >= 1e-6f)) {
        return 0.0f;
    }
    // Densities here are 2 pi times those per solid angle, so a uniform hemisphere has density 1.
    // With n = 0 and light straight back along the view, k is 2 and the value 0.25.
    const float v = std::pow(std::min(c, 1.0f), n) * (n + 1.0f) * 0.5f / k;
    return std::isfinite(v) ? v : 0.0f;
}

} // namespace

float BlinnBSDF::evalLobe(const Vector& l, const Vector& view, float& out) {
    const float v = blinnLobe(*this, highlightParam, l, view);
    out = v * softFactor(dot(l, normal), softenEdge);
    return v;
}

float BlinnBSDF::lobeDensity(const Vector& l, const Vector& view) {
    return blinnLobe(*this, reflectionParam, l, view);
}

Vector BlinnBSDF::sampleDirection(float u1, float u2, const Vector& view, float& density, float&) {
    const float n = reflectionParam;
    // Inverts the cosine-power distribution: u1 = 0.25 with n = 1 gives 0.5, and u1 = 1 gives the
    // normal itself. It needs n above -1, which holds because setupContext sends negative
    // parameters down the mirror path.
    const float cosT = std::pow(u1, 1.0f / (n + 1.0f));
    const float sinT = std::sqrt(std::max(0.0f, 1.0f - cosT * cosT));
    const float phi = kTwoPi * u2;
    const Vector h = safeNormalise(frameU * (std::cos(phi) * sinT) +
                                   frameV * (std::sin(phi) * sinT) + frameN * cosT);
    const float k = -2.0f * dot(h, view);
    // The same formula as in blinnLobe, so a drawn direction and one passed to lobeDensity are
    // measured on one scale; keep the two in step.
    density =
        k != 0.0f ? finiteOr(std::pow(cosT, n) * (n + 1.0f) * 0.5f / std::fabs(k), 1e18f) : 0.0f;
    return view + h * k;
}

// --- Ward

float WardBSDF::glossinessToParam(float g) {
    // The result is already a squared roughness: 0.9 gives 0.01. Full glossiness gives 0 and not
    // the mirror mark, which is why evalLobe tests for tiny values.
    return (1.0f - g) * (1.0f - g);
}

float WardBSDF::evalLobe(const Vector& l, const Vector& view, float& out) {
    out = 0.0f;
    const float a = highlightParam;
    if (!(std::fabs(a) >= 1e-6f)) {
        return 0.0f;
    }
    // The larger of the view and light cosines; the guard below keeps the division by m bounded
    // when both directions graze the surface.
    const float m = std::max(-dot(view, frameN), dot(l, frameN));
    if (!(m >= 0.001f)) {
        return 0.0f;
    }
    const Vector hl = halfLocal(l, view);
    const float z2 = hl.z * hl.z, s = dot(hl, hl);
    // The first test drops half vectors almost in the surface plane. The second is needed for a
    // zero half vector, which passes the first as 0 >= 0.
    if (!(z2 >= 1e-6f * s) || z2 == 0.0f) {
        return 0.0f;
    }
    // The exponent is minus the squared tangent of the half vector's angle over a, so hl needs no
    // normalising. For hl = (0.1, 0, 1), a = 0.01 and m = 1 it is -1, and v is about 18.4.
    const float v = finiteOr(std::exp((z2 - s) / (a * z2)) / (2.0f * m * a), 0.0f);
    out = v * softFactor(dot(l, normal), softenEdge);
    return v;
}

float WardBSDF::lobeDensity(const Vector& l, const Vector& view) {
    return beckmannDensity(l, reflectionParam, normal, view, inverseFrame);
}

Vector WardBSDF::sampleDirection(float u1, float u2, const Vector& view, float& density, float&) {
    return sampleBeckmannReflection(u1, u2, reflectionParam, view, lobeFrame(), density);
}

// --- Cook-Torrance

float CookTorranceBSDF::glossinessToParam(float g) {
    return (1.0f - g) * (1.0f - g);
}

float CookTorranceBSDF::evalLobe(const Vector& l, const Vector& view, float& out) {
    const float a = highlightParam;
    if (!(std::fabs(a) >= 1e-6f)) {
        return 0.0f;
    }
    const float v = cookTorranceValue(l, a, normal, view, inverseFrame, lobeFrame());
    out = v * softFactor(dot(l, normal), softenEdge);
    return v;
}

float CookTorranceBSDF::lobeDensity(const Vector& l, const Vector& view) {
    return beckmannDensity(l, reflectionParam, normal, view, inverseFrame);
}

Vector CookTorranceBSDF::sampleDirection(float u1, float u2, const Vector& view, float& density,
                                         float& weight) {
    // For a mirror-like lobe the caller's density and weight stay untouched.
    if (!(reflectionParam >= 1e-6f)) {
        return reflect(view, normal);
    }
    const Vector l = sampleBeckmannReflection(u1, u2, reflectionParam, view, lobeFrame(), density);
    const float v = highlightParam > 0.0f ? cookTorranceValue(l, highlightParam, normal, view,
                                                              inverseFrame, lobeFrame())
                                          : 0.0f;
    // The direction is drawn from the reflectionParam lobe but valued with highlightParam, and the
    // ratio corrects for the difference: a value of 0.3 at density 0.6 gives 0.5. setupContext
    // multiplies the colour by it.
    weight = density > 0.0f ? finiteOr(v / density, 0.0f) : 0.0f;
    return l;
}

Color CookTorranceBSDF::eval(const KovaContext& ctx, const Vector& l, Color& lightColor,
                             Color& unscaledLightColor, float p, int flags) {
    Color result;
    if (!noReflection && highlightParam >= 0.0f && (flags & kEvalHighlight) &&
        !(ctx.rayFlags & kRay0x200)) {
        float out = 0.0f;
        const float v = evalLobe(l, ctx.rayDir, out);
        // The weight against p uses the density that reflection rays are drawn with, not the
        // lobe's value as in BlinnBSDF::eval.
        const float d = lobeDensity(l, ctx.rayDir);
        result = scale(mul(color, lightColor), powerHeuristic(d, p) * v * 0.5f);
    }
    passLight(*this, lightColor, unscaledLightColor);
    return result;
}

// --- GGX

void GGXBSDF::init(KovaContext& ctx, const GlossyLayerArgs& a, float gamma) {
    gtrGamma = finiteOr(gamma, 2.0f);
    reportDensity = 0;
    gtrShadowing = 0;
    initGlossyLayer(ctx, a);
}

float GGXBSDF::glossinessToParam(float g) {
    // The cap keeps the parameter below 1: a glossiness of 0 gives 0.990025. The lower bound stops
    // glossiness above 1 from raising it again.
    const float r = clampf(1.0f - g, 0.0f, 0.995f);
    return r * r;
}

float GGXBSDF::evalLobe(const Vector& l, const Vector& view, float& out) {
    const float a = highlightParam;
    if (!(std::fabs(a) >= 1e-6f)) {
        return 0.0f;
    }
    float d = 0.0f;
    const float v = ggxReflectionValue(view, l, a, gtrGamma, normal, lobeFrame(), inverseFrame,
                                       gtrShadowing != 0, d);
    // Blends the lobe's density with a constant 1 in the proportion a, so rougher layers lean more
    // on the constant. With a = 0.25 and d = 3 the result is 2.5.
    const float mixed = (1.0f - a) * d + a;
    out = (reportDensity ? mixed : v) * softFactor(dot(l, normal), softenEdge);
    return mixed;
}

float GGXBSDF::lobeDensity(const Vector& l, const Vector& view) {
    // Too sharp to evaluate as a lobe, so a huge finite density takes its place.
    if (!(reflectionParam >= 1e-6f)) {
        return 1e18f;
    }
    return ggxMixedDensity(l, reflectionParam, gtrGamma, normal, view);
}

Vector GGXBSDF::sampleDirection(float u1, float u2, const Vector& view, float& density,
                                float& weight) {
    const Vector mirror = reflect(view, normal);
    if (!(reflectionParam >= 1e-6f)) {
        return mirror;
    }
    const Vector l = sampleGGXMixed(u1, u2, reflectionParam, gtrGamma, view, lobeFrame(),
                                    inverseFrame, gtrShadowing != 0, density, weight);
    // A draw with almost no density, or a NaN one, falls back to the mirror direction with weight
    // 0, so it carries no light and nothing divides by the tiny density later.
    if (!(density >= 1e-8f)) {
        weight = 0.0f;
        return mirror;
    }
    return l;
}

} // namespace KUtils
