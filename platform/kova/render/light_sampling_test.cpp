// Both halves of light sampling: what light samples and BSDF draws find of the lights, their
// weights, and pictures whose answer depends on the sampled directions, against quadrature
// computed here from the formulas.
#include "platform/kova/render/core_lights.h"
#include "platform/kova/render/core_mesh.h"
#include "platform/kova/render/frame_buffer.h"
#include "platform/kova/render/kova_context.h"
#include "platform/kova/render/render_camera.h"
#include "platform/kova/render/render_job.h"
#include "platform/kova/render/renderer.h"
#include "platform/kova/render/shade_loop.h"
#include "platform/kova/render/test_bsdfs.h"
#include "platform/kova/render/testing/test_primitives.h"
#include "platform/kova/render/thread_data.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace KUtils;

constexpr double kPi = 3.14159265358979323846;

struct Ball final : KUtils::testing::ShapePrimitive {
    Ball(Shadeable* s, Vector centre, float radius)
        : ShapePrimitive(0, centre, radius, true), s_(s), centre_(centre), radius_(radius) {}
    Shadeable* getShadeable() override { return s_; }
    void fillHitRecord(const RaycastQuery&, HitRecord& rec) override {
        rec.geometricNormal = rec.shadingNormal = (rec.point - centre_) * (1.0f / radius_);
    }
    Shadeable* s_;
    Vector centre_;
    float radius_;
};

// A core mesh: the rectangle at height z over [x0, x1] x [y0, y1], normal up.
std::unique_ptr<CoreMesh> quad(TraceScene& scene, float x0, float x1, float y0, float y1, float z,
                               Shadeable* material) {
    CoreMeshData data;
    data.positions = {{{x0, y0, z}, {x1, y0, z}, {x1, y1, z}, {x0, y1, z}}};
    data.faces = {{{0, 1, 2}}, {{0, 2, 3}}};
    std::string error;
    auto mesh = CoreMesh::build(scene, std::move(data), error);
    EXPECT_TRUE(mesh) << error;
    if (mesh) {
        mesh->material = material;
    }
    return mesh;
}

// A core mesh sphere of the given radius about the origin (latitude-longitude triangles).
std::unique_ptr<CoreMesh> meshSphere(TraceScene& scene, float radius, Shadeable* material) {
    CoreMeshData data;
    const int rings = 24, segments = 48;
    std::vector<Vector> v;
    for (int i = 0; i <= rings; ++i) {
        const double theta = kPi * i / rings;
        for (int j = 0; j < segments; ++j) {
            const double phi = 2 * kPi * j / segments;
            v.emplace_back(float(radius * std::sin(theta) * std::cos(phi)),
                           float(radius * std::sin(theta) * std::sin(phi)),
                           float(radius * std::cos(theta)));
        }
    }
    for (int i = 0; i < rings; ++i) {
        for (int j = 0; j < segments; ++j) {
            const uint32_t a = uint32_t(i * segments + j),
                           b = uint32_t(i * segments + (j + 1) % segments);
            const uint32_t c = a + uint32_t(segments), d = b + uint32_t(segments);
            data.faces.push_back({{a, c, d}});
            data.faces.push_back({{a, d, b}});
        }
    }
    data.positions = {v};
    std::string error;
    auto mesh = CoreMesh::build(scene, std::move(data), error);
    EXPECT_TRUE(mesh) << error;
    if (mesh) {
        mesh->material = material;
    }
    return mesh;
}

// The mean and the variance of one estimate over samples 0 .. count - 1 of a camera-kind ray
// from o along d (one pixel: the sampler's strata over the samples).
struct Estimate {
    double mean = 0, variance = 0;
};
Estimate estimate(KovaRenderer& renderer, Vector o, Vector d, int count) {
    KovaThreadData td(0, 0);
    double sum = 0, sum2 = 0;
    for (int s = 0; s < count; ++s) {
        KovaContext* ctx = td.acquireContext(false);
        ctx->init(&td, &renderer);
        ctx->setRay(o, d, 0.0f, 1e18f);
        ctx->rayFlags = kRayCamera;
        ctx->pixel[0] = 3;
        ctx->pixel[1] = 7;
        ctx->sampleIndex = s;
        ctx->trace();
        const double v = ctx->resultColor.r;
        sum += v;
        sum2 += v * v;
        td.releaseContext(ctx);
        td.releaseOutstanding();
    }
    Estimate e;
    e.mean = sum / count;
    e.variance = sum2 / count - e.mean * e.mean;
    return e;
}

