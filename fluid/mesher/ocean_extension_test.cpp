/*
 * Checks extendOcean and mergeContainerMeshes on small meshes whose indices, levels and positions
 * can be worked out by hand. Fixtures supply the container parameters; each test then calls a
 * Mesher and reads back the meshes, which are changed in place, with meshes[0] as the master that
 * receives merged and sheet geometry. Meshes built by hand need buildAdjacency after their last
 * append. Where no camera is set, the sheet adds no vertices, so level, tagging, flattening and
 * merging show by themselves. The final test sets a camera and probes the joined surface with
 * rays.
 */
#include "fluid/mesher/mesher.h"
#include "fluid/mesher/ocean.h"

#include "fluid/mesher/testing/ocean_fixtures.h"
#include "fluid/util/testing/log_capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

using KUtils::Vector;
using oceanTesting::GridSetup;
using oceanTesting::oceanParams;
using Vertex = TrnModifiableMesh::Vertex;

namespace {

// A closed tetrahedron around (cx, cy, cz), faces counter-clockwise seen from outside.
TrnModifiableMesh tetrahedron(Vector c) {
    TrnModifiableMesh m;
    const Vector p[4] = {{1, 1, 1}, {1, -1, -1}, {-1, 1, -1}, {-1, -1, 1}};
    for (const Vector& q : p) {
        Vertex v;
        v.position = c + q;
        // The normal is the offset from the centre, so it points outward but has length sqrt(3),
        // not 1; tests may rely on its direction, not its length.
        v.normal = q;
        v.detailSize = 0.5f;
        m.vertices.append(v);
    }
    // Each of the six edges belongs to two of these faces, so the mesh has no border, which is
    // what the closed-mesh tests depend on.
    for (const auto& t : {std::array<int32_t, 3>{0, 1, 2}, {0, 3, 1}, {0, 2, 3}, {1, 3, 2}}) {
        m.triangles.append({{t[0], t[1], t[2]}});
    }
    m.buildAdjacency();
    return m;
}

// Copies the positions out, because the calls under test move vertices in place and the old values
// would be lost.
std::vector<Vector> positions(const TrnModifiableMesh& m) {
    std::vector<Vector> out;
    for (int64_t i = 0; i < m.vertices.count; ++i) {
        out.push_back(m.vertices.data[i].position);
    }
    return out;
}

TEST(OceanExtension, CountBelowOneTouchesNothing) {
    auto p = oceanParams({});
    TrnModifiableMesh mesh = tetrahedron({2, 2, 2});
    const float level = p->waterLevelCells;
    MesherParams* params[1] = {p.get()};
    Mesher m;
    EXPECT_TRUE(m.extendOcean(&mesh, params, 0));
    // A negative count counts as nothing to do, like zero: the result is success, and neither the
    // level nor the mesh changes.
    EXPECT_TRUE(m.extendOcean(&mesh, params, -3));
    EXPECT_EQ(p->waterLevelCells, level);
    EXPECT_EQ(mesh.vertices.data[0].tag, 0);
    EXPECT_EQ(mesh.vertices.count, 4);
}

TEST(OceanExtension, ClosedMeshesGetLevelsAndTagsButNoMerge) {
    // The second grid lies 3 world units higher at twice the cell size: the master's level 2
    // (50% of 4 cells) is at its cell -1.5 + ... = (2 - 3) / 2 = -0.5.
    auto a = oceanParams(oceanTesting::grid(4, 4, 4));
    GridSetup bs = oceanTesting::grid(8, 8, 10);
    bs.offset = {0, 0, 3};
    bs.scale = 2.0f;
    auto b = oceanParams(bs);
    TrnModifiableMesh meshes[2] = {tetrahedron({2, 2, 2}), tetrahedron({4, 4, 4})};
    // A stale tag placed beforehand shows that tags are written afresh: it has to come back as 0,
    // the number of the mesh's single component.
    meshes[0].vertices.data[2].tag = 77;
    const auto before0 = positions(meshes[0]);
    const auto before1 = positions(meshes[1]);
    MesherParams* params[2] = {a.get(), b.get()};
    fluidTesting::LogCapture log(false);
    Mesher m;
    EXPECT_TRUE(m.extendOcean(meshes, params, 2));
    EXPECT_FLOAT_EQ(a->waterLevelCells, 2.0f);
    EXPECT_FLOAT_EQ(a->oceanLevelPercent, 50.0f);
    EXPECT_FLOAT_EQ(b->waterLevelCells, -0.5f);
    // The percentage is taken of the container's own height: -0.5 of 10 cells is -5. A level below
    // the grid is kept negative, not clamped to 0.
    EXPECT_FLOAT_EQ(b->oceanLevelPercent, -5.0f);
    for (const TrnModifiableMesh& mesh : meshes) {
        for (int64_t i = 0; i < mesh.vertices.count; ++i) {
            EXPECT_EQ(mesh.vertices.data[i].tag, 0) << "one component";
        }
    }
    EXPECT_EQ(meshes[0].vertices.count, 4) << "not merged";
    EXPECT_EQ(meshes[1].vertices.count, 4);
    for (size_t i = 0; i < 4; ++i) {
        // Compared exactly, not within a tolerance: a closed mesh has no border from which
        // flattening could start, so z must be bit for bit the same.
        EXPECT_EQ(meshes[0].vertices.data[i].position.z, before0[i].z);
        EXPECT_EQ(meshes[1].vertices.data[i].position.x, before1[i].x);
    }
    // Building a sheet logs at least its vertex and triangle counts when it succeeds, so an empty
    // log also shows that closed meshes end before that stage.
    EXPECT_EQ(log.text(), "");
}

TEST(OceanExtension, ComponentsAreNumberedPerMesh) {
    auto a = oceanParams({});
    TrnModifiableMesh mesh = tetrahedron({0, 0, 0});
    TrnModifiableMesh second = tetrahedron({10, 0, 0});
    for (int64_t i = 0; i < second.vertices.count; ++i) {
        mesh.vertices.append(second.vertices.data[i]);
    }
    for (int64_t i = 0; i < second.triangles.count; ++i) {
        auto t = second.triangles.data[i];
        for (auto& x : t.v) {
            // The first tetrahedron holds vertices 0 to 3, so the second one's indices move up by
            // 4 to match its appended vertices.
            x += 4;
        }
        mesh.triangles.append(t);
    }
    // A vertex without triangles still forms a component of its own, hence tag 2 at index 8.
    Vertex lonely;
    mesh.vertices.append(lonely);
    mesh.buildAdjacency();
    MesherParams* params[1] = {a.get()};
    Mesher m;
    EXPECT_TRUE(m.extendOcean(&mesh, params, 1));
    const int want[9] = {0, 0, 0, 0, 1, 1, 1, 1, 2};
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(mesh.vertices.data[i].tag, want[i]) << i;
    }
}

