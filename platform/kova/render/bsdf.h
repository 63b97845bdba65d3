// The renderer core's shading interfaces: the BRDF a shade samples and evaluates, the BSDF that
// holds one BRDF per side, the interface that hands BSDFs out and takes them back, and the
// shadeable a hit's shade is asked of. Operations in slot order with the defaults of the BSDF
// family; the shading contract they serve is at the head of shade_loop.cpp.
#pragma once

#include "core/plugin_base.h"
#include "platform/kova/render/kova_context.h"

#include <cstdint>

namespace KUtils {

// getBRDFFlags bit: the BRDF takes light.
constexpr int kBRDFDiffuse = 1;
// eval's flags: bit 0 the diffuse part, bit 1 the highlights.
constexpr int kEvalDiffuse = 0x1;
constexpr int kEvalHighlight = 0x2;
// getNewContext's and setupContext's kinds: 0 the BRDF's own draws (reflection, refraction),
// 2 the diffuse bounce.
constexpr int kDrawOwn = 0;
constexpr int kDrawDiffuse = 2;
// getChannelInfo's table: no channel.
constexpr uint32_t kNoChannel = 0xFFFFFFFFu;

class BRDFSampler {
public:
    // 0
    virtual ~BRDFSampler() = default;
    // 1
    virtual Color getDiffuseColor(Color& lightColor) { return Color(); }
    // 2
    virtual Vector getDiffuseNormal(const KovaContext& ctx) { return ctx.baseNormal; }
    // 3
    virtual Color getLightMult(Color& lightColor) { return Color(); }
    // 4: the BRDF towards dir times the light (the renderer's unit: arriving light / pi); prob
    // the light's density (uniform hemisphere = 1, 1e18 for a delta light).
    virtual Color eval(const KovaContext& ctx, const Vector& dir, Color& lightColor,
                       Color& unscaledLightColor, float probLight, int flags) {
        return Color();
    }
    // 5: after a light's samples through eval, the factor they take (1 / n, as grey).
    virtual void multiplyLight(const KovaContext& ctx, const Vector& dir, const Color& light) {}
    // 6: after multiplyLight; final on the last light of the loop at the point.
    virtual void lightFinished(const KovaContext& ctx, bool final) {}
    // 7
    virtual int getBRDFFlags(const KovaContext& ctx) { return kBRDFDiffuse; }
    // 8: writes the result fields; the core's loop over getSampleCount draws of kind 0
    // (shade_loop.cpp).
    virtual void traceForward(KovaContext& ctx, bool doLighting);
    // 9
    virtual int getSampleCount(const KovaContext& ctx) { return 0; }
    // 10
    virtual Color getTransparency(const KovaContext& ctx) { return Color(); }
    // 11 (filterTracedColor): the traced colour as it reaches the parent.
    virtual Color getDimmedColor(const KovaContext& ctx, const Color& traced) { return traced; }
    // 12 (getOpacity): the coverage given the alpha colour; the base answers
    // max(1 - getTransparency, 0) per channel.
    virtual Color getCoverage(const KovaContext& ctx, const Color& alpha) {
        const Color t = getTransparency(ctx);
        return {t.r < 1.0f ? 1.0f - t.r : 0.0f, t.g < 1.0f ? 1.0f - t.g : 0.0f,
                t.b < 1.0f ? 1.0f - t.b : 0.0f};
    }
    // 13: a context for draw id of kind, or none.
    virtual KovaContext* getNewContext(KovaContext& ctx, int& id, int kind) { return nullptr; }
    // 14: sets nc's ray from the random value u; answers the draw's weight (0: none).
    virtual float setupContext(const KovaContext& ctx, KovaContext& nc, float u, int kind) {
        return 0.0f;
    }
    // 15 (getReflectChannels): three channel ids (kNoChannel for none), or null.
    virtual const uint32_t* getChannelInfo(const KovaContext& ctx) { return nullptr; }
    // 16
    virtual int getNumSubBRDFs(const KovaContext& ctx) { return 0; }
    // 17
    virtual BRDFSampler* getSubBRDF(const KovaContext& ctx, int index) { return nullptr; }
    // 18
    virtual Color getSelfIllumination(const KovaContext& ctx) { return Color(); }
    // 19
    virtual void getIntPair(const KovaContext& ctx, int& a, int& b) { a = b = 0; }
    // 20
    virtual BRDFSampler* chooseRandomSubBRDF(const KovaContext& ctx, float u) { return nullptr; }

