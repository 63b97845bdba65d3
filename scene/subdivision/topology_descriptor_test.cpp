/*
 * Exercises the subdivider's topology descriptors on meshes small enough to count by hand: a few
 * triangles, one quad and a cube. Creases and corners are set on the mesh before a descriptor is
 * constructed, because the constructor takes them. Results are then read from the descriptor and,
 * after a split, from the mesh that received the new vertices and triangles. Map channels build
 * their map polygons before any edge work, and the geometry is prepared first where its corners,
 * creases or seams are carried over. The closing test sorts random records without a mesh.
 */
#include "scene/subdivision/topology_descriptor.h"

#include "scene/subdivision/mesh_voxel_mesh_info.h"
#include "scene/subdivision/testing/mesh_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <vector>

using namespace KUtils;
using namespace subdivTesting;

namespace {

// The x coordinate equals the index, so no two points coincide and comparing positions tells which
// vertex a copy came from.
std::vector<float> coordinates(int n) {
    std::vector<float> xyz;
    for (int i = 0; i < n; ++i) {
        xyz.insert(xyz.end(), {float(i), float(i % 3), float(i % 2)});
    }
    return xyz;
}

// A multiset makes the comparison independent of entry order while still counting repeated
// entries.
std::multiset<std::pair<int, float>> corners(const TopologyDescriptor& d) {
    std::multiset<std::pair<int, float>> out;
    for (int i = 0; i < d.cornerVerts.count(); ++i) {
        out.emplace(d.cornerVerts[i], d.cornerSharpness[i]);
    }
    return out;
}

// Counted by sharpness, as a crease has one value but two indices. The pair keeps its stored
// direction, so (0, 1) and (1, 0) compare as different.
std::multiset<std::pair<int, int>> creases(const TopologyDescriptor& d) {
    std::multiset<std::pair<int, int>> out;
    for (int i = 0; i < d.creaseSharpness.count(); ++i) {
        out.emplace(d.creaseVerts[2 * i], d.creaseVerts[2 * i + 1]);
    }
    return out;
}

// The cube as six quads of two triangles each, diagonals hidden.
const std::vector<float> kCube = {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0,
                                  0, 0, 1, 1, 0, 1, 1, 1, 1, 0, 1, 1};
// Both triangles of a quad start at its first vertex, so six indices per quad hold corners 0, 1, 2
// and 0, 2, 3, with the diagonal between corners 0 and 2.
std::vector<int> cubeFaces() {
    const int quads[6][4] = {{0, 3, 2, 1}, {4, 5, 6, 7}, {0, 1, 5, 4},
                             {1, 2, 6, 5}, {2, 3, 7, 6}, {3, 0, 4, 7}};
    std::vector<int> f;
    for (const auto& q : quads) {
        f.insert(f.end(), {q[0], q[1], q[2], q[0], q[2], q[3]});
    }
    return f;
}
// One bit per triangle edge, set when the edge is visible. In triangle 0, 1, 2 the last edge is
// the diagonal, leaving bits 0 and 1 (3); in 0, 2, 3 it is the first, leaving bits 1 and 2 (6).
std::vector<int> quadBits(int quads) {
    std::vector<int> bits;
    for (int q = 0; q < quads; ++q) {
        bits.insert(bits.end(), {3, 6});
    }
    return bits;
}

} // namespace

