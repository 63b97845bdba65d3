// What GLSL shaders ask of the render: the camera view against a camera worked by hand, the
// sample generator, a light's evaluation through a recording sampler, the sequence data's two
// ray-shading operations, and the interfaces the renderer object and the hits answer.
#include "platform/kova/render/render_sequence.h"

#include "platform/kova/render/core_lights.h"
#include "platform/kova/render/core_mesh.h"
#include "platform/kova/render/frame_buffer.h"
#include "platform/kova/render/kova_context.h"
#include "platform/kova/render/render_job.h"
#include "platform/kova/render/renderer.h"
#include "platform/kova/render/sampler.h"
#include "platform/kova/render/test_bsdfs.h"
#include "platform/kova/render/testing/hit_filter_primitive.h"
#include "platform/kova/render/thread_data.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace KUtils;

// Exercises the render-side services on tiny scenes whose answers can be worked out by hand. Tests
// that need a renderer build a Renderer or LitPoint fixture, make geometry with square(), commit
// the scene, then register the mesh. They take contexts from the fixture's thread pool and give
// them back at the end, a child to its parent before the parent goes to the thread. Recording
// classes plug in as sampler, material or intersect callback and copy what they are handed, so the
// assertions can look at it after the call.
constexpr double kPi = 3.14159265358979323846;

// A square core mesh over [x0, x1] x [y0, y1] at height z, facing up, with channel-1 UVs equal
// to (x, y) when uv is set.
std::unique_ptr<CoreMesh> square(TraceScene& scene, float x0, float x1, float y0, float y1, float z,
                                 Shadeable* material, bool uv = false) {
    CoreMeshData data;
    // Corners run counter-clockwise seen from +z, which is what makes the square face up;
    // reversing them would flip the geometric normal.
    data.positions = {{{x0, y0, z}, {x1, y0, z}, {x1, y1, z}, {x0, y1, z}}};
    data.faces = {{{0, 1, 2}}, {{0, 2, 3}}};
    if (uv) {
        // One UV per face corner, not per vertex: six entries in the order of the faces above (0,
        // 1, 2, then 0, 2, 3), so the shared corners 0 and 2 appear twice.
        data.uvw.push_back(
            {1, {{x0, y0, 0}, {x1, y0, 0}, {x1, y1, 0}, {x0, y0, 0}, {x1, y1, 0}, {x0, y1, 0}}});
    }
    std::string error;
    auto mesh = CoreMesh::build(scene, std::move(data), error);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a mesh. A failed build is therefore reported here and null goes back
    // to the caller.
    EXPECT_TRUE(mesh) << error;
    if (mesh) {
        // A plain pointer: the caller keeps the material alive as long as the mesh is shaded. The
        // tests declare the material before the mesh, so it is destroyed after it.
        mesh->material = material;
    }
    return mesh;
}

