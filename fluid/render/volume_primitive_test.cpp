/*
 * Checks the volume primitive on its own and through the core's scene. A synthetic smoke sphere is
 * built into a volume, a test ray is shot at it, and both the return code (0 miss, 1 surface, 2
 * volumetric) and the stored record are compared with the sphere's known geometry. Some tests skip
 * the shot and put a record into the store by hand, because hits, normals and velocities are
 * answered from there. Records are found by thread, thread data, depth and ray identifier, so rays
 * sharing a volume carry different identifiers unless a test wants the earlier record resumed.
 */
#include "fluid/render/volume_primitive.h"

#include "fluid/render/mesh_tree.h"
#include "fluid/render/synthetic_volume.h"
#include "fluid/render/testing/volume_rays.h"
#include "fluid/util/testing/log_capture.h"
#include "fluid/volume/volume_flags.h"
#include "platform/kova/render/trace_scene.h"
#include "platform/kova/valloc_testing.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace TrnRender;
using KUtils::KovaContext;
using KUtils::Vector;
using renderTesting::VolumeRay;

// A 16^3 sphere grid over [-1, 1]^3: smoke of density 1 within 0.7 of the origin, thinning to 0
// at 0.8.
struct Sphere {
    // The number of lists is the number of thread-data indices each store accepts, so with the
    // default of 1 only index 0 is valid. EXPECT is used because the ASSERT macros return from the
    // function, which a constructor does not allow.
    explicit Sphere(bool surface = false, int lists = 1) {
        EXPECT_TRUE(builder.build(volume, 16, 2.0f, surface));
        EXPECT_TRUE(volume.allocateStores(lists));
    }
    VolumeShaderKova volume;
    SyntheticSphere builder;
};

TEST(VolumePrimitive, PrimitiveSlots) {
    Sphere s;
    // The type code is spelled out rather than taken from the constant, so a change of the
    // constant fails here.
    EXPECT_EQ(s.volume.primitiveTypeId(), 0x4F5A2931);
    EXPECT_TRUE(s.volume.flag17());
    EXPECT_TRUE(s.volume.shadeGate());
    EXPECT_EQ(s.volume.localIndex(), -1);
    EXPECT_EQ(s.volume.canUnload(), 0);
    const KUtils::StaticBox b = s.volume.computeBounds();
    EXPECT_FLOAT_EQ(b.min[0], -1.0f);
    EXPECT_FLOAT_EQ(b.max[2], 1.0f);
    KUtils::StaticBox l, r;
    // The box is cut across axis 1 (y) at 0.25, and the two halves share that plane: the left one
    // ends where the right one begins.
    EXPECT_EQ(s.volume.splitBounds(1, 0.25f, l, r), 1);
    EXPECT_FLOAT_EQ(l.max[1], 0.25f);
    EXPECT_FLOAT_EQ(r.min[1], 0.25f);
}

