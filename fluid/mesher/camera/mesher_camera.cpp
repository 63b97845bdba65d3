/*
 * Maps between image positions and space for the mesher: each camera projects a point, gives a
 * pixel's ray direction and meets that ray with an axis-aligned plane. Points are taken back
 * through the inverse of the frame transform before projection, and rays go out through the
 * transform; the default camera folds both into one matrix pair. The plane tests end in
 * axisPlaneHit, and the footprint test runs on whichever camera's intersectAxisPlane applies.
 * Cameras copy their description, so its transform and frame must be filled in before set-up. The
 * third component of project is a signed depth in the default camera but generally a distance
 * elsewhere.
 */
#include "fluid/mesher/camera/mesher_camera.h"

#include <algorithm>
#include <cmath>

using KUtils::RowMatrix34;
using KUtils::Vec4;
using KUtils::Vector;

namespace {

// Zero and negative sizes become 1, so the divisions by width and height below stay finite.
float atLeastOne(int32_t v) {
    return v < 1 ? 1.0f : float(v);
}

} // namespace

// MesherCameraDesc

void MesherCameraDesc::setFrame(Vector pos, Vector fwd, Vector upv, Vector rightv,
                                const RowMatrix34& transform) {
    // Keeps the frame twice: as given, for projection in the camera's own space, and transformed,
    // for rays. The transform itself is not stored here, so it must be the one given to
    // setTransform, or projection and rays disagree.
    position = pos;
    forward = fwd;
    up = upv;
    right = rightv;
    framePosition = transform.point(pos);
    frameForward = transform.direction(fwd);
    frameUp = transform.direction(upv);
    frameRight = transform.direction(rightv);
}

void MesherCameraDesc::setTransform(const RowMatrix34& transform) {
    // Does not refresh the transformed frame vectors; after a change of transform, setFrame has to
    // run again.
    frameTransform = transform;
    frameTransformInverse = KUtils::inverse(transform);
}

void MesherCameraDesc::setFov(float fov) {
    fovHorizontal = fov;
    // The vertical angle is scaled by the side ratio, not by tangents: 160 x 90 with 1.6 gives
    // 0.9. With a zero side the earlier vertical angle stays.
    if (width != 0 && height != 0) {
        fovVertical = float(height) * fov / float(width);
    }
}

void MesherCameraDesc::setFovPair(float horizontal, float vertical) {
    fovHorizontal = horizontal;
    fovVertical = vertical;
}

AxisViewFrame axisViewFrame(int axis) {
    AxisViewFrame f;
    Vector unit;
    if (axis >= 0 && axis <= 2) {
        unit[axis] = 1.0f;
    }
    f.forward = -unit;
    // Looking along z, an up of z would be parallel to forward, so y takes its place.
    f.up = axis == 2 ? Vector(0, 1, 0) : Vector(0, 0, 1);
    f.right = {1, 0, 0};
    return f;
}

// MesherCamera

MesherCamera::~MesherCamera() {
    desc = MesherCameraDesc();
}

bool MesherCamera::axisPlaneHit(Vector o, Vector d, float value, int axis, Vector& out) {
    if (axis < 0 || axis > 2) {
        return false;
    }
    // After normalising, t is a distance and the 1e-6 limit below is a bound on the angle to the
    // plane, independent of the caller's vector length.
    d = KUtils::normaliseOrKeep(d);
    // Written as a negated comparison so that NaN, which fails every comparison, also counts as a
    // miss.
    if (!(std::fabs(d[axis]) >= 1e-6f)) {
        return false;
    }
    // Example: o.z = 5, d = (0, 0.6, -0.8) and value 1 on axis 2 give t = -4 / -0.8 = 5, a point 3
    // further along y. A plane behind the origin gives a negative t and misses; one through the
    // origin hits at t = 0. On a miss out is left untouched.
    const float t = (value - o[axis]) / d[axis];
    if (!(t >= 0.0f)) {
        return false;
    }
    // An infinite origin or distance is a miss, not a point at infinity.
    const Vector hit = o + d * t;
    if (!std::isfinite(hit.x) || !std::isfinite(hit.y) || !std::isfinite(hit.z)) {
        return false;
    }
    out = hit;
    return true;
}

