// Viewports: one camera model for drawing, hit testing and snapping; the graphics window that
// records every call and hit-tests in pick mode; hit regions; views; UI colours and the display
// manager's retained-mode switch.
//
// Camera: f = normalise(target - eye), r = normalise(f x up), u = r x f; a world point p gives
// x = (p - eye).r, y = (p - eye).u, z = (p - eye).f. Perspective: sx = W/2 + (x/z)k and
// sy = H/2 - (y/z)k with k = (W/2)/tan(fov/2), points with z below 0.001 clipped. Ortho:
// sx = W/2 + x W/orthoWidth, sy = H/2 - y W/orthoWidth. Pixel (i, j) covers [i, i+1) x [j, j+1)
// from the top left.
#pragma once

#include "platform/host/max_math.h"
#include "platform/host/ref.h"

#include <string>
#include <vector>

class Mesh;

struct ViewCamera {
    std::string name;
    bool perspective = true;
    Point3 eye{0, -10, 0}, target{0, 0, 0}, up{0, 0, 1};
    double fov = 45.0; // horizontal, degrees
    double orthoWidth = 10.0;
    int width = 640, height = 480;
    bool retainedMode = true;
    // Above 0: the view offers a view extension answering this scale.
    double extensionScale = 0.0;

    // Derived axes; false (and nothing set) when eye equals target or up is parallel to f.
    bool setUp(std::string& error);
    Point3 f, r, u;
    double k = 1.0;

    // Camera space of a world point.
    Point3 toCamera(const Point3& world) const;
    // Screen of a camera-space point; false when it lies behind the near plane (perspective).
    bool project(const Point3& cam, double& sx, double& sy) const;
    // The ray through a screen point, in world space.
    void ray(double sx, double sy, Point3& origin, Point3& dir) const;
};

// Render limits.
constexpr DWORD GW_WIREFRAME = 0x0001;
constexpr DWORD GW_ZBUFFER = 0x0002;
constexpr DWORD GW_PICK = 0x1000;

enum ColorType { LINE_COLOR = 0, FILL_COLOR = 1, TEXT_COLOR = 2 };

// Hit regions.
constexpr int POINT_RGN = 1;
constexpr int RECT_RGN = 2;

struct HitRegion {
    int type = POINT_RGN;
    int crossing = TRUE;
    int epsilon = 4;
    IPoint2 pt;     // a point region
    IPoint2 lo, hi; // a rectangle region
};

// Hit-test flags: stop at the first hit.
constexpr int HIT_ABORTONHIT = 0x08;

// A point region at p (pick distance epsilon) or a rectangle; as the host makes them.
void MakeHitRegion(HitRegion& hr, int type, int crossing, int epsilon, IPoint2* p);

class GraphicsWindow {
public:
    struct Event {
        enum Kind { Transform, Color, Limits, Segments, Segment, Polyline, Triangles, Triangle };
        explicit Event(Kind k) : kind(k) {}
        Kind kind;
        Matrix3 tm;
        ::Color color;
        DWORD limits = 0;
        std::vector<Point3> points; // world space
        int count = 0;
        bool closed = false;
    };

    explicit GraphicsWindow(const ViewCamera* camera);
    virtual ~GraphicsWindow();
    virtual DWORD getRndLimits() { return limits_; }
    virtual void setRndLimits(DWORD limits);
    virtual void setTransform(const Matrix3& m);
    virtual void setColor(ColorType t, float r, float g, float b);
    virtual void startSegments();
    virtual void segment(Point3* xyz, int vis);
    virtual void endSegments();
    virtual void polyline(int ct, Point3* xyz, Point3* rgb, int closed, int* es);
    virtual void startTriangles();
    virtual void triangle(Point3* xyz, Point3* rgb);
    virtual void endTriangles();
    virtual void setHitRegion(HitRegion* rgn);
    virtual void clearHitCode();
    virtual BOOL checkHitCode();
    virtual DWORD getHitDistance();
    // Object space (under the current transform) to screen; z is the camera depth.
    virtual void transPoint(const Point3* in, Point3* out);
    // World space to screen.
    virtual void wTransPoint(const Point3* in, Point3* out);
    virtual int getWinSizeX();
    virtual int getWinSizeY();

