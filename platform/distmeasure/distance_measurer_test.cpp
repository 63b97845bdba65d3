/*
 * Checks the measurer library against brute-force answers computed straight from the triangles. A
 * helper takes a test mesh through begin, setVertex, setFace and build, the order the library
 * needs, and returns an owner that gives the object back to the library. One test compares
 * distances and inside answers at random points around a closed torus and an open bowl. The other
 * uses a two-triangle square and an empty mesh for shared edges, grown bounds, refused indices and
 * coordinates that are not finite.
 */
#include "platform/distmeasure/distance_measurer.h"
#include "platform/distmeasure/testing_meshes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>

namespace {

// The library made the object, so the owner releases it through the library's own function and not
// with delete.
struct Destroy {
    void operator()(MeshDistanceMeasurer* m) const { destroyMeshDistanceMeasurer(m); }
};
using Measurer = std::unique_ptr<MeshDistanceMeasurer, Destroy>;

Measurer measurerOf(const distTesting::Mesh& mesh) {
    Measurer m(createMeshDistanceMeasurer());
    EXPECT_TRUE(m->begin(int(mesh.v.size()), int(mesh.f.size()), 0.0f));
    for (size_t i = 0; i < mesh.v.size(); ++i) {
        const float p[3] = {float(mesh.v[i][0]), float(mesh.v[i][1]), float(mesh.v[i][2])};
        EXPECT_TRUE(m->setVertex(int(i), p, 1.0f));
    }
    for (size_t i = 0; i < mesh.f.size(); ++i) {
        EXPECT_TRUE(m->setFace(int(i), mesh.f[i][0], mesh.f[i][1], mesh.f[i][2]));
    }
    EXPECT_TRUE(m->build(nullptr));
    return m;
}

// The mesh as the measurer holds it (float vertices), for the brute force.
distTesting::Mesh asFloats(distTesting::Mesh m) {
    for (auto& v : m.v) {
        for (double& c : v) {
            c = double(float(c));
        }
    }
    return m;
}

TEST(DistanceMeasurer, NearestAndInsideAgainstBruteForce) {
    struct Case {
        const char* what;
        distTesting::Mesh mesh;
        bool closed;
    } cases[] = {{"torus", asFloats(distTesting::torus(2.0, 0.7, 24, 12)), true},
                 {"bowl", asFloats(distTesting::bowl(1.5, 20, 8)), false}};
    // The fixed seed repeats the same points on every run of a build. The torus reaches 2.7 in x
    // and y and 0.7 in z, so the ranges of 3.5 and 2.1 cover points both inside and outside it.
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(-3.5, 3.5);
    for (const Case& c : cases) {
        Measurer m = measurerOf(c.mesh);
        for (int k = 0; k < 250; ++k) {
            const distTesting::P p = {u(rng), u(rng), u(rng) * 0.6};
            const float pf[3] = {float(p[0]), float(p[1]), float(p[2])};
            const double expect = distTesting::bruteDistance(c.mesh, p);
            MeshDistanceResult r;
            ASSERT_TRUE(m->nearestSurface(&r, pf, -1.0f, 0)) << c.what;
            // The tolerance grows with the distance, 4e-5 at distance 3, because the measurer gets
            // the point rounded to float while the brute force uses the double.
            EXPECT_NEAR(r.distance, expect, 1e-5 * (1 + expect)) << c.what << " point " << k;
            // Within a search distance only.
            const float search = float(expect) * 0.9f;
            MeshDistanceResult near;
            // Nine tenths of the true distance must miss and eleven tenths must hit: for 2.0 the
            // radii are 1.8 and 2.2. The added 1e-5 keeps the second radius above zero for a point
            // almost on the surface.
            EXPECT_EQ(m->nearestSurface(&near, pf, search, 0), false) << c.what;
            EXPECT_EQ(near.found, 0);
            EXPECT_TRUE(m->nearestSurface(&near, pf, float(expect) * 1.1f + 1e-5f, 0));
            if (c.closed) {
                // Around a closed mesh the winding number is near 1 inside and near 0 outside, so
                // 0.5 separates them. The open bowl gives fractions in between and is left out.
                const bool in = distTesting::winding(c.mesh, p) > 0.5;
                EXPECT_EQ(m->inside(pf), in) << c.what << " point " << k;
            }
        }
    }
}

TEST(DistanceMeasurer, EdgesBoundsAndEmptyMeshes) {
    distTesting::Mesh two;
    two.v = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}};
    two.f = {{0, 1, 2}, {1, 3, 2}};
    Measurer m = measurerOf(two);
    // The midpoint of the diagonal that both triangles share, where either face may answer but the
    // distance must be 0.
    const float onEdge[3] = {0.5f, 0.5f, 0.0f};
    MeshDistanceResult r;
    ASSERT_TRUE(m->nearestSurface(&r, onEdge, 1.0f, 0));
    EXPECT_NEAR(r.distance, 0.0f, 1e-6f);
    const float above[3] = {0.25f, 0.25f, 2.0f};
    ASSERT_TRUE(m->nearestSurface(&r, above, -1.0f, 0));
    EXPECT_NEAR(r.distance, 2.0f, 1e-6f);
    EXPECT_NEAR(r.nearest[0], 0.25f, 1e-6f);
    // The flat box lies at z = 0 and the point at z = 2, so growing by 2.5 reaches it and growing
    // by 1.5 does not.
    EXPECT_TRUE(m->nearBounds(above, 2.5f, 0.0f));
    EXPECT_FALSE(m->nearBounds(above, 1.5f, 0.0f));

    // Faces naming vertices outside the begun count are refused.
    EXPECT_FALSE(m->setFace(0, 0, 1, 4));
    // Two faces were begun, so index 2 is one past the last, although its corners are valid.
    EXPECT_FALSE(m->setFace(2, 0, 1, 2));
    const float nan[3] = {std::nanf(""), 0, 0};
    EXPECT_FALSE(m->setVertex(0, nan, 1.0f));
    // Points no ray can start from are outside (Embree would assert on them).
    const float inf = std::numeric_limits<float>::infinity();
    for (const float far : {std::nanf(""), inf, -inf, 3e18f, -1e30f}) {
        const float p[3] = {0.25f, far, 0.0f};
        EXPECT_FALSE(m->inside(p)) << far;
    }
    EXPECT_FALSE(m->begin(-1, 0, 0.0f));

    Measurer empty(createMeshDistanceMeasurer());
    ASSERT_TRUE(empty->begin(0, 0, 0.0f));
    ASSERT_TRUE(empty->build(nullptr));
    EXPECT_FALSE(empty->nearestSurface(&r, above, -1.0f, 0));
    // r still held the hit from the square, so a 0 here shows that a failed query writes the field
    // too.
    EXPECT_EQ(r.found, 0);
    EXPECT_FALSE(empty->inside(above));
    // A mesh without vertices has no box to grow, so even a margin of 100 contains nothing.
    EXPECT_FALSE(empty->nearBounds(above, 100.0f, 0.0f));
    EXPECT_EQ(destroyMeshDistanceMeasurer(nullptr), 0);
}

} // namespace
