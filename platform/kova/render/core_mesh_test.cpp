/*
 * Checks core meshes from two sides: by tracing rays and rendering small images, and by calling
 * their interfaces on a hit filled in by hand. The traced cases build a mesh, set its material,
 * commit the scene and add the mesh to a renderer before they send a ray. ProbeMaterial stands in
 * for a real material and records what the hit's shade data and instance answer. The image cases
 * look at alpha for gaps between triangles and at red for motion blur coverage. Another case
 * compares the error text for each kind of refused data.
 */
#include "platform/kova/render/core_mesh.h"
#include "platform/kova/render/frame_buffer.h"
#include "platform/kova/render/kova_context.h"
#include "platform/kova/render/render_camera.h"
#include "platform/kova/render/render_job.h"
#include "platform/kova/render/test_bsdfs.h"
#include "platform/kova/render/thread_data.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace KUtils;

TraceTransform translate(float x, float y, float z) {
    TraceTransform t = TraceTransform::identity();
    t.offset = DVector(x, y, z);
    return t;
}

// A quad [0, 2] x [0, 2] at z = 0 with channel-1 UVs (0..1) over it, corner by corner.
CoreMeshData quad() {
    CoreMeshData d;
    d.positions = {{{0, 0, 0}, {2, 0, 0}, {2, 2, 0}, {0, 2, 0}}};
    d.faces = {{{0, 1, 2}}, {{0, 2, 3}}};
    // Six entries for two faces: corners 0 and 2 appear twice because UVs belong to face corners.
    // Each UV is the position divided by 2, which the expectations below rely on.
    d.uvw = {{1, {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 0, 0}, {1, 1, 0}, {0, 1, 0}}}};
    return d;
}

// Reads what shading asks of the hit's shade data and shade instance.
class ProbeMaterial final : public Shadeable {
public:
    void shade(KovaContext& ctx) override {
        Reading r;
        r.point = ctx.hitPoint;
        auto* surface = static_cast<MappedSurface*>(ctx.shadeData->getInterface(kMappedSurfaceId));
        // -1 lies outside the map, so a missing interface shows up as a failed UV comparison and
        // not as a crash.
        r.uvw = surface ? surface->getUVW(ctx, 1) : Vector(-1, -1, -1);
        ctx.shadeData->getUVWDerivs(ctx, 1, r.d, 0);
        auto* ids =
            static_cast<DefaultKovaShadeData*>(ctx.shadeData->getInterface(kDefaultShadeDataId));
        r.objectId = ids ? ids->getObjectId(ctx) : -1;
        auto* object = static_cast<ObjectShadeInstance*>(
            ctx.shadeInstance->getInterface(kObjectShadeInstanceId));
        if (object) {
            object->worldToObjectPoint(r.objectPoint, ctx, ctx.hitPoint);
            object->getVelocity(r.velocity, ctx);
        }
        // One entry per shade call, so the length of the list also tells how often the hit was
        // shaded.
        readings.push_back(r);
    }
    struct Reading {
        Vector point, uvw, d[2], objectPoint, velocity;
        int objectId;
    };
    std::vector<Reading> readings;
};