// Samples whole rows and columns and answers false as soon as one of them sees the plane in two
// separate runs. It is a sampled test: a gap that lies between the sampled lines goes unnoticed.
bool MesherCamera::isPlaneFootprintConnected(int axis, float value) const {
    const int w = desc.width, h = desc.height;
    // Besides having little to test, sizes up to 2 would give a step of 0 below, and the loops
    // would never end.
    if (w <= 2 || h <= 2) {
        return true;
    }
    // A run fails when a hit follows a miss that followed a hit.
    auto lineConnected = [&](bool rows, int fixed, int n) {
        bool seenHit = false, gapAfterHit = false;
        Vector out;
        for (int i = 0; i < n; ++i) {
            const float x = rows ? float(i) : float(fixed);
            const float y = rows ? float(fixed) : float(i);
            const bool hit = intersectAxisPlane(x, y, value, axis, out);
            if (hit) {
                if (gapAfterHit) {
                    return false;
                }
                seenHit = true;
            } else if (seenHit) {
                // Misses before the first hit do not count: miss, hit, miss passes, while hit,
                // miss, hit fails.
                gapAfterHit = true;
            }
        }
        return true;
    };
    // For a height of 91 the step is 45 and rows 0, 45 and 90 are tested; the columns work alike.
    const int s = (h - 1) / 2;
    for (int y = 0; y <= h - 1; y += s) {
        if (!lineConnected(true, y, w)) {
            return false;
        }
    }
    const int s2 = (w - 1) / 2;
    for (int x = 0; x <= w - 1; x += s2) {
        if (!lineConnected(false, x, h)) {
            return false;
        }
    }
    return true;
}

// MesherCameraDefault

void MesherCameraDefault::setView(const MesherCameraDesc& d) {
    // The axes are scaled in the copy, so the argument must carry unscaled ones; passing this
    // camera's own description back in would scale them twice.
    desc = d;
    halfWidth = float(desc.width) * 0.5f;
    halfHeight = float(desc.height) * 0.5f;
    const float w = atLeastOne(desc.width), h = atLeastOne(desc.height);
    // The image's width at distance 1 along forward. For 200 x 100 and 90 degrees, a = 2 and f =
    // 1, so one pixel steps 0.01 along right and, before the pixel aspect, 0.01 along up.
    const float a = 2.0f * std::tan(desc.fovHorizontal * 0.5f);
    const float f = h * a / w;
    desc.right = desc.right * a;
    desc.frameRight = desc.frameRight * a;
    desc.up = desc.up * f;
    desc.frameUp = desc.frameUp * f;
    RowMatrix34 p;
    p.row[0] = desc.right * (1.0f / w);
    // Negated because image y grows downwards while up points upwards.
    p.row[1] = -desc.up * (1.0f / h);
    if (desc.pixelAspect != 0.0f) {
        p.row[1] = p.row[1] * (1.0f / desc.pixelAspect);
    }
    p.row[2] = desc.forward;
    p.row[3] = desc.position;
    screenToFrame = KUtils::followedBy(p, desc.frameTransform);
    // Holds the inverse of the rows just built, so project and rayDirection agree only as long as
    // both matrices are set together.
    frameToScreen = KUtils::inverse(screenToFrame);
}

Vector MesherCameraDefault::project(const Vector& p) const {
    const Vector q = frameToScreen.point(p);
    // A point t units along the ray of pixel (x, y) has q = t * (x - halfWidth, y - halfHeight,
    // 1), so dividing by z recovers the pixel. The absolute value keeps points behind the camera
    // from being mirrored through the centre; the returned q.z keeps its sign to tell them apart.
    const float z = std::fabs(q.z);
    return {q.x / z + halfWidth, q.y / z + halfHeight, q.z};
}

