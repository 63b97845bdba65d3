// The KovaScene object in the viewports. The host mesh goes to the retained-mode display as
// render items; lights and hair, which have no mesh, are drawn as lines through the graphics
// window over the same cached preview scene. Hit tests try the host mesh where the viewport
// is not in retained mode, then a pick pass over the line drawing in every viewport.
#include "platform/host/inode.h"
#include "platform/host/viewport.h"
#include "scene/preview/preview_geometry.h"
#include "scene/sceneobject/kova_scene_object.h"

#include <cmath>
#include <cstdint>

namespace KovaScene {

using namespace KUtils::Kvscene::Preview;
using KUtils::PtrArray;
using KUtils::TraceTransform;
using KUtils::Vector;

namespace {

// The host's user-interface colours the drawing uses.
constexpr int kSelectionColour = 0;
constexpr int kFrozenColour = 2;
constexpr int kLightColour = 35;

// The dome's emit and target hemispheres.
constexpr Point3 kDomeEmitColour(0.325f, 0.52f, 0.325f);
constexpr Point3 kDomeTargetColour(0.5f, 0.8f, 0.5f);
constexpr float kDomeRadius = 20.0f;

constexpr double kSphereStep = 0.3141592653589793; // pi / 10
constexpr double kDomeStep = 0.15707963267948966;  // pi / 20
constexpr int kSphereSteps = 20;
constexpr int kDomeCircleSteps = 40;
constexpr int kDomeArcSteps = 20;

// The angle of step j: j in single precision, the product in double, then single precision,
// so the glyphs keep the points they have always had.
float stepAngle(int j, double step) {
    return float(double(float(j)) * step);
}

// A preview transform as the window takes it: its columns (the images of the axes) as the
// first three rows, its offset as the fourth.
Matrix3 toMatrix3(const TraceTransform& tm) {
    const KUtils::Matrix& c = tm.m;
    Matrix3 m(Point3(c.m[0].x, c.m[0].y, c.m[0].z), Point3(c.m[1].x, c.m[1].y, c.m[1].z),
              Point3(c.m[2].x, c.m[2].y, c.m[2].z),
              Point3(float(tm.offset.x), float(tm.offset.y), float(tm.offset.z)));
    m.ValidateFlags();
    return m;
}

Point3 wireColour(INode* node) {
    const DWORD w = node->GetWireColor();
    return Point3(float(w & 0xFF) / 255.0f, float((w >> 8) & 0xFF) / 255.0f,
                  float((w >> 16) & 0xFF) / 255.0f);
}

// The calls of one drawing, straight to the window per segment.
class PreviewDrawing {
public:
    explicit PreviewDrawing(GraphicsWindow* gw) : gw_(gw) {}

    void colour(const Point3& c) { gw_->setColor(LINE_COLOR, c.x, c.y, c.z); }

    void rectangle(float u, float v) {
        const float l = std::sqrt(u * u + v * v);
        Point3 outline[4] = {Point3(-u, v, 0.0f), Point3(u, v, 0.0f), Point3(u, -v, 0.0f),
                             Point3(-u, -v, 0.0f)};
        gw_->polyline(4, outline, nullptr, TRUE, nullptr);
        const Point3 tip(0.0f, 0.0f, -0.75f * l);
        gw_->startSegments();
        segment(Point3(u, v, 0.0f), Point3(-u, -v, 0.0f));
        segment(Point3(u, -v, 0.0f), Point3(-u, v, 0.0f));
        segment(Point3(0.0f, 0.0f, 0.0f), tip);
        segment(Point3(0.15f * l, 0.0f, -0.6f * l), tip);
        segment(Point3(-0.15f * l, 0.0f, -0.6f * l), tip);
        segment(Point3(0.0f, 0.15f * l, -0.6f * l), tip);
        segment(Point3(0.0f, -0.15f * l, -0.6f * l), tip);
        gw_->endSegments();
    }

    // Three circles, in the planes z = 0, x = 0 and y = 0, as one batch.
    void sphere(float r) {
        gw_->startSegments();
        float pc = 1.0f;
        float ps = 0.0f;
        for (int j = 1; j <= kSphereSteps; ++j) {
            const float a = stepAngle(j, kSphereStep);
            const float c = std::cos(a);
            const float s = std::sin(a);
            segment(Point3(r * pc, r * ps, 0.0f), Point3(r * c, r * s, 0.0f));
            segment(Point3(0.0f, r * pc, r * ps), Point3(0.0f, r * c, r * s));
            segment(Point3(r * pc, 0.0f, r * ps), Point3(r * c, 0.0f, r * s));
            pc = c;
            ps = s;
        }
        gw_->endSegments();
    }

