/*
 * Turns image positions into world-space rays for several camera models, and for some of them
 * world points back into image positions. Each camera combines a position and a right, up and
 * forward frame, set through lookAt or setFrame, with scales that its setup call derives from the
 * image size and field of view. getScreenRay reads both, so it needs both in place first, in
 * either order. The spherical models share helper functions, and the base class keeps an inverse
 * frame that the pinhole projection uses.
 */
#include "fluid/mesher/camera/camera_model.h"

#include <algorithm>
#include <cmath>

namespace KUtils {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr float kTwoPiF = 6.2831853f;

int atLeastOne(int32_t v) {
    return v < 1 ? 1 : v;
}

// No ray function here computes derivatives: each calls this first, so a caller that passes a
// struct gets it reset to its defaults, even when the ray fails.
void clearDerivatives(CameraRayDerivatives* d) {
    if (d) {
        *d = {};
    }
}

const Vec4 kOrigin{0, 0, 0};
const Vec4 kAlongY{0, 1, 0};
const Vec4 kUpZ{0, 0, 1};

} // namespace

// Camera

Camera::Camera() {
    setFrame(kOrigin, kAlongY, kUpZ, Vec4{1, 0, 0});
}

Camera::~Camera() = default;

// upHint need not be perpendicular to the view, since up is rebuilt from right and forward. It
// must not be parallel to it: the cross product is then zero and leaves no direction for right.
void Camera::lookAt(const Vec4& pos, const Vec4& target, const Vec4& upHint) {
    position = pos;
    forward = normalise3(target - pos);
    right = normalise3(cross3(forward, upHint));
    up = normalise3(cross3(right, forward));
    updateInverseFrame();
}

void Camera::setFrame(const Vec4& pos, const Vec4& fwd, const Vec4& upv, const Vec4& rightv) {
    position = pos;
    forward = fwd;
    up = upv;
    right = rightv;
    updateInverseFrame();
}

void Camera::setExtra(int32_t mode, float a, float b) {
    extraMode = mode;
    extraA = a;
    extraB = b;
}

float Camera::depth(const Vec4& point) const {
    return dot3(point - position, forward);
}

Vec4 Camera::toCameraSpace(const Vec4& point) const {
    return point;
}

Vec4 Camera::toFrame(const Vec4& v) const {
    return inverseFrame[0] * v.x + inverseFrame[1] * v.y + inverseFrame[2] * v.z;
}

// Has to follow a change of the axes, or toFrame answers for the old ones. Axes in one plane have
// determinant 0 and give infinite or NaN entries.
void Camera::updateInverseFrame() {
    const double m[3][3] = {
        {right.x, right.y, right.z}, {up.x, up.y, up.z}, {forward.x, forward.y, forward.z}};
    const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                       m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                       m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    const double k = 1.0 / det;
    inverseFrame[0] = {float((m[1][1] * m[2][2] - m[1][2] * m[2][1]) * k),
                       float((m[0][2] * m[2][1] - m[0][1] * m[2][2]) * k),
                       float((m[0][1] * m[1][2] - m[0][2] * m[1][1]) * k)};
    inverseFrame[1] = {float((m[1][2] * m[2][0] - m[1][0] * m[2][2]) * k),
                       float((m[0][0] * m[2][2] - m[0][2] * m[2][0]) * k),
                       float((m[0][2] * m[1][0] - m[0][0] * m[1][2]) * k)};
    inverseFrame[2] = {float((m[1][0] * m[2][1] - m[1][1] * m[2][0]) * k),
                       float((m[0][1] * m[2][0] - m[0][0] * m[2][1]) * k),
                       float((m[0][0] * m[1][1] - m[0][1] * m[1][0]) * k)};
}

// PinholeCamera

PinholeCamera::PinholeCamera() = default;

