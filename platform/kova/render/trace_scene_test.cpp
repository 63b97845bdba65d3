/*
 * Traces rays through small scenes whose answers are known, either from a brute-force search over
 * the same objects or from geometry placed by hand. A test adds primitives, meshes and instances,
 * commits the scene and then sends queries; intersect writes the hit into the query itself, and
 * fillHitRecord turns that query into a full record. The scene is handed plain pointers to objects
 * the test owns, so these have to stay alive while rays are traced. Small primitives and callbacks
 * defined beside the tests misbehave on purpose or record what they were given. The last tests
 * cover ray serials, box arithmetic and the registry that builds and releases generators' children
 * around each frame.
 */
#include "platform/kova/render/geometry_registry.h"
#include "platform/kova/render/testing/lines_sink.h"
#include "platform/kova/render/testing/test_primitives.h"
#include "platform/kova/render/trace_scene.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <set>
#include <vector>

namespace {

using namespace KUtils;
using namespace KUtils::testing;

// Moller-Trumbore in double: the distance in (lo, hi), or -1.
double triangleHit(const Ray& r, const Vector& a, const Vector& b, const Vector& c, double lo,
                   double hi) {
    // The two edges leave a, so u below is the weight of b and v the weight of c. The float
    // coordinates are widened on assignment, and the later products run in double, which makes
    // this a finer reference than the float hit distances it is compared with.
    double e1[3] = {b.x - a.x, b.y - a.y, b.z - a.z};
    double e2[3] = {c.x - a.x, c.y - a.y, c.z - a.z};
    double p[3] = {r.d[1] * e2[2] - r.d[2] * e2[1], r.d[2] * e2[0] - r.d[0] * e2[2],
                   r.d[0] * e2[1] - r.d[1] * e2[0]};
    double det = e1[0] * p[0] + e1[1] * p[1] + e1[2] * p[2];
    // A determinant near zero means the ray runs parallel to the triangle's plane or the triangle
    // has no area; dividing by it would give meaningless u, v and t. The cutoff is absolute, so it
    // also depends on the lengths of the edges and of the direction.
    if (std::fabs(det) < 1e-14) {
        return -1;
    }
    double s[3] = {r.o[0] - a.x, r.o[1] - a.y, r.o[2] - a.z};
    double u = (s[0] * p[0] + s[1] * p[1] + s[2] * p[2]) / det;
    double q[3] = {s[1] * e1[2] - s[2] * e1[1], s[2] * e1[0] - s[0] * e1[2],
                   s[0] * e1[1] - s[1] * e1[0]};
    double v = (r.d[0] * q[0] + r.d[1] * q[1] + r.d[2] * q[2]) / det;
    double t = (e2[0] * q[0] + e2[1] * q[1] + e2[2] * q[2]) / det;
    // Both ends of the window are open: t equal to lo or hi is a miss. Writing the range test as a
    // negated conjunction also rejects a NaN t, for which both comparisons are false.
    if (u < 0 || v < 0 || u + v > 1 || !(t > lo && t < hi)) {
        return -1;
    }
    return t;
}

// Holds shapes and loose triangles together with the linear search that serves as the reference
// answer. The shapes are owned here while the scene under test gets their addresses, so this
// object must outlive the queries. The values drawn for one seed may differ between compilers and
// standard libraries; that does no harm, because the reference is worked out from the same
// objects.
struct RandomScene {
    std::vector<std::unique_ptr<ShapePrimitive>> shapes;
    std::vector<Vector> vertices;
    std::vector<TriangleIndices> triangles;