TEST(OceanExtension, VertexOnTwoLoopsEndsWithTheLoopsStart) {
    // Vertex 0 is loose; triangles (1 2 3) and (3 4 5) share vertex 3, which has four boundary
    // neighbours. The loop starts at 1.
    auto a = oceanParams({});
    TrnModifiableMesh mesh;
    const Vector p[6] = {{9, 9, 9}, {0, 0, 2}, {1, 0, 2}, {1, 1, 2}, {2, 1, 2}, {2, 2, 2}};
    for (const Vector& q : p) {
        Vertex v;
        v.position = q;
        mesh.vertices.append(v);
    }
    mesh.triangles.append({{1, 2, 3}});
    mesh.triangles.append({{3, 4, 5}});
    mesh.buildAdjacency();
    MesherParams* params[1] = {a.get()};
    fluidTesting::LogCapture log(false);
    Mesher m;
    EXPECT_FALSE(m.extendOcean(&mesh, params, 1));
    // The message names vertex 1, where the walk round the loop began, although the vertex with
    // four boundary neighbours is 3.
    EXPECT_EQ(log.text(), "Build Mesh: Border edge!=2 v:1\n");
    EXPECT_EQ(mesh.vertices.data[1].position.z, 2.0f) << "geometry kept";
}

TEST(OceanExtension, TransitionZoneFlattensTowardsTheLevel) {
    // 40 x 40 x 20 grid, zone 0.1: tz = 4, level 10. A patch at height 15 from x = 0.5: its
    // border vertex (0.5, 20) is 0.5 cells from the side, h = 0.875, moved 0.95703125 of the
    // way; (4.5, 20) lies beyond the zone and stays.
    auto a = oceanParams(oceanTesting::grid(40, 40, 20));
    TrnModifiableMesh mesh;
    for (int j = 0; j < 5; ++j) {
        for (int i = 0; i < 5; ++i) {
            Vertex v;
            v.position = {0.5f + 2.0f * i, 16.0f + 2.0f * j, 15.0f};
            mesh.vertices.append(v);
        }
    }
    for (int j = 0; j < 4; ++j) {
        for (int i = 0; i < 4; ++i) {
            // Rows are five vertices wide, so q + 5 is the vertex above q and q + 6 the one
            // diagonally across; both triangles share that diagonal.
            const int32_t q = j * 5 + i;
            mesh.triangles.append({{q, q + 1, q + 6}});
            mesh.triangles.append({{q, q + 6, q + 5}});
        }
    }
    mesh.buildAdjacency();
    MesherParams* params[1] = {a.get()};
    fluidTesting::LogCapture log(false);
    Mesher m;
    EXPECT_TRUE(m.extendOcean(&mesh, params, 1)) << "no camera: an empty sheet";
    // Row j = 2 is the one at y = 20, far from the grid's y sides, so only the distance to x = 0
    // matters.
    const int32_t side = 2 * 5 + 0, inner = 2 * 5 + 2;
    // With h = 1 - 0.5 / 4 = 0.875 the weight is (3 - 2h) * h * h = 1.25 * 0.765625 = 0.95703125,
    // which brings z from 15 down to about 10.215.
    EXPECT_FLOAT_EQ(mesh.vertices.data[side].position.z, 15.0f - 5.0f * 0.95703125f);
    EXPECT_FLOAT_EQ(mesh.vertices.data[inner].position.z, 15.0f);
    // (2.5, 20) sits inside the zone and is reached from the border: h = 0.375.
    const int32_t second = 2 * 5 + 1;
    // Same weight with h = 1 - 2.5 / 4 = 0.375: 2.25 * 0.140625 = 0.31640625, so z drops by about
    // 1.582 to 13.418. This vertex is not on the border itself.
    EXPECT_FLOAT_EQ(mesh.vertices.data[second].position.z,
                    15.0f - 5.0f * (3.0f - 0.75f) * 0.140625f);
    // Without sheet vertices the border list stays empty, which buildSheet reports with this line
    // and treats as a closed result, not a failure.
    EXPECT_NE(log.text().find("Build Mesh: No extBordVrtIndices!\n"), std::string::npos);
}

