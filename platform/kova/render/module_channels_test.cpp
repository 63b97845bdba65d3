#include "platform/kova/render/module_channels.h"

#include "platform/kova/render/core_mesh.h"
#include "platform/kova/render/frame_buffer.h"
#include "platform/kova/render/kova_context.h"
#include "platform/kova/render/render_camera.h"
#include "platform/kova/render/render_job.h"
#include "platform/kova/render/renderer.h"
#include "platform/kova/render/test_bsdfs.h"
#include "platform/kova/render/thread_data.h"
#include "platform/kova/render/trace_scene.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace KUtils;

constexpr int kSpecular = 109; // a channel the core does not write itself
constexpr int kOther = 120;

// A module-style shadeable: writes (sample index, 2, depth) into channel 109 of the camera
// ray's store when it has one, leaves channel 120 alone, and records the thread-data indices
// and the spawned rays' stores it sees. One bounce so spawned contexts are shaded too.
class ChannelWriter final : public Shadeable {
public:
    void shade(KovaContext& ctx) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            dataIndices.insert(ctx.getThreadData()->threadDataIndex());
            if (ctx.rayDepth > 0 && (ctx.channelData || ctx.channelData2)) {
                ++spawnedWithStore;
            }
            // The camera sample's second writer is its one store.
            if (ctx.channelData2 != ctx.channelData) {
                ++secondWriterApart;
            }
            if (ctx.rayDepth > 0) {
                ++bounces;
            }
        }
        if (auto* store = static_cast<RayChannelData*>(ctx.channelData)) {
            const float v[3] = {float(ctx.sampleIndex), 2.0f, float(ctx.rayDepth)};
            store->setChannel(kSpecular, v);
            store->setChannel(77, v); // not in the layout: dropped
        }
        ctx.resultColor = Color{1, 1, 1};
        if (ctx.rayDepth == 0) {
            KovaContext* nc = ctx.newSpawnContext(kSpawnReflect, ctx.rayWeight,
                                                  kRayReflect | kRaySpawned, ctx.shadingNormal, -1);
            KovaContext::setReflectDerivs(ctx, *nc, ctx.shadingNormal, KovaContext::kDerivsMirror,
                                          1e18f);
            nc->trace();
            ctx.releaseContext(nc);
        }
    }
    std::mutex mutex;
    std::set<uint32_t> dataIndices;
    int spawnedWithStore = 0;
    int secondWriterApart = 0;
    std::atomic<int> bounces{0};
};

