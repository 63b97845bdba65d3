// BRDFs written in the pattern of the BSDF family, for the tests of the core's shading contract:
// they light themselves in traceForward (computeLighting with themselves), write their result
// fields by assignment, negate their normals on the back side, report densities as 2 pi x pdf
// and take light colours in the renderer's unit (arriving light / pi).
#pragma once

#include "platform/kova/render/bsdf.h"
#include "platform/kova/render/kova_context.h"
#include "platform/kova/render/renderer.h"
#include "platform/kova/render/shade_loop.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <vector>

namespace KUtils::testing {

inline Vector unitOf(Vector v) {
    const float l = std::sqrt(dot(v, v));
    return l > 0.0f ? v * (1.0f / l) : v;
}

inline Vector crossOf(Vector a, Vector b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

inline void writeResult(KovaContext& ctx, Color c) {
    ctx.resultColor = c;
    ctx.resultTransparency = Color();
    ctx.resultOpacity = Color{1, 1, 1};
    ctx.resultAlphaTransparency = 0.0f;
}

// Lambert: eval rho cos C (bit 0), weighted p^2 / (v^2 + p^2) while useLightMIS; the diffuse
// bounce a cosine draw of kind 2 (flags 0x8010, weight the colour); the normal negated on the
// back side.
class FamilyLambert : public BRDFSampler {
public:
    explicit FamilyLambert(Color c) : color(c) {}
    Vector normal(const KovaContext& ctx) const {
        return ctx.backSide ? -ctx.shadingNormal : ctx.shadingNormal;
    }
    Color getDiffuseColor(Color&) override { return color; }
    Color getLightMult(Color&) override { return color; }
    Color eval(const KovaContext& ctx, const Vector& dir, Color& light, Color&, float prob,
               int flags) override {
        if (!(flags & kEvalDiffuse)) {
            return Color();
        }
        const float c = std::max(0.0f, dot(dir, normal(ctx)));
        float k = c;
        const KovaRenderer* core = ctx.renderer;
        if (prob < 1e18f && core && core->lightIntegrator->useLightMIS(ctx)) {
            const float v = 2.0f * c;
            k *= prob * prob / (v * v + prob * prob);
        }
        return {color.r * k * light.r, color.g * k * light.g, color.b * k * light.b};
    }
    void traceForward(KovaContext& ctx, bool) override {
        const Color e = ctx.renderer->lightIntegrator->computeLighting(ctx, *this);
        accumulateLightSelect(ctx, color);
        writeResult(ctx, {e.r * color.r, e.g * color.g, e.b * color.b});
    }
    KovaContext* getNewContext(KovaContext& ctx, int&, int kind) override {
        if (kind != kDrawDiffuse) {
            return nullptr;
        }
        return ctx.newSpawnContext(2, color, kRayGI | kRaySpawned, normal(ctx), -1);
    }
    float setupContext(const KovaContext& ctx, KovaContext& nc, float u, int) override {
        const Vector n = normal(ctx);
        const Vector t = std::fabs(n.x) > 0.5f ? Vector(0, 1, 0) : Vector(1, 0, 0);
        const Vector a = unitOf(crossOf(n, t));
        const Vector b = crossOf(n, a);
        const float phi = 6.2831853f * getDMCParam(ctx, nc.sampleSequenceIndex + 1);
        const float r = std::sqrt(u), z = std::sqrt(std::max(0.0f, 1.0f - u));
        nc.rayDir = unitOf(a * (r * std::cos(phi)) + b * (r * std::sin(phi)) + n * z);
        nc.sampleDensity = 2.0f * z;
        return 1.0f;
    }
    Color color;
};

// Holds one BRDF for the front and, double-sided, for the back (else none there).
template <class BRDF>
class SidedBSDF final : public BSDFSampler {
public:
    SidedBSDF(BRDF b, bool doubleSided, KovaVolume* volume = nullptr)
        : brdf(b), doubleSided(doubleSided), volume(volume) {}
    BRDFSampler* getBRDF(int side) override { return side == 0 || doubleSided ? &brdf : nullptr; }
    KovaVolume* getVolume(const KovaContext&) override { return volume; }
    BRDF brdf;
    bool doubleSided;
    KovaVolume* volume;
};

// A material handing out a SidedBSDF of a copy of its BRDF.
template <class BRDF>
class FamilyMaterial final : public Shadeable, public BSDFInterface {
public:
    explicit FamilyMaterial(BRDF b, bool doubleSided = true, KovaVolume* volume = nullptr)
        : brdf(b), doubleSided(doubleSided), volume(volume) {}
    void shade(KovaContext& ctx) override { shadeWithBSDF(ctx, *this); }
    PluginBase* getPlugin() const override { return const_cast<FamilyMaterial*>(this); }
    BSDFSampler* newBSDF(const KovaContext&, int) override {
        return new SidedBSDF<BRDF>(brdf, doubleSided, volume);
    }
    void deleteBSDF(const KovaContext&, BSDFSampler* b) override { delete b; }
    BRDF brdf;
    bool doubleSided;
    KovaVolume* volume;
};

} // namespace KUtils::testing
