/*
 * Builds small meshes and voxels, subdivides them in place and checks counts, positions, indices,
 * material ids, edge visibility and messages. Expected values are worked out by hand, taken from a
 * separate OpenSubdiv refinement in farRefine, or captured from the input beforehand. Mesh tests
 * go through run, which calls setup and then subdivide, on a subdivider of the test's own where
 * its state is inspected afterwards. Because the result replaces the input, anything derived from
 * the base mesh has to be read before the run. The message tests also depend on which setup came
 * last, since OpenSubdiv's callbacks share one process-wide target.
 */
#include "scene/subdivision/mesh_subdivider.h"

#include "core/thread_manager.h"
#include "scene/proxymesh/mesh_channel.h"
#include "scene/proxymesh/mesh_voxel.h"
#include "scene/subdivision/mesh_subdivider_impl.h"
#include "scene/subdivision/mesh_voxel_mesh_info.h"
#include "scene/subdivision/testing/mesh_fixtures.h"
#include "scene/subdivision/testing/recording_reporter.h"

#include <opensubdiv/far/error.h>
#include <opensubdiv/far/primvarRefiner.h>
#include <opensubdiv/far/topologyDescriptor.h>
#include <opensubdiv/far/topologyRefinerFactory.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

using namespace KUtils;
using namespace subdivTesting;
namespace Far = OpenSubdiv::Far;
namespace Sdc = OpenSubdiv::Sdc;

namespace {

// A unit square, counter-clockwise, so that its normal is +z. Tests split it along the diagonal
// 0-2 into triangles (0, 1, 2) and (0, 2, 3).
const std::vector<float> kQuad = {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0};
const std::vector<float> kCube = {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0,
                                  0, 0, 1, 1, 0, 1, 1, 1, 1, 0, 1, 1};
// Corner order within a row matters: cubeFaces cuts each quad from its first to its third corner,
// and quadBits hides exactly that diagonal.
const int kCubeQuads[6][4] = {{0, 3, 2, 1}, {4, 5, 6, 7}, {0, 1, 5, 4},
                              {1, 2, 6, 5}, {2, 3, 7, 6}, {3, 0, 4, 7}};

// Turns each quad (q0, q1, q2, q3) into (q0, q1, q2) and (q0, q2, q3), so triangles 2q and 2q + 1
// belong to quad q. The first row gives (0, 3, 2) and (0, 2, 1).
std::vector<int> cubeFaces() {
    std::vector<int> f;
    for (const auto& q : kCubeQuads) {
        f.insert(f.end(), {q[0], q[1], q[2], q[0], q[2], q[3]});
    }
    return f;
}
// One bit per triangle edge, edge 0 lowest. 3 shows edges 0 and 1 and hides the closing edge c-a;
// 6 hides edge 0, the same diagonal seen from the second triangle, and shows the other two. Both
// sides have to hide it for the pair to form a quad.
std::vector<int> quadBits(int quads) {
    std::vector<int> bits;
    for (int q = 0; q < quads; ++q) {
        bits.insert(bits.end(), {3, 6});
    }
    return bits;
}

// The two triangles carry different ids, 5 and 9, so a test can tell that refined triangles take
// the id of the polygon's first triangle.
void quadMesh(MeshVoxelMeshInfo& mesh) {
    fillMesh(mesh, kQuad, {0, 1, 2, 0, 2, 3}, {3, 6});
    mesh.setMaterialIDs(array<int>({5, 9}));
}

// Runs one subdivision; answers whether the mesh was refined.
bool run(SubdivisionRequest request, ThreadManager* pool = nullptr,
         MeshInfoSubdividerImpl* impl = nullptr) {
    // Owns the subdivider only when the caller passed none; it then lives until the return, after
    // subdivide has finished. A caller that wants to read the subdivider's state passes its own.
    std::unique_ptr<MeshInfoSubdividerImpl> own;
    if (!impl) {
        own = std::make_unique<MeshInfoSubdividerImpl>();
        impl = own.get();
    }
    impl->setup(request);
    return impl->subdivide(pool);
}

// Fields not set here keep their defaults: no reference mesh, no name, no reporter, and map
// vertices pinned because smoothMapChannels is 0.
SubdivisionRequest requestFor(MeshInfoSubdiv& mesh, int scheme, int level) {
    SubdivisionRequest r;
    r.mesh = &mesh;
    r.scheme = scheme;
    r.level = level;
    return r;
}

// The last level of a direct Far refinement of polygons with the subdivider's options.
std::vector<Vector> farRefine(const std::vector<float>& xyz, const std::vector<int>& sizes,
                              const std::vector<int>& indices, Sdc::SchemeType scheme, int level,
                              const std::vector<int>& creases = {},
                              const std::vector<float>& weights = {}) {
    // The descriptor only points at the caller's vectors, so they must outlive Factory::Create. A
    // crease is two entries in creases and one in weights, which is why the count comes from
    // weights.
    Far::TopologyDescriptor d;
    d.numVertices = int(xyz.size() / 3);
    d.numFaces = int(sizes.size());
    d.numVertsPerFace = sizes.data();
    d.vertIndicesPerFace = indices.data();
    d.numCreases = int(weights.size());
    d.creaseVertexIndexPairs = creases.data();
    d.creaseWeights = weights.data();
    Sdc::Options options;
    // These options have to agree with the subdivider's own. The boundary rule in particular
    // decides where the points of an open mesh land, so a difference here would show up as moved
    // border vertices.
    options.SetVtxBoundaryInterpolation(Sdc::Options::VTX_BOUNDARY_EDGE_ONLY);
    options.SetFVarLinearInterpolation(Sdc::Options::FVAR_LINEAR_ALL);
    options.SetCreasingMethod(Sdc::Options::CREASE_UNIFORM);
    options.SetTriangleSubdivision(Sdc::Options::TRI_SUB_CATMARK);
    using Factory = Far::TopologyRefinerFactory<Far::TopologyDescriptor>;
    std::unique_ptr<Far::TopologyRefiner> refiner(
        Factory::Create(d, Factory::Options(scheme, options)));
    refiner->RefineUniform(Far::TopologyRefiner::UniformOptions(level));
    // The memcpy relies on SubdivVertex being three packed floats; the base level then holds
    // xyz.size() / 3 of them.
    std::vector<SubdivVertex> current(size_t(d.numVertices));
    std::memcpy(current.data(), xyz.data(), xyz.size() * sizeof(float));
    // Interpolate(l, ...) reads level l - 1 and writes level l, so the levels must be walked in
    // order, each result becoming the next source. After the last swap, current holds the final
    // level.
    for (int l = 1; l <= level; ++l) {
        std::vector<SubdivVertex> next(size_t(refiner->GetLevel(l).GetNumVertices()));
        // Interpolate takes its destination by reference, so it needs a named pointer rather than
        // the temporary that data() returns.
        SubdivVertex* dst = next.data();
        Far::PrimvarRefiner(*refiner).Interpolate(l, current.data(), dst);
        current.swap(next);
    }
    std::vector<Vector> out;
    for (const SubdivVertex& v : current) {
        out.emplace_back(v.x, v.y, v.z);
    }
    return out;
}

// The count assertion comes first because the loop indexes the mesh by the expected size. A failed
// ASSERT leaves only this helper, and the calling test carries on.
void expectSamePoints(MeshInfoBase& mesh, const std::vector<Vector>& expected, const char* label) {
    ASSERT_EQ(mesh.getNumVerts(), int(expected.size())) << label;
    for (size_t i = 0; i < expected.size(); ++i) {
        const Vector a = mesh.getVerts()[i], b = expected[i];
        EXPECT_NEAR(a.x, b.x, 1e-5) << label << " vertex " << i;
        EXPECT_NEAR(a.y, b.y, 1e-5) << label << " vertex " << i;
        EXPECT_NEAR(a.z, b.z, 1e-5) << label << " vertex " << i;
    }
}

// Points in two columns, filled row by row: for n = 5 they are (0, 0), (1, 0), (0, 1), (1, 1) and
// (0, 2).
std::vector<float> coordinatesOf(int n) {
    std::vector<float> xyz;
    for (int i = 0; i < n; ++i) {
        xyz.insert(xyz.end(), {float(i % 2), float(i / 2), 0.0f});
    }
    return xyz;
}

// A snapshot for before-and-after comparison: for each channel in order, two bytes starting at its
// id and then its data. An added, removed, reordered or resized channel therefore changes the
// result as well as an edited value.
std::vector<uint8_t> voxelBytes(const MeshVoxel& voxel) {
    std::vector<uint8_t> bytes;
    for (int i = 0; i < voxel.getNumChannels(); ++i) {
        const MeshChannel& c = voxel.channel(i);
        const auto* header = reinterpret_cast<const uint8_t*>(&c.id);
        bytes.insert(bytes.end(), header, header + 2);
        const auto* data = static_cast<const uint8_t*>(c.data);
        bytes.insert(bytes.end(), data, data + c.dataSize());
    }
    return bytes;
}

} // namespace