    // Host-side: the record, with the node each event was drawn for.
    const std::vector<Event>& events() const { return events_; }
    void clearRecord() { events_.clear(); }
    const Matrix3& transform() const { return tm_; }
    const Color& lineColor() const { return color_; }
    const HitRegion& hitRegion() const { return region_; }
    const ViewCamera& camera() const { return *camera_; }
    // Tests one triangle or edge set in pick mode (used by the host mesh too).
    void pickTriangle(const Point3 world[3], const int visibleEdges[3]);

private:
    void pickSegment(const Point3& a, const Point3& b);
    bool clipProject(Point3 a, Point3 b, double s[4]);
    const ViewCamera* camera_;
    DWORD limits_ = GW_ZBUFFER;
    Matrix3 tm_;
    Color color_{1, 1, 1};
    HitRegion region_;
    bool hit_ = false;
    double hitDistance_ = 1e30;
    std::vector<Event> events_;
};

// What a view offers beyond ViewExp: its own scale, which replaces the screen scale.
class ViewExtension {
public:
    virtual ~ViewExtension() = default;
    virtual float GetViewScale() = 0;
};

class ViewExp {
public:
    explicit ViewExp(ViewCamera camera);
    virtual ~ViewExp();
    ViewExp(const ViewExp&) = delete;
    ViewExp& operator=(const ViewExp&) = delete;
    virtual GraphicsWindow* getGW() { return &gw_; }
    // The cursor ray's intersection with the construction plane z = 0 (no grid snap).
    virtual Point3 SnapPoint(const IPoint2& m, IPoint2& out, Matrix3* plane = nullptr,
                             DWORD flags = 0);
    virtual void SnapPreview(const IPoint2& m, IPoint2& out, Matrix3* plane = nullptr,
                             DWORD flags = 0);
    virtual BOOL IsActive() { return TRUE; }
    // World to view as the SDK has it: the view looks down its -z, so the columns are r, u, -f.
    virtual void GetAffineTM(Matrix3& tm);
    virtual int GetViewID() { return id_; }
    // The horizontal field of view, radians.
    virtual float GetFOV();
    virtual BOOL IsPerspView();
    // The distance from the eye to the target.
    virtual float GetFocalDist();
    // Orthographic views: 400 over the width the view spans; 1 for perspective views.
    virtual float GetScreenScaleFactor();
    // The view extension, or null when the view has none.
    virtual ViewExtension* GetViewExtension();

    const ViewCamera& camera() const { return camera_; }
    // SnapPreview calls, recorded.
    const std::vector<IPoint2>& snapPreviews() const { return previews_; }

private:
    ViewCamera camera_;
    class Extension;
    Extension* extension_ = nullptr;
    GraphicsWindow gw_;
    int id_;
    std::vector<IPoint2> previews_;
};

// UI colours: 0 selection, 2 frozen, 35 light objects; a scene file may set any entry.
Point3 GetUIColor(int which);
void SetUIColor(int which, const Point3& colour);

class IDisplayManager {
public:
    virtual ~IDisplayManager() = default;
    virtual bool IsRetainedModeEnabledFor(ViewExp* vpt);
    // 50 unless the scene file's featureLevel says otherwise.
    virtual int GetDeviceFeatureLevel();
};
void SetDeviceFeatureLevel(int level);
// Null when the scene file turned the display manager off.
IDisplayManager* GetIDisplayManager();
void SetDisplayManagerEnabled(bool on);

// BaseObject display requirements.
constexpr int OBJECT_DISPLAY_REQUIRE_RENDER_ITEMS = 0;
constexpr int OBJECT_DISPLAY_REQUIRE_LEGACY = 1;
constexpr int OBJECT_DISPLAY_REQUIRE_PER_VIEW_ITEMS = 2;