TEST(CameraView, MatchesACameraWorkedByHand) {
    // Eye (1, 2, 3) looking along +y with z up: camera x is world x, y world z, z world y.
    RenderCamera camera;
    std::string error;
    ASSERT_TRUE(camera.setUp(true, {1, 2, 3}, {1, 12, 3}, {0, 0, 1}, 90.0, 10.0, 640, 480, error))
        << error;
    const DVector offset{10.0 + 1e-9, 0.0, 0.0}; // lost in single precision
    RenderRegion none;
    CameraView v = CameraView::from(camera.view(), offset, none, 7, 0.25);
    // Row 1 is world y, the viewing direction, so it reads (0, 0, 1) in camera space; row 2 is
    // world z, the camera's up. The determinant is -1, because x right, y up, z forward is a
    // left-handed frame.
    const float r1[3][3] = {{1, 0, 0}, {0, 0, 1}, {0, 1, 0}};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            EXPECT_NEAR(v.R1[i][j], r1[i][j], 1e-6) << i << "," << j;
            // The expected indices are swapped because the inverse of an orthonormal matrix is its
            // transpose.
            EXPECT_NEAR(v.R2[i][j], r1[j][i], 1e-6) << i << "," << j;
            float product = 0;
            for (int k = 0; k < 3; ++k) {
                product += v.R1[i][k] * v.R2[k][j];
            }
            EXPECT_NEAR(product, i == j ? 1.0f : 0.0f, 1e-6);
        }
    }
    // T1 is minus the eye taken through R1: 1 * (1, 0, 0) + 2 * (0, 0, 1) + 3 * (0, 1, 0) = (1, 3,
    // 2), hence (-1, -3, -2). T2 is the eye itself.
    const Vector t1(-1, -3, -2), t2(1, 2, 3);
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(v.T1[k], t1[k], 1e-6);
        EXPECT_NEAR(v.T2[k], t2[k], 1e-6);
        // T2 = -T1 . R2: the two transforms are inverse.
        float back = v.T2[k];
        for (int i = 0; i < 3; ++i) {
            back += v.T1[i] * v.R2[i][k];
        }
        EXPECT_NEAR(back, 0.0f, 1e-6);
    }
    // A world point maps to camera space as p . R1 + T1.
    const Vector p(4, 7, 5);
    // Worked through: 4 * (1, 0, 0) + 7 * (0, 0, 1) + 5 * (0, 1, 0) = (4, 5, 7), and adding T1
    // gives (3, 2, 5). The point is 3 right of, 2 above and 5 in front of the eye.
    Vector c = v.T1;
    for (int i = 0; i < 3; ++i) {
        c = c + v.R1[i] * p[i];
    }
    EXPECT_NEAR(c.x, 3, 1e-5);
    EXPECT_NEAR(c.y, 2, 1e-5);
    EXPECT_NEAR(c.z, 5, 1e-5);
    // Compared exactly on purpose. Floats near 10 are about 1e-6 apart, so a pass through float
    // anywhere on the way would round this to 10.
    EXPECT_EQ(v.O.x, 10.0 + 1e-9);
    EXPECT_EQ(v.W, 640);
    EXPECT_EQ(v.H, 480);
    EXPECT_EQ(v.projection, 0);
    EXPECT_EQ(v.frameInt, 7);
    EXPECT_EQ(v.frameTime, 0.25);
    EXPECT_EQ(v.secondSize[0], 640);
    EXPECT_EQ(v.secondSize[1], 480);
    EXPECT_EQ(v.aspectNumerator, 1.0f);
    EXPECT_EQ(v.aspectDenominator, 1.0f);
}

TEST(CameraView, RegionGivesMarginsAndTheSecondSize) {
    // The view is filled in directly, without a RenderCamera, since only size, pixel aspect and
    // projection matter here.
    RenderView view;
    view.width = 640;
    view.height = 480;
    view.pixelAspect = 1.5;
    view.projection = 1;
    RenderRegion region{true, 10, 30, 20, 40}; // left, top, right, bottom
    CameraView v = CameraView::from(view, DVector(), region, 0, 0.0);
    EXPECT_EQ(v.margins[0], 10);
    // The region lists left, top, right, bottom but margins lists left, right, top, bottom, so the
    // 20 moves from third place to second. Four different values make a mix-up show.
    EXPECT_EQ(v.margins[1], 20);
    EXPECT_EQ(v.margins[2], 30);
    EXPECT_EQ(v.margins[3], 40);
    EXPECT_EQ(v.marginsFloat[1], 20.0f);
    // 640 - 10 - 20 = 610 across and 480 - 30 - 40 = 410 down; the resolution below stays that of
    // the whole picture.
    EXPECT_EQ(v.secondSize[0], 610);
    EXPECT_EQ(v.secondSize[1], 410);
    EXPECT_EQ(v.resolution[0], 640);
    EXPECT_EQ(v.projection, 1);
    // A pixel aspect of 1.5 comes out as the whole-number fraction 3 / 2, not as 1.5 / 1.
    EXPECT_EQ(v.aspectNumerator, 3.0f);
    EXPECT_EQ(v.aspectDenominator, 2.0f);
}

// Member order matters: the renderer is built on the scene, so the scene must come first, and
// destruction in reverse order takes the thread data and renderer down before it.
struct Renderer {
    TraceScene scene;
    KovaRenderer renderer{scene};
    KovaThreadData thread{0, 0};
    // Takes a context from the pool and binds it to this thread and renderer. Renderer fields that
    // init copies into the context must be set before this call, and the caller hands the context
    // back with thread.releaseContext.
    KovaContext* context() {
        KovaContext* ctx = thread.acquireContext(false);
        ctx->init(&thread, &renderer);
        return ctx;
    }
};