    RandomScene(unsigned seed, int shapeCount, int triangleCount) {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> pos(-10.0f, 10.0f), size(0.05f, 0.6f),
            edge(-1.5f, 1.5f);
        for (int i = 0; i < shapeCount; ++i) {
            // The id equals the index in shapes, which lets a hit be compared by number.
            // Alternating the last argument mixes both kinds of shape in one scene.
            shapes.push_back(std::make_unique<ShapePrimitive>(
                i, Vector(pos(rng), pos(rng), pos(rng)), size(rng), i % 2 == 0));
        }
        for (int i = 0; i < triangleCount; ++i) {
            Vector c(pos(rng), pos(rng), pos(rng));
            for (int k = 0; k < 3; ++k) {
                vertices.push_back(c + Vector(edge(rng), edge(rng), edge(rng)));
            }
            // Triangles share no vertices: triangle 2 uses 6, 7 and 8. The index arithmetic relies
            // on exactly three vertices having been pushed per triangle.
            triangles.push_back({{uint32_t(3 * i), uint32_t(3 * i + 1), uint32_t(3 * i + 2)}});
        }
    }
    // The nearest hit in (lo, hi): distance, and the shape id or -(face + 1) for a triangle.
    std::pair<double, int> brute(const Ray& r, double lo, double hi) const {
        // Best doubles as the upper end of the window for the tests that follow, so a later object
        // has to be nearer to replace the current one. Found is tracked separately because who is
        // 0 both for shape 0 and for no hit at all.
        double best = hi;
        int who = 0;
        bool found = false;
        for (const auto& s : shapes) {
            double t = s->reference(r, lo, best);
            if (t >= 0) {
                best = t;
                who = s->id();
                found = true;
            }
        }
        for (size_t f = 0; f < triangles.size(); ++f) {
            const TriangleIndices& tri = triangles[f];
            double t = triangleHit(r, vertices[tri.v[0]], vertices[tri.v[1]], vertices[tri.v[2]],
                                   lo, best);
            if (t >= 0) {
                best = t;
                // Faces are mapped to negative numbers so they cannot collide with shape ids,
                // which start at 0: face 0 becomes -1 and face 4 becomes -5.
                who = -int(f) - 1;
                found = true;
            }
        }
        // A miss returns the pair (-1, 0), and that 0 is also a valid shape id, so callers have to
        // look at the distance first.
        return found ? std::make_pair(best, who) : std::make_pair(-1.0, 0);
    }
};

// Draws a ray whose origin may lie outside the region that holds the object centres, 12 against 10
// on each axis, so rays start both among the objects and beyond them. The window starts between 0
// and 3 and is 1 to 40 long, which exercises hits cut off at either end.
RaycastQuery randomQuery(std::mt19937& rng) {
    std::uniform_real_distribution<float> pos(-12.0f, 12.0f), dir(-1.0f, 1.0f), near(0.0f, 3.0f),
        length(1.0f, 40.0f);
    RaycastQuery q;
    Vector d(dir(rng), dir(rng), dir(rng));
    // A direction shorter than about 0.01 (squared length below 1e-4) is replaced by +z, so that a
    // nearly zero vector never becomes a ray.
    if (dot(d, d) < 1e-4f) {
        d = Vector(0, 0, 1);
    }
    float lo = near(rng);
    q.setRay(Vector(pos(rng), pos(rng), pos(rng)), d, lo, lo + length(rng));
    return q;
}

// Has no state of its own; the parameter is the seed for one complete run.
class TraceSceneSeeds : public ::testing::TestWithParam<unsigned> {};

// Closest, any-hit and collect queries over random spheres, boxes and a mesh, each against the
// brute-force answer over the same objects.
TEST_P(TraceSceneSeeds, QueriesMatchBruteForce) {
    RandomScene world(GetParam(), 2000, 300);
    TraceScene scene;
    for (auto& s : world.shapes) {
        ASSERT_TRUE(scene.addPrimitive(s.get()));
    }
    ASSERT_EQ(scene.addTriangleMesh(world.vertices, world.triangles), 0);
    ASSERT_TRUE(scene.commit());

    // Multiplying the seed gives the rays another random sequence than the one that placed the
    // objects: seed 2 builds the scene from 2 and the rays from 15838.
    std::mt19937 rng(GetParam() * 7919u);
    int hits = 0, ambiguous = 0;
    for (int i = 0; i < 10000; ++i) {
        // Kept as the untouched original. A query is also the place where its hit is stored, so
        // the closest and any-hit runs below each work on a copy and start from the same window.
        RaycastQuery q = randomQuery(rng);
        Ray r = rayOf(q);
        auto [t, who] = world.brute(r, q.tMin, q.tMax);
        RaycastQuery closest = q;
        int result = scene.intersect(closest);
        ASSERT_EQ(result != 0, t >= 0) << "ray " << i;
        RaycastQuery any = q;
        ASSERT_EQ(scene.occluded(any), t >= 0) << "ray " << i;
        if (t < 0) {
            continue;
        }
        ++hits;
        // The tolerance grows with the distance, as float error does: 2e-4 at distance 1, about
        // 3.1e-3 at distance 30.
        ASSERT_NEAR(closest.hitDistance, t, 1e-4 * (1.0 + t)) << "ray " << i;
        // Translates the scene's answer into the numbering of the brute-force search: a mesh hit
        // on face 4 gives -5, a primitive hit gives its id. The cast holds because this scene
        // contains no primitives other than ShapePrimitive.
        int got = closest.hitMesh >= 0 ? -closest.hitFace - 1
                                       : static_cast<ShapePrimitive*>(closest.hitPrimitive)->id();
        if (got != who) {
            // Only a tie within float precision may pick the other object.
            auto [t2, who2] = world.brute(r, q.tMin, t * (1 - 1e-5));
            EXPECT_TRUE(t2 < 0 || std::fabs(t2 - t) < 1e-4 * (1.0 + t)) << "ray " << i;
            ++ambiguous;
        }
    }
    // Keeps the comparison meaningful: with hardly any hits, the loop above would pass while
    // checking little more than misses.
    EXPECT_GT(hits, 1000);
    EXPECT_LT(ambiguous, 10);

    // Collect: exactly the shapes whose boxes the window crosses, each once.
    for (int i = 0; i < 1000; ++i) {
        RaycastQuery q = randomQuery(rng);
        Ray r = rayOf(q);
        CollectedIds collected;
        IntersectCollector collector;
        collector.entries = &collected;
        // The returned count has to agree with the ids gathered. These go into a multiset, so a
        // shape reported twice shows up as a count of 2 instead of being merged away.
        int calls = scene.collect(q, collector);
        EXPECT_EQ(calls, int(collected.ids.size()));
        std::multiset<int> got(collected.ids.begin(), collected.ids.end());
        for (const auto& s : world.shapes) {
            int crossed = boxCrossed(r, s->computeBounds(), q.tMin, q.tMax);
            // A value of 0 or 1 is the exact number of reports expected for the shape. A negative
            // one gives no definite answer, and then no more than the at-most-once rule is
            // checked.
            if (crossed >= 0) {
                ASSERT_EQ(int(got.count(s->id())), crossed) << "ray " << i << " shape " << s->id();
            } else {
                ASSERT_LE(got.count(s->id()), 1u);
            }
        }
        EXPECT_EQ(q.tMax, q.requestedMax); // the window is never shortened
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, TraceSceneSeeds, ::testing::Values(1u, 2u, 3u));

// A primitive answering a fixed distance, whatever the window.
class RoguePrimitive : public DynamicPrimitive<StaticBox> {
public:
    explicit RoguePrimitive(float distance) : distance_(distance) {}
    // Writes its hit fields on every call, even for a distance the query does not allow, so the
    // scene has to discard those writes as well as the returned result. The value 7 differs from
    // the 1 the other shapes return here, which shows whose result came back.
    int intersect(RaycastQuery& q) override {
        q.hitDistance = distance_;
        q.hitPrimitive = this;
        return 7;
    }
    StaticBox computeBounds() override { return StaticBox(Vector(-1, -1, -1), Vector(1, 1, 1)); }

private:
    float distance_;
};

// The box spans z from -1 to 1 and the ray starts at z = -5, so the box is crossed from 4 to 6.
// That lies inside every window in the table, which means a rejected case is rejected for the
// distance reported and not because the ray missed the box.
TEST(TraceScene, HitsOutsideTheWindowOrBeyondTheBestAreIgnored) {
    struct Case {
        float distance;
        float tMin, tMax;
        bool kept;
    };
    const Case cases[] = {
        {5.0f, 1.0f, 10.0f, true},   // inside
        {0.5f, 1.0f, 10.0f, false},  // before the window
        {1.0f, 1.0f, 10.0f, false},  // on its open start
        {12.0f, 1.0f, 10.0f, false}, // beyond it
        {-3.0f, 0.0f, 10.0f, false}, // behind the origin
        {std::nanf(""), 0.0f, 10.0f, false},
    };
    for (const Case& c : cases) {
        RoguePrimitive rogue(c.distance);
        TraceScene scene;
        ASSERT_TRUE(scene.addPrimitive(&rogue));
        ASSERT_TRUE(scene.commit());
        RaycastQuery q;
        q.setRay(Vector(0, 0, -5), Vector(0, 0, 1), c.tMin, c.tMax);
        int result = scene.intersect(q);
        EXPECT_EQ(result, c.kept ? 7 : 0) << c.distance;
        // A refused hit must leave no trace: the primitive wrote its own address into the query,
        // yet the caller has to see null.
        EXPECT_EQ(q.hitPrimitive, c.kept ? &rogue : nullptr) << c.distance;
    }
    // Beyond a nearer hit: the sphere's hit stands.
    RoguePrimitive far(9.0f);
    ShapePrimitive sphere(1, Vector(0, 0, 0), 0.5f, true);
    TraceScene scene;
    // The ray enters this box at 4, before it reaches the sphere at 5 - 0.5 = 4.5, but the
    // distance claimed is 9. Whichever is called first, the answer must be the same: a 9 accepted
    // early is replaced by 4.5, and a 9 arriving later is beyond the best.
    scene.addPrimitive(&far);
    scene.addPrimitive(&sphere);
    scene.commit();
    RaycastQuery q;
    q.setRay(Vector(0, 0, -5), Vector(0, 0, 1), 0.0f, 100.0f);
    EXPECT_EQ(scene.intersect(q), 1);
    EXPECT_EQ(q.hitPrimitive, &sphere);
    EXPECT_FLOAT_EQ(q.hitDistance, 4.5f);
}

TEST(TraceScene, MovingBoxesAreTestedAtTheRayTime) {
    // The centre travels from x = 0 to x = 10 over the unit interval, so it is at x = 5 at time
    // 0.5. The second sphere stands still but exists for just part of the interval, from 0.2 to
    // 0.4.
    MovingSphere mover(Vector(0, 0, 0), Vector(10, 0, 0), 1.0f);
    MovingSphere brief(Vector(20, 0, 0), Vector(20, 0, 0), 1.0f, 0.2f, 0.4f);
    TraceScene scene;
    ASSERT_TRUE(scene.addPrimitive(&mover));
    ASSERT_TRUE(scene.addPrimitive(&brief));
    ASSERT_TRUE(scene.commit());
    struct Case {
        float x, time;
        bool hit;
    };
    // The rays fall along -z from z = 10 onto spheres of radius 1, hence the distance 9. At time
    // 0.999 the centre is at x = 9.99 and the ray at x = 10 still hits it at about 9.00005, within
    // the tolerance; at exactly 1.0 a miss is expected.
    const Case cases[] = {{5, 0.5f, true},   {0, 0.5f, false}, {0, 0.0f, true},  {10, 0.999f, true},
                          {10, 1.0f, false}, {20, 0.3f, true}, {20, 0.7f, false}};
    for (const Case& c : cases) {
        RaycastQuery q;
        q.setRay(Vector(c.x, 0, 10), Vector(0, 0, -1), 0.0f, 100.0f);
        q.time = c.time;
        EXPECT_EQ(scene.intersect(q) != 0, c.hit) << c.x << " at " << c.time;
        if (c.hit) {
            EXPECT_NEAR(q.hitDistance, 9.0f, 1e-4f);
        }
    }
    // The brief primitive is never called at 0.7: its box is not alive then.
    int before = brief.calls.load();
    RaycastQuery q;
    q.setRay(Vector(20, 0, 10), Vector(0, 0, -1), 0.0f, 100.0f);
    q.time = 0.7f;
    scene.intersect(q);
    scene.occluded(q);
    EXPECT_EQ(brief.calls.load(), before);
}

TEST(TraceScene, MotionBlurredTrianglesAndInstances) {
    // One triangle at z = 0 moving by (2, 0, 0) over the interval.
    std::vector<Vector> vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0},
                                    {2, 0, 0}, {3, 0, 0}, {2, 1, 0}};
    // Indices refer to one time sample. The six vertices are two runs of three, the first for time
    // 0 and the second for time 1, and the same triangle is read from both.
    std::vector<TriangleIndices> tris = {{{0, 1, 2}}};
    TraceScene scene;
    ASSERT_EQ(scene.addTriangleMesh(vertices, tris, 2, 42), 0);
    // The same static triangle in a sub-scene, instanced with a moving transform: at time 0
    // shifted by y = 10, at time 1 by y = 14.
    int sub = scene.newScene();
    // Takes the first run alone, which gives a mesh that does not move. Mesh ids are counted
    // across the whole scene and not per sub-scene, so this one gets 1 even though it is the first
    // in its sub-scene.
    ASSERT_EQ(scene.addTriangleMesh(std::span(vertices).first(3), tris, 1, 43, sub), 1);
    TraceTransform start = TraceTransform::identity(), end = TraceTransform::identity();
    start.offset = {0, 10, 0};
    end.offset = {0, 14, 0};
    ASSERT_EQ(scene.addInstance(sub, start, &end), 0);
    ASSERT_TRUE(scene.commit());

