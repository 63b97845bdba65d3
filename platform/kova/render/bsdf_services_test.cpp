// What the BSDF family reads of the core besides the shading contract: the core calls, the
// settings and their defaults, light select through the layer records, the channel aliases, the
// context's fields, the hit queries and the lookups the core does not have.
#include "platform/kova/render/core_lights.h"
#include "platform/kova/render/core_mesh.h"
#include "platform/kova/render/frame_buffer.h"
#include "platform/kova/render/kova_context.h"
#include "platform/kova/render/render_camera.h"
#include "platform/kova/render/render_job.h"
#include "platform/kova/render/renderer.h"
#include "platform/kova/render/shade_data.h"
#include "platform/kova/render/test_bsdfs.h"
#include "platform/kova/render/testing/family_brdfs.h"
#include "platform/kova/render/thread_data.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace KUtils;
using KUtils::testing::FamilyLambert;
using KUtils::testing::FamilyMaterial;

// Builds a 10 x 10 square at height z from two triangles wound to face +z. The positions and faces
// in data are overwritten, while ids and face materials set by the caller are kept. A failed build
// is reported as a test failure and gives null. The caller still has to commit the scene before
// tracing.
std::unique_ptr<CoreMesh> quad(TraceScene& scene, float z, Shadeable* material,
                               CoreMeshData data = {}) {
    data.positions = {{{-5, -5, z}, {5, -5, z}, {5, 5, z}, {-5, 5, z}}};
    data.faces = {{{0, 1, 2}}, {{0, 2, 3}}};
    std::string error;
    auto mesh = CoreMesh::build(scene, std::move(data), error);
    EXPECT_TRUE(mesh) << error;
    if (mesh) {
        mesh->material = material;
    }
    return mesh;
}

// Finds a plane by its full name, component suffix included. The reference points into fb and
// lasts no longer than fb does. For a missing name the failure is recorded and an empty static
// vector returned, so the reference stays valid, but callers must check the size before indexing.
const std::vector<float>& planeOf(const FrameBuffer& fb, const std::string& name) {
    for (const auto& [n, p] : fb.channels()) {
        if (n == name) {
            return p;
        }
    }
    static const std::vector<float> none;
    ADD_FAILURE() << "no plane " << name;
    return none;
}