TEST(CoreMesh, ShadeDataAnswersTheHitsMappingAndObject) {
    // The quad moved to x in [5, 7], seen from above by an orthographic camera 4 wide over 8
    // pixels: a pixel step is 0.5 world units, 0.25 of the map.
    CoreMeshData d = quad();
    d.transforms = {translate(5, 0, 0)};
    d.objectId = 42;
    TraceScene scene;
    std::string error;
    auto mesh = CoreMesh::build(scene, d, error);
    ASSERT_TRUE(mesh) << error;
    ProbeMaterial probe;
    // The mesh keeps a plain pointer, so the probe has to outlive the tracing.
    mesh->material = &probe;
    scene.commit();
    KovaRenderer renderer(scene);
    renderer.addCoreMesh(mesh.get());
    RenderCamera cam;
    ASSERT_TRUE(cam.setUp(false, {6, 1, 10}, {6, 1, 0}, {0, 1, 0}, 60, 4.0, 8, 8, error));
    KovaThreadData td(0, 0);
    // The view spans x 4 to 8 and y -1 to 3, so the quad fills pixels 2 to 6 both ways and all
    // four points hit it. The first lies on the diagonal that the two triangles share.
    const double points[][2] = {{4.0, 4.0}, {2.5, 3.0}, {5.3, 5.9}, {3.9, 2.2}};
    for (const auto& sp : points) {
        CameraRay ray = cam.screenRay(sp[0], sp[1]);
        KovaContext* ctx = td.acquireContext(false);
        ctx->init(&td, &renderer);
        ctx->setRay(ray.origin, ray.dir, 0.0f, 1e18f);
        // derivatives() works from the context's dPdx and dPdy, so the camera's differentials go
        // in before trace.
        ctx->dPdx = ray.dOdx;
        ctx->dPdy = ray.dOdy;
        ctx->dDdx = ray.dDdx;
        ctx->dDdy = ray.dDdy;
        ctx->rayFlags = kRayCamera;
        probe.readings.clear();
        ctx->trace();
        // Exactly one reading: a miss would give none, and a hit on the shared diagonal must not
        // be shaded twice.
        ASSERT_EQ(probe.readings.size(), 1u) << sp[0] << "," << sp[1];
        const auto& r = probe.readings[0];
        EXPECT_NEAR(r.uvw.x, (r.point.x - 5.0f) / 2.0f, 1e-5f);
        EXPECT_NEAR(r.uvw.y, r.point.y / 2.0f, 1e-5f);
        // The sum of absolute values checks the size of the step, 0.5 / 2 = 0.25, without fixing
        // its sign.
        EXPECT_NEAR(std::fabs(r.d[0].x) + std::fabs(r.d[0].y), 0.25f, 1e-5f);
        EXPECT_NEAR(std::fabs(r.d[1].x) + std::fabs(r.d[1].y), 0.25f, 1e-5f);
        EXPECT_NEAR(std::fabs(r.d[0].x * r.d[1].x), 0.0f, 1e-6f); // x moves u, y moves v
        // The transform only shifts x by 5, so object space is the world point less that shift.
        EXPECT_NEAR(r.objectPoint.x, r.point.x - 5.0f, 1e-5f);
        EXPECT_NEAR(r.objectPoint.y, r.point.y, 1e-5f);
        EXPECT_EQ(r.objectId, 42);
        // A single motion sample has no pair to take a difference from, so the velocity is exactly
        // zero.
        EXPECT_EQ(r.velocity.x, 0.0f);
        td.releaseContext(ctx);
    }
}

TEST(CoreMesh, MovingMeshVelocityAndObjectSpaceAtTheRayTime) {
    CoreMeshData d = quad();
    // Two transforms over one position list: build repeats the positions for both samples.
    d.transforms = {translate(0, 0, 0), translate(10, 0, 0)};
    TraceScene scene;
    std::string error;
    auto mesh = CoreMesh::build(scene, d, error);
    ASSERT_TRUE(mesh) << error;
    ProbeMaterial probe;
    mesh->material = &probe;
    scene.commit();
    KovaRenderer renderer(scene);
    renderer.addCoreMesh(mesh.get());
    KovaThreadData td(0, 0);
    for (float time : {0.0f, 0.3f, 0.75f}) {
        KovaContext* ctx = td.acquireContext(false);
        ctx->init(&td, &renderer);
        // The ray follows the quad, so at each time it meets the same object point (1, 1). At time
        // 0.3 it starts at x = 4, and taking off the shift of 3 leaves 1.
        float x = 1.0f + 10.0f * time; // the quad's middle at that time
        ctx->setRay(Vector(x, 1, 5), Vector(0, 0, -1), 0.0f, 1e18f);
        // Has to be set before trace, because the object transform and the velocity are evaluated
        // at this time.
        ctx->shutterTime = time;
        probe.readings.clear();
        ctx->trace();
        ASSERT_EQ(probe.readings.size(), 1u) << time;
        // The samples are 10 units apart and n - 1 is 1, so the velocity is 10 at each of the
        // three times.
        EXPECT_NEAR(probe.readings[0].velocity.x, 10.0f, 1e-4f);
        EXPECT_NEAR(probe.readings[0].velocity.y, 0.0f, 1e-6f);
        EXPECT_NEAR(probe.readings[0].objectPoint.x, 1.0f, 1e-4f) << time;
        EXPECT_NEAR(probe.readings[0].uvw.x, 0.5f, 1e-4f) << time;
        td.releaseContext(ctx);
    }
}

