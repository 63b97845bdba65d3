// What a material reads of the render beside its shading: the environment override, probe
// rays and the sequence data's GI cache.
#include "platform/kova/render/core_lights.h"
#include "platform/kova/render/core_mesh.h"
#include "platform/kova/render/kova_context.h"
#include "platform/kova/render/renderer.h"
#include "platform/kova/render/sequence_data.h"
#include "platform/kova/render/shade_loop.h"
#include "platform/kova/render/test_bsdfs.h"
#include "platform/kova/render/testing/test_primitives.h"
#include "platform/kova/render/texture_interface.h"
#include "platform/kova/render/thread_data.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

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

// The unit box about the origin, faces wound outwards.
std::unique_ptr<CoreMesh> unitBox(TraceScene& scene, Shadeable* material) {
    CoreMeshData data;
    std::vector<Vector> v;
    for (int i = 0; i < 8; ++i) {
        v.emplace_back((i & 1) ? 0.5f : -0.5f, (i & 2) ? 0.5f : -0.5f, (i & 4) ? 0.5f : -0.5f);
    }
    data.positions = {v};
    data.faces = {{{0, 2, 1}}, {{1, 2, 3}}, {{4, 5, 6}}, {{5, 7, 6}}, {{0, 1, 4}}, {{1, 5, 4}},
                  {{2, 6, 3}}, {{3, 6, 7}}, {{0, 4, 2}}, {{2, 4, 6}}, {{1, 3, 5}}, {{3, 7, 5}}};
    std::string error;
    auto mesh = CoreMesh::build(scene, std::move(data), error);
    EXPECT_TRUE(mesh) << error;
    if (mesh) {
        mesh->material = material;
    }
    return mesh;
}

// Probes into the unit box from outside along a vector of length 2: the distance is in units
// of the vector, the hit's shade data is the mesh's (the same pointer), a window that ends
// before the box finds nothing, a zero or non-finite vector nothing; the parent's skip hit is
// passed over when asked. A ray spawned from a back-side hit of the same mesh is backSide2.
TEST(ProbeRays, OneQueryAlongAVector) {
    TraceScene scene;
    LambertMaterial grey(Color{0.5f, 0.5f, 0.5f});
    auto box = unitBox(scene, &grey);
    ASSERT_TRUE(scene.commit());
    KovaRenderer renderer(scene);
    renderer.addCoreMesh(box.get());
    renderer.settings.gi = false;
    KovaThreadData td(0, 0);
    KovaContext* ctx = td.acquireContext(false);
    ctx->init(&td, &renderer);
    ctx->setRay(Vector(0, 0, 0), Vector(0, 0, 1), 0.0f, 1e18f);
    EXPECT_EQ(ctx->rayVector, Vector(0, 0, 1));
    const Vector from(0.1f, 0.2f, -5), along(0, 0, 2);
    KovaContext* p = ctx->newProbeContext(from, along, 0.0f, 1e18f, false);
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(p->probe());
    EXPECT_NEAR(p->hitDist, 4.5f / 2, 1e-5f);
    EXPECT_EQ(p->geomNormal, Vector(0, 0, -1));
    EXPECT_EQ(p->shadingNormal, Vector(0, 0, -1));
    EXPECT_FALSE(p->backSide);
    EXPECT_EQ(p->shadeData, box->shadeData());
    EXPECT_NE(p->shadeData, nullptr);
    const int face = p->hit.faceIndex;
    ctx->releaseContext(p);
    // A window that ends before the box.
    p = ctx->newProbeContext(from, along, 0.0f, 2.0f, false);
    EXPECT_FALSE(p->probe());
    ctx->releaseContext(p);
    for (Vector bad : {Vector(0, 0, 0), Vector(0, NAN, 1), Vector(0, 0, INFINITY)}) {
        p = ctx->newProbeContext(from, bad, 0.0f, 1e18f, false);
        EXPECT_FALSE(p->probe());
        ctx->releaseContext(p);
    }
    // Passing over the spawning context's skip hit reaches the top from inside.
    ctx->skipHit.mesh = box->meshId();
    ctx->skipHit.face = face;
    p = ctx->newProbeContext(from, along, 0.0f, 1e18f, true);
    ASSERT_TRUE(p->probe());
    EXPECT_NEAR(p->hitDist, 5.5f / 2, 1e-5f);
    EXPECT_TRUE(p->backSide);
    EXPECT_EQ(p->shadingNormal, Vector(0, 0, 1)) << "the surface's own, not turned";
    ctx->releaseContext(p);
    ctx->skipHit = KovaContext::SkippedHit();
    // From inside the box the camera ray meets the top's back; what it spawns meets the
    // bottom's back: backSide2. From outside, not.
    for (bool inside : {true, false}) {
        ctx->clear();
        ctx->init(&td, &renderer);
        ctx->setRay(inside ? Vector(0.1f, 0.1f, 0) : Vector(0.1f, 0.1f, 5),
                    Vector(0, 0, inside ? 1 : -1), 0.0f, 1e18f);
        ctx->rayFlags = kRayCamera;
        ctx->trace();
        ASSERT_TRUE(ctx->hasHit);
        EXPECT_EQ(ctx->backSide, inside);
        KovaContext* nc = ctx->newSpawnContext(kSpawnReflect, Color{1, 1, 1},
                                               kRayReflect | kRaySpawned, Vector(0, 0, -1), -1);
        nc->setRay(ctx->hitPoint + Vector(0, 0, -1e-3f), Vector(0, 0, -1), 0.0f, 1e18f);
        nc->trace();
        ASSERT_TRUE(nc->hasHit);
        EXPECT_EQ(nc->backSide2, inside);
        ctx->releaseContext(nc);
    }
    td.releaseContext(ctx);
}

