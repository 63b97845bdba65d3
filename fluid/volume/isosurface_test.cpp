#include "fluid/volume/testing/dense_frame.h"
#include "fluid/volume/testing/scripted_shader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using namespace TrnVolume;
using namespace volumeTesting;

namespace {

// A shader whose surface source (slot 3) is f, level 0.
struct Surface {
    std::unique_ptr<TorvaneFrameData> frame;
    ScriptedShader shader;
    Surface(int n, CellFunction f, int sampler = 1) {
        frame = makeDenseFrame(n, n, n, {{1, f}});
        setGrid(shader, n, n, n);
        bindChannel(shader, kSlotSurface, *frame, 1);
        shader.params.surfLevel = 0.0f;
        shader.params.sampler = sampler;
    }
};

} // namespace

TEST(Isosurface, MissesAndSteps) {
    Surface s(8, [](int x, int, int) { return float(x) - 3.5f; });
    float n[3];
    GridRay miss = GridRay::make({-1, 20, 4}, {1, 0, 0}, 0, 100);
    EXPECT_FALSE(s.shader.intersectIsosurface(miss, n, 3, 0.5f, 0.0f, nullptr));
    for (float step : {0.0f, -1.0f, NAN}) {
        GridRay r = GridRay::make({-1, 4, 4}, {1, 0, 0}, 0, 100);
        EXPECT_FALSE(s.shader.intersectIsosurface(r, n, 3, step, 0.0f, nullptr));
    }
    EXPECT_EQ(s.shader.samples.load(), 0);
}

TEST(Isosurface, FacesAndCrossings) {
    // Inside (above 0) for x > 3.5; the box spans x 0 .. 8.
    Surface s(8, [](int x, int, int) { return float(x) - 3.5f; });
    float n[3] = {0, 0, 0};
    int side = -1;
    // Entering from +x where the value is already above: the entry face, normal +x.
    GridRay fromRight = GridRay::make({10, 4, 4}, {-1, 0, 0}, 0, 100);
    ASSERT_TRUE(s.shader.intersectIsosurface(fromRight, n, 3, 0.25f, 0.0f, &side));
    EXPECT_EQ(side, 1);
    EXPECT_FLOAT_EQ(fromRight.tmax, 2.0f);
    EXPECT_EQ(n[0], 1.0f);
    EXPECT_EQ(n[1], 0.0f);
    // From the left the crossing into the inside at x = 3.5, normal against the gradient.
    GridRay fromLeft = GridRay::make({-2, 4, 4}, {1, 0, 0}, 0, 100);
    ASSERT_TRUE(s.shader.intersectIsosurface(fromLeft, n, 3, 0.25f, 0.0f, &side));
    EXPECT_EQ(side, 0);
    EXPECT_NEAR(fromLeft.tmax, 5.5f, 1e-4f);
    EXPECT_NEAR(n[0], -1.0f, 1e-5f);
    // Leaving the box while inside, exits accepted: the exit face, normal along the ray.
    GridRay out = GridRay::make({5, 4, 4}, {1, 0, 0}, 0, 100);
    ASSERT_TRUE(s.shader.intersectIsosurface(out, n, 1, 0.25f, 0.0f, nullptr));
    EXPECT_FLOAT_EQ(out.tmax, 3.0f);
    EXPECT_EQ(n[0], 1.0f);
    GridRay back = GridRay::make({5, 4.5f, 4}, {0, -1, 0}, 0, 100);
    ASSERT_TRUE(s.shader.intersectIsosurface(back, n, 1, 0.25f, 0.0f, nullptr));
    EXPECT_EQ(n[1], -1.0f);
    // Only exits accepted from the left: the entry crossing is passed, the exit face found.
    GridRay passed = GridRay::make({-2, 4, 4}, {1, 0, 0}, 0, 100);
    ASSERT_TRUE(s.shader.intersectIsosurface(passed, n, 1, 0.25f, 0.0f, nullptr));
    EXPECT_FLOAT_EQ(passed.tmax, 10.0f);
}

TEST(Isosurface, UnacceptedCrossingThenAcceptedOne) {
    // A slab inside for 2.5 < x < 5.5.
    Surface s(8, [](int x, int, int) { return x >= 3 && x <= 5 ? 1.0f : -1.0f; });
    float n[3];
    GridRay r = GridRay::make({0.1f, 4, 4}, {1, 0, 0}, 0, 7.8f);
    ASSERT_TRUE(s.shader.intersectIsosurface(r, n, 1, 0.25f, 0.0f, nullptr));
    EXPECT_NEAR(r.origin[0] + r.tmax, 5.5f, 1e-3f) << "the way out, not the way in";
}

TEST(Isosurface, EqualBracketTakesNoSample) {
    Surface s(4, [](int, int, int) { return 0.0f; });
    GridRay r = GridRay::make({0, 1, 1}, {1, 0, 0}, 0.5f, 2.5f);
    const int64_t before = s.shader.samples.load();
    EXPECT_EQ(s.shader.refineIsosurfaceHit(r, 0.0f, 0.0f, nullptr, 0.0f), 0.5f);
    EXPECT_EQ(s.shader.samples.load(), before);
    EXPECT_EQ(r.tmax, 0.5f);
    // A flat crossing: the normal is the direction (b > a) or its negation.
    float n[3];
    GridRay f = GridRay::make({0, 1, 1}, {1, 0, 0}, 0.5f, 2.5f);
    s.shader.refineIsosurfaceHit(f, -1.0f, 1.0f, n, 0.0f);
    EXPECT_EQ(n[0], 1.0f);
    s.shader.refineIsosurfaceHit(f, 1.0f, -1.0f, n, 0.0f);
    EXPECT_EQ(n[0], -1.0f);
}

TEST(Isosurface, SphereFromRandomDirections) {
    // R^2 - r^2 about the centre; the quadratic B-spline adds its variance 1/4 per axis, so the
    // sampled level set is the sphere of radius sqrt(R^2 - 3/4).
    const float c = 12.0f, R = 8.0f;
    Surface s(
        24,
        [&](int x, int y, int z) {
            const float dx = float(x) - c, dy = float(y) - c, dz = float(z) - c;
            return R * R - (dx * dx + dy * dy + dz * dz);
        },
        2);
    const float radius = std::sqrt(R * R - 0.75f);
    std::mt19937 rng(9);
    std::normal_distribution<float> g(0.0f, 1.0f);
    float worstDistance = 0.0f, worstAngle = 0.0f;
    for (int i = 0; i < 1000; ++i) {
        Vector u{g(rng), g(rng), g(rng)};
        u = u * (1.0f / length(u));
        const Vector o = Vector(c, c, c) - u * 20.0f;
        GridRay r = GridRay::make(o, u, 0, 100);
        float n[3];
        ASSERT_TRUE(s.shader.intersectIsosurface(r, n, 3, 0.5f, 0.0f, nullptr)) << i;
        const Vector hit = r.at(r.tmax);
        const Vector radial = (hit - Vector(c, c, c)) * (1.0f / length(hit - Vector(c, c, c)));
        worstDistance = std::fmax(worstDistance, std::fabs(length(hit - Vector(c, c, c)) - radius));
        const float cosine = n[0] * radial.x + n[1] * radial.y + n[2] * radial.z;
        worstAngle =
            std::fmax(worstAngle, std::acos(std::fmin(1.0f, cosine)) * 180.0f / float(M_PI));
    }
    EXPECT_LT(worstDistance, 1e-3f);
    EXPECT_LT(worstAngle, 1.0f);
}