TEST(SampleGenerator, StateFromThePairPixelAndSeed) {
    Renderer r;
    // The generator holds a reference to its seed, and init writes the value of that moment into
    // word 7, so the seed has to be set before init.
    r.renderer.settings.seed = 1234;
    KovaContext* ctx = r.context();
    ctx->superSamples[0] = 16;
    ctx->superSamples[1] = 5;
    ctx->sampleExtra[0] = 7;
    ctx->sampleExtra[1] = 9;
    uint32_t state[8];
    // Filled with junk so that any word init failed to write would show up in the comparison.
    std::memset(state, 0xab, sizeof state);
    SampleGenerator& gen = r.renderer.sampleGenerator();
    // Only the pair is passed, yet init also reads the two words after it for the pixel. This
    // relies on sampleExtra lying directly behind superSamples in the context.
    gen.init(ctx->superSamples, 2, state);
    // The index 5 appears twice, as sample index and as super-sample index, while the sample count
    // 16 is not stored at all.
    const uint32_t expected[8] = {0, 5, 7, 9, 1, 5, 0, 1234};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(state[i], expected[i]) << "word " << i;
    }
    const float v0 = gen.value(state, 0), v1 = gen.value(state, 1), v2 = gen.value(state, 2);
    EXPECT_NE(v0, v1);
    EXPECT_NE(v1, v2);
    EXPECT_NE(v0, v2);
    // Ties the state to the sampler's own arguments: pixel 7, 9, sample 5, depth 0, dimension 0
    // and the seed.
    EXPECT_FLOAT_EQ(v0, DMCSampler::value(7, 9, 5, 0, 0, 1234));
    // Another sample index: other values.
    uint32_t other[8];
    ctx->superSamples[1] = 6;
    gen.init(ctx->superSamples, 2, other);
    EXPECT_NE(gen.value(other, 0), v0);
    // A caller's base and sample: the values of dimension base 16 and sample k.
    for (uint32_t k : {0u, 3u, 11u}) {
        uint32_t moved[8], plain[8];
        std::memcpy(moved, state, sizeof moved);
        // The base moves by whole steps: with step 1 this is 16, so asking for dimension d reads
        // 16 + d, the same dimension the untouched state reaches when asked for 16 + d directly.
        moved[0] = moved[4] * 16;
        moved[1] = k;
        ctx->superSamples[1] = int(k);
        gen.init(ctx->superSamples, 2, plain);
        for (int d = 0; d < 3; ++d) {
            // The moved state still has 5 in word 5 while the plain one has k, so exact equality
            // also shows that the super-sample index does not enter the value.
            EXPECT_EQ(gen.value(moved, d), gen.value(plain, 16 + d)) << k << " " << d;
        }
    }
    r.thread.releaseContext(ctx);
}

TEST(SampleGenerator, AnyStateAndDimensionGiveAUnitValue) {
    Renderer r;
    SampleGenerator& gen = r.renderer.sampleGenerator();
    // Extreme bases are paired below with negative and extreme dimensions, so word 0 plus dim runs
    // past the ends of the range; in unsigned arithmetic 0xffffffff + 1 is 0.
    const uint32_t states[3][8] = {
        {0xffffffffu, 0xffffffffu, 0x80000000u, 0x7fffffffu, 0, 0, 0, 0xffffffffu},
        {1u << 31, 12345, 1, 2, 3, 4, 5, 6},
        {0, 0, 0, 0, 0, 0, 0, 0}};
    // No pair: index and pixel 0, the rest as init gives them.
    uint32_t fromNothing[8];
    gen.init(nullptr, 0, fromNothing);
    EXPECT_EQ(fromNothing[1], 0u);
    EXPECT_EQ(fromNothing[2], 0u);
    EXPECT_EQ(fromNothing[4], 1u);
    for (const auto& s : states) {
        for (int d : {0, 63, 64, (1 << 20) + 1, INT_MAX, -1, INT_MIN}) {
            const float v = gen.value(s, d);
            EXPECT_GE(v, 0.0f) << d;
            // The strict bound is the delicate one: 0xffffffff divided by 2^32 rounds to exactly 1
            // in single precision.
            EXPECT_LT(v, 1.0f) << d;
        }
    }
}

