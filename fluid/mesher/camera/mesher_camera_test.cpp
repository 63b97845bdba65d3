/*
 * Checks the view description and each camera kind against pixels, depths and plane hits worked
 * out by hand. viewAlongX and domeDesc build descriptions that are handed to a camera, and the
 * tests then compare its projection, ray direction and plane intersection with expected values or
 * with one another. Three small doubles, a scripted model, a fixed approximator and a patterned
 * camera, stand in where a test must control which part answers or how often it is asked.
 */
#include "fluid/mesher/camera/mesher_camera.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using KUtils::RowMatrix34;
using KUtils::Vector;

namespace {

constexpr float kPi = 3.14159265f;

// A tolerance of 0 demands equal components, which the tests use for untouched outputs and fixed
// answers. A NaN component fails at any tolerance.
void expectNear(Vector a, Vector b, float tol, const char* what) {
    EXPECT_NEAR(a.x, b.x, tol) << what;
    EXPECT_NEAR(a.y, b.y, tol) << what;
    EXPECT_NEAR(a.z, b.z, tol) << what;
}

// The default description's frame (forward +x, up +z, right +y) at pos, fov pi/2, 100 x 100.
MesherCameraDesc viewAlongX(Vector pos, const RowMatrix34& t = RowMatrix34::identity()) {
    MesherCameraDesc d;
    // setFrame uses t only to map the vectors, so the description needs this call as well to hold
    // the matrix and its inverse.
    d.setTransform(t);
    d.setFrame(pos, {1, 0, 0}, {0, 0, 1}, {0, 1, 0}, t);
    // Both sizes are 100 by default, so the vertical field of view becomes pi/2 too.
    d.setFov(kPi / 2);
    return d;
}

TEST(MesherCameraDesc, FovIsALinearRatioAndKeptForZeroSizes) {
    MesherCameraDesc d;
    EXPECT_EQ(d.fovHorizontal, 60.0f);
    d.width = 200;
    d.height = 100;
    d.setFov(1.2f);
    // 100 * 1.2 / 200 = 0.6.
    EXPECT_FLOAT_EQ(d.fovVertical, 0.6f);
    d.width = 0;
    d.setFov(2.0f);
    EXPECT_FLOAT_EQ(d.fovHorizontal, 2.0f);
    // With a width of 0 there is no ratio to take, so the vertical value of the previous call must
    // survive while the horizontal one changes.
    EXPECT_FLOAT_EQ(d.fovVertical, 0.6f);
}

TEST(MesherCameraDesc, SetTransformStoresTheAffineInverse) {
    // A quarter turn about z with scales 2 and 3 and a translation. The scales make the transpose
    // differ from the inverse, so a transposing shortcut would fail the round trip.
    RowMatrix34 t;
    t.row[0] = {0, 2, 0};
    t.row[1] = {-2, 0, 0};
    t.row[2] = {0, 0, 3};
    t.row[3] = {1, 2, 3};
    MesherCameraDesc d;
    d.setTransform(t);
    const Vector p{0.5f, -4, 7};
    expectNear(d.frameTransformInverse.point(t.point(p)), p, 1e-5f, "round trip");
    d.setFrame({1, 1, 1}, {1, 0, 0}, {0, 0, 1}, {0, 1, 0}, t);
    // (1, 1, 1) becomes row 0 + row 1 + row 2 + row 3 = (-1, 4, 6), while the direction (1, 0, 0)
    // below picks row 0 alone.
    expectNear(d.framePosition, t.point({1, 1, 1}), 1e-6f, "framePosition");
    expectNear(d.frameForward, {0, 2, 0}, 1e-6f, "frameForward has no translation");
}

TEST(MesherCameraDefault, ProjectionTable) {
    // Grid = world * 2 + (10, 0, 0): depth stays a world distance.
    RowMatrix34 t;
    t.row[0] = {2, 0, 0};
    t.row[1] = {0, 2, 0};
    t.row[2] = {0, 0, 2};
    t.row[3] = {10, 0, 0};
    MesherCameraDefault cam;
    // These are the values before any view is set; setView then takes half of the description's
    // height, 50, in place of 38.
    EXPECT_EQ(cam.halfWidth, 50.0f);
    EXPECT_EQ(cam.halfHeight, 38.0f);
    cam.setView(viewAlongX({0, 0, 0}, t));
    EXPECT_EQ(cam.halfWidth, 50.0f);
    EXPECT_EQ(cam.halfHeight, 50.0f);
    // The expected pixel is x = 50 + 50 * right / |depth| and y = 50 - 50 * up / |depth|. For (-2,
    // 1, 1) that gives (75, 25) with depth -2, and the opposite point (2, -1, -1) gives (25, 75),
    // so only the sign of the depth tells front from back.
    struct Case {
        const char* what;
        Vector world;
        Vector expected;
    } cases[] = {
        {"straight ahead", {5, 0, 0}, {50, 50, 5}},
        {"right border at fov/2", {3, 3, 0}, {100, 50, 3}},
        {"top border at fov/2", {4, 0, 4}, {50, 0, 4}},
        {"behind: negative depth, mirrored", {-2, 1, 1}, {75, 25, -2}},
        {"its mirror through the camera", {2, -1, -1}, {25, 75, 2}},
    };
    for (const Case& c : cases) {
        expectNear(cam.project(t.point(c.world)), c.expected, 1e-3f, c.what);
    }
}

TEST(MesherCameraDefault, AxisPlaneHitsAndMisses) {
    MesherCameraDefault cam;
    cam.setView(viewAlongX({0, 0, 10}));
    // The 7s are a marker: a miss that wrote to the output would show.
    Vector out{7, 7, 7};
    // Pixel (50, 75) looks along (1, 0, -0.5): meets z = 0 at x = 20.
    ASSERT_TRUE(cam.intersectAxisPlane(50, 75, 0.0f, 2, out));
    expectNear(out, {20, 0, 0}, 1e-4f, "hit");
    // The rows miss for different reasons: the centre pixel has no z component to reach z = 0
    // with, the planes at z = 20 and x = -3 are reached only at t = -20 and t = -3, and axis 3
    // does not exist.
    struct Miss {
        const char* what;
        float x, y, value;
        int axis;
    } misses[] = {
        {"parallel to the plane", 50, 50, 0.0f, 2},
        {"plane behind the camera", 50, 75, 20.0f, 2},
        {"plane behind along x", 50, 50, -3.0f, 0},
        {"no such axis", 50, 75, 0.0f, 3},
    };
    for (const Miss& m : misses) {
        out = {7, 7, 7};
        EXPECT_FALSE(cam.intersectAxisPlane(m.x, m.y, m.value, m.axis, out)) << m.what;
        expectNear(out, {7, 7, 7}, 0.0f, m.what);
    }
}

TEST(MesherCameraDefault, ZeroSizeAndNonFiniteViewsStayHarmless) {
    MesherCameraDesc d = viewAlongX({0, 0, 10});
    d.width = 0;
    d.height = 0;
    MesherCameraDefault cam;
    cam.setView(d);
    // Sizes of 0 count as 1 in setView, so the pixel matrix must come out finite.
    for (const Vector& r : cam.screenToFrame.row) {
        EXPECT_TRUE(std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.z));
    }
    d = viewAlongX({0, 0, 10});
    // A NaN field of view spreads into the rays. The distance along the ray is then not >= 0,
    // which counts as a miss, and the output keeps its old value.
    d.setFov(std::numeric_limits<float>::quiet_NaN());
    cam.setView(d);
    Vector out{1, 2, 3};
    EXPECT_FALSE(cam.intersectAxisPlane(50, 75, 0.0f, 2, out));
    EXPECT_FALSE(std::isfinite(cam.project({5, 0, 0}).x));
    // An infinite position must end the same way; out still holds the 1 written before the NaN
    // case.
    d = viewAlongX({std::numeric_limits<float>::infinity(), 0, 10});
    cam.setView(d);
    EXPECT_FALSE(cam.intersectAxisPlane(50, 75, 0.0f, 2, out));
    EXPECT_EQ(out.x, 1.0f);
}