// One quad becomes four, stored as 8 triangles. The 9 vertices are 4 corners, 4 edge points and 1
// face point.
TEST(MeshSubdivider, QuadCatmullClarkLevelOne) {
    MeshVoxelMeshInfo mesh;
    quadMesh(mesh);
    ASSERT_EQ(mesh.getNumPolygons(), 1);
    ASSERT_TRUE(run(requestFor(mesh, kSchemeCatmullClark, 1)));
    ASSERT_EQ(mesh.getNumFaces(), 8);
    EXPECT_EQ(mesh.getNumVerts(), 9);
    // The stored result is triangles only, so the polygon list is empty until rebuildPolygons
    // derives it again from the hidden edges.
    EXPECT_EQ(mesh.getNumPolygons(), 0);
    ASSERT_NE(mesh.getNormals(), nullptr);
    EXPECT_EQ(mesh.getNormals()[0], Vector(0, 0, 1));
    ASSERT_EQ(mesh.edgeVisibility().count(), 1);
    // Three bits a triangle from the low end: 3 followed by 6 makes the six-bit group 110011, or
    // 0x33. Eight triangles need 24 bits; the expected word continues the pattern through bit 29
    // and leaves the top two bits clear.
    EXPECT_EQ(uint32_t(mesh.edgeVisibility()[0]), 0x33CF3CF3u);
    for (int t = 0; t < 8; ++t) {
        EXPECT_EQ(mesh.getMaterialIDs()[t], 5);
        // Even triangles show edges 0 and 1, odd ones edges 1 and 2: the diagonal (a, c).
        const int bits = (mesh.isEdgeVisible(t, 0) ? 1 : 0) | (mesh.isEdgeVisible(t, 1) ? 2 : 0) |
                         (mesh.isEdgeVisible(t, 2) ? 4 : 0);
        EXPECT_EQ(bits, t % 2 == 0 ? 3 : 6) << t;
        if (t % 2 == 1) {
            // A refined quad (a, b, c, d) is stored as (a, b, c) and (a, c, d), so the odd
            // triangle starts at its partner's first vertex and goes on to its partner's third.
            EXPECT_EQ(mesh.getFaces()[3 * t], mesh.getFaces()[3 * (t - 1)]);
            EXPECT_EQ(mesh.getFaces()[3 * t + 1], mesh.getFaces()[3 * (t - 1) + 2]);
        }
    }
    // The refined mesh's polygons are quads again.
    mesh.rebuildPolygons();
    EXPECT_EQ(mesh.getNumPolygons(), 4);
}