// Records every eval the light step makes and answers the light colour.
class RecordingSampler final : public BRDFSampler {
public:
    // Holds copies, because eval receives the direction and colours by reference and they belong
    // to the caller.
    struct Call {
        Vector dir;
        Color colour, unshadowed;
        float prob;
        int flags;
    };
    // Returns the light colour with no material factor and leaves both colour references
    // unchanged, so what evaluate accumulates can be compared directly with the light's own
    // contribution.
    Color eval(const KovaContext&, const Vector& dir, Color& lightColor, Color& unshadowed,
               float prob, int flags) override {
        calls.push_back({dir, lightColor, unshadowed, prob, flags});
        return lightColor;
    }
    std::vector<Call> calls;
};

// Adds a light integrator and hooks it into the renderer. The base is complete before the
// constructor body runs, so the renderer already exists when the pointer is set.
struct LitPoint : Renderer {
    CoreLightIntegrator lights;
    LitPoint() { renderer.lightIntegrator = &lights; }
    // Sets up a hit by hand instead of tracing one: a point on an upward-facing surface seen from
    // straight above, with all three normals equal. It is released like any other context.
    KovaContext* at(Vector p) {
        KovaContext* ctx = context();
        ctx->hasHit = true;
        ctx->hitPoint = p;
        ctx->shadingNormal = ctx->geomNormal = ctx->baseNormal = Vector(0, 0, 1);
        ctx->rayDir = Vector(0, 0, -1);
        return ctx;
    }
};

TEST(LightManager, EvaluateCallsTheSamplerOncePerLightSample) {
    LitPoint t;
    LambertMaterial grey(Color{0.5f, 0.5f, 0.5f});
    // A blocker between (3, 0, 0) and the light at (0, 0, 2) (the ray crosses z = 1 at x = 1.5);
    // nothing over the origin.
    auto blocker = square(t.scene, 1.0f, 2.5f, -1.0f, 1.0f, 1.0f, &grey);
    ASSERT_TRUE(t.scene.commit());
    t.renderer.addCoreMesh(blocker.get());
    const Color intensity{4, 8, 12};
    t.lights.add(std::make_unique<PointLight>(Vector(0, 0, 2), intensity));
    ASSERT_EQ(t.renderer.lightManager(), &t.lights);
    ASSERT_EQ(t.lights.count(), 1);
    const double k = 1.0 / (kPi * 4.0); // 1 / (pi r^2), r = 2
    {
        KovaContext* ctx = t.at(Vector(0, 0, 0));
        RecordingSampler rec;
        Color out{9, 9, 9}; // replaced, not added to
        t.lights.evaluate(*t.lights.get(0), out, *ctx, rec, 0, 1.0f);
        ASSERT_EQ(rec.calls.size(), 1u);
        const RecordingSampler::Call& c = rec.calls[0];
        // The direction handed to the sampler points from the surface towards the light and has
        // unit length.
        EXPECT_NEAR(c.dir.z, 1.0, 1e-6);
        EXPECT_NEAR(c.colour.g, 8 * k, 1e-6);
        EXPECT_NEAR(c.unshadowed.b, 12 * k, 1e-6);
        // A point light has no finite density over directions and passes 1e18 here; the rectangle
        // light in the next test stays below that.
        EXPECT_EQ(c.prob, 1e18f);
        EXPECT_EQ(c.flags, 3);
        EXPECT_NEAR(out.r, 4 * k, 1e-6);
        t.thread.releaseContext(ctx);
    }
    {
        // From (3, 0, 0) the light is behind the blocker: no colour, the unshadowed one kept.
        KovaContext* ctx = t.at(Vector(3, 0, 0));
        RecordingSampler rec;
        Color out;
        t.lights.evaluate(*t.lights.get(0), out, *ctx, rec, 0, 1.0f);
        ASSERT_EQ(rec.calls.size(), 1u);
        // Squared distance from (3, 0, 0) to (0, 0, 2) is 13, so the unshadowed red is 4 / (13
        // pi), about 0.098. There is no cosine in it, though the light stands at a slant: that
        // factor is not part of the light's colour.
        const double r2 = 9.0 + 4.0;
        EXPECT_EQ(rec.calls[0].colour.r, 0.0f);
        EXPECT_NEAR(rec.calls[0].unshadowed.r, 4.0 / (kPi * r2), 1e-6);
        EXPECT_EQ(out.r, 0.0f);
        t.thread.releaseContext(ctx);
    }
}