TEST(MesherCameraOrthoScanline, ProjectAndPlaneHitAreInverse) {
    MesherCameraDesc d;
    d.setFrame({0, 0, 10}, {0, 0, -1}, {0, 1, 0}, {1, 0, 0}, RowMatrix34::identity());
    // The camera looks down -z from height 10 with a view 20 units wide over 100 pixels, or 0.2
    // units per pixel. The square image makes the height 20 as well.
    MesherCameraOrthoScanline cam(d, true, 20.0f, 0.0f, 1.0f);
    EXPECT_FLOAT_EQ(cam.orthoHeight, 20.0f);
    Vector out;
    ASSERT_TRUE(cam.intersectAxisPlane(25, 75, 0.0f, 2, out));
    // x = (25 - 50) * 0.2 = -5, and y = -(75 - 50) * 0.2 = -5 because screen y runs down while up
    // is +y.
    expectNear(out, {-5, -5, 0}, 1e-5f, "pixel (25, 75)");
    // Taking a pixel to the plane and projecting the hit must return the same pixel, borders
    // included.
    for (float x : {0.0f, 13.0f, 50.0f, 99.0f}) {
        for (float y : {0.0f, 37.0f, 100.0f}) {
            ASSERT_TRUE(cam.intersectAxisPlane(x, y, 1.5f, 2, out));
            const Vector p = cam.project(out);
            EXPECT_NEAR(p.x, x, 1e-3f);
            EXPECT_NEAR(p.y, y, 1e-3f);
        }
    }
    // Not an orthographic view: the width comes from the fov at the focus distance.
    d.setFov(kPi / 2);
    // 2 * tan(pi/4) * 3 * 2 = 12, from the focus distance 3 and the scale 2; the width argument of
    // 0 plays no part.
    MesherCameraOrthoScanline persp(d, false, 0.0f, 3.0f, 2.0f);
    EXPECT_NEAR(persp.orthoWidth, 12.0f, 1e-5f);
}

