/*
 * Checks adjacency, border neighbours and vertex normals on small meshes built by hand. Most tests
 * share a mesh with a closed tetrahedron on vertices 0 to 3 and an open fan of two triangles on
 * vertices 4 to 7, so both closed and border vertices are at hand.
 */
#include "fluid/mesher/mesh.h"
#include "fluid/mesher/mesher.h"

#include "fluid/mesher/testing/mesher_fixtures.h"
#include "fluid/util/testing/log_capture.h"
#include "platform/kova/valloc_testing.h"

#include <gtest/gtest.h>

#include <vector>

using KUtils::Vector;

namespace {

void addVertex(TrnModifiableMesh& m, Vector p) {
    TrnModifiableMesh::Vertex v;
    v.position = p;
    ASSERT_TRUE(m.vertices.append(v));
}
void addTriangle(TrnModifiableMesh& m, int a, int b, int c) {
    ASSERT_TRUE(m.triangles.append({{a, b, c}}));
}

// A tetrahedron (closed) with an open fan beside it.
TrnModifiableMesh tetraAndFan() {
    TrnModifiableMesh m;
    for (Vector p : {Vector(0, 0, 0), Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1),
                     Vector(5, 0, 0), Vector(6, 0, 0), Vector(6, 1, 0), Vector(5, 1, 0)}) {
        addVertex(m, p);
    }
    addTriangle(m, 0, 2, 1);
    addTriangle(m, 0, 1, 3);
    addTriangle(m, 0, 3, 2);
    addTriangle(m, 1, 2, 3);
    addTriangle(m, 4, 5, 6);
    addTriangle(m, 4, 6, 7);
    return m;
}

TEST(TrnModifiableMesh, AdjacencyAndBoundaryNeighbours) {
    TrnModifiableMesh m = tetraAndFan();
    ASSERT_TRUE(m.buildAdjacency());
    // Six triangles with three corners each fill 18 entries.
    EXPECT_EQ(m.adjacencyPool.count, 18);
    EXPECT_EQ(m.vertices.data[0].adjacencyCount, 3);
    EXPECT_EQ(m.vertices.data[0].adjacency[0], 0);
    EXPECT_EQ(m.vertices.data[0].adjacency[2], 2);
    EXPECT_EQ(m.vertices.data[6].adjacencyCount, 2);
    int32_t out[36];
    EXPECT_EQ(m.boundaryNeighbours(0, out), 0) << "closed surface";
    ASSERT_EQ(m.boundaryNeighbours(4, out), 2) << "open border corner";
    // Vertex 4 is in triangles (4, 5, 6) and (4, 6, 7). Vertex 6 occurs in both and drops out; 5
    // and 7 occur once and remain, in the order they were met.
    EXPECT_EQ(out[0], 5);
    EXPECT_EQ(out[1], 7);
    EXPECT_EQ(m.boundaryNeighbours(6, out), 2);
    // Rebuilding gives the same lists, also when its scratch counts get no room of their own.
    auto lists = [](const TrnModifiableMesh& x) {
        std::vector<std::vector<int32_t>> out;
        for (int64_t i = 0; i < x.vertices.count; ++i) {
            const auto& v = x.vertices.data[i];
            out.emplace_back(v.adjacency, v.adjacency + v.adjacencyCount);
        }
        return out;
    };
    const auto first = lists(m);
    ASSERT_TRUE(m.buildAdjacency());
    EXPECT_EQ(lists(m), first);
    // The first allocation of the rebuild is refused, which drives it through the branch that
    // counts in the vertices themselves. The result must match the lists built with the dense
    // array.
    KUtils::vallocTesting::failNext(1);
    const bool rebuilt = m.buildAdjacency();
    // Reset before the assertion, so that a failure here does not leave the allocator's test state
    // set for later tests.
    KUtils::vallocTesting::reset();
    ASSERT_TRUE(rebuilt);
    EXPECT_EQ(lists(m), first);
}