TEST(LightManager, RectLightOfThreeSubdivisionsGivesNineCalls) {
    LitPoint t;
    ASSERT_TRUE(t.scene.commit());
    // The two edge vectors have the cross product (0, 0, -1), pointing down towards the shaded
    // point.
    auto rect = std::make_unique<RectLight>(Vector(0, 0, 2), Vector(1, 0, 0), Vector(0, -1, 0),
                                            Color{1, 1, 1});
    rect->subdivs = 3;
    // Ownership passes to the integrator and rect is null from here on, which is why subdivs is
    // set first. Three subdivisions mean a 3 x 3 set of samples, hence nine calls.
    t.lights.add(std::move(rect));
    KovaContext* ctx = t.at(Vector(0, 0, 0));
    RecordingSampler rec;
    Color out;
    t.lights.evaluate(*t.lights.get(0), out, *ctx, rec, 0, 1.0f);
    ASSERT_EQ(rec.calls.size(), 9u);
    double mean = 0;
    for (const auto& c : rec.calls) {
        // The result is the average of the nine answers, not their sum. The recorder returns each
        // light colour as it is, so the mean of the recorded colours must equal out.
        mean += c.colour.g / 9.0;
        EXPECT_GT(c.dir.z, 0.0f);
        EXPECT_LT(c.prob, 1e18f);
    }
    EXPECT_NEAR(out.g, mean, 1e-6);
    t.thread.releaseContext(ctx);
}

TEST(RenderSequenceData, ShadeMaterialAndTraceChild) {
    LitPoint t;
    LambertMaterial grey(Color{0.5f, 0.5f, 0.5f});
    auto plane = square(t.scene, -5, 5, -5, 5, 0, &grey);
    ASSERT_TRUE(t.scene.commit());
    t.renderer.addCoreMesh(plane.get());
    // With indirect light off, the traced colour of the plane is the direct light alone and can be
    // compared with shade.
    t.renderer.settings.gi = false;
    t.renderer.environment = Color{0.1f, 0.2f, 0.3f};
    t.lights.add(std::make_unique<PointLight>(Vector(0, 0, 2), Color{4, 4, 4}));
    RenderSequenceData sequence(t.renderer, CameraView());
    // Lambert radiance under the light straight above: rho I / (pi r^2).
    const double shade = 0.5 * 4.0 / (kPi * 4.0);
    struct Case {
        Vector dir;
        double material; // operation 10's result
        Color traced;    // operation 14's
    };
    // Straight down hits the plane right under the light; straight up hits nothing. The miss is
    // where the two operations part: black from the material shading, the environment from the
    // full trace.
    const Case cases[] = {
        {Vector(0, 0, -1), shade, Color{float(shade), float(shade), float(shade)}},
        {Vector(0, 0, 1), 0.0, Color{0.1f, 0.2f, 0.3f}}};
    for (const Case& c : cases) {
        // The parent's hit point is the origin of the child's ray, so both rays start at height 5,
        // above the light.
        KovaContext* parent = t.at(Vector(0, 0, 5));
        KovaContext* child = parent->newSpawnContext(1, Color{1, 1, 1}, kRaySpawned, c.dir, -1);
        ASSERT_NE(child, nullptr);
        sequence.shadeMaterial(*child);
        EXPECT_NEAR(child->resultColor.r, c.material, 1e-5) << c.dir.z;
        EXPECT_NEAR(child->resultColor.b, c.material, 1e-5) << c.dir.z;
        // The same child is used for both operations, which works because they leave their results
        // in different fields, resultColor and tracedColor.
        sequence.traceChild(*child);
        EXPECT_NEAR(child->tracedColor.r, c.traced.r, 1e-5) << c.dir.z;
        EXPECT_NEAR(child->tracedColor.b, c.traced.b, 1e-5) << c.dir.z;
        EXPECT_EQ(child->environment(c.dir), t.renderer.environment);
        parent->releaseContext(child);
        t.thread.releaseContext(parent);
    }
}