// Edge 0-1 belongs to all three triangles, which breaks the limit of two faces per edge, so both
// its ends are split per face use: 3 + 3 copies plus the 3 untouched vertices give 9.
TEST(TopologyDescriptor, ThreeTrianglesOnOneEdgeSplitBothEnds) {
    MeshVoxelMeshInfo mesh;
    fillMesh(mesh, coordinates(5), {0, 1, 2, 1, 0, 3, 0, 1, 4});
    mesh.setCreases(array<int>({0, 2, 0, 1}), array<float>({2.0f, 3.0f}));
    mesh.setVelocities(points(coordinates(5)));
    GeometryDescriptor geometry(mesh);
    ASSERT_TRUE(geometry.checkIndices());
    geometry.prepareTopology();
    ASSERT_TRUE(geometry.wasSplit());
    // 0 and 1 get one copy per face use (3 each), 2, 3 and 4 keep one.
    EXPECT_EQ(mesh.getNumVerts(), 9);
    EXPECT_EQ(mesh.getNormals(), nullptr);
    // Copies of one vertex are numbered consecutively: 0 to 2 come from vertex 0 and 3 to 5 from
    // vertex 1, while the unsplit vertex 2 becomes 6. Unsplit vertices are not pinned.
    const std::multiset<std::pair<int, float>> pinned = {{0, 100}, {1, 100}, {2, 100},
                                                         {3, 100}, {4, 100}, {5, 100}};
    EXPECT_EQ(corners(geometry), pinned);
    // No two triangles share an edge any more.
    std::map<std::pair<int, int>, int> uses;
    for (int t = 0; t < 3; ++t) {
        for (int e = 0; e < 3; ++e) {
            const int a = mesh.getFaces()[3 * t + e], b = mesh.getFaces()[3 * t + (e + 1) % 3];
            // The key is ordered by vertex, so the two directions of an edge count as the same
            // one.
            ++uses[{std::min(a, b), std::max(a, b)}];
        }
    }
    for (const auto& [edge, count] : uses) {
        EXPECT_EQ(count, 1) << edge.first << "-" << edge.second;
    }
    // Every copy sits where its vertex was, velocities included.
    for (int d = 0; d < 9; ++d) {
        const int source = geometry.splitSources()[size_t(d)];
        EXPECT_EQ(mesh.getVerts()[d], points(coordinates(5))[source]);
        EXPECT_EQ(mesh.getVelocities()[d], points(coordinates(5))[source]);
    }
    // The polygons follow the split triangles.
    for (int i = 0; i < mesh.getNumPolygons(); ++i) {
        const Polygon& p = mesh.getPolygons()[i];
        for (int k = 0; k < 3; ++k) {
            // Polygons and triangles hold separate copies of the indices, and the split has to
            // change both alike.
            EXPECT_EQ(p.verts[k], mesh.getFaces()[3 * p.faces[0] + k]);
        }
    }
    // The crease from vertex 0 (three copies) to 2 becomes three; the one from 0 to 1 goes.
    const std::multiset<std::pair<int, int>> expected = {{0, 6}, {1, 6}, {2, 6}};
    EXPECT_EQ(creases(geometry), expected);
}

// No edge here has more than one face, so only the vertex test can trigger the split: vertex 0
// ends edges 0-1, 2-0, 0-3 and 4-0, four boundary edges where two are allowed. Its two face uses
// give 5 + 1 = 6 vertices.
TEST(TopologyDescriptor, BowtieVertexIsSplitInTwo) {
    MeshVoxelMeshInfo mesh;
    fillMesh(mesh, coordinates(5), {0, 1, 2, 0, 3, 4});
    GeometryDescriptor geometry(mesh);
    geometry.buildHalfEdges();
    geometry.countBoundaryEdges();
    EXPECT_EQ(geometry.boundaryEdgeCounts()[0], 4);
    geometry.prepareTopology();
    ASSERT_TRUE(geometry.wasSplit());
    EXPECT_EQ(mesh.getNumVerts(), 6);
    // Index positions 0 and 3 are the two triangle corners that shared vertex 0.
    EXPECT_NE(mesh.getFaces()[0], mesh.getFaces()[3]);
    EXPECT_EQ(corners(geometry), (std::multiset<std::pair<int, float>>{{0, 100}, {1, 100}}));
}

TEST(TopologyDescriptor, ClosedManifoldMeshPassesUnchanged) {
    MeshVoxelMeshInfo mesh;
    fillMesh(mesh, kCube, cubeFaces(), quadBits(6));
    mesh.setCreases(array<int>({0, 1}), array<float>({2.5f}));
    mesh.setCorners(array<int>({6}), array<float>({1.5f}));
    Vector* verts = mesh.getVerts();
    GeometryDescriptor geometry(mesh);
    // Known right after construction, before any half-edge is built: six quads of four edges. The
    // hidden diagonals do not count.
    EXPECT_EQ(geometry.numHalfEdges(), 24);
    geometry.prepareTopology();
    EXPECT_FALSE(geometry.wasSplit());
    // Comparing the pointer shows that the vertex array was not replaced, which equal positions
    // alone would not.
    EXPECT_EQ(mesh.getVerts(), verts);
    // Every cube edge joins two faces, so 24 half-edges collapse into 12 records.
    EXPECT_EQ(geometry.edges().size(), 12u);
    for (const EdgeRecord& e : geometry.edges()) {
        EXPECT_EQ(e.faceCount, 2);
    }
    EXPECT_EQ(corners(geometry), (std::multiset<std::pair<int, float>>{{6, 1.5f}}));
    EXPECT_EQ(creases(geometry), (std::multiset<std::pair<int, int>>{{0, 1}}));
}

