// The shading contract with BRDFs written the family's way (testing/family_brdfs.h): the light
// unit, self-lighting through computeLighting and its diffuse bounce, the highlight pass, results
// written by assignment, dropped non-finite answers, both halves of MIS against Lambert's
// polygon irradiance, and sides and volume exits.
#include "platform/kova/render/core_lights.h"
#include "platform/kova/render/core_mesh.h"
#include "platform/kova/render/frame_buffer.h"
#include "platform/kova/render/kova_context.h"
#include "platform/kova/render/message_sink.h"
#include "platform/kova/render/render_camera.h"
#include "platform/kova/render/render_job.h"
#include "platform/kova/render/renderer.h"
#include "platform/kova/render/shade_loop.h"
#include "platform/kova/render/test_bsdfs.h"
#include "platform/kova/render/testing/family_brdfs.h"
#include "platform/kova/render/testing/test_primitives.h"
#include "platform/kova/render/thread_data.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace KUtils;
using KUtils::testing::FamilyLambert;
using KUtils::testing::FamilyMaterial;
using KUtils::testing::unitOf;
using KUtils::testing::writeResult;

constexpr double kPi = 3.14159265358979323846;

// The rectangle at height z over [x0, x1] x [y0, y1], normal up.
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

// A sphere primitive of a material (normals outwards).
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

// The mean of resultColor.r over samples 0 .. count - 1 of a camera-kind ray from o along d.
double meanOf(KovaRenderer& renderer, Vector o, Vector d, int count) {
    KovaThreadData td(0, 0);
    double sum = 0;
    for (int s = 0; s < count; ++s) {
        KovaContext* ctx = td.acquireContext(false);
        ctx->init(&td, &renderer);
        ctx->setRay(o, d, 0.0f, 1e18f);
        ctx->rayFlags = kRayCamera;
        ctx->pixel[0] = 3;
        ctx->pixel[1] = 7;
        ctx->sampleIndex = s;
        ctx->trace();
        sum += ctx->resultColor.r;
        td.releaseContext(ctx);
        td.releaseOutstanding();
    }
    return sum / count;
}

// Highlights only: eval answers the light colour for bit 1, nothing for bit 0.
class HighlightOnly final : public BRDFSampler {
public:
    Color eval(const KovaContext&, const Vector&, Color& light, Color&, float, int flags) override {
        return (flags & kEvalHighlight) ? light : Color();
    }
    void traceForward(KovaContext& ctx, bool) override { writeResult(ctx, Color()); }
};

// Writes one colour by assignment and glows (a core that added emission or light would show).
class Assigning final : public BRDFSampler {
public:
    Color getSelfIllumination(const KovaContext&) override { return {0.5f, 0.5f, 0.5f}; }
    Color eval(const KovaContext&, const Vector&, Color& light, Color&, float, int flags) override {
        return (flags & kEvalDiffuse) ? light : Color();
    }
    void traceForward(KovaContext& ctx, bool) override { writeResult(ctx, {0.3f, 0.2f, 0.1f}); }
};

// Two self-lighting members, each asking computeLighting with itself.
class TwoMembers final : public BRDFSampler {
public:
    TwoMembers(Color a, Color b) : a_(a), b_(b) {}
    void traceForward(KovaContext& ctx, bool) override {
        a_.traceForward(ctx, true);
        const Color first = ctx.resultColor;
        b_.traceForward(ctx, true);
        writeResult(ctx, {first.r + ctx.resultColor.r, first.g + ctx.resultColor.g,
                          first.b + ctx.resultColor.b});
    }

private:
    FamilyLambert a_, b_;
};

// Answers NaN from eval.
class Poisoned final : public FamilyLambert {
public:
    Poisoned() : FamilyLambert({0.5f, 0.5f, 0.5f}) {}
    Color eval(const KovaContext&, const Vector&, Color&, Color&, float, int) override {
        return {std::nanf(""), 0, 0};
    }
};

