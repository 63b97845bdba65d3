// Glossy closure materials rendered by the core, against answers worked out here: a mirror plane
// reflecting an emitter, a GGX plane under a white environment at normal incidence (its
// directional albedo by quadrature of the Trowbridge-Reitz lobe), and a glossy plane's highlight
// at the mirror point of a point light.
#include "shader/bsdf/closure_list.h"

#include "platform/kova/render/core_lights.h"
#include "platform/kova/render/core_mesh.h"
#include "platform/kova/render/renderer.h"
#include "platform/kova/render/shade_loop.h"
#include "platform/kova/render/test_bsdfs.h"
#include "platform/kova/render/thread_data.h"
#include "platform/kova/render/trace_scene.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>

namespace {

using namespace KUtils;

constexpr double kPi = 3.14159265358979323846;

// One member added by add at every hit, from the material's pools.
class ClosureMaterial final : public Shadeable, public BSDFInterface {
public:
    using Adder = std::function<void(BSDFPoolSet&, ClosureArgs&)>;
    ClosureMaterial(Color c, Adder add) : c_(c), add_(std::move(add)) {
        pools_.init(1, -1, nullptr);
    }
    void shade(KovaContext& ctx) override { shadeWithBSDF(ctx, *this); }
    PluginBase* getPlugin() const override { return const_cast<ClosureMaterial*>(this); }
    BSDFSampler* newBSDF(const KovaContext& hit, int) override {
        KovaContext& ctx = const_cast<KovaContext&>(hit);
        GLSLBSDFList* list = pools_.newList(ctx);
        ClosureArgs args(ctx, list, c_);
        add_(pools_, args);
        return list;
    }
    void deleteBSDF(const KovaContext& ctx, BSDFSampler* b) override {
        pools_.giveBack(static_cast<GLSLBSDFList*>(b), ctx.getThreadData()->threadIndex());
    }

private:
    Color c_;
    Adder add_;
    BSDFPoolSet pools_;
};

std::unique_ptr<CoreMesh> quad(TraceScene& scene, float x0, float x1, float y0, float y1, float z) {
    CoreMeshData data;
    data.positions = {{{x0, y0, z}, {x1, y0, z}, {x1, y1, z}, {x0, y1, z}}};
    data.faces = {{{0, 1, 2}}, {{0, 2, 3}}};
    std::string error;
    auto mesh = CoreMesh::build(scene, std::move(data), error);
    EXPECT_TRUE(mesh) << error;
    return mesh;
}

struct Scene {
    TraceScene scene;
    std::unique_ptr<KovaRenderer> renderer;
    KovaThreadData td{0, 0};
    std::unique_ptr<CoreMesh> plane, emitter;
    void commit() {
        scene.commit();
        renderer = std::make_unique<KovaRenderer>(scene);
        renderer->settings.gi = false;
        renderer->addCoreMesh(plane.get());
        if (emitter) {
            renderer->addCoreMesh(emitter.get());
        }
    }
    Color trace(const Vector& eye, const Vector& target) {
        KovaContext* ctx = td.acquireContext(false);
        ctx->init(&td, renderer.get());
        const Vector d = target - eye;
        ctx->setRay(eye, d * (1.0f / std::sqrt(dot(d, d))), 0.0f, 1e18f);
        ctx->rayFlags = kRayCamera;
        ctx->trace();
        const Color c = ctx->resultColor;
        td.releaseContext(ctx);
        td.releaseOutstanding();
        return c;
    }
};

TEST(GlossyRender, AMirrorPlaneReflectsAnEmitter) {
    ClosureMaterial mirror({0.9f, 0.9f, 0.9f}, [](BSDFPoolSet& p, ClosureArgs& a) {
        p.addMirror(a, {1, 1, 1});
    });
    EmitterMaterial glow({2, 2, 2});
    Scene s;
    s.plane = quad(s.scene, -10, 10, -10, 10, 0);
    s.plane->material = &mirror;
    // The emitter at height 4 over x in [1, 3]: the ray from the eye (-2, 0, 2) to (x, 0, 0)
    // leaves towards (x + 2, 0, 2) and meets height 4 at 3x + 4, on it for x in [-1, -1/3].
    s.emitter = quad(s.scene, 1, 3, -1, 1, 4);
    s.emitter->material = &glow;
    s.commit();
    const Vector eye(-2, 0, 2);
    for (float x : {-0.9f, -0.6f, -0.4f}) {
        EXPECT_NEAR(s.trace(eye, Vector(x, 0, 0)).r, 1.8f, 1e-4f) << x;
    }
    for (float x : {-1.5f, 0.0f, 0.5f}) {
        EXPECT_EQ(s.trace(eye, Vector(x, 0, 0)).r, 0.0f) << x;
    }
}

// (1 / 2 pi) x the integral of the GGX value 2 pi D G1(V) G1(L) / (4 cos V), at normal
// incidence, with the Trowbridge-Reitz D and Smith's G1 written here.
double ggxAlbedoAtNormalIncidence(double alpha) {
    const double a2 = alpha * alpha;
    const int nt = 20000;
    double sum = 0.0;
    for (int i = 0; i < nt; ++i) {
        const double t = 0.5 * kPi * (i + 0.5) / nt;
        const double cl = std::cos(t), sl = std::sin(t);
        const double ch = std::cos(0.5 * t); // the half vector of (0, 0, 1) and L
        const double k = 1.0 + (a2 - 1.0) * ch * ch;
        const double d = a2 / (kPi * k * k);
        const double tan2 = (1.0 - cl * cl) / (cl * cl);
        const double g1 = 2.0 / (1.0 + std::sqrt(1.0 + a2 * tan2));
        sum += d * g1 / 4.0 * 2.0 * kPi * sl;
    }
    return sum * (0.5 * kPi / nt);
}

TEST(GlossyRender, AGgxPlaneUnderAWhiteEnvironmentGivesItsAlbedo) {
    ClosureMaterial ggx({1, 1, 1}, [](BSDFPoolSet& p, ClosureArgs& a) {
        a.highlightGlossiness = a.reflectionGlossiness = 0.6f;
        a.softenEdge = 0.0f;
        a.subdivs = 32;
        p.addGGX(a, {1, 1, 1});
    });
    Scene s;
    s.plane = quad(s.scene, -10, 10, -10, 10, 0);
    s.plane->material = &ggx;
    s.commit();
    s.renderer->environment = {1, 1, 1};
    const double want = ggxAlbedoAtNormalIncidence(0.16);
    ASSERT_GT(want, 0.9);
    ASSERT_LT(want, 1.0);
    EXPECT_NEAR(s.trace(Vector(0, 0, 3), Vector(0, 0, 0)).r, want, 0.02 * want);
}

TEST(GlossyRender, AHighlightSitsAtTheLightsMirrorPoint) {
    ClosureMaterial ggx({0.8f, 0.8f, 0.8f}, [](BSDFPoolSet& p, ClosureArgs& a) {
        a.highlightGlossiness = a.reflectionGlossiness = 0.8f;
        a.traceReflections = 0;
        p.addGGX(a, {1, 1, 1});
    });
    Scene s;
    s.plane = quad(s.scene, -10, 10, -10, 10, 0);
    s.plane->material = &ggx;
    s.commit();
    CoreLightIntegrator lights;
    lights.add(std::make_unique<PointLight>(Vector(1.5f, 0.5f, 2), Color{10, 10, 10}));
    s.renderer->lightIntegrator = &lights;
    // Eye (-1.5, -0.5, 2) and light (1.5, 0.5, 2) at one height: the mirror point is the origin.
    const Vector eye(-1.5f, -0.5f, 2);
    float best = -1.0f, bestX = 9, bestY = 9;
    for (int i = -6; i <= 6; ++i) {
        for (int j = -6; j <= 6; ++j) {
            const float x = 0.1f * i, y = 0.1f * j;
            const float r = s.trace(eye, Vector(x, y, 0)).r;
            if (r > best) {
                best = r;
                bestX = x;
                bestY = y;
            }
        }
    }
    EXPECT_GT(best, 0.0f);
    EXPECT_NEAR(bestX, 0.0f, 1e-6f);
    EXPECT_NEAR(bestY, 0.0f, 1e-6f);
}

} // namespace
