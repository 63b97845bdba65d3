// The family's diffuse BRDF: Lambert or Oren-Nayar reflection with optional transparency, a
// shadow-terminator factor, cosine-weighted (or, for surfaceKind 2, spherical) diffuse draws of
// kind 2, lit in traceForward through the core's computeLighting, and its diffuse channels.
#pragma once

#include "platform/kova/render/bsdf.h"
#include "platform/kova/render/kova_context.h"

namespace KUtils {

class MyDiffuseBRDF : public BRDFSampler, public BSDFSampler {
public:
    // The set-up, with the closure's normal already in ctx.shadingNormal (steps 1 to 8).
    void init(const Color& colour, const Color& transparency, const KovaContext& ctx,
              int doubleSided, float roughness, int diffuseFlag);

    Color getDiffuseColor(Color& lightMult) override;
    Vector getDiffuseNormal(const KovaContext&) override { return diffuseNormal; }
    Color getLightMult(Color& lightMult) override { return getDiffuseColor(lightMult); }
    Color eval(const KovaContext& ctx, const Vector& dir, Color& lightColor,
               Color& unscaledLightColor, float probLight, int flags) override;
    int getBRDFFlags(const KovaContext&) override { return diffuseFlag ? 65 : 64; }
    void traceForward(KovaContext& ctx, bool doLighting) override;
    Color getTransparency(const KovaContext&) override { return transparency; }
    KovaContext* getNewContext(KovaContext& ctx, int& id, int kind) override;
    float setupContext(const KovaContext& ctx, KovaContext& nc, float u, int kind) override;

    // The side's BRDF: one-sided, side 0 only; double-sided, the side it was set up on, whose
    // diffuseNormal faces that side.
    BRDFSampler* getBRDF(int side) override;

    Color color;
    Color transparency;
    int useLightMIS = 0;
    int doubleSided = 0;
    Vector frameU, frameV, frameN;
    int frameValid = 0;
    int backSideAtSetup = 0;
    float orenNayarA = 1.0f, orenNayarB = 0.0f;
    bool orenNayar = false;
    int diffuseFlag = 0;
    float terminatorRoughness = 0.0f;
    Vector diffuseNormal;
    Vector normal;
    // Whether getBRDF chose side 1 (the terminator then reads the base normal negated).
    bool sideOne = false;
};

} // namespace KUtils