TEST(OceanExtension, MergeRenumbersAndKeepsMirroredNormalsOutward) {
    // Container 1 is mirrored in x at twice the scale: its cells carry into the master's grid
    // as x' = 20 - 2x, y' = 2y, z' = 2z.
    auto a = oceanParams(oceanTesting::grid(8, 8, 8));
    GridSetup s = oceanTesting::grid(8, 8, 8);
    s.offset = {20, 0, 0};
    s.scale = 2.0f;
    s.mirrorX = true;
    auto b = oceanParams(s);
    TrnModifiableMesh meshes[2] = {tetrahedron({2, 2, 2}), tetrahedron({3, 3, 3})};
    MesherParams* params[2] = {a.get(), b.get()};
    Mesher m;
    ASSERT_TRUE(m.mergeContainerMeshes(meshes, params, 2, false));
    TrnModifiableMesh& out = meshes[0];
    // These two stop the test on a wrong count, since the loops below index up to 7.
    ASSERT_EQ(out.vertices.count, 8);
    ASSERT_EQ(out.triangles.count, 8);
    const Vector centre(20 - 6, 6, 6);
    for (int i = 4; i < 8; ++i) {
        const Vertex& v = out.vertices.data[i];
        // The source mesh is still readable here: mergeContainerMeshes leaves it in place, while
        // extendOcean empties it after merging. Its vertex 0 at (4, 4, 4) must arrive at (12, 8,
        // 8).
        const Vector q = meshes[1].vertices.data[i - 4].position;
        EXPECT_FLOAT_EQ(v.position.x, 20.0f - 2.0f * q.x);
        EXPECT_FLOAT_EQ(v.position.y, 2.0f * q.y);
        // Mirroring x without also mirroring the normal would turn some of them inward; the dot
        // product with the direction from the carried centre catches that.
        EXPECT_GT(KUtils::dot(v.normal, v.position - centre), 0.0f) << "outward, vertex " << i;
        // Sizes scale with the grid: 0.5 in cells of scale 2 is 1.0 in the master's cells.
        EXPECT_FLOAT_EQ(v.detailSize, 1.0f);
    }
    for (int t = 4; t < 8; ++t) {
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(out.triangles.data[t].v[k], meshes[1].triangles.data[t - 4].v[k] + 4);
        }
    }
    // Vertex 5 came from the second mesh, so its three neighbours show that adjacency covers the
    // appended part too.
    EXPECT_EQ(out.vertices.data[5].adjacencyCount, 3) << "adjacency rebuilt";
}