TEST(ModuleChannels, BsdfWritesLandInTheirPlanesAsTheMeanOfTheSamples) {
    TraceScene scene;
    KovaRenderer renderer(scene);
    // A quad over the left half of the view; the right half sees nothing below the camera.
    CoreMeshData data;
    data.positions = {{{-2, -2, 0}, {0, -2, 0}, {0, 2, 0}, {-2, 2, 0}}};
    data.faces = {{{0, 1, 2}}, {{0, 2, 3}}};
    std::string error;
    auto mesh = CoreMesh::build(scene, std::move(data), error);
    ASSERT_TRUE(mesh) << error;
    ChannelWriter writer;
    mesh->material = &writer;
    renderer.addCoreMesh(mesh.get());
    // A ceiling behind the camera that the bounces reach.
    CoreMeshData ceiling;
    ceiling.positions = {{{-10, -10, 5}, {10, -10, 5}, {10, 10, 5}, {-10, 10, 5}}};
    ceiling.faces = {{{0, 1, 2}}, {{0, 2, 3}}};
    auto top = CoreMesh::build(scene, std::move(ceiling), error);
    ASSERT_TRUE(top) << error;
    top->material = &writer;
    renderer.addCoreMesh(top.get());
    ASSERT_TRUE(scene.commit());
    RenderChannelTable list;
    list.add("specular", kSpecular);
    list.add("other", kOther);
    list.add("normal", kAliasNormal); // the core's own: no slot
    list.add("plain");                // no alias: no slot
    renderer.channels = &list;
    renderer.settings.threadDataCount = 2;
    RenderCamera camera;
    ASSERT_TRUE(camera.setUp(false, {0, 0, 3}, {0, 0, 0}, {0, 1, 0}, 45, 4, 4, 2, error)) << error;
    FrameBuffer out(4, 2);
    RenderJobResult r = RenderJob(renderer, camera).run(out, 4, 3);
    EXPECT_EQ(r.contexts.live, 0);

    std::set<std::string> names;
    for (const auto& [name, plane] : out.channels()) {
        names.insert(name);
    }
    EXPECT_EQ(names,
              (std::set<std::string>{"specular.R", "specular.G", "specular.B", "other.R", "other.G",
                                     "other.B", "normal.R", "normal.G", "normal.B"}));
    const auto& r0 = out.channel("specular.R");
    const auto& g0 = out.channel("specular.G");
    const auto& b0 = out.channel("specular.B");
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 4; ++x) {
            const size_t i = size_t(y * 4 + x);
            const bool hit = x < 2;
            // Samples 0..3: mean 1.5; each sample's store starts again from 0.
            EXPECT_FLOAT_EQ(r0[i], hit ? 1.5f : 0.0f) << x << "," << y;
            EXPECT_FLOAT_EQ(g0[i], hit ? 2.0f : 0.0f) << x << "," << y;
            // The camera ray's hit writes (depth 0); the bounce's hit has no store.
            EXPECT_FLOAT_EQ(b0[i], 0.0f) << x << "," << y;
            EXPECT_FLOAT_EQ(out.channel("other.R")[i], 0.0f);
        }
    }
    EXPECT_EQ(writer.spawnedWithStore, 0);
    EXPECT_EQ(writer.secondWriterApart, 0);
    EXPECT_GT(writer.bounces.load(), 0);
    // The one tile's thread t used both its thread data, 2t and 2t + 1, below threads x count.
    ASSERT_EQ(writer.dataIndices.size(), 2u);
    const uint32_t first = *writer.dataIndices.begin();
    EXPECT_EQ(first % 2, 0u);
    EXPECT_LT(first, 6u);
    EXPECT_EQ(*writer.dataIndices.rbegin(), first + 1);
}

// Writes (hit distance, sample index, 1) into two channels and records each sample's hit.
class DistanceWriter final : public Shadeable {
public:
    void shade(KovaContext& ctx) override {
        if (auto* store = static_cast<RayChannelData*>(ctx.channelData)) {
            const float v[3] = {ctx.hitDist, float(ctx.sampleIndex), 1.0f};
            store->setChannel(kSpecular, v);
            store->setChannel(kOther, v);
            std::lock_guard<std::mutex> lock(mutex);
            hits.emplace_back(ctx.sampleIndex, ctx.hitDist);
        }
        ctx.resultColor = Color{1, 1, 1};
    }
    std::mutex mutex;
    std::vector<std::pair<int, float>> hits;
};