    struct Case {
        float x, y, time;
        int mesh;
    };
    // At 0.25 the moving triangle spans x 0.5..1.5; the instance sits at y = 11.
    const Case cases[] = {{0.7f, 0.2f, 0.25f, 0},
                          {0.3f, 0.2f, 0.25f, -1},
                          {0.3f, 0.2f, 0.0f, 0},
                          {0.2f, 11.2f, 0.25f, 1},
                          {0.2f, 10.2f, 0.25f, -1}};
    // In the triangle's own coordinates, the first ray is at (0.7 - 0.5, 0.2), inside. The second
    // is at x = -0.2, outside, although the same ray hits at time 0. The fourth is at y = 11.2 -
    // 11 = 0.2, inside, and the fifth at y = -0.8, below it.
    for (const Case& c : cases) {
        RaycastQuery q;
        q.setRay(Vector(c.x, c.y, 5), Vector(0, 0, -1), 0.0f, 100.0f);
        q.time = c.time;
        int result = scene.intersect(q);
        EXPECT_EQ(q.hitMesh, c.mesh) << c.x << "," << c.y << " at " << c.time;
        if (c.mesh < 0) {
            EXPECT_EQ(result, 0);
            continue;
        }
        EXPECT_EQ(result, 1);
        HitRecord rec;
        scene.fillHitRecord(q, rec);
        EXPECT_EQ(rec.faceIndex, 0);
        EXPECT_EQ(rec.generatorId, c.mesh == 0 ? 42u : 43u);
        // Instance ids have their own numbering, which starts at 0; -1 marks a mesh placed
        // directly in the top level.
        EXPECT_EQ(rec.instance, c.mesh == 0 ? -1 : 0);
        EXPECT_NEAR(rec.point.x, c.x, 1e-5f);
        EXPECT_NEAR(rec.point.z, 0.0f, 1e-5f);
        // Counter-clockwise seen from +z: the normal is +z, not turned towards the ray.
        EXPECT_NEAR(rec.geometricNormal.z, 1.0f, 1e-6f);
        // Barycentrics over the lerped, transformed vertices reproduce the point.
        Vector p0 = rec.point - rec.e1 * rec.barycentrics[1] - rec.e2 * rec.barycentrics[2];
        Vector back = p0 + rec.e1 * rec.barycentrics[1] + rec.e2 * rec.barycentrics[2];
        // The triangle's first vertex lies at the origin before any motion, so p0 must equal the
        // displacement alone. At time 0.25 that is x = 0.5 for the moving mesh and y = 10 + 4 *
        // 0.25 = 11 for the instance.
        float shift = c.mesh == 0 ? 2.0f * c.time : 0.0f;
        float lift = c.mesh == 1 ? 10.0f + 4.0f * c.time : 0.0f;
        EXPECT_NEAR(p0.x, shift, 1e-5f);
        EXPECT_NEAR(p0.y, lift, 1e-4f);
        EXPECT_NEAR(back.x, rec.point.x, 1e-5f);
        EXPECT_NEAR(rec.barycentrics[0] + rec.barycentrics[1] + rec.barycentrics[2], 1.0f, 1e-6f);
    }
}