// The GI cache's colour on a plane under a dome of radiance L: its mean over 4,096 calls is L
// within 2 %, its record the render's pass 1; off, black and an empty record.
TEST(SequenceData, GICacheColourUnderADome) {
    TraceScene scene;
    LambertMaterial grey(Color{0.5f, 0.5f, 0.5f});
    auto plane = unitBox(scene, &grey); // its top stands for the plane: nothing above it
    ASSERT_TRUE(scene.commit());
    KovaRenderer renderer(scene);
    renderer.addCoreMesh(plane.get());
    const float L = 0.7f;
    CoreLightIntegrator lights;
    lights.add(std::make_unique<DomeLight>(Color{L, L, L}));
    auto* dome = lights.get(0);
    dome->lightSelect = 2;
    renderer.lightIntegrator = &lights;
    KovaSequenceData sequence;
    renderer.sequence = &sequence;
    KovaThreadData td(0, 0);
    GICacheRecord record;
    double sum = 0;
    const int n = 4096;
    for (bool on : {true, false}) {
        sequence.giCache = on;
        sum = 0;
        for (int s = 0; s < n; ++s) {
            KovaContext* ctx = td.acquireContext(false);
            ctx->init(&td, &renderer);
            ctx->setRay(Vector(0.1f, 0.2f, 3), Vector(0, 0, -1), 0.0f, 1e18f);
            ctx->rayFlags = kRayCamera;
            ctx->sampleIndex = s;
            ctx->pixel[0] = s % 7;
            ctx->enabledChannelMask = uint64_t(1) << 2;
            ctx->trace();
            ASSERT_TRUE(ctx->hasHit);
            sum += sequence.giCacheColor(*ctx, record).g;
            td.releaseContext(ctx);
            td.releaseOutstanding();
        }
        if (on) {
            EXPECT_NEAR(sum / n, L, 0.02 * L);
            EXPECT_EQ(record.pass, 1);
            EXPECT_EQ(record.lightMask, uint64_t(1) << 2);
            EXPECT_NEAR(record.values[2].g, L, 1e-5f) << "the dome's share, all of it";
        } else {
            EXPECT_EQ(sum, 0.0);
            EXPECT_EQ(record.pass, 0);
            EXPECT_EQ(record.lightMask, 0u);
        }
    }
    // The sequence data's interfaces.
    RenderChannelTable list;
    sequence.channels = &list;
    EXPECT_EQ(sequence.getInterface(2005131001), &list);
    auto* mapping = static_cast<ColorMappingSettings*>(sequence.getInterface(2007041201));
    ASSERT_NE(mapping, nullptr);
    EXPECT_EQ(mapping->metresScale, 1.0);
    EXPECT_EQ(mapping->colorSpace, 1);
    EXPECT_EQ(sequence.getInterface(2005131002), nullptr);
    EXPECT_TRUE(sequence.flakes);
    EXPECT_TRUE(sequence.secondaryReflections);
    EXPECT_FALSE(sequence.giCacheSecondary);
    EXPECT_EQ(sequence.depthMode, 0);
    EXPECT_FALSE(getOldBumpRefl());
}

} // namespace
