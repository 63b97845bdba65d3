/*
 * Tests the rebuilding of polygons from triangles with hidden edges. A table of small meshes pins
 * down exact vertex loops and triangle lists, separate tests cover the use of start entries and
 * the clearing of a list, and random meshes are checked against general rules only. Each mesh goes
 * through fillMesh, which sets vertices, faces, visibility and starts and then rebuilds the
 * polygons; expectInvariants reads the result back through the mesh.
 */
#include "scene/subdivision/polygon_list.h"

#include "scene/subdivision/mesh_voxel_mesh_info.h"
#include "scene/subdivision/testing/mesh_fixtures.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using namespace KUtils;
using namespace subdivTesting;

namespace {

using Lists = std::vector<std::vector<int>>;

// Every index is a vertex, every triangle lies in exactly one polygon with ascending triangle
// indices, a polygon of j triangles has j + 2 vertices, and the storage holds T + 2P entries.
void expectInvariants(MeshVoxelMeshInfo& mesh, const std::string& label) {
    const int numFaces = mesh.getNumFaces();
    const int numPolygons = mesh.getNumPolygons();
    // Counts how many polygons name each triangle; the loop at the end wants exactly one, so
    // neither a lost nor a doubled triangle passes.
    std::vector<int> uses(size_t(numFaces), 0);
    int vertexEntries = 0;
    for (int i = 0; i < numPolygons; ++i) {
        const Polygon& p = mesh.getPolygons()[i];
        ASSERT_GE(p.numVerts, 3) << label;
        vertexEntries += p.numVerts;
        for (int k = 0; k < p.numVerts; ++k) {
            ASSERT_GE(p.verts[k], 0) << label;
            ASSERT_LT(p.verts[k], mesh.getNumVerts()) << label;
        }
        for (int k = 0; k < p.numVerts - 2; ++k) {
            ASSERT_GE(p.faces[k], 0) << label;
            ASSERT_LT(p.faces[k], numFaces) << label;
            ++uses[size_t(p.faces[k])];
            if (k > 0) {
                EXPECT_LT(p.faces[k - 1], p.faces[k]) << label;
            }
        }
    }
    for (int t = 0; t < numFaces; ++t) {
        EXPECT_EQ(uses[size_t(t)], 1) << label << ": triangle " << t;
    }
    // Summing j + 2 over the polygons gives T + 2P: a hexagon of 4 triangles has 4 + 2 = 6
    // entries. Storage is checked separately, so unused room at its end would show.
    EXPECT_EQ(vertexEntries, numFaces + 2 * numPolygons) << label;
    EXPECT_EQ(mesh.polygonList().vertexStorageSize(), numFaces + 2 * numPolygons) << label;
    EXPECT_EQ(mesh.polygonList().triangleStorageSize(), numFaces) << label;
}

// The grouping reads only indices, so the positions merely have to supply the vertex count.
std::vector<float> coordinates(int n) {
    std::vector<float> xyz;
    for (int i = 0; i < n; ++i) {
        xyz.insert(xyz.end(), {float(i), float(i * i % 7), 0.0f});
    }
    return xyz;
}

// Bits per triangle: 1 edge 0, 2 edge 1, 4 edge 2 visible.
struct Case {
    const char* name;
    int numVerts;
    std::vector<int> faces;
    std::vector<int> visibility; // empty: all visible
    std::vector<int> starts;
    Lists polygons;
    Lists triangles;
};

// Four triangles around vertex 0; with visibility 3, 2, 2, 6 the three inner edges 0-2, 0-3 and
// 0-4 are hidden and the six outer ones remain.
const int hexagonFan[] = {0, 1, 2, 0, 2, 3, 0, 3, 4, 0, 4, 5};

// Shifting the fan gives a second hexagon on vertices of its own, so two can stand in one mesh
// without sharing an edge.
std::vector<int> fan(int offset) {
    std::vector<int> f;
    for (int v : hexagonFan) {
        f.push_back(v + offset);
    }
    return f;
}

std::vector<int> concat(std::vector<int> a, const std::vector<int>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace

// The last two cases fail walkLoop in different ways. The open chain shows 2 + 1 + 1 = 4 edges
// where 5 are needed; the other has its 5 edges, but four of them meet at vertex 1.
TEST(ReconstructPolygons, Cases) {
    const Case cases[] = {
        {"all visible", 4, {0, 1, 2, 0, 2, 3}, {}, {}, {{0, 1, 2}, {0, 2, 3}}, {{0}, {1}}},
        {"quad through the first triangle's edge c-a",
         4,
         {0, 1, 2, 0, 2, 3},
         {3, 6},
         {},
         {{0, 1, 2, 3}},
         {{0, 1}}},
        {"hexagon fan from its lowest triangle's first visible edge",
         6,
         fan(0),
         {3, 2, 2, 6},
         {},
         {{0, 1, 2, 3, 4, 5}},
         {{0, 1, 2, 3}}},
        {"hexagon rotated to its start vertex",
         6,
         fan(0),
         {3, 2, 2, 6},
         {3},
         {{3, 4, 5, 0, 1, 2}},
         {{0, 1, 2, 3}}},
        {"a start vertex off the loop keeps the order",
         7,
         fan(0),
         {3, 2, 2, 6},
         {6},
         {{0, 1, 2, 3, 4, 5}},
         {{0, 1, 2, 3}}},
        {"two quads in the order of their lowest triangles",
         8,
         {4, 5, 6, 0, 1, 2, 4, 6, 7, 0, 2, 3},
         {3, 3, 6, 6},
         {},
         {{4, 5, 6, 7}, {0, 1, 2, 3}},
         {{0, 2}, {1, 3}}},
        {"shared edge a-b puts d between a and b",
         4,
         {0, 1, 2, 1, 0, 3},
         {6, 6},
         {},
         {{0, 3, 1, 2}},
         {{0, 1}}},
        {"shared edge b-c puts d between b and c",
         4,
         {0, 1, 2, 2, 1, 3},
         {5, 6},
         {},
         {{0, 1, 3, 2}},
         {{0, 1}}},
        {"a start list shorter than the polygons",
         12,
         concat(fan(0), fan(6)),
         {3, 2, 2, 6, 3, 2, 2, 6},
         {2},
         {{2, 3, 4, 5, 0, 1}, {6, 7, 8, 9, 10, 11}},
         {{0, 1, 2, 3}, {4, 5, 6, 7}}},
        {"a hidden edge that no other triangle hides", 3, {0, 1, 2}, {3}, {}, {{0, 1, 2}}, {{0}}},
        {"an open chain comes out as triangles",
         5,
         {0, 1, 2, 0, 2, 3, 0, 3, 4},
         {3, 2, 2},
         {},
         {{0, 1, 2}, {0, 2, 3}, {0, 3, 4}},
         {{0}, {1}, {2}}},
        {"a vertex with more than two visible edges comes out as triangles",
         4,
         {0, 1, 2, 0, 2, 3, 0, 3, 1},
         {3, 2, 6},
         {},
         {{0, 1, 2}, {0, 2, 3}, {0, 3, 1}},
         {{0}, {1}, {2}}},
    };
    for (const Case& c : cases) {
        MeshVoxelMeshInfo mesh;
        fillMesh(mesh, coordinates(c.numVerts), c.faces, c.visibility, c.starts);
        EXPECT_EQ(polygonVerts(mesh), c.polygons) << c.name;
        EXPECT_EQ(polygonTriangles(mesh), c.triangles) << c.name;
        expectInvariants(mesh, c.name);
    }
}

TEST(ReconstructPolygons, MalformedGroupStillUsesItsStartEntry) {
    // The open chain comes first and takes entry 0; the hexagon after it takes entry 1.
    MeshVoxelMeshInfo mesh;
    fillMesh(mesh, coordinates(11), concat({0, 1, 2, 0, 2, 3, 0, 3, 4}, fan(5)),
             {3, 2, 2, 3, 2, 2, 6}, {1, 8});
    const Lists polygons = polygonVerts(mesh);
    // Three loose triangles from the chain, then the hexagon.
    ASSERT_EQ(polygons.size(), 4u);
    // Vertex 8 is the second entry. If the chain had not used up the first, the hexagon would look
    // for vertex 1, miss it and start at 5.
    EXPECT_EQ(polygons[3], (std::vector<int>{8, 9, 10, 5, 6, 7}));
}

TEST(ReconstructPolygons, ClearEmptiesTheList) {
    MeshVoxelMeshInfo mesh;
    fillMesh(mesh, coordinates(4), {0, 1, 2, 0, 2, 3}, {3, 6});
    ASSERT_EQ(mesh.getNumPolygons(), 1);
    mesh.clearPolygons();
    EXPECT_EQ(mesh.getNumPolygons(), 0);
    EXPECT_EQ(mesh.getPolygons(), nullptr);
    EXPECT_EQ(mesh.polygonList().vertexStorageSize(), 0);
}

TEST(ReconstructPolygons, RandomTriangleSoupsKeepTheInvariants) {
    // The fixed seed makes each run draw the same meshes. Indices are in range, but triangles may
    // repeat vertices or share an edge many times.
    std::mt19937 random(4711);
    for (int round = 0; round < 400; ++round) {
        const int numVerts = 3 + int(random() % 12);
        const int numFaces = 1 + int(random() % 40);
        std::vector<int> faces, visibility, starts;
        for (int i = 0; i < 3 * numFaces; ++i) {
            faces.push_back(int(random() % uint32_t(numVerts)));
        }
        for (int t = 0; t < numFaces; ++t) {
            visibility.push_back(int(random() % 8));
        }
        for (int i = int(random() % 4); i > 0; --i) {
            // Draws from -1 to numVerts, so some starts are not vertices of the mesh and must
            // leave the loop order alone.
            starts.push_back(int(random() % uint32_t(numVerts + 2)) - 1);
        }
        MeshVoxelMeshInfo mesh;
        fillMesh(mesh, coordinates(numVerts), faces, visibility, starts);
        expectInvariants(mesh, "round " + std::to_string(round));
        // ASSERT macros return only from the helper, so the failure has to be asked for here to
        // stop the rounds.
        if (HasFatalFailure()) {
            return;
        }
    }
}
