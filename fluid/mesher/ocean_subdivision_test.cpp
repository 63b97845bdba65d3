/*
 * Checks how an ocean surface mesh is refined to the camera's pixels, and how its smoothing tags
 * and detail normals are computed. Marking leaves three entries per triangle in the mesher's
 * midpoints, and splitMarkedTriangles consumes them to replace the triangles; postProcessMesh
 * repeats such passes until one splits nothing. Some tests run a single stage on a tiny hand-made
 * mesh, others run the whole loop and read its progress from the captured log. A stage run alone
 * gets its mesh and parameters through workRecord, which is set after init and before
 * runMemberJob. The last test refuses allocations at successive points and checks that the
 * triangle indices stay valid.
 */
#include "fluid/mesher/mesher.h"

#include "fluid/mesher/testing/ocean_fixtures.h"
#include "fluid/util/testing/log_capture.h"
#include "platform/kova/valloc_testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <set>
#include <string>

using KUtils::Vector;
using oceanTesting::oceanParams;
using oceanTesting::TopCamera;
using Vertex = TrnModifiableMesh::Vertex;
using Tri = std::array<int32_t, 3>;

namespace {

// Builds a mesh whose displaced and undisplaced positions coincide, with one undisplaced entry per
// vertex. Adjacency comes last because it is derived from the finished triangle list.
TrnModifiableMesh fromPoints(const std::vector<Vector>& points, const std::vector<Tri>& tris) {
    TrnModifiableMesh m;
    for (const Vector& p : points) {
        Vertex v;
        v.position = p;
        v.normal = {0, 0, 1};
        m.vertices.append(v);
        m.undisplaced.append(p);
    }
    for (const Tri& t : tris) {
        m.triangles.append({{t[0], t[1], t[2]}});
    }
    m.buildAdjacency();
    return m;
}

// The triangle rotated to start at its smallest index, so that equal cycles compare equal.
Tri cycle(const TrnModifiableMesh::Triangle& t) {
    // Rotation keeps the winding, so a flipped triangle stays different: (2, 0, 1) becomes (0, 1,
    // 2), but (2, 1, 0) becomes (0, 2, 1).
    int k = 0;
    for (int i = 1; i < 3; ++i) {
        if (t.v[i] < t.v[k]) {
            k = i;
        }
    }
    return {t.v[k], t.v[(k + 1) % 3], t.v[(k + 2) % 3]};
}

// Collecting the cycles in a set makes the comparison independent of the order in which the split
// emits its triangles.
std::set<Tri> cycles(const TrnModifiableMesh& m) {
    std::set<Tri> out;
    for (int64_t i = 0; i < m.triangles.count; ++i) {
        out.insert(cycle(m.triangles.data[i]));
    }
    return out;
}

// The z of the cross product of two edges is twice the signed area seen from above: positive when
// the triangle runs counter-clockwise, negative when it has been flipped.
float normalZ(const TrnModifiableMesh& m, int64_t i) {
    const auto& t = m.triangles.data[i];
    const Vector a = m.vertices.data[t.v[0]].position;
    return KUtils::cross(m.vertices.data[t.v[1]].position - a, m.vertices.data[t.v[2]].position - a)
        .z;
}

// Runs the marking alone on one job, so the entries can be read from m.midpoints before a split
// uses them up. The work record is a local and serves this one call.
void mark(Mesher& m, TrnModifiableMesh& mesh, MesherParams& p) {
    Mesher::OceanWork w{&mesh, &p};
    m.init(1);
    m.workRecord = &w;
    m.runMemberJob(Mesher::oceanSubdivideMarkJob, nullptr);
}

TEST(OceanSubdivision, ThresholdsSeenFromAbove) {
    // Straight down (c = 1): an edge splits beyond 1.3 min(s, 2) pixels across or 1.3 s down
    // the image. One triangle: the edge 0-1 under test (entry 2), vertex 2 beside vertex 0.
    struct Case {
        // For s = 1 both limits are 1.3. For s = 3 the limit across is 1.3 * 2 = 2.6, between 2.5
        // and 2.7, while down the image it is 3.9, between 3.8 and 4.0.
        float s, dx, dy;
        bool split;
    } cases[] = {
        {1.0f, 1.2f, 0.0f, false}, {1.0f, 1.4f, 0.0f, true},  {1.0f, 0.0f, 1.25f, false},
        {1.0f, 0.0f, 1.35f, true}, {3.0f, 2.5f, 0.0f, false}, {3.0f, 2.7f, 0.0f, true},
        {3.0f, 0.0f, 3.8f, false}, {3.0f, 0.0f, 4.0f, true},
    };
    for (const Case& c : cases) {
        auto p = oceanParams(oceanTesting::grid(4, 4, 4), 6);
        p->subdivisionStep = c.s;
        p->camera.adopt(new TopCamera(40, 40, 1.0f, {-20, -20, 0}));
        // Edge 1-2 is nearly as long as the edge under test and may split as well, so the checks
        // below look at entry 2 alone.
        TrnModifiableMesh mesh =
            fromPoints({{0, 0, 2}, {c.dx, c.dy, 2}, {0.05f, -0.05f, 2}}, {{0, 1, 2}});
        Mesher m;
        fluidTesting::LogCapture log(false);
        mark(m, mesh, *p);
        ASSERT_EQ(m.midpoints.count, 3);
        // An entry is negative for an edge left whole; otherwise it is the index of the midpoint
        // vertex that the marking added to the mesh.
        EXPECT_EQ(m.midpoints.data[2] >= 0, c.split) << c.s << " " << c.dx << "," << c.dy;
        if (c.split) {
            const Vertex& mid = mesh.vertices.data[m.midpoints.data[2]];
            EXPECT_FLOAT_EQ(mid.position.x, c.dx / 2);
            EXPECT_FLOAT_EQ(mid.position.y, c.dy / 2);
            EXPECT_FLOAT_EQ(mid.detailSize, 1.0f) << "one pixel of the top view";
        }
    }
}

TEST(OceanSubdivision, OffScreenNeverSplitsAndTheIterationsEnd) {
    auto p = oceanParams(oceanTesting::grid(4, 4, 4), 6);
    p->displacementOn = true;
    p->oceanHorizonRoughness = 0.0f;
    // The patch lies at x around 0; the image covers x from 100.
    p->camera.adopt(new TopCamera(40, 40, 1.0f, {100, 100, 0}));
    TrnModifiableMesh mesh = oceanTesting::lattice(0, 8, 0, 8, 2.0f, [](int, int) { return true; });
    const int64_t triangles = mesh.triangles.count;
    MesherParams* all[1] = {p.get()};
    fluidTesting::LogCapture log(false);
    Mesher m;
    m.postProcessMesh(&mesh, all, 1, false, nullptr, nullptr, 1);
    EXPECT_EQ(mesh.triangles.count, triangles);
    // The first pass is logged even though it splits nothing; the absence of a second one shows
    // that an idle pass ends the loop.
    EXPECT_NE(log.text().find("Build Mesh: subdiv 0 "), std::string::npos);
    EXPECT_EQ(log.text().find("Build Mesh: subdiv 1 "), std::string::npos);
}

TEST(OceanSubdivision, IterationsRefineUntilTheEdgesFitThePixels) {
    // Four pixels per cell: two splits bring the edges to one pixel, the third adds nothing.
    oceanTesting::SubdivisionScene scene;
    TrnModifiableMesh& mesh = scene.mesh;
    MesherParams* all[1] = {scene.params.get()};
    fluidTesting::LogCapture log(false);
    Mesher m;
    m.postProcessMesh(&mesh, all, 1, false, nullptr, nullptr, 1);
    // Each full split turns a triangle into four, so two of them take 32 to 32 * 16 = 512. The
    // vertices per side go from 5 to 9 to 17.
    EXPECT_EQ(mesh.triangles.count, 32 * 16);
    EXPECT_EQ(mesh.vertices.count, 17 * 17);
    // Passes count from 0, so this line belongs to the third one, which finds nothing left to
    // split.
    EXPECT_NE(log.text().find("Build Mesh: subdiv 2 "), std::string::npos);
    double area = 0;
    for (int64_t i = 0; i < mesh.triangles.count; ++i) {
        EXPECT_GT(normalZ(mesh, i), 0.0f) << "orientation kept";
        area += 0.5 * normalZ(mesh, i);
    }
    // The patch is 4 by 4 cells. As each triangle counts positively, a total of 16 means that the
    // splits neither lost nor doubled any area.
    EXPECT_NEAR(area, 16.0, 1e-4);
}

TEST(OceanSubdivision, SplitCases) {
    // Vertices 0-2 the triangle, 3-5 midpoints of the edges opposite 0, 1, 2.
    auto triangle = [](Vector p0, Vector p1, Vector p2) {
        // The midpoints are in the mesh from the start, though no triangle uses them yet, so the
        // split only has to connect existing vertices.
        return fromPoints({p0, p1, p2, (p1 + p2) * 0.5f, (p2 + p0) * 0.5f, (p0 + p1) * 0.5f},
                          {{0, 1, 2}});
    };
    struct Case {
        const char* what;
        Vector p0, p1, p2;
        std::array<int32_t, 3> entries;
        // Write each expected triangle starting at its smallest index, the form cycle() produces,
        // or equal triangles will not match. With two split edges the corner between them is cut
        // off and a quad remains, divided along its shorter diagonal. In the first such case 2-5
        // measures sqrt(8) and 1-4 sqrt(17), so 2-5 is used; in the tie both measure sqrt(5), and
        // u = 0, the corner opposite the whole edge, selects vertex 2.
        std::set<Tri> want;
    } cases[] = {
        {"one: edge 1-2", {0, 0, 0}, {2, 0, 0}, {0, 2, 0}, {3, -1, -1}, {{0, 1, 3}, {0, 3, 2}}},
        {"two, the diagonal from 2 shorter",
         {0, 0, 0},
         {4, 0, 0},
         {0, 2, 0},
         {-1, 4, 5},
         {{0, 5, 4}, {2, 4, 5}, {1, 2, 5}}},
        {"two, the diagonal from 1 shorter",
         {0, 0, 0},
         {2, 0, 0},
         {0, 4, 0},
         {-1, 4, 5},
         {{0, 5, 4}, {1, 4, 5}, {1, 2, 4}}},
        {"two, equal diagonals: from corner (u + 2) mod 3",
         {0, 0, 0},
         {2, 0, 0},
         {0, 2, 0},
         {-1, 4, 5},
         {{0, 5, 4}, {2, 4, 5}, {1, 2, 5}}},
        {"three",
         {0, 0, 0},
         {2, 0, 0},
         {0, 2, 0},
         {3, 4, 5},
         {{0, 5, 4}, {1, 3, 5}, {2, 4, 3}, {3, 4, 5}}},
    };
    for (const Case& c : cases) {
        TrnModifiableMesh mesh = triangle(c.p0, c.p1, c.p2);
        Mesher m;
        // No marking runs here, so the test fills in its results by hand: three original vertices
        // and one entry per edge.
        m.verticesBeforeSplit = 3;
        m.midpoints.appendValues(c.entries.data(), 3);
        ASSERT_TRUE(m.splitMarkedTriangles(mesh)) << c.what;
        EXPECT_EQ(cycles(mesh), c.want) << c.what;
        for (int64_t i = 0; i < mesh.triangles.count; ++i) {
            EXPECT_GT(normalZ(mesh, i), 0.0f) << c.what;
        }
        EXPECT_EQ(m.midpoints.count, 0) << "released";
        // Vertices 3 and 5 had no triangles before the split, so a count here shows that adjacency
        // was rebuilt. The one-edge case uses vertex 3 and the others use 5, hence the sum.
        EXPECT_GT(mesh.vertices.data[5].adjacencyCount + mesh.vertices.data[3].adjacencyCount, 0);
    }
    // Nothing marked: false and untouched; an entry naming no vertex: nothing split.
    for (const std::array<int32_t, 3> entries :
         {std::array<int32_t, 3>{-1, -1, -1}, std::array<int32_t, 3>{99, -1, -1}}) {
        TrnModifiableMesh mesh = triangle({0, 0, 0}, {2, 0, 0}, {0, 2, 0});
        Mesher m;
        m.midpoints.appendValues(entries.data(), 3);
        EXPECT_FALSE(m.splitMarkedTriangles(mesh));
        EXPECT_EQ(mesh.triangles.count, 1);
    }
}

// A flat patch under the top view, unnormalised normals as the pipeline leaves them.
struct TagScene {
    std::unique_ptr<oceanTesting::OceanParams> p = oceanParams(oceanTesting::grid(4, 4, 4), 6);
    TrnModifiableMesh mesh = oceanTesting::lattice(0, 6, 0, 6, 2.0f, [](int, int) { return true; });
    Mesher m;
    TagScene() { p->camera.adopt(new TopCamera(40, 40, 1.0f, {-10, -10, 0})); }
    // Makes a fresh work record for each call, so a test can change the parameters or the mesh and
    // run a job again.
    void run(Mesher::MemberJob job) {
        Mesher::OceanWork w{&mesh, p.get()};
        m.init(1);
        m.workRecord = &w;
        m.runMemberJob(job, nullptr);
    }
};

TEST(OceanDetail, SmoothingTags) {
    // Vertices 7, 9 and 11 are (3, 1), (4, 1) and (5, 1), inside the patch; 10 and 12 on its
    // border.
    TagScene s;
    // Points straight into the vertex array, so it holds only while nothing is appended to the
    // mesh.
    Vertex* v = s.mesh.vertices.data;
    v[7].normal = {0, 0, 13.0f};  // a fan of 6.5 cells
    v[9].normal = {0, 0, 1.0f};   // 0.5: the pixel disc is pi, q = 31.4
    v[10].normal = {0, 0, 20.0f}; // 10: not below the limit
    v[11].position = {NAN, 1, 2}; // its pixel misses the plane
    v[12].normal = {0, 0, 0.01f}; // q beyond 100
    s.run(Mesher::computeSmoothingTagsJob);
    EXPECT_EQ(v[7].tag, 0);
    // The tag is a whole number: q = 31.4 is stored as 31, and larger values stop at 100.
    EXPECT_EQ(v[9].tag, 31);
    EXPECT_EQ(v[10].tag, 0);
    EXPECT_EQ(v[11].tag, 100);
    EXPECT_EQ(v[12].tag, 100);
    // The plain relaxation moves a vertex only in the passes its tag allows: tag 0 stays put.
    v[7].position.z = 3.0f;
    v[9].position.z = 3.0f;
    // Vertex 11 is a neighbour of vertex 9. Its NaN has to go before the relaxation, or it would
    // spread into the position checked below.
    v[11].position = {5, 1, 2};
    s.m.smoothMesh(s.mesh, *s.p, 100, nullptr, true);
    EXPECT_EQ(v[7].position.z, 3.0f);
    EXPECT_LT(v[9].position.z, 3.0f);
}

TEST(OceanDetail, NormalsTiltTowardsTheSlope) {
    // Water rising by half a cell per cell along x: the slope's normal leans towards -x.
    TagScene s;
    oceanTesting::risingWater(*s.p, s.mesh);
    s.m.avgWaveHeight = 0.1f;
    s.run(Mesher::detailNormalsJob);
    const Vector n = s.mesh.vertices.data[14].normal;
    EXPECT_NEAR(KUtils::length(n), 1.0f, 1e-5f);
    EXPECT_LT(n.x, -0.05f);
    EXPECT_GT(n.z, 0.5f);
    EXPECT_NEAR(n.y, 0.0f, 1e-5f);
}

TEST(OceanDetail, RoughnessZeroAndDegenerateNormals) {
    for (const bool keepBelow : {true, false}) {
        TagScene s;
        s.p->keepBelowB = keepBelow;
        // Starting from unit normals everywhere leaves exactly two degenerate ones later, the zero
        // and the NaN, which is the count the log must give.
        for (int64_t i = 0; i < s.mesh.vertices.count; ++i) {
            s.mesh.vertices.data[i].normal = {0, 0, 1};
        }
        s.mesh.vertices.data[3].normal = {0, 0, 5};
        s.p->oceanHorizonRoughness = 0.0f;
        fluidTesting::LogCapture log(false);
        s.run(Mesher::detailNormalsJob);
        // Zero roughness leaves the normals untouched, so a length of 5 survives.
        EXPECT_EQ(s.mesh.vertices.data[3].normal.z, 5.0f) << "not even normalised";
        s.p->oceanHorizonRoughness = 1.0f;
        s.mesh.vertices.data[3].normal = {0, 0, 0};
        s.mesh.vertices.data[4].normal = {0, 0, NAN};
        s.run(Mesher::detailNormalsJob);
        // A normal without a usable direction is replaced by a vertical unit one, pointing up or
        // down according to keepBelowB.
        EXPECT_EQ(s.mesh.vertices.data[3].normal.z, keepBelow ? 1.0f : -1.0f);
        EXPECT_EQ(s.mesh.vertices.data[4].normal.z, keepBelow ? 1.0f : -1.0f);
        EXPECT_EQ(s.mesh.vertices.data[3].normal.x, 0.0f);
        EXPECT_NE(log.text().find("Build Mesh: Bad normals: 2\n"), std::string::npos) << log.text();
    }
}

TEST(OceanDetail, DetailTriangleAcrossAndAlongTheView) {
    TagScene s;
    s.m.avgWaveHeight = 0.2f;
    Vector out[3];
    // Straight down: across = frameUp x up.
    s.m.detailTriangle(*s.p, {1, 2, 3}, out);
    // An average wave height of 0.2 gives arms of 2 cells around the centre (1, 2, 3): out[0] goes
    // to y = 2 + 2 and out[1] to x = 1 - 2, while out[2] keeps the centre's x. Arms +y and -x,
    // like +x and +y in the second view, have an upward cross product, so the triangle faces up in
    // both.
    EXPECT_NEAR(out[0].y, 4.0f, 1e-6f);
    EXPECT_NEAR(out[1].x, -1.0f, 1e-6f);
    EXPECT_EQ(out[2].x, 1.0f);
    // A level view along +x: u = up x forward = +y, v = u x up = +x.
    s.p->camera.adopt(oceanTesting::pinhole({0, 0, 5}, {10, 0, 5.001f}, 0.8f, 10, 10));
    s.m.detailTriangle(*s.p, {0, 0, 0}, out);
    EXPECT_NEAR(out[0].x, 2.0f, 1e-3f);
    EXPECT_NEAR(out[1].y, 2.0f, 1e-3f);
}

} // namespace

namespace {

TEST(OceanSubdivision, AllocationFailuresLeaveAConsistentMesh) {
    int split = 0, kept = 0;
    for (int k = 0; k < 60; ++k) {
        oceanTesting::SubdivisionScene scene;
        TrnModifiableMesh& mesh = scene.mesh;
        MesherParams* all[1] = {scene.params.get()};
        fluidTesting::LogCapture log(false);
        Mesher m;
        // Armed only after the scene and the mesher exist, so that k counts allocations of the
        // post-processing alone.
        KUtils::vallocTesting::failAfter(k);
        m.postProcessMesh(&mesh, all, 1, false, nullptr, nullptr, 1);
        // Allocation must work again before the checks and before the next scene is built.
        KUtils::vallocTesting::reset();
        ASSERT_TRUE(oceanTesting::indicesValid(mesh)) << k;
        (mesh.triangles.count > 32 ? split : kept) += 1;
    }
    // The scene starts with 32 triangles. Requiring both outcomes proves that the range of k
    // reaches refusals that prevent any split as well as runs in which a split got through.
    EXPECT_GT(split, 0);
    EXPECT_GT(kept, 0);
}

} // namespace
