/*
 * Checks the combined shade context from three sides: what it copies from a ray, who gives
 * lighting results back, and how its host part follows the hit. Ownership is checked through the
 * thread allocator's count of outstanding results, read before, during and after an interface's
 * life. The hit tests use small stand-alone shade data whose object id can be changed between
 * constructions.
 */
#include "platform/krender/kova_interface.h"

#include "platform/host/host_core.h"
#include "platform/host/square_testing.h"
#include "platform/kova/render/shade_data.h"
#include "platform/kova/render/thread_data.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using namespace KUtils;
using Color = KUtils::Color;

// One light-select entry the context files into its own array when asked (stamp and layer 0).
void fileLightSelect(KovaContext& ctx) {
    // The record carries the context's current stamp, and channel bit 0 is enabled before
    // accumulating. The tests rely on this call leaving lightingResults set.
    LightSelectLayerRecord& record = ctx.lightSelectLayers[0];
    record.stamp = ctx.lightSelectStamp;
    record.lightMask = 1;
    record.colours[0] = {1, 1, 1};
    ctx.enabledChannelMask = 1;
    accumulateLightSelect(ctx, {1, 1, 1});
}

// Each row gives the ray's fields, then the values expected through the access interface. In the
// third row reflect and GI combine to 0x2 | 0x10 = 0x12, the GI bit makes the offset 1, and the
// bypass flag turns caching off. In the fourth, serial 0 becomes key 1, and the light-context flag
// does not show up in the type bits.
TEST(KovaInterface, ConstructionFromARayCopiesWhatTheSixValuesReadButNoLightingResult) {
    const struct {
        uint64_t rayFlags;
        int depth;
        uint32_t contextFlags, serial;
        int typeBits;
        bool caching;
        int offset;
        uint32_t key;
    } cases[] = {
        {kRayCamera, 0, 0, 6, 0x1, true, 0, 6},
        {kRayGI | kRaySpawned, 3, 0, 9, 0x10, true, 1, 9},
        {kRayReflect | kRayGI, 2, kContextBypassCaches, 12, 0x12, false, 1, 12},
        {kRayShadow | kRayLightContext, 7, kContextBypassCaches | 1, 0, 0x8, false, 0, 1},
        {kRayRefract, 1, 1, 0xFFFFFFFEu, 0x4, true, 0, 0xFFFFFFFEu},
    };
    // The second argument is the thread index that threadIndex() must report below.
    KovaThreadData td(2, 5);
    for (const auto& c : cases) {
        KovaContext* ray = td.acquireContext(false);
        ray->init(&td, nullptr);
        ray->rayFlags = c.rayFlags;
        ray->rayDepth = c.depth;
        ray->contextFlags = c.contextFlags;
        ray->raySerial = c.serial;
        // The ray needs a result of its own before the interface is built, or a wrongly copied
        // pointer would go unnoticed.
        fileLightSelect(*ray);
        ASSERT_NE(ray->lightingResults, nullptr);
        ASSERT_EQ(td.lighting.outstanding(), 1);
        {
            // The inner scope ends the interface's life before the count is read again, so its
            // destructor is part of what is tested.
            auto ki = std::make_unique<KovaInterface>(*ray, 160);
            ShadeContext* host = ki.get();
            EXPECT_EQ(host->ClassID(), kKovaShadeContextClassId);
            // ShadeContext and KovaShadeContextAccess are separate bases of the object, so getting
            // from one to the other takes a dynamic_cast.
            auto* access = dynamic_cast<KovaShadeContextAccess*>(host);
            ASSERT_TRUE(access);
            EXPECT_EQ(access->kovaContext(), static_cast<KovaContext*>(ki.get()));
            EXPECT_EQ(access->threadIndex(), 5);
            EXPECT_EQ(access->rayDepth(), c.depth);
            EXPECT_EQ(access->rayTypeBits(), c.typeBits) << c.rayFlags;
            EXPECT_EQ(access->cachingAllowed(), c.caching) << c.contextFlags;
            EXPECT_EQ(access->cacheEntryOffset(), c.offset) << c.rayFlags;
            EXPECT_EQ(access->sampleKey(), c.key);
            EXPECT_EQ(host->CurTime(), 160);
            // The ray's array stays the ray's: none here, no entry counted as written.
            EXPECT_EQ(ki->lightingResults, nullptr);
            EXPECT_EQ(ki->writtenChannelMask, 0u);
            // The allocator is copied although the result is not, so results made through the
            // interface come from the same thread's allocator.
            EXPECT_EQ(ki->lightAllocator, &td.lighting);
        }
        EXPECT_EQ(td.lighting.outstanding(), 1) << "the interface gave back the ray's result";
        // Releasing the context gives back the ray's own result, which returns the count to 0 for
        // the next row's check for exactly 1.
        td.releaseContext(ray);
        EXPECT_EQ(td.lighting.outstanding(), 0);
    }
}

