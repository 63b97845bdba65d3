// The host's physical camera (class (0x46697218, 0x28e8008d)) with its lens accessors, and the
// scene's stereo rig helper (class (0x778103a1, 0x3b985164)), whose settings modules read by
// parameter name. Both keep their settings in parameter block 0:
//   PhysicalCamera: 0 "fov" (horizontal degrees), 1 "ortho", 2 "targetDistance",
//     3 "tiltHorizontal", 4 "tiltVertical", 5 "shiftHorizontal", 6 "shiftVertical", 7 "zoom",
//     8 "focusDistance", 9 "shutterOffset", 10 "anisotropy", 11 "centerBias", 12 "useBlades",
//     13 "bladeCount", 14 "bladeRotation" (degrees)
//   StereoRig: 0 "enabled", 1 "view", 2 "eye_distance", 3 "adjust_resolution", 4 "focus_method",
//     5 "specify_focus", 6 "focus_distance", 7 "output_layout", 8 "interocular_method"
#pragma once

#include "platform/host/classdesc.h"
#include "platform/host/paramblock.h"
#include "platform/host/render_objects.h"

#include <vector>

namespace KovaHost {

constexpr Class_ID PHYSICAL_CAMERA_CLASS_ID(0x46697218, 0x28e8008d);
constexpr Class_ID STEREO_RIG_CLASS_ID(0x778103a1, 0x3b985164);

class PhysicalCamera : public CameraObject {
public:
    PhysicalCamera();
    Class_ID ClassID() override { return PHYSICAL_CAMERA_CLASS_ID; }
    void GetClassName(MSTR& s) override { s = u"PhysicalCamera"; }
    float GetFOV(TimeValue t) override;
    BOOL IsOrtho() override;
    float GetOrthoWidth(TimeValue t) override;
    int NumRefs() override { return 1; }
    RefTargetHandle GetReference(int i) override { return i == 0 ? block_ : nullptr; }
    void SetReference(int i, RefTargetHandle r) override;
    RefTargetHandle Clone(RemapDir& remap) override;

    // Horizontal, vertical.
    Point2 GetTiltCorrection(TimeValue t, Interval& valid);
    Point2 GetFilmPlaneOffset(TimeValue t, Interval& valid);
    float GetZoom(TimeValue t, Interval& valid);
    float GetFocusDistance(TimeValue t, Interval& valid);
    float GetShutterOffset(TimeValue t, Interval& valid);
    float GetBokehAnisotropy(TimeValue t, Interval& valid);
    float GetBokehCenterBias(TimeValue t, Interval& valid);
    bool GetBokehBladesEnabled(TimeValue t, Interval& valid);
    int GetBokehNumberOfBlades(TimeValue t, Interval& valid);
    float GetBokehBladesRotationDegrees(TimeValue t, Interval& valid);
    IParamBlock2* block() const { return block_; }

private:
    float get(ParamID id, TimeValue t, Interval& valid);
    IParamBlock2* block_ = nullptr;
};

class StereoRig : public HelperObject {
public:
    StereoRig();
    Class_ID ClassID() override { return STEREO_RIG_CLASS_ID; }
    void GetClassName(MSTR& s) override { s = u"StereoRig"; }
    int NumRefs() override { return 1; }
    RefTargetHandle GetReference(int i) override { return i == 0 ? block_ : nullptr; }
    void SetReference(int i, RefTargetHandle r) override;
    RefTargetHandle Clone(RemapDir& remap) override;
    IParamBlock2* block() const { return block_; }

private:
    IParamBlock2* block_ = nullptr;
};

const std::vector<ClassDesc*>& cameraClassDescs();

} // namespace KovaHost