// Meshes in the scene itself and in instanced sub-scenes never end or shorten a collect query:
// the primitives behind them are still called, and the window comes back as it was.
TEST(TraceScene, CollectPassesMeshesAndInstancesBy) {
    // A quad over [-1, 1]^2 at z = 0, in the scene itself and, shifted to z = -2, instanced.
    std::vector<Vector> quad = {{-1, -1, 0}, {1, -1, 0}, {1, 1, 0}, {-1, 1, 0}};
    std::vector<TriangleIndices> tris = {{{0, 1, 2}}, {{0, 2, 3}}};
    TraceScene scene;
    // Puts one quad in the top level and one behind an instance, as a collect query has to pass
    // both kinds.
    ASSERT_EQ(scene.addTriangleMesh(quad, tris), 0);
    int sub = scene.newScene();
    ASSERT_EQ(scene.addTriangleMesh(quad, tris, 1, 0, sub), 1);
    TraceTransform shift = TraceTransform::identity();
    shift.offset = {0, 0, -2};
    ASSERT_EQ(scene.addInstance(sub, shift), 0);
    // Shapes in front of, between and behind the quads, and one off to the side.
    ShapePrimitive front(0, Vector(0.5f, 0.5f, 2), 0.3f, true);
    ShapePrimitive between(1, Vector(0.5f, 0.5f, -1), 0.3f, false);
    ShapePrimitive behind(2, Vector(-0.5f, 0.5f, -4), 0.3f, true);
    ShapePrimitive aside(3, Vector(5, 5, -4), 0.3f, false);
    for (ShapePrimitive* p : {&front, &between, &behind, &aside}) {
        ASSERT_TRUE(scene.addPrimitive(p));
    }
    ASSERT_TRUE(scene.commit());

    struct Case {
        float x, y, tMax;
        std::multiset<int> ids;
    };
    // Rays down -z from z = 10.
    const Case cases[] = {{0.5f, 0.5f, 100.0f, {0, 1}},
                          {-0.5f, 0.5f, 100.0f, {2}},
                          {-0.5f, 0.5f, 13.0f, {}}, // the window ends before z = -4
                          {5.0f, 5.0f, 100.0f, {3}},
                          {0.0f, -0.5f, 100.0f, {}}};
    // A shape counts when the window reaches its box. In the third case the ray ends at z = 10 -
    // 13 = -3, while the box around the shape at z = -4 starts at z = -3.7, so nothing is
    // collected.
    for (const Case& c : cases) {
        RaycastQuery q;
        q.setRay(Vector(c.x, c.y, 10), Vector(0, 0, -1), 0.0f, c.tMax);
        CollectedIds collected;
        IntersectCollector collector;
        collector.entries = &collected;
        EXPECT_EQ(scene.collect(q, collector), int(c.ids.size())) << c.x << "," << c.y;
        EXPECT_EQ(std::multiset<int>(collected.ids.begin(), collected.ids.end()), c.ids)
            << c.x << "," << c.y;
        EXPECT_EQ(q.tMin, 0.0f);
        EXPECT_EQ(q.tMax, c.tMax);
        // The same ray's closest hit still sees the meshes.
        RaycastQuery closest;
        closest.setRay(Vector(c.x, c.y, 10), Vector(0, 0, -1), 0.0f, c.tMax);
        scene.intersect(closest);
        // The shape at z = 2 lies above both quads and is met first. For the other rays with x in
        // [-1, 1] the nearest surface is the quad at z = 0, distance 10, which hides the instanced
        // one at z = -2; hence mesh 0 and no instance. The ray at x = 5 passes beside the quads
        // and is not checked here.
        if (c.ids.count(0)) {
            EXPECT_EQ(closest.hitPrimitive, &front);
        } else if (std::fabs(c.x) <= 1.0f) {
            EXPECT_EQ(closest.hitMesh, 0);
            EXPECT_EQ(closest.hitInstance, -1);
        }
    }
}

