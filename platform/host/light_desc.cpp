/*
 * Turns the light object on a node into the light reaching a shaded point. Update must run first:
 * it samples the light state and the transforms at one time and stores them in the descriptor.
 * Illuminate then reads those fields, tests the exclusion list, asks lightAtPoint for colour and
 * direction in world space, moves the direction into the context's space and scales the colour by
 * the shadow query.
 */
#include "platform/host/light_desc.h"

#include "platform/host/host_core.h"
#include "platform/host/host_shade_context.h"
#include "platform/host/inode.h"

#include <algorithm>
#include <cmath>

KOVA_HOST_HEAP_OPERATORS_DEFINE(ObjLightDesc)

ObjLightDesc::ObjLightDesc(INode* node) : inode(node) {}
ObjLightDesc::~ObjLightDesc() = default;

int ObjLightDesc::Update(TimeValue t, const RendContext&, RenderGlobalContext* rgc, BOOL shadowsOn,
                         BOOL) {
    shadows = shadowsOn;
    if (!inode) {
        return 0;
    }
    // dynamic_cast passes a null object through as null, so an empty node answers 0 just like one
    // holding something other than a light.
    auto* light = dynamic_cast<LightObject*>(inode->EvalWorldState(t).obj);
    if (!light) {
        return 0;
    }
    Interval valid = FOREVER;
    light->EvalLightState(t, valid, &ls);
    lightToWorld = inode->GetObjectTM(t);
    worldToLight = Inverse(lightToWorld);
    UpdateViewDepParams(rgc ? rgc->worldToCam : Matrix3());
    return 1;
}

int ObjLightDesc::UpdateViewDepParams(const Matrix3& worldToCam) {
    lightToCam = lightToWorld * worldToCam;
    camToLight = Inverse(lightToCam);
    return 1;
}

namespace KovaHost {

namespace {

float smoothCone(float cosAngle, float hotDeg, float fallDeg) {
    const float toRad = 3.14159265f / 360.0f; // half the full cone, in radians
    const float cosFall = std::cos(std::max(fallDeg, 0.0f) * toRad);
    const float cosHot = std::cos(std::clamp(hotDeg, 0.0f, fallDeg) * toRad);
    if (cosAngle <= cosFall) {
        return 0.0f;
    }
    // When hotspot and falloff are equal the cosines coincide. Answering 1 here gives a hard edge
    // and avoids a division by zero below.
    if (cosAngle >= cosHot || cosHot <= cosFall) {
        return 1.0f;
    }
    // The blend is linear in the cosine: with cones of 40 and 80 degrees, a point 30 degrees off
    // the axis gets (0.866 - 0.766) / (0.940 - 0.766), about 0.58.
    return (cosAngle - cosFall) / (cosHot - cosFall);
}

} // namespace

bool lightAtPoint(const LightState& ls, const Matrix3& lightToWorld, const Point3& p, Point3& dir,
                  Color& color) {
    const Color c = ls.color * ls.intens;
    const Point3 pos = lightToWorld.GetTrans();
    const Point3 axis = Normalize(-lightToWorld.GetRow(2)); // lights look down their -z
    switch (ls.type) {
    case DIRECT_LGT:
        dir = -axis;
        color = c;
        return true;
    case DOME_LGT:
        dir = Point3(0, 0, 1);
        color = c;
        return true;
    default:
        break;
    }
    const Point3 v = pos - p;
    const float d2 = DotProd(v, v);
    // A point exactly at the light has no direction. The negated test also turns away a NaN
    // distance.
    if (!(d2 > 0.0f)) {
        return false;
    }
    dir = v / std::sqrt(d2);
    float k = 1.0f / d2;
    if (ls.type == SPOT_LGT) {
        k *= smoothCone(DotProd(-dir, axis), ls.hotsize, ls.fallsize);
    } else if (ls.type == AREA_LGT) {
        k *= std::max(0.0f, DotProd(-dir, axis)) * ls.width * ls.length;
    }
    if (!(k > 0.0f)) {
        return false;
    }
    color = c * k;
    return true;
}

StdLightDesc::StdLightDesc(INode* node, ExclList* list) : ObjLightDesc(node) {
    exclList = list;
}

BOOL StdLightDesc::Illuminate(ShadeContext& sc, Point3& normal, Color& color, Point3& dir,
                              float& dot_nl, float& diffuseCoef) {
    color = Color();
    dot_nl = 0.0f;
    diffuseCoef = 0.0f;
    if (!ls.on) {
        return FALSE;
    }
    if (exclList && !exclList->TestIllum(sc.Node())) {
        return FALSE;
    }
    const Point3 pw = sc.PointTo(sc.P(), REF_WORLD);
    Point3 dw;
    Color c;
    if (!lightAtPoint(ls, lightToWorld, pw, dw, c)) {
        return FALSE;
    }
    dir = Normalize(sc.VectorFrom(dw, REF_WORLD));
    dot_nl = DotProd(normal, dir);
    // A dome has no single direction, so the surface normal serves as one and n.l is 1 at any
    // orientation.
    if (ls.type == DOME_LGT) {
        dir = normal;
        dot_nl = 1.0f;
    }
    if (shadows && ls.shadow && sc.shadow && ls.type != DOME_LGT) {
        auto* hsc = dynamic_cast<HostShadeContext*>(&sc);
        if (hsc && hsc->shadowQuery) {
            // A direct light has no position to aim at, so its shadow segment ends a million units
            // towards it.
            const Point3 to = ls.type == DIRECT_LGT ? pw + dw * 1e6f : lightToWorld.GetTrans();
            c = c * hsc->shadowQuery->Transmission(pw, to, exclList);
        }
    }
    color = c;
    diffuseCoef = std::max(dot_nl, 0.0f);
    return dot_nl > 0.0f || ls.type == DOME_LGT;
}

} // namespace KovaHost