TEST(BSDFServices, CoreCallsSettingsAndTheirDefaults) {
    TraceScene scene;
    KovaRenderer renderer(scene);
    KovaContext ctx(nullptr, &renderer);
    float t = 0.25f;
    Color t3{0.1f, 0.2f, 0.3f};
    // With these defaults both transparency calls have to leave their argument exactly as it was,
    // hence the exact comparisons.
    adjustTransparency(ctx, t);
    adjustTransparency3f(ctx, t3);
    EXPECT_EQ(t, 0.25f);
    EXPECT_EQ(t3, (Color{0.1f, 0.2f, 0.3f}));
    struct Case {
        bool on;
        uint64_t rayFlags;
        int answer;
    };
    // The answer is 1 only when the switch is on and the ray carries kRayGI; the switch alone or
    // the flag alone changes nothing. In the case that fires, the reflection is added to the
    // diffuse colour, 0.1 + 0.5 = 0.6 in red and 0.1 + 0.125 = 0.225 in blue, and is itself set to
    // black.
    for (const Case& c : {Case{false, kRayGI, 0}, Case{true, kRayReflect, 0},
                          Case{true, kRayGI | kRaySpawned, 1}, Case{false, kRayCamera, 0}}) {
        renderer.settings.reflectionToDiffuseOnGI = c.on;
        ctx.rayFlags = c.rayFlags;
        Color refl{0.5f, 0.25f, 0.125f}, diffuse{0.1f, 0.1f, 0.1f};
        EXPECT_EQ(adjustReflectColorForGI(ctx, refl, diffuse), c.answer);
        EXPECT_EQ(refl, c.answer ? Color() : (Color{0.5f, 0.25f, 0.125f}));
        EXPECT_EQ(diffuse, c.answer ? (Color{0.6f, 0.35f, 0.225f}) : (Color{0.1f, 0.1f, 0.1f}));
    }
    EXPECT_EQ(RenderChannelsInfo::reflectChannels[0], 114u);
    EXPECT_EQ(RenderChannelsInfo::reflectChannels[1], 115u);
    EXPECT_EQ(RenderChannelsInfo::reflectChannels[2], 116u);
    EXPECT_EQ(RenderChannelsInfo::refractChannels[0], 117u);
    EXPECT_EQ(RenderChannelsInfo::refractChannels[1], 123u);
    EXPECT_EQ(RenderChannelsInfo::refractChannels[2], 124u);

    const RenderSettings s;
    EXPECT_FALSE(s.keepGlossyOnFlag4Rays);
    EXPECT_EQ(s.maxRayDistance, 0.0f);
    // A maximum distance of zero means no limit and reads back as 1e18. A positive one is returned
    // as it stands, as the 30 below shows.
    EXPECT_EQ(s.rayDistanceLimit(), 1e18f);
    EXPECT_TRUE(s.refraction);
    EXPECT_TRUE(s.refractGIRays);
    EXPECT_FALSE(s.colorExponentOn);
    EXPECT_EQ(s.colorExponent, 1.0f);
    EXPECT_EQ(s.getHairOpacity(ctx), 1.0f);
    EXPECT_FALSE(s.reflectionToDiffuseOnGI);
    for (int i : s.emissionIndex) {
        EXPECT_EQ(i, -1);
    }
    EXPECT_TRUE(s.lightPaths.empty());
    RenderSettings writable;
    writable.maxRayDistance = 30.0f;
    EXPECT_EQ(writable.rayDistanceLimit(), 30.0f);
    // Interfaces are found by exact id: this one yields the emission settings, the next number up
    // yields null.
    auto* emission = static_cast<EmissionSettings*>(writable.getInterface(0x77fc9619));
    ASSERT_NE(emission, nullptr);
    EXPECT_EQ(emission->suppressEmission, 0);
    EXPECT_EQ(writable.getInterface(0x77fc961a), nullptr);

    // A light-path state moves by its first transition holding every bit of the label; no such
    // transition, or a null next state, ends the path.
    LightPathState accept{1, {}}, start{0, {}};
    start.transitions = {{0x1000000000000800ull, &accept}, {0x2000000000000001ull, nullptr}};
    EXPECT_EQ(start.step(0x1000000000000800ull), &accept);
    // This label shares the top bit with the first transition but not its low one, so a partial
    // match does not count.
    EXPECT_EQ(start.step(0x1000000000001000ull), nullptr);
    EXPECT_EQ(start.step(0x2000000000000001ull), nullptr);
    writable.lightPaths.push_back({~0ull, true, false, 70, 0, &start});
    EXPECT_EQ(writable.lightPaths.size(), 1u);
}