// Checks the growth per level. A quad at level L has 2 * 4^L triangles and (2^L + 1)^2 vertices,
// so level 3 gives 128 and 81. A Loop triangle has 4^L triangles and (2^L + 1)(2^L + 2) / 2
// vertices, so level 2 gives 16 and 15. Catmull-Clark cuts a triangle into 3 quads with 3 + 3 + 1
// = 7 vertices.
TEST(MeshSubdivider, SchemesAndLevels) {
    struct Case {
        const char* name;
        bool triangle; // one triangle, else the quad
        int scheme;
        int level;
        int triangles;
        int vertices;
        bool visibility;
        int scratch;
    };
    // The last column counts only the levels between base and result: none at level 1, 9 at level
    // 2, and 9 + 25 at level 3.
    const Case cases[] = {
        {"quad, Catmull-Clark 1", false, kSchemeCatmullClark, 1, 8, 9, true, 0},
        {"quad, bilinear 1", false, kSchemeBilinear, 1, 8, 9, true, 0},
        {"quad, Catmull-Clark 2", false, kSchemeCatmullClark, 2, 32, 25, true, 9},
        {"quad, Catmull-Clark 3", false, kSchemeCatmullClark, 3, 128, 81, true, 9 + 25},
        {"triangle, Loop 1", true, kSchemeLoop, 1, 4, 6, false, 0},
        {"triangle, Loop 2", true, kSchemeLoop, 2, 16, 15, false, 6},
        {"triangle, Catmull-Clark 1", true, kSchemeCatmullClark, 1, 6, 7, true, 0},
    };
    for (const Case& c : cases) {
        MeshVoxelMeshInfo mesh;
        if (c.triangle) {
            fillMesh(mesh, {0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, 2});
            mesh.setMaterialIDs(array<int>({4}));
        } else {
            quadMesh(mesh);
        }
        MeshInfoSubdividerImpl impl;
        ASSERT_TRUE(run(requestFor(mesh, c.scheme, c.level), nullptr, &impl)) << c.name;
        EXPECT_EQ(mesh.getNumFaces(), c.triangles) << c.name;
        EXPECT_EQ(mesh.getNumVerts(), c.vertices) << c.name;
        // Loop faces are triangles already, with no diagonal to hide, so no visibility array is
        // stored for them.
        EXPECT_EQ(mesh.edgeVisibility().data() != nullptr, c.visibility) << c.name;
        EXPECT_EQ(impl.lastScratchVertices, c.scratch) << c.name;
        for (int t = 0; t < mesh.getNumFaces(); ++t) {
            EXPECT_EQ(mesh.getMaterialIDs()[t], c.triangle ? 4 : 5) << c.name;
        }
    }
}

// The quad comes from a hidden diagonal: its two triangles count as one four-sided polygon, which
// Loop cannot take. The run still succeeds, with a warning and the other scheme.
TEST(MeshSubdivider, LoopOnAQuadWarnsAndSwitchesToCatmullClark) {
    MeshVoxelMeshInfo mesh;
    quadMesh(mesh);
    RecordingReporter reporter;
    SubdivisionRequest r = requestFor(mesh, kSchemeLoop, 1);
    r.name = "box";
    r.reporter = &reporter;
    MeshInfoSubdividerImpl impl;
    ASSERT_TRUE(run(r, nullptr, &impl));
    // The switch shows in the subdivider's own copy of the request; the caller's r still says
    // Loop.
    EXPECT_EQ(impl.request().scheme, kSchemeCatmullClark);
    ASSERT_EQ(reporter.messages.size(), 1u);
    EXPECT_EQ(reporter.messages[0].first, 19998);
    EXPECT_EQ(reporter.messages[0].second,
              "Loop subdivision is supported only for triangular meshes. Switching box to "
              "Catmull-Clark subdivision.");
    EXPECT_EQ(mesh.getNumFaces(), 8);
    // Two triangles refined by Loop would also give 8, so the count alone does not prove the
    // switch. The stored visibility does, since a Loop result has none.
    EXPECT_NE(mesh.edgeVisibility().data(), nullptr);

    // A null name prints as empty text.
    MeshVoxelMeshInfo second;
    // The first mesh has been refined by now, so the second warning needs a fresh quad and a
    // reporter with no messages yet.
    quadMesh(second);
    RecordingReporter quiet;
    r = requestFor(second, kSchemeLoop, 1);
    r.reporter = &quiet;
    run(r);
    ASSERT_EQ(quiet.messages.size(), 1u);
    // The empty name leaves the two spaces around it next to each other in the message.
    EXPECT_NE(quiet.messages[0].second.find("Switching  to"), std::string::npos);
}

// Covers the renumbering of base vertices: with vertex 2 dropped, 3 becomes 2 and 4 becomes 3, and
// the corners and creases given in the old numbers have to follow.
TEST(MeshSubdivider, UnusedVertexIsLeftOutAndTheOthersKeepTheirExtras) {
    // Vertex 2 of five is used by no triangle; the quad is 0, 1, 3, 4.
    MeshVoxelMeshInfo mesh;
    fillMesh(mesh, {0, 0, 0, 1, 0, 0, 9, 9, 9, 1, 1, 0, 0, 1, 0}, {0, 1, 3, 0, 3, 4}, {3, 6});
    // Sharpness 100 counts as infinite, so each corner keeps its exact position. An index not
    // renumbered would pin the wrong vertex and let another corner move.
    mesh.setCorners(array<int>({0, 1, 3, 4}), array<float>({100, 100, 100, 100}));
    mesh.setCreases(array<int>({0, 1}), array<float>({100}));
    ASSERT_TRUE(run(requestFor(mesh, kSchemeCatmullClark, 1)));
    // 4 corners + 4 edges + 1 face; a fifth base vertex would make it 10.
    ASSERT_EQ(mesh.getNumVerts(), 9);
    // The base vertices come first in the refined level, corners staying where they were.
    const Vector expected[4] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(mesh.getVerts()[i], expected[i]) << i;
    }
    for (int i = 0; i < mesh.getNumVerts(); ++i) {
        EXPECT_NE(mesh.getVerts()[i], Vector(9, 9, 9));
    }
    // The creased edge's midpoint stays on the edge.
    bool onEdge = false;
    // Searches all vertices because the test does not depend on where edge points sit in the
    // refined order.
    for (int i = 0; i < mesh.getNumVerts(); ++i) {
        onEdge = onEdge || mesh.getVerts()[i] == Vector(0.5f, 0, 0);
    }
    EXPECT_TRUE(onEdge);
}