void PinholeCamera::setupLens(int32_t w, int32_t h, float fovIn, float pixelAspect, float radius,
                              float focus, float centerBias, int32_t blades, int32_t count,
                              float rotation, float aniso, float zoom) {
    width = float(w);
    height = float(h);
    fov = fovIn;
    // The width of a pixel on a plane at distance 1: a 90 degree fov, zoom 1 and 100 pixels give 2
    // * 1 / 100 = 0.02. The y size is negative because y counts downwards, and a pixel aspect of 0
    // counts as 1.
    pixelSizeX = 2.0f * std::tan(fovIn * 0.5f) * zoom / float(atLeastOne(w));
    pixelSizeY = -pixelSizeX / (pixelAspect == 0.0f ? 1.0f : pixelAspect);
    // Exponent 1 at bias 0 spreads samples evenly over the disc. A bias of 1 gives 0.5 and moves
    // them to the rim, -1 gives 2 and gathers them at the centre: lensU 0.25 has radius 0.5, 0.71
    // and 0.25 in turn.
    centerBiasExponent = centerBias > 0.0f ? 1.0f / (centerBias + 1.0f) : 1.0f - centerBias;
    lensRadius = radius;
    focusDistance = focus;
    bladesOn = blades;
    bladeCount = count;
    bladeRotation = rotation;
    anisotropy = aniso;
}

void PinholeCamera::lensOffset(float lensU, float lensV, float& lensX, float& lensY) const {
    const float r = std::sqrt(std::pow(lensU, centerBiasExponent));
    float cx, cy;
    if (bladesOn && bladeCount > 0) {
        // Picks a point on the edge between two polygon corners and scales it by r. Six blades and
        // lensV 0.25 give g = 1.5, so k = 1 and t = 0.5: halfway between the corners at 60 and 120
        // degrees, before bladeRotation.
        const float n = float(bladeCount);
        const float g = n * lensV;
        const float k = std::floor(g);
        const float t = g - k;
        const float a1 = k * kTwoPiF / n + bladeRotation;
        const float a2 = (k + 1.0f) * kTwoPiF / n + bladeRotation;
        cx = ((1.0f - t) * std::cos(a1) + t * std::cos(a2)) * r;
        cy = ((1.0f - t) * std::sin(a1) + t * std::sin(a2)) * r;
    } else {
        cx = std::cos(kTwoPiF * lensV) * r;
        cy = std::sin(kTwoPiF * lensV) * r;
    }
    // Stretches one axis and shrinks the other by the same factor, which keeps the lens area: 0.5
    // doubles x and halves y, -0.5 does the reverse. The value must stay strictly between -1 and
    // 1, where a divisor reaches zero.
    const float a = anisotropy;
    lensX = lensRadius * cx * (a > 0.0f ? 1.0f / (1.0f - a) : a + 1.0f);
    lensY = a > 0.0f ? (1.0f - a) * lensRadius * cy : lensRadius * cy / (a + 1.0f);
}

bool PinholeCamera::getScreenRay(float x, float y, float lensU, float lensV, CameraRay& ray,
                                 CameraRayDerivatives* derivatives) const {
    clearDerivatives(derivatives);
    float lx = 0.0f, ly = 0.0f;
    if (lensU != 0.0f) {
        lensOffset(lensU, lensV, lx, ly);
    }
    ray.origin = position + right * lx + up * ly;
    // The -lx and -ly cancel the shift of the origin, so the lens samples of a pixel meet in one
    // point at focusDistance. Ten pixels of 0.02 at focus distance 5 aim 1 unit to the side.
    const Vec4 d = right * ((x - width * 0.5f) * pixelSizeX * focusDistance - lx) +
                   up * ((y - height * 0.5f) * pixelSizeY * focusDistance - ly) +
                   forward * focusDistance;
    ray.direction = normalise3(d);
    return true;
}

bool PinholeCamera::mapToScreen(const Vec4& point, float& x, float& y) const {
    const Vec4 u = normalise3(point - position);
    if (!(dot3(u, forward) > 0.001f)) {
        x = y = 0.0f;
        return false;
    }
    // The lens point of sample (0, 0) is the position.
    const Vec4 m = position;
    const Vec4 pm = point - m;
    // Slides the point along its line through the camera onto the focus plane; the later division
    // by c.z cancels the distance, so x and y invert getScreenRay for the lens centre.
    const Vec4 q = pm * (focusDistance / dot3(forward, pm)) + m - position;
    const Vec4 c = toFrame(q);
    if (c.z >= 0.0f) {
        x = c.x / c.z / pixelSizeX + width * 0.5f;
        y = c.y / c.z / pixelSizeY + height * 0.5f;
        return true;
    }
    x = y = 0.0f;
    return false;
}