// One pixel over two quads, the left one 3 below the camera, the right one 2: a channel marked
// nearest-sample keeps the first of the nearest samples, the other one the mean.
TEST(ModuleChannels, ANearestSampleChannelKeepsTheNearestSamplesValue) {
    TraceScene scene;
    KovaRenderer renderer(scene);
    std::string error;
    std::vector<std::unique_ptr<CoreMesh>> meshes;
    for (float x0 : {-1.0f, 0.0f}) {
        CoreMeshData data;
        const float z = x0 < 0 ? 0.0f : 1.0f;
        data.positions = {{{x0, -1, z}, {x0 + 1, -1, z}, {x0 + 1, 1, z}, {x0, 1, z}}};
        data.faces = {{{0, 1, 2}}, {{0, 2, 3}}};
        meshes.push_back(CoreMesh::build(scene, std::move(data), error));
        ASSERT_TRUE(meshes.back()) << error;
    }
    DistanceWriter writer;
    for (auto& m : meshes) {
        m->material = &writer;
        renderer.addCoreMesh(m.get());
    }
    ASSERT_TRUE(scene.commit());
    RenderChannelTable list;
    list.add("depthlike", kSpecular);
    list.add("mean", kOther);
    list.setNearestSample(0);
    renderer.channels = &list;
    RenderCamera camera;
    ASSERT_TRUE(camera.setUp(false, {0, 0, 3}, {0, 0, 0}, {0, 1, 0}, 45, 2, 1, 1, error)) << error;
    FrameBuffer out(1, 1);
    const int spp = 16;
    RenderJob(renderer, camera).run(out, spp, 1);

    ASSERT_EQ(writer.hits.size(), size_t(spp));
    int firstNear = -1, nearCount = 0;
    double meanDistance = 0;
    for (const auto& [sample, distance] : writer.hits) {
        meanDistance += distance / spp;
        if (distance < 2.5f) {
            ++nearCount;
            if (firstNear < 0 || sample < firstNear) {
                firstNear = sample;
            }
        }
    }
    ASSERT_GT(nearCount, 0);
    ASSERT_LT(nearCount, spp) << "both quads are sampled";
    EXPECT_NEAR(out.channel("depthlike.R")[0], 2.0f, 1e-4f);
    EXPECT_EQ(out.channel("depthlike.G")[0], float(firstNear));
    EXPECT_EQ(out.channel("depthlike.B")[0], 1.0f);
    EXPECT_NEAR(out.channel("mean.R")[0], meanDistance, 1e-4);
    EXPECT_NEAR(out.channel("mean.G")[0], (spp - 1) / 2.0, 1e-4);
    EXPECT_EQ(out.channel("mean.B")[0], 1.0f);
}

// Writes its value into both channels and lets the given part of the light through.
class SheetWriter final : public Shadeable {
public:
    SheetWriter(Color value, Color through) : value_(value), through_(through) {}
    void shade(KovaContext& ctx) override {
        if (auto* store = static_cast<RayChannelData*>(ctx.channelData)) {
            const float v[3] = {value_.r, value_.g, value_.b};
            store->setChannel(kSpecular, v);
            store->setChannel(kOther, v);
        }
        ctx.resultColor = value_;
        ctx.resultTransparency = through_;
    }

private:
    Color value_, through_;
};

