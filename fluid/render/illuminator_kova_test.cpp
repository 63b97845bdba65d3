/*
 * Tests how the fluid volume's illuminator behaves inside the Kova renderer: opening the volumes
 * around a sample, gathering light, tracing surface rays, filling render elements and copying its
 * own state. A typical test builds a scene, a core renderer, thread data and a ray context, binds
 * an IlluminatorKova to that context and calls one method. Context fields are set before bind and
 * the illuminator's own fields after it, because bind starts the record afresh, for instance by
 * clearing keepLightContext. Results are read from the illuminator's slots, from the context or
 * from small recording lights and surfaces defined here. Light-select arrays and light contexts
 * come from the thread data, whose counters show whether they were given back.
 */
#include "fluid/render/illuminator_kova.h"

#include "fluid/render/mesh_tree.h"
#include "fluid/render/shade_data.h"
#include "fluid/render/volume_shading.h"
#include "platform/kova/render/core_lights.h"
#include "platform/kova/render/frame_buffer.h"
#include "platform/kova/render/module_channels.h"
#include "platform/kova/render/render_camera.h"
#include "platform/kova/render/render_job.h"
#include "platform/kova/render/renderer.h"
#include "platform/kova/render/test_bsdfs.h"
#include "platform/kova/render/thread_data.h"
#include "platform/kova/render/trace_scene.h"
#include "platform/kova/render/volume.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <vector>

namespace {

using namespace TrnRender;
using KUtils::Vector;

// Does no shading: the tests compare only its address, to see which volume was opened and in what
// order.
struct Fog final : KUtils::KovaVolume {
    void shadeSegment(KUtils::KovaContext&, float, float) override {}
};

// An axis-aligned box as 12 triangles wound so that cross(e1, e2) points out of the box.
int addBox(KUtils::TraceScene& scene, Vector lo, Vector hi) {
    std::vector<Vector> v;
    // The bits of the corner number choose the sides: bit 0 for x, bit 1 for y, bit 2 for z.
    // Corner 5 (binary 101) is therefore (hi.x, lo.y, hi.z), and the face table below relies on
    // this numbering.
    for (int i = 0; i < 8; ++i) {
        v.push_back({(i & 1) ? hi.x : lo.x, (i & 2) ? hi.y : lo.y, (i & 4) ? hi.z : lo.z});
    }
    // Each face's corners counter-clockwise seen from outside.
    const int faces[6][4] = {{0, 4, 6, 2}, {1, 3, 7, 5}, {0, 1, 5, 4},
                             {2, 6, 7, 3}, {0, 2, 3, 1}, {4, 5, 7, 6}};
    std::vector<KUtils::TriangleIndices> t;
    // A quad is split along the diagonal from its first to its third corner, so {0, 4, 6, 2}
    // becomes 0, 4, 6 and 0, 6, 2. Both halves keep the quad's winding, which tells a probe
    // whether it enters or leaves the box.
    for (const auto& f : faces) {
        t.push_back({uint32_t(f[0]), uint32_t(f[1]), uint32_t(f[2])});
        t.push_back({uint32_t(f[0]), uint32_t(f[2]), uint32_t(f[3])});
    }
    // The returned mesh number is what setMeshMaterial takes to tie a material to this box.
    return scene.addTriangleMesh(v, t);
}

// Two nested boxes A (outer) and B, a box C beside them along +x, and one global fog.
struct VolumeScene {
    // Ties three boxes to three materials and registers a fog under each, so that a wall's
    // material leads to the volume behind it.
    VolumeScene() : core(scene) {
        const int a = addBox(scene, {-4, -4, -4}, {4, 4, 4});
        const int b = addBox(scene, {-2, -2, -2}, {2, 2, 2});
        const int c = addBox(scene, {6, -1, -1}, {8, 1, 1});
        // A fatal assertion can't be used in a constructor, so a failed commit is recorded here
        // and the test runs on.
        EXPECT_TRUE(scene.commit());
        core.setMeshMaterial(a, &matA);
        core.setMeshMaterial(b, &matB);
        core.setMeshMaterial(c, &matC);
        // A volume is looked up by a plain pointer key. The cast fixes which address of the
        // material serves as that key, since a base part of an object may lie at a different
        // address from the object itself.
        core.volumes.add(static_cast<KUtils::PluginBase*>(&matA), &fogA, false);
        core.volumes.add(static_cast<KUtils::PluginBase*>(&matB), &fogB, false);
        core.volumes.add(static_cast<KUtils::PluginBase*>(&matC), &fogC, false);
        // The global fog belongs to no mesh, so the address of an int is enough as its key. It is
        // expected last in each case's set, behind the boxes' fogs.
        core.volumes.add(&globalKey, &fogGlobal, true);
        ctx.init(&thread, &core);
    }
    // Members are built in this order and destroyed in reverse: the scene must stay ahead of the
    // core, whose initialiser takes it, and the context must come after the thread and core it is
    // given.
    KUtils::TraceScene scene;
    KUtils::KovaRenderer core;
    Fog fogA, fogB, fogC, fogGlobal;
    KUtils::DielectricMaterial matA{1.0f}, matB{1.0f}, matC{1.0f};
    int globalKey = 0;
    KUtils::KovaThreadData thread{0, 0};
    KUtils::KovaContext ctx;
};

// The probe runs from the sample along the shading ray, and a volume counts as enclosing when the
// probe leaves it without having entered it. From the origin along +x it leaves B at 2 and A at 4,
// then enters C at 6 and leaves it at 8, so B and A are open and C is not.
TEST(IlluminatorKova, EnclosingVolumesOpenTheRightSet) {
    VolumeScene s;
    // The start point and direction of the probe, with the set expected to be open afterwards.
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
        // The shading context lends only its ray direction to the probe, while the volumes are
        // opened on s.ctx, a different context.
        KUtils::KovaContext shading;
        shading.rayDir = c.dir;
        IlluminatorKova il;
        // Opening volumes needs neither a shader nor a primitive, so both are null.
        il.bind(&shading, nullptr, nullptr);
        // Something already open is replaced.
        s.ctx.pushVolume(&s.fogC);
        // The markers go back to their no-volume values before each call, so that no case starts
        // from what an earlier one left on the shared context.
        for (int k = 0; k < 3; ++k) {
            s.ctx.marker[k] = KUtils::kNoVolumeMarker[k];
        }
        // The return value counts the global fog too: 3 at the origin, 1 outside the boxes.
        EXPECT_EQ(il.openEnclosingVolumes(s.ctx, c.p), int(c.open.size()));
        // Fatal, because the loop below reads that many entries from the context.
        ASSERT_EQ(s.ctx.volumeCount, int(c.open.size()));
        for (size_t i = 0; i < c.open.size(); ++i) {
            // Index 0 is the innermost volume, the first one the probe leaves.
            EXPECT_EQ(s.ctx.currentVolume(int(i)), c.open[i]) << i;
        }
    }
}

// Pins the probe's hit limit by putting more surfaces before a wall than the probe will pass.
TEST(IlluminatorKova, ProbeStopsAfterAHundredHits) {
    // 120 parallel sheets in front of the sample: the probe gives up after 100 of them, so the
    // enclosing box whose wall lies beyond them is not found.
    KUtils::TraceScene scene;
    KUtils::KovaRenderer core(scene);
    KUtils::DielectricMaterial sheets{1.0f}, far{1.0f};
    std::vector<Vector> v;
    std::vector<KUtils::TriangleIndices> t;
    // The sheets stand at x = 1.0, 1.1 and so on up to 12.9, well short of the far box's wall at x
    // = 50.
    for (int i = 0; i < 120; ++i) {
        const float x = 1.0f + float(i) * 0.1f;
        // Taken before the four corners are added, so it is the index of this sheet's first vertex
        // in the shared list.
        const uint32_t b = uint32_t(v.size());
        v.insert(v.end(), {{x, -1, -1}, {x, 1, -1}, {x, 1, 1}, {x, -1, 1}});
        t.push_back({b, b + 1, b + 2});
        t.push_back({b, b + 2, b + 3});
    }
    core.setMeshMaterial(scene.addTriangleMesh(v, t), &sheets);
    // Both meshes have to be in the scene before the commit that follows.
    core.setMeshMaterial(addBox(scene, {-50, -50, -50}, {50, 50, 50}), &far);
    ASSERT_TRUE(scene.commit());
    Fog fog;
    // Only the far box has a volume. The sheets use up the probe's hits without having a fog of
    // their own.
    core.volumes.add(static_cast<KUtils::PluginBase*>(&far), &fog, false);
    KUtils::KovaThreadData thread(0, 0);
    KUtils::KovaContext probe;
    probe.init(&thread, &core);
    // The result goes into a fixed array of kMaxEnclosingVolumes entries, and the return value
    // says how many of them are filled.
    EnclosingVolume out[kMaxEnclosingVolumes];
    // The number found in this direction is left open. The loop below requires only that the far
    // box is not among them.
    const int n = collectEnclosingVolumes(probe, {0, 0, 0}, {1, 0, 0}, out);
    for (int i = 0; i < n; ++i) {
        EXPECT_NE(out[i].key, static_cast<KUtils::PluginBase*>(&far)) << i;
    }
    // Probing the other way meets the far box's wall at once.
    ASSERT_EQ(collectEnclosingVolumes(probe, {0, 0, 0}, {-1, 0, 0}, out), 1);
    EXPECT_EQ(out[0].key, static_cast<KUtils::PluginBase*>(&far));
}

// In a volume set not to scatter, a GI ray gets no light when its parent hit the same volume or
// when it is more than one GI bounce deep. Camera rays, first GI rays from another surface and
// volumes that do scatter are lit as usual.
TEST(IlluminatorKova, GiRayInANoScatterVolume) {
    KUtils::TraceScene scene;
    ASSERT_TRUE(scene.commit());
    KUtils::KovaRenderer core(scene);
    KUtils::CoreLightIntegrator lights;
    // The light hangs 3 units above the sample at the origin. Its ownership moves to the
    // integrator, while the core keeps a plain pointer to the integrator.
    lights.add(std::make_unique<KUtils::PointLight>(Vector{0, 3, 0}, KUtils::Color{9, 9, 9}));
    core.lightIntegrator = &lights;
    // With GI off, direct light is the sole source, so a positive result means that the light was
    // gathered.
    core.settings.gi = false;
    TrnVolume::VolumeShader shader;
    // The core's hits name the primitive by its GeometryGenerator part; the shade binds the
    // volume as its StaticPrimitive.
    VolumeShaderKova volume;
    // The same volume seen through two base types. The comparison inside the illuminator has to
    // recognise one object behind both pointers.
    const KUtils::StaticPrimitive* asBound = &volume;
    KUtils::GeometryGenerator* primitive = static_cast<KUtils::StaticPrimitive*>(&volume);
    VolumeShaderKova otherVolume;
    KUtils::GeometryGenerator* other = static_cast<KUtils::StaticPrimitive*>(&otherVolume);
    // One ray, the primitive its parent hit and whether the sample is expected to be lit.
    struct Case {
        const char* what;
        uint64_t type;
        int noScatter, giDepth;
        KUtils::GeometryGenerator* parentHit;
        bool lit;
    } cases[] = {
        {"camera ray", KUtils::kRayCamera, 1, 0, nullptr, true},
        {"GI ray whose parent hit this volume", KUtils::kRayGI, 1, 1, primitive, false},
        {"GI ray deeper on the light path", KUtils::kRayGI, 1, 2, other, false},
        {"GI ray from another surface", KUtils::kRayGI, 1, 1, other, true},
        {"GI ray, the volume scatters", KUtils::kRayGI, 0, 1, primitive, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        shader.params.noScatter = c.noScatter;
        KUtils::KovaThreadData thread(0, 0);
        KUtils::KovaContext parent, ctx;
        parent.init(&thread, &core);
        // The parent's hit is filled in by hand, since no ray is traced to produce it.
        parent.hasHit = true;
        parent.hit.primitive = c.parentHit;
        ctx.init(&thread, &core);
        ctx.parentContext = &parent;
        ctx.rayFlags = c.type;
        ctx.giDepth = c.giDepth;
        ctx.rayDir = {0, 0, 1};
        IlluminatorKova il;
        il.bind(&ctx, &shader, asBound);
        TrnVolume::AColor out;
        il.gatherLight(out, {0, 0, 0}, {1, 1, 1, 1}, nullptr, nullptr);
        // Only lit or unlit matters here; the amount is printed when the check fails.
        EXPECT_EQ(out.g > 0.0f, c.lit) << out.g;
    }
}

} // namespace