Vector unit(Vector v) {
    return v * (1.0f / std::sqrt(dot(v, v)));
}

// What a light samples towards, the same light reached along that direction: the same place
// and the same density, so the two halves weigh the same draws.
TEST(LightSampling, AHitLightAnswersTheDensityOfItsOwnSample) {
    TraceScene scene;
    EmitterMaterial glow(Color{2, 2, 2});
    auto emitter = quad(scene, -1, 1, -0.5f, 1.5f, 2, &glow);
    std::vector<std::unique_ptr<CoreLight>> lights;
    lights.push_back(std::make_unique<RectLight>(Vector(0.3f, 0, 3), Vector(1, 0, 0),
                                                 Vector(0, -0.5f, 0), Color{1, 1, 1}));
    lights.push_back(std::make_unique<SphereLight>(Vector(1, 2, 4), 0.7f, Color{1, 1, 1}));
    lights.push_back(std::make_unique<DomeLight>(Color{1, 1, 1}));
    const Vector p(0.1f, -0.2f, 0), n = unit(Vector(0.2f, 0, 1));
    for (const auto& light : lights) {
        for (int i = 0; i < 64; ++i) {
            LightSample ls;
            ASSERT_TRUE(light->sample(p, n, (i % 8 + 0.5f) / 8, (i / 8 + 0.5f) / 8, ls));
            LightHit h;
            ASSERT_TRUE(light->hit(p, n, ls.dir, 1e18f, h)) << i;
            EXPECT_NEAR(h.dist, ls.dist, 1e-4f * ls.dist) << i;
            EXPECT_NEAR(h.prob, ls.prob, 1e-3f * ls.prob) << i;
            if (ls.dist < 1e17f) {
                EXPECT_FALSE(light->hit(p, n, ls.dir, ls.dist * 0.99f, h)) << "short of the light";
            } else {
                EXPECT_FALSE(light->hit(p, n, ls.dir, 1e6f, h)) << "a ray that ends sees no dome";
            }
        }
    }
    // Lights from one point or direction are never reached.
    LightHit h;
    EXPECT_FALSE(PointLight(Vector(0, 0, 1), Color{1, 1, 1}).hit(p, n, Vector(0, 0, 1), 1e18f, h));
    // The emitting faces: the density of a sample is the one the mesh answers for its face.
    auto mesh = MeshLight::of(*emitter);
    ASSERT_TRUE(mesh);
    EXPECT_NEAR(mesh->area(), 4.0f, 1e-5f);
    for (int i = 0; i < 16; ++i) {
        LightSample ls;
        ASSERT_TRUE(mesh->sample(p, n, (i % 4 + 0.5f) / 4, (i / 4 + 0.5f) / 4, ls));
        const float cosL = ls.dir.z;
        const int face = -1; // which face: either answers the same density (one radiance)
        EXPECT_EQ(mesh->density(face, ls.dist, cosL), 0.0f);
        EXPECT_NEAR(mesh->density(0, ls.dist, cosL), ls.prob, 1e-4f * ls.prob);
        EXPECT_NEAR(mesh->density(1, ls.dist, -cosL), ls.prob, 1e-4f * ls.prob);
        const Vector q = p + ls.dir * ls.dist;
        EXPECT_NEAR(q.z, 2.0f, 1e-4f);
        EXPECT_TRUE(q.x >= -1 && q.x <= 1 && q.y >= -0.5f && q.y <= 1.5f);
    }
    // A mesh that emits nowhere is no light.
    LambertMaterial grey(Color{0.5f, 0.5f, 0.5f});
    auto dull = quad(scene, 0, 1, 0, 1, 5, &grey);
    EXPECT_FALSE(MeshLight::of(*dull));
}