// Two point lights with light select "key" and "fill" over a self-lighting plane (GI off): the
// planes sum to the beauty and each is the picture of its light alone.
TEST(BSDFServices, LightSelectThroughTheLayerRecords) {
    // Builds the whole scene anew for each picture, so the three renders differ in nothing but
    // which lights were added. It returns nothing because ASSERT_TRUE needs a void function.
    auto render = [](bool key, bool fill, FrameBuffer& fb) {
        FamilyMaterial<FamilyLambert> m(FamilyLambert({0.5f, 0.6f, 0.7f}));
        TraceScene scene;
        auto floor = quad(scene, 0, &m);
        scene.commit();
        KovaRenderer renderer(scene);
        renderer.addCoreMesh(floor.get());
        renderer.settings.gi = false;
        // Pairs each plane name with a light-select number. The lights below carry 0 and 1, which
        // is how their light reaches ls_key and ls_fill.
        renderer.lightSelectPlanes = {{"key", 0}, {"fill", 1}};
        CoreLightIntegrator lights;
        if (key) {
            auto a = std::make_unique<PointLight>(Vector(-1, 0, 3), Color{20, 20, 20});
            a->lightSelect = 0;
            lights.add(std::move(a));
        }
        if (fill) {
            auto b = std::make_unique<PointLight>(Vector(2, 1, 4), Color{10, 5, 30});
            b->lightSelect = 1;
            lights.add(std::move(b));
        }
        // The renderer gets a plain pointer, so the integrator has to stay alive until the job has
        // run.
        renderer.lightIntegrator = &lights;
        RenderCamera cam;
        std::string error;
        ASSERT_TRUE(cam.setUp(false, {0, 0, 10}, {0, 0, 0}, {0, 1, 0}, 60, 4.0, 8, 8, error));
        RenderJob(renderer, cam).run(fb, 2, 2);
    };
    FrameBuffer both(8, 8), keyOnly(8, 8), fillOnly(8, 8);
    render(true, true, both);
    render(true, false, keyOnly);
    render(false, true, fillOnly);
    const char* suffix[3] = {".R", ".G", ".B"};
    for (int c = 0; c < 3; ++c) {
        const auto& key = planeOf(both, std::string("ls_key") + suffix[c]);
        const auto& fill = planeOf(both, std::string("ls_fill") + suffix[c]);
        // Guards the indexing below, since planeOf hands back an empty vector for a missing plane.
        ASSERT_EQ(key.size(), 64u);
        for (int i = 0; i < 64; ++i) {
            const int x = i % 8, y = i / 8;
            auto ch = [c](const FrameBuffer& fb, int x, int y) {
                const AColor p = fb.pixel(x, y);
                return c == 0 ? p.r : c == 1 ? p.g : p.b;
            };
            const float beauty = ch(both, x, y);
            // Each pixel must be lit: the tolerances that follow are fractions of the beauty value
            // and would shrink to nothing on a black pixel.
            EXPECT_GT(beauty, 0.0f);
            EXPECT_NEAR(key[size_t(i)] + fill[size_t(i)], beauty, 1e-5f * beauty) << i;
            EXPECT_NEAR(key[size_t(i)], ch(keyOnly, x, y), 1e-5f * beauty) << i;
            EXPECT_NEAR(fill[size_t(i)], ch(fillOnly, x, y), 1e-5f * beauty) << i;
        }
    }
}