// Extras that do not fit the mesh are left out one by one while the mesh itself and its fitting
// map channel are still refined.
TEST(MeshSubdivider, MapChannelsReferenceMeshAndVelocities) {
    MeshVoxelMeshInfo mesh;
    quadMesh(mesh);
    mesh.addMapChannel(
        MeshVoxelMapChannel(0, false, points(kQuad), array<int>({0, 1, 2, 0, 2, 3})));
    // One triangle fewer than the mesh: left unchanged.
    mesh.addMapChannel(MeshVoxelMapChannel(1, false, points(kQuad), array<int>({0, 1, 2})));
    // Three velocities for four vertices cannot be matched up, and the result ends with no
    // velocities.
    mesh.setVelocities(points({1, 0, 0, 1, 0, 0, 1, 0, 0}));
    MeshVoxelMeshInfo reference;
    // Same vertex and triangle counts as the mesh, but the second triangle is (0, 3, 2) instead of
    // (0, 2, 3). The topology comparison has to look at the indices to tell them apart.
    fillMesh(reference, kQuad, {0, 1, 2, 0, 3, 2}, {3, 6});
    Vector* referenceVerts = reference.getVerts();
    SubdivisionRequest r = requestFor(mesh, kSchemeCatmullClark, 1);
    r.referenceMesh = &reference;
    MeshInfoSubdividerImpl impl;
    ASSERT_TRUE(run(r, nullptr, &impl));
    EXPECT_FALSE(impl.sameTopology());
    // Comparing the pointer, not the values, shows that the reference mesh's vertex array was not
    // replaced.
    EXPECT_EQ(reference.getVerts(), referenceVerts);
    EXPECT_EQ(reference.getNumFaces(), 2);
    EXPECT_EQ(mesh.getVelocities().count(), 0);

    MapChannelBase& refined = *mesh.getMapChannel(0);
    EXPECT_EQ(refined.getNumMapFaces(), 8);
    // Pinned map vertices (not smoothed): 9 refined plus the spare element, which is zero.
    ASSERT_EQ(refined.getNumMapVerts(), 10);
    EXPECT_EQ(refined.getMapVerts()[9], Vector(0, 0, 0));
    EXPECT_EQ(refined.getMapVerts()[0], Vector(0, 0, 0));
    // With smoothing off each map vertex is pinned, so the square's corner stays at (1, 1, 0)
    // instead of being pulled inwards.
    EXPECT_EQ(refined.getMapVerts()[2], Vector(1, 1, 0));
    EXPECT_EQ(mesh.getMapChannel(1)->getNumMapFaces(), 1);
    EXPECT_EQ(mesh.getMapChannel(1)->getNumMapVerts(), 4);
}

// The counterpart of the mismatch case: with equal topology, the reference positions go through
// the same refinement as the mesh.
TEST(MeshSubdivider, SameTopologyRefinesTheReferenceMeshAndVelocities) {
    MeshVoxelMeshInfo mesh;
    quadMesh(mesh);
    mesh.setVelocities(points({1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0}));
    MeshVoxelMeshInfo reference;
    // Each reference point is the mesh point times 2 plus (0, 0, 2). The weights for a refined
    // point add up to 1, so the same relation must hold after refinement, for instance (0.5, 0.5,
    // 0) against (1, 1, 2).
    fillMesh(reference, {0, 0, 2, 2, 0, 2, 2, 2, 2, 0, 2, 2}, {0, 1, 2, 0, 2, 3}, {3, 6});
    // This channel has one triangle against the mesh's two; the reference mesh comes back without
    // map channels.
    reference.addMapChannel(MeshVoxelMapChannel(0, false, points(kQuad), array<int>({0, 1, 2})));
    SubdivisionRequest r = requestFor(mesh, kSchemeBilinear, 1);
    r.referenceMesh = &reference;
    MeshInfoSubdividerImpl impl;
    ASSERT_TRUE(run(r, nullptr, &impl));
    EXPECT_TRUE(impl.sameTopology());
    ASSERT_EQ(reference.getNumVerts(), 9);
    EXPECT_EQ(reference.getNumFaces(), 8);
    EXPECT_EQ(reference.getNumMapChannels(), 0);
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(reference.getVerts()[i], mesh.getVerts()[i] * 2 + Vector(0, 0, 2)) << i;
    }
    ASSERT_EQ(mesh.getVelocities().count(), 9);
    EXPECT_EQ(mesh.getVelocities()[4], Vector(1, 0, 0));
    // The refined velocities are stored on the reference mesh too, although it was given none.
    EXPECT_EQ(reference.getVelocities().count(), 9);
}

// Compares positions with a refinement that bypasses the subdivider, on closed meshes: a cube for
// Catmull-Clark, an octahedron for Loop, and a cube with two creases.
TEST(MeshSubdivider, MatchesADirectFarRefinement) {
    std::vector<int> sizes(6, 4), indices;
    for (const auto& q : kCubeQuads) {
        indices.insert(indices.end(), q, q + 4);
    }
    for (int level = 1; level <= 3; ++level) {
        MeshVoxelMeshInfo mesh;
        fillMesh(mesh, kCube, cubeFaces(), quadBits(6));
        ASSERT_TRUE(run(requestFor(mesh, kSchemeCatmullClark, level)));
        expectSamePoints(mesh, farRefine(kCube, sizes, indices, Sdc::SCHEME_CATMARK, level),
                         "cube");
    }
    // Level 2 of the cube: 98 vertices, 192 triangles.
    MeshVoxelMeshInfo cube;
    fillMesh(cube, kCube, cubeFaces(), quadBits(6));
    ASSERT_TRUE(run(requestFor(cube, kSchemeCatmullClark, 2)));
    // A step adds one vertex per edge and per face: 8 + 12 + 6 = 26, then 26 + 48 + 24 = 98. The 6
    // quads become 6 * 16 = 96, two triangles each.
    EXPECT_EQ(cube.getNumVerts(), 98);
    EXPECT_EQ(cube.getNumFaces(), 192);

    const std::vector<float> octahedron = {1, 0, 0, -1, 0, 0, 0, 1, 0, 0, -1, 0, 0, 0, 1, 0, 0, -1};
    const std::vector<int> octaFaces = {0, 2, 4, 2, 1, 4, 1, 3, 4, 3, 0, 4,
                                        2, 0, 5, 1, 2, 5, 3, 1, 5, 0, 3, 5};
    for (int level = 1; level <= 2; ++level) {
        MeshVoxelMeshInfo mesh;
        // No edge bits are given, so the faces remain single triangles and Loop is accepted
        // without a switch.
        fillMesh(mesh, octahedron, octaFaces);
        ASSERT_TRUE(run(requestFor(mesh, kSchemeLoop, level)));
        expectSamePoints(
            mesh, farRefine(octahedron, std::vector<int>(8, 3), octaFaces, Sdc::SCHEME_LOOP, level),
            "octahedron");
    }

    // Sharpness 100 is above OpenSubdiv's infinite sharpness and stays infinitely sharp.
    MeshVoxelMeshInfo creased;
    fillMesh(creased, kCube, cubeFaces(), quadBits(6));
    // Two creases, (0, 1) and (1, 2), with one sharpness each; they meet at vertex 1.
    creased.setCreases(array<int>({0, 1, 1, 2}), array<float>({100, 100}));
    ASSERT_TRUE(run(requestFor(creased, kSchemeCatmullClark, 2)));
    expectSamePoints(creased,
                     farRefine(kCube, sizes, indices, Sdc::SCHEME_CATMARK, 2, {0, 1, 1, 2},
                               {Sdc::Crease::SHARPNESS_INFINITE, Sdc::Crease::SHARPNESS_INFINITE}),
                     "creased cube");
}

