/*
 * Projects world points to pixels and back for a camera, records drawing calls as events, and
 * tests the drawn lines and triangles against a hit region. ViewCamera::setUp must succeed first,
 * since it derives the axes and scale that the other camera methods use; ViewExp takes its camera
 * as given and does not call it. GraphicsWindow moves points to world space with the current
 * transform, stores them and, while GW_PICK is set, tests them at once. A pick therefore sets the
 * region and clears the hit code before drawing, and reads the result afterwards.
 */
#include "platform/host/viewport.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace {
constexpr double kNear = 0.001;
constexpr double kPi = 3.14159265358979323846;
} // namespace

bool ViewCamera::setUp(std::string& error) {
    const Point3 d = target - eye;
    if (d.Length() == 0) {
        error = "eye equals target";
        return false;
    }
    const Point3 fw = Normalize(d);
    const Point3 side = fw ^ up;
    // The length of side shrinks with the sine of the angle between up and the view direction. A
    // zero up needs its own test, because 0 < 0 is false.
    if (side.Length() < 1e-6f * up.Length() || up.Length() == 0) {
        error = "up is parallel to the view direction";
        return false;
    }
    f = fw;
    r = Normalize(side);
    // r and f are perpendicular unit vectors, so u is a unit vector too, even if up was tilted
    // towards the view direction.
    u = r ^ f;
    // Pixels per unit of x / z, with fov as the horizontal angle in degrees: a width of 800 and a
    // fov of 90 give 400 / tan(45°) = 400.
    k = (width / 2.0) / std::tan(fov * kPi / 360.0);
    return true;
}

// Camera coordinates are x to the right, y up and z as depth along the view direction, positive in
// front of the eye.
Point3 ViewCamera::toCamera(const Point3& world) const {
    const Point3 d = world - eye;
    return {DotProd(d, r), DotProd(d, u), DotProd(d, f)};
}

bool ViewCamera::project(const Point3& cam, double& sx, double& sy) const {
    if (perspective) {
        if (cam.z < kNear) {
            return false;
        }
        // With width 800 and k 400, a point at x = 1 and depth 2 lands at 400 + 0.5 * 400 = 600.
        sx = width / 2.0 + (cam.x / double(cam.z)) * k;
        // Screen y grows downwards while camera y grows upwards, hence the minus.
        sy = height / 2.0 - (cam.y / double(cam.z)) * k;
    } else {
        const double s = width / orthoWidth;
        sx = width / 2.0 + cam.x * s;
        sy = height / 2.0 - cam.y * s;
    }
    // Also rejects an orthoWidth of 0, which makes the scale infinite.
    return std::isfinite(sx) && std::isfinite(sy);
}

// The inverse of project. In perspective the rays share the eye and differ in direction; otherwise
// they share the direction f and start at different points of the plane through the eye.
void ViewCamera::ray(double sx, double sy, Point3& origin, Point3& dir) const {
    if (perspective) {
        origin = eye;
        dir = Normalize(f + r * float((sx - width / 2.0) / k) - u * float((sy - height / 2.0) / k));
    } else {
        const double s = orthoWidth / width;
        origin = eye + r * float((sx - width / 2.0) * s) - u * float((sy - height / 2.0) * s);
        dir = f;
    }
}

// Resets the whole region first, so a null p leaves its coordinates at their defaults. For
// RECT_RGN, p must hold two points, which may be any opposite corners; other types read one.
void MakeHitRegion(HitRegion& hr, int type, int crossing, int epsilon, IPoint2* p) {
    hr = HitRegion();
    hr.type = type;
    hr.crossing = crossing;
    hr.epsilon = epsilon;
    if (p) {
        if (type == RECT_RGN) {
            hr.lo = IPoint2(std::min(p[0].x, p[1].x), std::min(p[0].y, p[1].y));
            hr.hi = IPoint2(std::max(p[0].x, p[1].x), std::max(p[0].y, p[1].y));
        } else {
            hr.pt = p[0];
        }
    }
}

GraphicsWindow::GraphicsWindow(const ViewCamera* camera) : camera_(camera) {}
GraphicsWindow::~GraphicsWindow() = default;

void GraphicsWindow::setRndLimits(DWORD limits) {
    limits_ = limits;
    Event e(Event::Limits);
    e.limits = limits;
    events_.push_back(e);
}

void GraphicsWindow::setTransform(const Matrix3& m) {
    tm_ = m;
    Event e(Event::Transform);
    e.tm = m;
    events_.push_back(e);
}

void GraphicsWindow::setColor(ColorType t, float r, float g, float b) {
    // Only the line colour is kept for later drawing; every type is recorded, with the type in the
    // event's count.
    if (t == LINE_COLOR) {
        color_ = Color(r, g, b);
    }
    Event e(Event::Color);
    e.color = Color(r, g, b);
    e.count = int(t);
    events_.push_back(e);
}

