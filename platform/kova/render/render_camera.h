// The render camera, on the host viewport's model: f = normalise(target - eye),
// r = normalise(f x up), u = r x f; a point p has camera coordinates x = (p - eye).r,
// y = (p - eye).u, z = (p - eye).f. Perspective: sx = W/2 + (x/z)k, sy = H/2 - (y/z)k with
// k = (W/2)/tan(fov/2) (horizontal fov); ortho: sx = W/2 + x W/orthoWidth,
// sy = H/2 - y W/orthoWidth. Pixel (i, j) covers [i, i + 1) x [j, j + 1) from the top left.
// The eye is kept in double precision; rays carry differentials per pixel step.
#pragma once

#include "core/trace_types.h"

#include <string>

namespace KUtils {

// The render view as modules read it.
struct RenderView {
    // Horizontal, radians. Orthographic: the angle whose image plane at unit distance, scaled by
    // orthoScale, is the view's width (pixel size = 2 tan(fov / 2) orthoScale[0] orthoScale[1] /
    // width).
    double fov = 0.0;
    double orthoScale[2] = {1.0, 1.0};
    int width = 0;
    int height = 0;
    double pixelAspect = 1.0;
    int projection = 0; // 0 perspective, 1 orthographic
    double nearPlane = 0.001;
    double farPlane = 1e18;
    double shutterOpen = 0.0;
    double shutterClose = 1.0;
    TraceTransform worldToCamera;
    TraceTransform cameraToWorld;
};

struct CameraRay {
    Vector origin;
    Vector dir;
    Vector dOdx, dOdy; // origin change per pixel step
    Vector dDdx, dDdy; // direction change per pixel step
};

class RenderCamera {
public:
    // False with error when eye equals target, up is parallel to the view, the size is not
    // positive or the fov is outside (0, 180) degrees.
    bool setUp(bool perspective, const DVector& eye, const DVector& target, const DVector& up,
               double fovDegrees, double orthoWidth, int width, int height, std::string& error);
    // The screen position of a world point; false behind the near plane (perspective).
    bool worldToPixel(const Vector& p, double& sx, double& sy) const;
    // The ray through screen point (sx, sy) with its differentials.
    CameraRay screenRay(double sx, double sy) const;
    RenderView view() const { return view_; }
    int width() const { return width_; }
    int height() const { return height_; }

private:
    bool perspective_ = true;
    DVector eye_, f_, r_, u_;
    double k_ = 1.0;
    // A pixel's step across and down, r / k and -u / k: the same for every ray.
    DVector stepX_, stepY_;
    double orthoWidth_ = 10.0;
    int width_ = 0, height_ = 0;
    RenderView view_;
};

} // namespace KUtils