// The irradiance at (x, y, 0) from the rectangle [-1, 1]^2 at height h (both cosines), by
// midpoint quadrature.
double quadIrradiance(double x, double y, double h, double L) {
    const int n = 600;
    double sum = 0;
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            const double qx = -1 + 2 * (i + 0.5) / n - x, qy = -1 + 2 * (j + 0.5) / n - y;
            const double r2 = qx * qx + qy * qy + h * h;
            sum += h * h / (r2 * r2);
        }
    }
    return L * sum * 4.0 / (double(n) * n);
}

// A 2 x 2 emitter quad over a Lambert plane: reached by light samples, by the plane's cosine
// draws, and by both under the power heuristic, the plane's radiance is rho / pi times the
// irradiance; the three agree within 1 % at 4,096 samples and the combined estimate varies
// least. At 16 samples the light-sampled quad is as smooth as a rectangle light.
TEST(LightSampling, EmitterQuadOverALambertPlaneByEitherHalfAndBoth) {
    const float rho = 0.5f, L = 3.0f, h = 1.0f;
    struct Mode {
        const char* what;
        bool mis, sampleLights;
    };
    const Mode modes[] = {
        {"light samples", false, true}, {"bsdf draws", true, false}, {"both", true, true}};
    for (float x : {0.0f, 1.5f}) {
        const double expected = rho / kPi * quadIrradiance(x, 0, h, L);
        double variance[3] = {};
        for (int m = 0; m < 3; ++m) {
            TraceScene scene;
            LambertMaterial plane(Color{rho, rho, rho});
            EmitterMaterial glow(Color{L, L, L});
            auto floor = quad(scene, -30, 30, -30, 30, 0, &plane);
            auto emitter = quad(scene, -1, 1, -1, 1, h, &glow);
            ASSERT_TRUE(scene.commit());
            KovaRenderer renderer(scene);
            renderer.addCoreMesh(floor.get());
            renderer.addCoreMesh(emitter.get());
            renderer.settings.giDepth = 1;
            CoreLightIntegrator lights;
            ASSERT_TRUE(lights.addEmitters(*emitter));
            EXPECT_FALSE(lights.addEmitters(*floor));
            lights.lightMIS = modes[m].mis;
            lights.sampleAreaLights = modes[m].sampleLights;
            renderer.lightIntegrator = &lights;
            // Seen from the side below the quad, so the view ray meets only the floor.
            const Vector o(x + 4, 0, 0.3f);
            const Estimate e = estimate(renderer, o, unit(Vector(x, 0, 0) - o), 4096);
            EXPECT_NEAR(e.mean, expected, 0.01 * expected) << modes[m].what << " at x " << x;
            variance[m] = e.variance;
        }
        EXPECT_LT(variance[2], variance[0]) << "x " << x;
        EXPECT_LT(variance[2], variance[1]) << "x " << x;
    }
}

// A mirror ball and a glass ball inside an emitting sphere, and under a dome of radiance L (or
// an environment colour of L): what they show is L times the mirror's reflectance, exactly,
// whatever the weights of the lights they reach.
TEST(LightSampling, MirrorAndGlassSeeTheirSurroundingsWhole) {
    const float L = 2.5f, rho = 0.8f;
    enum Around { kEmittingSphere, kDome, kEnvironment };
    for (Around around : {kEmittingSphere, kDome, kEnvironment}) {
        for (bool glass : {false, true}) {
            TraceScene scene;
            MirrorMaterial mirror(Color{rho, rho, rho});
            DielectricMaterial clear(1.5f);
            Ball ball(glass ? static_cast<Shadeable*>(&clear) : &mirror, Vector(0, 0, 0), 1.0f);
            scene.addPrimitive(&ball);
            EmitterMaterial glow(Color{L, L, L});
            std::unique_ptr<CoreMesh> shell;
            if (around == kEmittingSphere) {
                shell = meshSphere(scene, 10.0f, &glow);
            }
            ASSERT_TRUE(scene.commit());
            KovaRenderer renderer(scene);
            renderer.settings.maxDepth = 10;
            CoreLightIntegrator lights;
            if (shell) {
                renderer.addCoreMesh(shell.get());
                ASSERT_TRUE(lights.addEmitters(*shell));
            }
            if (around == kDome) {
                lights.add(std::make_unique<DomeLight>(Color{L, L, L}));
            }
            if (around == kEnvironment) {
                renderer.environment = Color{L, L, L};
            }
            renderer.lightIntegrator = &lights;
            const float expected = glass ? L : L * rho;
            for (float off : {0.0f, 0.4f, 0.8f}) {
                const Estimate e = estimate(renderer, Vector(off, -5, 0.1f), Vector(0, 1, 0), 16);
                EXPECT_NEAR(e.mean, expected, 2e-3f * expected)
                    << "around " << around << " glass " << glass << " off " << off;
            }
        }
    }
}