TEST(CoreMesh, InterfacesByIdAndTheUVWGenerator) {
    CoreMeshData d = quad();
    TraceScene scene;
    std::string error;
    auto mesh = CoreMesh::build(scene, d, error);
    ASSERT_TRUE(mesh) << error;
    LambertMaterial grey(Color{0.5f, 0.5f, 0.5f});
    mesh->material = &grey;
    ShadeData* data = mesh->shadeData();
    EXPECT_EQ(data->getInterface(BSDFInterface::kId), static_cast<PluginInterface*>(&grey));
    auto* ids = data->getInterface(kDefaultShadeDataId);
    ASSERT_NE(ids, nullptr);
    EXPECT_STREQ(ids->getExtensionName(), "EXT_DEFAULT_SHADE_DATA");
    // The sub-interface names the shade data as its plugin through the owner pointer set in Data's
    // constructor.
    EXPECT_EQ(ids->getPlugin(), data);
    EXPECT_STREQ(data->getInterface(kMappedSurfaceId)->getExtensionName(), "EXT_MAPPED_SURFACE");
    EXPECT_STREQ(mesh->shadeInstance()->getInterface(kObjectShadeInstanceId)->getExtensionName(),
                 "EXT_OBJECT_SHADE_INSTANCE");
    EXPECT_STREQ(mesh->shadeInstance()->getInterface(kDefaultShadeInstanceId)->getExtensionName(),
                 "EXT_DEFAULT_SHADE_INSTANCE");
    // An id that neither Data nor its base class knows must give null.
    EXPECT_EQ(data->getInterface(12345), nullptr);
    // A hit at the quad's (1.5, 0.5): UVW (0.75, 0.25); the basis (2, 0, 0), (0, 2, 0), n
    // normalises to the identity, whose inverse is the identity.
    KovaContext ctx;
    ctx.hit.faceIndex = 0;
    ctx.hit.barycentrics[0] = 0.25f; // p = 0.25 v0 + 0.5 v1 + 0.25 v2
    ctx.hit.barycentrics[1] = 0.5f;
    ctx.hit.barycentrics[2] = 0.25f;
    // The edges run from corner 0 to corners 1 and 2. bases() uses them together with the UV
    // differences, so they must belong to face 0.
    ctx.hit.e1 = Vector(2, 0, 0);
    ctx.hit.e2 = Vector(2, 2, 0);
    ctx.hit.geometricNormal = Vector(0, 0, 1);
    UVWGenInterface* gen = mesh->uvwGen();
    EXPECT_STREQ(gen->getExtensionName(), "EXT_UVWGEN");
    Vector uvw;
    ASSERT_TRUE(gen->getUVW(ctx, uvw));
    EXPECT_FLOAT_EQ(uvw.x, 0.75f);
    EXPECT_FLOAT_EQ(uvw.y, 0.25f);
    TraceTransform t;
    ASSERT_TRUE(gen->getUVWTransform(ctx, t, 0));
    // Exact equality is possible because the axes have lengths 2, 2 and 1, and scaling them to 1
    // leaves no rounding error.
    EXPECT_EQ(t.m, Matrix::identity());
    Vector bases[3];
    data->getUVWBases(ctx, 1, bases, 0);
    // Unlike the generator's transform, the raw bases keep the scale: one unit of u covers 2 world
    // units.
    EXPECT_FLOAT_EQ(bases[0].x, 2.0f);
    EXPECT_FLOAT_EQ(bases[1].y, 2.0f);
    // A map whose corners share one UV has no basis: false.
    CoreMeshData flat = quad();
    // The channel still exists here, so the refusal comes from the zero UV determinant and not
    // from a missing channel.
    for (Vector& v : flat.uvw[0].second) {
        v = Vector(0.5f, 0.5f, 0);
    }
    auto degenerate = CoreMesh::build(scene, flat, error);
    ASSERT_TRUE(degenerate);
    EXPECT_FALSE(degenerate->uvwGen()->getUVWTransform(ctx, t, 0));
}

