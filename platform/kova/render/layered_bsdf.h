// The core's stack of BSDFs: up to 8 layers held inline (no allocation per shading point),
// layer 0 on top, combined per colour channel by one rule (README "Layered BSDF"):
//   P0 = 1, A_i = (1 - Ts) P_i (1 - c_i), P_i+1 = P_i (c_i + (1 - c_i) tau_i),
//   T = Ts + (1 - Ts) P_n,
// c_i the colour given to setBSDF (the layer's transparency towards the layers below), tau_i
// its BRDF's own getTransparency, Ts the stack's setTransparency; every term clamped to [0, 1].
// A layer without a BRDF for the side counts as c = 1. The stack is both the BSDF and the BRDF
// it hands out for either side.
#pragma once

#include "core/table.h"
#include "platform/kova/render/bsdf.h"

namespace KUtils {

class LayeredBSDF : public BRDFSampler, public BSDFSampler {
public:
    static constexpr int kMaxLayers = 8;
    // A stack inside a stack (or inside another wrapper) goes this many levels deep.
    static constexpr int kMaxNesting = 4;
    // Layers skipped by traceForward: a mean weight below this.
    static constexpr float kMinWeight = 1e-6f;

    LayeredBSDF() = default;
    LayeredBSDF(const LayeredBSDF&) = delete;
    LayeredBSDF& operator=(const LayeredBSDF&) = delete;

    // The layer count for the shading context the stack serves; outside 0 .. 8 the stack is
    // empty (reported once a render through the renderer's sink).
    void setNumBSDFs(const KovaContext& ctx, int count, int reserved);
    void setTransparency(const Color& t) { stackTransparency_ = t; }
    // Layer index, with colour its transparency towards the layers below; an index outside
    // the count, a null BSDF or a nesting deeper than kMaxNesting leaves that layer empty
    // (reported once a render).
    void setBSDF(int index, BSDFSampler* bsdf, const Color& colour, int reserved);
    // The render-channel slots that receive the stack's colour (traceForward) and its
    // highlight sum (lightFinished with final).
    void setRenderChannels(const Table<int, 100>& channels);

    // BSDFSampler.
    BRDFSampler* getBRDF(int side) override;
    KovaVolume* getVolume(const KovaContext& ctx) override;

    // BRDFSampler.
    Color getDiffuseColor(Color& lightColor) override;
    Vector getDiffuseNormal(const KovaContext& ctx) override;
    Color getLightMult(Color& lightColor) override;
    Color eval(const KovaContext& ctx, const Vector& dir, Color& lightColor,
               Color& unscaledLightColor, float probLight, int flags) override;
    void multiplyLight(const KovaContext& ctx, const Vector& dir, const Color& light) override;
    void lightFinished(const KovaContext& ctx, bool final) override;
    int getBRDFFlags(const KovaContext& ctx) override;
    void traceForward(KovaContext& ctx, bool doLighting) override;
    int getSampleCount(const KovaContext&) override { return 0; }
    Color getTransparency(const KovaContext& ctx) override;
    Color getDimmedColor(const KovaContext& ctx, const Color& traced) override;
    KovaContext* getNewContext(KovaContext& ctx, int& id, int kind) override;
    float setupContext(const KovaContext& ctx, KovaContext& nc, float u, int kind) override;
    int getNumSubBRDFs(const KovaContext&) override { return count_; }
    BRDFSampler* getSubBRDF(const KovaContext& ctx, int index) override;
    Color getSelfIllumination(const KovaContext& ctx) override;
    BRDFSampler* chooseRandomSubBRDF(const KovaContext& ctx, float u) override;

    // Layer index's weight A_i (black for an index outside the stack or a layer without BRDF).
    Color layerWeight(int index) const;
    // The sub-BRDF chosen by u with probability proportional to mean A_i, and its weight
    // A_i / probability; null (weight black) when no layer has weight.
    BRDFSampler* chooseRandomSubBRDF(const KovaContext& ctx, float u, Color& weight);
    // The layer getNewContext chose (-1: none) and its probability.
    int chosenLayer() const { return chosen_; }
    float chosenProbability() const { return chosenProb_; }
    // How deep the stack nests stacks (1: it holds none).
    int nesting() const { return nesting_; }

private:
    struct Layer {
        BSDFSampler* bsdf = nullptr;
        BRDFSampler* brdf = nullptr;
        Color colour;
        Color weight;
    };
    // The weights and T for the side getBRDF took, from the layers' transparency at ctx.
    void prepare(const KovaContext* ctx);
    void reportOnce(const char* what, int value) const;
    // The dimension base of layer i at the nesting level of the stack asked at ctx.
    int dimensionBaseOf(const KovaContext& ctx, int layer) const;

    Layer layers_[kMaxLayers];
    int count_ = 0;
    int nesting_ = 1;
    Color stackTransparency_;
    Color transparency_; // T
    // The layers with a BRDF and weight, in order: what eval asks.
    int active_[kMaxLayers] = {};
    int activeCount_ = 0;
    bool prepared_ = false;
    const KovaContext* ctx_ = nullptr;
    int channels_[100] = {};
    int channelCount_ = 0;
    // The highlight pass's sums: this light's, and the finished lights'.
    Color lightSum_;
    Color highlightSum_;
    int chosen_ = -1;
    float chosenProb_ = 0.0f;
};

} // namespace KUtils