class CountingSink final : public KovaMessageSink {
public:
    void info(const char*, ...) override {}
    void error(const char*, ...) override {}
    void report(const char* format, ...) override {
        va_list a;
        va_start(a, format);
        char text[256];
        std::vsnprintf(text, sizeof text, format, a);
        va_end(a);
        reports.push_back(text);
    }
    void abortRender(int) override {}
    std::vector<std::string> reports;
};

// A plane at z = 0 under a point light, seen from above at the origin.
struct PointLitPlane {
    TraceScene scene;
    KovaRenderer renderer{scene};
    CoreLightIntegrator lights;
    std::unique_ptr<CoreMesh> plane;
    PointLitPlane(Shadeable* material, Vector light, Color intensity) {
        plane = quad(scene, -5, 5, -5, 5, 0, material);
        EXPECT_TRUE(scene.commit());
        renderer.addCoreMesh(plane.get());
        renderer.settings.gi = false;
        lights.add(std::make_unique<PointLight>(light, intensity));
        renderer.lightIntegrator = &lights;
    }
};

TEST(ShadingContract, SelfLightingBRDFsHighlightsAndAssignedResults) {
    const Vector light(0.6f, 0.3f, 2.0f);
    const float I = 5.0f;
    const double r2 = dot(light, light);
    const double cosine = light.z / std::sqrt(r2);
    // The unit: rho / pi x I cos / r^2.
    {
        FamilyMaterial<FamilyLambert> lambert(FamilyLambert({0.5f, 0.5f, 0.5f}));
        PointLitPlane s(&lambert, light, {I, I, I});
        const double expected = 0.5 / kPi * I * cosine / r2;
        EXPECT_NEAR(meanOf(s.renderer, {0, 0, 3}, {0, 0, -1}, 4), expected, 1e-5 * expected);
    }
    // A highlight-only BRDF shows its light once: E / pi, not twice.
    {
        FamilyMaterial<HighlightOnly> shiny{HighlightOnly()};
        PointLitPlane s(&shiny, light, {I, I, I});
        const double expected = I / r2 / kPi;
        EXPECT_NEAR(meanOf(s.renderer, {0, 0, 3}, {0, 0, -1}, 4), expected, 1e-5 * expected);
    }
    // A BRDF that assigns its colour is not added to: no emission, no light of the core's.
    {
        FamilyMaterial<Assigning> fixed{Assigning()};
        PointLitPlane s(&fixed, light, {I, I, I});
        EXPECT_FLOAT_EQ(float(meanOf(s.renderer, {0, 0, 3}, {0, 0, -1}, 4)), 0.3f);
    }
    // Two members asking with themselves sum to the lit colour of their summed colours, with the
    // diffuse bounce on (the same draws for both).
    {
        FamilyMaterial<TwoMembers> pair{TwoMembers({0.2f, 0.2f, 0.2f}, {0.3f, 0.3f, 0.3f})};
        FamilyMaterial<FamilyLambert> whole(FamilyLambert({0.5f, 0.5f, 0.5f}));
        double values[2];
        Shadeable* materials[2] = {&pair, &whole};
        for (int k = 0; k < 2; ++k) {
            TraceScene scene;
            KovaRenderer renderer(scene);
            auto floor = quad(scene, -5, 5, -5, 5, 0, materials[k]);
            auto wall = quad(scene, -5, 5, -5, 5, 3, materials[k]); // something to bounce off
            ASSERT_TRUE(scene.commit());
            renderer.addCoreMesh(floor.get());
            renderer.addCoreMesh(wall.get());
            CoreLightIntegrator lights;
            lights.add(std::make_unique<PointLight>(light, Color{I, I, I}));
            lights.add(std::make_unique<RectLight>(Vector(0, 0, 2.5f), Vector(0, 1, 0),
                                                   Vector(1, 0, 0), Color{2, 2, 2}));
            renderer.lightIntegrator = &lights;
            values[k] = meanOf(renderer, {0.1f, 0, 1}, {0, 0, -1}, 64);
        }
        EXPECT_GT(values[1], 0.0);
        EXPECT_NEAR(values[0], values[1], 1e-5 * values[1]);
    }
}