void GraphicsWindow::startSegments() {
    events_.push_back(Event(Event::Segments));
}

void GraphicsWindow::segment(Point3* xyz, int vis) {
    Event e(Event::Segment);
    e.color = color_;
    e.limits = limits_;
    // Points are stored in world space, so a later setTransform does not move what has been drawn.
    e.points = {xyz[0] * tm_, xyz[1] * tm_};
    e.count = vis;
    events_.push_back(e);
    if ((limits_ & GW_PICK) && vis) {
        pickSegment(e.points[0], e.points[1]);
    }
}

void GraphicsWindow::endSegments() {}

void GraphicsWindow::polyline(int ct, Point3* xyz, Point3* rgb, int closed, int* es) {
    if (ct <= 0 || !xyz) {
        return;
    }
    Event e(Event::Polyline);
    e.color = color_;
    e.limits = limits_;
    e.closed = closed != 0;
    e.count = ct;
    for (int i = 0; i < ct; ++i) {
        e.points.push_back(xyz[i] * tm_);
    }
    events_.push_back(e);
    if (limits_ & GW_PICK) {
        // Four points give 4 edges when closed and 3 when open; the modulo below joins the last
        // point to the first.
        const int edges = closed ? ct : ct - 1;
        for (int i = 0; i < edges; ++i) {
            // es marks the edges that can be picked, one entry per edge; null makes all of them
            // count.
            if (!es || es[i]) {
                pickSegment(e.points[size_t(i)], e.points[size_t((i + 1) % ct)]);
            }
        }
    }
}

void GraphicsWindow::startTriangles() {
    events_.push_back(Event(Event::Triangles));
}

void GraphicsWindow::triangle(Point3* xyz, Point3* rgb) {
    Event e(Event::Triangle);
    e.color = color_;
    e.limits = limits_;
    e.points = {xyz[0] * tm_, xyz[1] * tm_, xyz[2] * tm_};
    events_.push_back(e);
    if (limits_ & GW_PICK) {
        const Point3 w[3] = {e.points[0], e.points[1], e.points[2]};
        const int all[3] = {1, 1, 1};
        pickTriangle(w, all);
    }
}

void GraphicsWindow::endTriangles() {}

void GraphicsWindow::setHitRegion(HitRegion* rgn) {
    // A null region leaves the previous one in force.
    if (rgn) {
        region_ = *rgn;
    }
}

// Hits accumulate over drawing calls until this is called. The huge distance lets the first real
// one replace it.
void GraphicsWindow::clearHitCode() {
    hit_ = false;
    hitDistance_ = 1e30;
}

BOOL GraphicsWindow::checkHitCode() {
    return hit_;
}

DWORD GraphicsWindow::getHitDistance() {
    // The cap at 1e9 keeps lround within a 32-bit long. With no hit the result is the largest
    // DWORD, so it compares as farthest.
    return hit_ ? DWORD(std::lround(std::min(hitDistance_, 1e9))) : DWORD(0xFFFFFFFF);
}

void GraphicsWindow::transPoint(const Point3* in, Point3* out) {
    const Point3 world = *in * tm_;
    wTransPoint(&world, out);
}

void GraphicsWindow::wTransPoint(const Point3* in, Point3* out) {
    const Point3 cam = camera_->toCamera(*in);
    double sx = 0, sy = 0;
    if (!camera_->project(cam, sx, sy)) {
        // A point that cannot be projected is placed far off the screen; its depth is still passed
        // on.
        sx = sy = -1e9;
    }
    *out = Point3(sx, sy, cam.z);
}

int GraphicsWindow::getWinSizeX() {
    return camera_->width;
}
int GraphicsWindow::getWinSizeY() {
    return camera_->height;
}

// Clips a world segment to the near plane and projects it: s = {x0, y0, x1, y1}.
bool GraphicsWindow::clipProject(Point3 a, Point3 b, double s[4]) {
    Point3 ca = camera_->toCamera(a), cb = camera_->toCamera(b);
    // One sum tests all six coordinates, since an infinity or NaN in any of them makes it
    // non-finite.
    if (!std::isfinite(ca.x + ca.y + ca.z + cb.x + cb.y + cb.z)) {
        return false;
    }
    if (camera_->perspective) {
        if (ca.z < kNear && cb.z < kNear) {
            return false;
        }
        if (ca.z < kNear || cb.z < kNear) {
            // Exactly one end is nearer than the plane here, so the divisor is not zero. Depths of
            // -1 and 1 give t = 1.001 / 2 = 0.5005. The depth is then set to kNear itself, so that
            // rounding cannot make project refuse the point.
            const double t = (kNear - ca.z) / double(cb.z - ca.z);
            const Point3 at = ca + (cb - ca) * float(t);
            (ca.z < kNear ? ca : cb) = Point3(at.x, at.y, float(kNear));
        }
    }
    return camera_->project(ca, s[0], s[1]) && camera_->project(cb, s[2], s[3]);
}