// Unlike mapToScreen this rejects nothing: points behind the camera get a negative 1 / f and f = 0
// gives no finite result, so depth is the caller's to check. The dot products match mapToScreen
// only for perpendicular unit axes.
Vec4 PinholeCamera::toCameraSpace(const Vec4& point) const {
    const Vec4 d = point - position;
    const float f = dot3(d, forward);
    return {dot3(d, right) / (f * pixelSizeX) + width * 0.5f,
            dot3(d, up) / (f * pixelSizeY) + height * 0.5f, 1.0f / f, 1.0f / f};
}

// OrthoCamera

OrthoCamera::OrthoCamera() {
    lookAt(kOrigin, kAlongY, kUpZ);
}

void OrthoCamera::setup(int32_t w, int32_t h, float worldWidth, float pixelAspect) {
    const int wc = atLeastOne(w), hc = atLeastOne(h);
    imageWidth = float(w);
    imageHeight = float(h);
    orthoWidth = worldWidth;
    orthoHeight = float(hc) / float(wc) * worldWidth / (pixelAspect == 0.0f ? 1.0f : pixelAspect);
    invWidth = 1.0f / float(wc);
    invHeight = 1.0f / float(hc);
}

bool OrthoCamera::getScreenRay(float x, float y, float, float, CameraRay& ray,
                               CameraRayDerivatives* derivatives) const {
    clearDerivatives(derivatives);
    ray.origin = position + right * ((x * invWidth - 0.5f) * orthoWidth) +
                 up * ((0.5f - y * invHeight) * orthoHeight);
    ray.direction = normalise3(forward);
    return true;
}

// x and y are filled in even when the answer is false, for a point at or behind the camera plane.
bool OrthoCamera::mapToScreen(const Vec4& point, float& x, float& y) const {
    const Vec4 d = point - position;
    x = (dot3(d, right) / orthoWidth + 0.5f) * imageWidth;
    y = (0.5f - dot3(d, up) / orthoHeight) * imageHeight;
    return dot3(d, forward) > 0.0f;
}

// Spherical models

namespace {

// The constants cancel the 2 * pi in longitude and the pi in the sphere's latitude, so a pixel
// spans fovH / width radians. The vertical range is capped at pi: 200 x 100 with a full-turn fovH
// would reach 4.93 and is cut to 3.14, pole to pole.
void sphericalSetup(Camera& c, int32_t w, int32_t h, float fovH, float& hScale, float& vScale) {
    const float wc = float(atLeastOne(w)), hc = float(atLeastOne(h));
    c.imageWidth = float(w);
    c.imageHeight = float(h);
    hScale = 0.15915494f / wc * fovH;
    vScale = 0.31830987f / hc * std::min(hc / wc * 1.5707964f * fovH, 3.1415927f);
}

// The offset puts the centre column at pi / 2, where the cosine is 0 and the sine 1, so it looks
// straight along forward.
double longitude(const Camera& c, float x, float hScale) {
    return double(x - c.imageWidth * 0.5f) * double(hScale) * (2.0 * kPi) + kPi * 0.5;
}

// The warped sphere's and the panorama's direction: v wraps once into [-1, 1].
void warpedRay(const Camera& c, float x, float y, float hScale, float vScale, CameraRay& ray) {
    const double phi = longitude(c, x, hScale);
    // v is the height on the unit sphere, the sine of the latitude, not the angle. The wrap turns
    // 1.2 into -0.8; a value still outside the range is caught by the max below, which keeps the
    // square root real.
    float v = 2.0f * (c.imageHeight * 0.5f - y) * vScale;
    if (v < -1.0f) {
        v += 2.0f;
    } else if (v > 1.0f) {
        v -= 2.0f;
    }
    const float r = std::sqrt(std::max(0.0f, 1.0f - v * v));
    const float cp = float(std::cos(phi)), sp = float(std::sin(phi));
    ray.origin = c.position;
    ray.direction = normalise3(c.right * (-r * cp) + c.forward * (r * sp) + c.up * v);
}

} // namespace

SphereCamera::SphereCamera() {
    lookAt(kOrigin, kAlongY, kUpZ);
}

