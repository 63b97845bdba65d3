/*
 * Checks the built-in lights against values that can be worked out by hand. Three tests render a
 * tiny picture with global illumination off and compare pixels with closed-form or numerically
 * integrated results. The other two skip rendering: one calls the lights' sample directly, the
 * other runs the direct-light step on a hand-filled context with a BRDF that records its inputs.
 * In the rendered tests the scene must be committed, and the lights added, before the render job
 * runs.
 */
#include "platform/kova/render/core_lights.h"
#include "platform/kova/render/frame_buffer.h"
#include "platform/kova/render/kova_context.h"
#include "platform/kova/render/render_camera.h"
#include "platform/kova/render/render_job.h"
#include "platform/kova/render/test_bsdfs.h"
#include "platform/kova/render/testing/test_primitives.h"
#include "platform/kova/render/thread_data.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace KUtils;

constexpr float kPi = 3.14159265358979f;

// A Lambert plane z = 0 seen from above by an orthographic camera; the centre pixel of the
// small picture looks at the origin.
struct LitPlane {
    LambertMaterial ground{Color{0.5f, 0.5f, 0.5f}};
    TraceScene scene;
    // Built from scene, so scene has to stay declared above it: members are initialised in
    // declaration order.
    KovaRenderer renderer{scene};
    CoreLightIntegrator lights;
    RenderCamera camera;

    LitPlane() {
        std::vector<Vector> v = {{-50, -50, 0}, {50, -50, 0}, {50, 50, 0}, {-50, 50, 0}};
        std::vector<TriangleIndices> t = {{{0, 1, 2}}, {{0, 2, 3}}};
        renderer.setMeshMaterial(scene.addTriangleMesh(v, t), &ground);
        // Leaves direct light only; the expected values hold no bounced light.
        renderer.settings.gi = false;
        renderer.lightIntegrator = &lights;
        std::string error;
        camera.setUp(false, {0, 0, 10}, {0, 0, 0}, {0, 1, 0}, 60, 0.03, 5, 5, error);
    }
    // Commits the scene here, so primitives a test adds after building the plane are part of what
    // is traced. Pixel (2, 2) is the middle of the 5 x 5 picture, and red alone is enough because
    // the ground and the lights are grey.
    float centre(int spp) {
        scene.commit();
        FrameBuffer fb(5, 5);
        RenderJob(renderer, camera).run(fb, spp, 4);
        return fb.pixel(2, 2).r;
    }
};

TEST(CoreLights, AnalyticIrradianceOfEachKind) {
    const float rho = 0.5f;
    struct Case {
        const char* name;
        std::function<std::unique_ptr<CoreLight>()> make;
        float expected;
        int spp;
    };
    // The point and spot light at (3, 0, 4): r = 5, cos = 0.8.
    const float pointE = 25.0f * 0.8f / 25.0f;
    // A 2 x 2 rectangle 2 above the origin facing down: the form factor by quadrature.
    double rect = 0;
    // Midpoint rule over a 400 x 400 grid on the rectangle. Both cosines are h / r, so the
    // integrand is h^2 / r^4, and each cell has area 4 / q^2.
    const int q = 400;
    for (int i = 0; i < q; ++i) {
        for (int j = 0; j < q; ++j) {
            double x = -1 + 2 * (i + 0.5) / q, y = -1 + 2 * (j + 0.5) / q, h = 2;
            double r2 = x * x + y * y + h * h;
            rect += (h * h / (r2 * r2)) * (4.0 / (q * q)); // cos_p cos_l / r^2 dA
        }
    }
    const float rectE = float(rect) * 1.5f; // radiance 1.5
    // A sphere of radius 1 at height 3: sin^2(alpha) = 1/9, straight above (cos 1).
    const float sphereE = kPi * 2.0f * (1.0f / 9.0f);
    // Each expected value is the radiance a Lambert surface sends out, rho / pi times the
    // irradiance E. For the sphere, E = pi * 2 / 9, so the pixel should be 0.5 * 2 / 9, about
    // 0.111. Lights from one point or direction need a single sample, while the area lights take
    // 256 to bring the noise under the 1% tolerance.
    const Case cases[] = {
        {"point",
         [] {
             return std::make_unique<PointLight>(Vector(3, 0, 4), Color{25, 25, 25});
         },
         rho / kPi * pointE, 1},
        {"spot inside its cone",
         [] {
             // Aimed straight at the origin, the point lies on the cone's axis, well inside the 25
             // degrees of full intensity, so the point light's value applies unchanged.
             return std::make_unique<SpotLight>(Vector(3, 0, 4), Vector(-3, 0, -4),
                                                Color{25, 25, 25}, 30.0f, 5.0f);
         },
         rho / kPi * pointE, 1},
        {"directional",
         [] {
             return std::make_unique<DirectionalLight>(Vector(0, -0.6f, -0.8f), Color{2, 2, 2});
         },
         rho / kPi * 2.0f * 0.8f, 1},
        {"rectangle",
         [] {
             // The order of the edges matters because the light is one-sided: u x v is (0, 0, -4),
             // which points down at the plane.
             return std::make_unique<RectLight>(Vector(0, 0, 2), Vector(0, 2, 0), Vector(2, 0, 0),
                                                Color{1.5f, 1.5f, 1.5f});
         },
         rho / kPi * rectE, 256},
        {"sphere",
         [] {
             return std::make_unique<SphereLight>(Vector(0, 0, 3), 1.0f, Color{2, 2, 2});
         },
         rho / kPi * sphereE, 256},
    };
    for (const Case& c : cases) {
        LitPlane plane;
        plane.lights.add(c.make());
        float got = plane.centre(c.spp);
        EXPECT_NEAR(got, c.expected, 0.01f * c.expected) << c.name;
    }
    // A spot light pointing away leaves the point dark.
    LitPlane away;
    away.lights.add(std::make_unique<SpotLight>(Vector(3, 0, 4), Vector(3, 0, 4), Color{25, 25, 25},
                                                30.0f, 5.0f));
    EXPECT_EQ(away.centre(1), 0.0f);
}