// Looks along +y with a field of view of pi both ways, so the image border lies 90 degrees off the
// axis. The caller picks right as +x or -x to get either handedness.
MesherCameraDesc domeDesc(Vector right) {
    MesherCameraDesc d;
    d.setFrame({0, 0, 0}, {0, 1, 0}, {0, 0, 1}, right, RowMatrix34::identity());
    d.setFovPair(kPi, kPi);
    return d;
}

TEST(MesherCameraKovaDome, CentreBorderAndMirroredFrame) {
    MesherCameraKovaDome dome;
    dome.setup(domeDesc({1, 0, 0}));
    EXPECT_FALSE(dome.flipX);
    // The depth of a dome is the distance to the point, hence 5 and 2 here, even for points at 90
    // degrees where a pinhole depth would be 0.
    expectNear(dome.project({0, 5, 0}), {50, 50, 5}, 1e-4f, "on the axis");
    expectNear(dome.project({5, 0, 0}), {100, 50, 5}, 1e-3f, "fov/2 to the right");
    expectNear(dome.project({0, 0, 2}), {50, 0, 2}, 1e-3f, "fov/2 up");

    MesherCameraKovaDome mirrored;
    mirrored.setup(domeDesc({-1, 0, 0}));
    // With right along -x the frame has the opposite handedness, and setup has to notice this by
    // itself.
    EXPECT_TRUE(mirrored.flipX);
    // For both handednesses, the pixel that a point projects to must look back along the unit
    // direction to that point.
    for (MesherCameraKovaDome* cam : {&dome, &mirrored}) {
        for (const Vector p : {Vector(1, 4, 0.5f), Vector(-2, 3, -1), Vector(0.2f, 1, 0.7f)}) {
            const Vector s = cam->project(p);
            const Vector d = cam->rayDirection(s.x, s.y);
            expectNear(d, KUtils::normaliseOrKeep(p), 1e-4f, "pixel direction of the projection");
        }
    }
    MesherCameraDesc narrow = domeDesc({1, 0, 0});
    narrow.setFovPair(5e-5f, 5e-5f);
    MesherCameraKovaDome pin;
    pin.setup(narrow);
    // Too narrow a view gives the fixed answer (0, 0, 1), compared exactly.
    expectNear(pin.project({3, 4, 5}), {0, 0, 1}, 0.0f, "fov below 1e-4");
}