// Each row pairs a ray type with the bits that hide the volume from it. A camera ray that carries
// the reflection flag at depth 1 counts as a reflection: bit 0x20 alone no longer hides the volume
// from it, while 0x40 does.
TEST(VolumePrimitive, VisibilityByRayType) {
    struct Case {
        const char* what;
        uint64_t type;
        int depth;
        uint32_t invisible;
        bool hit;
    } cases[] = {
        {"camera", KUtils::kRayCamera, 0, 0, true},
        {"camera, invisible to the camera", KUtils::kRayCamera, 0, 0x20, false},
        {"camera after a reflection", KUtils::kRayCamera | KUtils::kRayReflect, 1, 0x20, true},
        {"camera after a reflection, invisible to reflections",
         KUtils::kRayCamera | KUtils::kRayReflect, 1, 0x40 | 0x20, false},
        {"shadow", KUtils::kRayShadow, 1, 0, true},
        {"shadow, casts no shadows", KUtils::kRayShadow, 1, 0x4, false},
        {"reflection, invisible to refractions", KUtils::kRayReflect, 1, 0x80, true},
        {"refraction, invisible to refractions", KUtils::kRayRefract, 1, 0x80, false},
        {"GI", KUtils::kRayGI, 1, 0, true},
        {"GI, invisible to GI", KUtils::kRayGI, 1, 0x100, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new volume per case starts with empty lists, so no case can resume the record of the
        // one before.
        Sphere s;
        s.volume.rayVisibility = 3 | c.invisible;
        VolumeRay ray;
        ray.ctx.rayFlags = c.type;
        ray.ctx.rayDepth = c.depth;
        EXPECT_EQ(ray.shoot(s.volume, {0, 0, -3}, {0, 0, 1}), c.hit ? 2 : 0);
    }
}

TEST(VolumePrimitive, VolumetricHitsLieInsideTheSmoke) {
    Sphere s;
    VolumeRay ray;
    // The rays of this test share one thread, list and depth and hence one record slot. Different
    // identifiers stop a later ray from taking over the segment an earlier one left there.
    ray.ctx.rayId = 5;
    // Axis-parallel: the inverse direction is 1e18 on x and y.
    ASSERT_EQ(ray.shoot(s.volume, {0, 0, -3}, {0, 0, 1}), 2);
    // From z = -3 the box begins at distance 2, the thinning edge of the smoke at 2.2, its full
    // density at 2.3 and the centre lies at 3. The hit must therefore come after the box entry and
    // before the centre.
    EXPECT_GT(ray.query.hitDistance, 2.0f); // the kernel spreads the edge a little
    EXPECT_LT(ray.query.hitDistance, 3.0f);
    EXPECT_EQ(ray.query.hitPrimitive, static_cast<KUtils::StaticPrimitive*>(&s.volume));
    EXPECT_EQ(ray.query.hitShadeable, static_cast<KUtils::Shadeable*>(&s.volume));
    const RayData rd = ray.record(s.volume);
    EXPECT_EQ(rd.segmentCount, 1);
    // The exit is that of the grid box, not of the smoke: the far face z = 1 is 4 units from the
    // origin z = -3.
    EXPECT_NEAR(rd.segmentExit, 4.0, 1e-4);
    EXPECT_TRUE(rd.march.flags & kRayNotShadow);
    // Beside the sphere but inside the box; outside the box; along the box's face plane.
    VolumeRay beside, outside, face;
    beside.ctx.rayId = 6;
    outside.ctx.rayId = 7;
    face.ctx.rayId = 8;
    // This ray passes the centre at 0.9 times the root of 2, about 1.27, well beyond the 0.8 where
    // the smoke ends. It crosses the box but gathers nothing.
    EXPECT_EQ(beside.shoot(s.volume, {0.9f, 0.9f, -3}, {0, 0, 1}), 0);
    EXPECT_EQ(outside.shoot(s.volume, {1.5f, 0, -3}, {0, 0, 1}), 0);
    EXPECT_EQ(face.shoot(s.volume, {-1.0f, 0, -3}, {0, 0, 1}), 0);
    // A window that ends before the box.
    VolumeRay shortRay;
    shortRay.ctx.rayId = 9;
    // The window closes at 1.9 and the box begins at 2, so the clipped segment is empty.
    EXPECT_EQ(shortRay.shoot(s.volume, {0, 0, -3}, {0, 0, 1}, 0, 1.9f), 0);
}

TEST(VolumePrimitive, MarkerTripleOnAParentHidesTheVolume) {
    for (bool surface : {false, true}) {
        SCOPED_TRACE(surface);
        Sphere s(surface);
        KovaContext parent;
        // The marker sits on the parent context, not on the ray's own, so the ray needs a parent
        // to be affected by it.
        parent.marker[0] = -1, parent.marker[1] = -2, parent.marker[2] = -4;
        VolumeRay ray;
        ray.ctx.parentContext = &parent;
        ray.ctx.rayDepth = 1;
        ray.ctx.rayFlags = KUtils::kRayReflect;
        // Surface mode ignores the marker.
        EXPECT_EQ(ray.shoot(s.volume, {0, 0, -3}, {0, 0, 1}), surface ? 1 : 0);
        // All three values have to match: changing just the last from -4 to -3 makes the volume
        // visible again in volumetric mode.
        parent.marker[2] = -3;
        VolumeRay other;
        other.ctx.parentContext = &parent;
        other.ctx.rayDepth = 1;
        other.ctx.rayFlags = KUtils::kRayReflect;
        EXPECT_NE(other.shoot(s.volume, {0, 0, -3}, {0, 0, 1}), 0);
    }
}

// The record is written by hand under the ray's own context, so the shot finds it and answers from
// its segment instead of marching. This gives exact values to check: an opacity of 5e-7 counts as
// nothing, 0.5 as a hit at the stored distance.
TEST(VolumePrimitive, StoredSegmentWithoutColourOrOpacityIsNoHit) {
    Sphere s;
    VolumeRay ray;
    ray.ctx.rayId = 9;
    RayData rd;
    rd.t() = 1.0f;
    rd.segmentExit = 10.0;
    rd.march.dirLength = 1.0f;
    rd.march.opacity[0] = 5e-7f;
    ASSERT_TRUE(storeRayData(s.volume.store(0), ray.ctx, rd));
    EXPECT_EQ(ray.shoot(s.volume, {0, 0, -3}, {0, 0, 1}, 0.5f), 0);
    rd.march.opacity[0] = 0.5f;
    // The store holds its own copy, so a change to rd has no effect until the record is stored
    // again.
    ASSERT_TRUE(storeRayData(s.volume.store(0), ray.ctx, rd));
    ASSERT_EQ(ray.shoot(s.volume, {0, 0, -3}, {0, 0, 1}, 0.5f), 2);
    EXPECT_EQ(ray.query.hitDistance, 1.0f);
    // Past the segment exit nothing is left.
    rd.t() = 10.0f;
    ASSERT_TRUE(storeRayData(s.volume.store(0), ray.ctx, rd));
    EXPECT_EQ(ray.shoot(s.volume, {0, 0, -3}, {0, 0, 1}, 0.5f), 0);
}

TEST(RayDataStore, LoadAndGrowthRules) {
    VolumeShaderKova v;
    ASSERT_TRUE(v.allocateStores(2));
    RayDataStore& store = v.store(0);
    // Thread 0 with thread-data index 1: the records go to the second list of store 0, and the
    // first must stay empty.
    KUtils::KovaThreadData td(0, 1);
    KovaContext ctx;
    ctx.threadData = &td;
    ctx.rayId = 7;
    ctx.rayDepth = 3;
    RayData rd, out;
    rd.segmentCount = 42;
    EXPECT_FALSE(loadRayData(store, ctx, out)) << "an empty list holds nothing";
    ASSERT_TRUE(storeRayData(store, ctx, rd));
    EXPECT_EQ(store.lists[1].count, 4);
    EXPECT_EQ(store.lists[1].capacity, 4) << "no capacity yet: exactly depth + 1";
    EXPECT_EQ(store.lists[0].count, 0) << "another thread data's list";
    ASSERT_TRUE(loadRayData(store, ctx, out));
    EXPECT_EQ(out.segmentCount, 42);
    ctx.rayId = 8;
    EXPECT_FALSE(loadRayData(store, ctx, out)) << "another ray";
    ctx.rayId = 0;
    EXPECT_TRUE(loadRayData(store, ctx, out)) << "identifier 0 matches any";
    // Nothing was ever stored at depth 1. The entry exists because growing to depth 3 created the
    // ones below it, and an identifier of 0 lets its default record be loaded.
    ctx.rayDepth = 1;
    EXPECT_TRUE(loadRayData(store, ctx, out)) << "the new entries have identifier 0";
    EXPECT_EQ(out.segmentCount, 0);
    ctx.rayDepth = 9;
    EXPECT_FALSE(loadRayData(store, ctx, out)) << "beyond the list";
    // Depth 9 needs 10 entries. The capacity doubles until that fits, 4 to 8 to 16, and the
    // existing entries must survive the move.
    ASSERT_TRUE(storeRayData(store, ctx, rd));
    EXPECT_EQ(store.lists[1].capacity, 16) << "doubling from 4";
    ctx.rayDepth = 3;
    ctx.rayId = 7;
    EXPECT_TRUE(loadRayData(store, ctx, out)) << "entries copied over";
    EXPECT_EQ(out.segmentCount, 42);

    // With a growth step the capacity is rounded up to its multiples instead of doubled: depth 2
    // needs 3 entries and gets 8, depth 8 needs 9 and gets 16.
    VolumeShaderKova stepped;
    ASSERT_TRUE(stepped.allocateStores(1, 8));
    // This volume has a single list per store, so the context must switch to thread-data index 0;
    // index 1 would lie outside and the store would be refused.
    KUtils::KovaThreadData td0(0, 0);
    ctx.threadData = &td0;
    ctx.rayDepth = 2;
    ASSERT_TRUE(storeRayData(stepped.store(0), ctx, rd));
    EXPECT_EQ(stepped.store(0).lists[0].capacity, 8) << "the next multiple of the growth step";
    ctx.rayDepth = 8;
    ASSERT_TRUE(storeRayData(stepped.store(0), ctx, rd));
    EXPECT_EQ(stepped.store(0).lists[0].capacity, 16);

    // Frame begin: the identifiers go, so a stale record of the last frame is not found.
    ctx.threadData = &td;
    ctx.rayDepth = 3;
    // The identifier must not be 0 here, since 0 would still match the cleared entry and the load
    // would succeed.
    ctx.rayId = 7;
    v.clearStoreIds();
    EXPECT_FALSE(loadRayData(store, ctx, out));
}

TEST(RayDataStore, GrowthFailureLeavesTheStoreAndGivesNoHit) {
    Sphere s;
    VolumeRay ray;
    ray.ctx.rayDepth = 2;
    // The failure is armed only after the sphere and its stores exist, so it falls on the first
    // growth of the list. Without a record the shade would have nothing to go on from, so the shot
    // has to report no hit.
    KUtils::vallocTesting::failNext(1);
    EXPECT_EQ(ray.shoot(s.volume, {0, 0, -3}, {0, 0, 1}), 0);
    KUtils::vallocTesting::reset();
    EXPECT_EQ(s.volume.store(0).lists[0].count, 0);
    EXPECT_EQ(s.volume.store(0).lists[0].entries, nullptr);
    EXPECT_EQ(ray.shoot(s.volume, {0, 0, -3}, {0, 0, 1}), 2);
    // Depth 2 needs the entries 0 to 2. The same ray succeeds once memory is available, so the
    // failed attempt left nothing behind that blocks it.
    EXPECT_EQ(s.volume.store(0).lists[0].count, 3);
}

TEST(RayDataStore, IndicesOutsideTheStoresGiveNoHitAndOneReport) {
    fluidTesting::LogCapture log;
    Sphere s(false, 2);
    // The limits are tested from both sides. Thread 64 is one past the 64 stores and thread data 2
    // one past the two lists, while thread 63 with thread data 1 uses the last valid index of
    // each.
    VolumeRay farThread(64, 0), farData(3, 2), fine(63, 1);
    EXPECT_EQ(farThread.shoot(s.volume, {0, 0, -3}, {0, 0, 1}), 0);
    EXPECT_EQ(farData.shoot(s.volume, {0, 0, -3}, {0, 0, 1}), 0);
    EXPECT_EQ(farThread.shoot(s.volume, {0, 0, -3}, {0, 0, 1}), 0);
    EXPECT_EQ(fine.shoot(s.volume, {0, 0, -3}, {0, 0, 1}), 2);
    // Every refused shot is counted, two from the far thread and one from the far thread data,
    // even though the log is written to only once.
    EXPECT_EQ(s.volume.badIndexReports(), 3);
    const std::string text = log.text();
    // With a single error in the log, the first match of the message and the last "[ERROR]" lie at
    // the same position; a second error would move the last one further on.
    EXPECT_EQ(text.find("[ERROR] VolumeShaderKova::intersect"), text.rfind("[ERROR]"));
}

TEST(VolumePrimitive, SurfaceHitsAndShadowRaySides) {
    Sphere s(true);
    VolumeRay camera;
    camera.ctx.rayId = 3;
    ASSERT_EQ(camera.shoot(s.volume, {0, 0, -3}, {0, 0, 1}), 1);
    // The field's level 0.5 lies 0.8 from the centre; the kernel moves it a little.
    EXPECT_NEAR(camera.query.hitDistance, 3.0f - 0.8f, 0.1f);
    RayData rd = camera.record(s.volume);
    EXPECT_EQ(rd.side, kSideOutside);
    EXPECT_LT(rd.normal.z, -0.9f) << "faces the ray";
    EXPECT_EQ(rd.cutterHit, 0);

    // The path is the same as the camera ray's, so the exchanged side comes from the shadow flag
    // alone.
    VolumeRay shadow;
    shadow.ctx.rayFlags = KUtils::kRayShadow;
    shadow.ctx.rayId = 4;
    ASSERT_EQ(shadow.shoot(s.volume, {0, 0, -3}, {0, 0, 1}), 1);
    EXPECT_EQ(shadow.record(s.volume).side, kSideInside) << "side bits exchanged";

    // From inside the sphere the ray leaves through the surface, the normal along the ray.
    VolumeRay inside;
    inside.ctx.rayId = 5;
    ASSERT_EQ(inside.shoot(s.volume, {0, 0, 0}, {1, 0, 0}), 1);
    EXPECT_NEAR(inside.query.hitDistance, 0.8f, 0.1f);
    rd = inside.record(s.volume);
    EXPECT_EQ(rd.side, kSideInside);
    // The normal points out of the fluid in both directions of travel: against the ray where it
    // enters, along it where it leaves.
    EXPECT_GT(rd.normal.x, 0.9f);
}

// Sheets across the ray, each facing it, that a cutter traversal meets one after another.
void sheets(TriangleMeshTree& t, int count) {
    for (int k = 0; k < count; ++k) {
        // The sheets start at z = 0.1 and lie 0.13 apart, so 110 of them reach up to 14.27 and 60
        // up to 7.77.
        const float z = 0.1f + 0.13f * float(k);
        // The index of the sheet's first vertex has to be taken before its four vertices are
        // added.
        const int b = int(t.vertices.size());
        t.vertices.push_back({-10, -10, z});
        t.vertices.push_back({10, -10, z});
        t.vertices.push_back({-10, 10, z});
        t.vertices.push_back({10, 10, z});
        // Facing -z: counter-clockwise seen from below.
        t.triangles.insert(t.triangles.end(), {b, b + 2, b + 1, b + 1, b + 2, b + 3});
    }
    EXPECT_TRUE(t.buildTree());
}

// The cutter step is called directly, without the march before it, so the query, the context and
// the record are filled in by hand. Both runs end without a hit: 60 sheets simply run out, while
// 110 reach the restart limit and log the error.
TEST(VolumePrimitive, CutterThatNeverAgreesEndsAtTheHundredFirstRestart) {
    for (int count : {110, 60}) {
        SCOPED_TRACE(count);
        fluidTesting::LogCapture log;
        Sphere s(true);
        s.volume.params.surfLevel = 10.0f; // nowhere inside: every cutter hit restarts
        TriangleMeshTree tree;
        sheets(tree, count);
        s.volume.cutter = &tree;
        VolumeRay ray;
        ray.ctx.origin = {8, 8, -1};
        ray.query.setRay({8, 8, -1}, {0, 0, 1}, 0.0f, 1e18f);
        ray.query.context = &ray.ctx;
        RayData rd;
        // The grid ray repeats the numbers of the query's ray, so distances along the two agree
        // and the sheets can be placed in grid units directly.
        rd.march.ray = TrnVolume::GridRay::make({8, 8, -1}, {0, 0, 1}, 0.0f, 1e18f);
        rd.march.dirLength = 1.0f;
        rd.step = 0.5f;
        rd.side = kSideOutside;
        EXPECT_EQ(s.volume.processIsosurfaceCutter(rd, ray.query, false, 1), 0);
        const bool looped =
            log.text().find("[ERROR] Isosurface Cutter infinite loop!!!\n") != std::string::npos;
        EXPECT_EQ(looped, count > 101);
        // The volume keeps only a pointer, and the tree, declared after the sphere, is destroyed
        // before it. The pointer is cleared so that it never outlives the tree.
        s.volume.cutter = nullptr;
    }
}

TEST(VolumePrimitive, CutterBoxCutsTheSurface) {
    // The cutter keeps the part of the sphere inside the box x < 0 (in grid space x < 8).
    Sphere s(true);
    TriangleMeshTree box;
    // The grid spans 0 to 16, so the box overlaps it generously on every side but one. Only the
    // face x = 8 cuts the sphere; in world space that is x = 0, as 16 cells cover 2 units starting
    // at -1.
    box.setBox({-10, -10, -10}, {8, 26, 26});
    ASSERT_TRUE(box.buildTree());
    s.volume.cutter = &box;
    VolumeRay left, right;
    left.ctx.rayId = 1;
    right.ctx.rayId = 2;
    // World x = -0.3 is 5.6 in the grid, inside the cutter's box. The ray therefore meets the
    // sphere's own surface and the record shows no cutter hit.
    ASSERT_EQ(left.shoot(s.volume, {-0.3f, 0, -3}, {0, 0, 1}), 1);
    EXPECT_EQ(left.record(s.volume).cutterHit, 0);
    // On the right the surface is cut away; from outside nothing of the sphere remains there.
    EXPECT_EQ(right.shoot(s.volume, {0.3f, 0, -3}, {0, 0, 1}), 0);
    // A ray from the right along -x meets the cut face at x = 0.
    VolumeRay across;
    across.ctx.rayId = 3;
    // The start x = 0.5 lies within the sphere but in the part cut away (grid x = 12). The first
    // thing the ray meets is the cut face, 0.5 units on.
    ASSERT_EQ(across.shoot(s.volume, {0.5f, 0, 0}, {-1, 0, 0}), 1);
    const RayData rd = across.record(s.volume);
    EXPECT_EQ(rd.cutterHit, 1);
    EXPECT_NEAR(across.query.hitDistance, 0.5f, 0.02f);
    EXPECT_GT(rd.normal.x, 0.9f) << "the cut face's outward normal";
    // With "invgizmo" the other half stays.
    s.volume.VolumeShader::flags |= TrnVolume::kVolFlagInvertCutter;
    VolumeRay inverted;
    inverted.ctx.rayId = 4;
    // The same path as the missed ray on the right, under a new identifier so that its result
    // cannot come from an earlier record.
    EXPECT_EQ(inverted.shoot(s.volume, {0.3f, 0, -3}, {0, 0, 1}), 1);
    s.volume.cutter = nullptr;
}

TEST(VolumePrimitive, HitRecordNormals) {
    struct Case {
        const char* what;
        bool surface;
        int cutterHit;
        Vector stored;
        TrnVolume::GridTM w2g;
        bool illuminatorNormal;
        Vector direction;
        Vector want;
    };
    TrnVolume::GridTM identity, mirrored, stretched;
    // The world-to-grid scale of -2 along x turns the stored normal (1, 0, 0) into (-2, 0, 0),
    // which is (-1, 0, 0) after normalising.
    mirrored.axis[0] = {-2, 0, 0};
    stretched.axis[1] = {0, 4, 0};
    const float r2 = std::sqrt(0.5f);
    // The stored normal (r2, r2, 0) is scaled by 4 along y to (r2, 4 r2, 0). Its length is r2
    // times the root of 17, which leaves 1/√17 and 4/√17.
    const float n14 = 1.0f / std::sqrt(17.0f);
    const Case cases[] = {
        {"isosurface", true, 0, {0, 0, -1}, identity, false, {0, 0, 1}, {0, 0, -1}},
        {"isosurface, negative determinant",
         true,
         0,
         {1, 0, 0},
         mirrored,
         false,
         {0, 0, 1},
         {-1, 0, 0}},
        {"isosurface, stretched grid",
         true,
         0,
         {r2, r2, 0},
         stretched,
         false,
         {0, 0, 1},
         {n14, 4 * n14, 0}},
        {"cutter face through the cutter's normal matrix",
         true,
         1,
         {1, 0, 0},
         identity,
         false,
         {0, 0, 1},
         {0, 1, 0}},
        {"volumetric gradient normal", false, 0, {}, identity, true, {0, 0, 1}, {0, 1, 0}},
        {"volumetric: the reversed direction",
         false,
         0,
         {},
         identity,
         false,
         {0, 0, 2},
         {0, 0, -1}},
        {"degenerate", false, 0, {}, identity, false, {0, 0, 0}, {1, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VolumeShaderKova v;
        const int size[3] = {4, 4, 4};
        v.setGridSize(size);
        v.setTransforms(c.w2g, c.w2g, identity);
        if (c.surface) {
            v.VolumeShader::flags |= TrnVolume::kVolFlagIsosurface;
        }
        // This matrix swaps x and y, so a cutter normal of (1, 0, 0) comes out as (0, 1, 0). The
        // grid matrix is the identity in that case and would leave it unchanged, which shows which
        // of the two was used.
        v.cutterNormalTM.row[0] = {0, 1, 0};
        v.cutterNormalTM.row[1] = {1, 0, 0};
        v.cutterNormalTM.row[2] = {0, 0, 1};
        ASSERT_TRUE(v.allocateStores(1));
        VolumeRay ray;
        RayData rd;
        rd.cutterHit = c.cutterHit;
        rd.normal = c.stored;
        if (c.illuminatorNormal) {
            // The request bit marks the gradient normal as present in the record. Its stored
            // length of 2 checks that the hit record receives it normalised.
            rd.illuminator.requestMask = TrnVolume::kIllumNormal;
            rd.illuminator.result(TrnVolume::kIllumNormal) = {0, 2, 0, 0};
        }
        // The record must be in the store before the hit record is filled, since the generator
        // reads the cutter flag and the normals from there.
        ASSERT_TRUE(storeRayData(v.store(0), ray.ctx, rd));
        ray.query.setRay({0, 0, 0}, c.direction, 0, 10);
        ray.query.context = &ray.ctx;
        ray.query.hitDistance = 1.5f;
        v.generator.generatorId = 77;
        KUtils::HitRecord hit;
        v.generator.fillHitRecord(ray.query, hit);
        EXPECT_NEAR(hit.geometricNormal.x, c.want.x, 1e-5f);
        EXPECT_NEAR(hit.geometricNormal.y, c.want.y, 1e-5f);
        EXPECT_NEAR(hit.geometricNormal.z, c.want.z, 1e-5f);
        EXPECT_EQ(hit.shadingNormal, hit.geometricNormal);
        EXPECT_EQ(hit.generatorId, 77u);
        EXPECT_EQ(hit.hitDistance, 1.5f);
        EXPECT_EQ(hit.shadeable, static_cast<KUtils::Shadeable*>(&v));
    }
}

TEST(VolumePrimitive, ResumesBehindASemiTransparentSegmentThroughTheCore) {
    Sphere s;
    KUtils::TraceScene scene;
    ASSERT_TRUE(scene.addPrimitive(&s.volume));
    ASSERT_TRUE(scene.commit());
    VolumeRay ray;
    ray.ctx.rayId = 11;
    ray.ctx.origin = {0, 0, -3};
    ray.ctx.rayDir = {0, 0, 1};
    KUtils::RaycastQuery& q = ray.query;
    q.setRay({0, 0, -3}, {0, 0, 1}, 0, 1e18f);
    q.context = &ray.ctx;
    ASSERT_EQ(scene.intersect(q), 2);
    const float first = q.hitDistance;
    EXPECT_EQ(ray.record(s.volume).segmentCount, 1);
    // The core's hit record comes from the volume's generator.
    KUtils::HitRecord hit;
    scene.fillHitRecord(q, hit);
    EXPECT_EQ(hit.shadeable, static_cast<KUtils::Shadeable*>(&s.volume));
    EXPECT_NEAR(hit.geometricNormal.z, -1.0f, 1e-6f);
    // Texture lookups find the volume's shade instance and its render instance's shade data.
    EXPECT_EQ(hit.shadeInstance, static_cast<KUtils::ShadeInstance*>(&s.volume.shadeInst));
    // No render has bound this volume, so its shade data is still null and is passed on as such.
    EXPECT_EQ(hit.shadeData, nullptr);
    // The continuation from the hit marches on from the stored record.
    float last = first;
    for (int i = 2; i <= 4; ++i) {
        // Origin and identifier stay the same and only the start of the window moves to the last
        // hit. That is what lets the primitive recognise the ray and go on from its record.
        q.setRay({0, 0, -3}, {0, 0, 1}, last, 1e18f);
        q.context = &ray.ctx;
        ASSERT_EQ(scene.intersect(q), 2) << i;
        EXPECT_GT(q.hitDistance, last);
        last = q.hitDistance;
        EXPECT_EQ(ray.record(s.volume).segmentCount, i);
    }
    // The continuations end inside the grid, at the latest at its exit.
    int more = 0;
    // The bound of 200 ends the loop even if the hits stop advancing, and the check after it then
    // fails.
    for (; more < 200; ++more) {
        q.setRay({0, 0, -3}, {0, 0, 1}, last, 1e18f);
        q.context = &ray.ctx;
        if (scene.intersect(q) != 2) {
            break;
        }
        last = q.hitDistance;
    }
    EXPECT_LT(more, 200);
    EXPECT_LE(last, 4.0f);
    // Another ray from the same point starts afresh.
    VolumeRay other;
    // Thread and depth are those of the first ray, so both use the same slot. Only the new
    // identifier keeps this ray from continuing the other's segments, and its count starts at 1
    // again.
    other.ctx.rayId = 12;
    other.ctx.origin = {0, 0, -3};
    other.ctx.rayDir = {0, 0, 1};
    KUtils::RaycastQuery q2;
    q2.setRay({0, 0, -3}, {0, 0, 1}, first, 1e18f);
    q2.context = &other.ctx;
    ASSERT_EQ(scene.intersect(q2), 2);
    EXPECT_EQ(other.record(s.volume).segmentCount, 1);
}

TEST(VolumePrimitive, TransformsBoundsAndQueries) {
    Sphere s;
    // A singular node transform gives an all-zero inverse.
    TrnVolume::GridTM singular;
    // A zero axis makes the determinant 0. The matrix is used for shutter close only, so the open
    // transform beside it must still be inverted normally.
    singular.axis[2] = {0, 0, 0};
    TrnVolume::GridTM moved;
    moved.t = {1, 2, 3};
    s.volume.setNodeTransforms(moved, singular);
    EXPECT_EQ(s.volume.shadeInst.nodeOpenInverse.t, (Vector{-1, -2, -3}));
    EXPECT_EQ(s.volume.shadeInst.nodeCloseInverse.axis[0], (Vector{0, 0, 0}));
    EXPECT_EQ(s.volume.shadeInst.nodeCloseInverse.axis[1], (Vector{0, 0, 0}));
    // World 0 is 1 unit from the grid's corner at -1, and with 8 cells per unit that gives 8.
    EXPECT_NEAR(s.volume.shadeInst.worldToGrid0.apply({0, 0, 0}).x, 8.0f, 1e-5f);
    // Zero bias: the core's hit point.
    VolumeRay ray;
    ray.ctx.hitPoint = {0.25f, 0, 0};
    ray.ctx.shadingNormal = {1, 0, 0};
    EXPECT_EQ(s.volume.surfacePoint(ray.ctx), (Vector{0.25f, 0, 0}));
    // A bias of one cell pulls it back by 1/8 world unit along the normal.
    s.volume.params.bias = 1.0f;
    // One cell is 2 / 16 = 0.125 units wide, so the point moves from 0.25 to 0.125 against the
    // normal.
    EXPECT_NEAR(s.volume.surfacePoint(ray.ctx).x, 0.125f, 1e-5f);
    // Velocities from the record: none stored, none answered.
    s.volume.velocityFromRecord = true;
    EXPECT_EQ(s.volume.velocityAt(ray.ctx), (Vector{0, 0, 0}));
    // Release resets the shading transforms.
    static_cast<VolumeShaderBase&>(s.volume).release();
    EXPECT_EQ(s.volume.shadeInst.worldToGrid0.t, (Vector{0, 0, 0}));
}

TEST(VolumeShadeInstance, SpacesAtTheRaysTime) {
    Sphere s;
    VolumeShaderKova::ShadeInst& inst = s.volume.shadeInst;
    // Node: moved by (1, 2, 3) at shutter open. Grid: cells of 0.5 from (1, 0, 0) at time 0,
    // two units further along y at time 1.
    GridTM open, grid0, grid1;
    open.t = {1, 2, 3};
    for (int a = 0; a < 3; ++a) {
        grid0.axis[a] = grid0.axis[a] * 0.5f;
    }
    grid0.t = {1, 0, 0};
    grid1 = grid0;
    grid1.t = {1, 2, 0};
    // The inverses are computed here, so this has to come before the table below, whose entries
    // are evaluated as it is built.
    inst.setTransforms(open, GridTM(), grid0, grid1);
    auto near = [](const Vector& got, const Vector& want) {
        EXPECT_NEAR(got.x, want.x, 1e-5f);
        EXPECT_NEAR(got.y, want.y, 1e-5f);
        EXPECT_NEAR(got.z, want.z, 1e-5f);
    };
    // World to grid is (p - t) * 2 with these matrices. At time 0 the point (1.5, 0, 0) gives (1.5
    // - 1) * 2 = 1. Half-way the inverse translation is (-2, -2, 0), so (1.5, 1, 0) gives 3 - 2 =
    // 1 and 2 - 2 = 0.
    struct Case {
        const char* what;
        Vector got, want;
    } cases[] = {
        {"world point in node space", inst.worldPointToNode({2, 2, 3}), {1, 0, 0}},
        {"world vector in grid space", inst.worldVectorToGrid({1, 0, 0}), {2, 0, 0}},
        {"world point in grid space at 0", inst.worldPointToGrid({1.5f, 0, 0}, 0), {1, 0, 0}},
        {"at 1", inst.worldPointToGrid({1.5f, 2, 0}, 1), {1, 0, 0}},
        // The inverses' translations (-2, 0, 0) and (-2, -4, 0) meet half-way.
        {"half-way", inst.worldPointToGrid({1.5f, 1, 0}, 0.5f), {1, 0, 0}},
        {"grid vector in world space", inst.gridVectorToWorld({2, 0, 0}), {1, 0, 0}},
        {"grid point in world space", inst.gridPointToWorld({1, 0, 0}), {1.5f, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        near(c.got, c.want);
    }
    // The core's object space of the volume is its grid.
    VolumeRay ray;
    // The point query takes its time from the context, so it must repeat the half-way case of the
    // table.
    ray.ctx.shutterTime = 0.5f;
    ray.ctx.hitPoint = {0.25f, 0, 0};
    auto* object = static_cast<KUtils::ObjectShadeInstance*>(
        inst.getInterface(KUtils::kObjectShadeInstanceId));
    ASSERT_NE(object, nullptr);
    Vector out;
    object->worldToObjectPoint(out, ray.ctx, {1.5f, 1, 0});
    near(out, {1, 0, 0});
    // The way back uses the grid matrix at time 0 whatever the context's time, hence y = 0 here.
    object->objectToWorldPoint(out, ray.ctx, {1, 0, 0});
    near(out, {1.5f, 0, 0});
    // The length of 3 shows that the normal is returned normalised.
    object->normalToObject(out, ray.ctx, {0, 0, 3});
    near(out, {0, 0, 1});
    object->objectOrigin(out, ray.ctx);
    near(out, {1, 0, 0});
    // Without a bias the referenced surface is the hit point itself.
    auto* surface =
        static_cast<KUtils::ReferencedSurface*>(inst.getInterface(KUtils::kReferencedSurfaceId));
    ASSERT_NE(surface, nullptr);
    near(surface->getSurfacePoint(ray.ctx), {0.25f, 0, 0});
    // Release returns every transform to identity.
    static_cast<VolumeShaderBase&>(s.volume).release();
    // With identity matrices at both shutter times the interpolated one is the identity too, and
    // the point comes back unchanged.
    near(inst.worldPointToGrid({1.5f, 1, 0}, 0.5f), {1.5f, 1, 0});
}

TEST(VolumeShadeInstance, InterfacesById) {
    Sphere s;
    KUtils::ShadeInstance& inst = s.volume.shadeInst;
    struct Case {
        int64_t id;
        const char* name;
    } cases[] = {
        {0xFFFF0001, "EXT_DEFAULT_SHADE_INSTANCE"},
        {0x77915061, "EXT_OBJECT_SHADE_INSTANCE"},
        {0x77A1300C, "EXT_REFERENCED_SURFACE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KUtils::PluginInterface* i = inst.getInterface(c.id);
        ASSERT_NE(i, nullptr);
        // The identifiers are compared as 32-bit ints. 0xFFFF0001 is too large for a positive one
        // and becomes -65535, so the table keeps it in 64 bits and narrows it only here.
        EXPECT_EQ(i->getInterfaceID(), int(c.id));
        EXPECT_STREQ(i->getExtensionName(), c.name);
        // Each of the three interfaces is a separate object inside the shade instance, and each
        // must lead back to that same instance.
        EXPECT_EQ(i->getPlugin(), &inst);
    }
    // An identifier one above a known one finds nothing: the lookup is exact and answers null.
    EXPECT_EQ(inst.getInterface(0xFFFF0002), nullptr);
    EXPECT_EQ(s.volume.generator.getShadeInstance(), &inst);
}

} // namespace
