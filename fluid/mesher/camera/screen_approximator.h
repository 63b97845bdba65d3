// Screen-mapping approximators: a viewing direction to an image position, for the camera
// models that have no exact inverse. Made zero-filled, then initialised once; after that const
// and free of allocation.
#pragma once

#include "fluid/mesher/camera/affine.h"

#include <cstdint>

class MapToScreenApproximator {
public:
    virtual ~MapToScreenApproximator();
    virtual void map(const KUtils::Vector& direction, float& x, float& y) const = 0;
};

// The angular fish-eye mapping: the image border lies at fov / 2 from forward.
class MapToScreenApproximatorSphere : public MapToScreenApproximator {
public:
    // A width or height below 1 counts as 1.
    void init(int32_t w, int32_t h, float fovH, float fovV, KUtils::Vector fwd, KUtils::Vector upv,
              KUtils::Vector rightv);
    void map(const KUtils::Vector& direction, float& x, float& y) const override;

    int32_t width = 0;
    int32_t height = 0;
    float fovHorizontal = 0.0f;
    float fovVertical = 0.0f;
    KUtils::Vector forward;
    KUtils::Vector up;
    KUtils::Vector right;
    KUtils::Mat3 frame{{KUtils::Vector(), KUtils::Vector(), KUtils::Vector()}};
    KUtils::Mat3 frameInverse{{KUtils::Vector(), KUtils::Vector(), KUtils::Vector()}};
};

class MapToScreenApproximatorCylinder : public MapToScreenApproximator {
public:
    // A width or height below 1 counts as 1.
    void init(int32_t w, int32_t h, float fovH, float fovV, KUtils::Vector fwd, KUtils::Vector upv,
              KUtils::Vector rightv, bool ortho);
    void map(const KUtils::Vector& direction, float& x, float& y) const override;

    int32_t width = 0;
    int32_t height = 0;
    float fovHorizontal = 0.0f;
    float fovVertical = 0.0f;
    bool orthographic = false;
    KUtils::Vector forward;
    KUtils::Vector up;
    KUtils::Vector right;
    KUtils::Mat3 frame{{KUtils::Vector(), KUtils::Vector(), KUtils::Vector()}};
    KUtils::Mat3 frameInverse{{KUtils::Vector(), KUtils::Vector(), KUtils::Vector()}};
};