// Drives accumulateLightSelect directly on contexts without a renderer, so stamps, masks and
// multipliers are set by hand and the filed numbers can be checked one by one.
TEST(BSDFServices, TheAccumulationFilesOnlyACurrentRecordScaledByItsMultiplier) {
    KovaThreadData td(0, 0);
    KovaContext* ctx = td.acquireContext(false);
    ctx->init(&td, nullptr);
    EXPECT_NE(ctx->lightSelectStamp, 0u);
    EXPECT_EQ(ctx->lightAllocator, &td.lighting);
    EXPECT_EQ(ctx->lightSelectLayers, td.lightSelectLayers());
    KovaContext* other = td.acquireContext(false);
    other->init(&td, nullptr);
    EXPECT_NE(other->lightSelectStamp, ctx->lightSelectStamp);
    LightSelectLayerRecord& record = ctx->lightSelectLayers[0];
    // The bits name entries 0, 1 and 3 as holding a colour. Together with the enabled mask below,
    // 0b1011 & 0b0011 leaves entries 0 and 1 to be filed.
    record.lightMask = 0b1011;
    record.colours[0] = {1, 1, 1};
    record.colours[1] = {2, 2, 2};
    record.colours[3] = {4, 4, 4};
    ctx->enabledChannelMask = 0b0011; // entry 3 is not wanted
    // Another context's record files nothing.
    record.stamp = other->lightSelectStamp;
    accumulateLightSelect(*ctx, {1, 1, 1});
    EXPECT_EQ(ctx->lightingResults, nullptr);
    EXPECT_EQ(ctx->writtenChannelMask, 0u);
    // The current one: lightSelectMult x colour x C_i, stored, then added; one array taken.
    record.stamp = ctx->lightSelectStamp;
    // The multiplier undoes the colour passed next: 0.5 x 1, 1 x 0.5 and 2 x 0.25 are all 0.5.
    // Entry 0 with colour 1 therefore gets 0.5 in each component and entry 1 with colour 2 gets
    // 1.0.
    ctx->lightSelectMult = {0.5f, 1, 2};
    accumulateLightSelect(*ctx, {1, 0.5f, 0.25f});
    ASSERT_NE(ctx->lightingResults, nullptr);
    EXPECT_EQ(td.lighting.outstanding(), 1);
    EXPECT_EQ(ctx->writtenChannelMask, 0b0011u);
    EXPECT_FLOAT_EQ(ctx->lightingResults[0], 0.5f);
    EXPECT_FLOAT_EQ(ctx->lightingResults[1], 0.5f);
    EXPECT_FLOAT_EQ(ctx->lightingResults[2], 0.5f);
    // An entry takes four floats, so entry 1 starts at 4 and the unwanted entry 3 at 12.
    EXPECT_FLOAT_EQ(ctx->lightingResults[4 + 0], 1.0f);
    EXPECT_FLOAT_EQ(ctx->lightingResults[4 + 1], 1.0f);
    EXPECT_FLOAT_EQ(ctx->lightingResults[4 + 2], 1.0f);
    EXPECT_FLOAT_EQ(ctx->lightingResults[12], 0.0f);
    // The same call again adds to what is there, 0.5 + 0.5 in entry 0 and 1 + 1 in entry 1, and
    // reuses the array already taken.
    accumulateLightSelect(*ctx, {1, 0.5f, 0.25f});
    EXPECT_EQ(td.lighting.outstanding(), 1);
    EXPECT_FLOAT_EQ(ctx->lightingResults[0], 1.0f);
    EXPECT_FLOAT_EQ(ctx->lightingResults[4 + 2], 2.0f);
    // Layer 0 for surfaceKind 2 whatever lightSelectLayer says; an index past the records none.
    ctx->lightSelectLayer = 3;
    // Layer 3 is selected but the record in layer 0 is read. The multiplier is still 0.5 in red,
    // so entry 0 goes from 1.0 to 1.5.
    ctx->surfaceKind = 2;
    accumulateLightSelect(*ctx, {1, 1, 1});
    EXPECT_FLOAT_EQ(ctx->lightingResults[0], 1.5f);
    ctx->surfaceKind = 0;
    // One past the last layer: nothing may be read or added, so the value stays at 1.5.
    ctx->lightSelectLayer = kLightSelectLayers;
    accumulateLightSelect(*ctx, {1, 1, 1});
    EXPECT_FLOAT_EQ(ctx->lightingResults[0], 1.5f);
    // Releasing a context also gives back its lighting array, which brings the outstanding count
    // to zero.
    td.releaseContext(other);
    td.releaseContext(ctx);
    EXPECT_EQ(td.lighting.outstanding(), 0);
}

