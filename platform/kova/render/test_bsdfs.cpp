/*
 * Gives each test material a short-lived BSDF whose BRDF answers the core's shading loop. A
 * material's newBSDF copies its parameters, with the checker resolving its albedo at the hit
 * first, into a fresh sampler; the loop then drives that sampler through getNewContext and
 * setupContext for secondary rays, eval for light samples and traceForward for the final result.
 * Densities are on a scale where uniform over the hemisphere is 1, and 1e18 stands for a delta.
 * The optics functions reflect, refract and fresnel serve the BRDFs, and the absorbing volume
 * attenuates colour along a segment.
 */
#include "platform/kova/render/test_bsdfs.h"

#include "core/colour_science.h"
#include "core/ray_channel_data.h"
#include "platform/kova/render/kova_context.h"
#include "platform/kova/render/renderer.h"
#include "platform/kova/render/shade_data.h"
#include "platform/kova/render/shade_loop.h"

#include <algorithm>
#include <cmath>

namespace KUtils {

namespace {

constexpr float kPi = 3.14159265358979f;
// The channel aliases of a diffuse BRDF's albedo and lit colour.
constexpr int kChannelAlbedo = 101;
constexpr int kChannelLit = 108;

// A zero-length vector comes back unchanged, which avoids a division by zero, so the result is
// unit length only for non-zero input.
Vector normalise(Vector v) {
    float l = std::sqrt(dot(v, v));
    return l > 0.0f ? v * (1.0f / l) : v;
}

// One BRDF per BSDF, held inside it (one allocation a shade): both sides share it.
template <class BRDF>
class SingleBSDF final : public BSDFSampler {
public:
    template <class... Args>
    explicit SingleBSDF(Args... args) : brdf_(args...) {}
    // The side argument is ignored. The pointer refers to a member, so it is valid only while this
    // BSDF lives and must not be deleted on its own.
    BRDFSampler* getBRDF(int) override { return &brdf_; }

private:
    BRDF brdf_;
};

// The opaque result a BRDF without transparency writes.
void writeOpaque(KovaContext& ctx, Color colour) {
    // These are assignments, not additions: whatever the result fields held before is lost, so
    // call this before anything that accumulates into them.
    ctx.resultColor = colour;
    ctx.resultTransparency = Color();
    ctx.resultOpacity = Color{1, 1, 1};
    ctx.resultAlphaTransparency = 0.0f;
}

Color times(Color a, Color b) {
    return {a.r * b.r, a.g * b.g, a.b * b.b};
}

// The emission seen at ctx's hit, weighted against the light samples of an emitting mesh.
Color glow(const KovaContext& ctx, Color radiance) {
    // Black radiance skips the weight query. Without a renderer or light integrator there are no
    // light samples to balance against, so the emission counts whole.
    const KovaRenderer* core = ctx.renderer;
    if ((radiance.r == 0.0f && radiance.g == 0.0f && radiance.b == 0.0f) || !core ||
        !core->lightIntegrator) {
        return radiance;
    }
    const float w = core->lightIntegrator->emissionWeight(const_cast<KovaContext&>(ctx));
    return {radiance.r * w, radiance.g * w, radiance.b * w};
}

// A cosine-distributed direction about unit n from (u1, u2).
Vector cosineAbout(Vector n, float u1, float u2) {
    // The helper axis must not be nearly parallel to n, or the cross product would vanish. With
    // |n.x| above 0.5 the cross product with Y has length at least 0.5; otherwise the one with X
    // has length at least 0.86.
    Vector t = std::fabs(n.x) > 0.5f ? Vector(0, 1, 0) : Vector(1, 0, 0);
    Vector b1 =
        normalise(Vector(n.y * t.z - n.z * t.y, n.z * t.x - n.x * t.z, n.x * t.y - n.y * t.x));
    // This is the cross product of n and b1, which are unit and perpendicular, so b2 needs no
    // normalising.
    Vector b2(n.y * b1.z - n.z * b1.y, n.z * b1.x - n.x * b1.z, n.x * b1.y - n.y * b1.x);
    // Taking the radius as sqrt(u1) spreads points evenly over the unit disc, and lifting them to
    // the hemisphere gives the cosine density. For u1 = 0.25 the radius is 0.5 and the height
    // about 0.866.
    float r = std::sqrt(u1), phi = 2.0f * kPi * u2;
    float z = std::sqrt(std::max(0.0f, 1.0f - u1));
    return normalise(b1 * (r * std::cos(phi)) + b2 * (r * std::sin(phi)) + n * z);
}

// Double-sided Lambert lit the family's way: E from computeLighting times the albedo, its
// diffuse bounce a cosine draw of kind 2 about the normal on the viewer's side.
class LambertBRDF final : public BRDFSampler, public ReflectionOnlyBRDF, public NoHighlightsBRDF {
public:
    LambertBRDF(Color albedo, Color emission) : albedo_(albedo), emission_(emission) {}
    // The raw emission, without the weight that glow applies in traceForward.
    Color getSelfIllumination(const KovaContext&) override { return emission_; }
    Color getDiffuseColor(Color&) override { return albedo_; }
    Color getLightMult(Color&) override { return albedo_; }
    Vector getDiffuseNormal(const KovaContext& ctx) override { return viewerNormal(ctx); }
    // rho cos C, the light sample weighted against the cosine draws (density 2 cos) while
    // those take light.
    Color eval(const KovaContext& ctx, const Vector& dir, Color& lightColor, Color&, float prob,
               int flags) override {
        if (!(flags & kEvalDiffuse)) {
            return Color();
        }
        // The clamp makes directions behind the viewer's side contribute nothing. The normal
        // follows the viewer, which is what makes the surface double-sided.
        const float cosine = std::max(0.0f, dot(dir, viewerNormal(ctx)));
        float c = cosine;
        const KovaRenderer* core = ctx.renderer;
        if (prob < 1e18f && core && core->lightIntegrator &&
            core->lightIntegrator->useLightMIS(ctx)) {
            // Must equal the sampleDensity that setupContext stores, or the two weights no longer
            // sum to one. For cosine 0.5, v is 1; a light sample with prob 1 then keeps 1 / (1 +
            // 1), half its value.
            const float v = 2.0f * cosine;
            c *= prob * prob / (v * v + prob * prob);
        }
        return {albedo_.r * c * lightColor.r, albedo_.g * c * lightColor.g,
                albedo_.b * c * lightColor.b};
    }
    void traceForward(KovaContext& ctx, bool doLighting) override {
        Color lit;
        if (doLighting && ctx.renderer && ctx.renderer->lightIntegrator) {
            lit = times(ctx.renderer->lightIntegrator->computeLighting(ctx, *this), albedo_);
            accumulateLightSelect(ctx, albedo_);
        }
        // Emission is added even when doLighting is false; lit then stays black.
        const Color e = glow(ctx, emission_);
        writeOpaque(ctx, {e.r + lit.r, e.g + lit.g, e.b + lit.b});
        // The diffuse channels a module's layout may hold: the albedo and the lit colour.
        if (auto* store = static_cast<RayChannelData*>(ctx.channelData); store && store->layout) {
            // The lit channel leaves emission out, so it can differ from resultColor on a glowing
            // surface.
            const float albedo[3] = {albedo_.r, albedo_.g, albedo_.b};
            const float litColour[3] = {lit.r, lit.g, lit.b};
            store->setChannel(kChannelAlbedo, albedo);
            store->setChannel(kChannelLit, litColour);
        }
    }
    KovaContext* getNewContext(KovaContext& ctx, int&, int kind) override {
        if (kind != kDrawDiffuse) {
            return nullptr;
        }
        // The albedo is handed over here, which is why setupContext returns a weight without it.
        return ctx.newSpawnContext(int(kRayGI), albedo_, kRayGI | kRaySpawned, viewerNormal(ctx),
                                   -1);
    }
    float setupContext(const KovaContext& ctx, KovaContext& nc, float u, int) override {
        const Vector n = viewerNormal(ctx);
        // u fixes the angle from the normal; the angle around it needs a second number, taken one
        // past the child's sequence index so that the two are not the same value.
        const Vector dir = cosineAbout(n, u, getDMCParam(ctx, nc.sampleSequenceIndex + 1));
        nc.rayDir = dir;
        nc.sampleDensity = 2.0f * std::max(0.0f, dot(dir, n));
        // For a cosine draw, the cosine and pi of the Lambert term cancel against the density,
        // which leaves only the albedo.
        return 1.0f;
    }

private:
    Color albedo_;
    Color emission_;
};

class MirrorBRDF final : public BRDFSampler, public NoHighlightsBRDF {
public:
    explicit MirrorBRDF(Color r) : r_(r) {}
    int getBRDFFlags(const KovaContext&) override { return 0; }
    // One draw is enough: neither the direction nor the weight depends on the random number.
    int getSampleCount(const KovaContext&) override { return 1; }
    KovaContext* getNewContext(KovaContext& ctx, int& id, int kind) override {
        if (kind != kDrawOwn) {
            return nullptr;
        }
        return ctx.newSpawnContext(kSpawnReflect, r_, kRayReflect | kRaySpawned, viewerNormal(ctx),
                                   -1);
    }
    float setupContext(const KovaContext& ctx, KovaContext& nc, float, int) override {
        KovaContext::setReflectDerivs(ctx, nc, reflect(ctx.rayDir, viewerNormal(ctx)),
                                      KovaContext::kDerivsMirror, 1e18f);
        nc.rayFlags = kRayReflect | kRaySpawned;
        nc.sampleDensity = 1e18f; // a delta draw: lights it reaches count whole
        return 1.0f;
    }
    void traceForward(KovaContext& ctx, bool doLighting) override {
        // Must come before the base call, because writeOpaque overwrites the colour and would
        // discard anything the base had put there.
        writeOpaque(ctx, Color());
        BRDFSampler::traceForward(ctx, doLighting);
    }

private:
    Color r_;
};

class DielectricBRDF final : public BRDFSampler, public NoHighlightsBRDF {
public:
    explicit DielectricBRDF(float ior) : ior_(ior) {}
    int getBRDFFlags(const KovaContext&) override { return 0; }
    int getSampleCount(const KovaContext&) override { return 1; }
    KovaContext* getNewContext(KovaContext& ctx, int& id, int kind) override {
        if (kind != kDrawOwn) {
            return nullptr;
        }
        // The context starts out as a refraction because the choice is not made yet; setupContext
        // replaces rayFlags once it knows which way the ray goes.
        return ctx.newSpawnContext(kSpawnRefract, Color{1, 1, 1}, kRayRefract | kRaySpawned,
                                   viewerNormal(ctx), -1);
    }
    float setupContext(const KovaContext& ctx, KovaContext& nc, float u, int) override {
        // Entering through the front, leaving through the back or a volume's exit.
        const bool leaving = ctx.backSide || ctx.normalFlipped;
        // Incident over transmitted index, as refract and fresnel expect. For ior 1.5 it is about
        // 0.667 on entering and 1.5 on leaving.
        float eta = leaving ? ior_ : 1.0f / ior_;
        Vector n = viewerNormal(ctx);
        float cosI = -dot(ctx.rayDir, n);
        Vector t;
        // On total internal reflection refract leaves t unset, so f becomes 1 and every u below 1
        // takes the reflection branch, which never reads t.
        float f = refract(ctx.rayDir, n, eta, t) ? fresnel(cosI, eta) : 1.0f;
        if (u < f) {
            nc.rayDir = reflect(ctx.rayDir, n);
            nc.rayFlags = kRayReflect | kRaySpawned;
        } else {
            nc.rayDir = t;
            nc.rayFlags = kRayRefract | kRaySpawned;
        }
        nc.sampleDensity = 1e18f;
        // Each branch is picked with a probability equal to its share of the energy, f or 1 - f,
        // so the share cancels and the weight is 1. At normal incidence with ior 1.5, about 4
        // draws in 100 reflect.
        return 1.0f;
    }
    void traceForward(KovaContext& ctx, bool doLighting) override {
        writeOpaque(ctx, Color());
        BRDFSampler::traceForward(ctx, doLighting);
    }

private:
    float ior_;
};

class TransparentBRDF final : public BRDFSampler, public NoHighlightsBRDF {
public:
    explicit TransparentBRDF(Color t) : t_(t) {}
    int getBRDFFlags(const KovaContext&) override { return 0; }
    Color getTransparency(const KovaContext&) override { return t_; }
    // Neither lights nor spawns anything here: it only reports how much of what lies behind shows
    // through. The alpha value is the plain mean of the channels, so (0.9, 0.6, 0.3) gives 0.6.
    void traceForward(KovaContext& ctx, bool) override {
        ctx.resultColor = Color();
        ctx.resultTransparency = t_;
        ctx.resultOpacity = getCoverage(ctx, Color{1, 1, 1});
        ctx.resultAlphaTransparency = (t_.r + t_.g + t_.b) / 3.0f;
    }

private:
    Color t_;
};

class EmitterBRDF final : public BRDFSampler, public NoHighlightsBRDF {
public:
    explicit EmitterBRDF(Color radiance) : radiance_(radiance) {}
    int getBRDFFlags(const KovaContext&) override { return 0; }
    Color getSelfIllumination(const KovaContext&) override { return radiance_; }
    // The base traceForward is not called and doLighting is ignored, so the result is the weighted
    // emission alone.
    void traceForward(KovaContext& ctx, bool) override { writeOpaque(ctx, glow(ctx, radiance_)); }

private:
    Color radiance_;
};

// A normalised Phong lobe about the mirror direction, f = c (e + 2) / (2 pi) cos^e(alpha),
// written the family's way: its highlights in the highlight pass, weighted by the power
// heuristic against its own draws of kind 0 (density (e + 1) cos^e(alpha) on the 2 pi scale).
class GlossyBRDF final : public BRDFSampler {
public:
    GlossyBRDF(Color colour, float exponent) : c_(colour), e_(exponent) {}
    int getBRDFFlags(const KovaContext&) override { return 0; }
    int getSampleCount(const KovaContext&) override { return kGlossyDraws; }
    Color eval(const KovaContext& ctx, const Vector& dir, Color& lightColor, Color&, float prob,
               int flags) override {
        if (!(flags & kEvalHighlight)) {
            return Color();
        }
        const Vector n = viewerNormal(ctx);
        const float cosL = dot(dir, n);
        // Rejects light at or below the horizon, and a NaN cosine too, which a plain test for cosL
        // <= 0 would let through.
        if (!(cosL > 0.0f)) {
            return Color();
        }
        const float lobe =
            std::pow(std::max(0.0f, dot(dir, reflect(normalise(ctx.rayDir), n))), e_);
        // pi f cos: the radiance for a light colour of E / pi.
        float k = 0.5f * (e_ + 2.0f) * lobe * cosL;
        if (prob < 1e18f) {
            // The same density that setupContext stores, so change both together. With exponent 9,
            // looking straight along the lobe at cosL 1, k starts at 5.5 and v is 10; a light
            // sample with prob 10 is halved to 2.75.
            const float v = (e_ + 1.0f) * lobe;
            k *= prob * prob / (v * v + prob * prob);
        }
        return {c_.r * k * lightColor.r, c_.g * k * lightColor.g, c_.b * k * lightColor.b};
    }
    KovaContext* getNewContext(KovaContext& ctx, int&, int kind) override {
        if (kind != kDrawOwn) {
            return nullptr;
        }
        return ctx.newSpawnContext(kSpawnReflect, c_, kRayReflect | kRaySpawned, viewerNormal(ctx),
                                   -1);
    }
    float setupContext(const KovaContext& ctx, KovaContext& nc, float u, int) override {
        const Vector n = viewerNormal(ctx);
        const Vector r = reflect(normalise(ctx.rayDir), n);
        // cos(alpha) = u^(1 / (e + 1)) about r.
        const float cosA = std::pow(std::max(u, 1e-30f), 1.0f / (e_ + 1.0f));
        const float sinA = std::sqrt(std::max(0.0f, 1.0f - cosA * cosA));
        const float phi = 2.0f * kPi * getDMCParam(ctx, nc.sampleSequenceIndex + 1);
        // A basis about the mirror direction, built as in cosineAbout, with the helper axis again
        // chosen away from r.
        Vector t = std::fabs(r.x) > 0.5f ? Vector(0, 1, 0) : Vector(1, 0, 0);
        Vector b1 =
            normalise(Vector(r.y * t.z - r.z * t.y, r.z * t.x - r.x * t.z, r.x * t.y - r.y * t.x));
        Vector b2(r.y * b1.z - r.z * b1.y, r.z * b1.x - r.x * b1.z, r.x * b1.y - r.y * b1.x);
        const Vector dir =
            normalise(b1 * (sinA * std::cos(phi)) + b2 * (sinA * std::sin(phi)) + r * cosA);
        const float cosL = dot(dir, n);
        // The lobe is centred on r, not on n, so at grazing angles part of it dips under the
        // surface. The weight of 0 is returned before the context's direction, flags or density
        // are written.
        if (!(cosL > 0.0f)) {
            return 0.0f; // below the surface: no light this way
        }
        KovaContext::setReflectDerivs(ctx, nc, dir, KovaContext::kDerivsSampled, 1e18f);
        nc.rayFlags = kRayReflect | kRaySpawned;
        nc.sampleDensity = (e_ + 1.0f) * std::pow(cosA, e_);
        // The BRDF times the cosine over the density: cos^e and 2 pi cancel, and the colour
        // already went in through getNewContext. With exponent 9 this is 1.1 times cosL.
        return (e_ + 2.0f) / (e_ + 1.0f) * cosL;
    }
    void traceForward(KovaContext& ctx, bool doLighting) override {
        writeOpaque(ctx, Color());
        BRDFSampler::traceForward(ctx, doLighting);
    }

private:
    static constexpr int kGlossyDraws = 4;
    Color c_;
    float e_;
};

} // namespace

// n must be unit length. d need not be, since its length is preserved.
Vector reflect(Vector d, Vector n) {
    return d - n * (2.0f * dot(d, n));
}

bool refract(Vector d, Vector n, float eta, Vector& out) {
    float cosI = -dot(d, n);
    // Snell's law in squared sines. The clamp absorbs rounding that puts cosI slightly above 1.
    // For eta 1.5 and cosI 0.5 this is 1.6875, over 1, so no refracted ray exists and out is left
    // untouched.
    float sin2T = eta * eta * std::max(0.0f, 1.0f - cosI * cosI);
    if (sin2T > 1.0f) {
        return false;
    }
    float cosT = std::sqrt(1.0f - sin2T);
    out = normalise(d * eta + n * (eta * cosI - cosT));
    return true;
}

// Averages the squared s and p amplitudes for unpolarised light, using the same total-reflection
// limit as refract so that the two agree. For eta 1 / 1.5 at cosI 1, rs is -0.2 and rp 0.2, giving
// 0.04.
float fresnel(float cosI, float eta) {
    float sin2T = eta * eta * std::max(0.0f, 1.0f - cosI * cosI);
    if (sin2T > 1.0f) {
        return 1.0f;
    }
    float cosT = std::sqrt(1.0f - sin2T);
    float rs = (eta * cosI - cosT) / (eta * cosI + cosT);
    float rp = (cosI - eta * cosT) / (cosI + eta * cosT);
    return 0.5f * (rs * rs + rp * rp);
}

void CoreMaterial::shade(KovaContext& ctx) {
    shadeWithBSDF(ctx, *this);
}

BSDFSampler* LambertMaterial::newBSDF(const KovaContext&, int) {
    return new SingleBSDF<LambertBRDF>(albedo, emission);
}

Color CheckerMaterial::albedoAt(const KovaContext& ctx) const {
    auto* surface = ctx.shadeData
                        ? static_cast<MappedSurface*>(ctx.shadeData->getInterface(kMappedSurfaceId))
                        : nullptr;
    // Covers both a hit without shade data and shade data that does not offer the mapped surface
    // interface.
    if (!surface) {
        return a;
    }
    const Vector uvw = surface->getUVW(ctx, 1);
    // floor, unlike a bare cast, rounds down below zero too, so the squares around the origin keep
    // their size. With scale 4, uv (0.3, 0.6) falls in cells 1 and 2; the sum 3 is odd and picks
    // b.
    const long cell = long(std::floor(uvw.x * scale)) + long(std::floor(uvw.y * scale));
    return (cell & 1) ? b : a;
}

BSDFSampler* CheckerMaterial::newBSDF(const KovaContext& ctx, int) {
    return new SingleBSDF<LambertBRDF>(albedoAt(ctx), Color());
}

void AbsorbingVolume::shadeSegment(KovaContext& ctx, float tStart, float tEnd) {
    // A reversed segment counts as zero length, so it can never brighten the colour.
    const float d = std::max(0.0f, tEnd - tStart);
    // This has to be tested before the exponentials: a channel with sigma 0 would otherwise pass
    // at full strength, or turn into NaN for an infinite length.
    if (!(d < 1e17f)) { // an open-ended segment absorbs everything behind
        ctx.resultColor = Color();
        return;
    }
    // Scales the colour already in the result, so that must be set beforehand. With sigma 0.5, a
    // segment from 2 to 4 keeps exp(-1), about 0.37.
    ctx.resultColor = {ctx.resultColor.r * std::exp(-sigma.r * d),
                       ctx.resultColor.g * std::exp(-sigma.g * d),
                       ctx.resultColor.b * std::exp(-sigma.b * d)};
}

Color AbsorbingVolume::getUnitTransmittance(const KovaContext&) {
    // The transmittance over a length of 1; raised to the power d it gives the factor shadeSegment
    // applies for a finite length d.
    return {std::exp(-sigma.r), std::exp(-sigma.g), std::exp(-sigma.b)};
}

BSDFSampler* MirrorMaterial::newBSDF(const KovaContext&, int) {
    return new SingleBSDF<MirrorBRDF>(reflectance);
}

namespace {
// Owns the BRDF and deletes it, but only borrows the volume, which belongs to whoever set up the
// material and must outlive the shade. The volume may be null.
class VolumeBSDF final : public BSDFSampler {
public:
    VolumeBSDF(BRDFSampler* brdf, KovaVolume* volume) : brdf_(brdf), volume_(volume) {}
    ~VolumeBSDF() override { delete brdf_; }
    BRDFSampler* getBRDF(int) override { return brdf_; }
    KovaVolume* getVolume(const KovaContext&) override { return volume_; }

private:
    BRDFSampler* brdf_;
    KovaVolume* volume_;
};
} // namespace

BSDFSampler* DielectricMaterial::newBSDF(const KovaContext&, int) {
    return new VolumeBSDF(new DielectricBRDF(ior), volume);
}

BSDFSampler* TransparentMaterial::newBSDF(const KovaContext&, int) {
    return new SingleBSDF<TransparentBRDF>(transmission);
}

BSDFSampler* GlossyMaterial::newBSDF(const KovaContext&, int) {
    return new SingleBSDF<GlossyBRDF>(color, exponent);
}

BSDFSampler* EmitterMaterial::newBSDF(const KovaContext&, int) {
    return new SingleBSDF<EmitterBRDF>(radiance);
}

Color EmitterMaterial::blackBody(float temperature, float intensity) {
    ColorXYZ xyz = blackBodyXYZ(temperature);
    // XYZ to linear sRGB, then luminance 1.
    float r = 3.2406f * xyz.x - 1.5372f * xyz.y - 0.4986f * xyz.z;
    float g = -0.9689f * xyz.x + 1.8758f * xyz.y + 0.0415f * xyz.z;
    float b = 0.0557f * xyz.x - 0.2040f * xyz.y + 1.0570f * xyz.z;
    // Colours outside the sRGB gamut come out with negative channels. Clamping before the
    // luminance is measured makes the returned colour, not the unclamped one, carry the requested
    // intensity.
    r = std::max(r, 0.0f);
    g = std::max(g, 0.0f);
    b = std::max(b, 0.0f);
    float y = 0.2126f * r + 0.7152f * g + 0.0722f * b;
    // For a clamped colour (2, 1, 0.5), y is about 1.18, so intensity 10 scales by about 8.5. A
    // colour with no luminance comes back black instead of dividing by zero.
    float s = y > 0.0f ? intensity / y : 0.0f;
    return {r * s, g * s, b * s};
}

} // namespace KUtils