// A Phong lobe (exponent n, about the mirror direction, normalised, no cosine: the Phong
// BSDF's draws) with both halves, the family's way: its draws (kind 0) set sampleDensity
// (n + 1) cos^n, its light samples are weighted against it always.
class PhongBRDF final : public BRDFSampler {
public:
    explicit PhongBRDF(float n) : n_(n) {}
    int getBRDFFlags(const KovaContext&) override { return 0; }
    int getSampleCount(const KovaContext&) override { return 1; }
    float lobe(const KovaContext& ctx, const Vector& dir) const {
        const Vector r = reflect(ctx.rayDir, ctx.shadingNormal);
        const float c = std::max(0.0f, dot(dir, r));
        return (n_ + 1.0f) * std::pow(c, n_);
    }
    Color eval(const KovaContext& ctx, const Vector& dir, Color& light, Color&, float prob,
               int) override {
        const float v = lobe(ctx, dir);
        // pi x v / (2 pi): the light colour comes over pi.
        float f = v / 2.0f;
        f *= prob * prob / (v * v + prob * prob);
        return {light.r * f, light.g * f, light.b * f};
    }
    KovaContext* getNewContext(KovaContext& ctx, int&, int) override {
        return ctx.newSpawnContext(kSpawnReflect, Color{1, 1, 1}, kRayReflect | kRaySpawned,
                                   ctx.shadingNormal, -1);
    }
    float setupContext(const KovaContext& ctx, KovaContext& nc, float u, int) override {
        const Vector r = reflect(ctx.rayDir, ctx.shadingNormal);
        const Vector t = std::fabs(r.x) > 0.5f ? Vector(0, 1, 0) : Vector(1, 0, 0);
        const Vector a =
            unit(Vector(r.y * t.z - r.z * t.y, r.z * t.x - r.x * t.z, r.x * t.y - r.y * t.x));
        const Vector b(r.y * a.z - r.z * a.y, r.z * a.x - r.x * a.z, r.x * a.y - r.y * a.x);
        const float cosT = std::pow(u, 1.0f / (n_ + 1.0f));
        const float sinT = std::sqrt(std::max(0.0f, 1.0f - cosT * cosT));
        const float phi = float(2 * kPi) * nc.getDMCParam(1);
        nc.rayDir = unit(a * (sinT * std::cos(phi)) + b * (sinT * std::sin(phi)) + r * cosT);
        nc.sampleDensity = (n_ + 1.0f) * std::pow(cosT, n_);
        nc.spawnWeight = Color{1, 1, 1};
        return 1.0f;
    }

private:
    float n_;
};

class PhongMaterial final : public CoreMaterial {
public:
    explicit PhongMaterial(float n) : n_(n) {}
    BSDFSampler* newBSDF(const KovaContext&, int) override {
        struct Holder final : BSDFSampler {
            explicit Holder(float n) : brdf(n) {}
            BRDFSampler* getBRDF(int) override { return &brdf; }
            PhongBRDF brdf;
        };
        return new Holder(n_);
    }

private:
    float n_;
};

