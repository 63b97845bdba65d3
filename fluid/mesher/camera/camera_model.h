// The renderer's camera models: each turns an image position (pixels, origin at the top-left
// corner, y down) into a world-space ray, and the pinhole, orthographic and spherical models
// also a point into an image position. The mesher's override and physical cameras wrap them.
//
// Construction values are overwritten by the set-up that always follows. After set-up every
// operation is const and may run on many threads; none allocates.
#pragma once

#include "fluid/mesher/camera/vec4.h"

#include <cstdint>

namespace KUtils {

struct CameraRay {
    Vec4 origin;
    Vec4 direction; // unit length
};

// Derivatives of a ray by x and y; nothing in the mesher asks for them.
struct CameraRayDerivatives {
    Vec4 dOdx, dOdy, dDdx, dDdy;
};

class Camera {
public:
    Camera();
    virtual ~Camera();
    // The ray through image point (x, y) from lens sample (lensU, lensV) in [0, 1).
    virtual bool getScreenRay(float x, float y, float lensU, float lensV, CameraRay& ray,
                              CameraRayDerivatives* derivatives = nullptr) const = 0;
    // The image position of a world point; models without an inverse write (0, 0) and answer
    // true.
    virtual bool mapToScreen(const Vec4& point, float& x, float& y) const = 0;
    // forward = normalise(target - position), right = normalise(forward x up),
    // up = normalise(right x forward).
    virtual void lookAt(const Vec4& position, const Vec4& target, const Vec4& up);
    // Stores the four vectors unchanged.
    virtual void setFrame(const Vec4& position, const Vec4& forward, const Vec4& up,
                          const Vec4& right);
    // Stores the three values; nothing reads them.
    virtual void setExtra(int32_t mode, float a, float b);
    // (point - position) . forward.
    virtual float depth(const Vec4& point) const;
    // The point unchanged.
    virtual Vec4 toCameraSpace(const Vec4& point) const;

    // The components of v along right, up and forward.
    Vec4 toFrame(const Vec4& v) const;

    Vec4 position;
    Vec4 right;
    Vec4 up;
    Vec4 forward;
    float imageWidth = 320.0f;
    float imageHeight = 240.0f;
    Vec4 inverseFrame[3]; // rows of the inverse of the matrix with rows right, up, forward
    int32_t extraMode = 0;
    float extraA = 0.0f;
    float extraB = 0.0f;

protected:
    void updateInverseFrame();
};

class PinholeCamera : public Camera {
public:
    PinholeCamera();
    bool getScreenRay(float x, float y, float lensU, float lensV, CameraRay& ray,
                      CameraRayDerivatives* derivatives = nullptr) const override;
    bool mapToScreen(const Vec4& point, float& x, float& y) const override;
    // (d.right / (f pixelSizeX) + width/2, d.up / (f pixelSizeY) + height/2, 1/f, 1/f) with
    // d = point - position and f = d.forward.
    Vec4 toCameraSpace(const Vec4& point) const override;

    // A pixel aspect of 0 means "ignore" and counts as 1.
    void setupLens(int32_t w, int32_t h, float fov, float pixelAspect, float lensRadius,
                   float focusDistance, float centerBias, int32_t bladesOn, int32_t bladeCount,
                   float bladeRotation, float anisotropy, float zoom);
    // The lens point's offsets along right and up for a lens sample.
    void lensOffset(float lensU, float lensV, float& lensX, float& lensY) const;

    float fov = 0.7853982f;
    float pixelSizeX = 0.0f;
    float pixelSizeY = 0.0f;
    float width = 320.0f;
    float height = 400.0f;
    float lensRadius = 0.0f;
    float focusDistance = 1.0f;
    float centerBiasExponent = 1.0f;
    int32_t bladesOn = 0;
    int32_t bladeCount = 0;
    float bladeRotation = 0.0f;
    float anisotropy = 0.0f;
};

class OrthoCamera : public Camera {
public:
    OrthoCamera();
    bool getScreenRay(float x, float y, float lensU, float lensV, CameraRay& ray,
                      CameraRayDerivatives* derivatives = nullptr) const override;
    // True when the point lies in front of the image plane.
    bool mapToScreen(const Vec4& point, float& x, float& y) const override;
    // A width or height below 1 counts as 1; a pixel aspect of 0 as 1.
    void setup(int32_t w, int32_t h, float worldWidth, float pixelAspect);