    // The circle z = 0, then the upper half circles x = 0 and y = 0, as one batch.
    void hemisphere(float r) {
        gw_->startSegments();
        float pc = 1.0f;
        float ps = 0.0f;
        for (int j = 1; j <= kDomeCircleSteps; ++j) {
            const float a = stepAngle(j, kDomeStep);
            const float c = std::cos(a);
            const float s = std::sin(a);
            segment(Point3(r * pc, r * ps, 0.0f), Point3(r * c, r * s, 0.0f));
            pc = c;
            ps = s;
        }
        pc = 1.0f;
        ps = 0.0f;
        for (int j = 1; j <= kDomeArcSteps; ++j) {
            const float a = stepAngle(j, kDomeStep);
            const float c = std::cos(a);
            const float s = std::sin(a);
            segment(Point3(0.0f, r * pc, r * ps), Point3(0.0f, r * c, r * s));
            segment(Point3(r * pc, 0.0f, r * ps), Point3(r * c, 0.0f, r * s));
            pc = c;
            ps = s;
        }
        gw_->endSegments();
    }

    // One batch per strand of two or more points. A count that is negative or runs past the
    // points ends the strands there: the counts come from the file as read.
    void strands(const PtrArray<Vector>& points, const PtrArray<int>& counts) {
        const int64_t available = points.count();
        int64_t k = 0;
        for (int i = 0; i < counts.count(); ++i) {
            const int64_t c = counts[i];
            if (c < 0 || c > available - k) {
                return;
            }
            if (c >= 2) {
                gw_->startSegments();
                for (int64_t m = k; m + 1 < k + c; ++m) {
                    const Vector& a = points[int(m)];
                    const Vector& b = points[int(m + 1)];
                    segment(Point3(a.x, a.y, a.z), Point3(b.x, b.y, b.z));
                }
                gw_->endSegments();
            }
            k += c;
        }
    }

private:
    void segment(const Point3& a, const Point3& b) {
        Point3 ends[2] = {a, b};
        gw_->segment(ends, 1);
    }