// The integrator draws no sampler values for a light that says it reads none, so each such
// light's sample must not depend on them; the area lights do.
TEST(CoreLights, OnlyLightsThatReadSampleValuesGetThem) {
    struct Case {
        const char* name;
        std::unique_ptr<CoreLight> light;
        bool reads;
    };
    Case cases[] = {
        {"point", std::make_unique<PointLight>(Vector(3, 0, 4), Color{25, 25, 25}), false},
        {"spot",
         std::make_unique<SpotLight>(Vector(3, 0, 4), Vector(-3, 0, -4), Color{25, 25, 25}, 30.0f,
                                     10.0f),
         false},
        {"directional", std::make_unique<DirectionalLight>(Vector(0, -0.6f, -0.8f), Color{2, 2, 2}),
         false},
        {"rectangle",
         std::make_unique<RectLight>(Vector(0, 0, 2), Vector(0, 2, 0), Vector(2, 0, 0),
                                     Color{1.5f, 1.5f, 1.5f}),
         true},
        {"sphere", std::make_unique<SphereLight>(Vector(0, 0, 3), 1.0f, Color{2, 2, 2}), true},
        {"dome", std::make_unique<DomeLight>(Color{1, 1, 1}), true},
    };
    // Off the lights' axes but still lit by all of them: the spot light sees p about 6 degrees
    // from its axis, within its 20 degrees of full intensity.
    const Vector p(0.25f, -0.5f, 0), n(0, 0, 1);
    for (const Case& c : cases) {
        EXPECT_EQ(c.light->usesSampleValues(), c.reads) << c.name;
        LightSample a, b;
        // Both samples must succeed, or the comparison below could match two results that were
        // never filled in.
        ASSERT_TRUE(c.light->sample(p, n, 0.1f, 0.2f, a)) << c.name;
        ASSERT_TRUE(c.light->sample(p, n, 0.8f, 0.7f, b)) << c.name;
        // Exact equality is intended: a light that ignores (u1, u2) repeats the same arithmetic
        // and must give identical bits.
        const bool same = a.dir.x == b.dir.x && a.dir.y == b.dir.y && a.dir.z == b.dir.z &&
                          a.dist == b.dist && a.colour.r == b.colour.r && a.prob == b.prob;
        EXPECT_EQ(same, !c.reads) << c.name;
    }
}

TEST(CoreLights, ShadowsBlockAndCastShadowsOffLetThrough) {
    for (bool cast : {true, false}) {
        LitPlane plane;
        // Centred halfway to the light and spanning x from 1 to 2, so it cuts the shadow ray but
        // stays clear of the camera's vertical ray to the origin.
        KUtils::testing::ShapePrimitive blocker(0, Vector(1.5f, 0, 2), 0.5f, true);
        plane.scene.addPrimitive(&blocker); // on the line from the origin to the light
        auto light = std::make_unique<PointLight>(Vector(3, 0, 4), Color{25, 25, 25});
        light->castShadows = cast;
        plane.lights.add(std::move(light));
        float got = plane.centre(1);
        if (cast) {
            EXPECT_EQ(got, 0.0f);
        } else {
            EXPECT_NEAR(got, 0.5f / kPi * 0.8f, 0.01f * 0.5f / kPi * 0.8f);
        }
    }
}