// The count goes to 1 when the result is made, stays 1 after a copy has come and gone, and reaches
// 0 only when the interface that made it is destroyed.
TEST(KovaInterface, ALightingResultMadeThroughItIsGivenBackOnceAtItsDestruction) {
    KovaThreadData td(0, 0);
    KovaContext* ray = td.acquireContext(false);
    ray->init(&td, nullptr);
    {
        KovaInterface ki(*ray, 0);
        fileLightSelect(ki);
        ASSERT_NE(ki.lightingResults, nullptr);
        EXPECT_EQ(td.lighting.outstanding(), 1);
        {
            // A copy holds none of the other's: one give-back for the one result.
            KovaInterface copy(ki);
            EXPECT_EQ(copy.lightingResults, nullptr);
            EXPECT_EQ(copy.writtenChannelMask, 0u);
        }
        EXPECT_EQ(td.lighting.outstanding(), 1);
    }
    EXPECT_EQ(td.lighting.outstanding(), 0);
    td.releaseContext(ray);
    // The default state: the core's, with empty lighting records.
    KovaInterface blank;
    EXPECT_EQ(blank.lightingResults, nullptr);
    EXPECT_EQ(blank.enabledChannelMask, 0u);
    // With neither a result nor thread data, the destructor returns at its first check.
    EXPECT_EQ(blank.threadData, nullptr);
    EXPECT_EQ(blank.sampleKey(), 1u);
    EXPECT_TRUE(blank.cachingAllowed());
}

TEST(KovaInterface, WriteBackBringsTheResultsToTheRay) {
    // The ray has no shade data, so the constructor skips the node and UVW lookups.
    KovaContext ray;
    KovaInterface ki(ray, 0);
    ki.resultColor = {0.1f, 0.2f, 0.3f};
    ki.resultTransparency = {0.4f, 0.5f, 0.6f};
    ki.resultOpacity = {0.7f, 0.8f, 0.9f};
    ki.resultAlphaTransparency = 0.25f;
    ki.hitDist = 3.0f; // not a result: stays the ray's
    ki.writeBack(ray);
    EXPECT_EQ(ray.resultColor.g, 0.2f);
    EXPECT_EQ(ray.resultTransparency.b, 0.6f);
    EXPECT_EQ(ray.resultOpacity.r, 0.7f);
    EXPECT_EQ(ray.resultAlphaTransparency, 0.25f);
    // The ray keeps the distance that a default-constructed context starts with.
    EXPECT_EQ(ray.hitDist, 1e18f);
}

// A hit's shade data naming a node by object id and a mapped surface for channel 1.
struct HitIds final : DefaultKovaShadeData {
    int getObjectId(const KovaContext&) override { return id; }
    int getRenderId(const KovaContext&) override { return id; }
    PluginBase* getPlugin() const override { return nullptr; }
    int id = 0;
};
struct HitSurface final : MappedSurface {
    bool getUVWBlock(const KovaContext&, int, UVWBlock& out, int) override {
        out = {};
        return false;
    }
    Vector getUVW(const KovaContext& ctx, int channel) override {
        // For the test's hit at x = 0.5 this gives u = 0.25; other channels give a zero vector.
        return channel == 1 ? Vector(ctx.hitPoint.x * 0.5f, 0.75f, 0) : Vector();
    }
    PluginBase* getPlugin() const override { return nullptr; }
};
// Answers the two by id, as the core's meshes do (0xFFFF0002 does not fit an int).
struct HitData final : ShadeData {
    PluginInterface* getInterface(int64_t id) override {
        // The interface's constructor casts down from PluginInterface, so both members are handed
        // out through that base. Unknown ids go on to the base class.
        return id == kDefaultShadeDataId ? static_cast<PluginInterface*>(&ids)
               : id == kMappedSurfaceId  ? &surface
                                         : ShadeData::getInterface(id);
    }
    HitIds ids;
    HitSurface surface;
};

TEST(KovaInterface, TheHostPartComesFromTheHit) {
    KovaHost::HostCore& host = KovaHost::HostCore::instance();
    // The host is one shared instance, so the scene is reset before the test and again at its end
    // to keep nodes from reaching other tests.
    host.resetScene();
    INode* node = KovaHost::testing::squareNode(0);
    HitData data;
    HitIds& ids = data.ids;
    KovaContext ray;
    ray.hitPoint = {0.5f, -0.25f, 0};
    ray.shadingNormal = {0, 0.6f, 0.8f};
    ray.geomNormal = {0, 0, 1};
    ray.rayDir = {0, 0, -1};
    ray.shadeData = &data;
    // The rows are a node's real handle, the root's handle 0, and a handle 99 further on that
    // belongs to no node; the last two must give a null node.
    const struct {
        int id;
        INode* node;
    } cases[] = {
        {int(node->GetHandle()), node}, {0, nullptr}, {int(node->GetHandle()) + 99, nullptr}};
    for (const auto& c : cases) {
        // The ray points at data, so changing the id here is enough for the next construction to
        // see it.
        ids.id = c.id;
        KovaInterface ki(ray, 320);
        ShadeContext& sc = ki;
        EXPECT_EQ(sc.Node(), c.node) << c.id;
        EXPECT_EQ(sc.P(), Point3(0.5f, -0.25f, 0));
        EXPECT_EQ(sc.Normal(), Point3(0, 0.6f, 0.8f));
        EXPECT_EQ(sc.GNormal(), Point3(0, 0, 1));
        EXPECT_EQ(sc.V(), Point3(0, 0, -1));
        EXPECT_EQ(sc.UVW(1), Point3(0.25f, 0.75f, 0));
        EXPECT_EQ(sc.CurTime(), 320);
    }
    // Without shade data: no node, no channel.
    ray.shadeData = nullptr;
    KovaInterface bare(ray, 0);
    EXPECT_EQ(bare.Node(), nullptr);
    EXPECT_EQ(bare.UVW(1), Point3());
    host.resetScene();
}

} // namespace