TEST(TopologyDescriptor, InconsistentAndOutOfRangeEntriesAreDropped) {
    MeshVoxelMeshInfo mesh;
    fillMesh(mesh, kCube, cubeFaces(), quadBits(6));
    // Two crease values call for four indices but there are six, and one corner value comes with
    // two indices. Such arrays are dropped whole, not trimmed to the shorter length.
    mesh.setCreases(array<int>({0, 1, 1, 2, 2, 3}), array<float>({1, 2}));
    mesh.setCorners(array<int>({1, 2}), array<float>({1}));
    GeometryDescriptor dropped(mesh);
    EXPECT_EQ(dropped.creaseVerts.count(), 0);
    EXPECT_EQ(dropped.cornerVerts.count(), 0);

    // The counts now agree, so entries are judged singly against the range 0 to 7. A crease goes
    // when either end is outside, and the survivors keep their own values: corner 5 still has 3
    // after 8 is removed.
    mesh.setCreases(array<int>({0, 1, 1, 8, -1, 2}), array<float>({1, 2, 3}));
    mesh.setCorners(array<int>({3, 8, 5}), array<float>({1, 2, 3}));
    GeometryDescriptor filtered(mesh);
    EXPECT_EQ(creases(filtered), (std::multiset<std::pair<int, int>>{{0, 1}}));
    EXPECT_EQ(corners(filtered), (std::multiset<std::pair<int, float>>{{3, 1}, {5, 3}}));
}

TEST(TopologyDescriptor, IndicesOutsideTheVerticesAreFound) {
    MeshVoxelMeshInfo mesh;
    fillMesh(mesh, kCube, cubeFaces(), quadBits(6));
    GeometryDescriptor good(mesh);
    EXPECT_TRUE(good.checkIndices());
    // Index 8 is one past the last cube vertex. The triangles stay valid, so the failure must come
    // from the polygon check.
    mesh.getPolygons()[2].verts[1] = 8;
    GeometryDescriptor bad(mesh);
    EXPECT_FALSE(bad.checkIndices());
}

TEST(TopologyDescriptor, PinBoundaryVerticesOfAQuad) {
    MeshVoxelMeshInfo mesh;
    // Vertex 4 belongs to no face and has no boundary edges, so pinning passes it over and its
    // corner of sharpness 2 survives.
    fillMesh(mesh, coordinates(5), {0, 1, 2, 0, 2, 3}, {3, 6});
    mesh.setCorners(array<int>({4}), array<float>({2}));
    GeometryDescriptor geometry(mesh);
    geometry.pinBoundaryVertices();
    // New pins are added behind the existing corners rather than replacing them. No preparation
    // ran before, so pinning has to obtain the boundary counts itself.
    EXPECT_EQ(geometry.cornerVerts[0], 4);
    EXPECT_EQ(corners(geometry), (std::multiset<std::pair<int, float>>{
                                     {4, 2}, {0, 100}, {1, 100}, {2, 100}, {3, 100}}));

    MeshVoxelMeshInfo closed;
    fillMesh(closed, kCube, cubeFaces(), quadBits(6));
    GeometryDescriptor cube(closed);
    cube.pinBoundaryVertices();
    EXPECT_EQ(cube.cornerVerts.count(), 0);
}