TEST(MeshSubdivider, StoredTrianglesAndIdsMatchADirectRefinement) {
    // Grids whose cells are quads (hidden diagonal) or two visible triangles, random material
    // ids and a map channel on the mesh's faces; the stored triangles, ids, points and
    // visibility against a refinement of the same polygons through Far alone, with each
    // last-level face followed up to its base polygon for its id.
    std::mt19937 random(11);
    // 6 by 5 cells, so 7 * 6 = 42 vertices and 60 base triangles.
    constexpr int kW = 6, kH = 5;
    for (const int scheme : {kSchemeCatmullClark, kSchemeBilinear, kSchemeLoop}) {
        for (int level = 1; level <= 3; ++level) {
            std::vector<float> xyz;
            for (int j = 0; j <= kH; ++j) {
                for (int i = 0; i <= kW; ++i) {
                    xyz.insert(xyz.end(), {float(i), float(j), float(random() % 7) * 0.25f});
                }
            }
            std::vector<int> faces, bits, ids;
            for (int j = 0; j < kH; ++j) {
                for (int i = 0; i < kW; ++i) {
                    // Corners counter-clockwise from the cell's lower left, with 7 vertices in a
                    // row. Cell i = 2, j = 1 gives a = 9, b = 10, c = 17, d = 16.
                    const int a = j * (kW + 1) + i, b = a + 1, c = a + kW + 2, d = a + kW + 1;
                    faces.insert(faces.end(), {a, b, c, a, c, d});
                    // Loop must get no quads, or the subdivider would switch schemes and the
                    // comparison would be against the wrong refinement. Otherwise about two cells
                    // in three are quads, so quads and triangles meet along shared edges.
                    const bool quad = scheme != kSchemeLoop && random() % 3 != 0;
                    bits.insert(bits.end(), {quad ? 3 : 7, quad ? 6 : 7});
                    ids.insert(ids.end(), {int(random() % 9), int(random() % 9)});
                }
            }
            MeshVoxelMeshInfo mesh;
            fillMesh(mesh, xyz, faces, bits);
            mesh.setMaterialIDs(array(ids));
            // The channel uses the mesh's own points and faces, so its refined triangles must
            // equal the geometry's index for index.
            mesh.addMapChannel(MeshVoxelMapChannel(0, true, points(xyz), array(faces)));
            // Both lists have to be taken now, because a successful run discards the base
            // polygons.
            const std::vector<std::vector<int>> polygons = polygonVerts(mesh);
            const std::vector<std::vector<int>> triangles = polygonTriangles(mesh);

            std::vector<int> sizes, indices;
            for (const std::vector<int>& p : polygons) {
                sizes.push_back(int(p.size()));
                indices.insert(indices.end(), p.begin(), p.end());
            }
            const Sdc::SchemeType type = scheme == kSchemeLoop       ? Sdc::SCHEME_LOOP
                                         : scheme == kSchemeBilinear ? Sdc::SCHEME_BILINEAR
                                                                     : Sdc::SCHEME_CATMARK;
            const std::vector<Vector> expectedPoints = farRefine(xyz, sizes, indices, type, level);
            // A second refiner, used only for connectivity: its last-level faces and their
            // parents. The positions already came from farRefine.
            Far::TopologyDescriptor d;
            d.numVertices = int(xyz.size() / 3);
            d.numFaces = int(sizes.size());
            d.numVertsPerFace = sizes.data();
            d.vertIndicesPerFace = indices.data();
            Sdc::Options options;
            options.SetVtxBoundaryInterpolation(Sdc::Options::VTX_BOUNDARY_EDGE_ONLY);
            using Factory = Far::TopologyRefinerFactory<Far::TopologyDescriptor>;
            std::unique_ptr<Far::TopologyRefiner> refiner(
                Factory::Create(d, Factory::Options(type, options)));
            refiner->RefineUniform(Far::TopologyRefiner::UniformOptions(level));
            const Far::TopologyLevel& last = refiner->GetLevel(level);
            std::vector<int> expectedTriangles, expectedIds;
            for (int f = 0; f < last.GetNumFaces(); ++f) {
                const Far::ConstIndexArray v = last.GetFaceVertices(f);
                int parent = f;
                // GetFaceParentFace at level l gives a face of level l - 1, so walking from the
                // last level down to 1 ends at a base face, whose index is the polygon's index.
                // Level 3 takes three lookups.
                for (int l = level; l >= 1; --l) {
                    parent = refiner->GetLevel(l).GetFaceParentFace(parent);
                }
                // A quad covers two source triangles with ids of their own; the first one's id
                // applies to the whole polygon.
                const int id = ids[size_t(triangles[size_t(parent)][0])];
                // The split must follow the diagonal v0-v2 in this order, since the stored indices
                // are compared exactly. Both halves get the same id.
                if (v.size() == 4) {
                    expectedTriangles.insert(expectedTriangles.end(),
                                             {v[0], v[1], v[2], v[0], v[2], v[3]});
                    expectedIds.insert(expectedIds.end(), {id, id});
                } else {
                    expectedTriangles.insert(expectedTriangles.end(), {v[0], v[1], v[2]});
                    expectedIds.push_back(id);
                }
            }

            SubdivisionRequest r = requestFor(mesh, scheme, level);
            r.smoothMapChannels = 1;
            ASSERT_TRUE(run(r)) << scheme << " level " << level;
            const int n = mesh.getNumFaces();
            EXPECT_EQ(std::vector<int>(mesh.getFaces(), mesh.getFaces() + 3 * n), expectedTriangles)
                << scheme << " level " << level;
            ASSERT_NE(mesh.getMaterialIDs(), nullptr);
            EXPECT_EQ(std::vector<int>(mesh.getMaterialIDs(), mesh.getMaterialIDs() + n),
                      expectedIds)
                << scheme << " level " << level;
            ASSERT_EQ(mesh.getNumVerts(), int(expectedPoints.size()));
            for (size_t v = 0; v < expectedPoints.size(); ++v) {
                // Exact equality, without a tolerance: the stored points are expected to be the
                // very floats the direct refinement produced.
                ASSERT_EQ(mesh.getVerts()[v], expectedPoints[v]) << scheme << " vertex " << v;
            }
            for (int t = 0; t < n; ++t) {
                // After one Catmull-Clark or bilinear step each face is a quad, even those from
                // base triangles, so even and odd triangles alternate 3 and 6. Loop shows all
                // three edges, 7.
                const int expectedBits = scheme == kSchemeLoop ? 7 : t % 2 == 0 ? 3 : 6;
                int got = 0;
                for (int e = 0; e < 3; ++e) {
                    got |= mesh.isEdgeVisible(t, e) ? 1 << e : 0;
                }
                ASSERT_EQ(got, expectedBits) << scheme << " triangle " << t;
            }
            MapChannelBase& map = *mesh.getMapChannel(0);
            ASSERT_EQ(map.getNumMapFaces(), n);
            EXPECT_EQ(std::vector<int>(map.getMapFaces(), map.getMapFaces() + 3 * n),
                      expectedTriangles)
                << scheme << " level " << level;
        }
    }
}

