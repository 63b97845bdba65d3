#include "platform/kova/render/test_bsdfs.h"

#include "core/colour_science.h"
#include "platform/kova/render/kova_context.h"
#include "platform/kova/render/renderer.h"
#include "platform/kova/render/shade_data.h"
#include "platform/kova/render/shade_loop.h"

#include <algorithm>
#include <cmath>

namespace KUtils {

namespace {

constexpr float kPi = 3.14159265358979f;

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
    BRDFSampler* getBRDF(int) override { return &brdf_; }

private:
    BRDF brdf_;
};

class LambertBRDF final : public BRDFSampler, public ReflectionOnlyBRDF {
public:
    LambertBRDF(Color albedo, Color emission) : albedo_(albedo), emission_(emission) {}
    Color getSelfIllumination(const KovaContext&) override { return emission_; }
    Color getDiffuseColor(Color& lightColor) override { return albedo_; }
    // A light sample weighted against the core's cosine draws (density 2 cos) when those are
    // traced from here and take light.
    Color eval(const KovaContext& ctx, const Vector& dir, Color& lightColor, Color&, float prob,
               int) override {
        const float cosine = std::max(0.0f, dot(dir, ctx.shadingNormal));
        float c = cosine / kPi;
        const KovaRenderer* core = ctx.renderer;
        if (prob < 1e18f && core && core->lightIntegrator &&
            core->lightIntegrator->useLightMIS(ctx) && core->giOn(ctx)) {
            const float v = 2.0f * cosine;
            c *= prob * prob / (v * v + prob * prob);
        }
        return {albedo_.r * c * lightColor.r, albedo_.g * c * lightColor.g,
                albedo_.b * c * lightColor.b};
    }
    // The bounce is the core's diffuse spawn (while GI is on): no draws of its own.
    int getSampleCount(const KovaContext&) override { return 0; }

private:
    Color albedo_;
    Color emission_;
};

class MirrorBRDF final : public BRDFSampler {
public:
    explicit MirrorBRDF(Color r) : r_(r) {}
    int getBRDFFlags(const KovaContext&) override { return 0; }
    int getSampleCount(const KovaContext&) override { return 1; }
    KovaContext* getNewContext(KovaContext& ctx, int& id, int kind) override {
        return ctx.newSpawnContext(kSpawnReflect, ctx.rayWeight, kRayReflect | kRaySpawned,
                                   ctx.shadingNormal, -1);
    }
    float setupContext(const KovaContext& ctx, KovaContext& nc, float, int) override {
        KovaContext::setReflectDerivs(ctx, nc, reflect(ctx.rayDir, ctx.shadingNormal),
                                      KovaContext::kDerivsMirror, 1e18f);
        nc.rayFlags = kRayReflect | kRaySpawned;
        nc.spawnWeight = r_;
        nc.sampleDensity = 1e18f; // a delta draw: lights it reaches count whole
        return 1.0f;
    }

private:
    Color r_;
};

class DielectricBRDF final : public BRDFSampler {
public:
    explicit DielectricBRDF(float ior) : ior_(ior) {}
    int getBRDFFlags(const KovaContext&) override { return 0; }
    int getSampleCount(const KovaContext&) override { return 1; }
    KovaContext* getNewContext(KovaContext& ctx, int& id, int kind) override {
        return ctx.newSpawnContext(kSpawnRefract, ctx.rayWeight, kRayRefract | kRaySpawned,
                                   ctx.shadingNormal, -1);
    }
    float setupContext(const KovaContext& ctx, KovaContext& nc, float u, int) override {
        // Entering from the front side, leaving from the back.
        float eta = ctx.backSide ? ior_ : 1.0f / ior_;
        Vector n = ctx.shadingNormal;
        float cosI = -dot(ctx.rayDir, n);
        Vector t;
        float f = refract(ctx.rayDir, n, eta, t) ? fresnel(cosI, eta) : 1.0f;
        if (u < f) {
            nc.rayDir = reflect(ctx.rayDir, n);
            nc.rayFlags = kRayReflect | kRaySpawned;
        } else {
            nc.rayDir = t;
            nc.rayFlags = kRayRefract | kRaySpawned;
        }
        nc.spawnWeight = Color{1, 1, 1};
        nc.sampleDensity = 1e18f;
        return 1.0f;
    }

private:
    float ior_;
};

class TransparentBRDF final : public BRDFSampler {
public:
    explicit TransparentBRDF(Color t) : t_(t) {}
    int getBRDFFlags(const KovaContext&) override { return 0; }
    Color getTransparency(const KovaContext&) override { return t_; }

private:
    Color t_;
};

class EmitterBRDF final : public BRDFSampler {
public:
    explicit EmitterBRDF(Color radiance) : radiance_(radiance) {}
    int getBRDFFlags(const KovaContext&) override { return 0; }
    Color getSelfIllumination(const KovaContext&) override { return radiance_; }

private:
    Color radiance_;
};

} // namespace