TEST(MapChannelDescriptor, BoundaryModesAndPinning) {
    struct Case {
        const char* name;
        bool cube; // else one quad
        bool seam; // the cube's map splits every quad off (24 map vertices)
        int mode;
        // Expected corner entries, repeats included, not distinct vertices. The seamed cube gives
        // 12 edges x 2 sides x 2 ends = 48, two for each of its 24 map vertices; the quad gives 4
        // border edges x 2 ends = 8.
        int pins;
    };
    const Case cases[] = {
        {"mode 1 without seams", true, false, 1, 0},
        {"mode 1 on the cube's seams", true, true, 1, 48},
        {"mode 2 on a quad", false, false, 2, 8},
        {"mode 0", false, false, 0, 0},
    };
    for (const Case& c : cases) {
        MeshVoxelMeshInfo mesh;
        std::vector<int> mapFaces;
        int mapVerts;
        if (c.cube) {
            fillMesh(mesh, kCube, cubeFaces(), quadBits(6));
            if (c.seam) {
                for (int q = 0; q < 6; ++q) {
                    // Quad q owns map vertices 4q to 4q + 3 and shares none, which turns every
                    // cube edge into a seam.
                    mapFaces.insert(mapFaces.end(),
                                    {4 * q, 4 * q + 1, 4 * q + 2, 4 * q, 4 * q + 2, 4 * q + 3});
                }
                mapVerts = 24;
            } else {
                mapFaces = cubeFaces();
                mapVerts = 8;
            }
        } else {
            fillMesh(mesh, coordinates(4), {0, 1, 2, 0, 2, 3}, {3, 6});
            mapFaces = {0, 1, 2, 0, 2, 3};
            mapVerts = 4;
        }
        mesh.addMapChannel(
            MeshVoxelMapChannel(0, false, points(coordinates(mapVerts)), array(mapFaces)));
        GeometryDescriptor geometry(mesh);
        geometry.prepareTopology();
        // Seams are found by looking at the geometry's edges, so its half-edges and edge list must
        // exist before the map boundaries are held.
        geometry.buildHalfEdges();
        geometry.buildEdgeList();
        MapChannelDescriptor map(mesh, *mesh.getMapChannel(0));
        ASSERT_TRUE(map.buildMapPolygons()) << c.name;
        ASSERT_TRUE(map.checkIndices()) << c.name;
        map.prepareTopology();
        map.holdMapBoundaries(geometry, c.mode);
        EXPECT_EQ(map.cornerVerts.count(), c.pins) << c.name;
        std::map<int, int> perVertex;
        for (int i = 0; i < map.cornerVerts.count(); ++i) {
            ++perVertex[map.cornerVerts[i]];
            EXPECT_EQ(map.cornerSharpness[i], 100.0f);
        }
        if (c.mode == 2) {
            ASSERT_EQ(perVertex.size(), 4u) << c.name;
            for (const auto& [v, n] : perVertex) {
                // A map vertex of the quad ends two border edges and is pinned once for each.
                EXPECT_EQ(n, 2) << c.name << ": map vertex " << v;
            }
        }
    }
}

TEST(MapChannelDescriptor, MapPolygonsCornersAndCreasesFromTheGeometry) {
    MeshVoxelMeshInfo mesh;
    fillMesh(mesh, kCube, cubeFaces(), quadBits(6));
    mesh.setCorners(array<int>({2}), array<float>({3.0f}));
    mesh.setCreases(array<int>({0, 3}), array<float>({4.0f}));
    std::vector<int> mapFaces;
    for (int q = 0; q < 6; ++q) {
        mapFaces.insert(mapFaces.end(), {4 * q, 4 * q + 1, 4 * q + 2, 4 * q, 4 * q + 2, 4 * q + 3});
    }
    mesh.addMapChannel(MeshVoxelMapChannel(0, false, points(coordinates(24)), array(mapFaces)));
    GeometryDescriptor geometry(mesh);
    geometry.prepareTopology();
    MapChannelDescriptor map(mesh, *mesh.getMapChannel(0));
    ASSERT_TRUE(map.buildMapPolygons());
    // Polygon 0 (0, 3, 2, 1) maps through its triangles to map vertices (0, 1, 2, 3).
    ASSERT_EQ(map.getNumPolygons(), 6);
    // Geometry corner k of quad q lands on map vertex 4q + k, which the expectations below rely
    // on.
    EXPECT_EQ(std::vector<int>(map.getPolygons()[0].verts, map.getPolygons()[0].verts + 4),
              (std::vector<int>{0, 1, 2, 3}));
    map.prepareTopology();
    map.takeGeometryCorners(geometry);
    // Geometry vertex 2 is the third corner of quads 0, 3 and 4's triangles.
    std::set<int> cornered;
    for (int i = 0; i < map.cornerVerts.count(); ++i) {
        cornered.insert(map.cornerVerts[i]);
        EXPECT_EQ(map.cornerSharpness[i], 3.0f);
    }
    // Vertex 2 sits at corner 2 of quad 0, corner 1 of quad 3 and corner 0 of quad 4, giving 2, 4
    // x 3 + 1 = 13 and 4 x 4 = 16. A set is used, so repeated entries would pass.
    EXPECT_EQ(cornered, (std::set<int>{2, 13, 16}));
    map.takeGeometryCreases(geometry);
    // Edge (0, 3) lies in quad 0 (corner 0) and quad 5 (corner 0, from 3 to 0).
    EXPECT_EQ(creases(map), (std::multiset<std::pair<int, int>>{{0, 1}, {20, 21}}));
    map.pinAllMapVertices();
    // The three or more corners taken from the geometry are replaced, not extended: exactly one
    // entry per map vertex remains, in index order.
    ASSERT_EQ(map.cornerVerts.count(), 24);
    for (int i = 0; i < 24; ++i) {
        EXPECT_EQ(map.cornerVerts[i], i);
        EXPECT_EQ(map.cornerSharpness[i], 100.0f);
    }
}