TEST(OceanExtension, MergeOfBrokenIndicesEmptiesTheMaster) {
    auto a = oceanParams({});
    TrnModifiableMesh meshes[2] = {tetrahedron({2, 2, 2}), tetrahedron({2, 2, 2})};
    // Only indices 0 to 3 exist, and even after moving up by 4 the index 103 lies past the eight
    // merged vertices.
    meshes[1].triangles.data[0].v[1] = 99;
    MesherParams* params[2] = {a.get(), a.get()};
    fluidTesting::LogCapture log(false);
    Mesher m;
    EXPECT_FALSE(m.mergeContainerMeshes(meshes, params, 2, false));
    // Failure leaves an empty master rather than a half-merged one, so a caller must not expect
    // its original geometry back.
    EXPECT_EQ(meshes[0].vertices.count, 0);
    EXPECT_EQ(meshes[0].triangles.count, 0);
}

TEST(OceanExtension, TwoOpenContainersMergeAndTheSecondIsReleased) {
    // Two flat patches, the second in a grid 10 units along x; no camera, so the sheet is
    // empty and the result is the merge.
    auto a = oceanParams(oceanTesting::grid(4, 4, 4));
    GridSetup s = oceanTesting::grid(4, 4, 4);
    s.offset = {10, 0, 0};
    auto b = oceanParams(s);
    auto flat = [](int) { return true; };
    TrnModifiableMesh meshes[2] = {
        oceanTesting::lattice(-1, 4, -1, 4, 2.0f, [&](int i, int) { return flat(i); }),
        oceanTesting::lattice(-1, 4, -1, 4, 2.0f, [&](int i, int) { return flat(i); })};
    // Read before the call, because meshes[0] grows in place.
    const int64_t n0 = meshes[0].vertices.count, t0 = meshes[0].triangles.count;
    MesherParams* params[2] = {a.get(), b.get()};
    fluidTesting::LogCapture log(false);
    Mesher m;
    EXPECT_TRUE(m.extendOcean(meshes, params, 2));
    EXPECT_EQ(meshes[0].vertices.count, 2 * n0);
    EXPECT_EQ(meshes[0].triangles.count, 2 * t0);
    EXPECT_EQ(meshes[1].vertices.count, 0);
    EXPECT_EQ(meshes[1].triangles.count, 0);
    // The master's vertices keep their places, so index n0 is the second patch's first vertex: x =
    // -1 plus the offset 10 gives 9.
    EXPECT_FLOAT_EQ(meshes[0].vertices.data[n0].position.x, 9.0f);
    // The elapsed time follows and varies from run to run, so the match stops short of it.
    EXPECT_NE(log.text().find("Build Mesh: extend vrt:0 trg:0 border:0 time "), std::string::npos);
}

} // namespace

