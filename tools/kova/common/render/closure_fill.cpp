/*
 * Turns read members into entries of a closure list, in the order given. Each member's adder
 * string picks one pool call; the shared fields travel in a ClosureArgs built afresh for that
 * member, and fields that belong to one adder are passed beside it. A transparent member skips the
 * args and only sets the list's transparency. A string that matches no branch adds nothing and
 * raises nothing, so the names here must agree with those readClosureMembers accepts.
 */
#include "tools/kova/common/render/closure_fill.h"

namespace kovatool {

using namespace KUtils;

void addClosureMembers(BSDFPoolSet& pools, GLSLBSDFList& list, KovaContext& ctx,
                       const std::vector<ClosureMember>& members) {
    for (const ClosureMember& m : members) {
        if (m.adder == "transparent") {
            list.setTransparency(m.weight, 1);
            continue;
        }
        // With no color given the weight serves for both: weight [0.5,0.5,0.5] alone also makes
        // the record's colour 0.5.
        ClosureArgs args(ctx, &list, m.hasColor ? m.color : m.weight);
        args.transparency = m.transparency;
        // Without a normal key m.normal was never read, so copying it would overwrite the one args
        // already has.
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
        if (m.adder == "diffuse") {
            pools.addDiffuse(args, m.roughness, m.weight);
        } else if (m.adder == "blinn") {
            pools.addBlinn(args, m.weight);
        } else if (m.adder == "ward") {
            pools.addWard(args, m.weight);
        } else if (m.adder == "cooktorrance") {
            pools.addCookTorrance(args, m.weight);
        } else if (m.adder == "ggx") {
            pools.addGGX(args, m.weight);
        } else if (m.adder == "phong") {
            pools.addPhong(args, m.weight);
        } else if (m.adder == "mirror") {
            pools.addMirror(args, m.weight);
        } else if (m.adder == "hair") {
            addHairMember(pools, args, m.hair, m.weight);
        } else if (m.adder == "sss") {
            pools.addSSS(args, m.ior, m.phaseG, m.scatterColor, m.diffuseColor, m.coefficientMode,
                         m.scatterMode, m.scatterGI, m.weight);
        } else if (m.adder == "glass") {
            pools.addGlass(args, m.glossiness, m.ior, m.subdivs, m.weight);
        } else if (m.adder == "light") {
            pools.addLight(args, m.emitBack, m.visibleToFlag4Rays, m.weight);
        }
    }
}

} // namespace kovatool