    GraphicsWindow* gw_;
};

void drawLight(PreviewDrawing& drawing, KvsceneObjectLight* light, double frame,
               const Point3& colour) {
    drawing.colour(colour);
    switch (light->getLightType()) {
    case LightTypeRectangle:
        if (auto* r = dynamic_cast<KvsceneObjectLightRectangle*>(light)) {
            drawing.rectangle(r->getUSize(frame), r->getVSize(frame));
        }
        break;
    case LightTypeSphere:
        if (auto* s = dynamic_cast<KvsceneObjectLightSphere*>(light)) {
            drawing.sphere(s->getRadius(frame));
        }
        break;
    case LightTypeDome:
        if (auto* d = dynamic_cast<KvsceneObjectLightDome*>(light)) {
            drawing.hemisphere(kDomeRadius);
            drawing.colour(kDomeEmitColour);
            drawing.hemisphere(d->getDomeEmitRadius(frame));
            drawing.colour(kDomeTargetColour);
            drawing.hemisphere(d->getDomeTargetRadius(frame));
        }
        break;
    default:
        break;
    }
}

} // namespace

void KovaSceneGeomObject::drawPreview(GraphicsWindow* gw, INode* node, TimeValue t) {
    if (!gw || !pblock2) {
        return;
    }
    KvsceneDesc* desc = getPreview(t);
    if (!desc) {
        return;
    }
    const double frame = getAnimFrame(t);
    const bool on = pblock2->GetInt(pb_enabled, 0) != 0;
    const bool lights = pblock2->GetInt(pb_loadMode, 0) == 0 &&
                        pblock2->GetInt(pb_addLights, 0) != 0 &&
                        pblock2->GetInt(pb_drawLights, 0) != 0;
    const bool hair = pblock2->GetInt(pb_drawHair, 0) != 0;
    const Matrix3 nodeTM = node ? node->GetObjTMAfterWSM(t) : Matrix3(1);
    const bool flip = isAxisFlipped(desc);
    const bool frozen = !on || (node && node->IsFrozen());
    const bool selected = node && node->Selected();
    // The frozen colour wins over the selection colour, and both over the object's own.
    auto stateColour = [&](const Point3& own) {
        if (frozen) {
            return GetUIColor(kFrozenColour);
        }
        return selected ? GetUIColor(kSelectionColour) : own;
    };

    PreviewDrawing drawing(gw);
    desc->objectMap.forEach([&](const char*, KvsceneObjectBase* object) {
        if (!object) {
            return;
        }
        Matrix3 tm = toMatrix3(getWorldTransform(object, frame));
        if (flip) {
            tm = tm * axisFlipMatrix();
        }
        gw->setTransform(tm * nodeTM);
        const int type = object->getObjectType();
        if (type == ObjectTypeLight) {
            auto* light = dynamic_cast<KvsceneObjectLight*>(object);
            if (lights && light) {
                drawLight(drawing, light, frame, stateColour(GetUIColor(kLightColour)));
            }
        } else if (type == ObjectTypeNode && hair) {
            auto* n = dynamic_cast<KvsceneObjectNode*>(object);
            KvsceneObjectDataBase* g = n ? n->geometryObject : nullptr;
            auto* strands = dynamic_cast<KvsceneObjectDataMesh*>(g);
            if (strands && (g->getDataType() & ObjectDataTypeHair)) {
                drawing.colour(stateColour(node ? wireColour(node) : Point3(1, 1, 1)));
                drawing.strands(strands->getStrandPoints(frame), strands->getStrandCounts(frame));
            }
        }
    });
}

int KovaSceneGeomObject::Display(TimeValue t, INode* inode, ViewExp* vpt, int) {
    GraphicsWindow* gw = vpt ? vpt->getGW() : nullptr;
    if (!gw) {
        return 0;
    }
    const DWORD limits = gw->getRndLimits();
    drawPreview(gw, inode, t);
    gw->setRndLimits(limits);
    return 0;
}

int KovaSceneGeomObject::HitTest(TimeValue t, INode* inode, int type, int crossing, int flags,
                                 IPoint2* p, ViewExp* vpt) {
    GraphicsWindow* gw = vpt ? vpt->getGW() : nullptr;
    if (!gw) {
        return 0;
    }
    constexpr int kPickDistance = 4;
    HitRegion region;
    // Retained-mode viewports hit-test the render items themselves.
    IDisplayManager* manager = GetIDisplayManager();
    if (!manager || !manager->IsRetainedModeEnabledFor(vpt)) {
        UpdateMesh(t);
        MakeHitRegion(region, type, crossing, kPickDistance, p);
        gw->setTransform(inode ? inode->GetObjTMAfterWSM(t) : Matrix3(1));
        gw->clearHitCode();
        if (mesh.select(gw, inode ? inode->Mtls() : nullptr, &region, flags & HIT_ABORTONHIT,
                        inode ? inode->NumMtls() : 0)) {
            return 1;
        }
    }
    MakeHitRegion(region, type, crossing, kPickDistance, p);
    const DWORD limits = gw->getRndLimits();
    gw->setRndLimits(limits | GW_PICK);
    gw->setHitRegion(&region);
    gw->clearHitCode();
    drawPreview(gw, inode, t);
    const int hit = gw->checkHitCode() ? 1 : 0;
    gw->setRndLimits(limits);
    return hit;
}

bool KovaSceneGeomObject::PrepareDisplay(const DisplayContext& context) {
    mRenderItemHandles.ClearAllRenderItems();
    const TimeValue t = context.displayTime;
    if (!OKtoDisplay(t)) {
        return false;
    }
    UpdateMesh(t);
    if (mesh.getNumFaces() == 0) {
        return false;
    }
    mRenderItemHandles.ClearAllRenderItems();
    auto* display =
        static_cast<MeshDisplayInterface*>(mesh.GetInterface(MESH_DISPLAY_INTERFACE_ID));
    if (!display) {
        return false;
    }
    GenerateMeshRenderItemsContext generate;
    generate.GenerateDefaultContext(context);
    display->PrepareDisplay(generate);
    return true;
}

bool KovaSceneGeomObject::UpdatePerNodeItems(const DisplayContext& context,
                                             NodeContext& nodeContext,
                                             RenderItemContainer& targetRenderItemContainer) {
    if (!OKtoDisplay(context.displayTime) || mesh.getNumFaces() < 1) {
        return false;
    }
    GenerateMeshRenderItemsContext generate;
    generate.GenerateDefaultContext(context);
    generate.RemoveInvisibleMeshElementDescriptions(nodeContext.node);
    auto* display =
        static_cast<MeshDisplayInterface*>(mesh.GetInterface(MESH_DISPLAY_INTERFACE_ID));
    if (!display) {
        return false;
    }
    display->GetRenderItems(generate, nodeContext, targetRenderItemContainer);
    return true;
}

} // namespace KovaScene