TEST(TopologyDescriptor, FanEdgesAreCountedAsRuns) {
    // Half-edges of a map fan reached in descending order of their lower vertex.
    MeshVoxelMeshInfo mesh;
    // Geometry vertex 4 maps to 0, 1 and 2 in the three triangles, so map vertices can only be
    // found through each polygon's own triangle.
    fillMesh(mesh, coordinates(5), {4, 3, 0, 4, 0, 1, 4, 1, 2}, {});
    mesh.addMapChannel(MeshVoxelMapChannel(0, false, points(coordinates(5)),
                                           array<int>({0, 1, 4, 1, 2, 4, 2, 3, 4})));
    MapChannelDescriptor map(mesh, *mesh.getMapChannel(0));
    ASSERT_TRUE(map.buildMapPolygons());
    map.countBoundaryEdges();
    map.buildEdgeList();
    // A fan of three triangles: 2 inner edges of two faces, 5 border edges.
    int inner = 0;
    for (const EdgeRecord& e : map.edges()) {
        inner += e.faceCount == 2;
    }
    EXPECT_EQ(inner, 2);
    // Three triangles give nine half-edges; the inner edges 1-4 and 2-4 use two each, leaving five
    // single ones, hence 2 + 5 = 7 records. Vertex 4 ends border edges 0-4 and 3-4.
    EXPECT_EQ(map.edges().size(), 7u);
    EXPECT_EQ(map.boundaryEdgeCounts()[4], 2);
}

TEST(TopologyDescriptor, QuicksortsAgreeWithStdSort) {
    std::mt19937 random(99);
    for (int round = 0; round < 200; ++round) {
        // Sizes from 0 to 59 cover the empty range, the short ranges sorted by selection and those
        // long enough to be partitioned. The fixed seed makes a failure repeatable.
        const int n = int(random() % 60);
        std::vector<HalfEdge> edges;
        std::vector<EdgeKey> keys;
        for (int i = 0; i < n; ++i) {
            // Only 35 distinct key pairs exist, so equal keys are frequent. The polygon field
            // holds the element's original position as an identity.
            edges.push_back(HalfEdge{int(random() % 5), int(random() % 7), i, 0});
            keys.push_back(EdgeKey{int(random() % 9), i, 0});
        }
        sortHalfEdges(edges.data(), edges.data() + n);
        sortEdgeKeys(keys.data(), keys.data() + n);
        EXPECT_TRUE(std::is_sorted(edges.begin(), edges.end(), [](auto& a, auto& b) {
            return a.lower != b.lower ? a.lower < b.lower : a.higher < b.higher;
        }));
        EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end(),
                                   [](auto& a, auto& b) { return a.key < b.key; }));
        std::set<int> seen;
        for (const HalfEdge& e : edges) {
            seen.insert(e.polygon);
        }
        // Being sorted would not reveal a record overwritten by a copy of another; n distinct
        // identities show that none was lost. The order among equal keys is left open.
        EXPECT_EQ(int(seen.size()), n);
    }
}
