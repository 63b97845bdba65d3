/*
 * Shades translucent surfaces by adding light scattered once inside the object to light that
 * diffuses and leaves at another point. setup must run first: it fills the coefficients that the
 * other shading methods read and chooses between full scattering and a plain Lambert answer.
 * traceForward then drives subsurfaceShading, whose two scattering parts hand sampler objects to
 * runAdaptive. The samplers reuse one spawned context for all their samples, so its lighting state
 * is reset before light is gathered. Light-select layers travel beside the colour in LayerResults,
 * under the same weights, and are merged into the shading context at the end.
 */
#include "shader/bsdf/sss_bsdf.h"

#include "core/fast_math.h"
#include "core/ray_channel_data.h"
#include "platform/kova/render/core_mesh.h"
#include "platform/kova/render/renderer.h"
#include "platform/kova/render/shade_data.h"
#include "platform/kova/render/thread_data.h"
#include "platform/kova/render/trace_scene.h"
#include "shader/bsdf/bsdf_output.h"
#include "shader/bsdf/sss_volume.h"

#include <algorithm>
#include <cmath>

namespace KUtils {

namespace {

constexpr float kTwoPi = 6.28318530718f;
constexpr uint64_t kSpawnFlags = 0x800008000ull;
// The probe context's flags word bit 31: a subsurface probe.
constexpr uint32_t kProbeFlag = 0x80000000u;
constexpr uint64_t kRayNoGIExit = 0x200000;

Color mul(const Color& a, const Color& b) {
    return {a.r * b.r, a.g * b.g, a.b * b.b};
}
Color plus(const Color& a, const Color& b) {
    return {a.r + b.r, a.g + b.g, a.b + b.b};
}
Color times(const Color& a, float f) {
    return {a.r * f, a.g * f, a.b * f};
}
float largest(const Color& c) {
    return std::max({c.r, c.g, c.b});
}
float smallest(const Color& c) {
    return std::min({c.r, c.g, c.b});
}
bool isBlack(const Color& c) {
    return c.r == 0.0f && c.g == 0.0f && c.b == 0.0f;
}
Vector cross(const Vector& a, const Vector& b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
// A zero vector comes back unchanged instead of turning into NaN.
Vector normalised(const Vector& v) {
    const float l = std::sqrt(dot(v, v));
    return l > 0.0f ? v * (1.0f / l) : v;
}
Color fastExp(const Color& x) {
    Float4 in;
    in.v[0] = x.r;
    in.v[1] = x.g;
    // The fourth lane is unused, but it is set so that the exponential doesn't read an
    // uninitialised float.
    in.v[2] = x.b;
    in.v[3] = 0.0f;
    const Float4 e = fastExp4(in);
    return {e.v[0], e.v[1], e.v[2]};
}

void writeResult(KovaContext& ctx, const Color& colour, const Color& t, const Color& o,
                 float alphaT) {
    ctx.resultColor = colour;
    ctx.resultTransparency = t;
    ctx.resultOpacity = o;
    ctx.resultAlphaTransparency = alphaT;
}

RayChannelData* channelsOf(KovaContext& ctx) {
    // A store without a layout counts as no store, so callers have a single pointer to test.
    auto* store = static_cast<RayChannelData*>(ctx.channelData);
    return store && store->layout ? store : nullptr;
}

void setChannel(RayChannelData* store, int id, const Color& c) {
    const float v[3] = {c.r, c.g, c.b};
    store->setChannel(id, v);
}

// Refraction of the propagation direction d at n (d . n < 0 entering): sin of the refracted
// angle limited to 0.95 where it would reach 1; cosOut the refracted cosine.
Vector refractLimited(const Vector& d, const Vector& n, float eta, float& cosOut) {
    // With unit d and n, c is the cosine of incidence and the tangent's length is its sine. For a
    // sine of 0.6 and eta 1.5, s is 0.4 and cosOut about 0.917.
    const float c = -dot(d, n);
    const Vector tangent = d + n * c;
    const float sinIn = std::sqrt(std::max(dot(tangent, tangent), 0.0f));
    float s = eta > 0.0f ? sinIn / eta : 1.0f;
    // Written as a negation so that NaN takes the limit too, as does the 1 set for an eta of zero
    // or less.
    if (!(s < 1.0f)) {
        s = 0.95f;
    }
    cosOut = std::sqrt(std::max(1.0f - s * s, 0.0f));
    const Vector down = c >= 0.0f ? -n : n;
    // At normal incidence the tangent has no direction, and the division by sinIn below would
    // fail.
    if (sinIn <= 0.0f) {
        return down;
    }
    return tangent * (s / sinIn) + down * cosOut;
}

// The same-thread samplers' second numbers: a block of dimensions apart from runAdaptive's.
int secondNumberBase() {
    // The unsigned product wraps by design and spreads the tags. Blocks are 4096 wide to match the
    // drawn % 4096 in the multiple scattering sampler, and the largest base, 1000 + 99999 * 4096,
    // still fits an int.
    const uint32_t key = uint32_t(kSamplerTagScatter + 1) * 2654435761u;
    return 1000 + int(key % 100000u) * 4096;
}

} // namespace

SubsurfaceCounters& subsurfaceCounters() {
    // A function-local static is built once, on first use, even when several threads arrive
    // together.
    static SubsurfaceCounters counters;
    return counters;
}

// --- LayerResults

void LayerResults::addFrom(const KovaContext& ctx, const Color& w) {
    // Takes the channels that ctx has written and that are enabled here. The buffer is allocated
    // at the first such channel, so a point without layers costs no allocation.
    const uint64_t bits = ctx.writtenChannelMask & enabled;
    if (!bits || !ctx.lightingResults) {
        return;
    }
    if (!colours) {
        if (!allocator) {
            return;
        }
        colours = allocator->newLightingResults();
    }
    const float f[3] = {w.r, w.g, w.b};
    for (int e = 0; e < 64; ++e) {
        const uint64_t bit = uint64_t(1) << e;
        if (!(bits & bit)) {
            continue;
        }
        for (int k = 0; k < 3; ++k) {
            const float v = ctx.lightingResults[e * 4 + k] * f[k];
            // The first write to a channel stores and later ones add, so the buffer's initial
            // contents don't matter. Channels are four floats apart and the fourth is left alone.
            colours[e * 4 + k] = (written & bit) ? colours[e * 4 + k] + v : v;
        }
        // Set after the component loop, so that r, g and b of one channel see the same written
        // state.
        written |= bit;
    }
}

void LayerResults::scale(float f) {
    if (!colours) {
        return;
    }
    // Channels not yet written are passed over, since their floats may hold nothing meaningful.
    for (int e = 0; e < 64; ++e) {
        if (written & (uint64_t(1) << e)) {
            for (int k = 0; k < 3; ++k) {
                colours[e * 4 + k] *= f;
            }
        }
    }
}

// Follows the store-first, add-later rule of addFrom, but judged by the target's mask. The buffer
// stays with this object, which still has to release it.
void LayerResults::mergeInto(KovaContext& ctx) const {
    if (!colours || !written) {
        return;
    }
    if (!ctx.lightingResults) {
        if (!ctx.lightAllocator) {
            return;
        }
        ctx.lightingResults = ctx.lightAllocator->newLightingResults();
    }
    for (int e = 0; e < 64; ++e) {
        const uint64_t bit = uint64_t(1) << e;
        if (!(written & bit)) {
            continue;
        }
        const bool had = (ctx.writtenChannelMask & bit) != 0;
        for (int k = 0; k < 3; ++k) {
            float& out = ctx.lightingResults[e * 4 + k];
            out = had ? out + colours[e * 4 + k] : colours[e * 4 + k];
        }
        ctx.writtenChannelMask |= bit;
    }
}

void LayerResults::release() {
    if (colours && allocator) {
        allocator->deleteLightingResult(colours);
    }
    // Clearing both members makes a second release do nothing and lets addFrom start again with a
    // new buffer.
    colours = nullptr;
    written = 0;
}

// Clearing the mask marks older channel results as unwritten. Without it, a context reused for the
// next sample would pass its old layers to addFrom a second time.
void prepareLightingContext(KovaContext& nc) {
    nc.writtenChannelMask = 0;
    nc.lightAllocator = nc.threadData ? &nc.threadData->lighting : nullptr;
    nc.lightSelectMult = nc.parentContext ? nc.parentContext->lightSelectMult : Color{1, 1, 1};
}

// --- hits

int renderIdOf(const KovaContext& ctx) {
    // Zero means no id, and subsurfaceHitCounts doesn't accept it as a match, so two objects
    // without ids aren't taken for one. The id is cut to its low 16 bits.
    if (!ctx.shadeData) {
        return 0;
    }
    auto* data =
        static_cast<DefaultKovaShadeData*>(ctx.shadeData->getInterface(kDefaultShadeDataId));
    return data ? data->getRenderId(ctx) & 0xFFFF : 0;
}

// Traces one probe ray and leaves the hit, or an empty record, in the probe. A hit that equals
// skip is passed over, which lets callers walk along a ray surface by surface.
bool traceProbe(KovaContext& probe, Vector origin, Vector dir, float tMin, float tMax,
                const HitRecord* skip, int kind) {
    probe.origin = origin;
    probe.rayDir = probe.secondDir = dir;
    probe.tMin = probe.minDist = tMin;
    probe.tMax = probe.maxDist = tMax;
    KovaRenderer* r = probe.renderer;
    // The negated comparison also refuses NaN distances. The old hit is cleared so that a reused
    // probe can't show the result of an earlier trace.
    if (!r || !(tMax > tMin)) {
        probe.setRayResult(0, HitRecord());
        return false;
    }
    RaycastQuery q;
    q.setRay(origin, dir, tMin, tMax);
    q.time = probe.shutterTime;
    q.threadIndex = probe.threadData ? probe.threadData->threadIndex() : 0;
    q.rayFlags = probe.rayFlagByte;
    q.context = &probe;
    subsurfaceCounters().probeTraces.fetch_add(1, std::memory_order_relaxed);
    if (probe.threadData) {
        q.raySerial = probe.threadData->nextCallerRaySerial();
        ++probe.threadData->rayStatistics;
    }
    int result = r->scene.intersect(q);
    // A triangle is met once along a ray; a module primitive (a sphere) may be met again
    // further on, so only its hit at the start is passed over.
    const float scale =
        std::max({std::fabs(origin.x), std::fabs(origin.y), std::fabs(origin.z), 1.0f});
    // After four repeats the loop gives up and keeps whatever hit it has, so stacked coincident
    // hits can't hold it for ever.
    for (int again = 0; result && skip && again < 4; ++again) {
        // For a primitive the hit must also lie within 1e-4 of the start, scaled by the largest
        // coordinate: at coordinate 1000 that is 0.1.
        const bool same = q.hitFace == skip->faceIndex &&
                          (q.hitPrimitive ? q.hitPrimitive == skip->primitive &&
                                                q.hitDistance - tMin <= 1e-4f * scale
                                          : !skip->primitive && q.hitMesh == skip->mesh);
        if (!same) {
            break;
        }
        const uint32_t serial = q.raySerial;
        // Restarts one float step beyond the rejected hit. The serial is put back after setRay so
        // that the retry goes on as the same ray.
        q.setRay(origin, dir, std::nextafter(q.hitDistance, tMax), tMax);
        q.raySerial = serial;
        result = r->scene.intersect(q);
    }
    if (!result) {
        probe.setRayResult(0, HitRecord());
        return false;
    }
    HitRecord record = r->scene.hitRecord(q);
    CoreMesh* mesh = record.mesh >= 0 ? r->coreMeshOf(record.mesh) : nullptr;
    if (mesh) {
        // The mesh's shade data must be in the record before it is handed to the probe. The normal
        // is asked for after that, because shadingNormal works from the probe's hit.
        record.shadeData = mesh->shadeData();
        record.shadeInstance = mesh->shadeInstance();
    }
    probe.setRayResult(kind, record);
    if (mesh) {
        probe.shadingNormal = probe.baseNormal = mesh->shadingNormal(probe);
    }
    return true;
}

bool subsurfaceHitCounts(KovaContext& shading, KovaContext& probe, int anyObject, int renderId,
                         bool& flip) {
    // flip is decided before the first return, so it is also right for callers that accept any
    // object. The render id comparison comes last because it needs interface lookups.
    flip = false;
    int clip[3] = {0, 0, 0};
    probe.getClipperDataFromHit(clip);
    flip = clip[2] != 0 && clip[1] == 0;
    if (anyObject) {
        return true;
    }
    const HitRecord& a = shading.hit;
    const HitRecord& b = probe.hit;
    if (a.primitive == b.primitive && a.mesh == b.mesh && a.instance == b.instance) {
        return true;
    }
    if (clip[0] != 0 && clip[1] == 0) {
        return true;
    }
    return renderId != 0 && renderId == renderIdOf(probe);
}

// --- FastSSS2BSDF

KovaVolume* FastSSS2BSDF::getVolume(const KovaContext&) {
    return volume;
}

void FastSSS2BSDF::setup(KovaContext& ctx, const FastSSS2Params& p, const Color& diffuse,
                         const Color& scatter, float scale, int level, int mode,
                         FastSSS2Volume* vol) {
    volume = vol;
    float radius = 0.0f;
    if (p.multipleScatterMethod == 1) {
        radius = std::sqrt(std::max(guardedDiv(2.0f * 0.57735026f, p.footprintDivisor), 0.0f)) *
                 p.radiusScale;
    } else if (p.multipleScatterMethod != 2) {
        // The longer of the two screen derivatives gives the pixel's footprint. Each level halves
        // it, so level 3 gives length / 8 * 2 * radiusScale. The clamp stops at 126 because 2^-126
        // is the smallest normal float.
        const float l = std::max(dot(ctx.dPdx, ctx.dPdx), dot(ctx.dPdy, ctx.dPdy));
        radius = std::sqrt(l) * std::ldexp(1.0f, -std::clamp(level, 0, 126)) * 2.0f * p.radiusScale;
    }
    initScatterCoefficients(coefficients, p, diffuse, scatter, scale, radius, mode);
    fromInside = ctx.backSide ? 1 : 0;
    // Full scattering is kept for camera rays outside any GI bounce. Other rays get the plain
    // diffuse answer, which needs no probe rays.
    const bool full = !(ctx.rayFlags & (kRayGI | kRay0x20)) && ctx.giDepth < 1 &&
                      (ctx.rayFlags & kRayCamera) && p.multipleScatterMethod != 3;
    lightsOnly = full ? 0 : 1;
    Color c;
    // This colour is also what traceForward writes to channel 101 and what the irradiance lookup
    // is multiplied by. Without lightsOnly, the diffuse part joins it when scatterGI is off, the
    // same case in which computeDiffuseScattering adds a Lambert term.
    if (lightsOnly || ctx.passKind == 3) {
        c = coefficients.diffuseReflectance;
    } else {
        if (p.scatterMode > 0) {
            c = times(coefficients.singleAlbedo, p.singleScatterConst);
        }
        if (!p.scatterGI) {
            c = plus(c, coefficients.realizedReflectance);
        }
    }
    color = c;
    roughness = 0.0f;
    doubleSided = p.multipleScatterMethod == 2 ? 0 : 1;
    // Without a renderer or a light integrator this stays 0, as nobody can be asked.
    useLightMIS = ctx.renderer && ctx.renderer->lightIntegrator &&
                          ctx.renderer->lightIntegrator->useLightMIS(ctx)
                      ? 1
                      : 0;
    normal = ctx.shadingNormal;
}

Color FastSSS2BSDF::eval(const KovaContext& ctx, const Vector& l, Color& light, Color& unscaled,
                         float prob, int flags) {
    // In the lights-only state the object answers as its Lambert base class does. Otherwise it
    // answers for scatterMode 1 alone, with single scattering computed in closed form.
    if (lightsOnly) {
        return DiffuseBRDF_roughness::eval(ctx, l, light, unscaled, prob, flags);
    }
    Color out;
    const FastSSS2Params& p = *coefficients.params;
    const float nl = dot(normal, l);
    if ((flags & kEvalDiffuse) && nl > 0.0f && !fromInside && p.scatterMode == 1) {
        const float eta = p.ior;
        float cosV = 0.0f, cosL = 0.0f;
        const Vector tv = refractLimited(ctx.rayDir, normal, eta, cosV);
        const Vector tl = refractLimited(-l, normal, eta, cosL);
        // Refracted rays almost parallel to the surface are dropped.
        if (cosV >= 1e-6f && cosL >= 1e-6f) {
            // The light travels along tl and leaves towards the viewer along -tv.
            const float phase = henyeyGreenstein(p, dot(tl, -tv));
            const float cv = std::max(dot(normal, -ctx.rayDir), 0.0f);
            const float e2 = eta * eta - 1.0f;
            const float a = std::sqrt(std::max(nl * nl + e2, 0.0f));
            const float b = std::sqrt(std::max(cv * cv + e2, 0.0f));
            // For light and view both along the normal and eta 1.5, a and b are 1.5 and the factor
            // is 0.125. The test keeps a zero or overflowing sum from producing NaN.
            const float fresnel = a + b > 0.0f && std::isfinite(a + b) ? a * 0.25f / (a + b) : 0.0f;
            const float f = phase * nl * fresnel;
            out = mul(times(coefficients.singleAlbedo, f), light);
        }
    }
    // light is an input until the line above has used it, so it must not be cleared earlier.
    light = Color();
    unscaled = Color();
    return out;
}

// Computes the light on a white Lambert surface once and keeps it, so callers multiply in their
// own reflectance. traceForward clears the flag for a new point. The black returned without an
// integrator is not kept.
Color FastSSS2BSDF::diffuseLighting(KovaContext& ctx) {
    if (haveLighting_) {
        return lighting_;
    }
    if (!ctx.renderer || !ctx.renderer->lightIntegrator) {
        return Color();
    }
    DiffuseBRDF_roughness lambert;
    lambert.color = {1, 1, 1};
    lambert.normal = normal;
    lambert.useLightMIS = useLightMIS;
    lighting_ = ctx.renderer->lightIntegrator->computeLighting(ctx, lambert);
    haveLighting_ = true;
    return lighting_;
}

Color FastSSS2BSDF::subsurfaceShading(KovaContext& ctx, bool traceFlag, Color& single,
                                      Color& multiple) {
    const FastSSS2Params& p = *coefficients.params;
    single = Color();
    multiple = Color();
    if (!lightsOnly) {
        // This pass replaces the diffuse probes with a lookup, so multiple stays black.
        if (ctx.passKind == 3 && !(ctx.rayFlags & kRay0x40000)) {
            single = singleScattering(ctx);
            return plus(mul(ctx.renderer ? ctx.renderer->irradianceLookup(ctx) : Color(), color),
                        single);
        }
        single = singleScattering(ctx);
        multiple = computeDiffuseScattering(ctx);
        Color perLight;
        // scatterMode 1: the single scattering is the BSDF's own response to each light.
        if (p.scatterMode == 1 && ctx.renderer && ctx.renderer->lightIntegrator) {
            ctx.renderer->lightIntegrator->lightBRDF(perLight, ctx, *this);
        }
        // perLight goes into the sum but not into single, so the scattering channel that
        // traceForward fills doesn't contain it.
        return plus(plus(single, multiple), perLight);
    }
    Color out;
    if (traceFlag) {
        const Color e = diffuseLighting(ctx);
        out = mul(e, coefficients.diffuseReflectance);
        accumulateLightSelect(ctx, coefficients.diffuseReflectance);
    }
    // Even in the lights-only state, a volume in scatterMode 2 still has to trace the ray through
    // the object.
    if (p.scatterMode == 2 && volume) {
        single = singleScattering(ctx);
        out = plus(out, single);
    }
    return out;
}

Color FastSSS2BSDF::computeDiffuseScattering(KovaContext& ctx) {
    const FastSSS2Params& p = *coefficients.params;
    Color out;
    // Probing is skipped when the strongest channel reflects 0.001 or less, where it could add
    // next to nothing, and on back sides.
    if (largest(coefficients.realizedReflectance) > 0.001f && !ctx.backSide &&
        (p.multipleScatter[0] || p.multipleScatter[1])) {
        if (p.multipleScatterMethod != 2 && ctx.renderer) {
            out = ctx.renderer->prepassLookup(ctx);
        }
        out = plus(out, computeMultipleScattering(coefficients, ctx, this, ctx));
    }
    // With scatterGI off, a Lambert term with the realized reflectance is added here. With it on,
    // the probes gather the traced light at their exit points instead.
    if (!p.scatterGI) {
        out = plus(out, mul(diffuseLighting(ctx), coefficients.realizedReflectance));
        accumulateLightSelect(ctx, coefficients.realizedReflectance);
    }
    return out;
}

void FastSSS2BSDF::traceForward(KovaContext& ctx, bool traceFlag) {
    const FastSSS2Params& p = *coefficients.params;
    // From mode 4 upwards the surface lets everything through and adds no light.
    if (p.scatterMode >= 4) {
        writeResult(ctx, Color(), {1, 1, 1}, Color(), 1.0f);
        return;
    }
    const Color& w = ctx.rayWeight;
    // Shadow rays and rays of negligible weight get opaque black without any lighting. The negated
    // test sends a NaN weight the same way.
    if (!((w.r + w.g + w.b) / 3.0f >= 1e-6f) || (ctx.rayFlags & kRayShadow)) {
        writeResult(ctx, Color(), Color(), {1, 1, 1}, 0.0f);
        return;
    }
    Color single, multiple;
    // Lighting kept from an earlier shading point must not leak into this one.
    haveLighting_ = false;
    const Color result = subsurfaceShading(ctx, traceFlag, single, multiple);
    // Written before the channel work, so the early returns below still leave a complete result.
    writeResult(ctx, result, Color(), {1, 1, 1}, 0.0f);
    RayChannelData* store = channelsOf(ctx);
    if (!store) {
        return;
    }
    const bool noFlag4 = !(ctx.renderer && (ctx.renderer->channelFlags & 0x4));
    if (noFlag4 && !isBlack(plus(single, multiple))) {
        setChannel(store, 133, plus(single, multiple));
    }
    writeNormalChannel(ctx, normal, 1.0f);
    if (!traceFlag || ((ctx.surfaceKind & 3) == 2 && ctx.backSide)) {
        return;
    }
    setChannel(store, 101, color);
    // With full scattering and scatterGI no Lambert lighting went into the result, so computing it
    // just for the channels is avoided.
    if (lightsOnly == 0 && p.scatterGI) {
        return;
    }
    // Usually served from what subsurfaceShading has kept, without a second light loop. The flag
    // is then dropped so that the value doesn't outlive this point.
    const Color e = diffuseLighting(ctx);
    haveLighting_ = false;
    setChannel(store, 110, e);
    setChannel(store, 130, e);
    const Color lit = mul(e, lightsOnly ? color : coefficients.realizedReflectance);
    setChannel(store, 129, lit);
    if (noFlag4) {
        setChannel(store, 108, lit);
    }
}

// Answers shadow rays alone; for other rays the surface is opaque. A ray coming from outside
// passes in scatterMode 2 with a volume, and a ray inside without a volume is dimmed along its
// refracted path.
Color FastSSS2BSDF::getTransparency(const KovaContext& ctx) {
    const FastSSS2Params& p = *coefficients.params;
    if (!(ctx.rayFlags & kRayShadow) || p.scatterMode <= 0) {
        return Color();
    }
    if (!fromInside) {
        return p.scatterMode == 2 && ctx.passKind != 3 && volume ? Color{1, 1, 1} : Color();
    }
    if (volume) {
        return {1, 1, 1};
    }
    const float c = std::fabs(dot(ctx.rayDir, ctx.shadingNormal));
    const float eta = p.ior;
    // This is the squared cosine of the refracted ray. For c = 0.6 and eta 1.5 it is 1 - 0.64 /
    // 2.25, about 0.716.
    const float arg = 1.0f - guardedDiv(1.0f - c * c, eta * eta);
    // No refracted ray (grazing, eta below 1): nothing passes.
    if (!(arg > 0.0f) || eta == 0.0f) {
        return Color();
    }
    const Vector d = ctx.hitPoint - ctx.origin;
    const float dist = std::sqrt(dot(d, d));
    // dist * c is the depth below the surface, and dividing by the refracted cosine gives the path
    // through that depth. With the numbers above, k is about 0.71 * dist.
    const float k = dist * c / std::sqrt(arg);
    return times(fastExp(times(coefficients.sigmaT, -k)), c);
}

Color FastSSS2BSDF::singleScattering(KovaContext& ctx) {
    const FastSSS2Params& p = *coefficients.params;
    // Mode 1 is handled light by light in eval, so returning black here avoids counting it twice.
    if (p.scatterMode <= 1) {
        return Color();
    }
    if ((ctx.passKind == 3 && !volume) || (!volume && ctx.backSide)) {
        return Color();
    }
    // The relative index at the surface.
    float eta = p.ior;
    if (ctx.volume) {
        // A flipped normal reverses which sign means entering.
        const bool entering = ctx.normalFlipped ? dot(ctx.rayDir, ctx.geomNormal) >= 0.0f
                                                : dot(ctx.rayDir, ctx.geomNormal) < 0.0f;
        if (entering) {
            if (KovaVolume* v = ctx.currentVolume()) {
                eta = guardedDiv(p.ior, v->getIOR(ctx));
            }
        } else if (ctx.currentVolume() != static_cast<KovaVolume*>(ctx.volume)) {
            eta = 1.0f;
        } else if (KovaVolume* v = ctx.currentVolume(static_cast<const KovaVolume*>(ctx.volume))) {
            eta = guardedDiv(p.ior, v->getIOR(ctx));
        }
    }
    // The refracted direction.
    const Vector d = ctx.rayDir;
    Vector dir = d;
    // With an index this close to zero the ray goes straight on, which avoids the division below.
    if (eta >= 1e-6f) {
        const Vector n = ctx.shadingNormal;
        const float c = dot(n, d);
        // Entering divides the sine by eta and leaving multiplies it. With eta 1.5, a sine of 0.6
        // becomes 0.4 going in and 0.9 coming out.
        const float k = c < 0.0f ? 1.0f / eta : eta;
        const Vector nxd = cross(n, d);
        float s = k * std::sqrt(dot(nxd, nxd));
        // Total internal reflection can mirror a leaving ray: with eta 1.5 a sine of 0.8 becomes
        // 1.2. An entering ray is bent with the sine limited instead, so that it still gets
        // inside.
        if (s >= 1.0f && c >= 0.0f) {
            dir = d - n * (2.0f * c);
        } else {
            if (s >= 1.0f) {
                s = 0.95f;
            }
            const float t = std::sqrt(std::max(1.0f - s * s, 0.0f));
            // (n x d) x n: the part of d along the surface, of length sin; entering keeps it and
            // goes down the normal.
            const Vector tangent = cross(nxd, n);
            const float tl = std::sqrt(dot(tangent, tangent));
            // The tangent is rescaled to length s, or left out at normal incidence, where it has
            // no direction.
            const Vector along = tl > 0.0f ? tangent * (s / tl) : Vector();
            dir = normalised(c < 0.0f ? along - n * t : along + n * t);
        }
    }
    KovaContext* nc = ctx.newSpawnContext(0, {1, 1, 1}, kSpawnFlags, dir, -1);
    if (!nc) {
        return Color();
    }
    Color result;
    if (!volume) {
        // Without a volume, this probe finds how far the refracted ray runs before it meets a
        // surface, and the sampler places its points within that length.
        traceProbe(*nc, ctx.hitPoint, dir, 0.0f, 1e18f, &ctx.hit, 1);
        nc->rayFlags |= kRay0x20;
        nc->surfaceKind = 2;
        nc->baseNormal = nc->geomNormal = nc->shadingNormal = -dir;
        // Copied now because the sampler overwrites hitDist with its own distances.
        const float exitDistance = nc->hasHit ? nc->hitDist : 1e18f;
        // The points inside are made to belong to the object being shaded, not to the surface that
        // the probe met. A face index of -1 says that they lie on no face.
        nc->hit.primitive = ctx.hit.primitive;
        nc->hit.mesh = ctx.hit.mesh;
        nc->hit.instance = ctx.hit.instance;
        nc->hit.faceIndex = -1;
        nc->origin = ctx.hitPoint;
        nc->rayDir = nc->secondDir = dir;
        SSSSingleScatterSampler sampler(coefficients, exitDistance,
                                        ctx.threadData ? &ctx.threadData->lighting : nullptr);
        // Secondary rays take one sample, others subdivs squared: 8 gives 64. The clamp below caps
        // the count at 65536, reached at 256 subdivs.
        const int n = ctx.passKind == 3 || ctx.giDepth > 0 ? 1 : p.subdivs * p.subdivs;
        runAdaptive(result, sampler, ctx, nc, std::clamp(n, 0, 1 << 16), kSamplerTagScatter);
        sampler.layers.mergeInto(ctx);
    } else if (ctx.rayDepth < 150) {
        // From depthLimit on the ray passes unbent, and from depth 150 nothing is traced at all,
        // which bounds the recursion.
        const Vector along = ctx.rayDepth >= p.depthLimit ? ctx.rayDir : dir;
        prepareLightingContext(*nc);
        nc->setRay(ctx.hitPoint, along, 0.0f, 1e18f);
        const float scale = std::max({std::fabs(ctx.hitPoint.x), std::fabs(ctx.hitPoint.y),
                                      std::fabs(ctx.hitPoint.z), 1.0f});
        // The start offset grows with the coordinates, as float spacing does: at coordinate 1000
        // it is 0.1. Together with skipHit it keeps the ray from meeting its own starting surface
        // again.
        nc->tMin = 1e-4f * scale;
        nc->skipHit.primitive = ctx.hit.primitive;
        nc->skipHit.mesh = ctx.hit.mesh;
        nc->skipHit.face = ctx.hit.faceIndex;
        nc->trace();
        result = nc->resultColor;
        // The layers are taken from nc before it is released below.
        LayerResults gathered;
        gathered.allocator = ctx.threadData ? &ctx.threadData->lighting : nullptr;
        gathered.addFrom(*nc, {1, 1, 1});
        gathered.mergeInto(ctx);
    }
    ctx.releaseContext(nc);
    return result;
}

// --- SSSSingleScatterSampler

SSSSingleScatterSampler::SSSSingleScatterSampler(const ScatterCoefficients& c, float exit,
                                                 LightingResultsAllocator* allocator)
    : block(c), exitDistance(exit) {
    phase.color = c.halfSigmaS;
    phase.medium = c.params;
    layers.allocator = allocator;
}

// Picks a distance along the refracted ray with density sigma * exp(-sigma * t) and lights the
// point there. Samples that come out black stay valid, so they still count in the average.
Color SSSSingleScatterSampler::sample(Color& out, KovaContext& ctx, KovaContext* nc, float u,
                                      bool& valid) {
    out = Color();
    valid = true;
    // The smallest extinction reaches farthest, so distances drawn with it cover the other
    // channels as well.
    const float sigma = smallest(block.sigmaT);
    // A u of zero would give an infinite distance, and a sigma of zero a division by zero.
    if (!nc || !(sigma > 0.0f) || !(u > 0.0f)) {
        return out;
    }
    subsurfaceCounters().singleSamples.fetch_add(1, std::memory_order_relaxed);
    const float t = -std::log(u) / sigma;
    if (!(t <= exitDistance)) {
        return out;
    }
    // exp(-sigma * t) equals u, so sigma * u is the density. For sigma 2 and u 0.5, t is 0.347 and
    // a channel with extinction 2 gets 0.5 / 1 = 0.5, while one with extinction 4 gets 0.25.
    const Color weight = times(fastExp(times(block.sigmaT, -t)), 1.0f / (sigma * u));
    if ((weight.r + weight.g + weight.b) * 0.33333334f < 0.001f) {
        return out;
    }
    // Must come before evalBSDF, so that the layers read afterwards belong to this point alone.
    prepareLightingContext(*nc);
    nc->hitDist = t;
    nc->hitPoint = nc->transmitOrigin = nc->origin + nc->rayDir * t;
    const Color light = nc->evalBSDF(phase);
    out = mul(times(weight, 0.5f), light);
    // The same weight as the colour, so that the layers keep adding up to it.
    layers.addFrom(*nc, times(weight, 0.5f));
    return out;
}

// --- multiple scattering

Color FastSSS2BSDF::computeMultipleScattering(const ScatterCoefficients& c, KovaContext& ctx,
                                              FastSSS2BSDF* bsdf, KovaContext& layersInto) {
    const FastSSS2Params& p = *c.params;
    KovaContext* probe = ctx.newSpawnContext(2, {1, 1, 1}, kSpawnFlags, ctx.shadingNormal, -1);
    if (!probe) {
        return Color();
    }
    probe->dDdx = probe->dDdy = Vector();
    probe->contextFlags |= kProbeFlag;
    const int renderId = renderIdOf(ctx);
    // The entry points below the surface, at each channel's mean free path (or half the
    // thickness when the object is thinner).
    float dc[3];
    float deepest = 0.0f;
    for (int i = 0; i < 3; ++i) {
        const float tp = channel(c.sigmaTPrime, i);
        // A channel with practically no extinction gets depth 0, which leaves its entry point on
        // the surface.
        dc[i] = tp > 1e-12f ? 1.0f / tp : 0.0f;
        deepest = std::max(deepest, dc[i]);
    }
    const Vector down = -ctx.baseNormal;
    float from = 0.0f;
    const HitRecord* skip = &ctx.hit;
    HitRecord passed;
    for (int pass = 0; pass <= 5; ++pass) {
        // Tracing to twice the deepest entry is enough: a surface farther away has a halfway point
        // below that entry and would change nothing.
        if (!traceProbe(*probe, ctx.transmitOrigin, down, from, 2.0f * deepest, skip)) {
            break;
        }
        bool flip = false;
        // The last pass takes its hit without asking whose it is, so the search ends with some
        // thickness.
        if (pass < 5 && !subsurfaceHitCounts(ctx, *probe, p.anyObject, renderId, flip)) {
            from = probe->hitDist;
            // A copy is needed because the next trace overwrites probe->hit while skip is still
            // being compared.
            passed = probe->hit;
            skip = &passed;
            continue;
        }
        const float h = probe->hitDist * 0.5f;
        for (float& d : dc) {
            // With depths 1, 0.5 and 0.25 and the far side at 1.2, h is 0.6 and just the first is
            // pulled in. The points thus stay inside a thin object.
            d = std::min(d, h);
        }
        if (probe->backSide) {
            probe->flipNormal();
        }
        break;
    }
    Vector entry[3];
    for (int i = 0; i < 3; ++i) {
        entry[i] = ctx.transmitOrigin + down * dc[i];
    }
    const int n = ctx.passKind == 3 || ctx.giDepth > 0 ? 1 : p.subdivs * p.subdivs;
    SSSMultipleScatterSampler sampler(ctx, c, entry, bsdf, renderId);
    Color result;
    runAdaptive(result, sampler, ctx, probe, std::clamp(n, 0, 1 << 16), kSamplerTagScatter);
    ctx.releaseContext(probe);
    // The sampler's layers have their own allocator from ctx, so they are still there after the
    // probe is released.
    sampler.layers.mergeInto(layersInto);
    return result;
}

SSSMultipleScatterSampler::SSSMultipleScatterSampler(KovaContext& ctx, const ScatterCoefficients& c,
                                                     const Vector e[3], FastSSS2BSDF* b, int id)
    : shading(ctx), block(c), bsdf(b), renderId(id) {
    for (int i = 0; i < 3; ++i) {
        entry[i] = e[i];
    }
    N = ctx.baseNormal;
    // Drops the smaller of y and z, so for a unit normal the remaining length can't be zero. For N
    // = (0, 0, 1) this gives T = (-1, 0, 0) and B = (0, -1, 0).
    if (N.z * N.z > N.y * N.y) {
        const float l = std::sqrt(N.x * N.x + N.z * N.z);
        T = l > 0.0f ? Vector(-N.z, 0, N.x) * (1.0f / l) : Vector(1, 0, 0);
    } else {
        const float l = std::sqrt(N.x * N.x + N.y * N.y);
        T = l > 0.0f ? Vector(N.y, -N.x, 0) * (1.0f / l) : Vector(1, 0, 0);
    }
    B = cross(N, T);
    // The channel with the smallest sigmaTr spreads farthest and sets the reach for all three: 0.5
    // gives a radius of 4.
    const float m = smallest(c.sigmaTr);
    maxRadius = m > 1e-12f ? 2.0f / m : 1e18f;
    realized = c.realizedReflectance;
    const float s = realized.r + realized.g + realized.b;
    // Channels are drawn in proportion to the light they return: (0.4, 0.2, 0.2) becomes (0.5,
    // 0.25, 0.25). For a black surface the probabilities are zero and drawChannel returns -1.
    probability = s >= 1e-12f ? times(realized, 1.0f / s) : Color();
    if (ctx.renderer) {
        const int type = ctx.renderer->geometryTypeOf(ctx);
        if (type == 6434 || type == 6690) {
            groupFlag = 1;
            if (ctx.shadeData) {
                if (auto* q = static_cast<MaterialIdQuery*>(
                        ctx.shadeData->getInterface(MaterialIdQuery::kId))) {
                    groupValue = q->getMaterialId(ctx);
                }
            }
        }
    }
    layers.allocator = ctx.threadData ? &ctx.threadData->lighting : nullptr;
}

namespace {

// The channel drawn by u over the probabilities, u renormalised within it; -1 when none.
int drawChannel(const Color& p, float& u) {
    float before = 0.0f;
    for (int c = 0; c < 3; ++c) {
        const float pc = channel(p, c);
        // The last channel takes whatever is left, so a sum rounded to just under 1 can't fall
        // through.
        if (c == 2 || u < before + pc) {
            if (!(pc > 0.0f)) {
                return -1;
            }
            // For probabilities (0.5, 0.25, 0.25), u = 0.6 picks channel 1 and becomes 0.1 / 0.25
            // = 0.4, ready to be used again. The clamp keeps it below 1.
            u = std::clamp((u - before) / pc, 0.0f, 0.99999994f);
            return c;
        }
        before += pc;
    }
    return -1;
}

Vector hemisphere(const Vector& T, const Vector& B, const Vector& N, float u, float v) {
    // A cosine uniform in [0, 1) spreads directions evenly over the hemisphere's solid angle.
    const float cosT = u;
    const float sinT = std::sqrt(std::max(1.0f - cosT * cosT, 0.0f));
    const float phi = kTwoPi * v;
    return T * (std::cos(phi) * sinT) + B * (std::sin(phi) * sinT) + N * cosT;
}

Vector reflectedBy(const Vector& x, const Vector& h) {
    return x - h * (2.0f * dot(h, x));
}

} // namespace

// Sends one probe outwards and then a second either inwards or around the shading point. Weights
// are relative to a density uniform over the whole sphere, and pass relies on exactly these values
// when it weighs the techniques against each other.
Color SSSMultipleScatterSampler::sample(Color& out, KovaContext& ctx, KovaContext* probe, float u,
                                        bool& valid) {
    out = Color();
    valid = true;
    if (!probe) {
        return out;
    }
    // A preset value1 wins; otherwise the second number comes from the sampler's own block, one
    // dimension per draw until it wraps at 4096.
    float v = value1 >= 0.0f ? value1 : probe->getDMCParam(secondNumberBase() + (drawn % 4096));
    ++drawn;
    subsurfaceCounters().multipleSamples.fetch_add(1, std::memory_order_relaxed);
    Color result;
    // First pass: from an entry point over the outer hemisphere.
    const int c = drawChannel(probability, u);
    if (c >= 0) {
        // The outer half is probed every time a channel is drawn, and a hemisphere is twice as
        // dense as a sphere, hence the factor 2.
        pass(*probe, entry[c], hemisphere(T, B, N, u, v), c, 2.0f * channel(probability, c),
             result);
    }
    if (v < 0.5f) {
        // The first half of v is stretched back to [0, 1), so 0.3 becomes 0.6. The inner
        // hemisphere is used half the time, which cancels its doubled density and leaves the plain
        // probability.
        v = 2.0f * v;
        const int c2 = drawChannel(probability, u);
        if (c2 >= 0) {
            pass(*probe, entry[c2], -hemisphere(T, B, N, u, v), c2, channel(probability, c2),
                 result);
        }
    } else {
        v = 2.0f * v - 1.0f;
        const float cosT = 2.0f * u - 1.0f;
        const float sinT = std::sqrt(std::max(1.0f - cosT * cosT, 0.0f));
        const float phi = kTwoPi * v;
        const Vector d(std::cos(phi) * sinT, std::sin(phi) * sinT, cosT);
        // Full sphere, half the time: weight 0.5. Starting at the surface itself, this technique
        // finds the exit points closest to the shading point.
        pass(*probe, shading.hitPoint, d, 3, 0.5f, result);
    }
    out = result;
    (void)ctx;
    return out;
}

// Walks along one probe ray and adds the light leaving at the surfaces it meets, up to five
// traces. The probe context is reused throughout, so what is changed for lighting must be put
// back.
void SSSMultipleScatterSampler::pass(KovaContext& probe, Vector origin, Vector d, int technique,
                                     float w, Color& result) {
    const FastSSS2Params& p = *block.params;
    subsurfaceCounters().probePasses.fetch_add(1, std::memory_order_relaxed);
    // The differentials mirrored about the half vector of the probe and the view.
    Vector h = d - shading.rayDir;
    const float hl = std::sqrt(dot(h, h));
    // A probe direction equal to the view direction makes h zero, and normalising it would give
    // infinities.
    if (std::max({std::fabs(h.x), std::fabs(h.y), std::fabs(h.z)}) < 1e18f * hl) {
        h = h * (1.0f / hl);
    }
    const Vector dDdx = reflectedBy(shading.dDdx, h), dDdy = reflectedBy(shading.dDdy, h);
    float from = 0.0f;
    // Technique 3 starts on the shaded surface and would hit it at once; the others start at entry
    // points and need no skip.
    const HitRecord* skip = technique == 3 ? &shading.hit : nullptr;
    HitRecord passed;
    for (int trace = 0; trace < 5; ++trace) {
        probe.sampleDensity = 1e18f;
        probe.dDdx = dDdx;
        probe.dDdy = dDdy;
        if (!traceProbe(probe, origin, d, from, 2.0f * maxRadius, skip)) {
            return;
        }
        const float t = probe.hitDist;
        bool flip = false;
        bool counts = subsurfaceHitCounts(shading, probe, p.anyObject, renderId, flip);
        if (counts && groupFlag) {
            int value = 0;
            if (probe.shadeData) {
                if (auto* q = static_cast<MaterialIdQuery*>(
                        probe.shadeData->getInterface(MaterialIdQuery::kId))) {
                    value = q->getMaterialId(probe);
                }
            }
            counts = value == groupValue;
        }
        if (!counts) {
            // The ray is traced to twice maxRadius, but once a hit lies beyond maxRadius the walk
            // ends there.
            if (t > maxRadius) {
                return;
            }
            from = t;
            passed = probe.hit;
            skip = &passed;
            continue;
        }
        if (flip) {
            probe.flipNormal();
            probe.normalFlipped = 0;
        }
        // The exit point's light through a white-free Lambert of the asked-for colour.
        const Color C = block.diffuseReflectance;
        DiffuseBRDF_roughness exit;
        exit.color = C;
        exit.roughness = 0.0f;
        exit.doubleSided = 0;
        exit.normal = probe.baseNormal;
        exit.useLightMIS = probe.renderer && probe.renderer->lightIntegrator &&
                                   probe.renderer->lightIntegrator->useLightMIS(probe)
                               ? 1
                               : 0;
        prepareLightingContext(probe);
        // These three are changed for the lighting calls and restored after them, because the next
        // trace uses the same probe.
        const uint32_t stamp = probe.lightSelectStamp;
        const int kind = probe.surfaceKind;
        const uint64_t flags = probe.rayFlags;
        probe.lightSelectStamp = stamp + 1;
        probe.surfaceKind = 1;
        if (!p.scatterGI) {
            probe.rayFlags |= kRayNoGIExit;
        }
        Color L;
        if (probe.renderer && probe.renderer->lightIntegrator) {
            probe.renderer->lightIntegrator->lightBRDF(L, probe, exit);
            if (p.scatterGI) {
                // lightBRDF gives L the direct light, and the exit's own traceForward result is
                // added to it from resultColor.
                exit.traceForward(probe, true);
                L = plus(L, probe.resultColor);
            }
        }
        probe.lightSelectStamp = stamp;
        probe.surfaceKind = kind;
        probe.rayFlags = flags;
        Color E, inverse;
        for (int i = 0; i < 3; ++i) {
            // Dividing by the exit colour removes it again, so that the profile alone supplies the
            // tint. A channel of practically zero gives zero instead of infinity.
            const float ci = channel(C, i);
            const bool ok = std::fabs(ci) * 1e18f > 1.0f;
            channel(E, i) = ok ? channel(L, i) / ci : 0.0f;
            channel(inverse, i) = ok ? 1.0f / ci : 0.0f;
        }
        const Vector dq = probe.hitPoint - shading.hitPoint;
        const Color rd = dipoleProfile(block, dot(dq, dq));
        // The four techniques' densities at this hit (pi left out).
        const Vector Ng = probe.geomNormal;
        // Each density is turned from solid angle to area by the cosine over the squared distance.
        // For w = 1, cosine 0.5 and t = 2, it is 0.25 * 0.5 / 4 = 0.03125.
        float S = 0.0f;
        for (int k = 0; k < 3; ++k) {
            if (k == technique) {
                S += t > 1e-12f ? w * 0.25f * std::fabs(dot(d, Ng)) / (t * t) : 0.0f;
                continue;
            }
            const Vector q = probe.hitPoint - entry[k];
            const float ql = std::sqrt(dot(q, q));
            if (ql <= 1e-12f) {
                continue;
            }
            float dk = channel(probability, k) * 0.25f * std::fabs(dot(q, Ng)) / (ql * ql * ql);
            // Points on the outer side of an entry are reached by the first pass, whose weight is
            // double that of the inner one.
            if (dot(q, shading.baseNormal) > 0.0f) {
                dk *= 2.0f;
            }
            S += dk;
        }
        if (technique == 3) {
            S += t > 1e-12f ? w * 0.25f * std::fabs(dot(d, Ng)) / (t * t) : 0.0f;
        } else {
            const Vector q = probe.hitPoint - shading.hitPoint;
            const float ql = std::sqrt(dot(q, q));
            if (ql > 1e-12f) {
                // The 0.125 is technique 3's weight of 0.5 times the 0.25 used for the others.
                S += 0.125f * std::fabs(dot(q, Ng)) / (ql * ql * ql);
            }
        }
        // Dividing by the sum of the densities shares a point among the techniques that could have
        // found it, so it isn't counted several times. A sum that is zero or not finite
        // contributes nothing.
        const float share = S > 0.0f && std::isfinite(S) ? 1.0f / S : 0.0f;
        const Color weighted = times(rd, share);
        result = plus(result, mul(E, weighted));
        // The layers hold light already multiplied by the exit colour, so inverse takes it out
        // just as E did for the sum.
        layers.addFrom(probe, mul(inverse, weighted));
        if (t > maxRadius) {
            return;
        }
        // The next trace starts from this hit and skips it through a copy, because traceProbe
        // overwrites probe.hit.
        from = t;
        passed = probe.hit;
        skip = &passed;
    }
}

} // namespace KUtils