namespace {

double pointSegment(double px, double py, const double s[4]) {
    const double dx = s[2] - s[0], dy = s[3] - s[1];
    const double len2 = dx * dx + dy * dy;
    // t is the place of the nearest point along the segment, 0 to 1 after the clamp; a segment of
    // no length uses its start. For (0,0) to (10,0) and the point (13,4), t is 1.3, clamped to 1,
    // and the distance is 5.
    double t = len2 > 0 ? ((px - s[0]) * dx + (py - s[1]) * dy) / len2 : 0.0;
    t = std::clamp(t, 0.0, 1.0);
    const double x = s[0] + t * dx - px, y = s[1] + t * dy - py;
    return std::sqrt(x * x + y * y);
}

bool segmentsCross(const double a[4], double x0, double y0, double x1, double y1) {
    auto side = [](double ax, double ay, double bx, double by, double cx, double cy) {
        return (bx - ax) * (cy - ay) - (by - ay) * (cx - ax);
    };
    const double d1 = side(x0, y0, x1, y1, a[0], a[1]), d2 = side(x0, y0, x1, y1, a[2], a[3]);
    const double d3 = side(a[0], a[1], a[2], a[3], x0, y0),
                 d4 = side(a[0], a[1], a[2], a[3], x1, y1);
    // Each segment must have its ends on different sides of the other's line. Zero counts with the
    // negative side, so collinear segments do not cross.
    return ((d1 > 0) != (d2 > 0)) && ((d3 > 0) != (d4 > 0));
}

} // namespace

void GraphicsWindow::pickSegment(const Point3& a, const Point3& b) {
    double s[4];
    if (!clipProject(a, b, s)) {
        return;
    }
    if (region_.type == POINT_RGN) {
        const double d = pointSegment(region_.pt.x, region_.pt.y, s);
        // The nearest segment within epsilon pixels sets the distance.
        if (d <= region_.epsilon) {
            hit_ = true;
            hitDistance_ = std::min(hitDistance_, d);
        }
        return;
    }
    const double lx = region_.lo.x, ly = region_.lo.y, hx = region_.hi.x, hy = region_.hi.y;
    auto inside = [&](double x, double y) { return x >= lx && x <= hx && y >= ly && y <= hy; };
    const bool in0 = inside(s[0], s[1]), in1 = inside(s[2], s[3]);
    // A rectangle is convex, so a segment with both ends inside lies wholly inside.
    bool hit = in0 && in1;
    if (!hit && region_.crossing) {
        // The side tests catch a segment that passes through the rectangle with both ends outside.
        hit = in0 || in1 || segmentsCross(s, lx, ly, hx, ly) || segmentsCross(s, hx, ly, hx, hy) ||
              segmentsCross(s, hx, hy, lx, hy) || segmentsCross(s, lx, hy, lx, ly);
    }
    if (hit) {
        hit_ = true;
        hitDistance_ = 0;
    }
}

void GraphicsWindow::pickTriangle(const Point3 world[3], const int visibleEdges[3]) {
    if (region_.type == POINT_RGN) {
        double p[3][2];
        bool projected = true;
        for (int i = 0; i < 3 && projected; ++i) {
            const Point3 cam = camera_->toCamera(world[i]);
            projected = camera_->project(cam, p[i][0], p[i][1]);
        }
        if (projected) {
            const double px = region_.pt.x, py = region_.pt.y;
            auto edge = [&](int i, int j) {
                return (p[j][0] - p[i][0]) * (py - p[i][1]) - (p[j][1] - p[i][1]) * (px - p[i][0]);
            };
            const double e0 = edge(0, 1), e1 = edge(1, 2), e2 = edge(2, 0);
            // The point is inside when it lies on the same side of all three edges; accepting both
            // signs makes the winding irrelevant.
            if ((e0 >= 0 && e1 >= 0 && e2 >= 0) || (e0 <= 0 && e1 <= 0 && e2 <= 0)) {
                // A triangle projected to a single line or point can give three zeros, which say
                // nothing about the inside, so its edges decide.
                const bool degenerate = e0 == 0 && e1 == 0 && e2 == 0;
                if (!degenerate) {
                    hit_ = true;
                    hitDistance_ = 0;
                    return;
                }
            }
        }
    }
    // Reached for rectangles, for points outside the triangle and when a corner cannot be
    // projected; pickSegment clips such edges.
    for (int i = 0; i < 3; ++i) {
        if (visibleEdges[i]) {
            pickSegment(world[i], world[(i + 1) % 3]);
        }
    }
}

