// A render scene's "layered" material: the core's LayeredBSDF over the BSDFs of other
// materials of the scene, made afresh at every hit (one allocation a BSDF, as the core's own
// materials do) and handed back to each layer's source when the shade is done.
#pragma once

#include "platform/kova/render/layered_bsdf.h"
#include "platform/kova/render/test_bsdfs.h"

#include <vector>

namespace kovatool {

class LayeredMaterial final : public KUtils::CoreMaterial {
public:
    struct Layer {
        KUtils::BSDFInterface* source = nullptr;
        KUtils::Color color;
    };
    // layers top first, at most LayeredBSDF::kMaxLayers; a source must outlive the material.
    LayeredMaterial(std::vector<Layer> layers, KUtils::Color transparency)
        : layers_(std::move(layers)), transparency_(transparency) {}
    KUtils::BSDFSampler* newBSDF(const KUtils::KovaContext& ctx, int flags) override;
    void deleteBSDF(const KUtils::KovaContext& ctx, KUtils::BSDFSampler* bsdf) override;
    // Shadow rays ask the stack for its transparency.
    bool opaqueToShadows() const override { return false; }

private:
    std::vector<Layer> layers_;
    KUtils::Color transparency_;
};

} // namespace kovatool
