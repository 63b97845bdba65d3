// The mesher's cameras: where a grid point lands on the image, which way a pixel looks, where
// a pixel's ray meets an axis-aligned plane, and whether the image has side borders. All points
// and directions that a camera takes and gives are in grid space; the view description is in
// world space with the world-to-grid frame transform beside it.
//
// Cameras are built once, then read concurrently by the mesher's jobs: every query is const and
// allocates nothing. Non-finite inputs give non-finite coordinates or a miss, never a fault.
#pragma once

#include "fluid/mesher/camera/affine.h"
#include "fluid/mesher/camera/camera_model.h"
#include "fluid/mesher/camera/screen_approximator.h"
#include "fluid/mesher/camera/shared_ref.h"

#include <cstdint>

// The view description every camera embeds.
struct MesherCameraDesc {
    int32_t width = 100;
    int32_t height = 100;
    KUtils::Vector position{0, 0, 0};
    KUtils::Vector framePosition{0, 0, 0};
    KUtils::Vector forward{1, 0, 0};
    KUtils::Vector up{0, 0, 1};
    KUtils::Vector right{0, 1, 0};
    KUtils::Vector frameForward{1, 0, 0};
    KUtils::Vector frameUp{0, 0, 1};
    KUtils::Vector frameRight{0, 1, 0};
    // Radians once set; a new description holds 60.
    float fovHorizontal = 60.0f;
    float fovVertical = 60.0f;
    // 0 means "ignore".
    float pixelAspect = 1.0f;
    KUtils::RowMatrix34 frameTransform;        // world to grid
    KUtils::RowMatrix34 frameTransformInverse; // grid to world

    // Stores the vectors and their images under transform (the position as a point, the
    // directions through its rotation rows); the transform itself is not stored.
    void setFrame(KUtils::Vector pos, KUtils::Vector fwd, KUtils::Vector upv, KUtils::Vector rightv,
                  const KUtils::RowMatrix34& transform);
    // Stores the transform and its affine inverse.
    void setTransform(const KUtils::RowMatrix34& transform);
    // fovVertical = height * fov / width when both sizes are non-zero: a linear ratio, not a
    // tangent ratio. It is wrong for wide lenses, but the ocean's sheet and subdivision
    // thresholds were tuned on it, so it stays.
    void setFov(float fov);
    void setFovPair(float horizontal, float vertical);
};

// Directions for looking along an axis: forward = -axis, up = +Z (+Y for axis 2), right = +X.
struct AxisViewFrame {
    KUtils::Vector forward, up, right;
};
AxisViewFrame axisViewFrame(int axis);

class MesherCamera {
public:
    virtual ~MesherCamera();
    // Screen x, y (pixels, top-left origin, y down) and a depth whose meaning is the kind's.
    virtual KUtils::Vector project(const KUtils::Vector& p) const = 0;
    // The grid-space direction of the ray through (x, y); not normalised unless the kind says.
    virtual KUtils::Vector rayDirection(float x, float y) const = 0;
    // Whether the ray of (x, y) meets {coordinate axis = value} in front of the camera; the
    // point goes to out, which is untouched on false.
    virtual bool intersectAxisPlane(float x, float y, float value, int axis,
                                    KUtils::Vector& out) const = 0;
    // Whether the image has left and right borders.
    virtual bool isBounded() const = 0;

    // Whether every sampled row and column of the image meets the plane in one run of pixels
    // (no hit, miss, hit). Bounded by width x height queries; true for 2 pixels or fewer.
    bool isPlaneFootprintConnected(int axis, float value) const;

    // The shared final step: d normalised (unless degenerate), |d[axis]| < 1e-6 or a t that is
    // not >= 0 answers false.
    static bool axisPlaneHit(KUtils::Vector o, KUtils::Vector d, float value, int axis,
                             KUtils::Vector& out);

    MesherCameraDesc desc;
};