// Under a dome of radiance 1 the irradiance is pi whatever the normal, and a convex ball does not
// shadow itself, so a Lambert surface of albedo 0.8 must show 0.8 / pi * pi = 0.8 at every point.
TEST(CoreLights, WhiteFurnace) {
    LambertMaterial white{Color{0.8f, 0.8f, 0.8f}};
    struct Ball final : KUtils::testing::ShapePrimitive {
        explicit Ball(Shadeable* s) : ShapePrimitive(0, Vector(0, 0, 0), 1.0f, true), s_(s) {}
        Shadeable* getShadeable() override { return s_; }
        void fillHitRecord(const RaycastQuery&, HitRecord& rec) override {
            // The hit point serves as a unit normal only while the radius is 1 and the centre is
            // the origin.
            rec.geometricNormal = rec.shadingNormal = rec.point; // unit sphere at the origin
        }
        Shadeable* s_;
    } ball(&white);
    TraceScene scene;
    scene.addPrimitive(&ball);
    scene.commit();
    KovaRenderer renderer(scene);
    renderer.settings.gi = false;
    CoreLightIntegrator lights;
    lights.add(std::make_unique<DomeLight>(Color{1, 1, 1}));
    renderer.lightIntegrator = &lights;
    RenderCamera cam;
    std::string error;
    ASSERT_TRUE(cam.setUp(false, {0, -5, 0}, {0, 0, 0}, {0, 0, 1}, 60, 1.0, 9, 9, error));
    FrameBuffer fb(9, 9);
    RenderJob(renderer, cam).run(fb, 16, 2);
    // Keeps to the inner 5 x 5 pixels, away from the picture's border.
    for (int y = 2; y < 7; ++y) {
        for (int x = 2; x < 7; ++x) {
            EXPECT_NEAR(fb.pixel(x, y).r, 0.8f, 0.008f) << x << "," << y;
        }
    }
}

// Records what eval receives.
class ProbeBRDF final : public BRDFSampler {
public:
    // Hands the light back unchanged, so the sum the integrator builds is the plain mean of the
    // arriving light.
    Color eval(const KovaContext& ctx, const Vector& dir, Color& light, Color& unshadowed,
               float prob, int flags) override {
        calls.push_back({dir, light, prob, flags});
        return light;
    }
    struct Call {
        Vector dir;
        Color light;
        float prob;
        int flags;
    };
    std::vector<Call> calls;
};

TEST(CoreLights, EveryContributionPassesThroughEval) {
    TraceScene scene;
    scene.commit();
    KovaRenderer renderer(scene);
    CoreLightIntegrator lights;
    auto point = std::make_unique<PointLight>(Vector(0, 0, 2), Color{4, 4, 4});
    point->subdivs = 2;
    auto rect = std::make_unique<RectLight>(Vector(0, 0, 3), Vector(0, 1, 0), Vector(1, 0, 0),
                                            Color{1, 1, 1});
    rect->subdivs = 3;
    lights.add(std::move(point));
    lights.add(std::move(rect));
    // The context is filled by hand instead of by a traced ray: the empty scene blocks no shadow
    // ray, and the point and normal are set directly.
    KovaThreadData td(0, 0);
    KovaContext* ctx = td.acquireContext(false);
    ctx->init(&td, &renderer);
    ctx->hitPoint = Vector(0, 0, 0);
    ctx->shadingNormal = Vector(0, 0, 1);
    ProbeBRDF probe;
    Color sum;
    lights.lightBRDF(sum, *ctx, probe);
    // The step takes subdivs^2 samples, 2^2 for the point light and 3^2 for the rectangle. The
    // loops below rely on the calls arriving in the order the lights were added.
    ASSERT_EQ(probe.calls.size(), 4u + 9u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(probe.calls[i].prob, kDeltaLightProb);
        EXPECT_NEAR(probe.calls[i].dir.z, 1.0f, 1e-6f);
        // 4 / 2^2, over pi: the light unit is the arriving light / pi.
        EXPECT_FLOAT_EQ(probe.calls[i].light.r, 1.0f / 3.14159265f);
        EXPECT_EQ(probe.calls[i].flags, kEvalDiffuseAndHighlight);
    }
    for (size_t i = 4; i < 13; ++i) {
        // Straight below the centre the density is r^2 / (cos * area) = 9 per steradian, about 57
        // on the scale where the uniform hemisphere is 1, so far below the delta marker.
        EXPECT_LT(probe.calls[i].prob, kDeltaLightProb);
        EXPECT_GT(probe.calls[i].prob, 0.0f);
        // The farthest corner is at (0.5, 0.5, 3), where z of the unit direction is 3 / sqrt(9.5),
        // about 0.97.
        EXPECT_GT(probe.calls[i].dir.z, 0.9f); // towards the small rectangle above
    }
    // The sum is each light's mean of what eval answered.
    EXPECT_GT(sum.r, 1.0f / 3.14159265f); // the point light's share alone, in the light unit
    td.releaseContext(ctx);
}

} // namespace