TEST(TraceScene, ExpandableBoxLoadsOncePerFrame) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> pos(-3.0f, 3.0f);
    std::vector<std::unique_ptr<ShapePrimitive>> children;
    std::vector<ShapePrimitive*> raw;
    for (int i = 0; i < 1000; ++i) {
        children.push_back(
            std::make_unique<ShapePrimitive>(i, Vector(pos(rng), pos(rng), pos(rng)), 0.2f, true));
        raw.push_back(children.back().get());
    }
    // Stands for all the children behind a single box. The scene is given this primitive and not
    // the children, which reach it through the expansion.
    ExpandingPrimitive expanding(raw);
    ShapePrimitive direct(5000, Vector(0, 0, 20), 1.0f, true); // canUnload 0, flag17 true
    TraceScene scene;
    ASSERT_TRUE(scene.addPrimitive(&expanding));
    ASSERT_TRUE(scene.addPrimitive(&direct));
    ASSERT_TRUE(scene.commit());
    EXPECT_EQ(expanding.builds.load(), 0); // nothing until a ray reaches the box

    // Two frames show that children are dropped at the end of a frame and built again in the next
    // one, not kept from the first.
    for (int frame = 1; frame <= 2; ++frame) {
        for (int i = 0; i < 64; ++i) {
            RaycastQuery q;
            q.setRay(Vector(pos(rng), pos(rng), -10), Vector(0.01f * i, 0.02f, 1), 0.0f, 1e18f);
            int result = scene.intersect(q);
            double best = -1;
            int who = -1;
            // Shrinks with each nearer child, so the loop ends with the closest one, in the same
            // way as the brute-force search above.
            double hi = 1e18;
            for (ShapePrimitive* c : raw) {
                double t = c->reference(rayOf(q), 0.0, hi);
                if (t >= 0) {
                    hi = best = t;
                    who = c->id();
                }
            }
            // With no child in the way, a ray may still reach the separate sphere at z = 20, which
            // counts as a hit too. That sphere can never hide a child: the children end by z = 3.2
            // and it starts at z = 19.
            ASSERT_EQ(result != 0, best >= 0 || q.hitPrimitive == &direct) << i;
            if (best >= 0) {
                ASSERT_EQ(static_cast<ShapePrimitive*>(q.hitPrimitive)->id(), who) << i;
                ASSERT_NEAR(q.hitDistance, best, 1e-4);
                // The child's owner data came from the expansion.
                EXPECT_EQ(raw[size_t(who)]->owner, &expanding);
            }
        }
        RaycastQuery q;
        // Comes from the far side: the sphere's surface at z = 21 is met after 9 units, well
        // before the box around the children, so the result cannot come from the expansion.
        q.setRay(Vector(0, 0, 30), Vector(0, 0, -1), 0.0f, 1e18f);
        EXPECT_EQ(scene.intersect(q), 1);
        EXPECT_EQ(q.hitPrimitive, &direct);
        // All the rays of a frame share one build, so the total equals the number of frames so
        // far. endFrame then releases the children, and the release count catches up.
        EXPECT_EQ(expanding.builds.load(), frame);
        EXPECT_EQ(expanding.direct.load(), 0); // an expandable's own intersect is never called
        scene.endFrame();
        EXPECT_EQ(expanding.releases.load(), frame);
    }
    EXPECT_EQ(scene.stats().loads, 2u); // the directly intersected primitive never loads
    EXPECT_GT(direct.calls.load(), 0);
}

// Drops every candidate on the primitives it is given (a sphere is met twice, in and out).
class DroppingCallback : public IntersectCallback {
public:
    explicit DroppingCallback(std::vector<GeometryGenerator*> drop) : drop_(std::move(drop)) {}
    // Returning true accepts the candidate and ends the query; returning false drops it and lets
    // the search go on. A result of 0 means there are no candidates left, which is logged as a
    // null entry so that a test can see this final call.
    bool onHit(RaycastQuery& q, int result) override {
        offered.push_back(result ? q.hitPrimitive : nullptr);
        return result != 0 && std::find(drop_.begin(), drop_.end(), q.hitPrimitive) == drop_.end();
    }
    std::vector<GeometryGenerator*> offered;

private:
    std::vector<GeometryGenerator*> drop_;
};

TEST(TraceScene, CallbackQueryOffersCandidatesNearestFirst) {
    ShapePrimitive a(0, Vector(0, 0, 0), 0.5f, true), b(1, Vector(0, 0, 2), 0.5f, true),
        c(2, Vector(0, 0, 4), 0.5f, true);
    TraceScene scene;
    // Added out of depth order, so an order by distance in the results cannot simply be the order
    // of insertion.
    for (ShapePrimitive* s : {&c, &a, &b}) {
        scene.addPrimitive(s);
    }
    scene.commit();
    struct Case {
        std::vector<GeometryGenerator*> drop;
        int result;
        std::vector<GeometryGenerator*> offered;
    };
    // Along the ray, a is entered at 4.5 and left at 5.5, b at 6.5 and 7.5, and c is entered at
    // 8.5. Dropping a and b therefore offers both surfaces of each before c is accepted at its
    // first. With all three dropped, c is offered twice as well and the null call follows.
    const Case cases[] = {
        {{}, 1, {&a}},
        {{&a, &b}, 1, {&a, &a, &b, &b, &c}},
        {{&a, &b, &c}, 0, {&a, &a, &b, &b, &c, &c, nullptr}},
    };
    for (const Case& k : cases) {
        DroppingCallback cb(k.drop);
        RaycastQuery q;
        q.setRay(Vector(0, 0, -5), Vector(0, 0, 1), 0.0f, 100.0f);
        q.raySerial = scene.serials().nextOdd(3);
        uint32_t serial = q.raySerial;
        EXPECT_EQ(scene.intersect(q, 3, &cb, 0, 1), k.result) << k.drop.size();
        EXPECT_EQ(cb.offered, k.offered) << k.drop.size();
        EXPECT_EQ(q.raySerial, serial); // the caller's serial is kept
        if (k.result) {
            // The accepted candidate is the last one offered, so the query must still hold that
            // hit when it returns.
            EXPECT_EQ(q.hitPrimitive, k.offered.back());
        }
    }
}

// Writes what it was handed into the record, so the test sees what slot 7 received.
class RecordingPrimitive : public DynamicPrimitive<StaticBox> {
public:
    int intersect(RaycastQuery& q) override {
        q.hitDistance = 2.0f;
        q.hitPrimitive = this;
        // Used purely as a recognisable address. No Shadeable exists there, so the pointer may be
        // compared but must not be followed.
        q.hitShadeable = reinterpret_cast<Shadeable*>(&marker);
        return 3;
    }
    // Sets just two fields of the record. The primitive, shadeable, distance, point and thread
    // index that the test checks afterwards have to come from the scene.
    void fillHitRecord(const RaycastQuery& q, HitRecord& rec) override {
        seenDistance = q.hitDistance;
        seenPrimitive = q.hitPrimitive;
        seenShadeable = q.hitShadeable;
        rec.strand = 5;
        rec.sentinel = kHitSentinel;
    }
    StaticBox computeBounds() override { return StaticBox(Vector(-1, -1, -1), Vector(1, 1, 1)); }
    int marker = 0;
    float seenDistance = 0;
    GeometryGenerator* seenPrimitive = nullptr;
    Shadeable* seenShadeable = nullptr;
};