// Pinhole projection computed directly.
class MesherCameraDefault : public MesherCamera {
public:
    // Copies d and builds the pixel matrix; a width or height below 1 counts as 1.
    void setView(const MesherCameraDesc& d);
    KUtils::Vector project(const KUtils::Vector& p) const override;
    KUtils::Vector rayDirection(float x, float y) const override;
    bool intersectAxisPlane(float x, float y, float value, int axis,
                            KUtils::Vector& out) const override;
    bool isBounded() const override { return true; }

    float halfWidth = 50.0f;
    float halfHeight = 38.0f;
    KUtils::RowMatrix34 screenToFrame;
    KUtils::RowMatrix34 frameToScreen;
};

class MesherCameraOrthoScanline : public MesherCamera {
public:
    // A width or height below 1 counts as 1.
    MesherCameraOrthoScanline(const MesherCameraDesc& d, bool isOrthoView, float width,
                              float focusDistance, float scale);
    KUtils::Vector project(const KUtils::Vector& p) const override;
    KUtils::Vector rayDirection(float x, float y) const override;
    bool intersectAxisPlane(float x, float y, float value, int axis,
                            KUtils::Vector& out) const override;
    bool isBounded() const override { return true; }

    float orthoWidth = 0.0f;
    float orthoHeight = 0.0f;
    float invWidth = 0.0f;
    float invHeight = 0.0f;
};

// An angular fish-eye over a dome.
class MesherCameraKovaDome : public MesherCamera {
public:
    void setup(const MesherCameraDesc& d);
    // The world direction of pixel (x, y), unit length.
    KUtils::Vector pixelDirection(float x, float y) const;
    KUtils::Vector project(const KUtils::Vector& p) const override;
    KUtils::Vector rayDirection(float x, float y) const override;
    bool intersectAxisPlane(float x, float y, float value, int axis,
                            KUtils::Vector& out) const override;
    bool isBounded() const override { return true; }

    KUtils::RowMatrix34 domeFrame;
    KUtils::RowMatrix34 domeFrameInverse;
    uint8_t flipX = 0;
    uint8_t flipY = 0;
};

// Wraps a renderer camera model.
class MesherCameraKovaOverride : public MesherCamera {
public:
    explicit MesherCameraKovaOverride(bool isBoundedView) : bounded(isBoundedView) {}
    ~MesherCameraKovaOverride() override;
    MesherCameraKovaOverride(const MesherCameraKovaOverride&) = delete;
    MesherCameraKovaOverride& operator=(const MesherCameraKovaOverride&) = delete;

    KUtils::Vector project(const KUtils::Vector& p) const override;
    KUtils::Vector rayDirection(float x, float y) const override;
    bool intersectAxisPlane(float x, float y, float value, int axis,
                            KUtils::Vector& out) const override;
    bool isBounded() const override { return bounded != 0; }

    KUtils::Camera* model = nullptr; // owned
    SharedRef<MapToScreenApproximator> approximator;
    uint8_t bounded = 1;
};

// A physical camera with lens tilt and shift.
class MesherCameraPhysical : public MesherCamera {
public:
    // tilt and shift: horizontal, vertical.
    void setup(const MesherCameraDesc& d, const float tiltIn[2], const float shiftIn[2], float zoom,
               float shutterOffset, float focusDistance, int32_t bladeCount, float centerBias,
               float bladeRotation, float anisotropy);
    KUtils::Vector project(const KUtils::Vector& p) const override;
    KUtils::Vector rayDirection(float x, float y) const override;
    bool intersectAxisPlane(float x, float y, float value, int axis,
                            KUtils::Vector& out) const override;
    bool isBounded() const override { return true; }

    float tilt[2] = {0.0f, 0.0f};
    float shift[2] = {0.0f, 0.0f};
    KUtils::PinholeCamera pinhole;
    MapToScreenApproximatorSphere sphere;
};