    float orthoWidth = 200.0f;
    float orthoHeight = 150.0f;
    float invWidth = 0.003125f;
    float invHeight = 0.004166667f;
};

class SphereCamera : public Camera {
public:
    SphereCamera();
    bool getScreenRay(float x, float y, float lensU, float lensV, CameraRay& ray,
                      CameraRayDerivatives* derivatives = nullptr) const override;
    bool mapToScreen(const Vec4& point, float& x, float& y) const override;
    // A width or height below 1 counts as 1.
    void setup(int32_t w, int32_t h, float fovHorizontal);

    float hScale = 0.029841552f;
    float vScale = 0.004166667f;
};

class WarpedSphereCamera : public Camera {
public:
    WarpedSphereCamera();
    bool getScreenRay(float x, float y, float lensU, float lensV, CameraRay& ray,
                      CameraRayDerivatives* derivatives = nullptr) const override;
    bool mapToScreen(const Vec4& point, float& x, float& y) const override;
    void setup(int32_t w, int32_t h, float fovHorizontal);

    float hScale = 0.029841552f;
    float vScale = 0.004166667f;
};

class PanoramaCamera : public Camera {
public:
    PanoramaCamera();
    bool getScreenRay(float x, float y, float lensU, float lensV, CameraRay& ray,
                      CameraRayDerivatives* derivatives = nullptr) const override;
    bool mapToScreen(const Vec4& point, float& x, float& y) const override;
    void setup(int32_t w, int32_t h, float fovHorizontal, float fovVertical);

    float fovHorizontal = 60.0f;
    float fovVertical = 60.0f;
    float hScale = 0.029841552f;
    float vScale = -0.0041167983f;
};

class CylindricCamera : public Camera {
public:
    CylindricCamera();
    bool getScreenRay(float x, float y, float lensU, float lensV, CameraRay& ray,
                      CameraRayDerivatives* derivatives = nullptr) const override;
    bool mapToScreen(const Vec4& point, float& x, float& y) const override;
    // A width or height below 1 counts as 1.
    void setup(int32_t w, int32_t h, float fovH, float fovV, int32_t point, float cylHeight);

    float fovHorizontal = 60.0f;
    float vScale = -9.607997f;
    float cylinderHeight = 100.0f;
    int32_t isPoint = 1;
    float invWidth = 0.003125f;
    float invHeight = 0.004166667f;
};

// A mirror ball seen from the camera. Its frame stores right and forward negated.
class FishEyeCamera : public Camera {
public:
    FishEyeCamera();
    bool getScreenRay(float x, float y, float lensU, float lensV, CameraRay& ray,
                      CameraRayDerivatives* derivatives = nullptr) const override;
    bool mapToScreen(const Vec4& point, float& x, float& y) const override;
    // forward = normalise(position - target), pointing away from the target.
    void lookAt(const Vec4& position, const Vec4& target, const Vec4& up) override;
    void setFrame(const Vec4& position, const Vec4& forward, const Vec4& up,
                  const Vec4& right) override;
    // A width or height below 1 counts as 1.
    void setup(int32_t w, int32_t h, float fovH, float fovV, bool autoFit, float distance,
               float curve, float lensRadius, float lensExtra);

    float scaleX = 0.0f;
    float scaleY = 0.0f;
    float halfWidth = 0.0f;
    float halfHeight = 0.0f;
    float curve = 0.0f;
    Vec4 ballCenter;
    float lensRadius = 0.0f;
    float lensExtra = 0.0f;
};

} // namespace KUtils