// A model whose mapping and success are set by the test, counting its calls.
class ScriptedModel : public KUtils::Camera {
public:
    bool ok = true;
    float mx = 1, my = 2;
    mutable int maps = 0;
    bool getScreenRay(float, float, float, float, KUtils::CameraRay& ray,
                      KUtils::CameraRayDerivatives*) const override {
        ray.origin = {0, 0, 5};
        ray.direction = {0, 0, -1};
        return ok;
    }
    bool mapToScreen(const KUtils::Vec4&, float& x, float& y) const override {
        ++maps;
        x = mx;
        y = my;
        return ok;
    }
};

// Its 7 and 8 differ from anything the scripted model writes, so a result shows which of the two
// answered.
class FixedApproximator : public MapToScreenApproximator {
public:
    void map(const Vector&, float& x, float& y) const override {
        x = 7;
        y = 8;
    }
};

// When an approximator is present its answer wins, whether the model succeeds or fails. Without
// one, the coordinates written by the model are used even on failure.
TEST(MesherCameraKovaOverride, ProjectCases) {
    struct Case {
        const char* what;
        bool modelOk;
        bool withApproximator;
        float x, y;
    } cases[] = {
        {"model only", true, false, 1, 2},
        {"approximator", true, true, 7, 8},
        {"model fails, no approximator: what it wrote", false, false, 3, 4},
        {"model fails, approximator", false, true, 7, 8},
    };
    for (const Case& c : cases) {
        MesherCameraKovaOverride cam(true);
        cam.desc.position = {0, 0, 1};
        // The camera owns the model once it is assigned and deletes it in its destructor, so the
        // test frees nothing itself.
        auto* model = new ScriptedModel;
        model->ok = c.modelOk;
        if (!c.modelOk) {
            model->mx = 3;
            model->my = 4;
        }
        cam.model = model;
        if (c.withApproximator) {
            ASSERT_TRUE(cam.approximator.adopt(new FixedApproximator));
        }
        const Vector p = cam.project({3, 0, 5});
        EXPECT_EQ(p.x, c.x) << c.what;
        EXPECT_EQ(p.y, c.y) << c.what;
        // The depth is the distance from the view position: (3, 0, 5) - (0, 0, 1) = (3, 0, 4), of
        // length 5.
        EXPECT_FLOAT_EQ(p.z, 5.0f) << c.what;
    }
    MesherCameraKovaOverride unbounded(false);
    unbounded.model = new ScriptedModel;
    EXPECT_FALSE(unbounded.isBounded());
    Vector out;
    ASSERT_TRUE(unbounded.intersectAxisPlane(1, 1, 0.0f, 2, out));
    expectNear(out, {0, 0, 0}, 0.0f, "the model's ray meets z = 0");
    // The same ray now counts as a miss because the model reports that it has none.
    static_cast<ScriptedModel*>(unbounded.model)->ok = false;
    EXPECT_FALSE(unbounded.intersectAxisPlane(1, 1, 0.0f, 2, out));
}

// Hits where the test's pattern says, counting the queries.
class PatternCamera : public MesherCamera {
public:
    std::vector<int> hitColumns; // empty: every pixel hits
    mutable int queries = 0;
    Vector project(const Vector& p) const override { return p; }
    Vector rayDirection(float, float) const override { return {0, 0, 1}; }
    bool intersectAxisPlane(float x, float, float, int, Vector& out) const override {
        ++queries;
        out = {};
        if (hitColumns.empty()) {
            return true;
        }
        for (int c : hitColumns) {
            if (c == int(x)) {
                return true;
            }
        }
        return false;
    }
    bool isBounded() const override { return true; }
};