// Renders a small grey plane without lights or GI, so the channel must get its 0.5 from the
// material's own colour and not from shading.
TEST(BSDFServices, AnAliasChannelHoldsTheAlbedoTheLambertWrites) {
    LambertMaterial grey(Color{0.5f, 0.5f, 0.5f});
    TraceScene scene;
    CoreMeshData small;
    small.positions = {{{-1, -1, 0}, {1, -1, 0}, {1, 1, 0}, {-1, 1, 0}}};
    small.faces = {{{0, 1, 2}}, {{0, 2, 3}}};
    std::string error;
    auto plane = CoreMesh::build(scene, std::move(small), error);
    ASSERT_TRUE(plane) << error;
    plane->material = &grey;
    scene.commit();
    KovaRenderer renderer(scene);
    renderer.addCoreMesh(plane.get());
    renderer.settings.gi = false;
    RenderChannelTable list;
    // Both ends of the alias range, 100 and 145, belong to it; the numbers just outside do not.
    EXPECT_TRUE(isChannelAlias(100));
    EXPECT_TRUE(isChannelAlias(145));
    EXPECT_FALSE(isChannelAlias(99));
    EXPECT_FALSE(isChannelAlias(146));
    // A name counts as an alias when a number follows "ch". With no digits or a stray letter the
    // result is 0, which lies outside the range.
    EXPECT_EQ(aliasOfChannelName("ch101"), 101);
    EXPECT_EQ(aliasOfChannelName("ch"), 0);
    EXPECT_EQ(aliasOfChannelName("chx01"), 0);
    list.add("ch101", aliasOfChannelName("ch101"));
    renderer.channels = &list;
    RenderCamera cam;
    ASSERT_TRUE(cam.setUp(false, {0, 0, 10}, {0, 0, 0}, {0, 1, 0}, 60, 4.0, 8, 8, error));
    FrameBuffer fb(8, 8);
    RenderJob(renderer, cam).run(fb, 1, 1);
    // The camera rays carry the store and say so in contextFlags bit 0; their spawns neither.
    struct Recorder final : Shadeable {
        // Counts a context as carrying only if both the flag and the store are there. The spawn is
        // opened just to read its flags and released without tracing; newSpawnContext can return
        // null, hence the test.
        void shade(KovaContext& ctx) override {
            carrying += (ctx.contextFlags & kContextChannelData) && ctx.channelData ? 1 : 0;
            ++shades;
            if (KovaContext* c = ctx.newSpawnContext(0, {1, 1, 1}, kRaySpawned, {0, 0, 1}, -1)) {
                spawnsCarrying += (c->contextFlags & kContextChannelData) ? 1 : 0;
                ctx.releaseContext(c);
            }
        }
        int shades = 0, carrying = 0, spawnsCarrying = 0;
    } recorder;
    // The same mesh is rendered again with the recorder as its material. It goes into a second
    // buffer so that fb keeps the albedo checked below.
    plane->material = &recorder;
    FrameBuffer flagged(8, 8);
    RenderJob(renderer, cam).run(flagged, 1, 1);
    EXPECT_GT(recorder.shades, 0);
    EXPECT_EQ(recorder.carrying, recorder.shades);
    EXPECT_EQ(recorder.spawnsCarrying, 0);
    const auto& albedo = planeOf(fb, "ch101.G");
    ASSERT_EQ(albedo.size(), 64u);
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 8; ++x) {
            // Pixel centres at -1.75 + 0.5 px: the plane covers [-1, 1].
            const bool on = x >= 2 && x < 6 && y >= 2 && y < 6;
            // Pixels 2 and 5 have their centres at -0.75 and 0.75, on the plane; pixels 1 and 6
            // lie at -1.25 and 1.25 and miss it, leaving zero.
            EXPECT_FLOAT_EQ(albedo[size_t(y * 8 + x)], on ? 0.5f : 0.0f) << x << "," << y;
        }
    }
}