namespace {
int nextViewId = 1;
} // namespace

class ViewExp::Extension final : public ViewExtension {
public:
    explicit Extension(float scale) : scale_(scale) {}
    float GetViewScale() override { return scale_; }

private:
    float scale_;
};

// gw_ keeps the address of this view's own camera_, so both work from the same data.
ViewExp::ViewExp(ViewCamera camera) : camera_(std::move(camera)), gw_(&camera_), id_(nextViewId++) {
    if (camera_.extensionScale > 0.0) {
        extension_ = new Extension(float(camera_.extensionScale));
    }
}
ViewExp::~ViewExp() {
    delete extension_;
}

float ViewExp::GetFOV() {
    return float(camera_.fov * 3.14159265358979323846 / 180.0);
}

BOOL ViewExp::IsPerspView() {
    return camera_.perspective;
}

float ViewExp::GetFocalDist() {
    return Length(camera_.target - camera_.eye);
}

float ViewExp::GetScreenScaleFactor() {
    // Without perspective the factor is 400 divided by the visible width: 2 for an orthoWidth of
    // 200. A width that is not positive gives 1 instead of a division by zero.
    return camera_.perspective || !(camera_.orthoWidth > 0.0) ? 1.0f
                                                              : float(400.0 / camera_.orthoWidth);
}

ViewExtension* ViewExp::GetViewExtension() {
    return extension_;
}

Point3 ViewExp::SnapPoint(const IPoint2& m, IPoint2& out, Matrix3* plane, DWORD flags) {
    Point3 origin, dir;
    // The half pixel sends the ray through the centre of the pixel.
    camera_.ray(m.x + 0.5, m.y + 0.5, origin, dir);
    out = m;
    // A ray parallel to the plane z = 0 has no single meeting point, so its origin is dropped onto
    // the plane.
    if (dir.z == 0) {
        return Point3(origin.x, origin.y, 0.0f);
    }
    // From a height of 10 with dir.z = -0.5, t is 20.
    const float t = -origin.z / dir.z;
    return origin + dir * t;
}

void ViewExp::SnapPreview(const IPoint2& m, IPoint2& out, Matrix3* plane, DWORD flags) {
    previews_.push_back(m);
    out = m;
}

// View space here looks along -z, unlike toCamera: a point 5 in front of the eye has z = -5.
void ViewExp::GetAffineTM(Matrix3& tm) {
    const ViewCamera& c = camera_;
    // Rows map world axes into view space: the columns are r, u and -f.
    tm = Matrix3(Point3(c.r.x, c.u.x, -c.f.x), Point3(c.r.y, c.u.y, -c.f.y),
                 Point3(c.r.z, c.u.z, -c.f.z), Point3(0, 0, 0));
    // The rotated eye is subtracted, so that the eye itself maps to the origin. The rotation rows
    // must be set before this.
    tm.SetTrans(-VectorTransform(tm, c.eye));
}

namespace {
std::map<int, Point3>& uiColors() {
    // 900 to 903: the colour manager's background, text, window and window text.
    static std::map<int, Point3> colours{
        {0, Point3(1.0f, 1.0f, 1.0f)},      {2, Point3(0.5f, 0.5f, 0.5f)},
        {35, Point3(0.9f, 0.9f, 0.3f)},     {900, Point3(0.27f, 0.27f, 0.27f)},
        {901, Point3(0.86f, 0.86f, 0.86f)}, {902, Point3(0.33f, 0.33f, 0.33f)},
        {903, Point3(0.9f, 0.9f, 0.9f)}};
    return colours;
}
bool displayManagerOn = true;
} // namespace

Point3 GetUIColor(int which) {
    // find does not add an entry for an unknown number, which gets a light grey instead.
    auto it = uiColors().find(which);
    return it == uiColors().end() ? Point3(0.7f, 0.7f, 0.7f) : it->second;
}

void SetUIColor(int which, const Point3& colour) {
    uiColors()[which] = colour;
}

bool IDisplayManager::IsRetainedModeEnabledFor(ViewExp* vpt) {
    return vpt && vpt->camera().retainedMode;
}

IDisplayManager* GetIDisplayManager() {
    // The same object is returned each time while the switch is on; callers must expect null when
    // it is off.
    static IDisplayManager manager;
    return displayManagerOn ? &manager : nullptr;
}

void SetDisplayManagerEnabled(bool on) {
    displayManagerOn = on;
}
