/*
 * Checks the camera models and the two screen approximators against values worked out by hand from
 * simple frames. A typical test sets the frame, then the lens or image size, and then asks for a
 * ray or an image position; the round-trip test feeds one into the other. Output variables often
 * start at values that the expected result excludes, so a call that writes nothing fails too.
 */
#include "fluid/mesher/camera/camera_model.h"
#include "fluid/mesher/camera/screen_approximator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

using KUtils::CameraRay;
using KUtils::Vec4;
using KUtils::Vector;

namespace {

constexpr float kPi = 3.14159265f;

// Target minus position is (3, 4, 0), of length 5, so lookAt gives forward (0.6, 0.8, 0), right
// (0.8, -0.6, 0) and an unchanged up. The frame is oblique in x and y, which exposes swapped or
// negated axes.
const Vec4 kPos{1, 2, 3};
const Vec4 kTarget{4, 6, 3};
const Vec4 kUp{0, 0, 1};

TEST(CameraModels, StartFramesLookAlongY) {
    KUtils::SphereCamera sphere;
    EXPECT_FLOAT_EQ(sphere.forward.y, 1.0f);
    EXPECT_FLOAT_EQ(sphere.right.x, 1.0f);
    EXPECT_FLOAT_EQ(sphere.up.z, 1.0f);
    KUtils::FishEyeCamera fish;
    // Negating both right and forward leaves right x forward as it was, so up is still +z.
    EXPECT_FLOAT_EQ(fish.forward.y, -1.0f);
    EXPECT_FLOAT_EQ(fish.right.x, -1.0f);
    EXPECT_FLOAT_EQ(fish.up.z, 1.0f);
}

// Each model with an inverse, set up on the same frame; a pixel's ray, followed 7 units, maps
// back to that pixel.
TEST(CameraModels, ScreenRayAndMapToScreenAreInverse) {
    auto pinhole = std::make_unique<KUtils::PinholeCamera>();
    pinhole->lookAt(kPos, kTarget, kUp);
    // Lens radius 0 keeps every ray on the camera position, and the pixel aspect of 1.25 makes x
    // and y scale differently, so a mix-up of the two would show.
    pinhole->setupLens(160, 90, 1.1f, 1.25f, 0.0f, 3.0f, 0.0f, 0, 0, 0.0f, 0.0f, 1.0f);
    auto ortho = std::make_unique<KUtils::OrthoCamera>();
    ortho->lookAt(kPos, kTarget, kUp);
    ortho->setup(160, 90, 12.0f, 1.0f);
    auto sphere = std::make_unique<KUtils::SphereCamera>();
    sphere->lookAt(kPos, kTarget, kUp);
    sphere->setup(160, 90, 3.0f);
    struct Case {
        const char* what;
        KUtils::Camera* model;
    } cases[] = {{"pinhole", pinhole.get()}, {"ortho", ortho.get()}, {"sphere", sphere.get()}};
    for (const Case& c : cases) {
        for (int i = 0; i < 9; ++i) {
            for (int j = 0; j < 9; ++j) {
                // x runs from 4 to 156 and y from 2 to 86, inside the 160 x 90 image; x = 80 is
                // the exact middle column.
                const float x = 4.0f + 19.0f * float(i), y = 2.0f + 10.5f * float(j);
                CameraRay ray;
                ASSERT_TRUE(c.model->getScreenRay(x, y, 0.0f, 0.0f, ray)) << c.what;
                EXPECT_NEAR(KUtils::length3(ray.direction), 1.0f, 1e-5f) << c.what;
                float mx = -1, my = -1;
                // The walk starts at the ray's own origin, not at kPos, because orthographic rays
                // start at different points of the image plane.
                EXPECT_TRUE(c.model->mapToScreen(ray.origin + ray.direction * 7.0f, mx, my))
                    << c.what;
                EXPECT_NEAR(mx, x, 2e-3f) << c.what << " at " << x << "," << y;
                EXPECT_NEAR(my, y, 2e-3f) << c.what << " at " << x << "," << y;
            }
        }
    }
}

TEST(CameraModels, SphereCentreIsForward) {
    KUtils::SphereCamera sphere;
    sphere.lookAt(kPos, kTarget, kUp);
    // The middle of 200 x 100 is (100, 50); its ray must equal forward, and a point one unit along
    // forward must land there again.
    sphere.setup(200, 100, 2.0f);
    CameraRay ray;
    sphere.getScreenRay(100, 50, 0, 0, ray);
    EXPECT_NEAR(ray.direction.x, 0.6f, 1e-6f);
    EXPECT_NEAR(ray.direction.y, 0.8f, 1e-6f);
    float x, y;
    sphere.mapToScreen(kPos + sphere.forward, x, y);
    EXPECT_NEAR(x, 100.0f, 1e-4f);
    EXPECT_NEAR(y, 50.0f, 1e-4f);
}

TEST(CameraModels, PinholeMapToScreenEdges) {
    KUtils::PinholeCamera cam;
    cam.lookAt({0, 0, 0}, {0, 1, 0}, kUp);
    // Looking along +y from the origin makes a point's y its depth. The last case below is
    // slightly in front of the camera, yet it is rejected because the cosine of its angle is too
    // small; a rejected point must still write (0, 0) over the -1 start values.
    cam.setupLens(200, 100, 1.0f, 1.0f, 0.0f, 1.0f, 0.0f, 0, 0, 0.0f, 0.0f, 1.0f);
    struct Case {
        const char* what;
        Vec4 point;
        bool ok;
        float x, y;
    } cases[] = {
        {"on the axis", {0, 5, 0}, true, 100, 50},
        {"behind", {0, -5, 0}, false, 0, 0},
        {"at 90 degrees", {5, 0, 0}, false, 0, 0},
        {"cosine 0.0009", {1, 0.0009f, 0}, false, 0, 0},
    };
    for (const Case& c : cases) {
        float x = -1, y = -1;
        EXPECT_EQ(cam.mapToScreen(c.point, x, y), c.ok) << c.what;
        EXPECT_NEAR(x, c.x, 1e-4f) << c.what;
        EXPECT_NEAR(y, c.y, 1e-4f) << c.what;
    }
    // toCameraSpace agrees with mapToScreen for lens sample (0, 0).
    const Vec4 p{1, 4, -0.5f};
    float x, y;
    ASSERT_TRUE(cam.mapToScreen(p, x, y));
    // The depth of p along forward is 4, so the third component, 1/f, is 0.25.
    const Vec4 c = cam.toCameraSpace(p);
    EXPECT_NEAR(c.x, x, 1e-4f);
    EXPECT_NEAR(c.y, y, 1e-4f);
    EXPECT_NEAR(c.z, 0.25f, 1e-6f);
}

TEST(CameraModels, PinholeLensOffset) {
    KUtils::PinholeCamera cam;
    cam.lookAt(kPos, kTarget, kUp);
    // Blades on, radius 2, rotation 0.3, no anisotropy.
    cam.setupLens(100, 100, 1.0f, 1.0f, 2.0f, 5.0f, 0.0f, 1, 6, 0.3f, 0.0f, 1.0f);
    float lx = 9, ly = 9;
    // With lensU 0 the offset is zero whatever lensV is, even with radius 2. The mesher's cameras
    // depend on this when they pass (0, 0) to get a ray through the camera position.
    cam.lensOffset(0.0f, 0.4f, lx, ly);
    EXPECT_EQ(lx, 0.0f);
    EXPECT_EQ(ly, 0.0f);
    CameraRay ray;
    cam.getScreenRay(10, 20, 0.0f, 0.4f, ray);
    EXPECT_NEAR(KUtils::length3(ray.origin - kPos), 0.0f, 1e-6f);
    // lensU 1, lensV 0: the first blade corner at the rotation angle.
    cam.lensOffset(1.0f, 0.0f, lx, ly);
    EXPECT_NEAR(lx, 2.0f * std::cos(0.3f), 1e-5f);
    EXPECT_NEAR(ly, 2.0f * std::sin(0.3f), 1e-5f);
    // Anisotropy 0.5 stretches x by 1 / (1 - a) and shrinks y by (1 - a).
    cam.setupLens(100, 100, 1.0f, 1.0f, 2.0f, 5.0f, 0.0f, 0, 0, 0.0f, 0.5f, 1.0f);
    // Without blades lensV is a fraction of a full turn: 0.125 is pi/4. The offsets become 2 *
    // 0.7071 * 2 = 2.828 along right and 2 * 0.7071 * 0.5 = 0.707 along up.
    cam.lensOffset(1.0f, 0.125f, lx, ly);
    EXPECT_NEAR(lx, 2.0f * std::cos(kPi / 4) * 2.0f, 1e-5f);
    EXPECT_NEAR(ly, 2.0f * std::sin(kPi / 4) * 0.5f, 1e-5f);
    // Centre bias 1 gives the exponent 1/2; a negative bias 1 - bias.
    cam.setupLens(100, 100, 1.0f, 1.0f, 2.0f, 5.0f, 1.0f, 0, 0, 0.0f, 0.0f, 1.0f);
    EXPECT_FLOAT_EQ(cam.centerBiasExponent, 0.5f);
    cam.setupLens(100, 100, 1.0f, 1.0f, 2.0f, 5.0f, -2.0f, 0, 0, 0.0f, 0.0f, 1.0f);
    EXPECT_FLOAT_EQ(cam.centerBiasExponent, 3.0f);
}

TEST(CameraModels, WarpedSphereWrapsPastTheTop) {
    KUtils::WarpedSphereCamera cam;
    cam.setup(100, 100, 2.0f);
    cam.vScale = 0.015f; // v = 2 * 50 * 0.015 = 1.5 at the top row: wraps to -0.5
    CameraRay ray;
    ASSERT_TRUE(cam.getScreenRay(50, 0, 0, 0, ray));
    EXPECT_NEAR(ray.direction.z, -0.5f, 1e-6f);
    // A unit direction with z = -0.5 and no sideways part leaves sqrt(1 - 0.25) for the forward
    // axis, y.
    EXPECT_NEAR(ray.direction.y, std::sqrt(0.75f), 1e-6f);
    float x = 5, y = 5;
    // Starting from 5, the zeros can only come from mapToScreen, which answers true although this
    // model has no inverse.
    EXPECT_TRUE(cam.mapToScreen({1, 1, 1}, x, y));
    EXPECT_EQ(x, 0.0f);
    EXPECT_EQ(y, 0.0f);
}

TEST(CameraModels, CylindricPointAndLineRays) {
    KUtils::CylindricCamera cam;
    cam.setup(100, 50, kPi, kPi / 2, 1, 10.0f);
    CameraRay ray;
    cam.getScreenRay(0, 25, 0, 0, ray); // the left border: alpha = pi/2
    EXPECT_NEAR(ray.direction.x, -1.0f, 1e-6f);
    // With the point flag 0 the rays start along the cylinder's axis instead of at one point:
    // height 10 puts the top row's origin at +5, and its direction stays horizontal.
    cam.setup(100, 50, kPi, kPi / 2, 0, 10.0f);
    cam.getScreenRay(50, 0, 0, 0, ray);
    EXPECT_NEAR(ray.origin.z, 5.0f, 1e-6f);
    EXPECT_NEAR(ray.direction.y, 1.0f, 1e-6f);
}

TEST(CameraModels, FishEyeBallHitsAndMisses) {
    KUtils::FishEyeCamera cam;
    cam.setFrame({0, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 0, 0});
    // The frame is passed unnegated, looking along +y. The ball's centre lies at distance 4 and
    // its near point at y = 1, which makes its radius 3.
    cam.setup(100, 100, 0.5f, 0.5f, false, 4.0f, 1.0f, 4.0f, 0.0f);
    CameraRay ray;
    // The centre ray meets the ball head on and comes straight back: local -1 along the stored
    // forward, which setFrame negated, is world +y.
    ASSERT_TRUE(cam.getScreenRay(50, 50, 0, 0, ray));
    EXPECT_NEAR(ray.direction.y, 1.0f, 1e-5f);
    EXPECT_NEAR(ray.origin.y, 1.0f, 1e-5f) << "the ball's near point";
    // Far to the side the ray passes the ball.
    EXPECT_FALSE(cam.getScreenRay(100000, 50, 0, 0, ray));
    // A lens start point inside the ball: lensU 1, lensV 0 puts it at (0, 4, 0), the centre.
    EXPECT_FALSE(cam.getScreenRay(50, 50, 1.0f, 0.0f, ray));
}

TEST(ScreenApproximators, SphereCentreAndBorder) {
    MapToScreenApproximatorSphere a;
    a.init(100, 50, kPi / 2, kPi / 4, {0, 1, 0}, {0, 0, 1}, {1, 0, 0});
    float x, y;
    // The direction has length 3 on purpose: map must depend on its angle alone.
    a.map({0, 3, 0}, x, y);
    EXPECT_NEAR(x, 50.0f, 1e-5f);
    EXPECT_NEAR(y, 25.0f, 1e-5f);
    // (1, 1, 0) is 45 degrees off the axis, half of the horizontal view of pi/2, so it falls on
    // the right border, 50 + 50 = 100.
    a.map({1, 1, 0}, x, y); // fovH / 2 to the right
    EXPECT_NEAR(x, 100.0f, 1e-4f);
    EXPECT_NEAR(y, 25.0f, 1e-4f);
    a.map({-1, 1, 0}, x, y);
    EXPECT_NEAR(x, 0.0f, 1e-4f);
    a.map({0, std::cos(kPi / 8), std::sin(kPi / 8)}, x, y); // fovV / 2 up
    EXPECT_NEAR(y, 0.0f, 1e-4f);
    a.map({0, 0, 0}, x, y);
    EXPECT_TRUE(std::isfinite(x) || std::isnan(x)); // no fault on a zero direction
}

TEST(ScreenApproximators, CylinderHorizontalDirectionsStayOnTheMiddleRow) {
    MapToScreenApproximatorCylinder a;
    // Odd sizes separate the integer half from the true half: the centre is (50, 25), not (50.5,
    // 25.5).
    a.init(101, 51, kPi, kPi / 2, {0, 1, 0}, {0, 0, 1}, {1, 0, 0}, false);
    float x, y;
    a.map({0.3f, 1, 0}, x, y);
    EXPECT_FLOAT_EQ(y, 25.0f); // integer half of 51
    EXPECT_NEAR(x, 50.0f + 101.0f * std::atan2(0.3f, 1.0f) / kPi, 1e-4f);
    a.map({-0.3f, 1, 0}, x, y);
    EXPECT_NEAR(x, 50.0f - 101.0f * std::atan2(0.3f, 1.0f) / kPi, 1e-4f);
    // With the last argument true the row follows the up component of the normalised direction,
    // not its angle: (0, 1, 1) gives 0.7071, and the row is 25 - 18.03 = 6.97.
    a.init(101, 51, kPi, 2.0f, {0, 1, 0}, {0, 0, 1}, {1, 0, 0}, true);
    a.map({0, 1, 1}, x, y);
    EXPECT_NEAR(y, 25.0f - std::sqrt(0.5f) * 51.0f / 2.0f, 1e-4f);
}

TEST(ScreenApproximators, ZeroSizesCountAsOne) {
    MapToScreenApproximatorSphere a;
    a.init(0, -3, 1.0f, 1.0f, {0, 1, 0}, {0, 0, 1}, {1, 0, 0});
    EXPECT_EQ(a.width, 1);
    EXPECT_EQ(a.height, 1);
    KUtils::OrthoCamera o;
    // A size of 0 used as it stands would make the reciprocals infinite; counted as 1 they stay
    // finite.
    o.setup(0, 0, 10.0f, 1.0f);
    EXPECT_TRUE(std::isfinite(o.invWidth) && std::isfinite(o.orthoHeight));
    KUtils::CylindricCamera c;
    c.setup(0, 0, 1.0f, 1.0f, 1, 1.0f);
    EXPECT_TRUE(std::isfinite(c.invHeight) && std::isfinite(c.vScale));
}

} // namespace