TEST(ShadingContract, NonFiniteAnswersAreDroppedCountedAndReportedOnce) {
    FamilyMaterial<Poisoned> poisoned{Poisoned()};
    PointLitPlane s(&poisoned, {0, 0, 2}, {4, 4, 4});
    CountingSink sink;
    s.renderer.sink = &sink;
    RenderCamera camera;
    std::string error;
    ASSERT_TRUE(camera.setUp(true, {0, 0, 3}, {0, 0, 0}, {0, 1, 0}, 30, 1, 4, 4, error)) << error;
    FrameBuffer fb(4, 4);
    const RenderJobResult r = RenderJob(s.renderer, camera).run(fb, 2, 2);
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 4; ++x) {
            EXPECT_TRUE(std::isfinite(fb.pixel(x, y).r)) << x << "," << y;
            EXPECT_EQ(fb.pixel(x, y).r, 0.0f);
        }
    }
    // One light sample a camera sample, in the diffuse pass and in the highlight pass.
    EXPECT_EQ(r.droppedShading, 4u * 4u * 2u * 2u);
    ASSERT_EQ(sink.reports.size(), 1u);
    EXPECT_NE(sink.reports[0].find("64 non-finite"), std::string::npos) << sink.reports[0];
}

// A self-lighting Lambert sphere under a dome with GI on is its albedo: the dome reached by the
// light samples and by the bounce's draws, weighted against each other (MIS on), or by the light
// samples alone (off: the draws take no light the integrator samples).
TEST(ShadingContract, FurnaceSphereIsItsAlbedoWithMISOnAndOff) {
    for (bool mis : {true, false}) {
        FamilyMaterial<FamilyLambert> clay(FamilyLambert({0.7f, 0.7f, 0.7f}));
        Ball ball(&clay, {0, 0, 0}, 1.0f);
        TraceScene scene;
        ASSERT_TRUE(scene.addPrimitive(&ball));
        scene.commit();
        KovaRenderer renderer(scene);
        CoreLightIntegrator lights;
        lights.add(std::make_unique<DomeLight>(Color{1, 1, 1}));
        lights.lightMIS = mis;
        renderer.lightIntegrator = &lights;
        for (Vector d : {Vector(0, 0, -1), unitOf(Vector(0.4f, 0.1f, -1))}) {
            const double m = meanOf(renderer, Vector(0.3f, 0.2f, 0) - d * 4.0f, d, 1024);
            EXPECT_NEAR(m, 0.7, 0.015 * 0.7) << "mis " << mis;
        }
    }
}

// Lambert's irradiance from a polygon of radiance L seen from the origin, normal +z:
// E = L / 2 sum gamma_i n . (v_i x v_i+1) / |v_i x v_i+1|.
double polygonIrradiance(const std::vector<Vector>& corners, double L) {
    double sum = 0;
    for (size_t i = 0; i < corners.size(); ++i) {
        const Vector a = unitOf(corners[i]), b = unitOf(corners[(i + 1) % corners.size()]);
        const Vector c = KUtils::testing::crossOf(a, b);
        const double len = std::sqrt(double(dot(c, c)));
        const double gamma = std::acos(std::clamp(double(dot(a, b)), -1.0, 1.0));
        sum += gamma * c.z / len;
    }
    return std::fabs(L / 2 * sum);
}

