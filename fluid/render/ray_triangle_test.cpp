#include "fluid/render/ray_triangle.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace TrnRender {
namespace {

using KUtils::Vector;

TRNUtils::TrnKDTree::Ray makeRay(Vector o, Vector d, float tmin, float tmax) {
    TRNUtils::TrnKDTree::Ray ray{};
    ray.tmin = tmin;
    ray.tmax = tmax;
    ray.origin[0] = o.x, ray.origin[1] = o.y, ray.origin[2] = o.z;
    ray.dir[0] = d.x, ray.dir[1] = d.y, ray.dir[2] = d.z;
    return ray;
}

TEST(RayTriangleSideTest, CasesOnOneTriangle) {
    // a, b, c run counter-clockwise seen from +z: the face normal is +z.
    const Vector a{0, 0, 0}, b{1, 0, 0}, c{0, 1, 0};
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* what;
        Vector origin, dir;
        float tmin, tmax;
        int answer;
        float t; // the shortened tmax of a hit
    } cases[] = {
        {"from the counter-clockwise side", {0.2f, 0.2f, 1}, {0, 0, -1}, 0, 1e18f, 1, 1.0f},
        {"from the other side", {0.2f, 0.2f, -1}, {0, 0, 1}, 0, 1e18f, 2, 1.0f},
        {"t scales with the direction's length", {0.2f, 0.2f, 1}, {0, 0, -4}, 0, 1e18f, 1, 0.25f},
        {"slanted ray", {-1, 0.25f, 1}, {1.25f, 0, -1}, 0, 1e18f, 1, 1.0f},
        {"outside the hypotenuse", {0.8f, 0.8f, 1}, {0, 0, -1}, 0, 1e18f, 0, 0},
        {"outside an edge", {-0.1f, 0.5f, 1}, {0, 0, -1}, 0, 1e18f, 0, 0},
        {"beyond tmax", {0.2f, 0.2f, 1}, {0, 0, -1}, 0, 0.5f, 0, 0},
        {"before tmin", {0.2f, 0.2f, 1}, {0, 0, -1}, 1.5f, 10, 0, 0},
        {"behind the origin with tmin -1", {0.2f, 0.2f, -0.5f}, {0, 0, -1}, -1, 1, 1, -0.5f},
        {"in the triangle's plane", {-1, 0.2f, 0}, {1, 0, 0}, 0, 1e18f, 0, 0},
        {"zero direction", {0.2f, 0.2f, 1}, {0, 0, 0}, 0, 1e18f, 0, 0},
        {"NaN origin", {nan, 0.2f, 1}, {0, 0, -1}, 0, 1e18f, 0, 0},
        {"NaN direction", {0.2f, 0.2f, 1}, {0, nan, -1}, 0, 1e18f, 0, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        for (uint32_t bits = 0; bits < 8; ++bits) {
            SCOPED_TRACE(bits);
            auto ray = makeRay(k.origin, k.dir, k.tmin, k.tmax);
            EXPECT_EQ(rayTriangleSideTest(a, b, c, bits, ray), k.answer);
            EXPECT_FLOAT_EQ(ray.tmax, k.answer ? k.t : k.tmax);
            EXPECT_EQ(ray.tmin, k.tmin);
        }
    }
}

TEST(RayTriangleSideTest, ReversedWindingAnswersTheOtherSide) {
    const Vector a{0, 0, 0}, b{1, 0, 0}, c{0, 1, 0};
    auto ray = makeRay({0.2f, 0.2f, 1}, {0, 0, -1}, 0, 1e18f);
    EXPECT_EQ(rayTriangleSideTest(a, c, b, 0, ray), 2);
}

TEST(RayTriangleSideTest, OrderBitsFollowVertexIndices) {
    EXPECT_EQ(triangleOrderBits(0, 1, 2), 4u); // c->a runs from index 2 down to 0
    EXPECT_EQ(triangleOrderBits(2, 1, 0), 3u);
    EXPECT_EQ(triangleOrderBits(1, 2, 0), 2u);
    EXPECT_EQ(triangleOrderBits(5, 3, 9), 5u);
}

// A quad of two triangles sharing the diagonal p1-p2: no ray through a point of the diagonal
// slips between the two, whichever stored order each triangle gives the shared edge (a ray
// whose volume for the edge is exactly 0 meets both, at the same distance).
TEST(RayTriangleSideTest, RaysThroughASharedEdgeHitOneTriangle) {
    const Vector p[4] = {
        {0.1f, 0.2f, 0.3f}, {1.3f, 0.1f, 0.35f}, {0.2f, 1.1f, 0.25f}, {1.4f, 1.3f, 0.3f}};
    const int triangles[2][2][3] = {{{0, 1, 2}, {1, 3, 2}}, {{0, 1, 2}, {2, 1, 3}}};
    for (const auto& pair : triangles) {
        int misses = 0;
        for (int i = 1; i < 200; ++i) {
            const float u = static_cast<float>(i) / 200.0f;
            const Vector onEdge = p[1] + (p[2] - p[1]) * u;
            const Vector dir{0.013f * static_cast<float>(i % 7), -0.02f, -1.0f};
            const Vector origin = onEdge - dir * 2.0f;
            int hits = 0;
            for (const auto& t : pair) {
                auto ray = makeRay(origin, dir, 0, 1e18f);
                // The second pair winds its second triangle the other way: either side counts.
                if (rayTriangleSideTest(p[t[0]], p[t[1]], p[t[2]],
                                        triangleOrderBits(t[0], t[1], t[2]), ray) != 0) {
                    ++hits;
                }
            }
            misses += hits == 0;
        }
        EXPECT_EQ(misses, 0);
    }
}

} // namespace
} // namespace TrnRender