// The Phong lobe under a 0.5 x 0.5 rectangle light, at exponents 10, 100 and 1000: the
// highlight is the light's radiance times the lobe's integral over the light, within 1 % at
// 4,096 samples, with the integrator's light MIS on and off (the lobe's own draws are weighted
// either way, as the family's highlights are).
TEST(LightSampling, PhongHighlightUnderASmallRectangleLight) {
    const float L = 4.0f;
    const Vector centre(0.3f, 0, 2), eye(-1.2f, 0, 8);
    for (float n : {10.0f, 100.0f, 1000.0f}) {
        // The mirror direction of the view ray at the origin.
        const Vector d = unit(Vector(0, 0, 0) - eye);
        const Vector r(d.x, d.y, -d.z);
        double expected = 0;
        const int steps = 1000;
        for (int i = 0; i < steps; ++i) {
            for (int j = 0; j < steps; ++j) {
                const double qx = centre.x - 0.25 + 0.5 * (i + 0.5) / steps;
                const double qy = centre.y - 0.25 + 0.5 * (j + 0.5) / steps;
                const double qz = centre.z;
                const double len = std::sqrt(qx * qx + qy * qy + qz * qz);
                const double c = std::max(0.0, (qx * r.x + qy * r.y + qz * r.z) / len);
                const double lobe = (n + 1) * std::pow(c, double(n)) / (2 * kPi);
                expected += L * lobe * (qz / len) / (len * len);
            }
        }
        expected *= 0.25 / (double(steps) * steps);
        for (bool mis : {true, false}) {
            TraceScene scene;
            PhongMaterial shiny(n);
            auto floor = quad(scene, -10, 10, -10, 10, 0, &shiny);
            ASSERT_TRUE(scene.commit());
            KovaRenderer renderer(scene);
            renderer.addCoreMesh(floor.get());
            renderer.settings.gi = false;
            CoreLightIntegrator lights;
            // cross(edgeU, edgeV) down: the light faces the floor.
            lights.add(std::make_unique<RectLight>(centre, Vector(0, 0.5f, 0), Vector(0.5f, 0, 0),
                                                   Color{L, L, L}));
            lights.lightMIS = mis;
            renderer.lightIntegrator = &lights;
            const Estimate e = estimate(renderer, eye, d, 4096);
            EXPECT_NEAR(e.mean, expected, 0.01 * expected) << "exponent " << n << " mis " << mis;
        }
    }
}

// Lambert that says whether it is opaque to shadow rays, and counts the BSDFs it hands out.
class CountingLambert final : public Shadeable, public BSDFInterface, public ShadowOpacity {
public:
    CountingLambert(Color albedo, bool saysOpaque) : inner_(albedo), saysOpaque_(saysOpaque) {}
    void shade(KovaContext& ctx) override {
        ++shades;
        shadeWithBSDF(ctx, *this);
    }
    PluginBase* getPlugin() const override { return const_cast<CountingLambert*>(this); }
    BSDFSampler* newBSDF(const KovaContext& ctx, int flags) override {
        ++handedOut;
        return inner_.newBSDF(ctx, flags);
    }
    void deleteBSDF(const KovaContext& ctx, BSDFSampler* bsdf) override {
        inner_.deleteBSDF(ctx, bsdf);
    }
    bool opaqueToShadows() const override { return saysOpaque_; }
    std::atomic<int> handedOut{0};
    std::atomic<int> shades{0};

private:
    LambertMaterial inner_;
    bool saysOpaque_;
};