// A refusal must give exactly one warning, return false and leave the vertex array in place, which
// the pointer comparison checks.
TEST(MeshSubdivider, RefusedRequestsLeaveTheMeshUnchanged) {
    struct Case {
        const char* name;
        int level;
        bool badIndex;
        const char* message;
    };
    // The last case has a permitted level but too large a result: 4^15 quads of two triangles are
    // 2^31 = 2,147,483,648 triangles, one more than a signed 32-bit int can hold.
    const Case cases[] = {
        {"level 0", 0, false,
         "Subdivision level 0 of box is outside 1 to 15; the mesh is left "
         "unchanged."},
        {"level 16", 16, false,
         "Subdivision level 16 of box is outside 1 to 15; the mesh is "
         "left unchanged."},
        {"a polygon vertex outside the vertices", 1, true,
         "box has polygon or triangle indices outside its 4 vertices; the mesh is left "
         "unchanged."},
        {"a refinement too large for 32-bit counts", 15, false,
         "Subdividing box to level 15 would exceed 32-bit counts; the mesh is left unchanged."},
    };
    for (const Case& c : cases) {
        MeshVoxelMeshInfo mesh;
        quadMesh(mesh);
        if (c.badIndex) {
            // Damages the rebuilt polygon directly, while the triangles stay valid: index 4 is one
            // past the last of the four vertices.
            mesh.getPolygons()[0].verts[3] = 4;
        }
        Vector* verts = mesh.getVerts();
        RecordingReporter reporter;
        SubdivisionRequest r = requestFor(mesh, kSchemeCatmullClark, c.level);
        r.name = "box";
        r.reporter = &reporter;
        EXPECT_FALSE(run(r)) << c.name;
        EXPECT_EQ(mesh.getVerts(), verts) << c.name;
        EXPECT_EQ(mesh.getNumFaces(), 2) << c.name;
        ASSERT_EQ(reporter.messages.size(), 1u) << c.name;
        EXPECT_EQ(reporter.messages[0].first, 19998) << c.name;
        EXPECT_EQ(reporter.messages[0].second, c.message) << c.name;
    }
}

// Two triangles touch only at vertex 0, which is non-manifold, so it is split and the base grows
// from 5 to 6 vertices. Reference positions and velocities need the same extra entry, or their
// counts would no longer fit the refiner.
TEST(MeshSubdivider, BowtieRefinesReferenceAndVelocitiesAtTheSplitCount) {
    const std::vector<float> xyz = {0, 0, 0, 1, 0, 0, 1, 1, 0, -1, 0, 0, -1, -1, 0};
    const std::vector<int> faces = {0, 1, 2, 0, 3, 4};
    MeshVoxelMeshInfo mesh;
    fillMesh(mesh, xyz, faces);
    mesh.setVelocities(points(std::vector<float>(15, 1.0f)));
    MeshVoxelMeshInfo reference;
    fillMesh(reference, xyz, faces);
    SubdivisionRequest r = requestFor(mesh, kSchemeLoop, 1);
    r.referenceMesh = &reference;
    MeshInfoSubdividerImpl impl;
    ASSERT_TRUE(run(r, nullptr, &impl));
    ASSERT_TRUE(impl.sameTopology());
    // Two triangles of six refined vertices each once the bowtie vertex is split.
    EXPECT_EQ(mesh.getNumVerts(), 12);
    EXPECT_EQ(reference.getNumVerts(), 12);
    ASSERT_EQ(mesh.getVelocities().count(), 12);
    for (int i = 0; i < 12; ++i) {
        // Equal velocities stay equal under weights that add up to 1, so any other value would
        // mean a wrong or unfilled entry.
        EXPECT_EQ(mesh.getVelocities()[i], Vector(1, 1, 1)) << i;
        EXPECT_EQ(reference.getVerts()[i], mesh.getVerts()[i]) << i;
    }
}

