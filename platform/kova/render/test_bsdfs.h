// The core's own materials for tests, the tools and the demonstration, written to the shading
// contract (shade_loop.cpp): Lambert (double-sided, lit through computeLighting, its bounce a
// cosine draw of kind 2), a UV checker Lambert, mirror, dielectric (Fresnel-weighted choice of
// reflection or refraction, optionally holding a volume), glossy (a normalised Phong lobe),
// transparent and emitter (a radiance, or a black-body temperature normalised to luminance 1,
// times an intensity; it writes its glow in traceForward); and an absorbing volume. Each is a
// Shadeable shading through the core's loop and its own BSDFInterface; they hold no per-shade
// state, so any number of threads share one.
#pragma once

#include "platform/kova/render/bsdf.h"
#include "platform/kova/render/volume.h"

#include <memory>

namespace KUtils {

// Opaque to shadow rays unless it says otherwise (a transparent material does).
class CoreMaterial : public Shadeable, public BSDFInterface, public ShadowOpacity {
public:
    void shade(KovaContext& ctx) override;
    bool opaqueToShadows() const override { return true; }
    PluginBase* getPlugin() const override { return const_cast<CoreMaterial*>(this); }
    void deleteBSDF(const KovaContext& ctx, BSDFSampler* bsdf) override { delete bsdf; }
};

class LambertMaterial final : public CoreMaterial, public UniformEmitter {
public:
    explicit LambertMaterial(Color albedo, Color emission = Color())
        : albedo(albedo), emission(emission) {}
    BSDFSampler* newBSDF(const KovaContext& ctx, int flags) override;
    Color emittedRadiance() const override { return emission; }
    Color albedo;
    Color emission; // radiance of its own
};

class MirrorMaterial final : public CoreMaterial {
public:
    explicit MirrorMaterial(Color reflectance) : reflectance(reflectance) {}
    BSDFSampler* newBSDF(const KovaContext& ctx, int flags) override;
    Color reflectance;
};

class DielectricMaterial final : public CoreMaterial {
public:
    explicit DielectricMaterial(float ior, KovaVolume* volume = nullptr)
        : ior(ior), volume(volume) {}
    BSDFSampler* newBSDF(const KovaContext& ctx, int flags) override;
    float ior;
    KovaVolume* volume; // inside, when set
};

// A normalised Phong lobe about the mirror direction: colour x (exponent + 2) / (2 pi) x
// cos^exponent of the angle to it.
class GlossyMaterial final : public CoreMaterial {
public:
    GlossyMaterial(Color color, float exponent) : color(color), exponent(exponent) {}
    BSDFSampler* newBSDF(const KovaContext& ctx, int flags) override;
    Color color;
    float exponent;
};

// Lets transmission through unchanged and adds nothing of its own.
class TransparentMaterial final : public CoreMaterial {
public:
    explicit TransparentMaterial(Color transmission) : transmission(transmission) {}
    BSDFSampler* newBSDF(const KovaContext& ctx, int flags) override;
    bool opaqueToShadows() const override { return false; }
    Color transmission;
};

class EmitterMaterial final : public CoreMaterial, public UniformEmitter {
public:
    explicit EmitterMaterial(Color radiance) : radiance(radiance) {}
    Color emittedRadiance() const override { return radiance; }
    // The black body's colour at temperature (kelvin), at luminance intensity.
    static Color blackBody(float temperature, float intensity);
    BSDFSampler* newBSDF(const KovaContext& ctx, int flags) override;
    Color radiance;
};

// Lambert whose albedo is a checker of two colours over UVW channel 1 of the hit (read through
// the shade data's MappedSurface): squares of 1/scale in u and v; a hit without UVs takes the
// first colour.
class CheckerMaterial final : public CoreMaterial {
public:
    CheckerMaterial(Color a, Color b, float scale) : a(a), b(b), scale(scale) {}
    BSDFSampler* newBSDF(const KovaContext& ctx, int flags) override;
    // The albedo at ctx's hit.
    Color albedoAt(const KovaContext& ctx) const;
    Color a, b;
    float scale;
};

// A volume that only absorbs (Beer-Lambert): colour times exp(-sigma * length).
class AbsorbingVolume final : public KovaVolume {
public:
    explicit AbsorbingVolume(Color sigma) : sigma(sigma) {}
    void shadeSegment(KovaContext& ctx, float tStart, float tEnd) override;
    Color getUnitTransmittance(const KovaContext& ctx) override;
    Color sigma; // per unit of distance
};

// Reflection of d about n (both unit): d - 2 (d.n) n.
Vector reflect(Vector d, Vector n);
// Refraction of unit d through unit n (facing against d) with eta = n_incident / n_transmitted;
// false on total internal reflection.
bool refract(Vector d, Vector n, float eta, Vector& out);
// Dielectric Fresnel reflectance for cosine cosI (> 0) and eta.
float fresnel(float cosI, float eta);

} // namespace KUtils