TEST(TraceScene, ModulePrimitiveFillsItsHitRecord) {
    RecordingPrimitive p;
    TraceScene scene;
    scene.addPrimitive(&p);
    scene.commit();
    RaycastQuery q;
    q.setRay(Vector(0, 0, -3), Vector(0, 0, 1), 0.0f, 10.0f);
    q.threadIndex = 9;
    ASSERT_EQ(scene.intersect(q), 3);
    // No serial was set on this query, so the scene has drawn one itself. Its own serials are even
    // and not zero, which keeps them apart from the odd ones drawn for callers.
    EXPECT_NE(q.raySerial, 0u);
    EXPECT_EQ(q.raySerial % 2, 0u);
    HitRecord rec;
    scene.fillHitRecord(q, rec);
    EXPECT_EQ(p.seenDistance, 2.0f);
    EXPECT_EQ(p.seenPrimitive, &p);
    EXPECT_EQ(p.seenShadeable, reinterpret_cast<Shadeable*>(&p.marker));
    EXPECT_EQ(rec.primitive, &p);
    EXPECT_EQ(rec.shadeable, reinterpret_cast<Shadeable*>(&p.marker));
    EXPECT_EQ(rec.hitDistance, 2.0f);
    // The origin at z = -3 plus the reported distance 2 along +z gives z = -1.
    EXPECT_EQ(rec.point.z, -1.0f);
    EXPECT_EQ(rec.threadIndex, 9u);
    EXPECT_EQ(rec.strand, 5);
    EXPECT_EQ(rec.sentinel, kHitSentinel);
}

// A record filled over one left from another hit holds nothing of it: the same as the one
// returned fresh, for a triangle and for a module primitive (which fills only its own fields).
TEST(TraceScene, HitRecordsFilledOverUsedOnesAreFresh) {
    RecordingPrimitive p;
    TraceScene scene;
    scene.addPrimitive(&p);
    // Placed around x = 10, well clear of the primitive's box from -1 to 1, so each ray below can
    // meet just one of the two.
    std::vector<Vector> v = {{9, -1, 0}, {11, -1, 0}, {10, 1, 0}};
    std::vector<TriangleIndices> t = {{{0, 1, 2}}};
    const int mesh = scene.addTriangleMesh(v, t);
    scene.commit();
    struct Case {
        const char* what;
        Vector origin;
        int mesh;
        int face;
    };
    const Case cases[] = {
        {"triangle", Vector(10, 0, -3), mesh, 0},
        {"primitive", Vector(0, 0, -3), -1, -1},
    };
    for (const Case& c : cases) {
        RaycastQuery q;
        q.setRay(c.origin, Vector(0, 0, 1), 0.0f, 10.0f);
        ASSERT_NE(scene.intersect(q), 0) << c.what;
        // Filled by hand with leftovers from an imagined earlier hit. For the triangle case the
        // strand, sentinel and primitive are the telling ones, since a mesh hit has no reason to
        // write them and stale values would survive unless the record is reset.
        HitRecord used;
        used.primitive = &p;
        used.shadeData = reinterpret_cast<ShadeData*>(&p.marker);
        used.mesh = 7;
        used.instance = 4;
        used.faceIndex = 9;
        used.strand = 3;
        used.segment = 2;
        used.u = used.v = 0.5f;
        used.barycentrics[3] = 0.25f;
        used.sentinel = kHitSentinel;
        used.generatorId = 77;
        scene.fillHitRecord(q, used);
        // Built from the same query without tracing again, so a difference between the two records
        // can come only from what the used one held before.
        const HitRecord fresh = scene.hitRecord(q);
        EXPECT_EQ(fresh.mesh, c.mesh) << c.what;
        EXPECT_EQ(fresh.faceIndex, c.face) << c.what;
        EXPECT_EQ(used.primitive, fresh.primitive) << c.what;
        EXPECT_EQ(used.shadeData, nullptr) << c.what;
        EXPECT_EQ(used.mesh, fresh.mesh) << c.what;
        EXPECT_EQ(used.instance, fresh.instance) << c.what;
        EXPECT_EQ(used.faceIndex, fresh.faceIndex) << c.what;
        EXPECT_EQ(used.strand, fresh.strand) << c.what;
        EXPECT_EQ(used.segment, fresh.segment) << c.what;
        EXPECT_EQ(used.u, fresh.u) << c.what;
        EXPECT_EQ(used.v, fresh.v) << c.what;
        EXPECT_EQ(used.sentinel, fresh.sentinel) << c.what;
        EXPECT_EQ(used.generatorId, fresh.generatorId) << c.what;
        EXPECT_EQ(used.hitDistance, fresh.hitDistance) << c.what;
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(used.barycentrics[k], fresh.barycentrics[k]) << c.what << " " << k;
        }
        EXPECT_EQ(used.geometricNormal.z, fresh.geometricNormal.z) << c.what;
    }
}

// A primitive whose box is given.
class BoxedPrimitive : public DynamicPrimitive<StaticBox> {
public:
    // Gives the test full control over the bounds, including unusable ones. No ray is sent at it;
    // the test is about whether the scene accepts it.
    explicit BoxedPrimitive(StaticBox b) : box_(b) {}
    StaticBox computeBounds() override { return box_; }

private:
    StaticBox box_;
};