// Two sheets on the camera's axis, the nearer one letting part of the light through: what the
// ray's continuation writes behind it is added in times that part; a nearest-sample channel
// keeps the nearer sheet's value.
TEST(ModuleChannels, WritesBehindATransparentHitAddInThroughItsTransparency) {
    struct Case {
        const char* what;
        Color through;
        Color mean, nearest;
    } cases[] = {
        {"half, a quarter and none through", {0.5f, 0.25f, 0}, {2, 2, 1}, {1, 1, 1}},
        {"opaque: no continuation", {0, 0, 0}, {1, 1, 1}, {1, 1, 1}},
        {"clear", {1, 1, 1}, {3, 5, 9}, {1, 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TraceScene scene;
        KovaRenderer renderer(scene);
        std::string error;
        std::vector<std::unique_ptr<CoreMesh>> meshes;
        SheetWriter front({1, 1, 1}, c.through), back({2, 4, 8}, {0, 0, 0});
        for (float z : {1.0f, 0.0f}) {
            CoreMeshData data;
            data.positions = {{{-1, -1, z}, {1, -1, z}, {1, 1, z}, {-1, 1, z}}};
            data.faces = {{{0, 1, 2}}, {{0, 2, 3}}};
            meshes.push_back(CoreMesh::build(scene, std::move(data), error));
            ASSERT_TRUE(meshes.back()) << error;
            meshes.back()->material = z > 0.5f ? &front : &back;
            renderer.addCoreMesh(meshes.back().get());
        }
        ASSERT_TRUE(scene.commit());
        RenderChannelTable list;
        list.add("nearest", kSpecular);
        list.add("mean", kOther);
        list.setNearestSample(0);
        renderer.channels = &list;
        RenderCamera camera;
        ASSERT_TRUE(camera.setUp(false, {0, 0, 3}, {0, 0, 0}, {0, 1, 0}, 45, 0.5, 1, 1, error))
            << error;
        FrameBuffer out(1, 1);
        RenderJobResult r = RenderJob(renderer, camera).run(out, 2, 1);
        EXPECT_EQ(r.contexts.live, 0);
        EXPECT_FLOAT_EQ(out.channel("mean.R")[0], c.mean.r);
        EXPECT_FLOAT_EQ(out.channel("mean.G")[0], c.mean.g);
        EXPECT_FLOAT_EQ(out.channel("mean.B")[0], c.mean.b);
        EXPECT_FLOAT_EQ(out.channel("nearest.R")[0], c.nearest.r);
        EXPECT_FLOAT_EQ(out.channel("nearest.B")[0], c.nearest.b);
    }
}

TEST(ModuleChannels, TheLayoutHoldsOnlyTheModulesChannels) {
    RenderChannelTable list;
    list.add("specular", kSpecular);
    list.add("zdepth", kAliasZDepth);
    list.add("lights", kLightSelectAlias);
    list.add("sheen", 111);
    ModuleChannels channels(&list);
    ASSERT_EQ(channels.slots().size(), 2u);
    EXPECT_EQ(channels.slots()[0].name, "specular");
    EXPECT_EQ(channels.slots()[1].channel, 111);
    std::unique_ptr<unsigned char[]> block;
    RayChannelData store = channels.newStore(block);
    store.reset(0);
    const float v[3] = {1, 2, 3};
    store.setChannel(111, v);
    EXPECT_EQ(channels.value(store, 1)[2], 3.0f);
    EXPECT_EQ(channels.value(store, 0)[0], 0.0f);
    store.reset(0);
    EXPECT_EQ(channels.value(store, 1)[2], 0.0f);
    EXPECT_TRUE(ModuleChannels(nullptr).empty());
}

// The spawned ray's differentials from its parent's footprint, per mode (hand-computed).
TEST(ReflectDerivs, MirrorSampledAndShadowCarryTheFootprint) {
    KovaContext src;
    src.shadingNormal = Vector(0, 0, 1);
    src.dPdx = Vector(0.1f, 0, 0);
    src.dPdy = Vector(0, 0.1f, 0);
    src.dDdx = Vector(0.01f, 0, 0.02f);
    src.dDdy = Vector(0, 0.01f, -0.02f);
    const struct {
        int mode;
        Vector dir;
        float value;
        Vector dDdx, dDdy;
        float maxDist;
    } cases[] = {
        // Mirror about z: the z parts change sign.
        {KovaContext::kDerivsMirror, Vector(0, 0, 1), 1e18f, Vector(0.01f, 0, -0.02f),
         Vector(0, 0.01f, 0.02f), 1e18f},
        // Sampled along z: the parent's spread without its z part.
        {KovaContext::kDerivsSampled, Vector(0, 0, 2), 50.0f, Vector(0.01f, 0, 0),
         Vector(0, 0.01f, 0), 50.0f},
        // Shadow to a point 10 along z: the footprint closes to it.
        {KovaContext::kDerivsShadow, Vector(0, 0, 1), 10.0f, Vector(-0.01f, 0, 0),
         Vector(0, -0.01f, 0), 10.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        KovaContext nc;
        KovaContext::setReflectDerivs(src, nc, c.dir, c.mode, c.value);
        EXPECT_FLOAT_EQ(nc.rayDir.z, 1.0f);
        EXPECT_FLOAT_EQ(nc.dPdx.x, 0.1f);
        EXPECT_FLOAT_EQ(nc.dPdy.y, 0.1f);
        for (int k = 0; k < 3; ++k) {
            EXPECT_NEAR((&nc.dDdx.x)[k], (&c.dDdx.x)[k], 1e-7f) << k;
            EXPECT_NEAR((&nc.dDdy.x)[k], (&c.dDdy.x)[k], 1e-7f) << k;
        }
        EXPECT_EQ(nc.maxDist, c.maxDist);
    }
}

} // namespace
