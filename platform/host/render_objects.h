// Objects the host's render sees besides geometry: lights (their state at a time), cameras and
// the view a render mesh is asked for; the host's own classes of them are in render_classes.h.
#pragma once

#include "platform/host/excl_list.h"
#include "platform/host/mesh.h"
#include "platform/host/object.h"

class ObjLightDesc;

// What a render asks a mesh for: the output's size and the world-to-view transform.
class View {
public:
    virtual ~View() = default;
    Matrix3 worldToView;
    int width = 0, height = 0;
    float projType = 0; // 0 perspective, 1 parallel
};

// Light types of LightState.
constexpr int OMNI_LGT = 0;
constexpr int SPOT_LGT = 1;
constexpr int DIRECT_LGT = 2;
constexpr int AREA_LGT = 3; // a rectangle width x length facing -z
constexpr int DOME_LGT = 4; // constant radiance from every direction

struct LightState {
    int type = OMNI_LGT;
    Color color{1, 1, 1};
    float intens = 1.0f;
    float hotsize = 43.0f;  // spot: full cone, degrees
    float fallsize = 45.0f; // spot: outer cone, degrees
    float width = 1.0f, length = 1.0f;
    BOOL shadow = TRUE;
    BOOL on = TRUE;
};

class LightObject : public Object {
public:
    SClass_ID SuperClassID() override { return LIGHT_CLASS_ID; }
    // The light's state at t; valid shrinks to where it holds. Answers TRUE.
    virtual int EvalLightState(TimeValue t, Interval& valid, LightState* ls) = 0;
    // The light's render descriptor for node (the caller owns it), or null.
    virtual ObjLightDesc* CreateLightDesc(INode* node) { return nullptr; }
    // The nodes the light includes or excludes (owned by the light), or null.
    virtual ExclList* GetExclList() { return nullptr; }
};

class CameraObject : public Object {
public:
    SClass_ID SuperClassID() override { return CAMERA_CLASS_ID; }
    // The horizontal field of view, radians.
    virtual float GetFOV(TimeValue t) = 0;
    virtual BOOL IsOrtho() = 0;
    // The width the view spans when orthographic.
    virtual float GetOrthoWidth(TimeValue t) = 0;
};

namespace KovaHost {

constexpr Class_ID OMNI_LIGHT_CLASS_ID(0x4B564820, 1);
constexpr Class_ID SPOT_LIGHT_CLASS_ID(0x4B564820, 2);
constexpr Class_ID DIRECT_LIGHT_CLASS_ID(0x4B564820, 3);
constexpr Class_ID AREA_LIGHT_CLASS_ID(0x4B564820, 4);
constexpr Class_ID DOME_LIGHT_CLASS_ID(0x4B564820, 5);
constexpr Class_ID CAMERA_OBJECT_CLASS_ID(0x4B564820, 6);
constexpr Class_ID EDITABLE_MESH_CLASS_ID(0x4B564820, 7);

} // namespace KovaHost