TEST(TrnModifiableMesh, BoundaryNeighboursStopAtThirtySix) {
    TrnModifiableMesh m;
    addVertex(m, {0, 0, 0});
    for (int i = 0; i < 50; ++i) {
        addVertex(m, {float(i), 1, 0});
    }
    // Only the first 36 distinct neighbours, 1 to 36, are stored. Of these 2 to 36 each occur in
    // two triangles, so 1 is the one that is reported.
    for (int i = 1; i < 50; ++i) {
        addTriangle(m, 0, i, i + 1); // a fan of 49 triangles, 50 neighbours
    }
    ASSERT_TRUE(m.buildAdjacency());
    int32_t out[36];
    const int n = m.boundaryNeighbours(0, out);
    EXPECT_LE(n, 36);
    EXPECT_EQ(out[0], 1);
}

TEST(TrnModifiableMesh, BuildAdjacencyEdges) {
    TrnModifiableMesh empty;
    addVertex(empty, {0, 0, 0});
    // Without triangles the pool has size 0, and the build must still succeed with an empty list.
    ASSERT_TRUE(empty.buildAdjacency());
    EXPECT_EQ(empty.adjacencyPool.count, 0);
    EXPECT_EQ(empty.vertices.data[0].adjacencyCount, 0);

    fluidTesting::LogCapture log;
    TrnModifiableMesh bad = tetraAndFan();
    // Both ends of the range are tried: -1 is just below it, and 8 is the first index past
    // vertices 0 to 7.
    bad.triangles.data[3].v[1] = -1;
    EXPECT_FALSE(bad.buildAdjacency());
    EXPECT_EQ(log.occurrences("[ERROR] triangle index out of range: 3 -> v1=-1\n"), 1);
    bad.triangles.data[3].v[1] = 8;
    EXPECT_FALSE(bad.buildAdjacency());
    EXPECT_EQ(log.occurrences("[ERROR] triangle index out of range: 3 -> v1=8\n"), 1);

    TrnModifiableMesh m = tetraAndFan();
    m.clear();
    EXPECT_EQ(m.vertices.count, 0);
    EXPECT_EQ(m.triangles.count, 6) << "clear leaves the triangles";
}

TEST(VertexNormals, AreaWeightedAndDegenerate) {
    struct Case {
        bool keepBelowB;
        bool normalise;
        Vector isolated;
    } cases[] = {{true, true, {0, 0, 1}}, {false, true, {0, 0, -1}}, {true, false, {0, 0, 0}}};
    for (const Case& c : cases) {
        TrnModifiableMesh m = tetraAndFan();
        addVertex(m, {9, 9, 9}); // isolated
        // A degenerate triangle adds nothing.
        addTriangle(m, 4, 5, 5);
        ASSERT_TRUE(m.buildAdjacency());
        meshTesting::PlainParams params;
        params.gridUpAxis = 2;
        params.keepBelowB = c.keepBelowB;
        const uint8_t flag = c.normalise;
        // The job reaches its record through workRecord, so the record, the parameters and the
        // flag must outlive runMemberJob.
        Mesher::NormalsWork work{&m, &params, &flag};
        Mesher mesher;
        mesher.init(1);
        mesher.workRecord = &work;
        mesher.runMemberJob(Mesher::computeVertexNormalsJob, nullptr);
        // Vertex 8 has no triangles, so its sum is zero. Normalising replaces that with the up
        // axis, signed by keepBelowB; otherwise it stays zero.
        const Vector iso = m.vertices.data[8].normal;
        EXPECT_EQ(iso, c.isolated);
        // Triangles (4, 5, 6) and (4, 6, 7) each have the cross product (0, 0, 1), so the raw sum
        // has length 2 and the normalised one length 1.
        const Vector fan = m.vertices.data[4].normal; // two unit-area-2 triangles facing +z
        if (c.normalise) {
            EXPECT_NEAR(fan.z, 1.0f, 1e-6f);
        } else {
            EXPECT_NEAR(fan.z, 2.0f, 1e-6f);
        }
        // Vertex 3 of the tetrahedron: the outward faces' sum.
        const Vector t3 = m.vertices.data[3].normal;
        EXPECT_GT(t3.z, 0.0f);
    }
}

} // namespace