TEST(ShadingContract, BothHalvesUnderARectLightWithMISOnAndOff) {
    const Vector centre(0.4f, 0.2f, 1.0f);
    const float L = 3.0f;
    const std::vector<Vector> corners = {
        centre + Vector(-0.5f, -0.5f, 0), centre + Vector(0.5f, -0.5f, 0),
        centre + Vector(0.5f, 0.5f, 0), centre + Vector(-0.5f, 0.5f, 0)};
    const double lambert = 0.6 / kPi * polygonIrradiance(corners, L);
    double glossy[2] = {0, 0};
    for (int k = 0; k < 2; ++k) {
        const bool mis = k == 0;
        FamilyMaterial<FamilyLambert> matte(FamilyLambert({0.6f, 0.6f, 0.6f}));
        GlossyMaterial shiny({0.8f, 0.8f, 0.8f}, 20.0f);
        for (Shadeable* m : {static_cast<Shadeable*>(&matte), static_cast<Shadeable*>(&shiny)}) {
            TraceScene scene;
            auto floor = quad(scene, -10, 10, -10, 10, 0, m);
            ASSERT_TRUE(scene.commit());
            KovaRenderer renderer(scene);
            renderer.addCoreMesh(floor.get());
            CoreLightIntegrator lights;
            // cross(edgeU, edgeV) down: the light faces the floor.
            lights.add(std::make_unique<RectLight>(centre, Vector(0, 1, 0), Vector(1, 0, 0),
                                                   Color{L, L, L}));
            lights.lightMIS = mis;
            renderer.lightIntegrator = &lights;
            const Vector eye(-1.0f, -0.5f, 2.0f);
            const double mean = meanOf(renderer, eye, unitOf(Vector(0, 0, 0) - eye), 2048);
            if (m == &matte) {
                EXPECT_NEAR(mean, lambert, 0.02 * lambert) << "mis " << mis;
            } else {
                glossy[k] = mean;
            }
        }
    }
    EXPECT_GT(glossy[0], 0.0);
    EXPECT_NEAR(glossy[1], glossy[0], 0.03 * glossy[0]);
}

// A refractor the family's way: the relative index from normalFlipped (a volume's exit seen as
// its front) or the back side; it records the sides it was shaded on.
class Refractor final : public BRDFSampler {
public:
    explicit Refractor(std::vector<int>* sides) : sides_(sides) {}
    int getSampleCount(const KovaContext&) override { return 1; }
    KovaContext* getNewContext(KovaContext& ctx, int&, int kind) override {
        return kind == kDrawOwn ? ctx.newSpawnContext(kSpawnRefract, Color{1, 1, 1},
                                                      kRayRefract | kRaySpawned, ctx.rayDir, -1)
                                : nullptr;
    }
    float setupContext(const KovaContext& ctx, KovaContext& nc, float, int) override {
        const bool out = ctx.normalFlipped || ctx.backSide;
        const Vector n = ctx.backSide ? -ctx.shadingNormal : ctx.shadingNormal;
        Vector t;
        if (!refract(unitOf(ctx.rayDir), n, out ? 1.5f : 1.0f / 1.5f, t)) {
            t = reflect(unitOf(ctx.rayDir), n);
        }
        nc.rayDir = t;
        return 1.0f;
    }
    void traceForward(KovaContext& ctx, bool b) override {
        sides_->push_back(ctx.normalFlipped * 2 + (ctx.backSide ? 1 : 0));
        writeResult(ctx, Color());
        BRDFSampler::traceForward(ctx, b);
    }

private:
    std::vector<int>* sides_;
};

TEST(ShadingContract, SidesNormalsAndVolumeExits) {
    // A double-sided plane lit and seen from below equals the same from above; a one-sided one
    // from behind is black.
    for (bool doubleSided : {true, false}) {
        double seen[2];
        for (int below = 0; below < 2; ++below) {
            const float s = below ? -1.0f : 1.0f;
            FamilyMaterial<FamilyLambert> m(FamilyLambert({0.5f, 0.5f, 0.5f}), doubleSided);
            PointLitPlane p(&m, {0.6f, 0.3f, 2.0f * s}, {5, 5, 5});
            seen[below] = meanOf(p.renderer, {0.1f, 0, 3 * s}, {0, 0, -s}, 4);
        }
        EXPECT_GT(seen[0], 0.0);
        if (doubleSided) {
            EXPECT_NEAR(seen[1], seen[0], 1e-6 * seen[0]);
        } else {
            EXPECT_EQ(seen[1], 0.0);
        }
    }
    // A refracting sphere holding a volume: entered on the front, left through its exit (front
    // again, normalFlipped); it bends rays as a lens, so the emitting half-plane behind it
    // (x > 0) shows on the other side.
    AbsorbingVolume clear(Color{0, 0, 0});
    std::vector<int> sides;
    FamilyMaterial<Refractor> glass(Refractor(&sides), true, &clear);
    Ball ball(&glass, {0, 0, 0}, 1.0f);
    EmitterMaterial lamp(Color{1, 1, 1});
    TraceScene scene;
    KovaRenderer renderer(scene);
    ASSERT_TRUE(scene.addPrimitive(&ball));
    auto wall = quad(scene, 0, 20, -20, 20, -5, &lamp);
    ASSERT_TRUE(scene.commit());
    renderer.addCoreMesh(wall.get());
    for (float x : {-0.5f, 0.5f}) {
        sides.clear();
        const double m = meanOf(renderer, {x, 0, 5}, {0, 0, -1}, 1);
        EXPECT_EQ(m, x < 0 ? 1.0 : 0.0) << x;
        EXPECT_EQ(sides, (std::vector<int>{0, 2})) << x; // front, then the exit
    }
    // Without the volume the exit is a back-side hit, normals as the surface has them.
    FamilyMaterial<Refractor> bare(Refractor(&sides), true, nullptr);
    Ball plain(&bare, {0, 0, 0}, 1.0f);
    TraceScene scene2;
    KovaRenderer renderer2(scene2);
    ASSERT_TRUE(scene2.addPrimitive(&plain));
    auto wall2 = quad(scene2, 0, 20, -20, 20, -5, &lamp);
    ASSERT_TRUE(scene2.commit());
    renderer2.addCoreMesh(wall2.get());
    sides.clear();
    EXPECT_EQ(meanOf(renderer2, {-0.5f, 0, 5}, {0, 0, -1}, 1), 1.0);
    EXPECT_EQ(sides, (std::vector<int>{0, 1}));
}