    static float getDMCParam(const KovaContext& ctx, int dim) { return ctx.getDMCParam(dim); }
};

class BSDFSampler {
public:
    // 0
    virtual ~BSDFSampler() = default;
    // 1: the BRDF of a side (0 front, 1 back).
    virtual BRDFSampler* getBRDF(int side) = 0;
    // 2
    virtual void traceBSDFForward(KovaContext& ctx, bool doLighting) {
        if (BRDFSampler* b = getBRDF(ctx.backSide ? 1 : 0)) {
            b->traceForward(ctx, doLighting);
        }
    }
    // 3
    virtual Color getBSDFTransparency(const KovaContext& ctx) {
        BRDFSampler* b = getBRDF(0);
        return b ? b->getTransparency(ctx) : Color();
    }
    // 4: the volume inside the surface (entered through its front side), or null.
    virtual KovaVolume* getVolume(const KovaContext& ctx) { return nullptr; }
};

// Hands out the BSDF of a hit and takes it back (slots 5 and 6 after PluginInterface's). The
// same interface is the volume interface of a hit's shade data: its plug-in is the volume's key,
// newBSDF and deleteBSDF acquire and release.
class BSDFInterface : public PluginInterface {
public:
    static constexpr int64_t kId = 0x77770020; // 2004287520
    int getInterfaceID() const override { return int(kId); }
    const char* getExtensionName() const override { return "EXT_BSDF"; }
    // 5
    virtual BSDFSampler* newBSDF(const KovaContext& ctx, int flags) = 0;
    // 6
    virtual void deleteBSDF(const KovaContext& ctx, BSDFSampler* bsdf) = 0;
};

// A material whose surface emits one radiance everywhere on it (towards both sides): the core
// samples the triangles it covers as a light.
class UniformEmitter {
public:
    virtual ~UniformEmitter() = default;
    virtual Color emittedRadiance() const = 0;
};

// What a shadow ray may know of a shadeable without shading it: one that answers true stops
// shadow rays at once, with no context, hit record or BSDF made. A shadeable without the
// answer is asked for its BSDF's transparency at each hit.
class ShadowOpacity {
public:
    virtual ~ShadowOpacity() = default;
    virtual bool opaqueToShadows() const = 0;
};

// A BRDF that reflects only (no transmission, nothing below its shading normal): the light
// step skips the samples from behind the surface, shadow ray and all.
class ReflectionOnlyBRDF {
public:
    virtual ~ReflectionOnlyBRDF() = default;
};

// The core's calls the family makes of it. The core has no transparency threshold: both
// adjustTransparency forms leave the value as it is.
inline void adjustTransparency(const KovaContext&, float&) {}
inline void adjustTransparency3f(const KovaContext&, Color&) {}
// With settings.reflectionToDiffuseOnGI on a ray flagged 0x10: refl is added into diffuse and
// blackened, answer 1; else 0, nothing moved.
int adjustReflectColorForGI(const KovaContext& ctx, Color& refl, Color& diffuse);

// The render channels of reflection and refraction: the colour, its filter and the raw traced
// colour.
struct RenderChannelsInfo {
    static constexpr uint32_t reflectChannels[3] = {114, 115, 116};
    static constexpr uint32_t refractChannels[3] = {117, 123, 124};
};

// Interface 0x77790010 of a hit's shade data: the face's material id (the core's meshes answer
// their faceMaterials entry, 0 without).
class MaterialIdQuery : public PluginInterface {
public:
    static constexpr int64_t kId = 0x77790010;
    int getInterfaceID() const override { return int(kId); }
    const char* getExtensionName() const override { return "EXT_MATERIAL_ID"; }
    // 5
    virtual int getMaterialId(const KovaContext& ctx) = 0;
};

// A BRDF whose eval answers black for the highlights (flags 2): the core skips its highlight
// pass, shadow rays and all.
class NoHighlightsBRDF {
public:
    virtual ~NoHighlightsBRDF() = default;
};

// What a hit is shaded by (slot 5 after PluginBase's).
class Shadeable : public PluginBase {
public:
    // 5: leaves the shade's result in the context.
    virtual void shade(KovaContext& ctx) = 0;
};

} // namespace KUtils
