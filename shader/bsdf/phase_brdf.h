// The diffuse BRDF's two relatives: the roughness power-law diffuse the subsurface BSDF derives
// from, and the Henyey-Greenstein phase function of a scattering medium.
#pragma once

#include "platform/kova/render/bsdf.h"
#include "platform/kova/render/kova_context.h"

namespace KUtils {

// A power-law diffuse: f = c^(1 - roughness) (2 - roughness) / 2 of c = max(normal . L, 0).
class DiffuseBRDF_roughness : public BRDFSampler, public BSDFSampler {
public:
    Color getDiffuseColor(Color& lightMult) override;
    Color getLightMult(Color& lightMult) override { return getDiffuseColor(lightMult); }
    Color eval(const KovaContext& ctx, const Vector& dir, Color& lightColor,
               Color& unscaledLightColor, float probLight, int flags) override;
    int getBRDFFlags(const KovaContext&) override { return 64; }
    void traceForward(KovaContext& ctx, bool doLighting) override;
    BRDFSampler* getBRDF(int side) override { return doubleSided || side == 0 ? this : nullptr; }

    Color color;
    int useLightMIS = 0;
    float roughness = 0.0f; // 0: Lambert
    int doubleSided = 0;
    Vector normal;
};

// What a phase function reads of its medium: the anisotropy g.
class PhaseMedium {
public:
    virtual ~PhaseMedium() = default;
    virtual float anisotropy() const = 0;
};

// Henyey-Greenstein, normalised to 1 for g = 0 (no 1 / 4 pi factor).
class PhaseFunctionBRDF : public BRDFSampler, public BSDFSampler {
public:
    Color getDiffuseColor(Color& lightMult) override;
    Color getLightMult(Color& lightMult) override { return getDiffuseColor(lightMult); }
    Color eval(const KovaContext& ctx, const Vector& dir, Color& lightColor,
               Color& unscaledLightColor, float probLight, int flags) override;
    int getBRDFFlags(const KovaContext&) override { return 9; }
    void traceForward(KovaContext& ctx, bool doLighting) override;
    Color getTransparency(const KovaContext&) override { return {0.5f, 0.5f, 0.5f}; }
    BRDFSampler* getBRDF(int) override { return this; }
    Color getBSDFTransparency(const KovaContext&) override { return Color(); }

    Color color;
    const PhaseMedium* medium = nullptr;
};

} // namespace KUtils