TEST(RenderSequenceData, ContextsOfTheFrameReachItAndChildrenCopyTheSampleBlock) {
    Renderer r;
    RenderSequenceData sequence(r.renderer, CameraView());
    // Set before the context is made, since the context picks up the pointer from the renderer
    // when it is initialised.
    r.renderer.renderSequence = &sequence;
    KovaContext* ctx = r.context();
    EXPECT_EQ(ctx->renderSequence, &sequence);
    EXPECT_EQ(ctx->renderSequence->getRenderer(), &r.renderer);
    // Written before the spawn: the child gets a copy of the sample block at that moment.
    ctx->superSamples[0] = 4;
    ctx->superSamples[1] = 3;
    ctx->sampleExtra[5] = 99;
    KovaContext* child = ctx->newSpawnContext(1, Color{1, 1, 1}, kRaySpawned, Vector(0, 0, 1), -1);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->renderSequence, &sequence);
    EXPECT_EQ(child->superSamples[0], 4);
    EXPECT_EQ(child->superSamples[1], 3);
    EXPECT_EQ(child->sampleExtra[5], 99u);
    EXPECT_EQ(child->secondRayColor, (Color{1, 1, 1}));
    ctx->releaseContext(child);
    r.thread.releaseContext(ctx);
    // The sequence was declared after the renderer and dies first, so the pointer is cleared
    // rather than left dangling.
    r.renderer.renderSequence = nullptr;
}

// Shades white and records what each camera sample's context carries.
class SampleRecorder final : public Shadeable {
public:
    // Appends without a lock, so calls must not overlap, and the order of the entries is the order
    // in which samples were shaded.
    void shade(KovaContext& ctx) override {
        ctx.resultColor = Color{1, 1, 1};
        seen.push_back({ctx.pixel[0], ctx.pixel[1], ctx.superSamples[0], ctx.superSamples[1],
                        int(ctx.sampleExtra[0]), int(ctx.sampleExtra[1]),
                        ctx.renderSequence != nullptr && ctx.renderSequence == sequenceSeen(ctx)});
    }
    // The renderer's current sequence, or null without a renderer. The recorded flag is true only
    // when the context's pointer is set and equal to this one.
    static const RenderSequenceData* sequenceSeen(const KovaContext& ctx) {
        return ctx.renderer ? ctx.renderer->renderSequence : nullptr;
    }
    struct Seen {
        int x, y, count, index, extraX, extraY;
        bool sequence;
    };
    std::vector<Seen> seen;
};

TEST(RenderJob, RegionAndTheSampleBlockOfCameraSamples) {
    Renderer r;
    SampleRecorder recorder;
    // From height 10 a 60 degree view reaches about 5.8 to each side (10 * tan 30), so a plane
    // reaching 100 each way catches every camera ray.
    auto plane = square(r.scene, -100, 100, -100, 100, 0, &recorder);
    ASSERT_TRUE(r.scene.commit());
    r.renderer.addCoreMesh(plane.get());
    RenderCamera camera;
    std::string error;
    ASSERT_TRUE(camera.setUp(true, {0, 0, 10}, {0, 0, 0}, {0, 1, 0}, 60.0, 1.0, 5, 4, error));
    // Columns from 1 to 5 - 1 - 1 = 3 and rows from 1 to 4 - 1 - 2 = 1 are left to render.
    r.renderer.region = {true, 1, 1, 1, 2}; // columns 1 .. 3, row 1
    FrameBuffer frame(5, 4);
    RenderJob(r.renderer, camera).run(frame, 2, 1);
    // The job makes the sequence for its run and takes it away again; the recorder's flag shows
    // that it was there in between.
    EXPECT_EQ(r.renderer.renderSequence, nullptr);
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 5; ++x) {
            const bool inside = x >= 1 && x <= 3 && y == 1;
            EXPECT_EQ(frame.pixel(x, y).r, inside ? 1.0f : 0.0f) << x << "," << y;
        }
    }
    ASSERT_EQ(recorder.seen.size(), 6u); // three pixels, two samples each
    for (size_t i = 0; i < recorder.seen.size(); ++i) {
        const SampleRecorder::Seen& s = recorder.seen[i];
        EXPECT_EQ(s.count, 2);
        // Holds because the two samples of a pixel are shaded one after the other, so even entries
        // are sample 0 and odd ones sample 1.
        EXPECT_EQ(s.index, int(i % 2));
        EXPECT_EQ(s.extraX, s.x);
        EXPECT_EQ(s.extraY, s.y);
        EXPECT_TRUE(s.sequence);
    }
}