Vector reflect(Vector d, Vector n) {
    return d - n * (2.0f * dot(d, n));
}

bool refract(Vector d, Vector n, float eta, Vector& out) {
    float cosI = -dot(d, n);
    float sin2T = eta * eta * std::max(0.0f, 1.0f - cosI * cosI);
    if (sin2T > 1.0f) {
        return false;
    }
    float cosT = std::sqrt(1.0f - sin2T);
    out = normalise(d * eta + n * (eta * cosI - cosT));
    return true;
}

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
    if (!surface) {
        return a;
    }
    const Vector uvw = surface->getUVW(ctx, 1);
    const long cell = long(std::floor(uvw.x * scale)) + long(std::floor(uvw.y * scale));
    return (cell & 1) ? b : a;
}

BSDFSampler* CheckerMaterial::newBSDF(const KovaContext& ctx, int) {
    return new SingleBSDF<LambertBRDF>(albedoAt(ctx), Color());
}

void AbsorbingVolume::shadeSegment(KovaContext& ctx, float tStart, float tEnd) {
    const float d = std::max(0.0f, tEnd - tStart);
    if (!(d < 1e17f)) { // an open-ended segment absorbs everything behind
        ctx.resultColor = Color();
        return;
    }
    ctx.resultColor = {ctx.resultColor.r * std::exp(-sigma.r * d),
                       ctx.resultColor.g * std::exp(-sigma.g * d),
                       ctx.resultColor.b * std::exp(-sigma.b * d)};
}

Color AbsorbingVolume::getUnitTransmittance(const KovaContext&) {
    return {std::exp(-sigma.r), std::exp(-sigma.g), std::exp(-sigma.b)};
}

BSDFSampler* MirrorMaterial::newBSDF(const KovaContext&, int) {
    return new SingleBSDF<MirrorBRDF>(reflectance);
}

namespace {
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

BSDFSampler* EmitterMaterial::newBSDF(const KovaContext&, int) {
    return new SingleBSDF<EmitterBRDF>(radiance);
}

Color EmitterMaterial::blackBody(float temperature, float intensity) {
    ColorXYZ xyz = blackBodyXYZ(temperature);
    // XYZ to linear sRGB, then luminance 1.
    float r = 3.2406f * xyz.x - 1.5372f * xyz.y - 0.4986f * xyz.z;
    float g = -0.9689f * xyz.x + 1.8758f * xyz.y + 0.0415f * xyz.z;
    float b = 0.0557f * xyz.x - 0.2040f * xyz.y + 1.0570f * xyz.z;
    r = std::max(r, 0.0f);
    g = std::max(g, 0.0f);
    b = std::max(b, 0.0f);
    float y = 0.2126f * r + 0.7152f * g + 0.0722f * b;
    float s = y > 0.0f ? intensity / y : 0.0f;
    return {r * s, g * s, b * s};
}

} // namespace KUtils
