// Light descriptors of the host's render: the exclusion list a light carries, the descriptor a
// light object hands the render for one node (ObjLightDesc, its operations in the SDK's slot
// order) and the host's own descriptor of the built-in lights, which lights a shade context's
// point analytically. Shadows come from the render that shades: a ShadowQuery on the context
// answers the transmission between two world points; without one every point is unshadowed.
#pragma once

#include "platform/host/excl_list.h"
#include "platform/host/host_heap.h"
#include "platform/host/render_objects.h"
#include "platform/host/shade_context.h"

// What a render tells a descriptor about itself at Update.
class RendContext {
public:
    virtual ~RendContext() = default;
    // FALSE when the user cancelled.
    virtual BOOL Progress(int done, int total) { return TRUE; }
    virtual Color GlobalLightLevel() const { return Color(1, 1, 1); }
};

// Transmission of light between two world points, 1 unlit by nothing, 0 blocked; what casts
// shadows is the answerer's business, except that a node the light's list excludes from
// casting (caster) is passed through.
class ShadowQuery {
public:
    virtual ~ShadowQuery() = default;
    virtual float Transmission(const Point3& fromWorld, const Point3& toWorld,
                               const ExclList* casters) = 0;
};

// A light object's descriptor for one node during one render; the host deletes it through
// DeleteThis. Slots in order: deleting destructor, GetInterface, DeleteThis, Illuminate,
// LightPosition, Update, UpdateGlobalLightLevel, UpdateViewDepParams.
class ObjLightDesc : public LightDesc {
public:
    KOVA_HOST_HEAP_OPERATORS;
    explicit ObjLightDesc(INode* node);
    ~ObjLightDesc() override;
    // The node's state at t: the light state, the light-to-world transform and, with a global
    // context, the view-dependent transforms. Answers 1, 0 when the node holds no light.
    virtual int Update(TimeValue t, const RendContext& rc, RenderGlobalContext* rgc, BOOL shadows,
                       BOOL shadowGeomChanged);
    virtual int UpdateGlobalLightLevel(Color globLightLevel) { return 1; }
    // Stores worldToCam and the light's camera transforms.
    virtual int UpdateViewDepParams(const Matrix3& worldToCam);

    LightState ls;
    INode* inode;
    // The light's list (owned by the light object; null: it lights everything).
    ExclList* exclList = nullptr;
    Matrix3 lightToWorld, worldToLight;
    Matrix3 lightToCam, camToLight;
    BOOL uniformScale = TRUE;
    BOOL shadows = TRUE;
};

namespace KovaHost {

// The light a LightState gives a point p (world) with normal n (world, unit), before shadows
// and exclusions: colour, unit direction towards the light, n.l (may be negative). False when the
// point is outside the light (behind nothing: a spot's cone, an area's back side). Omni and spot
// lights fall off with the inverse square of the distance, a spot linearly in angle from
// hotspot to falloff; direct and dome lights do not fall off; an area light lights as a point
// at its centre weighted by its area and the cosine at the light.
bool lightAtPoint(const LightState& ls, const Matrix3& lightToWorld, const Point3& p, Point3& dir,
                  Color& color);

// The descriptor of the host's built-in lights: Illuminate answers lightAtPoint in the context's
// camera space, honours the exclusion list for the context's node (black when excluded) and,
// unless the node is excluded from casting or shadows are off, multiplies by the shadow query of
// the context. Safe to call from many threads at once.
class StdLightDesc : public ObjLightDesc {
public:
    StdLightDesc(INode* node, ExclList* list);
    BOOL Illuminate(ShadeContext& sc, Point3& normal, Color& color, Point3& dir, float& dot_nl,
                    float& diffuseCoef) override;
    Point3 LightPosition() override { return lightToCam.GetTrans(); }
};

} // namespace KovaHost
