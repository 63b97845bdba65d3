// The glossy reflections of the family: BlinnBSDF and the classes that replace only its lobe
// (Ward, Cook-Torrance, GGX). Two glossinesses: the highlight one shapes the lobe of light
// evaluation, the reflection one the lobe of traced reflections; a negative lobe parameter is a
// sharp mirror. Lobe values and densities are on the renderer's scale (uniform hemisphere 1).
#pragma once

#include "platform/kova/render/bsdf.h"
#include "platform/kova/render/kova_context.h"
#include "platform/kova/render/shade_data.h"
#include "shader/bsdf/glossy_common.h"
#include "shader/bsdf/microfacet.h"

namespace KUtils {

// Everything initGlossyLayer takes, in its order.
struct GlossyLayerArgs {
    Color colour, transparency, depthLimitColor;
    float highlightGlossiness = 0.8f, reflectionGlossiness = 0.8f;
    int subdivs = 8;
    float cutoff = 0.001f;
    int backSideBlocked = 0;
    float anisotropy = 0.0f;
    UVWGenInterface* uvwSource = nullptr;
    Vector tangent;
    float rotation = 0.0f; // radians
    int doubleSided = 1;
    int traceMode = 1;
    int samplerId = 1;
    float softenEdge = 0.001f;
    int spawnFlagMode = 1;
    int maxDepth = -1;
    const ReflectionDimming* dimming = nullptr;
    int samplingVariant = 1;
    int elementIndex = -1;
    int inheritMode = 0;
};

class BlinnBSDF : public BRDFSampler, public BSDFSampler {
public:
    void initGlossyLayer(KovaContext& ctx, const GlossyLayerArgs& a);
    // A traced result: colour x color, channels (color x colour, color, colour).
    void writeResult(KovaContext& ctx, const Color& colour);

    // BRDFSampler
    Color getDiffuseColor(Color& weight) override;
    Color getLightMult(Color& weight) override;
    Color eval(const KovaContext& ctx, const Vector& dir, Color& lightColor,
               Color& unscaledLightColor, float probLight, int flags) override;
    int getBRDFFlags(const KovaContext&) override { return 64; }
    void traceForward(KovaContext& ctx, bool traceDiffuse) override;
    int getSampleCount(const KovaContext& ctx) override;
    Color getTransparency(const KovaContext&) override { return transparency; }
    Color getDimmedColor(const KovaContext& ctx, const Color& traced) override;
    Color getCoverage(const KovaContext& ctx, const Color& alpha) override;
    KovaContext* getNewContext(KovaContext& ctx, int& id, int kind) override;
    float setupContext(const KovaContext& ctx, KovaContext& nc, float u, int kind) override;
    const uint32_t* getChannelInfo(const KovaContext&) override {
        return RenderChannelsInfo::reflectChannels;
    }

    // BSDFSampler
    BRDFSampler* getBRDF(int side) override;
    KovaVolume* getVolume(const KovaContext&) override { return nullptr; }

    // The lobe, after the twenty-one: a reflection drawn from (u1, u2) with its density and
    // weight, the highlight lobe's value (out: the value light evaluation uses), the reflection
    // lobe's density, and a glossiness's lobe parameter.
    virtual Vector sampleDirection(float u1, float u2, const Vector& view, float& density,
                                   float& weight);
    virtual float evalLobe(const Vector& l, const Vector& view, float& out);
    virtual float lobeDensity(const Vector& l, const Vector& view);
    virtual float glossinessToParam(float g);

    Frame lobeFrame() const { return {{frameU, frameV, frameN}}; }
    // The half vector's coordinates in the lobe frame.
    Vector halfLocal(const Vector& l, const Vector& view) const {
        return toLocal(inverseFrame, l - view);
    }

    // Fields in order.
    Color color;
    Color transparency;
    Color depthLimitColor;
    float highlightGlossiness = 0.0f, reflectionGlossiness = 0.0f;
    float highlightParam = -1.0f, reflectionParam = -1.0f;
    int sampleCount = 0;
    float softenEdge = 0.0f, cutoff = 0.001f;
    int spawnFlagMode = 1;
    Color diffuseColor;
    int movedToDiffuse = 0;
    int useLightMIS = 0;
    Vector normal, geomNormal;
    Vector frameU{1, 0, 0}, frameV{0, 1, 0}, frameN{0, 0, 1};
    Frame inverseFrame{{Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1)}};
    int noReflection = 1;
    int backSideAtSetup = 0, doubleSided = 1, maxDepth = 5, traceReflections = 1, inheritMode = 0;
    float anisotropy = 0.0f, anisoRotation = 0.0f;
    UVWGenInterface* uvwSource = nullptr;
    Vector tangent;
    int samplerId = 1;
    float softCos = 0.0f;
    int samplingVariant = 1;
    int dimOn = 0;
    float dimDistance = 0.0f, dimFalloff = 0.0f;
    KovaContext* spawned = nullptr;
    void* elementSink = nullptr;
    Color* channelValue = nullptr;

protected:
    void buildFrame(KovaContext& ctx);
};

class WardBSDF : public BlinnBSDF {
public:
    Vector sampleDirection(float u1, float u2, const Vector& view, float& density,
                           float& weight) override;
    float evalLobe(const Vector& l, const Vector& view, float& out) override;
    float lobeDensity(const Vector& l, const Vector& view) override;
    float glossinessToParam(float g) override;
};

// Ward's sampler and density with the Cook-Torrance value; its eval weighs the value against
// the lobe's density and has no diffuse part.
class CookTorranceBSDF : public BlinnBSDF {
public:
    Color eval(const KovaContext& ctx, const Vector& dir, Color& lightColor,
               Color& unscaledLightColor, float probLight, int flags) override;
    Vector sampleDirection(float u1, float u2, const Vector& view, float& density,
                           float& weight) override;
    float evalLobe(const Vector& l, const Vector& view, float& out) override;
    float lobeDensity(const Vector& l, const Vector& view) override;
    float glossinessToParam(float g) override;
};

class GGXBSDF : public BlinnBSDF {
public:
    // initGlossyLayer with the tail exponent; the general GTR shadowing and the lobe value are
    // set at every set-up (a pooled object keeps nothing of an earlier use).
    void init(KovaContext& ctx, const GlossyLayerArgs& a, float gamma);

    Vector sampleDirection(float u1, float u2, const Vector& view, float& density,
                           float& weight) override;
    float evalLobe(const Vector& l, const Vector& view, float& out) override;
    float lobeDensity(const Vector& l, const Vector& view) override;
    float glossinessToParam(float g) override;

    float gtrGamma = 2.0f;
    int reportDensity = 0;
    int gtrShadowing = 0;
};

} // namespace KUtils