// Follows the callback target through its life: set by setup, released by the first refiner build
// or the destructor, and replaced by a later setup. The reporter is shared by all three blocks, so
// its count of 2 must not grow after the first.
TEST(MeshSubdivider, OpenSubdivMessagesReachTheReporter) {
    RecordingReporter reporter;
    {
        MeshVoxelMeshInfo mesh;
        quadMesh(mesh);
        SubdivisionRequest r = requestFor(mesh, kSchemeCatmullClark, 1);
        r.reporter = &reporter;
        MeshInfoSubdividerImpl impl;
        impl.setup(r);
        // Raised directly, between setup and subdivide, while the target is still attached.
        // Warnings arrive as 19998 and errors as 9998; a FAR_NO_ERROR report is dropped.
        Far::Warning("careful %d", 1);
        Far::Error(Far::FAR_RUNTIME_ERROR, "broken %s", "topology");
        Far::Error(Far::FAR_NO_ERROR, "not an error");
        ASSERT_EQ(reporter.messages.size(), 2u);
        EXPECT_EQ(reporter.messages[0],
                  std::make_pair(19998, std::string("OpenSubdiv: careful 1")));
        EXPECT_EQ(reporter.messages[1],
                  std::make_pair(9998, std::string("OpenSubdiv: broken topology")));
        // After the first refiner is built the target is detached.
        ASSERT_TRUE(impl.subdivide(nullptr));
        Far::Warning("late");
        EXPECT_EQ(reporter.messages.size(), 2u);
    }
    {
        // A destroyed subdivider's reporter hears nothing.
        auto impl = std::make_unique<MeshInfoSubdividerImpl>();
        MeshVoxelMeshInfo mesh;
        quadMesh(mesh);
        SubdivisionRequest r = requestFor(mesh, kSchemeCatmullClark, 1);
        r.reporter = &reporter;
        impl->setup(r);
        // This subdivider never built a refiner, so its destructor is what must detach the target.
        // Otherwise the callback would go on reaching the reporter.
        impl.reset();
        Far::Warning("after the subdivider");
        EXPECT_EQ(reporter.messages.size(), 2u);
    }
    {
        // A setup without a reporter takes the target away from an earlier one.
        MeshInfoSubdividerImpl first, second;
        MeshVoxelMeshInfo mesh;
        quadMesh(mesh);
        SubdivisionRequest r = requestFor(mesh, kSchemeCatmullClark, 1);
        r.reporter = &reporter;
        first.setup(r);
        // A null reporter replaces the target like any other, although first is still alive and
        // has not run.
        r.reporter = nullptr;
        second.setup(r);
        Far::Warning("nobody listens");
        EXPECT_EQ(reporter.messages.size(), 2u);
    }
}

// Takes the route through a voxel: its channels are read into a mesh, subdivided, and written back
// over the old ones.
TEST(MeshVoxelSubdivide, SubdividesInPlaceAndStoresBack) {
    MeshVoxel voxel;
    addPoints(voxel, kChannelVertices, kCube);
    addTriples(voxel, kChannelFaces, cubeFaces());
    std::vector<int32_t> info;
    for (int t = 0; t < 12; ++t) {
        // Three integers a triangle: the second holds the edge bits and the third the id, here the
        // quad's number t / 2.
        info.insert(info.end(), {0, t % 2 == 0 ? 3 : 6, t / 2});
    }
    addTriples(voxel, kChannelFaceInfo, info, 0, kChannelPerFace);
    std::vector<int32_t> uvFaces;
    for (int q = 0; q < 6; ++q) {
        // All six quads map onto the same four map points, so the channel's connectivity differs
        // from the geometry's while its triangle count matches.
        uvFaces.insert(uvFaces.end(), {0, 1, 2, 0, 2, 3});
    }
    addPoints(voxel, 1000, kQuad, 2000);
    addTriples(voxel, 2000, uvFaces);
    const int32_t settings[5] = {kSchemeCatmullClark, 2, 0, 0, 1};
    ASSERT_TRUE(voxel.subdivide(settings, nullptr));
    EXPECT_EQ(voxel.getChannel(kChannelVertices)->elementCount, 98u);
    EXPECT_EQ(voxel.getChannel(kChannelFaces)->elementCount, 192u);
    EXPECT_EQ(voxel.getChannel(kChannelNormals)->elementCount, 98u);
    const MeshChannel* faceInfo = voxel.getChannel(kChannelFaceInfo);
    ASSERT_NE(faceInfo, nullptr);
    const auto* records = static_cast<const int32_t*>(faceInfo->data);
    EXPECT_EQ(records[1], 3);
    EXPECT_EQ(records[4], 6);
    // Each base quad yields 192 / 6 = 32 triangles in base order, so the last one, 191, belongs to
    // quad 5. The index 3 * 191 + 2 is its id.
    EXPECT_EQ(records[3 * 191 + 2], 5);
    ASSERT_NE(voxel.getChannel(1000), nullptr);
    ASSERT_NE(voxel.getChannel(2000), nullptr);
    EXPECT_EQ(voxel.getChannel(2000)->elementCount, 192u);

    // Polygons come back as the refined quads.
    MeshVoxelMeshInfo back;
    back.loadFromVoxel(voxel);
    // 6 quads * 4^2 = 96. The hidden diagonals must have survived the trip through the voxel, or
    // there would be 192 triangles instead.
    EXPECT_EQ(back.getNumPolygons(), 96);
}