TEST(CoreMesh, BadDataIsRefusedWithTheReason) {
    struct Case {
        const char* what;
        // A plain function pointer is enough, since the lambdas below capture nothing.
        void (*spoil)(CoreMeshData&);
        const char* reason;
    };
    const Case cases[] = {
        {"channel 0", [](CoreMeshData& d) { d.uvw[0].first = 0; }, "UV channel outside 1..16"},
        {"channel 17", [](CoreMeshData& d) { d.uvw[0].first = 17; }, "UV channel outside 1..16"},
        {"short uvs", [](CoreMeshData& d) { d.uvw[0].second.pop_back(); },
         "UV count of channel 1 does not match the corners"},
        {"normals",
         [](CoreMeshData& d) {
             // One normal where two faces need 6.
             d.normals = {{0, 0, 1}};
         },
         "normal count does not match the corners"},
        {"material id",
         [](CoreMeshData& d) {
             // Two ids for two faces pass the count check, so the sign check is the one reached.
             d.faceMaterials = {0, -1};
         },
         "face material id below 0"},
        {"motion",
         [](CoreMeshData& d) {
             // A second sample with 1 vertex against 4 in the first.
             d.positions.push_back({{0, 0, 0}});
         },
         "motion samples with differing vertex counts"},
    };
    for (const Case& c : cases) {
        // Each case starts from a fresh valid quad, so just one rule is broken and the reason is
        // unambiguous.
        CoreMeshData d = quad();
        c.spoil(d);
        TraceScene scene;
        std::string error;
        EXPECT_FALSE(CoreMesh::build(scene, d, error)) << c.what;
        EXPECT_EQ(error, c.reason) << c.what;
    }
    CoreMeshData ok = quad();
    // Ids may have gaps and exceed the number of materials; shadeableFor takes them modulo that
    // number.
    ok.faceMaterials = {0, 3};
    EXPECT_EQ(validateCoreMesh(ok), "");
}

// An icosphere of radius 1 made by splitting each face in four, n times.
CoreMeshData icosphere(int n) {
    // The golden ratio: the corners (1, t, 0) and their permutations and signs form a regular
    // icosahedron, which norm then brings to radius 1.
    const float t = (1.0f + std::sqrt(5.0f)) / 2.0f;
    std::vector<Vector> v = {{-1, t, 0}, {1, t, 0}, {-1, -t, 0}, {1, -t, 0},
                             {0, -1, t}, {0, 1, t}, {0, -1, -t}, {0, 1, -t},
                             {t, 0, -1}, {t, 0, 1}, {-t, 0, -1}, {-t, 0, 1}};
    std::vector<TriangleIndices> f = {{{0, 11, 5}},  {{0, 5, 1}},  {{0, 1, 7}},  {{0, 7, 10}},
                                      {{0, 10, 11}}, {{1, 5, 9}},  {{5, 11, 4}}, {{11, 10, 2}},
                                      {{10, 7, 6}},  {{7, 1, 8}},  {{3, 9, 4}},  {{3, 4, 2}},
                                      {{3, 2, 6}},   {{3, 6, 8}},  {{3, 8, 9}},  {{4, 9, 5}},
                                      {{2, 4, 11}},  {{6, 2, 10}}, {{8, 6, 7}},  {{9, 8, 1}}};
    auto norm = [](Vector p) { return p * (1.0f / std::sqrt(dot(p, p))); };
    for (Vector& p : v) {
        p = norm(p);
    }
    for (int level = 0; level < n; ++level) {
        // Remembers the midpoint of each edge split at this level, so that the two faces at an
        // edge share one vertex. Separate copies would leave the mesh open in its indices.
        std::map<std::pair<uint32_t, uint32_t>, uint32_t> mid;
        auto middle = [&](uint32_t a, uint32_t b) {
            // Sorted, because the neighbouring face walks the same edge in the opposite direction.
            auto key = std::minmax(a, b);
            auto it = mid.find(key);
            if (it != mid.end()) {
                return it->second;
            }
            // Pushed out to radius 1. Without it the split faces would stay flat and the shape
            // would remain an icosahedron.
            v.push_back(norm((v[a] + v[b]) * 0.5f));
            return mid[key] = uint32_t(v.size() - 1);
        };
        std::vector<TriangleIndices> next;
        for (const auto& tri : f) {
            // a, b and c are the midpoints of edges 0-1, 1-2 and 2-0. The three corner triangles
            // and the middle one below keep the winding of the parent face.
            uint32_t a = middle(tri.v[0], tri.v[1]), b = middle(tri.v[1], tri.v[2]),
                     c = middle(tri.v[2], tri.v[0]);
            next.push_back({{tri.v[0], a, c}});
            next.push_back({{tri.v[1], b, a}});
            next.push_back({{tri.v[2], c, b}});
            next.push_back({{a, b, c}});
        }
        f = std::move(next);
    }
    CoreMeshData d;
    d.positions = {v};
    d.faces = f;
    return d;
}