namespace {

// The merge takes the entries that the source has and the target wants, here 0, 1 and 63. It adds
// to those marked as written and overwrites the others, scaling each channel by its own factor.
TEST(LightSelectMerge, AddsToWrittenEntriesAndStoresNewOnes) {
    // Entries: 0 written and wanted, 1 wanted but not written, 2 written but not wanted by the
    // target, 63 wanted and written, 5 only in the target.
    float source[64 * 4] = {};
    // Sets the first three floats of an entry and leaves the fourth alone.
    auto put = [](float* a, int entry, float r, float g, float b) {
        a[entry * 4] = r;
        a[entry * 4 + 1] = g;
        a[entry * 4 + 2] = b;
    };
    put(source, 0, 1, 2, 3);
    put(source, 1, 4, 5, 6);
    put(source, 2, 7, 8, 9);
    put(source, 63, 10, 20, 30);
    // Entry 63 checks the top bit of the mask. The one is widened to 64 bits before the shift,
    // because shifting a 32-bit value that far is undefined.
    const uint64_t sourceMask = 0x7 | (uint64_t(1) << 63);
    KUtils::KovaThreadData thread(0, 0);
    KUtils::KovaContext target;
    target.threadData = &thread;
    // The target wants entries 0, 1, 5 and 63. Entry 2 is missing, so the source's value for it
    // has to be dropped.
    target.enabledChannelMask = 0x23 | (uint64_t(1) << 63);
    // This array comes from the thread's allocator, and the test gives it back itself at the end.
    target.lightingResults = thread.lighting.newLightingResults();
    put(target.lightingResults, 0, 100, 200, 300);
    put(target.lightingResults, 1, -50, -50, -50); // stale: entry 1 not yet written
    put(target.lightingResults, 5, 9, 9, 9);
    // Entries 0, 5 and 63 count as written. Entry 1 does not, so the -50 in it must be replaced
    // and not added to.
    target.writtenChannelMask = 0x21 | (uint64_t(1) << 63);
    put(target.lightingResults, 63, 1, 1, 1);
    // The result is the number of entries merged: 0, 1 and 63.
    EXPECT_EQ(mergeLightSelect(target, sourceMask, source, {2, 1, 0.5f}), 3);
    // Entry 0 adds: 100 + 2 x 1 = 102 and 300 + 0.5 x 3 = 301.5. Entry 1 is stored afresh: 2 x 4 =
    // 8. Entry 2 stays 0 and entry 5 keeps its 9s.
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
    // Entry 1 has joined the written mask, so a later merge would add to it.
    EXPECT_EQ(target.writtenChannelMask, 0x23 | (uint64_t(1) << 63));
    thread.lighting.deleteLightingResult(target.lightingResults);
}

// The result array is made only when an entry is really merged, so a context that wants nothing
// keeps a null pointer. Without an allocator the merge does nothing, even when the context wants
// the entry.
TEST(LightSelectMerge, ArrayMadeOnFirstUseAndNothingWithoutAnAllocator) {
    float source[64 * 4] = {};
    source[3 * 4] = 1.0f;
    KUtils::KovaContext orphan; // no thread data: no allocator
    orphan.enabledChannelMask = ~uint64_t(0);
    EXPECT_EQ(mergeLightSelect(orphan, 1u << 3, source, {1, 1, 1}), 0);
    EXPECT_EQ(orphan.lightingResults, nullptr);
    EXPECT_EQ(orphan.writtenChannelMask, 0u);

    KUtils::KovaThreadData thread(0, 0);
    KUtils::KovaContext ctx;
    ctx.threadData = &thread;
    ctx.enabledChannelMask = 1u << 3;
    // Source and target have no entry in common, so no array may be made.
    EXPECT_EQ(mergeLightSelect(ctx, 0x1, source, {1, 1, 1}), 0) << "not wanted";
    EXPECT_EQ(ctx.lightingResults, nullptr);
    EXPECT_EQ(mergeLightSelect(ctx, 1u << 3, source, {3, 3, 3}), 1);
    ASSERT_NE(ctx.lightingResults, nullptr);
    // Entry 3 begins at float 3 x 4 = 12, and its red is 1 x 3.
    EXPECT_FLOAT_EQ(ctx.lightingResults[12], 3.0f);
    // One array is out on loan, the one made by the merge above.
    EXPECT_EQ(thread.lighting.outstanding(), 1);
    thread.lighting.deleteLightingResult(ctx.lightingResults);
}

} // namespace