// Four ways to end without a refinement: a failed geometry build, a bad index, no faces and a
// level out of range. In the three with faces the voxel must match its earlier bytes.
TEST(MeshVoxelSubdivide, UnrefinedVoxelsStayAsTheyWere) {
    auto quadVoxel = [](MeshVoxel& voxel) {
        addPoints(voxel, kChannelVertices, kQuad);
        addTriples(voxel, kChannelFaces, {0, 1, 2, 0, 2, 3});
        addTriples(voxel, kChannelFaceInfo, {0, 3, 0, 0, 6, 0}, 0, kChannelPerFace);
        addPoints(voxel, 1000, kQuad, 2000);
        addTriples(voxel, 2000, {0, 1, 2, 0, 2, 3});
    };
    const int32_t settings[5] = {kSchemeCatmullClark, 1, 0, 0, 1};
    {
        // The geometry's refiner build fails (test seam) while the map channel is refined.
        MeshVoxel voxel;
        quadVoxel(voxel);
        const std::vector<uint8_t> before = voxelBytes(voxel);
        MeshVoxelMeshInfo mesh;
        mesh.loadFromVoxel(voxel);
        MeshInfoSubdividerImpl impl;
        // The map channel can still be refined in the same run, so success has to depend on the
        // geometry alone.
        impl.failGeometryRefinerForTesting = true;
        SubdivisionRequest r = requestFor(mesh, kSchemeCatmullClark, 1);
        EXPECT_FALSE(run(r, nullptr, &impl));
        EXPECT_EQ(voxelBytes(voxel), before);
    }
    {
        MeshVoxel voxel;
        addPoints(voxel, kChannelVertices, kQuad);
        // The second triangle names vertex 4, but the four vertices end at index 3.
        addTriples(voxel, kChannelFaces, {0, 1, 2, 0, 2, 4});
        const std::vector<uint8_t> before = voxelBytes(voxel);
        EXPECT_FALSE(voxel.subdivide(settings, nullptr));
        EXPECT_EQ(voxelBytes(voxel), before);
    }
    {
        MeshVoxel voxel;
        addPoints(voxel, kChannelVertices, kQuad);
        EXPECT_FALSE(voxel.subdivide(settings, nullptr));
        // The count also shows that no empty face or normal channel was added along the way.
        EXPECT_EQ(voxel.getNumChannels(), 1);
    }
    {
        MeshVoxel voxel;
        quadVoxel(voxel);
        const std::vector<uint8_t> before = voxelBytes(voxel);
        const int32_t badLevel[5] = {kSchemeCatmullClark, 16, 0, 0, 1};
        EXPECT_FALSE(voxel.subdivide(badLevel, nullptr));
        EXPECT_EQ(voxelBytes(voxel), before);
    }
}

// The pool belongs to the caller: it is handed in for the call and deleted here only after the run
// has returned.
TEST(MeshVoxelSubdivide, RunsOnAGivenPool) {
    ThreadManager* pool = createThreadManager();
    MeshVoxel voxel;
    addPoints(voxel, kChannelVertices, kQuad);
    addTriples(voxel, kChannelFaces, {0, 1, 2, 0, 2, 3});
    addTriples(voxel, kChannelFaceInfo, {0, 3, 0, 0, 6, 0}, 0, kChannelPerFace);
    const int32_t settings[5] = {kSchemeBilinear, 3, 2, 1, 1};
    EXPECT_TRUE(voxel.subdivide(settings, pool));
    // Two triangles at the base, times 4 for each of three levels: 2 * 4^3 = 128.
    EXPECT_EQ(voxel.getChannel(kChannelFaces)->elementCount, 128u);
    deleteThreadManager(pool);
}

TEST(MeshSubdivider, RandomMeshesRefineOrStayWithoutFaults) {
    // Triangle soups with random hidden edges, creases, corners, velocities and a map channel:
    // whatever the topology (repeated vertices, fans, non-manifold edges), the subdivider
    // either refines into valid indices or leaves the mesh alone.
    std::mt19937 random(2024);
    int refined = 0;
    for (int round = 0; round < 150; ++round) {
        // 3 to 11 vertices and 1 to 14 triangles: few enough vertices that random triangles often
        // share edges or repeat a corner.
        const int numVerts = 3 + int(random() % 9);
        const int numFaces = 1 + int(random() % 14);
        std::vector<float> xyz;
        for (int i = 0; i < 3 * numVerts; ++i) {
            xyz.push_back(float(random() % 100) * 0.01f);
        }
        std::vector<int> faces, bits, mapFaces;
        for (int i = 0; i < 3 * numFaces; ++i) {
            faces.push_back(int(random() % uint32_t(numVerts)));
            mapFaces.push_back(int(random() % 5));
        }
        for (int t = 0; t < numFaces; ++t) {
            // Draws from all eight bit patterns, without making the two sides of an edge agree, so
            // rebuilding polygons meets contradictory and fully hidden triangles.
            bits.push_back(int(random() % 8));
        }
        MeshVoxelMeshInfo mesh;
        fillMesh(mesh, xyz, faces, bits);
        // The crease runs from a random vertex to vertex 0 and may join vertex 0 to itself; its
        // sharpness is 0 to 3, so also none at all.
        mesh.setCreases(array<int>({int(random() % uint32_t(numVerts)), 0}),
                        array<float>({float(random() % 4)}));
        mesh.setCorners(array<int>({int(random() % uint32_t(numVerts))}), array<float>({2}));
        mesh.setVelocities(points(xyz));
        mesh.addMapChannel(
            MeshVoxelMapChannel(0, false, points(coordinatesOf(5)), array(mapFaces)));
        SubdivisionRequest r = requestFor(mesh, int(random() % 3), 1 + int(random() % 2));
        r.mapBoundaryMode = int(random() % 3);
        r.pinBoundaries = int(random() % 2);
        r.smoothMapChannels = int(random() % 2);
        // A refusal is an accepted outcome here, so the index checks apply only to refined rounds.
        if (!run(r)) {
            continue;
        }
        ++refined;
        for (int i = 0; i < 3 * mesh.getNumFaces(); ++i) {
            ASSERT_GE(mesh.getFaces()[i], 0) << round;
            ASSERT_LT(mesh.getFaces()[i], mesh.getNumVerts()) << round;
        }
        // The range check holds for a refined channel and for one left as it was, since the input
        // indices are below its five points.
        MapChannelBase& map = *mesh.getMapChannel(0);
        for (int i = 0; i < 3 * map.getNumMapFaces(); ++i) {
            ASSERT_GE(map.getMapFaces()[i], 0) << round;
            ASSERT_LT(map.getMapFaces()[i], map.getNumMapVerts()) << round;
        }
    }
    // Without this, the test would pass even if every round had been refused and no index had been
    // checked.
    EXPECT_GT(refined, 0);
}
