// The host's own classes a render reads: the lights ("OmniLight", "SpotLight", "DirectLight",
// "AreaLight", "DomeLight"), the camera ("Camera") and the editable mesh ("Mesh"). Lights and
// the camera keep their settings in parameter block 0 (reference 0), so scene files set and key
// them by name like any other parameter.
#pragma once

#include "platform/host/classdesc.h"
#include "platform/host/paramblock.h"
#include "platform/host/render_objects.h"

#include <array>
#include <vector>

namespace KovaHost {

// Block 0 of the lights: internal names "color", "multiplier", "hotspot" and "falloff" (spot,
// degrees of the full cone), "width" and "length" (area), "castShadows".
enum LightParamId : ParamID {
    kLightColor = 0,
    kLightMultiplier = 1,
    kLightHotspot = 2,
    kLightFalloff = 3,
    kLightWidth = 4,
    kLightLength = 5,
    kLightCastShadows = 6,
};

// Block 0 of the camera: "fov" (horizontal, degrees), "ortho", "targetDistance" (the distance
// to the point it looks at along -z) and "orthoWidth" (the width an orthographic view spans).
enum CameraParamId : ParamID {
    kCameraFov = 0,
    kCameraOrtho = 1,
    kCameraTargetDistance = 2,
    kCameraOrthoWidth = 3,
};

// The built-in lights; the type (OMNI_LGT ... DOME_LGT) picks the class.
class HostLight final : public LightObject {
public:
    explicit HostLight(int type);
    Class_ID ClassID() override;
    void GetClassName(MSTR& s) override;
    int EvalLightState(TimeValue t, Interval& valid, LightState* ls) override;
    int NumRefs() override { return 1; }
    RefTargetHandle GetReference(int i) override { return i == 0 ? block_ : nullptr; }
    void SetReference(int i, RefTargetHandle r) override;
    RefTargetHandle Clone(RemapDir& remap) override;
    IParamBlock2* block() const { return block_; }
    // A StdLightDesc over the light's exclusion list; a new one at every call (the host asks
    // once per render).
    ObjLightDesc* CreateLightDesc(INode* node) override;
    ExclList* GetExclList() override { return &exclusions; }
    ExclList exclusions;
    const int type;

private:
    IParamBlock2* block_ = nullptr;
};

// Looks down its node's -z axis.
class HostCamera final : public CameraObject {
public:
    HostCamera();
    Class_ID ClassID() override { return CAMERA_OBJECT_CLASS_ID; }
    void GetClassName(MSTR& s) override { s = u"Camera"; }
    float GetFOV(TimeValue t) override;
    BOOL IsOrtho() override;
    float GetOrthoWidth(TimeValue t) override;
    virtual float GetTDist(TimeValue t);
    int NumRefs() override { return 1; }
    RefTargetHandle GetReference(int i) override { return i == 0 ? block_ : nullptr; }
    void SetReference(int i, RefTargetHandle r) override;
    RefTargetHandle Clone(RemapDir& remap) override;
    IParamBlock2* block() const { return block_; }

private:
    IParamBlock2* block_ = nullptr;
};

// An editable mesh: faces with smoothing groups and material ids, and one map channel (1) of
// texture vertices with its own faces. Saved with the scene.
class EditableMesh final : public GeomObject {
public:
    Class_ID ClassID() override { return EDITABLE_MESH_CLASS_ID; }
    void GetClassName(MSTR& s) override { s = u"Mesh"; }
    Mesh* GetRenderMesh(TimeValue t, INode* inode, View& view, BOOL& needDelete) override {
        needDelete = FALSE;
        return &mesh;
    }
    void GetDeformBBox(TimeValue t, Box3& box, Matrix3* tm = nullptr, BOOL useSel = FALSE) override;
    // A new triangle object with a copy of the mesh, the texture vertices as its map channel 1
    // (when every face has its map face): what a modifier stack over the mesh works on.
    int CanConvertToType(Class_ID obtype) override;
    Object* ConvertToType(TimeValue t, Class_ID obtype) override;
    bool UpdatePerNodeItems(const DisplayContext& context, NodeContext& node,
                            RenderItemContainer& items) override;
    RefTargetHandle Clone(RemapDir& remap) override;
    IOResult Save(ISave* isave) override;
    IOResult Load(ILoad* iload) override;
    Mesh mesh;
    std::vector<int> materialIds;              // per face, or none
    std::vector<Point3> uvs;                   // channel 1's vertices
    std::vector<std::array<DWORD, 3>> uvFaces; // per face, or none
};

// The descriptors of the classes above, registered with the host's own classes.
const std::vector<ClassDesc*>& renderClassDescs();

} // namespace KovaHost