TEST(BSDFServices, ContextFieldsHitQueriesAndMissingLookups) {
    LambertMaterial near(Color{0.2f, 0.2f, 0.2f}), far(Color{0.8f, 0.8f, 0.8f});
    TraceScene scene;
    CoreMeshData ids;
    // Only the upper plane gets ids, so the answers below can come from no other mesh. Its two
    // faces have different materials to show that the lookup goes by face.
    ids.renderId = 17;
    ids.lightSelect = 5;
    ids.faceMaterials = {3, 4};
    // The planes are 0.01 apart, so a ray that passes over the upper one lands on the lower one.
    auto top = quad(scene, 0.01f, &near, ids);
    auto bottom = quad(scene, 0.0f, &far);
    scene.commit();
    KovaRenderer renderer(scene);
    renderer.addCoreMesh(top.get());
    renderer.addCoreMesh(bottom.get());
    KovaThreadData td(0, 0);
    // Hands the caller a new context that has already traced. It overwrites the pointer it is
    // given, so the previous context must be released first.
    auto traced = [&](KovaContext*& ctx) {
        ctx = td.acquireContext(false);
        ctx->init(&td, &renderer);
        // The ray comes down at (0.2, 0.1), off the diagonal y = x that the two faces share, so it
        // meets the inside of one face.
        ctx->setRay({0.2f, 0.1f, 5}, {0, 0, -1}, 0.0f, 1e18f);
        ctx->rayFlags = kRayCamera;
        ctx->trace();
    };
    KovaContext* ctx;
    traced(ctx);
    ASSERT_TRUE(ctx->hasHit);
    EXPECT_EQ(ctx->hit.mesh, top->meshId());
    const int face = ctx->hit.faceIndex;
    // The hit queries of the core's mesh.
    auto* defaults =
        static_cast<DefaultKovaShadeData*>(ctx->shadeData->getInterface(kDefaultShadeDataId));
    ASSERT_NE(defaults, nullptr);
    EXPECT_EQ(defaults->getRenderId(*ctx), 17);
    EXPECT_EQ(defaults->getLightSelectIndex(*ctx), 5);
    auto* material =
        static_cast<MaterialIdQuery*>(ctx->shadeData->getInterface(MaterialIdQuery::kId));
    ASSERT_NE(material, nullptr);
    EXPECT_EQ(material->getMaterialId(*ctx), face == 0 ? 3 : 4);
    // What the core has no data for still gets a neutral answer: geometry type 0, black lookups
    // and null sinks.
    EXPECT_EQ(renderer.geometryTypeOf(*ctx), 0);
    EXPECT_EQ(renderer.irradianceLookup(*ctx), Color());
    EXPECT_EQ(renderer.prepassLookup(*ctx), Color());
    for (int i : {0, 1, 7, 100}) {
        EXPECT_EQ(renderer.getElementSink(i), nullptr);
    }
    EXPECT_EQ(ctx->opacityQueryCount, 0);
    EXPECT_EQ(ctx->contextFlags & 0x20u, 0u);
    td.releaseContext(ctx);
    // skipHit passes over the named primitive and face only, for one trace.
    for (int f : {0, 1}) {
        // A first trace tells which face lies under the ray. Skipping that face must let the ray
        // through to the lower plane, and skipping the other must change nothing.
        traced(ctx);
        const int hitFace = ctx->hit.faceIndex;
        td.releaseContext(ctx);
        ctx = td.acquireContext(false);
        ctx->init(&td, &renderer);
        ctx->setRay({0.2f, 0.1f, 5}, {0, 0, -1}, 0.0f, 1e18f);
        ctx->skipHit.mesh = top->meshId();
        ctx->skipHit.face = f;
        ctx->trace();
        EXPECT_EQ(ctx->hit.mesh, f == hitFace ? bottom->meshId() : top->meshId()) << f;
        // The trace clears the skip itself, so a later trace of this context would see the face
        // again.
        EXPECT_EQ(ctx->skipHit.mesh, -1);
        td.releaseContext(ctx);
    }
    // secondDir follows the direction; inheritedState's bit 0 goes to spawns.
    ctx = td.acquireContext(false);
    ctx->init(&td, &renderer);
    ctx->setRay({0, 0, 0}, {0, 1, 0}, 0.0f, 1e18f);
    EXPECT_EQ(ctx->secondDir.y, 1.0f);
    // Bits 0 and 1 are set here, and the child may receive only bit 0.
    ctx->inheritedState = 0x3;
    KovaContext* child = ctx->newSpawnContext(0, {1, 1, 1}, kRaySpawned, {1, 0, 0}, -1);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->secondDir.x, 1.0f);
    EXPECT_EQ(child->inheritedState, 0x1u);
    // The child goes back through its parent, and before the parent is released.
    ctx->releaseContext(child);
    td.releaseContext(ctx);
}

} // namespace
