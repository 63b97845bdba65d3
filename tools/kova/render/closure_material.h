// The render scene's "closures" material: its members' adders fill a closure list from the
// material's pools at every hit, and the list goes back to the pools of the hit's thread.
#pragma once

#include "platform/kova/render/bsdf.h"
#include "shader/bsdf/closure_list.h"
#include "tools/kova/render/render_scene.h"

#include <vector>

namespace kovatool {

class ClosureMaterial final : public KUtils::Shadeable,
                              public KUtils::BSDFInterface,
                              public KUtils::ShadowOpacity {
public:
    explicit ClosureMaterial(std::vector<RenderSceneMember> members);
    // The pools for a render of threads threads.
    void prepare(int threads) { pools_.init(threads, -1, nullptr); }
    void shade(KUtils::KovaContext& ctx) override;
    KUtils::PluginBase* getPlugin() const override { return const_cast<ClosureMaterial*>(this); }
    // Opaque to shadow rays unless a member lets light through.
    bool opaqueToShadows() const override { return opaque_; }
    KUtils::BSDFSampler* newBSDF(const KUtils::KovaContext& ctx, int flags) override;
    void deleteBSDF(const KUtils::KovaContext& ctx, KUtils::BSDFSampler* bsdf) override;

private:
    std::vector<RenderSceneMember> members_;
    KUtils::BSDFPoolSet pools_;
    bool opaque_ = true;
};

} // namespace kovatool