TEST(CoreMesh, ClosedIcosphereLeavesNoGapInsideItsSilhouette) {
    TraceScene scene;
    std::string error;
    // Five levels make 20 * 4^5 = 20480 faces, so a great many shared edges lie across the image.
    auto mesh = CoreMesh::build(scene, icosphere(5), error);
    ASSERT_TRUE(mesh) << error;
    LambertMaterial grey(Color{0.5f, 0.5f, 0.5f});
    mesh->material = &grey;
    scene.commit();
    KovaRenderer renderer(scene);
    renderer.settings.gi = false;
    renderer.addCoreMesh(mesh.get());
    // Orthographic, 2.2 wide over 512 pixels, from outside the sphere.
    RenderCamera cam;
    const int n = 512;
    const double width = 2.2;
    ASSERT_TRUE(cam.setUp(false, {0, 0, 5}, {0, 0, 0}, {0, 1, 0}, 60, width, n, n, error));
    FrameBuffer fb(n, n);
    RenderJob(renderer, cam).run(fb, 1, 3);
    int inside = 0, gaps = 0;
    for (int y = 0; y < n; ++y) {
        for (int x = 0; x < n; ++x) {
            // The pixel's extent must lie within the inscribed polygon's silhouette (radius
            // cos of half the finest edge's angle > 0.9998): 0.995 keeps a wide margin.
            double px = (x + 0.5) / n * width - width / 2, py = (y + 0.5) / n * width - width / 2;
            // Adds a whole pixel width on each axis, more than the half that reaches the pixel's
            // corner, so the entire pixel is known to lie inside.
            double reach = std::hypot(std::fabs(px) + width / n, std::fabs(py) + width / n);
            if (reach < 0.995) {
                ++inside;
                // Any alpha below 1 means that some part of the pixel's samples went through the
                // closed surface.
                gaps += fb.pixel(x, y).a < 1.0f;
            }
        }
    }
    // The tested disc has a radius of about 230 pixels, or about 166,000 pixels, so this shows
    // that the gap count below rests on nearly the whole sphere and not on an empty loop.
    EXPECT_GT(inside, 150000);
    EXPECT_EQ(gaps, 0);
}

TEST(CoreMesh, MotionBlurCoverageOfAMovingQuad) {
    // A quad 5 wide in x moving 10 units over the shutter, seen by an orthographic camera one
    // unit per pixel: a point x is covered for the shutter time in [x / 10, (x + 5) / 10], so
    // the coverage summed over a row is the quad's width, 5 pixels' worth.
    CoreMeshData d;
    // Far taller than the four rows in view, so coverage changes only along x.
    d.positions = {{{-5, -20, 0}, {0, -20, 0}, {0, 20, 0}, {-5, 20, 0}}};
    d.faces = {{{0, 1, 2}}, {{0, 2, 3}}};
    d.transforms = {translate(0, 0, 0), translate(10, 0, 0)};
    TraceScene scene;
    std::string error;
    auto mesh = CoreMesh::build(scene, d, error);
    ASSERT_TRUE(mesh) << error;
    EmitterMaterial white(Color{1, 1, 1});
    // With an emitted colour of 1, red reads directly as the covered share of the pixel.
    mesh->material = &white;
    scene.commit();
    KovaRenderer renderer(scene);
    renderer.addCoreMesh(mesh.get());
    RenderCamera cam;
    // x from -8 to 16 over 24 pixels.
    ASSERT_TRUE(cam.setUp(false, {4, 0, 10}, {4, 0, 0}, {0, 1, 0}, 60, 24.0, 24, 4, error));
    FrameBuffer fb(24, 4);
    RenderJob(renderer, cam).run(fb, 64, 2);
    auto coverage = [](double x) { // analytic, at a point
        // The interval is cut to the shutter [0, 1]: x = 2 gives 0.2 to 0.7, so 0.5, while x = -3
        // gives 0 to 0.2, so 0.2.
        double lo = std::max(0.0, x / 10.0), hi = std::min(1.0, (x + 5.0) / 10.0);
        // A point the quad does not reach has hi below lo, such as 1 against 1.2 at x = 12, and
        // must count as 0.
        return std::max(0.0, hi - lo);
    };
    for (int y = 0; y < 4; ++y) {
        double sum = 0;
        for (int x = 0; x < 24; ++x) {
            double expected = 0;
            for (int k = 0; k < 100; ++k) { // the box filter over the pixel
                // The average of 100 evenly spaced points, needed because coverage is not constant
                // across a pixel on the ramps.
                expected += coverage(-8.0 + x + (k + 0.5) / 100.0) / 100.0;
            }
            double got = fb.pixel(x, y).r;
            EXPECT_NEAR(got, expected, 0.1) << x << "," << y;
            sum += got;
        }
        // The same bound of 0.1 is much stricter for the sum of 24 pixels than for one, so a
        // steady bias that each pixel passes would still show here.
        EXPECT_NEAR(sum, 5.0, 0.1) << y;
    }
}

} // namespace