TEST(MesherCamera, PlaneFootprintConnectivity) {
    PatternCamera cam;
    cam.desc.width = 2;
    cam.desc.height = 500;
    EXPECT_TRUE(cam.isPlaneFootprintConnected(2, 0.0f));
    // A side of 2 pixels or fewer cannot hold hit, miss, hit, so the answer comes without a single
    // query.
    EXPECT_EQ(cam.queries, 0);

    cam.desc.width = 7;
    cam.desc.height = 5;
    EXPECT_TRUE(cam.isPlaneFootprintConnected(2, 0.0f));
    EXPECT_EQ(cam.queries, 3 * 7 + 3 * 5); // rows 0, 2, 4 and columns 0, 3, 6

    cam.hitColumns = {2, 3, 4}; // miss, hit, miss along every row
    // A row has one run of hits, and the sampled columns 0, 3 and 6 lie wholly inside or wholly
    // outside it.
    EXPECT_TRUE(cam.isPlaneFootprintConnected(2, 0.0f));
    cam.hitColumns = {1, 5}; // hit, miss, hit
    cam.queries = 0;
    EXPECT_FALSE(cam.isPlaneFootprintConnected(2, 0.0f));
    // Columns 0 to 5 of row 0 are queried, and the hit at 5 follows a gap after the hit at 1.
    EXPECT_EQ(cam.queries, 6); // the first row decides at its second hit
}

TEST(MesherCamera, AxisViewFrame) {
    const AxisViewFrame z = axisViewFrame(2);
    expectNear(z.forward, {0, 0, -1}, 0.0f, "forward");
    // Up cannot be +z here, since it would be parallel to the viewing direction.
    expectNear(z.up, {0, 1, 0}, 0.0f, "up");
    const AxisViewFrame x = axisViewFrame(0);
    expectNear(x.forward, {-1, 0, 0}, 0.0f, "forward");
    expectNear(x.up, {0, 0, 1}, 0.0f, "up");
    expectNear(x.right, {1, 0, 0}, 0.0f, "right");
}

// With no tilt, no shift and a zoom of 1, the physical camera must give the same pixels and the
// same plane hit at x = 20 as the plain pinhole.
TEST(MesherCameraPhysical, UntiltedMatchesTheDefaultCamera) {
    MesherCameraDesc d = viewAlongX({0, 0, 10});
    const float none[2] = {0, 0};
    MesherCameraPhysical phys;
    phys.setup(d, none, none, 1.0f, 0.0f, 1.0f, 0, 0.0f, 0.0f, 0.0f);
    MesherCameraDefault plain;
    plain.setView(d);
    for (const Vector p : {Vector(5, 0, 10), Vector(4, 1, 9), Vector(6, -2, 12)}) {
        const Vector a = phys.project(p), b = plain.project(p);
        EXPECT_NEAR(a.x, b.x, 1e-3f);
        EXPECT_NEAR(a.y, b.y, 1e-3f);
    }
    Vector out;
    ASSERT_TRUE(phys.intersectAxisPlane(50, 75, 0.0f, 2, out));
    expectNear(out, {20, 0, 0}, 1e-3f, "hit");
    // Behind the lens the sphere approximator answers instead of the pinhole.
    const Vector back = phys.project({-5, 0, 10});
    EXPECT_TRUE(std::isfinite(back.x) && std::isfinite(back.y));
    // A vertical tilt leans the image's up towards forward.
    const float tilt[2] = {0.0f, 0.5f};
    // Setup starts again from d, whose up is untilted. The result is up + 0.5 * forward = (0.5, 0,
    // 1), which is not brought back to unit length.
    phys.setup(d, tilt, none, 1.0f, 0.0f, 1.0f, 0, 0.0f, 0.0f, 0.0f);
    expectNear(phys.desc.up, {0.5f, 0, 1}, 1e-6f, "tilted up");
}

} // namespace