TEST(TraceScene, BadGeometryIsSkippedAndReported) {
    const float nan = std::nanf("");
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        std::vector<Vector> vertices;
        std::vector<TriangleIndices> triangles;
        int skipped;
    };
    // Every mesh also holds the good triangle 0 at z = 0 over x, y in [0, 1].
    const Case cases[] = {
        {"index beyond the vertices",
         {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}},
         {{{0, 1, 2}}, {{0, 1, 3}}},
         1},
        {"NaN vertex",
         {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {nan, 0, 0}},
         {{{0, 1, 2}}, {{1, 2, 3}}},
         1},
        {"infinite vertex",
         {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, inf, 0}},
         {{{0, 1, 2}}, {{3, 2, 1}}},
         1},
        {"all good", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{{0, 1, 2}}}, 0},
    };
    for (const Case& c : cases) {
        LinesSink sink;
        TraceScene scene(&sink);
        // One bad triangle does not cost the whole mesh: the rest is kept and the mesh still gets
        // its id. The bad ones appear in the statistics and in a single message.
        ASSERT_EQ(scene.addTriangleMesh(c.vertices, c.triangles), 0) << c.name;
        scene.commit();
        EXPECT_EQ(scene.stats().skippedTriangles, uint64_t(c.skipped)) << c.name;
        EXPECT_EQ(sink.count("skipped"), c.skipped ? 1 : 0) << c.name;
        RaycastQuery q;
        q.setRay(Vector(0.2f, 0.2f, 1), Vector(0, 0, -1), 0.0f, 10.0f);
        EXPECT_EQ(scene.intersect(q), 1) << c.name;
        EXPECT_EQ(q.hitFace, 0) << c.name;
    }

    // A face after skipped ones keeps its own number and its own triangle's geometry: faces 0
    // and 2 are bad; 1 lies at z = 0, 3 at z = -1 with its edges the other way round.
    {
        LinesSink sink;
        TraceScene scene(&sink);
        const std::vector<Vector> v = {{0, 0, 0},  {1, 0, 0},  {0, 1, 0},
                                       {0, 0, -1}, {0, 1, -1}, {1, 0, -1}};
        const std::vector<TriangleIndices> t = {{{0, 1, 9}}, {{0, 1, 2}}, {{0, 1, 8}}, {{3, 4, 5}}};
        ASSERT_EQ(scene.addTriangleMesh(v, t), 0);
        scene.commit();
        struct Hit {
            float z;
            int face;
            Vector e1;
        };
        // The kept triangles sit at positions 0 and 1 of the stored mesh but must report faces 1
        // and 3. The second ray starts at z = -0.5, already below the upper triangle, so it
        // reaches the one at z = -1, whose first edge runs from vertex 3 to vertex 4, that is (0,
        // 1, 0).
        for (const Hit& h : {Hit{1.0f, 1, Vector(1, 0, 0)}, Hit{-0.5f, 3, Vector(0, 1, 0)}}) {
            RaycastQuery q;
            q.setRay(Vector(0.2f, 0.2f, h.z), Vector(0, 0, -1), 0.0f, 10.0f);
            ASSERT_EQ(scene.intersect(q), 1) << h.face;
            EXPECT_EQ(q.hitFace, h.face);
            HitRecord rec;
            scene.fillHitRecord(q, rec);
            EXPECT_EQ(rec.faceIndex, h.face);
            EXPECT_EQ(rec.e1.x, h.e1.x) << h.face;
            EXPECT_EQ(rec.e1.y, h.e1.y) << h.face;
            EXPECT_EQ(rec.e1.z, h.e1.z) << h.face;
        }
    }

    struct BoxCase {
        const char* name;
        StaticBox box;
        bool kept;
    };
    // A box without thickness is still valid, since flat geometry has one. Refused are boxes with
    // min above max and those with a coordinate that is not finite.
    const BoxCase boxes[] = {
        {"empty", StaticBox(), false},
        {"inverted", StaticBox(Vector(1, 0, 0), Vector(0, 1, 1)), false},
        {"infinite", StaticBox(Vector(-inf, 0, 0), Vector(1, 1, 1)), false},
        {"NaN", StaticBox(Vector(nan, 0, 0), Vector(1, 1, 1)), false},
        {"flat", StaticBox(Vector(0, 0, 0), Vector(1, 1, 0)), true},
    };
    for (const BoxCase& b : boxes) {
        LinesSink sink;
        TraceScene scene(&sink);
        BoxedPrimitive p(b.box);
        EXPECT_EQ(scene.addPrimitive(&p), b.kept) << b.name;
        EXPECT_EQ(sink.count("left out"), b.kept ? 0 : 1) << b.name;
        // Refusing a primitive does not spoil the scene: the commit succeeds even though nothing
        // may have been added.
        EXPECT_TRUE(scene.commit()) << b.name;
    }

    LinesSink sink;
    TraceScene scene(&sink);
    std::vector<Vector> v = {{0, 0, 0}, {1, 0, 0}};
    std::vector<TriangleIndices> t = {{{0, 1, 2}}};
    EXPECT_EQ(scene.addTriangleMesh(v, t), -1);    // nothing left
    EXPECT_EQ(scene.addTriangleMesh(v, t, 3), -1); // 2 vertices do not make 3 samples
    EXPECT_EQ(sink.count("error"), 3);
}

TEST(TraceScene, ThreadIndicesBeyondTheTablesAreRefused) {
    LinesSink sink;
    ShapePrimitive s(0, Vector(0, 0, 0), 1.0f, true);
    TraceScene scene(&sink);
    scene.addPrimitive(&s);
    scene.commit();
    for (uint32_t thread : {63u, 64u, 1000u}) {
        RaycastQuery q;
        q.setRay(Vector(0, 0, -5), Vector(0, 0, 1), 0.0f, 100.0f);
        q.threadIndex = thread;
        bool allowed = thread < kMaxTraceThreads;
        EXPECT_EQ(scene.intersect(q) != 0, allowed) << thread;
        // The first query has left its hit in q, so the ray is set up anew before the any-hit
        // test. The thread index is assigned after setRay both times.
        q.setRay(Vector(0, 0, -5), Vector(0, 0, 1), 0.0f, 100.0f);
        q.threadIndex = thread;
        EXPECT_EQ(scene.occluded(q), allowed) << thread;
    }
    EXPECT_EQ(sink.count("thread index"), 1); // reported once
    // Zero is the answer for a thread without a counter. It cannot be mistaken for a serial,
    // because valid ones are never 0.
    EXPECT_EQ(scene.serials().nextEven(64), 0u);
}