Vector MesherCameraDefault::rayDirection(float x, float y) const {
    return screenToFrame.row[0] * (x - halfWidth) + screenToFrame.row[1] * (y - halfHeight) +
           screenToFrame.row[2];
}

bool MesherCameraDefault::intersectAxisPlane(float x, float y, float value, int axis,
                                             Vector& out) const {
    if (axis < 0 || axis > 2) {
        return false;
    }
    const Vector d = rayDirection(x, y);
    // This limit applies to the direction before normalising; axisPlaneHit applies its own to the
    // unit direction.
    if (!(std::fabs(d[axis]) >= 1e-6f)) {
        return false;
    }
    return axisPlaneHit(desc.framePosition, d, value, axis, out);
}

// MesherCameraOrthoScanline

MesherCameraOrthoScanline::MesherCameraOrthoScanline(const MesherCameraDesc& d, bool isOrthoView,
                                                     float width, float focusDistance,
                                                     float scale) {
    desc = d;
    const float w = atLeastOne(desc.width), h = atLeastOne(desc.height);
    // Outside an orthographic view the width is what a perspective view would span at the focus
    // distance, times scale.
    orthoWidth =
        isOrthoView ? width : 2.0f * std::tan(desc.fovHorizontal * 0.5f) * focusDistance * scale;
    const float aspect = desc.pixelAspect != 0.0f ? desc.pixelAspect : 1.0f;
    orthoHeight = orthoWidth / aspect * h / w;
    invWidth = 1.0f / w;
    invHeight = 1.0f / h;
}

Vector MesherCameraOrthoScanline::project(const Vector& p) const {
    // Undoes the pixel formula of intersectAxisPlane. Plain dot products suffice only while right
    // and up are unit length and perpendicular.
    const Vector w = desc.frameTransformInverse.point(p) - desc.position;
    return {(KUtils::dot(w, desc.right) / orthoWidth + 0.5f) * float(desc.width),
            (0.5f - KUtils::dot(w, desc.up) / orthoHeight) * float(desc.height), KUtils::length(w)};
}

Vector MesherCameraOrthoScanline::rayDirection(float, float) const {
    // All rays are parallel; the pixel changes only the origin, in intersectAxisPlane.
    return desc.frameTransform.direction(desc.forward);
}

bool MesherCameraOrthoScanline::intersectAxisPlane(float x, float y, float value, int axis,
                                                   Vector& out) const {
    // The ray starts on the image plane: column 50 of 200 with orthoWidth 12 gives u = (0.25 -
    // 0.5) * 12 = -3. Planes behind that start point are misses.
    const float u = (x * invWidth - 0.5f) * orthoWidth;
    const float v = (0.5f - y * invHeight) * orthoHeight;
    const Vector o = desc.frameTransform.point(desc.position + desc.right * u + desc.up * v);
    return axisPlaneHit(o, rayDirection(x, y), value, axis, out);
}

// MesherCameraKovaDome

void MesherCameraKovaDome::setup(const MesherCameraDesc& d) {
    desc = d;
    flipY = 0;
    // Negative for a mirrored frame: forward y, up z and right x give +1, and right -x gives -1.
    // The transformed vectors are used, so a mirroring transform counts as well.
    flipX = KUtils::dot(desc.frameForward, KUtils::cross(desc.frameUp, desc.frameRight)) < 0.0f;
    domeFrame.row[0] = desc.right;
    domeFrame.row[1] = desc.pixelAspect != 0.0f ? desc.up * (1.0f / desc.pixelAspect) : desc.up;
    domeFrame.row[2] = desc.forward;
    domeFrame.row[3] = desc.position;
    domeFrameInverse = KUtils::inverse(domeFrame);
}

