/*
 * Shades hits with a closure list built from the scene's members. The shading loop gets the
 * material itself as the BSDF source; newBSDF takes a list from the pools and fills it, and
 * deleteBSDF returns it, so prepare must have set up the pools before the first hit is shaded.
 */
#include "tools/kova/render/closure_material.h"

#include "tools/kova/common/render/closure_fill.h"

#include "platform/kova/render/kova_context.h"
#include "platform/kova/render/shade_loop.h"
#include "platform/kova/render/thread_data.h"

namespace kovatool {

using namespace KUtils;

ClosureMaterial::ClosureMaterial(std::vector<RenderSceneMember> members)
    : members_(std::move(members)) {
    // Reads members_ because the parameter has been moved from.
    for (const RenderSceneMember& m : members_) {
        const Color& t = m.transparency;
        if (m.adder == "transparent" || t.r != 0.0f || t.g != 0.0f || t.b != 0.0f) {
            opaque_ = false;
        }
    }
}

void ClosureMaterial::shade(KovaContext& ctx) {
    shadeWithBSDF(ctx, *this);
}

BSDFSampler* ClosureMaterial::newBSDF(const KovaContext& hit, int) {
    GLSLBSDFList* list = pools_.newList(hit);
    if (!list) {
        return nullptr;
    }
    // The adders put a member's normal in the context for its set-up and restore it.
    KovaContext& ctx = const_cast<KovaContext&>(hit);
    addClosureMembers(pools_, *list, ctx, members_);
    return list;
}

void ClosureMaterial::deleteBSDF(const KovaContext& ctx, BSDFSampler* bsdf) {
    KovaThreadData* td = ctx.getThreadData();
    // The downcast holds because newBSDF returns no other type.
    if (bsdf && td) {
        pools_.giveBack(static_cast<GLSLBSDFList*>(bsdf), td->threadIndex());
    }
}

} // namespace kovatool
