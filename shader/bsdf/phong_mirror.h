// PhongBSDF: a glossy reflection whose lobe is a cosine power about the mirror direction (Blinn
// exponents from the glossinesses); MirrorBRDF: a perfect mirror passing light through its
// transparency. Both share BlinnBSDF's colour, side, depth and no-reflection rules.
#pragma once

#include "platform/kova/render/bsdf.h"
#include "platform/kova/render/kova_context.h"
#include "shader/bsdf/glossy_bsdf.h"

namespace KUtils {

// Glossy layer holding the state of one hit: init fills it, getNewContext adds the spawned ray and
// its frame, and setupContext reads both. A second init overwrites that state, so an instance
// cannot serve two hits at once. Before init, noReflection is 1 and eval gives no highlight.
class PhongBSDF : public BRDFSampler, public BSDFSampler {
public:
    // The anisotropy, UVW, rotation and sampling-variant values of a are not read.
    void init(KovaContext& ctx, const GlossyLayerArgs& a);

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
    // Null when the layer does not serve the asked side, so callers must test the result.
    BRDFSampler* getBRDF(int side) override;
    KovaVolume* getVolume(const KovaContext&) override { return nullptr; }

    // Fields in order.
    Color color, transparency, depthLimitColor;
    float highlightGlossiness = 0.0f, reflectionGlossiness = 0.0f;
    // Exponents derived from the glossinesses. The default -1 means an exact mirror; 0 is the
    // widest lobe.
    float highlightParam = -1.0f, reflectionParam = -1.0f;
    // The square of the clamped subdivisions, hence never negative.
    int sampleCount = 0;
    float softenEdge = 0.0f, cutoff = 0.001f;
    // Both are negated by init on the back side, so geomNormal can be opposite to ctx.geomNormal.
    Vector normal, geomNormal;
    Vector accumulation;
    // Axes for the glossy draws. After a successful getNewContext, frameN equals reflectDir.
    Vector frameU{1, 0, 0}, frameV{0, 1, 0}, frameN{0, 0, 1};
    // Set by init just when noReflection is 0; otherwise it is left over from before.
    Vector reflectDir;
    int noReflection = 1, backSideAtSetup = 0, doubleSided = 1, traceReflections = 1, maxDepth = 5,
        inheritMode = 0, samplerId = 1;
    float softCos = 0.0f;
    int spawnFlagMode = 1;
    // The share of the reflection colour moved to diffuse; traceForward lights it when
    // movedToDiffuse is set.
    Color diffuseColor;
    int movedToDiffuse = 0, useLightMIS = 0;
    int dimOn = 0;
    // Not reset when dimming is off, so dimOn decides whether they count.
    float dimDistance = 0.0f, dimFalloff = 0.0f;
    // Comes from ctx.newSpawnContext and is not deleted here. Null after init, and again if a
    // spawn is refused.
    KovaContext* spawned = nullptr;
    // Null when the element index is negative or there is no renderer.
    void* elementSink = nullptr;
    Color* channelValue = nullptr;
};

// Exact mirror holding the state of one hit, filled by init and then by getNewContext. Unlike
// PhongBSDF it has no lobe, so direct light yields black and passes on through the transparency.
class MirrorBRDF : public BRDFSampler, public BSDFSampler {
public:
    // Reads colour, transparency, depth-limit colour, cutoff, back-side-blocked, double-sided,
    // trace mode, maximum depth, dimming and inherit mode of a.
    void init(KovaContext& ctx, const GlossyLayerArgs& a);

    Color getDiffuseColor(Color& weight) override;
    // The mirror treats both weights alike: filtered by transparency, with black returned.
    Color getLightMult(Color& weight) override { return getDiffuseColor(weight); }
    Color eval(const KovaContext& ctx, const Vector& dir, Color& lightColor,
               Color& unscaledLightColor, float probLight, int flags) override;
    int getBRDFFlags(const KovaContext&) override { return 0; }
    void traceForward(KovaContext& ctx, bool traceDiffuse) override;
    int getSampleCount(const KovaContext&) override { return 0; }
    Color getTransparency(const KovaContext&) override { return transparency; }
    Color getDimmedColor(const KovaContext& ctx, const Color& traced) override;
    Color getCoverage(const KovaContext& ctx, const Color& alpha) override;
    KovaContext* getNewContext(KovaContext& ctx, int& id, int kind) override;
    float setupContext(const KovaContext& ctx, KovaContext& nc, float u, int kind) override;
    const uint32_t* getChannelInfo(const KovaContext&) override {
        return RenderChannelsInfo::reflectChannels;
    }
    BRDFSampler* getBRDF(int side) override;
    KovaVolume* getVolume(const KovaContext&) override { return nullptr; }

    // Fields in order.
    Color color, depthLimitColor, transparency;
    // noReflection starts at 1, so getNewContext spawns nothing until init has cleared it.
    int noReflection = 1, backSideAtSetup = 0, doubleSided = 1, traceReflections = 1,
        inheritMode = 0, dimOn = 0, maxDepth = 5;
    float dimDistance = 0.0f, dimFalloff = 0.0f;
    KovaContext* spawned = nullptr;
    // Kept in the surface's own orientation; init does not negate it on the back side, unlike
    // PhongBSDF.
    Vector normal;
};

} // namespace KUtils