TEST(RaySerials, EvenForTheCoreOddForCallersNeverZero) {
    RaySerials serials;
    std::set<uint32_t> seen;
    for (int i = 0; i < 100; ++i) {
        uint32_t even = serials.nextEven(5);
        uint32_t odd = serials.nextOdd(5);
        EXPECT_EQ(even % 2, 0u);
        EXPECT_EQ(odd % 2, 1u);
        EXPECT_NE(even, 0u);
        // insert reports false for a value already present, so these lines check that no serial
        // repeats within a thread, neither among the even ones nor the odd ones nor between the
        // two.
        EXPECT_TRUE(seen.insert(even).second);
        EXPECT_TRUE(seen.insert(odd).second);
    }
    // Thread 6 starts from its own beginning even though thread 5 has already drawn 200 serials.
    // Numbers may therefore repeat across threads, and a serial identifies a ray only together
    // with its thread index.
    EXPECT_EQ(serials.nextEven(6), 2u); // counters are per thread
}

TEST(Boxes, MovingBoxAndSplits) {
    MovingBox m;
    m.startTime = 0.25f;
    m.endTime = 0.75f;
    m.position = StaticBox(Vector(0, 0, 0), Vector(1, 1, 1));
    m.velocity = StaticBox(Vector(4, 0, 0), Vector(8, 0, 0));
    // The velocity is multiplied by the absolute time, not by the time since startTime: min x is 0
    // + 4 * 0.5 = 2 and max x is 1 + 8 * 0.5 = 5. Counted from 0.25 they would be 1 and 3.
    StaticBox at = m.at(0.5f);
    EXPECT_EQ(at.min[0], 2.0f);
    EXPECT_EQ(at.max[0], 5.0f);
    // Covers the whole lifetime by taking the low side at the start, 0 + 4 * 0.25 = 1, and the
    // high side at the end, 1 + 8 * 0.75 = 7.
    StaticBox bound = m.bound();
    EXPECT_EQ(bound.min[0], 1.0f);
    EXPECT_EQ(bound.max[0], 7.0f);
    MovingBox left, right;
    // Axis 5 addresses component 1 of the velocity box. The plane at -1 lies outside that box's
    // range of 0 to 0 and is still stored as given, so split does not clamp it.
    EXPECT_EQ(m.split(5, -1.0f, left, right), 5);
    EXPECT_EQ(left.velocity.max[1], -1.0f);
    EXPECT_EQ(right.velocity.min[1], -1.0f);
    EXPECT_EQ(left.position.max[1], 1.0f); // the position box is untouched
    StaticBox l, r;
    // Cuts z from 0..4 into 0..1 and 1..4: both halves share the plane, and the lower half keeps
    // its original minimum. The return value is the axis that was split.
    EXPECT_EQ(StaticBox(Vector(0, 0, 0), Vector(4, 4, 4)).split(2, 1.0f, l, r), 2);
    EXPECT_EQ(l.max[2], 1.0f);
    EXPECT_EQ(r.min[2], 1.0f);
    EXPECT_EQ(l.min[2], 0.0f);
}

// A generator that hands two spheres to the registry's manager each frame.
class SphereGenerator : public GeometryGenerator {
public:
    SphereGenerator(uint32_t id)
        : id_(id), a(0, Vector(0, 0, 0), 1, true), b(1, Vector(5, 0, 0), 1, true) {}
    // Passes null as the third argument, and the registry test still expects the children's owner
    // to be this generator. The id given here becomes the index of each child.
    int buildChildren(PrimitiveManager& manager, int threadIndex) override {
        ++builds;
        manager.registerChild(threadIndex, &a, nullptr, id_);
        manager.registerChild(threadIndex, &b, nullptr, id_);
        return 0;
    }
    // Has to take back exactly what buildChildren registered, since the next frame registers the
    // same two spheres again.
    int releaseChildren(PrimitiveManager& manager) override {
        ++releases;
        manager.unregisterChild(0, &a);
        manager.unregisterChild(0, &b);
        return 0;
    }
    uint32_t id_;
    ShapePrimitive a, b;
    int builds = 0, releases = 0;
};

TEST(GeometryRegistry, GeneratorsBuildAtFrameStartAndReleaseAtFrameEnd) {
    TraceScene scene;
    // Works on the scene above, so it is declared after it and destroyed before it.
    GeometryRegistry registry(scene);
    uint32_t first = registry.nextId();
    uint32_t second = registry.nextId();
    EXPECT_NE(first, second);
    EXPECT_EQ(scene.newIds(0), second + 1); // one counter for both
    SphereGenerator gen(first);
    registry.registerGenerator(first, &gen);
    ShapePrimitive box(7, Vector(10, 0, 0), 1, false);
    EXPECT_EQ(registry.addDynamicBox(&box, 0, second), 1);
    EXPECT_EQ(box.GenericPrimitive::index, second);

    // Looks straight down at one x position and returns what is there, or null. The objects at x =
    // 0, 5 and 10 have size 1 and do not overlap, so each position can meet just one of them.
    auto hitAt = [&](float x) {
        RaycastQuery q;
        q.setRay(Vector(x, 0, 10), Vector(0, 0, -1), 0.0f, 100.0f);
        return scene.intersect(q) ? q.hitPrimitive : nullptr;
    };
    // The generator's spheres are built again in each frame, while the box was added once and has
    // to be found in both.
    for (int frame = 1; frame <= 2; ++frame) {
        ASSERT_TRUE(registry.beginFrame());
        EXPECT_EQ(gen.builds, frame);
        EXPECT_EQ(hitAt(0), &gen.a);
        EXPECT_EQ(hitAt(5), &gen.b);
        EXPECT_EQ(hitAt(10), &box);
        EXPECT_EQ(gen.a.owner, &gen); // handed over by the generator: it is the owner
        EXPECT_EQ(gen.a.GenericPrimitive::index, first);
        registry.endFrame();
        EXPECT_EQ(gen.releases, frame);
    }
    registry.removeDynamicBox(&box);
    ASSERT_TRUE(registry.beginFrame());
    EXPECT_EQ(hitAt(10), nullptr);
    // Done while a frame is open and the children are built, so they have to be released at once
    // and not at the end of the frame. That makes three releases: two from endFrame and this one.
    registry.unregisterGenerator(&gen);
    EXPECT_EQ(gen.releases, 3);
    // Brings the change into the scene before the next ray, which must no longer find the sphere.
    scene.commit();
    EXPECT_EQ(hitAt(0), nullptr);
}

} // namespace