Vector MesherCameraKovaDome::pixelDirection(float x, float y) const {
    const float hw = float(desc.width) * 0.5f, hh = float(desc.height) * 0.5f;
    // At the exact centre r is 0, and the divisions by r below would give NaN.
    if (std::fabs(x - hw) < 1e-6f && std::fabs(y - hh) < 1e-6f) {
        return desc.forward;
    }
    const float a = (x - hw) / hw;
    const float b = (hh - y) / hh;
    const float r = std::sqrt(a * a + b * b);
    // The angle from forward grows linearly with the distance from the centre: on 200 x 100 with a
    // view of 2 radians, pixel (150, 50) has r = 0.5 and theta = 0.5. r is not limited to 1, so
    // corners look further out than half the view angle.
    const float theta = r * desc.fovHorizontal * 0.5f;
    const float s = std::sin(theta);
    const float sa = flipX ? -a / r : a / r;
    const float sb = flipY ? -b / r : b / r;
    const Vector d = domeFrame.row[0] * (s * sa) + domeFrame.row[1] * (s * sb) +
                     domeFrame.row[2] * std::cos(theta);
    return KUtils::normaliseOrKeep(d);
}

Vector MesherCameraKovaDome::project(const Vector& p) const {
    // Guards the division by the view angle below.
    if (desc.fovHorizontal < 1e-4f) {
        return {0.0f, 0.0f, 1.0f};
    }
    const Vector d = desc.frameTransformInverse.point(p) - desc.position;
    Vector c = domeFrameInverse.direction(d);
    const float len = KUtils::length(c);
    // A point at the camera position has no direction and is treated as straight ahead.
    c = len < 1e-4f ? Vector(0, 0, 1) : c * (1.0f / len);
    // The clamp keeps rounding from pushing the cosine past 1, where acos gives NaN.
    const float theta = std::acos(std::clamp(c.z / KUtils::length(c), -1.0f, 1.0f));
    const float k = theta * 2.0f / desc.fovHorizontal;
    const float rho = std::sqrt(c.x * c.x + c.y * c.y);
    float bx = 0.0f, by = 0.0f;
    // Near the axis the sideways direction is undefined, so the point goes to the image centre;
    // this holds straight behind the camera too.
    if (rho >= 1e-4f) {
        bx = c.x / rho * k * float(desc.width) * 0.5f;
        by = c.y / rho * k * float(desc.height) * 0.5f;
    }
    return {float(desc.width) * 0.5f + (flipX ? -bx : bx),
            float(desc.height) * 0.5f - (flipY ? -by : by),
            KUtils::length(desc.frameTransform.direction(d))};
}

Vector MesherCameraKovaDome::rayDirection(float x, float y) const {
    return desc.frameTransform.direction(pixelDirection(x, y));
}

bool MesherCameraKovaDome::intersectAxisPlane(float x, float y, float value, int axis,
                                              Vector& out) const {
    return axisPlaneHit(desc.framePosition, rayDirection(x, y), value, axis, out);
}

// MesherCameraKovaOverride

MesherCameraKovaOverride::~MesherCameraKovaOverride() {
    approximator.release();
    // The camera owns its model, so nothing else may delete it.
    delete model;
    model = nullptr;
}

Vector MesherCameraKovaOverride::project(const Vector& p) const {
    const Vector w = desc.frameTransformInverse.point(p);
    const Vector rel = w - desc.position;
    float x = 0.0f, y = 0.0f;
    // The approximator takes precedence and wants a direction from the camera, while a model takes
    // the point itself. Some models have no inverse and would write (0, 0) for every point. With
    // neither set, the position stays (0, 0).
    if (approximator) {
        approximator->map(KUtils::normaliseOrKeep(rel), x, y);
    } else if (model) {
        model->mapToScreen(Vec4(w), x, y);
    }
    return {x, y, KUtils::length(rel)};
}