// Opaque blockers between a floor and its lights: with every material opaque to shadows the
// first blocker ends a shadow ray (one any-hit query, no BSDF made for it), and the picture is
// the one the walk along the hits gives, bit for bit; a transparent blocker among them is
// still looked at and lets its share through.
TEST(ShadowRays, OpaqueBlockersEndTheRayAtOnceWithTheSamePicture) {
    struct Result {
        std::vector<float> rgba;
        int handedOut, shades;
    };
    auto render = [](bool saysOpaque, bool withTransparent) {
        TraceScene scene;
        CountingLambert floorMaterial(Color{0.7f, 0.7f, 0.7f}, saysOpaque);
        CountingLambert blockerMaterial(Color{0.3f, 0.3f, 0.3f}, saysOpaque);
        TransparentMaterial half(Color{0.5f, 0.5f, 0.5f});
        auto floor = quad(scene, -6, 6, -6, 6, 0, &floorMaterial);
        std::vector<std::unique_ptr<CoreMesh>> blockers;
        for (int i = 0; i < 4; ++i) {
            const float x = -3.0f + 1.8f * float(i);
            blockers.push_back(
                quad(scene, x, x + 0.8f, -2, 2, 1.0f + 0.3f * float(i), &blockerMaterial));
        }
        if (withTransparent) {
            blockers.push_back(quad(scene, -6, 6, 2.5f, 4, 2.5f, &half));
        }
        EXPECT_TRUE(scene.commit());
        KovaRenderer renderer(scene);
        renderer.addCoreMesh(floor.get());
        for (auto& b : blockers) {
            renderer.addCoreMesh(b.get());
        }
        renderer.settings.gi = false;
        EXPECT_EQ(renderer.shadowsStopAtFirstBlocker(), saysOpaque && !withTransparent);
        CoreLightIntegrator lights;
        lights.add(std::make_unique<PointLight>(Vector(0.5f, 0.5f, 5), Color{20, 20, 20}));
        lights.add(std::make_unique<RectLight>(Vector(-1, 1, 4), Vector(0, 1.5f, 0),
                                               Vector(1.5f, 0, 0), Color{3, 3, 3}));
        lights.get(1)->subdivs = 2;
        renderer.lightIntegrator = &lights;
        RenderCamera cam;
        std::string error;
        EXPECT_TRUE(cam.setUp(true, {0, -9, 7}, {0, 0, 0}, {0, 0, 1}, 50, 1, 24, 16, error));
        FrameBuffer fb(24, 16);
        RenderJob(renderer, cam).run(fb, 2, 2);
        return Result{fb.rgba(), floorMaterial.handedOut + blockerMaterial.handedOut,
                      floorMaterial.shades + blockerMaterial.shades};
    };
    const Result walked = render(false, false), fast = render(true, false);
    EXPECT_EQ(fast.rgba, walked.rgba);
    // A BSDF for each shade alone, against one more for each blocked shadow ray's hit.
    EXPECT_EQ(fast.handedOut, fast.shades);
    EXPECT_EQ(walked.shades, fast.shades);
    EXPECT_GT(walked.handedOut, fast.handedOut);
    double dark = 0;
    for (size_t i = 0; i < fast.rgba.size(); i += 4) {
        dark += fast.rgba[i] == 0.0f ? 1 : 0;
    }
    EXPECT_GT(dark, 0) << "some pixels in full shadow";
    // With a transparent blocker as well the walk is taken, and the opaque ones still end it.
    const Result mixedWalked = render(false, true), mixedFast = render(true, true);
    EXPECT_EQ(mixedFast.rgba, mixedWalked.rgba);
    EXPECT_NE(mixedFast.rgba, fast.rgba);
    EXPECT_EQ(mixedFast.handedOut, mixedFast.shades);
}

// A sphere primitive whose surface offers its points by area, as a module primitive that
// emits does.
struct EmittingBall final : KUtils::testing::ShapePrimitive, EmitterSurface {
    EmittingBall(Shadeable* s, Vector centre, float radius)
        : ShapePrimitive(0, centre, radius, true), s_(s), centre_(centre), radius_(radius) {}
    Shadeable* getShadeable() override { return s_; }
    void fillHitRecord(const RaycastQuery&, HitRecord& rec) override {
        rec.geometricNormal = rec.shadingNormal = (rec.point - centre_) * (1.0f / radius_);
    }
    float emitterArea() const override { return float(4 * kPi) * radius_ * radius_; }
    bool emitterPoint(float u1, float u2, Vector& point, Vector& normal) const override {
        const float z = 1.0f - 2.0f * u1, s = std::sqrt(std::max(0.0f, 1.0f - z * z));
        const float phi = float(2 * kPi) * u2;
        normal = Vector(s * std::cos(phi), s * std::sin(phi), z);
        point = centre_ + normal * radius_;
        return true;
    }
    Shadeable* s_;
    Vector centre_;
    float radius_;
};

// Points of a surface of triangles fall on the triangles in proportion to their areas;
// degenerate and non-finite triangles take none.
TEST(LightSampling, EmitterTrianglesArePickedByArea) {
    const std::vector<Vector> corners = {
        {0, 0, 0},   {1, 0, 0}, {0, 1, 0},           // area 0.5
        {5, 5, 5},   {6, 5, 5}, {7, 5, 5},           // degenerate
        {0, 0, 3},   {3, 0, 3}, {0, 1, 3},           // area 1.5
        {0, 0, NAN}, {1, 0, 0}, {0, 1, 0}, {9, 9, 9} // non-finite, and a stray corner
    };
    const EmitterTriangles surface(corners);
    EXPECT_FLOAT_EQ(surface.emitterArea(), 2.0f);
    int onFirst = 0;
    const int n = 64;
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            Vector p, normal;
            ASSERT_TRUE(surface.emitterPoint((i + 0.5f) / n, (j + 0.5f) / n, p, normal));
            ASSERT_TRUE(p.z == 0.0f || p.z == 3.0f);
            EXPECT_GE(p.x, 0.0f);
            EXPECT_GE(p.y, 0.0f);
            EXPECT_NEAR(normal.z, 1.0f, 1e-6f);
            if (p.z == 0.0f) {
                EXPECT_LE(p.x + p.y, 1.0f + 1e-5f);
                ++onFirst;
            } else {
                EXPECT_LE(p.x / 3 + p.y, 1.0f + 1e-5f);
            }
        }
    }
    EXPECT_EQ(onFirst, n * n / 4);
    Vector p, normal;
    EXPECT_FALSE(EmitterTriangles().emitterPoint(0.5f, 0.5f, p, normal));
}