namespace {

// A flat ocean: liquid in the cells up to the level 10 of a 40 x 40 x 20 grid.
TrnModifiableMesh flatOcean(MesherParams& p) {
    std::vector<float> cells;
    for (int z = 0; z < 20; ++z) {
        for (int i = 0; i < 40 * 40; ++i) {
            // Layers 0 to 10 are filled when the level is 10. The loop bounds are fixed, so p must
            // describe a 40 x 40 x 20 grid, with z as the slowest index.
            cells.push_back(float(z) <= p.waterLevelCells ? 1.0f : 0.0f);
        }
    }
    TRNUtils::TrnArray<float, int64_t> grid;
    grid.appendValues(cells.data(), int64_t(cells.size()));
    Mesher m;
    TrnModifiableMesh mesh;
    m.marchCubes(grid, p, nullptr, mesh, 1);
    return mesh;
}

TEST(OceanExtension, FlatOceanSeenFromAboveReachesTheHorizon) {
    auto p = oceanParams(oceanTesting::grid(40, 40, 20));
    ASSERT_FLOAT_EQ(p->waterLevelCells, 10.0f);
    const Vector eye(20, -12, 18);
    p->camera.adopt(oceanTesting::pinhole(eye, {20, 20, 10}, 1.0f, 48, 27));
    TrnModifiableMesh mesh = flatOcean(*p);
    // The sheet is appended after the container's vertices, so from this index on the vertices
    // belong to the sheet.
    const int64_t container = mesh.vertices.count;
    ASSERT_GT(container, 0);
    MesherParams* params[1] = {p.get()};
    fluidTesting::LogCapture log(false);
    Mesher m;
    ASSERT_TRUE(m.extendOcean(&mesh, params, 1)) << log.text();
    ASSERT_GT(mesh.vertices.count, container);
    float farthest = 0;
    for (int64_t i = container; i < mesh.vertices.count; ++i) {
        const Vector q = mesh.vertices.data[i].position;
        EXPECT_NEAR(q.z, 10.0f, 1e-4f) << "sheet vertex " << i;
        farthest = std::max(farthest, std::hypot(q.x - eye.x, q.y - eye.y));
    }
    // The grid is only 40 cells wide, so a distance of 200 can come from the sheet alone.
    EXPECT_GT(farthest, 200.0f);
    const MesherCamera& cam = *p->camera.get();
    int below = 0;
    for (int y = 0; y < 27; y += 2) {
        for (int x = 0; x < 48; x += 3) {
            Vector hit;
            // Rays that never meet the plane z = 10, such as those above the horizon, have no
            // water to find and are skipped.
            if (!cam.intersectAxisPlane(float(x) + 0.25f, float(y) + 0.25f, 10.0f, 2, hit)) {
                continue;
            }
            ++below;
            // The ray may hit container surface or sheet, so a gap where the two are stitched
            // together fails here as well.
            EXPECT_TRUE(oceanTesting::rayHitsMesh(mesh, eye, hit - eye))
                << "pixel " << x << "," << y;
        }
    }
    // Of the 14 * 16 = 224 rays cast, more than 100 must meet the water; otherwise the loop could
    // pass by skipping nearly everything.
    EXPECT_GT(below, 100);
}

} // namespace
