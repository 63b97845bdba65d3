#include "tools/kova/render/layered_material.h"

#include <algorithm>

namespace kovatool {

using namespace KUtils;

namespace {

// The stack and the layers' own BSDFs, taken back together.
struct Stack final : LayeredBSDF {
    BSDFSampler* inner[kMaxLayers] = {};
    BSDFInterface* sources[kMaxLayers] = {};
    int count = 0;
};

} // namespace

BSDFSampler* LayeredMaterial::newBSDF(const KovaContext& ctx, int flags) {
    auto* stack = new Stack();
    stack->count = std::min(int(layers_.size()), int(LayeredBSDF::kMaxLayers));
    stack->setNumBSDFs(ctx, stack->count, 0);
    stack->setTransparency(transparency_);
    for (int i = 0; i < stack->count; ++i) {
        BSDFInterface* source = layers_[size_t(i)].source;
        BSDFSampler* b = source ? source->newBSDF(ctx, flags) : nullptr;
        stack->inner[i] = b;
        stack->sources[i] = source;
        // A layer whose material gives no BSDF here stays empty: it passes everything.
        if (b) {
            stack->setBSDF(i, b, layers_[size_t(i)].color, 0);
        }
    }
    return stack;
}

void LayeredMaterial::deleteBSDF(const KovaContext& ctx, BSDFSampler* bsdf) {
    auto* stack = static_cast<Stack*>(bsdf);
    if (!stack) {
        return;
    }
    for (int i = 0; i < stack->count; ++i) {
        if (stack->inner[i]) {
            stack->sources[i]->deleteBSDF(ctx, stack->inner[i]);
        }
    }
    delete stack;
}

} // namespace kovatool
