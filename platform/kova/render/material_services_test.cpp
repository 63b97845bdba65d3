// What a material reads of the render beside its shading: the environment override.
#include "platform/kova/render/core_lights.h"
#include "platform/kova/render/kova_context.h"
#include "platform/kova/render/renderer.h"
#include "platform/kova/render/shade_loop.h"
#include "platform/kova/render/test_bsdfs.h"
#include "platform/kova/render/testing/test_primitives.h"
#include "platform/kova/render/texture_interface.h"
#include "platform/kova/render/thread_data.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace {

using namespace KUtils;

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

class Flat final : public TextureInterface {
public:
    explicit Flat(AColor c) : c_(c) {}
    PluginBase* getPlugin() const override { return nullptr; }
    AColor getTexColor(const KovaContext&) override {
        ++calls;
        return c_;
    }
    int calls = 0;

private:
    AColor c_;
};

// A mirror that sets an environment override for the rays it spawns before it draws.
class OverridingMirror final : public CoreMaterial {
public:
    OverridingMirror(TextureInterface* tex, int priority) : tex_(tex), priority_(priority) {}
    BSDFSampler* newBSDF(const KovaContext& ctx, int flags) override {
        struct Brdf final : BRDFSampler {
            TextureInterface* tex;
            int priority;
            int getBRDFFlags(const KovaContext&) override { return 0; }
            KovaContext* getNewContext(KovaContext& ctx, int&, int kind) override {
                return kind == kDrawOwn
                           ? ctx.newSpawnContext(kSpawnReflect, Color{1, 1, 1},
                                                 kRayReflect | kRaySpawned, ctx.shadingNormal, -1)
                           : nullptr;
            }
            float setupContext(const KovaContext& ctx, KovaContext& nc, float, int) override {
                nc.rayDir = reflect(ctx.rayDir, viewerNormal(ctx));
                return 1.0f;
            }
            void traceForward(KovaContext& ctx, bool lit) override {
                ctx.setEnvironmentOverride(tex, priority, 1);
                ctx.resultColor = Color();
                BRDFSampler::traceForward(ctx, lit);
            }
        };
        struct Holder final : BSDFSampler {
            Brdf brdf;
            BRDFSampler* getBRDF(int) override { return &brdf; }
        };
        auto* h = new Holder();
        h->brdf.tex = tex_;
        h->brdf.priority = priority_;
        return h;
    }

private:
    TextureInterface* tex_;
    int priority_;
};

// A mirror ball whose BSDF sets an override answering red reflects red, also under a dome;
// the camera's misses still see the background and a plain reflection the environment; a
// higher priority set by the parent wins; a non-finite answer counts as black.
TEST(EnvironmentOverride, SpawnedRaysThatLeaveTheSceneSeeTheOverride) {
    Flat red(AColor{1, 0, 0, 1}), green(AColor{0, 1, 0, 1}), bad(AColor{NAN, 0, 0, 1});
    EXPECT_EQ(red.getInterfaceID(), 0x77780002);
    EXPECT_STREQ(red.getExtensionName(), "EXT_TEXTURE");
    EXPECT_EQ(red.getTexColor2(KovaContext()), AColor());
    for (Flat* tex : {&red, &bad}) {
        TraceScene scene;
        OverridingMirror mirror(tex, 1);
        Ball ball(&mirror, Vector(0, 0, 0), 1.0f);
        scene.addPrimitive(&ball);
        ASSERT_TRUE(scene.commit());
        KovaRenderer renderer(scene);
        renderer.background = Color{0.1f, 0.2f, 0.3f};
        renderer.environment = Color{0, 0, 1};
        CoreLightIntegrator lights;
        lights.add(std::make_unique<DomeLight>(Color{0.5f, 0.5f, 0.5f}));
        renderer.lightIntegrator = &lights;
        KovaThreadData td(0, 0);
        auto camera = [&](Vector o, Vector d) {
            KovaContext* ctx = td.acquireContext(false);
            ctx->init(&td, &renderer);
            ctx->setRay(o, d, 0.0f, 1e18f);
            ctx->rayFlags = kRayCamera;
            ctx->trace();
            const Color c = ctx->resultColor;
            td.releaseContext(ctx);
            td.releaseOutstanding();
            return c;
        };
        const Color hit = camera(Vector(0.2f, 0, 5), Vector(0, 0, -1));
        const Color want = tex == &red ? Color{1, 0, 0} : Color();
        EXPECT_EQ(hit, want);
        EXPECT_EQ(camera(Vector(5, 0, 5), Vector(0, 0, -1)), renderer.background);
        if (tex == &bad) {
            EXPECT_GT(renderer.droppedShading.load(), 0u);
        }
        // The parent of the ray that meets the ball set a higher override: it holds.
        for (int parentPriority : {5, 0}) {
            KovaContext* parent = td.acquireContext(false);
            parent->init(&td, &renderer);
            parent->hitPoint = Vector(0.2f, 0, 5);
            parent->hasHit = true;
            parent->setEnvironmentOverride(&green, parentPriority, 1);
            KovaContext* nc = parent->newSpawnContext(
                kSpawnReflect, Color{1, 1, 1}, kRayReflect | kRaySpawned, Vector(0, 0, -1), -1);
            nc->setRay(Vector(0.2f, 0, 5), Vector(0, 0, -1), 0.0f, 1e18f);
            nc->trace();
            const Color got = nc->resultColor;
            parent->releaseContext(nc);
            td.releaseContext(parent);
            td.releaseOutstanding();
            if (parentPriority == 5) {
                EXPECT_EQ(got, (Color{0, 1, 0})) << "the parent's higher override";
            } else {
                EXPECT_EQ(got, want) << "the ball's own, of higher priority";
            }
        }
    }
    // Without an override a spawned ray that leaves sees the environment and the dome.
    TraceScene empty;
    ASSERT_TRUE(empty.commit());
    KovaRenderer renderer(empty);
    renderer.environment = Color{0, 0, 1};
    KovaThreadData td(0, 0);
    KovaContext* parent = td.acquireContext(false);
    parent->init(&td, &renderer);
    parent->hasHit = true;
    KovaContext* nc = parent->newSpawnContext(kSpawnReflect, Color{1, 1, 1},
                                              kRayReflect | kRaySpawned, Vector(0, 0, 1), -1);
    nc->trace();
    EXPECT_EQ(nc->resultColor, (Color{0, 0, 1}));
    parent->releaseContext(nc);
    // A cleared context forgets the override it set.
    parent->setEnvironmentOverride(&red, 1, 0);
    EXPECT_EQ(parent->spawnOverride, &red);
    parent->clear();
    EXPECT_EQ(parent->spawnOverride, nullptr);
    td.releaseContext(parent);
}

} // namespace
