// The mesher camera factories: one MesherCamera per mesh build from what the host and the
// renderer know of the view (a camera node or a viewport, the render output, the renderer's
// camera type and lens settings, a stereo rig in the scene), and the motion-blur interval of a
// node. Every camera the factories answer is the caller's (delete it); a failed allocation
// answers null and frees what was made before it.
#pragma once

#include "fluid/mesher/camera/mesher_camera.h"
#include "platform/host/ref.h"

class INode;
class Object;
class ViewExp;
class ReferenceMaker;
class MesherParams;

// The physical-camera record read from a camera object.
struct LensParams {
    float tiltVertical = 0.0f;
    float tiltHorizontal = 0.0f;
    float shiftHorizontal = 0.0f;
    float shiftVertical = 0.0f;
    float zoom = 0.0f;
    float shutterOffset = 0.0f;
    float focusDistance = 0.0f;
    int32_t bladeCount = 0;     // 0 when the aperture blades are off
    float bladeRotation = 0.0f; // radians
    float centerBias = 0.0f;
    float anisotropy = 0.0f;
};

// What the scene's stereo rig says.
struct StereoSettings {
    bool enabled = false;
    int32_t view = 0;
    float eyeDistance = 0.0f;
    bool focusMethod = false;
    bool specifyFocus = false;
    float focusDistance = 0.0f;
    bool adjustResolution = false;
    bool verticalLayout = false;
    int32_t interocularMethod = 0;
};

constexpr Class_ID kHostPhysicalCameraClassId(0x46697218, 0x28e8008d);
constexpr Class_ID kKovaPhysicalCameraClassId(0x405e3fee, 0x4f6513be);
constexpr Class_ID kDomeCameraClassId(0x1d04418d, 0x4e486c84);
constexpr Class_ID kStereoRigClassId(0x778103a1, 0x3b985164);

// A parameter of obj's blocks by internal name, as an int (int or bool parameters) or a float
// (float parameters) at t; a parameter of another type counts as missing.
bool findParamInt(ReferenceMaker* obj, const char* name, TimeValue t, int& out);
bool findParamFloat(ReferenceMaker* obj, const char* name, TimeValue t, float& out);

MesherCamera* createMesherCamera(INode* cameraNode, ViewExp* view, TimeValue t,
                                 const MesherParams& params, bool fullResolution,
                                 bool useRendererOutput);
MesherCamera* createMesherCameraFromRenderer(INode* cameraNode, ViewExp* view, TimeValue t,
                                             const MesherParams& params, bool fullResolution,
                                             bool useRendererOutput);
// kind 1 physical, 2 orthographic renderer model, 3 the renderer's "camera_type", 4 dome.
MesherCamera* createMesherCameraOfKind(int kind, Object* cameraObject, MesherCameraDesc& desc,
                                       const MesherParams& params, float fov, int axis,
                                       bool isOrthoView, float orthoWidth, const LensParams& lens);
MesherCamera* createRendererCameraModel(int type, MesherCameraDesc& desc, float focusDistance,
                                        float zoom, int axis, bool isOrthoView, float orthoWidth,
                                        const MesherParams& params);
MesherCamera* createCameraModel(int type, MesherCameraDesc& desc, float focusDistance, float zoom,
                                int axis, float fovVerticalDegrees, bool fishEyeAuto,
                                float fishEyeDistance, float fishEyeCurve, bool isOrthoView,
                                float orthoWidth, const MesherParams& params);

bool readPhysicalCameraParams(TimeValue t, Object* cameraObject, Class_ID classId,
                              LensParams& lens);
bool readKovaPhysicalCameraParams(TimeValue t, Object* cameraObject, Class_ID classId,
                                  LensParams& lens);
void applyRendererOutputOverrides(bool useRendererOutput, bool viewUsed, float& fov,
                                  float& focusDistance, int& height, int& width);
void adjustViewForStereo(const StereoSettings& settings, MesherCameraDesc& desc,
                         float& focusDistance);
// The scene's stereo rig (the first node of its class); settings.enabled says whether it was
// read whole and stereo is on.
StereoSettings readStereoSettings();
bool getRendererMoblurInterval(TimeValue t, INode* node, TimeValue& start, TimeValue& end,
                               uint8_t& flag);

// The renderer's motion-blur interface and the node's base-object evaluator, as the host
// stand-in offers them.
constexpr Interface_ID kRendererMoblurInterfaceId(0x342323, 0x551665);
constexpr ULONG kMoblurEvaluatorInterfaceId = 0x658a35d6;
class IRendererMoblur : public BaseInterface {
public:
    Interface_ID GetID() override { return kRendererMoblurInterfaceId; }
    virtual bool isMotionBlurOn() = 0;
    virtual float duration() = 0; // frames
};
class IMoblurEvaluator {
public:
    virtual ~IMoblurEvaluator() = default;
    // Start and end in host times (doubles); the answer is the interval's validity.
    virtual bool evaluate(INode* node, TimeValue t, double& start, double& end) = 0;
};