// An emitting sphere primitive over a Lambert plane: the plane's radiance under its centre is
// rho L (R / d)^2; reached by light samples, by the plane's cosine draws, and by both under the
// power heuristic, the three agree within 1 % at 4,096 samples and the combined estimate varies
// least. A primitive that offers no surface, or whose material does not emit, is no light.
TEST(LightSampling, AnEmittingPrimitiveIsSampledAsALight) {
    const float rho = 0.5f, L = 3.0f, R = 0.5f, h = 2.0f;
    const double expected = rho * L * (R / h) * (R / h);
    struct Mode {
        const char* what;
        bool mis, sampleLights;
    };
    const Mode modes[] = {
        {"light samples", false, true}, {"bsdf draws", true, false}, {"both", true, true}};
    double variance[3] = {};
    for (int m = 0; m < 3; ++m) {
        TraceScene scene;
        LambertMaterial plane(Color{rho, rho, rho});
        EmitterMaterial glow(Color{L, L, L});
        auto floor = quad(scene, -30, 30, -30, 30, 0, &plane);
        EmittingBall ball(&glow, Vector(0, 0, h), R);
        scene.addPrimitive(&ball);
        ASSERT_TRUE(scene.commit());
        KovaRenderer renderer(scene);
        renderer.addCoreMesh(floor.get());
        renderer.settings.giDepth = 1;
        CoreLightIntegrator lights;
        ASSERT_TRUE(lights.addEmittingPrimitive(ball));
        lights.lightMIS = modes[m].mis;
        lights.sampleAreaLights = modes[m].sampleLights;
        renderer.lightIntegrator = &lights;
        const Vector o(4, 0, 0.3f);
        const Estimate e = estimate(renderer, o, unit(Vector(0, 0, 0) - o), 4096);
        EXPECT_NEAR(e.mean, expected, 0.01 * expected) << modes[m].what;
        variance[m] = e.variance;
    }
    EXPECT_LT(variance[2], variance[0]);
    EXPECT_LT(variance[2], variance[1]);
    // The light's sample towards a point is the density the draw that hits it is weighed by.
    EmitterMaterial glow(Color{L, L, L});
    EmittingBall ball(&glow, Vector(0, 0, h), R);
    auto light = PrimitiveLight::of(ball);
    ASSERT_TRUE(light);
    EXPECT_NEAR(light->area(), 4 * kPi * R * R, 1e-5);
    for (int i = 0; i < 16; ++i) {
        LightSample ls;
        ASSERT_TRUE(light->sample(Vector(0, 0, 0), Vector(0, 0, 1), (i + 0.5f) / 16, 0.3f, ls));
        const Vector q = ls.dir * ls.dist;
        const Vector n = (q - Vector(0, 0, h)) * (1.0f / R);
        EXPECT_NEAR(std::sqrt(dot(q - Vector(0, 0, h), q - Vector(0, 0, h))), R, 1e-5f);
        EXPECT_NEAR(light->density(ls.dist, dot(ls.dir, n)), ls.prob, 1e-4f * ls.prob);
    }
    LambertMaterial dull(Color{0.5f, 0.5f, 0.5f});
    EmittingBall grey(&dull, Vector(0, 0, h), R);
    Ball plain(&glow, Vector(0, 0, h), R);
    CoreLightIntegrator lights;
    EXPECT_FALSE(lights.addEmittingPrimitive(grey));
    EXPECT_FALSE(lights.addEmittingPrimitive(plain));
    EXPECT_EQ(lights.count(), 0);
}

