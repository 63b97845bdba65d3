// Objects the host's render sees besides geometry: lights (their state at a time), cameras, the
// view a render mesh is asked for, and the host's editable mesh with its map channel and
// material ids.
#pragma once

#include "platform/host/excl_list.h"
#include "platform/host/mesh.h"
#include "platform/host/object.h"

#include <array>
#include <vector>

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

// The built-in lights; the class id says the type.
class HostLight final : public LightObject {
public:
    explicit HostLight(int type) : type(type) {}
    Class_ID ClassID() override;
    void GetClassName(MSTR& s) override;
    int EvalLightState(TimeValue t, Interval& valid, LightState* ls) override;
    // A StdLightDesc over the light's exclusion list; a new one at every call (the host asks
    // once per render).
    ObjLightDesc* CreateLightDesc(INode* node) override;
    ExclList* GetExclList() override { return &exclusions; }
    ExclList exclusions;
    int type;
    Color color{1, 1, 1};
    float multiplier = 1.0f;
    float hotspot = 43.0f, falloff = 45.0f;
    float width = 1.0f, length = 1.0f;
    bool castShadows = true;
};

// Looks down its node's -z axis.
class HostCamera final : public CameraObject {
public:
    Class_ID ClassID() override { return CAMERA_OBJECT_CLASS_ID; }
    void GetClassName(MSTR& s) override { s = u"Camera"; }
    float GetFOV(TimeValue) override { return fovDegrees * 3.14159265f / 180.0f; }
    BOOL IsOrtho() override { return ortho; }
    float GetOrthoWidth(TimeValue) override { return orthoWidth; }
    float fovDegrees = 45.0f;
    bool ortho = false;
    float orthoWidth = 10.0f;
};

// An editable mesh: faces with smoothing groups and material ids, and one map channel (1) of
// texture vertices with its own faces.
class EditableMesh final : public GeomObject {
public:
    Class_ID ClassID() override { return EDITABLE_MESH_CLASS_ID; }
    void GetClassName(MSTR& s) override { s = u"Mesh"; }
    Mesh* GetRenderMesh(TimeValue t, INode* inode, View& view, BOOL& needDelete) override {
        needDelete = FALSE;
        return &mesh;
    }
    Mesh mesh;
    std::vector<int> materialIds;              // per face, or none
    std::vector<Point3> uvs;                   // channel 1's vertices
    std::vector<std::array<DWORD, 3>> uvFaces; // per face, or none
};

} // namespace KovaHost
