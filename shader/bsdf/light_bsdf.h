// The BSDF of emitting closures: it reflects nothing, carries an emitted colour, a transparency
// and a side rule, and at the end of shading files its emission through addEmission, which the
// other emitters of the family share: the lighting results, the render channels and the
// light-path channels.
#pragma once

#include "platform/kova/render/bsdf.h"
#include "platform/kova/render/kova_context.h"

namespace KUtils {

class LightBSDF : public BRDFSampler, public BSDFSampler {
public:
    static constexpr int kDoubleSided = 1;
    static constexpr int kSetUpOnBack = 2;
    static constexpr int kEmitBack = 4;

    // The set-up of the light adder: colour black on flagged-0x10 rays unless visible and when
    // the settings' emission record suppresses emission; the side bits.
    void init(const KovaContext& ctx, const Color& colour, const Color& transparency,
              int doubleSided, int emitBack, int visibleToFlag4Rays);

    // BRDFSampler
    Color getDiffuseColor(Color& weight) override;
    Color getLightMult(Color& weight) override { return getDiffuseColor(weight); }
    Color eval(const KovaContext& ctx, const Vector& dir, Color& lightColor,
               Color& unscaledLightColor, float probLight, int flags) override;
    int getBRDFFlags(const KovaContext&) override { return 1; }
    void traceForward(KovaContext& ctx, bool doLighting) override;
    Color getTransparency(const KovaContext& ctx) override;
    Color getSelfIllumination(const KovaContext& ctx) override;
    // BSDFSampler
    BRDFSampler* getBRDF(int side) override;

    // Fields in order.
    Color color;
    Color transparency;
    int lightFlags = 0;
};

// The emission kinds addEmission tells apart.
constexpr int kEmissionKindLight = 2;
constexpr int kEmissionKindOther = 3;

// Files emitted colour e (and the colours b and c of camera-side rays) into ctx's lighting
// results, render channels and light-path channels by the renderer's emission indices.
void addEmission(KovaContext& ctx, int kind, const Color& e, const Color& b, const Color& c);

// Adds v x lightSelectMult at lighting-results index i of ctx: nothing for i outside 0 .. 63 or
// a disabled entry; the array from ctx's allocator on first use.
void accumulateLighting(KovaContext& ctx, int i, const Color& v);

} // namespace KUtils