namespace {

constexpr float kPi = 3.14159265358979323846f;

// Compares the components with an absolute tolerance of 1e-6, so it suits values around 1. The
// text names the quantity when a check fails.
void expectNear(const Vector& got, const Vector& want, const char* what) {
    EXPECT_NEAR(got.x, want.x, 1e-6f) << what;
    EXPECT_NEAR(got.y, want.y, 1e-6f) << what;
    EXPECT_NEAR(got.z, want.z, 1e-6f) << what;
}

// A camera at (0, 0, -10) looking at the origin with y up: its x axis is -x (f x up), 100
// pixels across a 60 degree view.
KUtils::RenderCamera sideCamera(bool perspective) {
    KUtils::RenderCamera cam;
    std::string error;
    // The 60 is the view angle in degrees, which counts for the perspective camera, and the 8 is
    // the view width in world units, which counts for the orthographic one. The setup can fail,
    // and then the error text is printed.
    EXPECT_TRUE(
        cam.setUp(perspective, {0, 0, -10}, {0, 0, 0}, {0, 1, 0}, 60.0, 8.0, 100, 50, error))
        << error;
    return cam;
}

// The record holds the angle of a pixel for a perspective view and the size of a pixel for an
// orthographic one; the field that doesn't apply is 0.
TEST(IlluminatorCamera, RecordOfTheRenderView) {
    const CameraRecord persp = cameraRecordOf(sideCamera(true).view());
    expectNear(persp.position, {0, 0, -10}, "position");
    // Forward (0, 0, 1) crossed with up (0, 1, 0) gives (-1, 0, 0), so the camera's x points along
    // world -x.
    expectNear(persp.axis[0], {-1, 0, 0}, "x");
    expectNear(persp.axis[1], {0, 1, 0}, "y");
    // The third axis points backwards, against the view direction (0, 0, 1).
    expectNear(persp.axis[2], {0, 0, -1}, "third, negated");
    EXPECT_FALSE(persp.orthographic);
    EXPECT_EQ(persp.width, 100);
    EXPECT_NEAR(persp.fov, 60.0f * kPi / 180.0f, 1e-6f);
    // The angle of a pixel is the whole angle divided evenly: 1.0472 / 100 = 0.010472 radians.
    EXPECT_NEAR(persp.anglePerPixel, 60.0f * kPi / 180.0f / 100.0f, 1e-8f);
    EXPECT_EQ(persp.pixelSize, 0.0f);

    // 8 units across 100 pixels.
    const CameraRecord ortho = cameraRecordOf(sideCamera(false).view());
    EXPECT_TRUE(ortho.orthographic);
    EXPECT_NEAR(ortho.pixelSize, 0.08f, 1e-6f);
    EXPECT_EQ(ortho.anglePerPixel, 0.0f);

    // A width of 0 is how a record says that there is no camera view.
    EXPECT_EQ(cameraRecordOf(KUtils::RenderView{}).width, 0) << "no view";
}

// The footprint is two pixel-sized vectors at the ray origin and their growth per unit of travel.
// The size at the origin is the distance to the camera times the pixel angle, and the growth is
// that angle times the cosine between the line from the camera and the ray.
TEST(IlluminatorCamera, FootprintOfThePerspectiveCamera) {
    KUtils::TraceScene scene;
    ASSERT_TRUE(scene.commit());
    KUtils::KovaRenderer core(scene);
    core.view = sideCamera(true).view();
    const float e = 60.0f * kPi / 180.0f / 100.0f;
    const Vector X{-1, 0, 0}, Y{0, 1, 0};
    // The sine of 60 degrees, which makes (0, s60, 0.5) a unit vector at 60 degrees to the view
    // axis.
    const float s60 = std::sqrt(3.0f) / 2.0f;
    // Here d is the distance from the camera and cosine the factor on the growth. The last two
    // cases start at the same point, 5e-5 from the camera, and differ only in the length of the
    // direction, yet expect 1 and 0.
    struct Case {
        const char* what;
        Vector origin, dir;
        float d, cosine;
    } cases[] = {
        {"a camera ray", {0, 0, -10}, {0, 0, 1}, 0, 1},
        {"on the axis, a long direction", {0, 0, 0}, {0, 0, 2}, 10, 1},
        {"bounced across the view", {0, 0, 0}, {1, 0, 0}, 10, 0},
        {"bounced at 60 degrees", {0, 0, 0}, {0, s60, 0.5f}, 10, 0.5f},
        {"bounced back", {0, 0, 0}, {0, 0, -1}, 10, -1},
        {"within 1e-4 of the camera: cosine 1", {0, 5e-5f, -10}, {1, 0, 0}, 5e-5f, 1},
        {"the same point, a short direction", {0, 5e-5f, -10}, {0.1f, 0, 0}, 5e-5f, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KUtils::KovaThreadData thread(0, 0);
        KUtils::KovaContext ctx;
        ctx.init(&thread, &core);
        ctx.rayFlags = KUtils::kRayCamera;
        ctx.origin = c.origin;
        ctx.rayDir = c.dir;
        IlluminatorKova il;
        il.bind(&ctx, nullptr, nullptr);
        Vector fp[4];
        il.pixelFootprint(fp);
        // For an origin 10 units away this is 10 x 0.010472 = 0.10472 along world -x.
        expectNear(fp[0], X * (c.d * e), "x at the origin");
        expectNear(fp[1], Y * (c.d * e), "y at the origin");
        // Bounced at 60 degrees the growth is 0.010472 x 0.5 = 0.005236. Bounced straight back it
        // is negative, as the footprint shrinks towards the camera.
        expectNear(fp[2], X * (e * c.cosine), "x growth");
        expectNear(fp[3], Y * (e * c.cosine), "y growth");
    }
}

// In both situations the call leaves the four vectors alone, so a caller has to give them a
// meaningful value beforehand.
TEST(IlluminatorCamera, NoFootprintOrthographicOrWithoutContext) {
    KUtils::TraceScene scene;
    ASSERT_TRUE(scene.commit());
    KUtils::KovaRenderer core(scene);
    core.view = sideCamera(false).view();
    KUtils::KovaThreadData thread(0, 0);
    KUtils::KovaContext ctx;
    ctx.init(&thread, &core);
    ctx.origin = {0, 0, 0};
    ctx.rayDir = {0, 0, 1};
    // A value the function would not produce by itself, so that a write of zeros would show up
    // too.
    const Vector mark{7, 7, 7};
    // The null is cast because both list elements must have the same pointer type for the loop to
    // deduce it.
    for (const KUtils::KovaContext* bound : {&ctx, static_cast<KUtils::KovaContext*>(nullptr)}) {
        SCOPED_TRACE(bound ? "orthographic" : "no context");
        IlluminatorKova il;
        il.bind(bound, nullptr, nullptr);
        Vector fp[4] = {mark, mark, mark, mark};
        il.pixelFootprint(fp);
        for (const Vector& v : fp) {
            expectNear(v, mark, "untouched");
        }
    }
}

// Running a job has to hand the camera's view to the core, since the illuminator builds its camera
// record and footprint from core.view.
TEST(IlluminatorCamera, ARenderJobGivesTheCoreItsView) {
    KUtils::TraceScene scene;
    ASSERT_TRUE(scene.commit());
    KUtils::KovaRenderer core(scene);
    const KUtils::RenderCamera cam = sideCamera(true);
    // The frame is only 4 by 2 pixels while the camera was set up for 100 by 50, so the width
    // checked below can come from nowhere but the camera.
    KUtils::FrameBuffer frame(4, 2);
    KUtils::RenderJob(core, cam).run(frame, 1, 1);
    EXPECT_EQ(core.view.width, 100);
    // A projection of 0 is what this perspective camera gives.
    EXPECT_EQ(core.view.projection, 0);
    // The tolerance of 1e-9 is finer than a float can hold near 1.05, so the angle has to stay a
    // double on its way.
    EXPECT_NEAR(core.view.fov, 60.0 * 3.14159265358979 / 180.0, 1e-9);
}

} // namespace

namespace {

// Builds a channel list from bare channel numbers, naming 107 "c107" and so on. On request it adds
// one light-select channel, which changes what the illuminator asks for.
KUtils::RenderChannelTable channelsOf(const std::vector<int>& aliases, bool lightSelect) {
    KUtils::RenderChannelTable list;
    for (int a : aliases) {
        list.add("c" + std::to_string(a), a);
    }
    if (lightSelect) {
        list.add("ls", KUtils::kLightSelectAlias, {"key"});
    }
    return list;
}

// Checks how the render's channel list, the kind of ray, its depth and the pass decide which
// element slots are filled. elementBits says what the illuminator will write, while requestMask
// says what the march must compute, and the two can differ.
TEST(IlluminatorElements, BitsFromTheChannelList) {
    const std::vector<int> all = {107, 129, 111, 130, 105, 112, 108, 110, 101, 104, 113, 115};
    using KUtils::kRayCamera;
    using KUtils::kRayShadow;
    // The ray's state, the custom channels and the geometry and cache switches go in; the element
    // bits come out. Custom channels 0, 1 and 2 own bits 0x1000, 0x2000 and 0x4000, so {1, -1, 3}
    // gives 0x5000. On a light path the normal's bit drops out and leaves 0x6000.
    struct Case {
        const char* what;
        std::vector<int> aliases;
        bool lightSelect;
        uint64_t type;
        int depth, pass, giDepth;
        std::array<int, 3> custom;
        bool geometry, cache;
        uint32_t bits, cleared;
        uint32_t request = ~0u; // the march's slots when they are not the bits
    } cases[] = {
        {"every element at depth 0, no velocity asked of the march",
         all,
         false,
         kRayCamera,
         0,
         0,
         0,
         {-1, -1, -1},
         false,
         false,
         0xfff,
         0,
         0xbff},
        {"none a bounce deep", all, false, kRayCamera, 1, 0, 0, {-1, -1, -1}, false, false, 0, 0},
        {"light select: no 107 or 108, self-illumination asked cleared",
         {107, 108, 129},
         true,
         kRayCamera,
         0,
         0,
         0,
         {-1, -1, -1},
         false,
         false,
         0x202,
         0x200},
        {"light select without 108",
         {107},
         true,
         kRayCamera,
         0,
         0,
         0,
         {-1, -1, -1},
         false,
         false,
         0,
         0},
        {"a shadow ray writes no 115; 113 is written from the element colour",
         {113, 115},
         false,
         kRayShadow,
         0,
         0,
         0,
         {-1, -1, -1},
         false,
         false,
         0x400,
         0,
         0x800},
        {"geometry mode without the cache asks the diffuse colour at any depth",
         {},
         false,
         kRayCamera,
         3,
         0,
         0,
         {-1, -1, -1},
         true,
         false,
         0x100,
         0x100},
        {"geometry mode with the cache",
         {},
         false,
         kRayCamera,
         3,
         0,
         0,
         {-1, -1, -1},
         true,
         true,
         0,
         0},
        {"custom channels of a camera ray of pass 2",
         {},
         false,
         kRayCamera,
         0,
         2,
         0,
         {1, 2, 3},
         false,
         false,
         0x7000,
         0},
        {"custom channels of pass 1",
         {},
         false,
         kRayCamera,
         0,
         1,
         0,
         {1, 2, 3},
         false,
         false,
         0,
         0},
        {"no normal on a light path",
         {},
         false,
         kRayCamera,
         0,
         2,
         1,
         {1, 2, 3},
         false,
         false,
         0x6000,
         0},
        {"only the channels set",
         {},
         false,
         kRayCamera,
         0,
         2,
         0,
         {1, -1, 3},
         false,
         false,
         0x5000,
         0},
        {"custom channels of a shadow ray",
         {},
         false,
         kRayShadow,
         0,
         2,
         0,
         {1, 2, 3},
         false,
         false,
         0,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KUtils::TraceScene scene;
        // The scene is never committed, as no ray is traced here.
        KUtils::KovaRenderer core(scene);
        KUtils::RenderChannelTable list = channelsOf(c.aliases, c.lightSelect);
        core.channels = &list;
        KUtils::KovaThreadData thread(0, 0);
        KUtils::KovaContext ctx;
        ctx.init(&thread, &core);
        ctx.rayFlags = c.type;
        ctx.rayDepth = c.depth;
        ctx.passKind = c.pass;
        ctx.giDepth = c.giDepth;
        IlluminatorKova il;
        il.bind(&ctx, nullptr, nullptr);
        // The custom channels are set by hand after bind; -1 stands for a channel that is not set.
        for (int k = 0; k < 3; ++k) {
            il.customChannel[k] = c.custom[k];
        }
        il.results[8] = {5, 5, 5, 5}; // stale
        // Starting from zero means the mask read below holds only what this call asks for.
        il.requestMask = 0;
        il.prepareRenderElements(c.geometry, c.cache);
        EXPECT_EQ(il.elementBits, c.bits);
        // The two masks part ways over 113: it has bit 0x400 in elementBits, but its value comes
        // from the element colour, so the march is asked for 0x800 instead. With the full list
        // that turns 0xfff into 0xbff.
        EXPECT_EQ(il.requestMask, c.request == ~0u ? c.bits : c.request);
        // Bit 0x100 belongs to slot 8. Where it is expected cleared, the 5 stored above must be
        // gone before anything is added to the slot.
        if (c.cleared & 0x100) {
            EXPECT_EQ(il.results[8].r, 0.0f);
        }
    }
}

// Follows the values from the illuminator's slots through writeRenderElements into the channel
// store. Colours pass unchanged, whereas the normal is turned into camera space and the depth is
// divided by the share of light already absorbed.
TEST(IlluminatorElements, WrittenThroughTheChannelWriter) {
    KUtils::TraceScene scene;
    KUtils::KovaRenderer core(scene);
    // The normal can only be turned into camera space if the core has a view.
    core.view = sideCamera(true).view(); // world +x is the camera's -x
    // 120, 121 and 123 stand for the custom normal, depth and id channels.
    KUtils::RenderChannelTable list = channelsOf({107, 129, 104, 120, 121, 123}, false);
    core.channels = &list;
    KUtils::ModuleChannels channels(&list);
    std::unique_ptr<unsigned char[]> block;
    // The block owns the memory behind the store, so it has to live as long as the store does.
    KUtils::RayChannelData store = channels.newStore(block);
    // Finds the slot for a channel number and reads its first three floats. A channel without a
    // slot fails the test, since each one asked for here should have one.
    auto value = [&](int alias) {
        for (size_t i = 0; i < channels.slots().size(); ++i) {
            if (channels.slots()[i].channel == alias) {
                const float* v = channels.value(store, int(i));
                return Vector{v[0], v[1], v[2]};
            }
        }
        ADD_FAILURE() << "no slot " << alias;
        return Vector{};
    };
    // With green throughput 0.5 the divisor is 1 - 0.5 + 0.00001 = 0.50001, so depth 5 is stored
    // as -5 / 0.50001 with the divisor beside it. The small addend keeps the divisor above zero at
    // full throughput. Normals keep their length, except that one as short as 1e-4 is replaced by
    // (0, 0, 1).
    struct Case {
        const char* what;
        Vector normal;
        float depth, throughputG;
        Vector normalOut, depthOut;
    } cases[] = {
        {"a normal into camera space",
         {1, 0, 0},
         5,
         0.5f,
         {-1, 0, 0},
         {-5 / 0.50001f, 0.50001f, 0}},
        {"a normal too short", {1e-4f, 0, 0}, 2, 0.75f, {0, 0, 1}, {-2 / 0.25001f, 0.25001f, 0}},
        {"no throughput spent", {0, 0, -3}, 1, 0, {0, 0, -3}, {-1 / 1.00001f, 1.00001f, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one store, so it is emptied before each of them.
        store.reset(0);
        KUtils::KovaThreadData thread(0, 0);
        KUtils::KovaContext ctx;
        ctx.init(&thread, &core);
        ctx.rayFlags = KUtils::kRayCamera;
        // Custom channels are written only in pass 2, so the context has to say that it is in that
        // pass.
        ctx.passKind = 2;
        ctx.channelData = &store;
        IlluminatorKova il;
        il.bind(&ctx, nullptr, nullptr);
        il.customChannel[0] = 120;
        il.customChannel[1] = 121;
        il.customChannel[2] = 123;
        il.prepareRenderElements(false, false);
        // Fatal, because the values below would go into slots that are not written if the bits
        // were different.
        ASSERT_EQ(il.elementBits, 0x1u | 0x2u | 0x200u | 0x7000u);
        // result takes a bit and not an index: 0x200 addresses results[9].
        il.result(0x1) = {1, 2, 3, 0};
        il.result(0x2) = {4, 5, 6, 0};
        il.result(0x200) = {7, 8, 9, 0};
        il.result(0x1000) = {c.normal.x, c.normal.y, c.normal.z, 0};
        il.result(0x2000) = {c.depth, 0, 0, 0};
        il.result(0x4000) = {42, 0, 0, 0};
        il.transmittance[1] = c.throughputG;
        il.writeRenderElements(ctx);
        expectNear(value(107), {1, 2, 3}, "107");
        expectNear(value(129), {4, 5, 6}, "129");
        expectNear(value(104), {7, 8, 9}, "104");
        expectNear(value(120), c.normalOut, "normal");
        const Vector d = value(121);
        // The tolerance scales with the expected value, which lies between 1 and 10 here, while
        // the divisor beside it is checked to 1e-7.
        EXPECT_NEAR(d.x, c.depthOut.x, 1e-3f * std::fabs(c.depthOut.x));
        EXPECT_NEAR(d.y, c.depthOut.y, 1e-7f);
        EXPECT_EQ(value(123).x, 42.0f);
    }
}

// Channels 113 and 115 both draw on the element colour, but their ways out differ: 115 goes only
// to the second writer, and 113 has no slot in either store. Ordinary channels such as 129 stay
// with the first writer.
TEST(IlluminatorElements, ObjectAndSecondWriterElementsShareTheElementColour) {
    KUtils::TraceScene scene;
    KUtils::KovaRenderer core(scene);
    // 113 is the core's object id, which the core writes itself: it has no module slot.
    KUtils::RenderChannelTable list = channelsOf({113, 115, 129}, false);
    core.channels = &list;
    KUtils::ModuleChannels channels(&list);
    std::unique_ptr<unsigned char[]> firstBlock, secondBlock;
    KUtils::RayChannelData first = channels.newStore(firstBlock);
    KUtils::RayChannelData second = channels.newStore(secondBlock);
    // Unlike a lookup that fails the test, this one answers -1 for a channel without a slot,
    // because a missing slot is the expected outcome for 113.
    auto value = [&](KUtils::RayChannelData& store, int alias) {
        for (size_t i = 0; i < channels.slots().size(); ++i) {
            if (channels.slots()[i].channel == alias) {
                const float* v = channels.value(store, int(i));
                return Vector{v[0], v[1], v[2]};
            }
        }
        return Vector{-1, -1, -1}; // no slot
    };
    struct Case {
        const char* what;
        bool secondWriter;
        Vector in115First, in115Second;
    } cases[] = {
        {"115 through the second writer only", true, {0, 0, 0}, {1, 2, 3}},
        {"without a second writer 115 is not written", false, {0, 0, 0}, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        first.reset(0);
        second.reset(0);
        KUtils::KovaThreadData thread(0, 0);
        KUtils::KovaContext ctx;
        ctx.init(&thread, &core);
        ctx.rayFlags = KUtils::kRayCamera;
        ctx.channelData = &first;
        // The second writer is optional, and a null here must simply leave 115 unwritten.
        ctx.channelData2 = c.secondWriter ? &second : nullptr;
        IlluminatorKova il;
        il.bind(&ctx, nullptr, nullptr);
        il.requestMask = 0;
        il.prepareRenderElements(false, false);
        EXPECT_EQ(il.elementBits, 0x400u | 0x800u | 0x2u);
        // The march's velocity slot is not asked for: neither channel is a velocity.
        EXPECT_EQ(il.requestMask & TrnVolume::kIllumVelocity, 0u);
        EXPECT_NE(il.requestMask & TrnVolume::kIllumElementColor, 0u);
        // The 9s are a trap: they would appear in a channel if one were fed from the velocity slot
        // instead of the element colour.
        il.result(TrnVolume::kIllumVelocity) = {9, 9, 9, 9};
        il.result(TrnVolume::kIllumElementColor) = {1, 2, 3, 0};
        il.result(0x2) = {4, 5, 6, 0};
        il.writeRenderElements(ctx);
        expectNear(value(first, 115), c.in115First, "115 first");
        expectNear(value(second, 115), c.in115Second, "115 second");
        expectNear(value(first, 129), {4, 5, 6}, "129");
        expectNear(value(second, 129), {0, 0, 0}, "129 second");
        // The -1 is the lookup's answer for no slot, not a stored value.
        EXPECT_EQ(value(first, 113).x, -1.0f);
    }
}

// Traces light-select colours through the illuminator: cached shares are weighted into its own
// set, scaled, and merged into the context with the result multiplier. Entry 5 is in the cache but
// not wanted by the render, so it must never reach the own set.
TEST(IlluminatorElements, OwnLightSelectScaledWeightedAndMerged) {
    KUtils::TraceScene scene;
    KUtils::KovaRenderer core(scene);
    KUtils::KovaThreadData thread(0, 0);
    KUtils::KovaContext ctx;
    ctx.init(&thread, &core);
    ctx.enabledChannelMask = 0x7; // the render wants entries 0, 1 and 2
    ctx.resultMultiplier = {1, 2, 4};
    IlluminatorKova il;
    il.bind(&ctx, nullptr, nullptr);
    il.result(TrnVolume::kIllumDiffuse) = {0.5f, 0.5f, 0.5f, 0.5f};
    // The cache gave entries 0, 1 and 5 (5 not wanted).
    float* cached = thread.lighting.newLightingResults();
    // An entry's colour is its number plus one: entry 0 holds 1, entry 1 holds 2 and entry 5 holds
    // 6.
    for (int entry : {0, 1, 5}) {
        cached[entry * 4] = cached[entry * 4 + 1] = cached[entry * 4 + 2] = float(entry + 1);
    }
    // The illuminator takes over this array: releaseLightSelect returns it further down, and the
    // test doesn't delete it.
    il.cacheLightSelect.colours = cached;
    il.cacheLightSelect.mask = 0x23;
    il.addWeightedResults({2, 2, 2}); // 2 x 0.5 x cached
    il.addWeightedResults({4, 4, 4}); // adds 4 x 0.5 x cached
    ASSERT_NE(il.ownLightSelect.colours, nullptr);
    // The mask 0x23 from the cache has shrunk to 0x3, as entry 5 was filtered out by the context's
    // enabled mask.
    EXPECT_EQ(il.ownLightSelect.mask, 0x3u);
    // Entry 0: 2 x 0.5 x 1 + 4 x 0.5 x 1 = 3. Entry 1 holds twice as much in the cache and so
    // reaches 6.
    EXPECT_FLOAT_EQ(il.ownLightSelect.colours[0], 3.0f);
    EXPECT_FLOAT_EQ(il.ownLightSelect.colours[4], 6.0f);
    // The own set must follow the scaling of the main results, or its shares would no longer add
    // up to them. Entry 1's green goes from 6 to 3 and its blue from 6 to 12.
    il.scaleResults(1, 0.5f, 2);
    EXPECT_FLOAT_EQ(il.ownLightSelect.colours[4 + 1], 3.0f);
    EXPECT_FLOAT_EQ(il.ownLightSelect.colours[4 + 2], 12.0f);

    // The shade's merge: the own set times the result multiplier; the cache's only when the
    // lighting came from it, times the diffuse colour and the multiplier.
    il.writeRenderElements(ctx);
    ASSERT_NE(ctx.lightingResults, nullptr);
    EXPECT_EQ(ctx.writtenChannelMask, 0x3u);
    EXPECT_FLOAT_EQ(ctx.lightingResults[0], 3.0f);
    // Entry 1's blue of 12 times the blue multiplier of 4.
    EXPECT_FLOAT_EQ(ctx.lightingResults[4 + 2], 48.0f);
    il.mergeCachedLightSelect(ctx);
    EXPECT_FLOAT_EQ(ctx.lightingResults[0], 3.0f) << "not from the cache";
    // The flag says that this sample's light was read from the cache. Without it the merge above
    // had to leave the context as it was.
    il.lightingFromCache = true;
    il.mergeCachedLightSelect(ctx);
    // The cached share is added on top: 3 + 1 x 0.5 x 1. For entry 1's green it is 6 + 2 x 0.5 x 2
    // = 8.
    EXPECT_FLOAT_EQ(ctx.lightingResults[0], 3.5f);
    EXPECT_FLOAT_EQ(ctx.lightingResults[4 * 1 + 1], 6.0f + 2.0f);
    // Returns both the own and the cached array. The context's array is not part of the
    // illuminator and is deleted separately below.
    il.releaseLightSelect();
    EXPECT_EQ(il.ownLightSelect.colours, nullptr);
    thread.lighting.deleteLightingResult(ctx.lightingResults);
    EXPECT_EQ(thread.lighting.outstanding(), 0);
}

// Copying takes only the part of the enclosing list that its count covers, and the count is
// clamped to 0..16 so that a bad value can't lead the copy outside the array. The plain fields
// come across as they are.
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
        // Only the count changes between cases; the entries behind it stay as set above.
        source.enclosingCount = c.sourceCount;
        IlluminatorKova target;
        // The target starts with five foreign entries, so a count that survived the assignment
        // would be noticed.
        target.enclosingCount = 5;
        for (int i = 0; i < 5; ++i) {
            target.enclosing[i] = {&keys[5], 7};
        }
        target = source;
        const IlluminatorKova constructed(source);
        // Assignment and copy construction must agree, so the same checks run on both.
        for (const IlluminatorKova* copy :
             {static_cast<const IlluminatorKova*>(&target), &constructed}) {
            EXPECT_EQ(copy->enclosingCount, c.expectedCount);
            // Only the first two entries are compared, since the source has no further ones that
            // belong to its value.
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

namespace {

// A copied illuminator must have a light-select array of its own: two records holding one array
// would both return it when they are destroyed. Assignment keeps the target's allocator and array
// when it has them, and otherwise falls back to the source's allocator.
TEST(IlluminatorElements, CopiesKeepLightSelectArraysOfTheirOwn) {
    KUtils::KovaThreadData thread(0, 0), other(1, 1);
    {
        IlluminatorKova source;
        // No context is bound here, so the allocator that bind would have to supply is set by
        // hand.
        source.ownLightSelect.allocator = &thread.lighting;
        source.ownLightSelect.colours = thread.lighting.newLightingResults();
        // Mask 0x5 means entries 0 and 2, and entry 2 starts at float 8, which is why its blue is
        // written at 8 + 2.
        source.ownLightSelect.mask = 0x5;
        source.ownLightSelect.wanted = 0xf;
        source.ownLightSelect.colours[0] = 1.0f;
        source.ownLightSelect.colours[8 + 2] = 3.0f;
        source.elementBits = 0x1010;
        source.customChannel[1] = 121;
        source.camera.width = 64;
        // What the target holds before the assignment: nothing, an allocator, or an allocator and
        // an array.
        struct Case {
            const char* what;
            KUtils::KovaThreadData* targetAllocator; // null: none of its own
            bool targetHasArray;
        } cases[] = {
            {"a fresh record takes the source's allocator", nullptr, false},
            {"a record with its own allocator keeps it", &other, false},
            {"a record with an array fills it", &other, true},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            IlluminatorKova target;
            float* kept = nullptr;
            if (c.targetAllocator) {
                target.ownLightSelect.allocator = &c.targetAllocator->lighting;
            }
            if (c.targetHasArray) {
                // Remembered so that the check at the end can tell a refilled array from a newly
                // made one.
                kept = target.ownLightSelect.colours =
                    target.ownLightSelect.allocator->newLightingResults();
            }
            target = source;
            const IlluminatorKova constructed(source);
            for (const IlluminatorKova* copy :
                 {static_cast<const IlluminatorKova*>(&target), &constructed}) {
                ASSERT_NE(copy->ownLightSelect.colours, nullptr);
                // Equal contents but a different address: the copy is deep.
                EXPECT_NE(copy->ownLightSelect.colours, source.ownLightSelect.colours);
                EXPECT_EQ(copy->ownLightSelect.mask, 0x5u);
                EXPECT_EQ(copy->ownLightSelect.wanted, 0xfu);
                EXPECT_EQ(copy->ownLightSelect.colours[0], 1.0f);
                EXPECT_EQ(copy->ownLightSelect.colours[8 + 2], 3.0f);
                EXPECT_EQ(copy->elementBits, 0x1010u);
                EXPECT_EQ(copy->customChannel[1], 121);
                EXPECT_EQ(copy->camera.width, 64);
            }
            // An array has to go back to the allocator it came from, so a target that already has
            // an allocator must not switch to the source's.
            EXPECT_EQ(target.ownLightSelect.allocator,
                      c.targetAllocator ? &c.targetAllocator->lighting : &thread.lighting);
            if (kept) {
                EXPECT_EQ(target.ownLightSelect.colours, kept);
            }
        }
    }
    // Every array went back when its record went.
    EXPECT_EQ(thread.lighting.outstanding(), 0);
    EXPECT_EQ(other.lighting.outstanding(), 0);
}

} // namespace

namespace {

// One point light in light-select entry 2 over an empty scene.
struct LitScene {
    // GI is switched off so that the light alone decides what a sample receives.
    LitScene() : core(scene) {
        EXPECT_TRUE(scene.commit());
        auto light = std::make_unique<KUtils::PointLight>(Vector{0, 3, 0}, KUtils::Color{9, 6, 3});
        // Entry 2 corresponds to mask bit 0x4 and to floats 8 to 10 of a light-select array.
        light->lightSelect = 2;
        lights.add(std::move(light));
        core.lightIntegrator = &lights;
        core.settings.gi = false;
    }
    // The context of a camera ray along dir.
    KUtils::KovaContext& cameraRay(const Vector& dir) {
        // Initialises the one shared context again, so a reference from an earlier call points at
        // the same, now reset, context.
        ctx.init(&thread, &core);
        ctx.rayFlags = KUtils::kRayCamera;
        ctx.rayDir = dir;
        return ctx;
    }
    KUtils::TraceScene scene;
    KUtils::KovaRenderer core;
    KUtils::CoreLightIntegrator lights;
    TrnVolume::VolumeShader shader;
    KUtils::KovaThreadData thread{0, 0};
    KUtils::KovaContext ctx;
};

// Decides where a light's share is stored. Normally it goes to the illuminator's own set if the
// render wants the entry; a caller's output set takes its place when given. A cache cell ignores
// what the asking ray wants, as other rays will read the cell too.
TEST(IlluminatorLight, LightSelectSharesGoToTheOutputOrTheOwnSet) {
    struct Case {
        const char* what;
        uint64_t stamp;
        bool cacheCell, output;
        bool inOwn, inOutput;
    } cases[] = {
        {"the render wants the light's entry", 0x4, false, false, true, false},
        {"the render wants other entries", 0x1, false, false, false, false},
        {"an output set takes it", 0x4, false, true, false, true},
        {"a cache cell keeps every light's share", 0x0, true, true, false, true},
        {"a cache cell without an output set keeps none", 0x4, true, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LitScene s;
        KUtils::KovaContext& ctx = s.cameraRay({0, 0, 1});
        ctx.enabledChannelMask = c.stamp;
        IlluminatorKova il;
        il.bind(&ctx, &s.shader, nullptr);
        if (c.cacheCell) {
            // The bit is added after bind, which sets up rayKind for the ray.
            il.rayKind |= TrnVolume::kRayKindLightingCell;
        }
        LightSelectSet out;
        // The output set accepts all 64 entries, so what lands in it depends on the illuminator
        // alone.
        out.wanted = ~uint64_t(0);
        out.allocator = &s.thread.lighting;
        TrnVolume::AColor lit;
        il.gatherLight(lit, {0, 0, 0}, {1, 1, 1, 1}, nullptr, c.output ? &out : nullptr);
        ASSERT_GT(lit.r, 0.0f);
        const LightSelectSet& got = c.inOwn ? il.ownLightSelect : out;
        EXPECT_EQ(il.ownLightSelect.mask, c.inOwn ? 0x4u : 0u);
        EXPECT_EQ(out.mask, c.inOutput ? 0x4u : 0u);
        if (c.inOwn || c.inOutput) {
            ASSERT_NE(got.colours, nullptr);
            // One light: its share is the whole light.
            EXPECT_FLOAT_EQ(got.colours[8], lit.r);
            EXPECT_FLOAT_EQ(got.colours[9], lit.g);
            EXPECT_FLOAT_EQ(got.colours[10], lit.b);
        }
        // The set borrowed an array from the thread's allocator, and the test returns it by hand.
        if (out.colours) {
            s.thread.lighting.deleteLightingResult(out.colours);
        }
    }
}

// A module light that adds its (sample's) share into channel 129 of the context it lights, and
// remembers that context.
struct ChannelLight final : KUtils::LightInterface {
    KUtils::PluginBase* getPlugin() const override { return nullptr; }
    // Takes its notes while the light is being evaluated, because the light context and the shade
    // data attached to it may be gone once the call returns.
    void illuminate(KUtils::Color& out, KUtils::KovaContext& ctx, KUtils::BRDFSampler&,
                    int) override {
        lit = &ctx;
        // A full copy for the later checks. The pointer beside it is kept just to compare
        // addresses and must not be read through after the call.
        seen = ctx;
        hadWriter = ctx.channelData != nullptr;
        shadeData = ctx.shadeData;
        hitShadeData = ctx.hit.shadeData;
        // The shade data is asked for three interfaces: the light list, the default shade data and
        // one that only the shading hit's own data can offer.
        if (ctx.shadeData) {
            lightList = ctx.shadeData->getInterface(kLightListId) != nullptr;
            if (auto* d = dynamic_cast<KUtils::DefaultKovaShadeData*>(
                    ctx.shadeData->getInterface(KUtils::kDefaultShadeDataId))) {
                defaultIndex = d->getObjectId(ctx);
            }
            inner = ctx.shadeData->getInterface(kInnerId);
        }
        out = {1, 1, 1};
        if (auto* store = static_cast<KUtils::RayChannelData*>(ctx.channelData)) {
            if (auto* v = static_cast<float*>(store->getChannelPtr(129))) {
                // Adds instead of storing, so the total in the channel shows how many evaluations
                // reached the store.
                v[0] += 1, v[1] += 2, v[2] += 4;
            }
        }
    }
    const KUtils::KovaContext* lit = nullptr;
    KUtils::KovaContext seen; // the light context as it was lit
    bool hadWriter = false;
    KUtils::ShadeData* shadeData = nullptr;
    KUtils::ShadeData* hitShadeData = nullptr;
    bool lightList = false;
    // Starts at 99 so that the expected -1 can only come from a real query.
    int defaultIndex = 99;
    KUtils::PluginInterface* inner = nullptr;
    static constexpr int64_t kInnerId = 0x51515151;
};

// A hit's shade data that offers one interface of its own.
struct InnerShadeData final : KUtils::ShadeData {
    struct Part final : KUtils::PluginInterface {
        int getInterfaceID() const override { return int(ChannelLight::kInnerId); }
        KUtils::PluginBase* getPlugin() const override { return nullptr; }
    } part;
    // Answers its own number and leaves the others to the base class.
    KUtils::PluginInterface* getInterface(int64_t id) override {
        return id == ChannelLight::kInnerId ? &part : ShadeData::getInterface(id);
    }
};

// While a sample is lit, lights must see the volume as the thing that was hit, with shade data
// that still passes queries on to the original hit. That shade data lasts only for the call, so a
// light context that is kept must not go on pointing at it.
TEST(IlluminatorLight, TheLightContextsHitIsTheVolumes) {
    LitScene s;
    ChannelLight light;
    s.lights.addModuleLight(&light);
    VolumeShaderKova volume;
    const KUtils::GeometryGenerator* self = static_cast<KUtils::StaticPrimitive*>(&volume);
    InnerShadeData hitData;
    for (bool keep : {false, true}) {
        SCOPED_TRACE(keep ? "kept" : "released");
        KUtils::KovaThreadData thread(0, 0);
        KUtils::KovaContext ctx;
        ctx.init(&thread, &s.core);
        ctx.rayFlags = KUtils::kRayCamera;
        // The direction has length 2, so the expected normal (0, 0, -1) shows that it is
        // normalised as well as reversed.
        ctx.rayDir = {0, 0, 2};
        ctx.shadeData = &hitData;
        IlluminatorKova il;
        il.bind(&ctx, &s.shader, self);
        // Set after bind, which clears the flag.
        il.keepLightContext = keep;
        TrnVolume::AColor lit;
        il.gatherLight(lit, {1, 2, 3}, {1, 1, 1, 1}, nullptr, nullptr);
        const KUtils::KovaContext& seen = light.seen;
        EXPECT_EQ(seen.hit.primitive, self);
        expectNear(seen.hit.shadingNormal, {0, 0, -1}, "normal");
        expectNear(seen.hit.point, seen.hitPoint, "point");
        ASSERT_NE(light.shadeData, nullptr);
        EXPECT_EQ(light.hitShadeData, light.shadeData);
        EXPECT_TRUE(light.lightList);
        EXPECT_EQ(light.defaultIndex, -1);
        EXPECT_NE(light.inner, nullptr) << "the shading hit's own interfaces behind";
        if (keep) {
            ASSERT_NE(il.lightContext(), nullptr);
            // The wrapper made for the call has gone, so the kept context has to hold null.
            EXPECT_EQ(il.lightContext()->shadeData, nullptr) << "nothing left to dangle";
        }
    }
}

// Light stored in a cache cell is reused by other rays, so it must not depend on the ray that
// happened to ask for it. For a cell the parent, depths and path flags are dropped, and with
// either cache bit the ray weight gives way to one from the diffuse colour.
TEST(IlluminatorLight, ACacheCellIsLitAsAFreshPath) {
    struct Case {
        const char* what;
        uint32_t kind;     // the cache's bits on the illuminator
        uint32_t volFlags; // the volume's mode
        bool parent;
        int depth, giDepth;
        // Flags that must be absent from the light context, and flags that must be present.
        uint64_t lost, gained;
        float weight, mult;
    } cases[] = {
        {"a plain sample: the ray's own path", 0, 0, true, 2, 1, 0,
         KUtils::kRayLightContext | KUtils::kRaySpawned, 0.3f, 1.0f},
        {"filling the cache in a geometry mode: no parent, the sample's weight",
         TrnVolume::kRayKindLighting, 0, false, 2, 1, 0, KUtils::kRayLightContext, 0.4f, 1.0f},
        {"filling the cache of a pure volume keeps the parent", TrnVolume::kRayKindLighting,
         TrnVolume::kVolFlagVolumetric, true, 2, 1, 0, KUtils::kRayLightContext, 0.4f, 1.0f},
        {"lighting a cell: a fresh path",
         TrnVolume::kRayKindLighting | TrnVolume::kRayKindLightingCell, 0, false, 0, 0,
         0x1016 | KUtils::kRay0x800000000, 0x2000000 | KUtils::kRayLightContext, 0.4f, 1.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LitScene s;
        ChannelLight light;
        s.lights.addModuleLight(&light);
        s.shader.flags = c.volFlags;
        KUtils::KovaThreadData thread(0, 0);
        KUtils::KovaContext parent, ctx;
        parent.init(&thread, &s.core);
        ctx.init(&thread, &s.core);
        ctx.parentContext = &parent;
        // A flag mix from a deep light path, which gives the cell case something to strip off.
        ctx.rayFlags = KUtils::kRayGI | KUtils::kRayReflect | KUtils::kRay0x800000000;
        ctx.rayDepth = 2;
        ctx.giDepth = 1;
        ctx.rayWeight = {0.3f, 0.3f, 0.3f};
        ctx.lightSelectMult = {0.5f, 0.5f, 0.5f}; // not the light context's
        ctx.rayDir = {0, 0, 1};
        IlluminatorKova il;
        il.bind(&ctx, &s.shader, nullptr);
        il.rayKind |= c.kind;
        TrnVolume::AColor lit;
        // The diffuse colour's weight is max(max(r, 0.1), g, b).
        il.gatherLight(lit, {0, 0, 0}, {0.05f, 0.4f, 0.2f, 1}, nullptr, nullptr);
        ASSERT_NE(light.lit, nullptr);
        const KUtils::KovaContext& seen = light.seen;
        EXPECT_EQ(seen.parentContext != nullptr, c.parent);
        EXPECT_EQ(seen.rayDepth, c.depth);
        EXPECT_EQ(seen.giDepth, c.giDepth);
        EXPECT_EQ(seen.rayFlags & c.lost, 0u);
        EXPECT_EQ(seen.rayFlags & c.gained, c.gained);
        // A plain sample keeps the ray's 0.3. With a cache bit set the weight is max(max(0.05,
        // 0.1), 0.4, 0.2) = 0.4 in all channels.
        EXPECT_FLOAT_EQ(seen.rayWeight.r, c.weight);
        EXPECT_FLOAT_EQ(seen.rayWeight.b, c.weight);
        EXPECT_EQ(seen.lightSelectMult, (KUtils::Color{c.mult, c.mult, c.mult}));
        // A cell is lit for all 64 entries because its future readers are unknown. Otherwise the
        // shading context's mask applies, which is 0 here.
        EXPECT_EQ(seen.enabledChannelMask,
                  (c.kind & TrnVolume::kRayKindLightingCell) ? ~uint64_t(0) : 0u);
    }
}

// A light context writes into a channel store of its own, and its values are added to the shade's
// store afterwards. That step is skipped for an output set, for a cache cell and for a kept
// context, whose channels stay with it.
TEST(IlluminatorLight, TheLightContextsChannelsAddIntoTheShade) {
    struct Case {
        const char* what;
        bool store, output, cacheCell, keep;
        float added; // times (1, 2, 4) per evaluation
    } cases[] = {
        {"added into the shading context's store", true, false, false, false, 1},
        {"a shade without a store loses nothing", false, false, false, false, 0},
        {"an output set's evaluation keeps them", true, true, false, false, 0},
        {"a cache cell's share is not the asking ray's", true, false, true, false, 0},
        {"a kept light context keeps them", true, false, false, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LitScene s;
        ChannelLight light;
        s.lights.addModuleLight(&light);
        KUtils::RenderChannelTable list = channelsOf({129}, false);
        KUtils::ModuleChannels channels(&list);
        std::unique_ptr<unsigned char[]> block;
        KUtils::RayChannelData store = channels.newStore(block);
        store.reset(0);
        KUtils::KovaContext& ctx = s.cameraRay({0, 0, 1});
        ctx.channelData = c.store ? &store : nullptr;
        IlluminatorKova il;
        il.bind(&ctx, &s.shader, nullptr);
        il.keepLightContext = c.keep;
        if (c.cacheCell) {
            il.rayKind |= TrnVolume::kRayKindLightingCell;
        }
        LightSelectSet out;
        out.allocator = &s.thread.lighting;
        TrnVolume::AColor lit;
        // Two evaluations show that the shares add up: one of (1, 2, 4) each time gives (2, 4, 8).
        for (int call = 0; call < 2; ++call) {
            il.gatherLight(lit, {0, 0, 0}, {1, 1, 1, 1}, nullptr, c.output ? &out : nullptr);
            ASSERT_NE(light.lit, nullptr);
            EXPECT_NE(light.lit, &ctx) << "lit through a light context of its own";
            // The separate store exists whenever the shade has one, even where its values are not
            // passed on.
            EXPECT_EQ(light.hadWriter, c.store) << "the light context has a writer of its own";
        }
        const float* v = channels.value(store, 0);
        EXPECT_EQ(v[0], 2 * c.added);
        EXPECT_EQ(v[1], 4 * c.added);
        EXPECT_EQ(v[2], 8 * c.added);
        // A kept context is the same one both times and still out until bind lets it go.
        EXPECT_EQ(il.lightContext() != nullptr, c.keep);
        // live counts the contexts taken from the thread and not yet returned, so only a kept one
        // shows up here.
        EXPECT_EQ(s.thread.counters().live, c.keep ? 1 : 0);
        // Binding again lets go of a kept context, so a pointer from lightContext must not be used
        // after it.
        il.bind(&ctx, &s.shader, nullptr);
        EXPECT_EQ(il.lightContext(), nullptr);
        EXPECT_FALSE(il.keepLightContext);
        EXPECT_EQ(s.thread.counters().live, 0);
        if (out.colours) {
            s.thread.lighting.deleteLightingResult(out.colours);
        }
    }
}

// With keepLightContext set, successive calls use one light context, which is reset in between and
// returned when the illuminator ends. Copies start without it, since otherwise two records would
// release the same context.
TEST(IlluminatorLight, AKeptLightContextIsReusedAndNeverCopied) {
    LitScene s;
    KUtils::KovaContext& ctx = s.cameraRay({0, 0, 1});
    ctx.enabledChannelMask = 0x4;
    TrnVolume::AColor first, second;
    {
        IlluminatorKova il;
        il.bind(&ctx, &s.shader, nullptr);
        il.keepLightContext = true;
        il.gatherLight(first, {0, 0, 0}, {1, 1, 1, 1}, nullptr, nullptr);
        const KUtils::KovaContext* kept = il.lightContext();
        ASSERT_NE(kept, nullptr);
        // Its light-select results stay on it, out of the own set.
        EXPECT_EQ(kept->writtenChannelMask, 0x4u);
        EXPECT_EQ(il.ownLightSelect.mask, 0u);
        il.gatherLight(second, {0, 0, 0}, {1, 1, 1, 1}, nullptr, nullptr);
        EXPECT_EQ(il.lightContext(), kept);
        // Were the old results still on the context, the second answer would be double the first.
        EXPECT_EQ(second.r, first.r) << "the second call starts from clean results";
        EXPECT_FLOAT_EQ(kept->lightingResults[8], first.r);
        {
            IlluminatorKova copy(il);
            EXPECT_EQ(copy.lightContext(), nullptr);
            IlluminatorKova assigned;
            assigned = il;
            EXPECT_EQ(assigned.lightContext(), nullptr);
        }
        EXPECT_EQ(s.thread.counters().live, 1) << "the copies released nothing";
    }
    EXPECT_EQ(s.thread.counters().live, 0) << "released with its illuminator";
    EXPECT_EQ(s.thread.lighting.outstanding(), 0);
}

TEST(IlluminatorLight, LightSumKeptForTheElementsAsked) {
    struct Case {
        uint32_t bits;
        float want112, want105;
    } cases[] = {{0x30, 4, 2}, {0x20, 4, 0}, {0x10, 0, 2}, {0, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bits);
        IlluminatorKova il;
        il.elementBits = c.bits;
        MyWhiteBRDF brdf;
        brdf.lightSum[0] = brdf.lightSum[1] = brdf.lightSum[2] = 4.0f;
        // A bare context without thread or core is enough, as only the sum on the BRDF is read in
        // these checks.
        KUtils::KovaContext light;
        il.finishLight(light, brdf, {0.5f, 0.5f, 0.5f, 0.5f}, nullptr);
        EXPECT_EQ(il.result(0x20).g, c.want112);
        EXPECT_EQ(il.result(0x10).g, c.want105);
    }
}

} // namespace

namespace {

// Remembers the last ray that hit it and answers a fixed colour.
struct RecordingSurface final : KUtils::Shadeable {
    // Copies what it needs from the ray and its parent during the call. The pointers it keeps are
    // compared later but never followed.
    void shade(KUtils::KovaContext& ctx) override {
        ++hits;
        origin = ctx.origin;
        dir = ctx.rayDir;
        type = ctx.rayFlags;
        weight = ctx.rayWeight;
        from = ctx.originatingPrimitive;
        tMin = ctx.tMin;
        openVolumes = ctx.volumeCount;
        if (ctx.parentContext) {
            parentInstance = ctx.parentContext->shadeInstance;
            parentData = ctx.parentContext->shadeData;
        }
        // Three different values, so that a mix-up of colour channels would show.
        ctx.resultColor = {1.0f, 0.5f, 0.25f};
    }
    int hits = 0;
    Vector origin, dir;
    uint64_t type = 0;
    KUtils::Color weight;
    KUtils::GeometryGenerator* from = nullptr;
    float tMin = 0.0f;
    int openVolumes = 0;
    KUtils::ShadeInstance* parentInstance = nullptr;
    KUtils::ShadeData* parentData = nullptr;
};

// A box of half-size 5 about the origin whose walls give (1, 0.5, 0.25) from every direction.
struct WalledScene {
    // The walls shine the same way in all directions, so light gathered at the centre doesn't
    // depend on which directions are sampled.
    WalledScene() : core(scene) {
        core.setMeshMaterial(addBox(scene, {-5, -5, -5}, {5, 5, 5}), &wall);
        EXPECT_TRUE(scene.commit());
    }
    KUtils::TraceScene scene;
    KUtils::KovaRenderer core;
    RecordingSurface wall;
};

// A reflection needs a depth below the limit, while a refraction may still start at the limit
// itself. Either is dropped when its weight is too small. Rays start 0.001 off the surface, a
// reflection on the side the ray came from and a refraction on the other, so that they don't hit
// the surface they leave.
TEST(IlluminatorSurfaceRays, ReflectionAndRefractionRules) {
    WalledScene walled;
    KUtils::KovaRenderer& core = walled.core;
    RecordingSurface& wall = walled.wall;
    VolumeShaderKova volume;
    const KUtils::GeometryGenerator* self = static_cast<KUtils::StaticPrimitive*>(&volume);
    const Vector up{0, 0, 1};
    // The inputs of one surface sample and the single ray expected from it. The refraction case
    // sits at depth 2 of 2 on purpose: the reflection is then cut and only one ray reaches the
    // wall. Three weights of 3e-4 sum to 9e-4, which is black although each exceeds the threshold
    // of 1e-4.
    struct Case {
        const char* what;
        int giDepth, depth, maxDepth;
        float threshold;
        KUtils::Color factor;
        bool refract;
        float reflectFraction;
        Vector rayDir;
        bool skip;
        // Expected: the ray traced (0 none), its origin and weight; whether it refracted.
        uint64_t type;
        Vector origin;
        float weight;
        bool refracted;
    } cases[] = {
        {"a reflection, the ray coming from above",
         0,
         0,
         2,
         0.001f,
         {0.5f, 0.5f, 0.5f},
         false,
         0,
         {0, 0, -1},
         false,
         0x8002,
         {0, 0, 0.001f},
         0.5f,
         false},
        {"a reflection, the ray coming from below",
         0,
         0,
         2,
         0.001f,
         {0.5f, 0.5f, 0.5f},
         false,
         0,
         {0, 0, 1},
         false,
         0x8002,
         {0, 0, -0.001f},
         0.5f,
         false},
        {"no reflection at the depth limit",
         0,
         2,
         2,
         0.001f,
         {0.5f, 0.5f, 0.5f},
         false,
         0,
         {0, 0, -1},
         false,
         0,
         {},
         0,
         false},
        {"no reflection under the threshold",
         0,
         0,
         2,
         0.6f,
         {0.5f, 0.5f, 0.5f},
         false,
         0,
         {0, 0, -1},
         false,
         0,
         {},
         0,
         false},
        {"a weight summing to 0.001 or less is black",
         0,
         0,
         2,
         1e-4f,
         {3e-4f, 3e-4f, 3e-4f},
         false,
         0,
         {0, 0, -1},
         false,
         0,
         {},
         0,
         false},
        {"a refraction through to the other side",
         0,
         2,
         2,
         0.001f,
         {1, 1, 1},
         true,
         0.25f,
         {0, 0, -1},
         false,
         0x8004,
         {0, 0, -0.001f},
         0.75f,
         true},
        {"no refraction one past the depth limit",
         0,
         3,
         2,
         0.001f,
         {1, 1, 1},
         true,
         0.25f,
         {0, 0, -1},
         false,
         0,
         {},
         0,
         false},
        {"no refraction when all is reflected",
         0,
         3,
         2,
         0.001f,
         {1, 1, 1},
         true,
         1.0f,
         {0, 0, -1},
         false,
         0,
         {},
         0,
         false},
        {"nothing on a light path",
         1,
         0,
         2,
         0.001f,
         {0.5f, 0.5f, 0.5f},
         true,
         0.25f,
         {0, 0, -1},
         false,
         0,
         {},
         0,
         false},
        {"nothing when the caller says so",
         0,
         0,
         2,
         0.001f,
         {0.5f, 0.5f, 0.5f},
         true,
         0.25f,
         {0, 0, -1},
         true,
         0,
         {},
         0,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The wall is shared by the cases, so its hit count starts over for each.
        wall.hits = 0;
        KUtils::KovaThreadData thread(0, 0);
        KUtils::KovaContext ctx;
        ctx.init(&thread, &core);
        ctx.rayFlags = KUtils::kRayCamera;
        ctx.rayDir = c.rayDir;
        ctx.giDepth = c.giDepth;
        IlluminatorKova il;
        il.bind(&ctx, &volume, self);
        SurfaceRays q;
        q.normal = up;
        q.reflected = {1, 0, 0};
        q.factor = c.factor;
        q.depth = c.depth;
        q.maxDepth = c.maxDepth;
        q.threshold = c.threshold;
        q.refract = c.refract;
        q.reflectFraction = c.reflectFraction;
        q.direction = {0, 1, 0}; // straight on with no tangent part, cosine term 1
        q.cosTerm = 1.0f;
        q.indexRatio = 0.0f;
        SurfaceRayResults r;
        float opacity[4] = {0.2f, 0.2f, 0.2f, 0.2f};
        const bool goesOn = il.traceSurfaceRays(q, r, opacity, c.skip);
        // The return value says whether surface shading applies at all. It stays true when the
        // rays were merely cut by depth or weight.
        EXPECT_EQ(goesOn, c.giDepth == 0 && !c.skip);
        EXPECT_EQ(wall.hits, c.type ? 1 : 0);
        EXPECT_EQ(r.refracted, c.refracted);
        // A traced refraction already brings what lies behind the surface, so the sample becomes
        // fully opaque and the march adds nothing more. Otherwise the opacity stays at 0.2.
        EXPECT_EQ(opacity[3], c.refracted ? 1.0f : 0.2f);
        if (!c.type) {
            EXPECT_EQ(r.reflection.r + r.refraction.r, 0.0f);
            continue;
        }
        EXPECT_EQ(wall.type, c.type);
        expectNear(wall.origin, c.origin, "origin");
        EXPECT_EQ(wall.from, self);
        // A reflection carries the factor, 0.5. A refraction carries what is not reflected: 1 -
        // 0.25 = 0.75.
        EXPECT_FLOAT_EQ(wall.weight.g, c.weight);
        const KUtils::Color& got = c.type == 0x8002 ? r.reflection : r.refraction;
        EXPECT_FLOAT_EQ(got.r, c.weight * 1.0f);
        EXPECT_FLOAT_EQ(got.g, c.weight * 0.5f);
        EXPECT_FLOAT_EQ(got.b, c.weight * 0.25f);
        expectNear(wall.dir, c.type == 0x8002 ? Vector{1, 0, 0} : Vector{0, 1, 0}, "dir");
    }
}

// A volume whose texture map 4 is a fixed colour; it records where it was asked.
struct TexturedVolume final : VolumeShaderKova {
    // The method is const, which is why the notes it takes are in mutable members.
    TrnVolume::AColor& evalTexmap(TrnVolume::AColor& out, int map, const Vector& uvw,
                                  const Vector& p) const override {
        asked = map;
        askedGrid = uvw;
        askedWorld = p;
        out = map == 4 ? colour : TrnVolume::AColor{};
        return out;
    }
    TrnVolume::AColor colour;
    mutable int asked = -1;
    mutable Vector askedGrid, askedWorld;
};

// The reflection factor is multiplied by the texture map before the weight limits are checked, so
// a dark map can suppress the ray altogether. The map is given both the grid point and the world
// point.
TEST(IlluminatorSurfaceRays, TheReflectionWeightTakesTheTextureMap) {
    WalledScene walled;
    KUtils::KovaRenderer& core = walled.core;
    RecordingSurface& wall = walled.wall;
    // The factor 0.5 times the map's green 0.5 gives 0.25. A map of 0.0005 leaves 0.00025 a
    // channel, which sums to 0.00075 and is too little to trace.
    struct Case {
        const char* what;
        int texmap;
        TrnVolume::AColor colour;
        bool traced;
        float weightG;
    } cases[] = {
        {"no map: the factor", -1, {0, 0, 0, 0}, true, 0.5f},
        {"the map scales the factor", 4, {1, 0.5f, 0.25f, 1}, true, 0.25f},
        {"a map that leaves too little weight", 4, {0.0005f, 0.0005f, 0.0005f, 1}, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        wall.hits = 0;
        TexturedVolume volume;
        volume.colour = c.colour;
        // Grid space: world x 2 + 1, at time 0.
        volume.worldToGridOpen = GridTM::identity();
        for (int a = 0; a < 3; ++a) {
            volume.worldToGridOpen.axis[a] = volume.worldToGridOpen.axis[a] * 2.0f;
        }
        volume.worldToGridOpen.t = {1, 1, 1};
        volume.params.nodeMotion = true; // the close transform (identity) is not time 0's
        KUtils::KovaThreadData thread(0, 0);
        KUtils::KovaContext ctx;
        ctx.init(&thread, &core);
        ctx.rayFlags = KUtils::kRayCamera;
        ctx.rayDir = {0, 0, -1};
        ctx.shutterTime = 0.7f; // the map is read at time 0 all the same
        IlluminatorKova il;
        il.bind(&ctx, &volume, static_cast<KUtils::StaticPrimitive*>(&volume));
        SurfaceRays q;
        q.point = {1, 2, 0};
        q.normal = {0, 0, 1};
        q.reflected = {1, 0, 0};
        q.factor = {0.5f, 0.5f, 0.5f};
        q.maxDepth = 2;
        q.texmap = c.texmap;
        SurfaceRayResults r;
        float opacity[4] = {0, 0, 0, 0};
        ASSERT_TRUE(il.traceSurfaceRays(q, r, opacity));
        EXPECT_EQ(wall.hits, c.traced ? 1 : 0);
        EXPECT_FLOAT_EQ(r.reflection.g, c.weightG * 0.5f) << "weight x the wall's colour";
        if (c.traced) {
            EXPECT_FLOAT_EQ(wall.weight.g, c.weightG);
        }
        EXPECT_EQ(volume.asked, c.texmap);
        if (c.texmap >= 0) {
            // World (1, 2, 0) doubled and shifted by 1 gives (3, 5, 1). The close transform, being
            // the identity, would have given (1, 2, 0).
            expectNear(volume.askedGrid, {3, 5, 1}, "grid point");
            expectNear(volume.askedWorld, {1, 2, 0}, "world point");
        }
    }
}

// Surfaces hit by the traced rays look at their parent context to learn where the ray came from.
// In geometry and surface mode they must find the volume's own record there; a pure volume leaves
// the previous record in place.
TEST(IlluminatorSurfaceRays, TheVolumesHitRecordGoesOnTheContextOutsidePureVolumes) {
    WalledScene walled;
    KUtils::KovaRenderer& core = walled.core;
    RecordingSurface& wall = walled.wall;
    VolumeShaderKova volume;
    KUtils::ShadeData volumeData;
    volume.shadeData = &volumeData;
    KUtils::ShadeData otherData;
    VolumeShaderKova other; // whose instance the context held before
    struct Case {
        const char* what;
        uint32_t flags;
        bool volumesRecord;
    } cases[] = {
        {"geometry mode", 0, true},
        {"surface mode", TrnVolume::kVolFlagIsosurface, true},
        {"a pure volume", TrnVolume::kVolFlagVolumetric, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The qualified name picks the flags of the VolumeShader part of the object.
        volume.VolumeShader::flags = c.flags;
        KUtils::KovaThreadData thread(0, 0);
        KUtils::KovaContext ctx;
        ctx.init(&thread, &core);
        ctx.rayFlags = KUtils::kRayCamera;
        ctx.rayDir = {0, 0, -1};
        // The context begins with another object's record, so a replacement and a record left
        // alone can be told apart.
        ctx.shadeData = &otherData;
        ctx.shadeInstance = &other.shadeInst;
        IlluminatorKova il;
        il.bind(&ctx, &volume, static_cast<KUtils::StaticPrimitive*>(&volume));
        SurfaceRays q;
        q.normal = {0, 0, 1};
        q.reflected = {1, 0, 0};
        q.factor = {0.5f, 0.5f, 0.5f};
        q.maxDepth = 2;
        SurfaceRayResults r;
        float opacity[4] = {0, 0, 0, 0};
        ASSERT_TRUE(il.traceSurfaceRays(q, r, opacity));
        ASSERT_EQ(wall.hits, 1);
        wall.hits = 0;
        KUtils::ShadeInstance* wantInstance =
            c.volumesRecord ? static_cast<KUtils::ShadeInstance*>(&volume.shadeInst)
                            : &other.shadeInst;
        KUtils::ShadeData* wantData = c.volumesRecord ? &volumeData : &otherData;
        // Read by the wall during the trace, so the record must be in place before the ray starts.
        EXPECT_EQ(wall.parentInstance, wantInstance);
        EXPECT_EQ(wall.parentData, wantData);
        // The instance stays on the context after the call; it is not put back.
        EXPECT_EQ(ctx.shadeInstance, wantInstance);
    }
}

} // namespace

namespace {

TEST(IlluminatorAttenuation, PowerOfTheUnitTransmittanceOrTheExactPath) {
    KUtils::TraceScene scene;
    ASSERT_TRUE(scene.commit());
    KUtils::KovaRenderer core(scene);
    const float ln2 = std::log(2.0f);
    const float dense = 46.0517f; // a unit transmittance of 1e-20
    // For the dense component the exact transmittance over 1.25 units, 1e-25, is divided by 1e-18
    // as a floor for the unit value, so 8 becomes about 8e-7. A base above 0.9999, such as
    // exp(-5e-5), skips the step.
    struct Case {
        const char* what;
        KUtils::Color sigma;
        bool open, camera;
        float distance;
        KUtils::Color want;
    } cases[] = {
        {"a clear volume", {0, 0, 0}, true, true, 3, {2, 4, 8}},
        {"a base above 0.9999 is left alone", {5e-5f, 5e-5f, 5e-5f}, true, true, 3, {2, 4, 8}},
        {"half a unit: two units beyond the first", {ln2, ln2, ln2}, true, true, 3, {0.5f, 1, 2}},
        {"less than a unit brightens", {ln2, ln2, ln2}, true, true, 0, {4, 8, 16}},
        {"a dense component evaluated exactly",
         {0, ln2, dense},
         true,
         true,
         1.25f,
         {2, 4 * std::pow(0.5f, 0.25f), 8 * std::exp(-dense * 1.25f) / 1e-18f}},
        {"no open volume", {ln2, ln2, ln2}, false, true, 3, {2, 4, 8}},
        {"not a camera ray", {ln2, ln2, ln2}, true, false, 3, {2, 4, 8}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KUtils::AbsorbingVolume fog(c.sigma);
        KUtils::KovaThreadData thread(0, 0);
        KUtils::KovaContext ctx;
        ctx.init(&thread, &core);
        ctx.rayFlags = c.camera ? KUtils::kRayCamera : KUtils::kRayReflect;
        ctx.rayDir = {0, 0, 1};
        if (c.open) {
            ctx.pushVolume(&fog);
        }
        IlluminatorKova il;
        il.bind(&ctx, nullptr, nullptr);
        KUtils::Color col{2, 4, 8};
        il.attenuate(col, c.distance);
        // The tolerance is mostly relative, since an absolute one would accept 0 in place of the
        // dense case's 8e-7.
        EXPECT_NEAR(col.r, c.want.r, 1e-4f * c.want.r + 1e-30f);
        EXPECT_NEAR(col.g, c.want.g, 1e-4f * c.want.g + 1e-30f);
        EXPECT_NEAR(col.b, c.want.b, 1e-3f * c.want.b + 1e-30f);
    }
}

} // namespace

namespace {

// When a segment of the march leaves the cutter, what lies outside is the plain scene. The
// illuminator then traces a ray onwards from the cutter's wall, stores its colour in the record
// and ends the march.
TEST(IlluminatorCutter, ARayLeavingTheCutterGoesOnThroughTheScene) {
    WalledScene walled;
    KUtils::KovaRenderer& core = walled.core;
    RecordingSurface& wall = walled.wall;
    TriangleMeshTree cutter; // the box of half-size 1 (at x = 2 in world space when shifted)
    cutter.setBox({-1, -1, -1}, {1, 1, 1});
    // The box must be built into a tree before rays can be tested against it.
    ASSERT_TRUE(cutter.buildTree());
    TrnVolume::GridTM toCutter;
    // Moves world x = 2 to the cutter's centre, so the case starting there leaves the cutter after
    // 1 unit, just like the one starting at the origin.
    toCutter.t = {-2, 0, 0};
    KUtils::AbsorbingVolume fog({0.1f, 0.1f, 0.1f}), other({0.1f, 0.1f, 0.1f});
    // The continuation is traced only with exactly one open volume, a cutter that is not inverted,
    // a record that is not a shadow ray's, and a first wall met from the inside. In the remaining
    // cases the march goes on.
    struct Case {
        const char* what;
        Vector origin;
        float t1;
        bool invert, asked, shadow, withCutter, transformed;
        int open;
        bool goesOn;
    } cases[] = {
        {"leaves the cutter: traced on", {0, 0, 0}, 3, false, true, false, true, false, 1, false},
        {"leaves it in cutter space", {2, 0, 0}, 3, false, true, false, true, true, 1, false},
        {"an inverted cutter keeps what lies beyond",
         {0, 0, 0},
         3,
         true,
         true,
         false,
         true,
         false,
         1,
         true},
        {"enters the cutter first", {-3, 0, 0}, 10, false, true, false, true, false, 1, true},
        {"no cutter wall in the segment",
         {0, 0, 0},
         0.5f,
         false,
         true,
         false,
         true,
         false,
         1,
         true},
        {"not asked", {0, 0, 0}, 3, false, false, false, true, false, 1, true},
        {"a shadow ray's record", {0, 0, 0}, 3, false, true, true, true, false, 1, true},
        {"two open volumes", {0, 0, 0}, 3, false, true, false, true, false, 2, true},
        {"no open volume", {0, 0, 0}, 3, false, true, false, true, false, 0, true},
        {"no cutter", {0, 0, 0}, 3, false, true, false, false, false, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        wall.hits = 0;
        TrnVolume::VolumeShader shader;
        shader.cutter = c.withCutter ? &cutter : nullptr;
        if (c.invert) {
            shader.flags |= TrnVolume::kVolFlagInvertCutter;
        }
        KUtils::KovaThreadData thread(0, 0);
        KUtils::KovaContext ctx;
        ctx.init(&thread, &core);
        ctx.rayFlags = KUtils::kRayCamera;
        ctx.rayDir = {1, 0, 0};
        if (c.open >= 1) {
            ctx.pushVolume(&fog);
        }
        if (c.open >= 2) {
            ctx.pushVolume(&other);
        }
        IlluminatorKova il;
        il.bind(&ctx, &shader, nullptr);
        TrnVolume::MarchState record;
        record.flags = c.shadow ? 0u : kRayNotShadow;
        record.opacity[0] = record.opacity[1] = record.opacity[2] = record.opacity[3] = 0.3f;
        // True means that the march goes on; false means that the traced ray has finished it.
        EXPECT_EQ(il.continueThroughCutter(c.origin, {1, 0, 0}, 0, c.t1,
                                           c.transformed ? &toCutter : nullptr, record, c.asked),
                  c.goesOn);
        // The volume is closed during the trace so that it doesn't fog the scene beyond the
        // cutter, and has to be open again afterwards for the caller.
        EXPECT_EQ(ctx.volumeCount, c.open) << "the open volume is put back";
        if (c.goesOn) {
            EXPECT_EQ(wall.hits, 0);
            EXPECT_EQ(record.opacity[0], 0.3f);
            EXPECT_EQ(record.flags & 0x1u, 0u);
            continue;
        }
        ASSERT_EQ(wall.hits, 1);
        // The ray keeps the segment's origin and skips ahead by its start distance: the cutter's
        // wall at 1 plus 0.0001, so that it begins just past the wall.
        EXPECT_NEAR(wall.tMin, 1.0001f, 1e-5f);
        expectNear(wall.origin, c.origin, "origin");
        EXPECT_EQ(wall.openVolumes, 0) << "traced without the volume";
        // The wall's green of 0.5 goes into the record unchanged.
        EXPECT_EQ(record.emission[1], 0.5f);
        EXPECT_EQ(record.opacity[3], 1.0f);
        // Bit 0x1 marks the record as finished, and it stays clear wherever the march goes on.
        EXPECT_EQ(record.flags & 0x1u, 0x1u);
    }
}

} // namespace

namespace {

// The irradiance is kept as gathered in slot 0x80. What is added to the light goes to slot 0x40:
// irradiance x diffuse colour x GI factor, so 1 x 0.5 x 2 = 1. A factor of 0 therefore adds
// nothing but still leaves the irradiance in its slot.
TEST(IlluminatorLight, IrradianceOfAVolumeThatReceivesGI) {
    WalledScene walled; // radiance (1, 0.5, 0.25) from every direction
    KUtils::KovaRenderer& core = walled.core;
    struct Case {
        const char* what;
        bool gi;
        int giDepth;
        float factor;
        KUtils::Color irradiance, added;
    } cases[] = {
        {"GI on", true, 0, 2.0f, {1, 0.5f, 0.25f}, {1, 0.5f, 0.25f}},
        {"a GI factor of 0 keeps the light", true, 0, 0.0f, {1, 0.5f, 0.25f}, {0, 0, 0}},
        {"GI off", false, 0, 2.0f, {0, 0, 0}, {0, 0, 0}},
        {"past the GI depth", true, 3, 2.0f, {0, 0, 0}, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        core.settings.gi = c.gi;
        KUtils::KovaThreadData thread(0, 0);
        KUtils::KovaContext light;
        light.init(&thread, &core);
        light.hitPoint = {0, 0, 0};
        // The gathering needs a surface direction, so all three normals are set by hand.
        light.shadingNormal = light.geomNormal = light.baseNormal = {0, 0, 1};
        light.giDepth = c.giDepth;
        IlluminatorKova il;
        KUtils::Color lit{0.1f, 0.1f, 0.1f};
        il.addIrradiance(light, {0.5f, 0.5f, 0.5f, 0.5f}, c.factor, lit);
        EXPECT_NEAR(il.result(0x80).r, c.irradiance.r, 1e-5f);
        EXPECT_NEAR(il.result(0x80).b, c.irradiance.b, 1e-5f);
        EXPECT_NEAR(il.result(0x40).g, c.added.g, 1e-5f);
        EXPECT_NEAR(lit.r, 0.1f + c.added.r, 1e-5f);
        EXPECT_NEAR(lit.b, 0.1f + c.added.b, 1e-5f);
    }
}

// gatherLight adds irradiance only when GI is on, the volume receives it and the sample isn't
// already on a GI path. Bit 0x2 of rayVisibility is the one that makes the volume receive GI here.
TEST(IlluminatorLight, ALitSampleTakesTheIrradianceWhenTheVolumeReceivesGI) {
    WalledScene walled; // radiance (1, 0.5, 0.25) from every direction
    KUtils::KovaRenderer& core = walled.core;
    KUtils::CoreLightIntegrator lights;
    lights.add(std::make_unique<KUtils::PointLight>(Vector{0, 3, 0}, KUtils::Color{9, 9, 9}));
    core.lightIntegrator = &lights;
    struct Case {
        const char* what;
        bool gi;
        uint32_t visibility;
        int giDepth;
        bool irradiance;
        // Without irradiance the slot normally keeps what it held, but a sample on a GI path has
        // it set to 0.
        float slot80; // the 110 colour left without irradiance (7 untouched)
    } cases[] = {
        {"receives GI", true, 0x3, 0, true, 0.5f},
        {"does not receive GI", true, 0x1, 0, false, 7},
        {"GI off", false, 0x3, 0, false, 7},
        {"a sample on a GI path: one bounce only", true, 0x3, 1, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        core.settings.gi = c.gi;
        VolumeShaderKova volume;
        volume.rayVisibility = c.visibility;
        KUtils::KovaThreadData thread(0, 0);
        KUtils::KovaContext ctx;
        ctx.init(&thread, &core);
        ctx.rayFlags = c.giDepth ? KUtils::kRayGI : KUtils::kRayCamera;
        ctx.giDepth = c.giDepth;
        ctx.rayDir = {0, 0, 1};
        // The same sample of a volume that takes no GI: the direct light alone.
        VolumeShaderKova alone;
        alone.rayVisibility = 0x1;
        IlluminatorKova base;
        base.bind(&ctx, &alone, static_cast<KUtils::StaticPrimitive*>(&alone));
        TrnVolume::AColor direct;
        base.gatherLight(direct, {0, 0, 0}, {0.5f, 0.5f, 0.5f, 0.5f}, nullptr, nullptr);
        ASSERT_GT(direct.g, 0.0f);
        IlluminatorKova il;
        il.bind(&ctx, &volume, static_cast<KUtils::StaticPrimitive*>(&volume));
        // The 7s show whether the slots were written at all.
        il.result(0x40) = il.result(0x80) = {7, 7, 7, 7}; // left alone without irradiance
        const uint64_t before = thread.rayStatistics;
        TrnVolume::AColor lit;
        il.gatherLight(lit, {0, 0, 0}, {0.5f, 0.5f, 0.5f, 0.5f}, nullptr, nullptr);
        const uint64_t traced = thread.rayStatistics - before;
        if (!c.irradiance) {
            EXPECT_EQ(lit.g, direct.g);
            EXPECT_EQ(il.result(0x80).g, c.slot80);
            EXPECT_EQ(traced, 0u) << "no GI ray";
            continue;
        }
        EXPECT_NEAR(il.result(0x80).g, 0.5f, 1e-5f);
        EXPECT_NEAR(il.result(0x40).g, 0.25f, 1e-5f) << "times the diffuse colour";
        // The irradiance's green of 0.5 times the diffuse 0.5 comes on top of the direct light;
        // for blue it is 0.25 x 0.5 = 0.125.
        EXPECT_NEAR(lit.g, direct.g + 0.25f, 1e-5f);
        EXPECT_NEAR(lit.b, direct.b + 0.125f, 1e-5f);
        // The difference counts GI rays only, one for each of the core's GI samples.
        EXPECT_EQ(traced, uint64_t(core.settings.giSamples)) << "one GI ray a sample";
    }
}

} // namespace
