// The glass BSDFs: sharp refraction with total internal reflection, glossy refraction by a
// Phong-type lobe about the normal (or about the ray where the index is 1), straight
// pass-through at the depth limit, and tinted transparency for shadow rays that ask for it. The
// glass answers no direct light: everything arrives through the refracted rays it spawns.
#pragma once

#include "platform/kova/render/bsdf.h"
#include "platform/kova/render/kova_context.h"

namespace KUtils {

// What init takes besides the colours.
struct GlassParams {
    float ior = 1.5f;
    float cutoff = 0.001f;
    int parentDensity = 1;
    int depthLimit = -1; // -1: the renderer's
    KovaVolume* volume = nullptr;
};

class GlassBRDFBase : public BRDFSampler, public BSDFSampler {
public:
    // The set-up, with the closure's normal in ctx.shadingNormal.
    void init(const KovaContext& ctx, const Color& colour, const Color& transparency,
              const GlassParams& p);
    // The index refraction uses at ctx when it has a volume.
    float relativeIOR(const KovaContext& ctx) const;

    // BRDFSampler
    Color getDiffuseColor(Color& weight) override;
    Color getLightMult(Color& weight) override;
    Color eval(const KovaContext& ctx, const Vector& dir, Color& lightColor,
               Color& unscaledLightColor, float probLight, int flags) override;
    int getBRDFFlags(const KovaContext&) override { return 0; }
    Color getTransparency(const KovaContext&) override { return shadowTint ? color : transparency; }
    Color getCoverage(const KovaContext& ctx, const Color& alpha) override;
    KovaContext* getNewContext(KovaContext& ctx, int& id, int kind) override;
    const uint32_t* getChannelInfo(const KovaContext&) override {
        return refractChannels ? RenderChannelsInfo::refractChannels : nullptr;
    }
    // BSDFSampler
    BRDFSampler* getBRDF(int side) override { return side == 0 ? this : nullptr; }
    KovaVolume* getVolume(const KovaContext&) override { return volume; }
    // The ray type of the spawned refraction.
    virtual int getSpawnRayType(const KovaContext& ctx) = 0;

    // Fields in order.
    Color color;
    Color transparency;
    float ior = 1.0f;
    float cutoff = 0.001f;
    Vector refractedDir;
    Vector refractedDdx, refractedDdy;
    int shadowTint = 0;
    float parentDensity = 1e18f;
    bool totalInternalReflection = false;
    KovaVolume* volume = nullptr;
    int depthLimit = 0;
    int refractChannels = 0;
    Vector normal;
};

class GlossyGlassBRDF : public GlassBRDFBase {
public:
    // The glossy fields: samples subdivs^2, the lobe exponent of g (-1: sharp).
    void setGlossy(float glossiness, int subdivs);

    void traceForward(KovaContext& ctx, bool doLighting) override;
    int getSampleCount(const KovaContext& ctx) override;
    KovaContext* getNewContext(KovaContext& ctx, int& id, int kind) override;
    float setupContext(const KovaContext& ctx, KovaContext& nc, float u, int kind) override;
    int getSpawnRayType(const KovaContext&) override { return 1; }

    // Fields in order.
    int sampleCount = 0;
    float glossiness = 1.0f;
    float exponent = -1.0f;
    Vector normalFrameU, normalFrameV, normalFrameN;
    Vector rayFrameU, rayFrameV, rayFrameD;
};

// The glass lobe's exponent: -1 (sharp) above 0.9999, for a non-finite g and where 1 - g <= 0,
// else 1 / (1 - g)^3.5 - 1.
float glassExponent(float glossiness);

} // namespace KUtils
