/*
 * Passes light through a smooth or rough refracting surface; it reflects no light itself, so its
 * evaluation calls return black and only attenuate what goes through. The base getNewContext
 * decides whether a ray is worth spawning, replaces ior by the ratio for this crossing, and stores
 * the refracted direction, its differentials and the total-reflection flag. The glossy class adds
 * two frames there, and its getSampleCount and setupContext read that stored state, so
 * getNewContext has to run first for the same hit.
 */
#include "shader/bsdf/glass_brdf.h"

#include "core/ray_channel_data.h"
#include "platform/kova/render/renderer.h"
#include "platform/kova/render/thread_data.h"
#include "shader/bsdf/bsdf_output.h"
#include "shader/bsdf/glossy_common.h"
#include "shader/bsdf/microfacet.h"
#include "shader/bsdf/shading_normal.h"

#include <algorithm>
#include <cmath>

namespace KUtils {

using namespace glossy;

namespace {

constexpr float kTwoPi = 6.28318530718f;
// Largest integer whose square fits a signed 32-bit int: 46340 squared is 2147395600, while 46341
// squared exceeds 2147483647.
constexpr int kMaxSubdivs = 46340;
constexpr int kGlossinessChannel = 137;

// The diffuse BRDF's frame about n.
void diffuseFrame(const Vector& n, Vector& u, Vector& v) {
    if (std::fabs(n.z) > std::fabs(n.y)) {
        const float l = std::sqrt(n.x * n.x + n.z * n.z);
        u = Vector(-n.z, 0.0f, n.x) * (1.0f / l);
    } else {
        const float l = std::sqrt(n.x * n.x + n.y * n.y);
        // Only a zero or NaN vector reaches the fallback; a unit n has length left in one of the
        // two planes.
        u = l > 0.0f ? Vector(n.y, -n.x, 0.0f) * (1.0f / l) : Vector(1, 0, 0);
    }
    v = cross(n, u);
}

} // namespace

float glassExponent(float g) {
    // -1 marks a perfectly sharp lobe, which setupContext and getSampleCount test as a negative
    // exponent. The limit also keeps the formula below away from a division by 0.
    if (!std::isfinite(g) || g > 0.9999f) {
        return -1.0f;
    }
    const float r = 1.0f - g;
    // (1 - g)^-3.5 - 1: glossiness 0 gives 0, a uniform hemisphere, and 0.5 gives 10.3.
    return 1.0f / (r * r * r * std::sqrt(r)) - 1.0f;
}

// --- GlassBRDFBase

void GlassBRDFBase::init(const KovaContext& ctx, const Color& colour, const Color& t,
                         const GlassParams& p) {
    transparency = clamp01(t);
    color = clamp01(mul(colour, oneMinus(transparency)));
    // Rays flagged 0x20 would take the renderer's transmission scale here: the core attaches
    // no such record.
    ior = p.ior;
    cutoff = p.cutoff;
    normal = correctShadingNormal(ctx, ctx.shadingNormal, ctx.baseNormal);
    // When set, getLightMult and getCoverage use the colour in place of the transparency, so a
    // shadow ray is tinted by the glass.
    shadowTint = p.parentDensity && (ctx.rayFlags & kRayShadow) && ctx.rayDepth != 0 ? 1 : 0;
    parentDensity = p.parentDensity ? ctx.sampleDensity : 1e18f;
    volume = p.volume;
    depthLimit = resolveMaxDepth(ctx, p.depthLimit);
    refractChannels = (ctx.rayFlags & kRayRefract) ? 0 : 1;
    totalInternalReflection = false;
}

float GlassBRDFBase::relativeIOR(const KovaContext& ctx) const {
    if (!ctx.volume) {
        return ior;
    }
    auto* own = static_cast<KovaVolume*>(ctx.volume);
    const float a = own->getIOR(ctx);
    const float side = dot(ctx.rayDir, ctx.geomNormal);
    // The ray enters when it runs against the geometric normal; a flipped normal reverses the
    // test.
    const bool entering = ctx.normalFlipped ? side >= 0.0f : side < 0.0f;
    KovaVolume* b = nullptr;
    if (entering) {
        b = ctx.currentVolume();
    } else {
        if (ctx.currentVolume() != own) {
            // Leaving a volume that is not the current one changes no medium, so the ray is not
            // bent.
            return 1.0f;
        }
        b = ctx.currentVolume(own);
    }
    // The ratio is own index over the other side's in both directions; setupContext inverts it by
    // the sign of the cosine. Index 1.5 against 1.33 gives 1.128, and with no other volume 1.5
    // stays.
    return b ? a / b->getIOR(ctx) : a;
}

Color GlassBRDFBase::getDiffuseColor(Color& w) {
    w = mul(w, transparency);
    return Color();
}

Color GlassBRDFBase::getLightMult(Color& w) {
    w = mul(w, shadowTint ? color : transparency);
    return Color();
}

Color GlassBRDFBase::eval(const KovaContext&, const Vector&, Color& lightColor,
                          Color& unscaledLightColor, float, int) {
    lightColor = mul(lightColor, transparency);
    unscaledLightColor = mul(unscaledLightColor, transparency);
    return Color();
}

Color GlassBRDFBase::getCoverage(const KovaContext&, const Color&) {
    return oneMinus(shadowTint ? color : transparency);
}

KovaContext* GlassBRDFBase::getNewContext(KovaContext& rc, int&, int kind) {
    if (kind == 2) {
        return nullptr;
    }
    const RenderSettings* s = rc.renderer ? &rc.renderer->settings : nullptr;
    const Color w = mul(rc.rayWeight, color);
    // Stops paths whose mean contribution is too small, and NaN weights as well. Ray weight 0.1
    // with colour 0.5 gives 0.05, which passes a cutoff of 0.01.
    if (!((w.r + w.g + w.b) * 0.33333334f > cutoff)) {
        return nullptr;
    }
    if (s && ((!s->refractGIRays && (rc.rayFlags & kRayGI)) ||
              rc.rayDepth >= rc.renderer->maxDepth() || !s->refraction)) {
        return nullptr;
    }
    if (rc.volume) {
        // Overwrites the member that setupContext reads later. Repeated calls do not compound,
        // since with a volume the ratio is computed from the volumes and not from ior.
        ior = relativeIOR(rc);
    }
    totalInternalReflection = false;
    uint64_t flags = 4;
    // From the depth limit on, the ray continues straight, so total reflection cannot occur.
    if (rc.rayDepth >= depthLimit) {
        refractedDir = rc.rayDir;
        refractedDdx = rc.dDdx;
        refractedDdy = rc.dDdy;
    } else {
        const Vector n = rc.normalFlipped ? -normal : normal;
        refractedDdx = rc.dDdx;
        refractedDdy = rc.dDdy;
        int tir = 0;
        refractedDir = refractDirection(rc.rayDir, n, ior, &refractedDdx, &refractedDdy, tir);
        totalInternalReflection = tir != 0;
    }
    if (totalInternalReflection) {
        flags = 2;
    }
    flags |= 0x8000;
    KovaContext* nc = rc.newSpawnContext(getSpawnRayType(rc), color, flags, refractedDir, -1);
    if (nc) {
        nc->sampleDensity = parentDensity;
    }
    return nc;
}

// --- GlossyGlassBRDF

void GlossyGlassBRDF::setGlossy(float g, int subdivs) {
    // The count is the square, so 8 and -8 both give 64 samples; clamping both ends keeps the
    // product from overflowing.
    const int n = std::clamp(subdivs, -kMaxSubdivs, kMaxSubdivs);
    sampleCount = n * n;
    glossiness = g;
    exponent = glassExponent(g);
}

int GlossyGlassBRDF::getSampleCount(const KovaContext& ctx) {
    // For total reflection or a sharp lobe setupContext returns the same direction whatever u is,
    // so extra samples would add nothing.
    if (totalInternalReflection || exponent < 0.0f || (ctx.rayFlags & kRay0x20) ||
        ctx.passKind == 3) {
        return 0;
    }
    return sampleCount;
}

KovaContext* GlossyGlassBRDF::getNewContext(KovaContext& rc, int& id, int kind) {
    KovaContext* nc = GlassBRDFBase::getNewContext(rc, id, kind);
    if (nc) {
        normalFrameN = rc.normalFlipped ? -normal : normal;
        diffuseFrame(normalFrameN, normalFrameU, normalFrameV);
        rayFrameD = rc.rayDir;
        diffuseFrame(rayFrameD, rayFrameU, rayFrameV);
    }
    return nc;
}

float GlossyGlassBRDF::setupContext(const KovaContext& rc, KovaContext& nrc, float u, int) {
    Vector d;
    if (exponent < 0.0f || totalInternalReflection) {
        d = refractedDir;
        nrc.dDdx = refractedDdx;
        nrc.dDdy = refractedDdy;
    } else {
        const float p = 1.0f / (exponent + 1.0f);
        // Inverts the cosine-power distribution: exponent 10.3 and u 0.5 give cosT 0.94, and a
        // larger exponent pulls draws closer to the axis.
        const float cosT = std::pow(u, p);
        const float sinT = std::sqrt(std::max(1.0f - cosT * cosT, 0.0f));
        const float phi = kTwoPi * nrc.getDMCParam(1);
        const float cu = std::cos(phi) * sinT, cv = std::sin(phi) * sinT;
        // With ior near 1 a tilted normal hardly bends the ray and the roughness would disappear,
        // so the other branch spreads the lobe about the ray direction itself.
        if (std::fabs(ior - 1.0f) > 0.001f) {
            const Vector m = normalFrameU * cu + normalFrameV * cv + normalFrameN * cosT;
            if (rc.rayDepth >= depthLimit || ior < 1e-6f) {
                d = rc.rayDir;
            } else {
                const Vector& dir = rc.rayDir;
                const float c = dot(m, dir);
                const float eta = c < 0.0f ? 1.0f / ior : ior;
                const Vector t = cross(m, dir);
                // t has the length of the incident sine, so s is the refracted sine by Snell's
                // law: 0.6 entering index 1.5 gives 0.4.
                float s = std::sqrt(dot(t, t)) * eta;
                if (s >= 1.0f) {
                    // No refracted direction exists about this m. A ray on its way out loses the
                    // draw; one on its way in, possible with ior below 1, is held at a steep angle
                    // instead.
                    if (c >= 0.0f) {
                        return 0.0f;
                    }
                    s = 0.95f;
                }
                float ct = std::sqrt(std::max(1.0f - s * s, 0.0f));
                if (c < 0.0f) {
                    ct = -ct;
                }
                // cross(t, m) is the part of dir lying in the plane of m, so eta scales it to the
                // refracted sine. After the 0.95 cap the sum is not unit length, hence the
                // normalisation.
                d = safeNormalise(cross(t, m) * eta + m * ct);
            }
            nrc.dDdx = refractedDdx;
            nrc.dDdy = refractedDdy;
        } else {
            d = rayFrameU * cu + rayFrameV * cv + rayFrameD * cosT;
            nrc.dDdx = rc.dDdx;
            nrc.dDdy = rc.dDdy;
        }
        nrc.rayFlags |= kRay0x1000;
    }
    nrc.rayDir = nrc.secondDir = d;
    // A totally reflected ray stays on the side it came from; a refracted one leaves from the
    // far side.
    nrc.origin = totalInternalReflection ? rc.hitPoint : rc.transmitOrigin;
    nrc.minDist = 0.0f;
    nrc.maxDist = 1e18f;
    nrc.writtenChannelMask = 0;
    nrc.lightAllocator = nrc.threadData ? &nrc.threadData->lighting : nullptr;
    nrc.lightSelectMult = nrc.parentContext ? nrc.parentContext->lightSelectMult : Color{1, 1, 1};
    return 1.0f;
}

void GlossyGlassBRDF::traceForward(KovaContext& ctx, bool doLighting) {
    BRDFSampler::traceForward(ctx, doLighting);
    if (ctx.channelData) {
        static_cast<RayChannelData*>(ctx.channelData)->setChannel(kGlossinessChannel, &glossiness);
        const Color& t = transparency;
        writeNormalChannel(ctx, normal, 1.0f - (t.r + t.g + t.b) * 0.33333334f);
    }
}

} // namespace KUtils
