#include "tools/kova/render/closure_material.h"

#include "platform/kova/render/kova_context.h"
#include "platform/kova/render/shade_loop.h"
#include "platform/kova/render/thread_data.h"

namespace kovatool {

using namespace KUtils;

ClosureMaterial::ClosureMaterial(std::vector<RenderSceneMember> members)
    : members_(std::move(members)) {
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
    for (const RenderSceneMember& m : members_) {
        if (m.adder == "transparent") {
            list->setTransparency(m.weight, 1);
            continue;
        }
        ClosureArgs args(ctx, list, m.hasColor ? m.color : m.weight);
        args.transparency = m.transparency;
        if (m.hasNormal) {
            args.normal = m.normal;
        }
        args.doubleSided = m.doubleSided;
        args.highlightGlossiness = m.highlightGlossiness;
        args.reflectionGlossiness = m.reflectionGlossiness;
        args.anisotropy = m.anisotropy;
        args.anisoRotation = m.anisoRotation;
        args.softenEdge = m.softenEdge;
        args.subdivs = m.subdivs;
        args.traceReflections = m.traceReflections;
        args.tangent = m.tangent;
        args.gtrGamma = m.gtrGamma;
        pools_.addDiffuse(args, m.roughness, m.weight);
    }
    return list;
}

void ClosureMaterial::deleteBSDF(const KovaContext& ctx, BSDFSampler* bsdf) {
    KovaThreadData* td = ctx.getThreadData();
    if (bsdf && td) {
        pools_.giveBack(static_cast<GLSLBSDFList*>(bsdf), td->threadIndex());
    }
}

} // namespace kovatool