TEST(RendererObject, InterfacesByID) {
    Renderer r;
    // The metres scale only when the render sets one; the double in the second 8 bytes.
    EXPECT_EQ(r.renderer.getInterfaceByID(2007041201), nullptr);
    r.renderer.metersScale = MetersScaleRecord{0, 0.0254};
    const void* scale = r.renderer.getInterfaceByID(2007041201);
    ASSERT_NE(scale, nullptr);
    double metres = 0;
    // Read as raw bytes at offset 8, the way a caller that knows only the record's layout would.
    // The field order in MetersScaleRecord therefore must not change.
    std::memcpy(&metres, static_cast<const unsigned char*>(scale) + 8, sizeof metres);
    EXPECT_EQ(metres, 0.0254);

    // The GLSL extender: none by default, then what the render registers.
    auto* extender =
        static_cast<SequenceDataGlslExtender*>(r.renderer.getInterfaceByID(2012112601));
    ASSERT_NE(extender, nullptr);
    EXPECT_EQ(extender->countFunctions(), 0);
    VmNativeFunctionInfo_t info{"extra", "float extra(float)", nullptr, nullptr};
    // Only the pointer is stored, as the address check below shows. The extender fetched earlier
    // sees the new entry without being asked for again.
    r.renderer.glslExtender.add(&info);
    EXPECT_EQ(extender->countFunctions(), 1);
    EXPECT_EQ(extender->getFunctions()[0], &info);

    // The camera description (0x7839ecd5) of a 60 degree camera.
    RenderCamera camera;
    std::string error;
    ASSERT_TRUE(camera.setUp(true, {0, 0, 0}, {0, 1, 0}, {0, 0, 1}, 60.0, 1.0, 64, 48, error));
    r.renderer.view = camera.view();
    EXPECT_EQ(2017062101, 0x7839ecd5);
    auto* description =
        static_cast<CameraDescriptionInterface*>(r.renderer.getInterfaceByID(0x7839ecd5));
    ASSERT_NE(description, nullptr);
    unsigned char record[224];
    std::memset(record, 0xcd, sizeof record);
    CameraDescription filled;
    description->describeCamera(filled, 0.0);
    std::memcpy(record, &filled, sizeof record);
    // Reads word i as a float from byte 4 * i; memcpy avoids alignment and aliasing trouble.
    auto word = [&](int i) {
        float f;
        std::memcpy(&f, record + 4 * i, 4);
        return f;
    };
    int32_t flag;
    // Word 35 is an integer flag, so it is read as one instead of through word().
    std::memcpy(&flag, record + 4 * 35, 4);
    const double fov = 60.0 * kPi / 180.0;
    // Half the film width over the tangent of half the angle: 18 / tan 30 degrees is about 31.18.
    EXPECT_NEAR(word(0), 18.0 / std::tan(fov / 2), 1e-4);
    EXPECT_EQ(word(3), 36.0f);
    EXPECT_EQ(word(25), 0.0f);
    EXPECT_EQ(word(26), 0.0f);
    EXPECT_NE(flag, 0);
    EXPECT_NEAR(word(36), fov, 1e-6);
    EXPECT_EQ(r.renderer.getInterfaceByID(12345), nullptr);
}

