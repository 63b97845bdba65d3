/*
 * Exercises triangulate and reverseWinding on small index and count arrays and compares the
 * results whole. Each polygon is cut into a fan whose triangles start at the polygon's last vertex
 * and run backwards. The tests pin the corner order, the source face of each triangle and the edge
 * bits that tell polygon edges from diagonals, then the refused counts, and finally what reversal
 * does to bits that triangulation produced.
 */
#include "scene/alembic/mesh_triangulation.h"

#include <gtest/gtest.h>

#include <vector>

using namespace KUtils;

TEST(Triangulate, FansAroundTheLastVertexWithEdgeBits) {
    struct Case {
        const char* what;
        std::vector<int32_t> indices;
        std::vector<int32_t> counts;
        std::vector<int32_t> corners;
        std::vector<int32_t> faces;
        // Bit 0 is the edge from corner 0 to 1, bit 1 from 1 to 2, bit 2 from 2 to 0. The quad's
        // first triangle 3, 2, 1 has its diagonal last, giving 1 + 2 = 3; its second, 3, 1, 0, has
        // it first, giving 2 + 4 = 6.
        std::vector<uint8_t> edges;
    };
    const Case cases[] = {
        {"quad", {0, 1, 2, 3}, {4}, {3, 2, 1, 3, 1, 0}, {0, 0}, {3, 6}},
        {"pentagon",
         {10, 11, 12, 13, 14},
         {5},
         {14, 13, 12, 14, 12, 11, 14, 11, 10},
         {0, 0, 0},
         {3, 2, 6}},
        {"triangle, line, quad",
         {0, 1, 2, 3, 4, 5, 6, 7, 8},
         {3, 2, 4},
         {2, 1, 0, 8, 7, 6, 8, 6, 5},
         {0, 2, 2},
         {7, 3, 6}},
        {"a face past the indices stops there", {0, 1, 2, 3, 4}, {3, 3, 3}, {2, 1, 0}, {0}, {7}},
        {"an empty face", {0, 1, 2}, {0, 3}, {2, 1, 0}, {1}, {7}},
    };
    for (const Case& c : cases) {
        Triangulation t;
        ASSERT_TRUE(triangulate(c.indices.data(), c.indices.size(), c.counts.data(),
                                c.counts.size(), true, t))
            << c.what;
        EXPECT_EQ(t.corners, c.corners) << c.what;
        EXPECT_EQ(t.face, c.faces) << c.what;
        EXPECT_EQ(t.edges, c.edges) << c.what;
    }
}

TEST(Triangulate, WithoutIndicesThePositionsAreTheCorners) {
    const int32_t counts[] = {3, 4};
    Triangulation t;
    ASSERT_TRUE(triangulate(nullptr, 7, counts, 2, false, t));
    // The corners number the positions 0 to 6 directly: the quad owns 3 to 6, so its fan starts at
    // 6.
    EXPECT_EQ(t.corners, (std::vector<int32_t>{2, 1, 0, 6, 5, 4, 6, 4, 3}));
    EXPECT_EQ(t.triangleCount(), 3);
}

TEST(Triangulate, RefusesCountsThatCannotBeRight) {
    const int32_t indices[] = {0, 1, 2};
    struct Case {
        const char* what;
        std::vector<int32_t> counts;
    };
    // In 32 bits the last row's sum would wrap to 1, which looks like a plausible count.
    const Case cases[] = {
        {"no faces", {}},
        {"a negative count", {3, -1}},
        {"a sum past 32 bits", {0x7fffffff, 0x7fffffff, 3}},
    };
    for (const Case& c : cases) {
        Triangulation t;
        EXPECT_FALSE(triangulate(indices, 3, c.counts.data(), c.counts.size(), true, t)) << c.what;
    }
}

TEST(Triangulate, ReversedWindingSwapsTheEdgesThatSwap) {
    // Corners 0 and 2 trade places, so the edges 0->1 and 1->2 trade theirs: the quad's two
    // triangles keep the outline as polygon edges and the diagonal hidden.
    const int32_t quad[] = {0, 1, 2, 3};
    const int32_t pentagon[] = {0, 1, 2, 3, 4};
    const int32_t four = 4, five = 5;
    Triangulation q, p;
    ASSERT_TRUE(triangulate(quad, 4, &four, 1, true, q));
    ASSERT_TRUE(triangulate(pentagon, 5, &five, 1, true, p));
    reverseWinding(q);
    reverseWinding(p);
    EXPECT_EQ(q.corners, (std::vector<int32_t>{1, 2, 3, 0, 1, 3}));
    EXPECT_EQ(q.edges, (std::vector<uint8_t>{3, 5}));
    // Swapping bits 0 and 1 turns 3, 2, 6 into 3, 1, 5.
    EXPECT_EQ(p.edges, (std::vector<uint8_t>{3, 1, 5}));
}