void SphereCamera::setup(int32_t w, int32_t h, float fovH) {
    sphericalSetup(*this, w, h, fovH, hScale, vScale);
}

bool SphereCamera::getScreenRay(float x, float y, float, float, CameraRay& ray,
                                CameraRayDerivatives* derivatives) const {
    clearDerivatives(derivatives);
    const double phi = longitude(*this, x, hScale);
    const double theta = double(imageHeight * 0.5f - y) * double(vScale) * kPi;
    const float ct = float(std::cos(theta)), st = float(std::sin(theta));
    const float cp = float(std::cos(phi)), sp = float(std::sin(phi));
    ray.origin = position;
    ray.direction = normalise3(right * (-ct * cp) + forward * (ct * sp) + up * st);
    return true;
}

bool SphereCamera::mapToScreen(const Vec4& point, float& x, float& y) const {
    const Vec4 u = normalise3(point - position);
    const double phi = std::atan2(double(dot3(u, forward)), -double(dot3(u, right)));
    x = float((phi * 0.15915494 - 0.25) / double(hScale) + double(imageWidth) * 0.5);
    const double s = std::clamp(double(dot3(u, up)), -1.0, 1.0);
    y = float(double(imageHeight) * 0.5 - std::asin(s) * 0.31830987 / double(vScale));
    return true;
}

WarpedSphereCamera::WarpedSphereCamera() {
    lookAt(kOrigin, kAlongY, kUpZ);
}

void WarpedSphereCamera::setup(int32_t w, int32_t h, float fovH) {
    sphericalSetup(*this, w, h, fovH, hScale, vScale);
}

bool WarpedSphereCamera::getScreenRay(float x, float y, float, float, CameraRay& ray,
                                      CameraRayDerivatives* derivatives) const {
    clearDerivatives(derivatives);
    warpedRay(*this, x, y, hScale, vScale, ray);
    return true;
}

bool WarpedSphereCamera::mapToScreen(const Vec4&, float& x, float& y) const {
    x = y = 0.0f;
    return true;
}

PanoramaCamera::PanoramaCamera() {
    lookAt(kOrigin, kAlongY, kUpZ);
}

void PanoramaCamera::setup(int32_t w, int32_t h, float fovH, float fovV) {
    const float wc = float(atLeastOne(w)), hc = float(atLeastOne(h));
    imageWidth = float(w);
    imageHeight = float(h);
    hScale = 0.15915494f / wc * fovH;
    // With this scale the top row has v = sin(fovV / 2), so its ray rises by half of fovV.
    vScale = std::sin(fovV * 0.5f) / hc;
    fovHorizontal = fovH;
    fovVertical = fovV;
}

bool PanoramaCamera::getScreenRay(float x, float y, float, float, CameraRay& ray,
                                  CameraRayDerivatives* derivatives) const {
    clearDerivatives(derivatives);
    warpedRay(*this, x, y, hScale, vScale, ray);
    return true;
}

bool PanoramaCamera::mapToScreen(const Vec4&, float& x, float& y) const {
    x = y = 0.0f;
    return true;
}

// CylindricCamera

CylindricCamera::CylindricCamera() {
    lookAt(kOrigin, kAlongY, kUpZ);
}

void CylindricCamera::setup(int32_t w, int32_t h, float fovH, float fovV, int32_t point,
                            float cylHeight) {
    const float wc = float(atLeastOne(w)), hc = float(atLeastOne(h));
    imageWidth = float(w);
    imageHeight = float(h);
    invWidth = 1.0f / wc;
    invHeight = 1.0f / hc;
    fovHorizontal = fovH;
    // The factor hc / wc relates fovV to the image width: at 90 degrees the top row of a point
    // camera rises 45 degrees in a square image and about 26.6 in a 200 x 100 one.
    vScale = 2.0f * std::tan(fovV * 0.5f) * hc / wc;
    isPoint = point;
    cylinderHeight = cylHeight;
}

bool CylindricCamera::getScreenRay(float x, float y, float, float, CameraRay& ray,
                                   CameraRayDerivatives* derivatives) const {
    clearDerivatives(derivatives);
    const float a = (0.5f - x * invWidth) * fovHorizontal;
    const float v = 0.5f - y * invHeight;
    const Vec4 around = right * -std::sin(a) + forward * std::cos(a);
    if (isPoint) {
        ray.origin = position;
        ray.direction = normalise3(around + up * (v * vScale));
    } else {
        ray.origin = position + up * (v * cylinderHeight);
        ray.direction = normalise3(around);
    }
    return true;
}