// The spawn's weights, the depth override, the volume enclosing another, the bases' defaults.
TEST(ShadingContract, SpawnWeightsDepthAndBaseDefaults) {
    TraceScene scene;
    scene.commit();
    KovaRenderer renderer(scene);
    KovaThreadData td(0, 0);
    KovaContext* ctx = td.acquireContext(false);
    ctx->init(&td, &renderer);
    EXPECT_EQ(ctx->sampleDensity, 1e18f);
    ctx->rayWeight = {0.5f, 1, 2};
    KovaContext* nc = ctx->newSpawnContext(0, {0.5f, 0.5f, 0.25f}, kRaySpawned, {0, 0, 1}, -1);
    ASSERT_NE(nc, nullptr);
    EXPECT_EQ(nc->spawnWeight, (Color{0.5f, 0.5f, 0.25f}));
    EXPECT_EQ(nc->rayWeight, (Color{0.25f, 0.5f, 0.5f}));
    EXPECT_EQ(nc->sampleDensity, 1e18f);
    ctx->releaseContext(nc);

    renderer.settings.maxDepth = 7;
    renderer.settings.depthOverride = false;
    renderer.settings.depthOverrideValue = 2;
    EXPECT_EQ(renderer.settings.overrideDepth(), 7);
    renderer.settings.depthOverride = true;
    EXPECT_EQ(renderer.settings.overrideDepth(), 2);
    EXPECT_EQ(renderer.maxDepth(), 2);

    AbsorbingVolume a(Color{}), b(Color{}), c(Color{});
    ctx->pushVolume(&a);
    ctx->pushVolume(&b);
    EXPECT_EQ(ctx->currentVolume(), &b);
    EXPECT_EQ(ctx->currentVolume(&b), &a);
    EXPECT_EQ(ctx->currentVolume(&a), nullptr);
    EXPECT_EQ(ctx->currentVolume(&c), nullptr);

    class Bare final : public BRDFSampler {
    public:
        Color getTransparency(const KovaContext&) override { return {0.25f, 1.5f, -1}; }
    } bare;
    int id = 0;
    EXPECT_EQ(bare.getNewContext(*ctx, id, 0), nullptr);
    EXPECT_EQ(bare.getNewContext(*ctx, id, 2), nullptr);
    EXPECT_EQ(bare.getChannelInfo(*ctx), nullptr);
    EXPECT_EQ(bare.getCoverage(*ctx, Color{1, 1, 1}), (Color{0.75f, 0, 2}));
    ctx->pixel[0] = 4;
    EXPECT_EQ(BRDFSampler::getDMCParam(*ctx, 5), ctx->getDMCParam(5));
    td.releaseContext(ctx);
}

} // namespace