Vector MesherCameraKovaOverride::rayDirection(float x, float y) const {
    KUtils::CameraRay ray;
    if (model) {
        model->getScreenRay(x, y, 0.0f, 0.0f, ray);
    }
    return desc.frameTransform.direction(ray.direction.xyz());
}

bool MesherCameraKovaOverride::intersectAxisPlane(float x, float y, float value, int axis,
                                                  Vector& out) const {
    KUtils::CameraRay ray;
    // A model may refuse a pixel, as the mirror ball does when the ray passes it; the pixel then
    // has no plane hit. The origin is taken from the ray because some models do not start at the
    // camera position.
    if (!model || !model->getScreenRay(x, y, 0.0f, 0.0f, ray)) {
        return false;
    }
    return axisPlaneHit(desc.frameTransform.point(ray.origin.xyz()),
                        desc.frameTransform.direction(ray.direction.xyz()), value, axis, out);
}

// MesherCameraPhysical

void MesherCameraPhysical::setup(const MesherCameraDesc& d, const float tiltIn[2],
                                 const float shiftIn[2], float zoom, float shutterOffset,
                                 float focusDistance, int32_t bladeCount, float centerBias,
                                 float bladeRotation, float anisotropy) {
    desc = d;
    // Both tilts and the shift are built from the original axes in d, so none feeds into another.
    // The resulting axes are neither unit length nor perpendicular.
    const Vector up2 = d.up + d.forward * tiltIn[1];
    const Vector right2 = d.right + d.forward * tiltIn[0];
    const Vector fwd2 = d.forward - d.right * shiftIn[0] - d.up * shiftIn[1];
    desc.setFrame(d.position, fwd2, up2, right2, desc.frameTransform);
    sphere.init(d.width, d.height, d.fovHorizontal, d.fovVertical, fwd2, up2, right2);
    // setFrame stores the skewed axes as they are; lookAt would make them perpendicular again and
    // lose the tilt and shift.
    pinhole.setFrame(Vec4(d.position), Vec4(fwd2), Vec4(up2), Vec4(right2));
    // The argument named shutterOffset is used as the lens radius, and any blade count other than
    // 0 turns the blades on.
    pinhole.setupLens(d.width, d.height, d.fovHorizontal, d.pixelAspect, shutterOffset,
                      focusDistance, centerBias, bladeCount != 0, bladeCount, bladeRotation,
                      anisotropy, zoom);
    tilt[0] = tiltIn[0];
    tilt[1] = tiltIn[1];
    shift[0] = shiftIn[0];
    shift[1] = shiftIn[1];
}

Vector MesherCameraPhysical::project(const Vector& p) const {
    const Vector w = desc.frameTransformInverse.point(p);
    const Vector rel = w - desc.position;
    float x = 0.0f, y = 0.0f;
    // The pinhole refuses points behind the camera or close to 90 degrees off its axis. The
    // sphere, set up on the same skewed frame, then supplies a position from the angles, so such
    // points do not all collapse to (0, 0).
    if (!pinhole.mapToScreen(Vec4(w), x, y)) {
        sphere.map(rel, x, y);
    }
    return {x, y, KUtils::length(rel)};
}

Vector MesherCameraPhysical::rayDirection(float x, float y) const {
    KUtils::CameraRay ray;
    pinhole.getScreenRay(x, y, 0.0f, 0.0f, ray);
    return desc.frameTransform.direction(ray.direction.xyz());
}

bool MesherCameraPhysical::intersectAxisPlane(float x, float y, float value, int axis,
                                              Vector& out) const {
    KUtils::CameraRay ray;
    if (!pinhole.getScreenRay(x, y, 0.0f, 0.0f, ray)) {
        return false;
    }
    return axisPlaneHit(desc.frameTransform.point(ray.origin.xyz()),
                        desc.frameTransform.direction(ray.direction.xyz()), value, axis, out);
}