bool CylindricCamera::mapToScreen(const Vec4&, float& x, float& y) const {
    x = y = 0.0f;
    return true;
}

// FishEyeCamera

FishEyeCamera::FishEyeCamera() {
    // Named through the base because the axes are already reversed here; FishEyeCamera's own
    // setFrame would reverse them again.
    Camera::setFrame(kOrigin, -kAlongY, kUpZ, Vec4{-1, 0, 0});
}

void FishEyeCamera::lookAt(const Vec4& pos, const Vec4& target, const Vec4& upHint) {
    position = pos;
    forward = normalise3(pos - target);
    right = normalise3(cross3(forward, upHint));
    up = normalise3(cross3(right, forward));
}

void FishEyeCamera::setFrame(const Vec4& pos, const Vec4& fwd, const Vec4& upv,
                             const Vec4& rightv) {
    Camera::setFrame(pos, -fwd, upv, -rightv);
}

void FishEyeCamera::setup(int32_t w, int32_t h, float fovH, float fovV, bool autoFit,
                          float distance, float curveIn, float radius, float extra) {
    const float wc = float(atLeastOne(w));
    imageWidth = float(w);
    imageHeight = float(h);
    halfWidth = float(w) * 0.5f;
    halfHeight = float(h) * 0.5f;
    scaleX = 2.0f * std::tan(fovH) / wc;
    scaleY = 2.0f * std::tan(fovV) / wc;
    curve = curveIn;
    // Distance from the lens to the centre of a mirror ball of radius 1. Auto fit makes the
    // narrower angle just touch its edge: 30 degrees gives 1 / 0.5 = 2. The lower limit of 1 keeps
    // the lens centre from lying inside the ball.
    const float g =
        autoFit ? std::max(1.0f / std::sin(std::min(fovH, fovV)), 1.0f) : std::max(distance, 1.0f);
    ballCenter = {0.0f, g, 0.0f};
    lensRadius = radius;
    lensExtra = extra;
}

bool FishEyeCamera::getScreenRay(float x, float y, float lensU, float lensV, CameraRay& ray,
                                 CameraRayDerivatives* derivatives) const {
    clearDerivatives(derivatives);
    Vec4 s;
    if (lensU != 0.0f) {
        const float r = std::sqrt(lensU) * lensRadius;
        s = {std::sin(kTwoPiF * lensV) * r, std::cos(kTwoPiF * lensV) * r, 0.0f};
    }
    const float m = (x - halfWidth) * scaleX;
    const float l = (y - halfHeight) * scaleY;
    const Vec4 d{-m, 1.0f, -l};
    const Vec4 sc = s - ballCenter;
    const float w = dot3(sc, sc) - 1.0f;
    if (!(w >= 0.0f)) {
        return false;
    }
    const float b = dot3(sc, d);
    const float a = dot3(d, d);
    // Below the threshold the ray misses or only grazes the ball, and ray is left unwritten, so
    // the caller must test the answer.
    const float disc = b * b - w * a;
    if (!(disc >= 1e-6f)) {
        return false;
    }
    // The smaller root is the nearer hit. For the centre pixel at distance 2, b = -2, w = 3 and a
    // = 1 give t = 1, the side of the ball facing the lens.
    const float t = (-b - std::sqrt(disc)) / a;
    const Vec4 hit = s + d * t;
    const Vec4 n = hit - ballCenter;
    // At curve 1 this is the mirror reflection of d about n; 2 leaves the direction unbent and 0
    // sends the ray out along the normal.
    const Vec4 r = d * curve - n * (2.0f * (2.0f - curve) * dot3(n, d));
    ray.direction = normalise3(right * r.x + forward * r.y + up * r.z);
    ray.origin = position + right * n.x + forward * n.y + up * n.z;
    return true;
}

bool FishEyeCamera::mapToScreen(const Vec4&, float& x, float& y) const {
    x = y = 0.0f;
    return true;
}

} // namespace KUtils