TEST(HitInterfaces, CoreMeshAnswersTheHitsTextureCoordinates) {
    Renderer r;
    auto quad = square(r.scene, 0, 1, 0, 1, 0, nullptr, true);
    ASSERT_TRUE(r.scene.commit());
    r.renderer.addCoreMesh(quad.get());
    // The points fall in different triangles, as the square is split along y = x: (0.25, 0.75)
    // lies in the second face and (0.8, 0.1) in the first.
    for (const auto& [x, y] : {std::pair{0.25f, 0.75f}, std::pair{0.8f, 0.1f}}) {
        KovaContext* ctx = r.context();
        ctx->setRay(Vector(x, y, 1), Vector(0, 0, -1), 0.0f, 1e18f);
        ctx->rayFlags = kRayCamera;
        ctx->trace();
        ASSERT_TRUE(ctx->hasHit);
        ASSERT_NE(ctx->shadeData, nullptr);
        // 2004353040 is the mapped surface; its operation 6 with channel -1 gives channel 1.
        ASSERT_EQ(kMappedSurfaceId, 2004353040);
        auto* surface = static_cast<MappedSurface*>(ctx->shadeData->getInterface(2004353040));
        ASSERT_NE(surface, nullptr);
        const Vector uv = surface->getUVW(*ctx, -1);
        // The UVs were made equal to x and y, so the interpolated coordinate must be the ray's own
        // position.
        EXPECT_NEAR(uv.x, x, 1e-5);
        EXPECT_NEAR(uv.y, y, 1e-5);
        // The mesh carries only channel 1; asking for another gives a zero vector rather than an
        // error.
        EXPECT_EQ(surface->getUVW(*ctx, 2), Vector());
        // No clippers in the core, and no chain on its meshes.
        int out = 5;
        EXPECT_EQ(isHitClipperShadeable(*ctx, ctx->hit, 1, out), 1);
        EXPECT_EQ(out, 0);
        EXPECT_EQ(ctx->shadeData->getInterface(HitInterfaceChain::kId), nullptr);
        r.thread.releaseContext(ctx);
    }
}

// A per-hit callback as the intersect native makes it: a candidate whose hit object's filter
// answers a drop is dropped and the search goes on.
class DroppingCallback final : public IntersectCallback {
public:
    // A result of 0 marks the end of the search and carries no candidate. Otherwise the return
    // value decides: true keeps the candidate, false drops it and lets the search continue.
    bool onHit(RaycastQuery& q, int result) override {
        if (!result) {
            ++ends;
            return false;
        }
        ShadeData* data = q.hitPrimitive ? q.hitPrimitive->getShadeData() : nullptr;
        // The filter is reached in two steps, shade data to chain to filter, and any of them may
        // be null. A candidate without a filter is kept.
        auto* chain =
            data ? static_cast<HitInterfaceChain*>(data->getInterface(HitInterfaceChain::kId))
                 : nullptr;
        auto* filter = chain ? static_cast<HitCandidateFilter*>(
                                   chain->getChainedInterface(HitCandidateFilter::kId))
                             : nullptr;
        if (filter && filter->dropCandidate(q)) {
            ++dropped;
            return false;
        }
        return true;
    }
    int dropped = 0;
    int ends = 0;
};

TEST(HitInterfaces, TestPrimitiveDropReachesTheCallback) {
    Renderer r;
    KUtils::testing::FilteredSquare near(-1, 1, -1, 1, 1, true), far(-1, 1, -1, 1, 2, false);
    ASSERT_TRUE(r.scene.addPrimitive(&near));
    ASSERT_TRUE(r.scene.addPrimitive(&far));
    ASSERT_TRUE(r.scene.commit());
    RaycastQuery q;
    q.setRay(Vector(0, 0, 0), Vector(0, 0, 1), 0.0f, 1e18f);
    DroppingCallback cb;
    // The square at distance 1 is dropped by its filter and the one at distance 2 is kept, so the
    // query ends on the farther square.
    EXPECT_EQ(r.renderer.intersect(q, 0, &cb, 0, 1), 1);
    EXPECT_EQ(cb.dropped, 1);
    EXPECT_EQ(near.asked(), 1);
    EXPECT_EQ(q.hitPrimitive, &far);
    EXPECT_NEAR(q.hitDistance, 2.0f, 1e-5);
    // Only the dropping square in the way: nothing kept, the end reported once.
    RaycastQuery short_;
    // The ray ends at 1.5, between the squares, so the one at distance 2 is out of reach.
    short_.setRay(Vector(0, 0, 0), Vector(0, 0, 1), 0.0f, 1.5f);
    DroppingCallback none;
    EXPECT_EQ(r.renderer.intersect(short_, 0, &none, 0, 1), 0);
    EXPECT_EQ(none.dropped, 1);
    EXPECT_EQ(none.ends, 1);
    // The scene holds plain pointers to squares declared after it, so they are taken out before
    // they are destroyed.
    r.scene.removePrimitive(&near);
    r.scene.removePrimitive(&far);
}

} // namespace