// Two rectangle lights of light-select entries 0 and 1 over a floor: whichever half reaches a
// light (the light samples, the floor's draws, or both), every sample's light-select entries
// add up to its colour, since the lights are all the scene gives; a mirror's draw files only
// the light it sees.
TEST(LightSampling, LightsReachedByDrawsFileTheirLightSelect) {
    struct Mode {
        const char* what;
        bool mis, sampleLights;
    };
    const Mode modes[] = {
        {"light samples", false, true}, {"bsdf draws", true, false}, {"both", true, true}};
    enum Floor { kLambert, kGlossy, kMirror };
    for (Floor kind : {kLambert, kGlossy, kMirror}) {
        for (const Mode& mode : modes) {
            TraceScene scene;
            LambertMaterial lambert(Color{0.6f, 0.6f, 0.6f});
            GlossyMaterial glossy(Color{0.8f, 0.8f, 0.8f}, 30.0f);
            MirrorMaterial mirror(Color{0.9f, 0.9f, 0.9f});
            Shadeable* material = kind == kLambert  ? static_cast<Shadeable*>(&lambert)
                                  : kind == kGlossy ? static_cast<Shadeable*>(&glossy)
                                                    : &mirror;
            auto floor = quad(scene, -30, 30, -30, 30, 0, material);
            ASSERT_TRUE(scene.commit());
            KovaRenderer renderer(scene);
            renderer.addCoreMesh(floor.get());
            renderer.settings.giDepth = 1;
            CoreLightIntegrator lights;
            // Facing down; the view ray's mirror direction meets the first at its centre.
            lights.add(std::make_unique<RectLight>(Vector(0, 1.5f, 1), Vector(1, 0, 0),
                                                   Vector(0, -1, 0), Color{4, 4, 4}));
            lights.add(std::make_unique<RectLight>(Vector(1.5f, -0.5f, 1), Vector(1, 0, 0),
                                                   Vector(0, -1, 0), Color{2, 3, 5}));
            lights.get(0)->lightSelect = 0;
            lights.get(1)->lightSelect = 1;
            lights.lightMIS = mode.mis;
            lights.sampleAreaLights = mode.sampleLights;
            renderer.lightIntegrator = &lights;
            KovaThreadData td(0, 0);
            const Vector o(0, -3, 2);
            double entry[2] = {}, colour = 0;
            const int count = 256;
            for (int s = 0; s < count; ++s) {
                KovaContext* ctx = td.acquireContext(false);
                ctx->init(&td, &renderer);
                ctx->setRay(o, unit(Vector(0, 0, 0) - o), 0.0f, 1e18f);
                ctx->rayFlags = kRayCamera;
                ctx->enabledChannelMask = 3;
                ctx->sampleIndex = s;
                ctx->trace();
                float sum[3] = {};
                for (int e = 0; e < 2; ++e) {
                    if (ctx->lightingResults && ((ctx->writtenChannelMask >> e) & 1)) {
                        for (int c = 0; c < 3; ++c) {
                            sum[c] += ctx->lightingResults[e * 4 + c];
                        }
                        entry[e] += ctx->lightingResults[e * 4];
                    }
                }
                const float result[3] = {ctx->resultColor.r, ctx->resultColor.g,
                                         ctx->resultColor.b};
                for (int c = 0; c < 3; ++c) {
                    ASSERT_NEAR(sum[c], result[c], 1e-4f * std::max(1.0f, result[c]))
                        << kind << " " << mode.what << " sample " << s << " channel " << c;
                }
                colour += result[0];
                td.releaseContext(ctx);
                td.releaseOutstanding();
            }
            EXPECT_GT(colour, 0.0) << kind << " " << mode.what;
            EXPECT_GT(entry[0], 0.0) << kind << " " << mode.what;
            if (kind == kMirror) {
                EXPECT_EQ(entry[1], 0.0) << mode.what;
                EXPECT_NEAR(entry[0] / count, 0.9 * 4, 1e-4) << mode.what;
            } else if (kind == kLambert) {
                EXPECT_GT(entry[1], 0.0) << mode.what;
            }
        }
    }
}

} // namespace
