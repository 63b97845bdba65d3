/*
 * Maps between world points and pixel positions for a perspective or an orthographic camera. setUp
 * checks its input and derives a right, up, forward basis with the pixel scale; worldToPixel and
 * screenRay both read that state, so it must have succeeded first. The two undo each other only
 * while they share the same scale and the same downward screen y. Work is done in doubles and
 * narrowed to float for the results.
 */
#include "platform/kova/render/render_camera.h"

#include <cmath>

namespace KUtils {

namespace {

DVector sub(const DVector& a, const DVector& b) {
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}
DVector crossD(const DVector& a, const DVector& b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
double dotD(const DVector& a, const DVector& b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}
DVector scaleD(const DVector& a, double s) {
    return {a.x * s, a.y * s, a.z * s};
}
DVector addD(const DVector& a, const DVector& b) {
    return {a.x + b.x, a.y + b.y, a.z + b.z};
}
// On failure v keeps its value; the negated test also catches a NaN length.
bool normaliseD(DVector& v) {
    double l = std::sqrt(dotD(v, v));
    if (!(l > 1e-300)) {
        return false;
    }
    v = scaleD(v, 1.0 / l);
    return true;
}
Vector toF(const DVector& v) {
    return {float(v.x), float(v.y), float(v.z)};
}

} // namespace

// All checks run before the first member is written, so a failed call leaves the previous camera
// intact.
bool RenderCamera::setUp(bool perspective, const DVector& eye, const DVector& target,
                         const DVector& up, double fovDegrees, double orthoWidth, int width,
                         int height, std::string& error) {
    if (width < 1 || height < 1) {
        error = "the picture has no pixels";
        return false;
    }
    DVector f = sub(target, eye);
    if (!normaliseD(f)) {
        error = "the eye and the target are the same point";
        return false;
    }
    // A zero up vector also gives a zero cross product and ends in the same error.
    DVector r = crossD(f, up);
    if (!normaliseD(r)) {
        error = "up is parallel to the view direction";
        return false;
    }
    if (perspective && !(fovDegrees > 0.0 && fovDegrees < 180.0)) {
        error = "the fov is outside (0, 180) degrees";
        return false;
    }
    if (!perspective && !(orthoWidth > 0.0)) {
        error = "the orthographic width is not positive";
        return false;
    }
    perspective_ = perspective;
    eye_ = eye;
    f_ = f;
    r_ = r;
    // r and f are perpendicular unit vectors, so u needs no normalising. With f = (0,0,-1) and up
    // = (0,1,0), r is (1,0,0) and u is (0,1,0).
    u_ = crossD(r, f);
    width_ = width;
    height_ = height;
    orthoWidth_ = orthoWidth;
    double fov = fovDegrees * 3.14159265358979323846 / 180.0;
    // The distance, in pixels, at which the picture's width fills the fov: 200 pixels at 90
    // degrees give 100.
    k_ = perspective ? (width * 0.5) / std::tan(fov * 0.5) : 1.0;
    stepX_ = scaleD(r_, 1.0 / k_);
    stepY_ = scaleD(u_, -1.0 / k_);

    view_ = RenderView();
    // An orthographic view stores the angle that would span its width at distance 1, so a width of
    // 2 gives 90 degrees.
    view_.fov = perspective ? fov : 2.0 * std::atan(orthoWidth * 0.5);
    view_.width = width;
    view_.height = height;
    view_.projection = perspective ? 0 : 1;
    // Camera to world: columns r, u, f and the eye; world to camera its inverse (rows r, u, f).
    view_.cameraToWorld.m = {{toF(r_), toF(u_), toF(f_)}};
    view_.cameraToWorld.offset = eye_;
    // The basis is orthonormal, so the transpose is the inverse.
    Matrix inverse = {{Vector(float(r_.x), float(u_.x), float(f_.x)),
                       Vector(float(r_.y), float(u_.y), float(f_.y)),
                       Vector(float(r_.z), float(u_.z), float(f_.z))}};
    view_.worldToCamera.m = inverse;
    view_.worldToCamera.offset = {-dotD(r_, eye_), -dotD(u_, eye_), -dotD(f_, eye_)};
    return true;
}

// Points outside the picture still succeed; only perspective refuses a point, when its depth is
// under 0.001.
bool RenderCamera::worldToPixel(const Vector& p, double& sx, double& sy) const {
    DVector d = sub({p.x, p.y, p.z}, eye_);
    double x = dotD(d, r_), y = dotD(d, u_), z = dotD(d, f_);
    if (perspective_) {
        if (z < 0.001) {
            return false;
        }
        sx = width_ * 0.5 + (x / z) * k_;
        sy = height_ * 0.5 - (y / z) * k_;
    } else {
        double s = width_ / orthoWidth_;
        sx = width_ * 0.5 + x * s;
        sy = height_ * 0.5 - y * s;
    }
    return true;
}

CameraRay RenderCamera::screenRay(double sx, double sy) const {
    CameraRay ray;
    double a = sx - width_ * 0.5, b = sy - height_ * 0.5;
    if (perspective_) {
        DVector D = addD(f_, addD(scaleD(r_, a / k_), scaleD(u_, -b / k_)));
        double len2 = dotD(D, D), len = std::sqrt(len2);
        DVector dir = scaleD(D, 1.0 / len);
        ray.origin = toF(eye_);
        ray.dir = toF(dir);
        // d(D/|D|) = (dD |D|^2 - D (D.dD)) / |D|^3 for dD = r/k and -u/k.
        auto derivative = [&](const DVector& dD) {
            return toF(scaleD(sub(scaleD(dD, len2), scaleD(D, dotD(D, dD))), 1.0 / (len2 * len)));
        };
        // At the picture's centre D is f, so this is simply r / k.
        ray.dDdx = derivative(stepX_);
        ray.dDdy = derivative(stepY_);
    } else {
        double s = orthoWidth_ / width_;
        ray.origin = toF(addD(eye_, addD(scaleD(r_, a * s), scaleD(u_, -b * s))));
        ray.dir = toF(f_);
        // Parallel rays share one direction, so only the origin moves: a width of 4 over 200
        // pixels shifts it 0.02 per pixel.
        ray.dOdx = toF(scaleD(r_, s));
        ray.dOdy = toF(scaleD(u_, -s));
    }
    return ray;
}

} // namespace KUtils
