#include "fluid/render/illuminator_kova.h"

#include "platform/kova/render/core_lights.h"
#include "platform/kova/render/renderer.h"
#include "platform/kova/render/test_bsdfs.h"
#include "platform/kova/render/thread_data.h"
#include "platform/kova/render/trace_scene.h"
#include "platform/kova/render/volume.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

namespace {

using namespace TrnRender;
using KUtils::Vector;

struct Fog final : KUtils::KovaVolume {
    void shadeSegment(KUtils::KovaContext&, float, float) override {}
};

// An axis-aligned box as 12 triangles wound so that cross(e1, e2) points out of the box.
int addBox(KUtils::TraceScene& scene, Vector lo, Vector hi) {
    std::vector<Vector> v;
    for (int i = 0; i < 8; ++i) {
        v.push_back({(i & 1) ? hi.x : lo.x, (i & 2) ? hi.y : lo.y, (i & 4) ? hi.z : lo.z});
    }
    // Each face's corners counter-clockwise seen from outside.
    const int faces[6][4] = {{0, 4, 6, 2}, {1, 3, 7, 5}, {0, 1, 5, 4},
                             {2, 6, 7, 3}, {0, 2, 3, 1}, {4, 5, 7, 6}};
    std::vector<KUtils::TriangleIndices> t;
    for (const auto& f : faces) {
        t.push_back({uint32_t(f[0]), uint32_t(f[1]), uint32_t(f[2])});
        t.push_back({uint32_t(f[0]), uint32_t(f[2]), uint32_t(f[3])});
    }
    return scene.addTriangleMesh(v, t);
}

// Two nested boxes A (outer) and B, a box C beside them along +x, and one global fog.
struct VolumeScene {
    VolumeScene() : core(scene) {
        const int a = addBox(scene, {-4, -4, -4}, {4, 4, 4});
        const int b = addBox(scene, {-2, -2, -2}, {2, 2, 2});
        const int c = addBox(scene, {6, -1, -1}, {8, 1, 1});
        EXPECT_TRUE(scene.commit());
        core.setMeshMaterial(a, &matA);
        core.setMeshMaterial(b, &matB);
        core.setMeshMaterial(c, &matC);
        core.volumes.add(static_cast<KUtils::PluginBase*>(&matA), &fogA, false);
        core.volumes.add(static_cast<KUtils::PluginBase*>(&matB), &fogB, false);
        core.volumes.add(static_cast<KUtils::PluginBase*>(&matC), &fogC, false);
        core.volumes.add(&globalKey, &fogGlobal, true);
        ctx.init(&thread, &core);
    }
    KUtils::TraceScene scene;
    KUtils::KovaRenderer core;
    Fog fogA, fogB, fogC, fogGlobal;
    KUtils::DielectricMaterial matA{1.0f}, matB{1.0f}, matC{1.0f};
    int globalKey = 0;
    KUtils::KovaThreadData thread{0, 0};
    KUtils::KovaContext ctx;
};

TEST(IlluminatorKova, EnclosingVolumesOpenTheRightSet) {
    VolumeScene s;
    struct Case {
        const char* what;
        Vector p, dir;
        std::vector<KUtils::KovaVolume*> open; // innermost first
    } cases[] = {
        {"inside both nested boxes", {0, 0, 0}, {1, 0, 0}, {&s.fogB, &s.fogA, &s.fogGlobal}},
        {"the same, probing the other way",
         {0, 0, 0},
         {-1, 0, 0},
         {&s.fogB, &s.fogA, &s.fogGlobal}},
        {"inside the outer one, the inner one left behind the probe",
         {3, 0, 0},
         {-1, 0, 0},
         {&s.fogA, &s.fogGlobal}},
        {"outside all, a box passed through whole", {5, 0, 0}, {1, 0, 0}, {&s.fogGlobal}},
        {"inside the side box", {7, 0, 0}, {0, 1, 0}, {&s.fogC, &s.fogGlobal}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KUtils::KovaContext shading;
        shading.rayDir = c.dir;
        IlluminatorKova il;
        il.bind(&shading, nullptr, nullptr);
        // Something already open is replaced.
        s.ctx.pushVolume(&s.fogC);
        for (int k = 0; k < 3; ++k) {
            s.ctx.marker[k] = KUtils::kNoVolumeMarker[k];
        }
        EXPECT_EQ(il.openEnclosingVolumes(s.ctx, c.p), int(c.open.size()));
        ASSERT_EQ(s.ctx.volumeCount, int(c.open.size()));
        for (size_t i = 0; i < c.open.size(); ++i) {
            EXPECT_EQ(s.ctx.currentVolume(int(i)), c.open[i]) << i;
        }
    }
}

TEST(IlluminatorKova, ProbeStopsAfterAHundredHits) {
    // 120 parallel sheets in front of the sample: the probe gives up after 100 of them, so the
    // enclosing box whose wall lies beyond them is not found.
    KUtils::TraceScene scene;
    KUtils::KovaRenderer core(scene);
    KUtils::DielectricMaterial sheets{1.0f}, far{1.0f};
    std::vector<Vector> v;
    std::vector<KUtils::TriangleIndices> t;
    for (int i = 0; i < 120; ++i) {
        const float x = 1.0f + float(i) * 0.1f;
        const uint32_t b = uint32_t(v.size());
        v.insert(v.end(), {{x, -1, -1}, {x, 1, -1}, {x, 1, 1}, {x, -1, 1}});
        t.push_back({b, b + 1, b + 2});
        t.push_back({b, b + 2, b + 3});
    }
    core.setMeshMaterial(scene.addTriangleMesh(v, t), &sheets);
    core.setMeshMaterial(addBox(scene, {-50, -50, -50}, {50, 50, 50}), &far);
    ASSERT_TRUE(scene.commit());
    Fog fog;
    core.volumes.add(static_cast<KUtils::PluginBase*>(&far), &fog, false);
    KUtils::KovaThreadData thread(0, 0);
    KUtils::KovaContext probe;
    probe.init(&thread, &core);
    EnclosingVolume out[kMaxEnclosingVolumes];
    const int n = collectEnclosingVolumes(probe, {0, 0, 0}, {1, 0, 0}, out);
    for (int i = 0; i < n; ++i) {
        EXPECT_NE(out[i].key, static_cast<KUtils::PluginBase*>(&far)) << i;
    }
    // Probing the other way meets the far box's wall at once.
    ASSERT_EQ(collectEnclosingVolumes(probe, {0, 0, 0}, {-1, 0, 0}, out), 1);
    EXPECT_EQ(out[0].key, static_cast<KUtils::PluginBase*>(&far));
}

TEST(IlluminatorKova, GiRayInANoScatterVolume) {
    KUtils::TraceScene scene;
    ASSERT_TRUE(scene.commit());
    KUtils::KovaRenderer core(scene);
    KUtils::CoreLightIntegrator lights;
    lights.add(std::make_unique<KUtils::PointLight>(Vector{0, 3, 0}, KUtils::Color{9, 9, 9}));
    core.lightIntegrator = &lights;
    core.settings.gi = false;
    TrnVolume::VolumeShader shader;
    int primitive = 0; // stands for the volume's primitive
    int other = 0;
    struct Case {
        const char* what;
        uint64_t type;
        int noScatter, giDepth;
        void* parentHit;
        bool lit;
    } cases[] = {
        {"camera ray", KUtils::kRayCamera, 1, 0, nullptr, true},
        {"GI ray whose parent hit this volume", KUtils::kRayGI, 1, 1, &primitive, false},
        {"GI ray deeper on the light path", KUtils::kRayGI, 1, 2, &other, false},
        {"GI ray from another surface", KUtils::kRayGI, 1, 1, &other, true},
        {"GI ray, the volume scatters", KUtils::kRayGI, 0, 1, &primitive, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        shader.params.noScatter = c.noScatter;
        KUtils::KovaThreadData thread(0, 0);
        KUtils::KovaContext parent, ctx;
        parent.init(&thread, &core);
        parent.hasHit = true;
        parent.hit.primitive = static_cast<KUtils::GeometryGenerator*>(c.parentHit);
        ctx.init(&thread, &core);
        ctx.parentContext = &parent;
        ctx.rayFlags = c.type;
        ctx.giDepth = c.giDepth;
        ctx.rayDir = {0, 0, 1};
        IlluminatorKova il;
        il.bind(&ctx, &shader, &primitive);
        TrnVolume::AColor out;
        il.gatherLight(out, {0, 0, 0}, {1, 1, 1, 1}, nullptr, nullptr);
        EXPECT_EQ(out.g > 0.0f, c.lit) << out.g;
    }
}

} // namespace

namespace {

TEST(LightSelectMerge, AddsToWrittenEntriesAndStoresNewOnes) {
    // Entries: 0 written and wanted, 1 wanted but not written, 2 written but not wanted by the
    // target, 63 wanted and written, 5 only in the target.
    float source[64 * 4] = {};
    auto put = [](float* a, int entry, float r, float g, float b) {
        a[entry * 4] = r;
        a[entry * 4 + 1] = g;
        a[entry * 4 + 2] = b;
    };
    put(source, 0, 1, 2, 3);
    put(source, 1, 4, 5, 6);
    put(source, 2, 7, 8, 9);
    put(source, 63, 10, 20, 30);
    const uint64_t sourceMask = 0x7 | (uint64_t(1) << 63);
    KUtils::KovaThreadData thread(0, 0);
    KUtils::KovaContext target;
    target.threadData = &thread;
    target.lightSelectStamp = 0x23 | (uint64_t(1) << 63);
    target.lightingResults = thread.lighting.newLightingResults();
    put(target.lightingResults, 0, 100, 200, 300);
    put(target.lightingResults, 1, -50, -50, -50); // stale: entry 1 not yet written
    put(target.lightingResults, 5, 9, 9, 9);
    target.lightSelectLayer = 0x21 | (uint64_t(1) << 63);
    put(target.lightingResults, 63, 1, 1, 1);
    EXPECT_EQ(mergeLightSelect(target, sourceMask, source, {2, 1, 0.5f}), 3);
    struct Want {
        int entry;
        float r, g, b;
    } wants[] = {
        {0, 102, 202, 301.5f}, {1, 8, 5, 3}, {2, 0, 0, 0}, {5, 9, 9, 9}, {63, 21, 21, 16},
    };
    for (const Want& w : wants) {
        SCOPED_TRACE(w.entry);
        EXPECT_FLOAT_EQ(target.lightingResults[w.entry * 4], w.r);
        EXPECT_FLOAT_EQ(target.lightingResults[w.entry * 4 + 1], w.g);
        EXPECT_FLOAT_EQ(target.lightingResults[w.entry * 4 + 2], w.b);
    }
    EXPECT_EQ(target.lightSelectLayer, 0x23 | (uint64_t(1) << 63));
    thread.lighting.deleteLightingResult(target.lightingResults);
}

TEST(LightSelectMerge, ArrayMadeOnFirstUseAndNothingWithoutAnAllocator) {
    float source[64 * 4] = {};
    source[3 * 4] = 1.0f;
    KUtils::KovaContext orphan; // no thread data: no allocator
    orphan.lightSelectStamp = ~uint64_t(0);
    EXPECT_EQ(mergeLightSelect(orphan, 1u << 3, source, {1, 1, 1}), 0);
    EXPECT_EQ(orphan.lightingResults, nullptr);
    EXPECT_EQ(orphan.lightSelectLayer, 0u);

    KUtils::KovaThreadData thread(0, 0);
    KUtils::KovaContext ctx;
    ctx.threadData = &thread;
    ctx.lightSelectStamp = 1u << 3;
    EXPECT_EQ(mergeLightSelect(ctx, 0x1, source, {1, 1, 1}), 0) << "not wanted";
    EXPECT_EQ(ctx.lightingResults, nullptr);
    EXPECT_EQ(mergeLightSelect(ctx, 1u << 3, source, {3, 3, 3}), 1);
    ASSERT_NE(ctx.lightingResults, nullptr);
    EXPECT_FLOAT_EQ(ctx.lightingResults[12], 3.0f);
    EXPECT_EQ(thread.lighting.outstanding(), 1);
    thread.lighting.deleteLightingResult(ctx.lightingResults);
}

} // namespace

namespace {

TEST(IlluminatorKova, CopiesTakeTheEnclosingVolumesUpToTheirCount) {
    int keys[6] = {};
    IlluminatorKova source;
    source.rayKind = 0x212;
    source.randomState = 77;
    source.secondFlags = 0x40;
    source.factor = 0.5f;
    source.results[3] = {1, 2, 3, 4};
    source.enclosingCount = 2;
    source.enclosing[0] = {&keys[0], 1};
    source.enclosing[1] = {&keys[1], 2};
    source.enclosing[2] = {&keys[2], 9}; // behind the count: no part of the value
    struct Case {
        const char* name;
        int sourceCount;
        int expectedCount;
    };
    const Case cases[] = {{"two", 2, 2}, {"none", 0, 0}, {"negative", -3, 0}, {"beyond", 99, 16}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        source.enclosingCount = c.sourceCount;
        IlluminatorKova target;
        target.enclosingCount = 5;
        for (int i = 0; i < 5; ++i) {
            target.enclosing[i] = {&keys[5], 7};
        }
        target = source;
        const IlluminatorKova constructed(source);
        for (const IlluminatorKova* copy :
             {static_cast<const IlluminatorKova*>(&target), &constructed}) {
            EXPECT_EQ(copy->enclosingCount, c.expectedCount);
            for (int i = 0; i < std::min(c.expectedCount, 2); ++i) {
                EXPECT_EQ(copy->enclosing[i].key, source.enclosing[i].key);
                EXPECT_EQ(copy->enclosing[i].count, source.enclosing[i].count);
            }
            EXPECT_EQ(copy->rayKind, 0x212u);
            EXPECT_EQ(copy->randomState, 77u);
            EXPECT_EQ(copy->secondFlags, 0x40u);
            EXPECT_EQ(copy->factor, 0.5f);
            EXPECT_EQ(copy->results[3].b, 3.0f);
        }
    }
}

} // namespace
