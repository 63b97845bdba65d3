/*
 * Checks that marching cubes turns a grid of floats into exactly the expected mesh, and how it
 * treats odd input. The usual path is that a GridSpec gives the parameters, a field function gives
 * the values, marchCubes meshes a copy of them on one job, and the result is held against a
 * reference mesh, known geometry or captured log lines. Surface crossings come from linear
 * interpolation between neighbouring cells, so the expected numbers can be redone by hand. A log
 * capture has to exist before the meshing it observes.
 */
#include "fluid/mesher/mesher.h"

#include "fluid/mesher/testing/box_tree.h"
#include "fluid/mesher/testing/mesher_fixtures.h"
#include "fluid/mesher/testing/reference_mc.h"
#include "fluid/util/testing/log_capture.h"
#include "platform/kova/valloc_testing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using KUtils::Vector;
using meshTesting::GridSpec;

namespace {

// Copies the values, since meshing empties the array it is given. The source vector stays intact,
// so a test can pass the same values to the reference mesher as well.
TRNUtils::TrnArray<float, int64_t> arrayOf(const std::vector<float>& v) {
    TRNUtils::TrnArray<float, int64_t> a;
    a.appendValues(v.data(), int64_t(v.size()));
    return a;
}

// Meshes values with one job (no thread manager).
TrnModifiableMesh meshOf(const std::vector<float>& values, MesherParams& p,
                         const GizmoRecord* gizmo = nullptr) {
    // A new Mesher for each call, so that no state of an earlier run can reach the result.
    Mesher mesher;
    TrnModifiableMesh mesh;
    auto grid = arrayOf(values);
    mesher.marchCubes(grid, p, gizmo, mesh, 1);
    EXPECT_EQ(grid.count, 0) << "the grid is consumed";
    return mesh;
}

// The comparison is exact and includes the order of vertices, of triangles and of the corners
// within a triangle; a mesh of the same shape numbered differently fails. The ASSERT macros return
// from this helper alone, so the calling test carries on after a mismatch.
void expectEqualsReference(const TrnModifiableMesh& mesh, const meshTesting::ReferenceMesh& ref,
                           const char* what) {
    // The counts must match first: the loops below run to the reference's sizes and index the mesh
    // arrays with them.
    ASSERT_EQ(mesh.vertices.count, int64_t(ref.vertices.size())) << what;
    ASSERT_EQ(mesh.triangles.count, int64_t(ref.triangles.size())) << what;
    for (size_t i = 0; i < ref.vertices.size(); ++i) {
        const Vector p = mesh.vertices.data[i].position;
        ASSERT_EQ(p.x, ref.vertices[i][0]) << what << " vertex " << i;
        ASSERT_EQ(p.y, ref.vertices[i][1]) << what << " vertex " << i;
        ASSERT_EQ(p.z, ref.vertices[i][2]) << what << " vertex " << i;
    }
    for (size_t i = 0; i < ref.triangles.size(); ++i) {
        for (int k = 0; k < 3; ++k) {
            ASSERT_EQ(mesh.triangles.data[i].v[k], ref.triangles[i][size_t(k)])
                << what << " triangle " << i;
        }
    }
}

// Repeatable noise from 0 to 1, both ends included: the low 16 bits of a hash divided by 65535.
// The coordinates become unsigned first, so that the products wrap instead of overflowing.
// noise(0, 0, 0) is 0, as every step keeps a zero hash at zero.
float noise(int x, int y, int z) {
    uint32_t h = uint32_t(x) * 73856093u ^ uint32_t(y) * 19349663u ^ uint32_t(z) * 83492791u;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    return float(h & 0xffff) / 65535.0f;
}

TEST(MarchCubes, ExtractionTable) {
    // The two cases that meet the level use 0.5 in the middle layer x == 1. In the first that
    // layer is air and parts two liquid slabs. In the second it is the liquid: a crossing starts
    // at the cell and moves (0.5 - 0.5) / (0.7 - 0.5) = 0 towards its neighbour, so both faces lie
    // at x = 1 and enclose no volume.
    struct Case {
        const char* what;
        GridSpec spec;
        meshTesting::Field field;
        bool closed; // a closed solid with positive volume (ambiguous fields promise nothing)
    } cases[] = {
        {"single liquid cell", {1, 1, 1}, [](int, int, int) { return 1.0f; }, true},
        {"all liquid 4^3", {4, 4, 4}, [](int, int, int) { return 1.0f; }, true},
        {"empty", {5, 4, 3}, [](int, int, int) { return 0.0f; }, false},
        {"noise", {9, 7, 6}, noise, false},
        {"solid below, low values are liquid",
         {5, 5, 5, 4, true},
         [](int x, int y, int z) { return float(x + y + z) / 12.0f; },
         true},
        {"level exactly met is air",
         {3, 3, 3},
         [](int x, int, int) { return x == 1 ? 0.5f : 0.7f; },
         true},
        {"level met with solid below is liquid: a flat slab",
         {3, 3, 3, 4, true},
         [](int x, int, int) { return x == 1 ? 0.5f : 0.7f; },
         false},
        {"ocean ring liquid below the water",
         {6, 6, 6, 5},
         [](int, int, int z) { return z < 2 ? 1.0f : 0.0f; },
         false},
        {"ocean with a vdb crop",
         {20, 20, 8, 5, false, 0.5f, true},
         [](int x, int y, int z) {
             // A sloping surface: at x = 0 the cells below z = 3 are filled, at x = 19 those below
             // 4.9, so z = 4 is included there. Adding 0.5 to the noise keeps filled cells at or
             // above the level.
             return float(z) < 3.0f + 0.1f * float(x) ? noise(x, y, z) + 0.5f : 0.0f;
         },
         false},
    };
    for (const Case& c : cases) {
        auto params = meshTesting::paramsFor(c.spec);
        const std::vector<float> values = meshTesting::gridOf(c.spec, c.field);
        const auto ref = meshTesting::referenceMarchingCubes(values, *params);
        const TrnModifiableMesh mesh = meshOf(values, *params);
        expectEqualsReference(mesh, ref, c.what);
        if (c.closed) {
            // An empty triangle list has no open edge to find, so the closedness check means
            // something only once there are triangles.
            ASSERT_GT(mesh.triangles.count, 0) << c.what;
            EXPECT_TRUE(meshTesting::closedAndManifold(meshTesting::trianglesOf(mesh))) << c.what;
            EXPECT_GT(meshTesting::volumeAndArea(mesh).first, 0.0) << c.what;
        }
    }
}

TEST(MarchCubes, SingleCellAndCaseOne) {
    auto params = meshTesting::paramsFor({1, 1, 1});
    const TrnModifiableMesh mesh = meshOf({1.0f}, *params);
    // The surface around one cell is an octahedron: one vertex on each of the six grid edges
    // leaving the cell, and one triangle from each of the eight cubes that share it.
    ASSERT_EQ(mesh.vertices.count, 6);
    ASSERT_EQ(mesh.triangles.count, 8);
    // t = (0.5 - 1) / (0.4 - 1) along each axis from the cell.
    const float t = float((0.5 - 1.0) / (0.4 - 1.0));
    // Finds a vertex by position, within 1e-6 on each axis, and returns its index or -1. Indices
    // are needed because the checks below are about numbering and winding.
    auto find = [&](Vector p) {
        for (int64_t i = 0; i < mesh.vertices.count; ++i) {
            const Vector q = mesh.vertices.data[i].position;
            if (std::fabs(q.x - p.x) < 1e-6f && std::fabs(q.y - p.y) < 1e-6f &&
                std::fabs(q.z - p.z) < 1e-6f) {
                return int(i);
            }
        }
        return -1;
    };
    const int v0 = find({t, 0, 0}), v3 = find({0, t, 0}), v8 = find({0, 0, t});
    ASSERT_GE(v0, 0);
    ASSERT_GE(v3, 0);
    ASSERT_GE(v8, 0);
    // The cell's own vertices in x, y, z order.
    EXPECT_LT(v0, v3);
    EXPECT_LT(v3, v8);
    // The cube whose corner offset 0 is the liquid cell: case 1, triangle (V8, V0, V3).
    bool found = false;
    for (int64_t i = 0; i < mesh.triangles.count; ++i) {
        const auto& tr = mesh.triangles.data[i];
        for (int r = 0; r < 3; ++r) {
            // A triangle may start at any of its corners, so the three rotations are tried. The
            // reversed order is not accepted, because it would face the other way.
            found |= tr.v[r] == v8 && tr.v[(r + 1) % 3] == v0 && tr.v[(r + 2) % 3] == v3;
        }
    }
    EXPECT_TRUE(found);
}

TEST(MarchCubes, AllLiquidGridIsABoxBetweenTheOuterLayerAndTheRing) {
    auto params = meshTesting::paramsFor({4, 4, 4});
    const TrnModifiableMesh mesh =
        meshOf(meshTesting::gridOf({4, 4, 4}, [](int, int, int) { return 1.0f; }), *params);
    ASSERT_GT(mesh.vertices.count, 0);
    float lo = 1e9f, hi = -1e9f;
    for (int64_t i = 0; i < mesh.vertices.count; ++i) {
        for (int a = 0; a < 3; ++a) {
            lo = std::min(lo, mesh.vertices.data[i].position[a]);
            hi = std::max(hi, mesh.vertices.data[i].position[a]);
        }
    }
    // The extreme cells are 0 and 3, and the surface lies 0.5 / 0.6 = 0.8333 of a step beyond
    // them, the same fraction as for a single cell.
    EXPECT_NEAR(lo, -0.8333333f, 1e-5f);
    EXPECT_NEAR(hi, 3.8333333f, 1e-5f);
    EXPECT_TRUE(meshTesting::closedAndManifold(meshTesting::trianglesOf(mesh)));
}

TEST(MarchCubes, EmptyGridLogsItsStages) {
    fluidTesting::LogCapture log;
    auto params = meshTesting::paramsFor({3, 3, 3});
    const TrnModifiableMesh mesh = meshOf(std::vector<float>(27, 0.0f), *params);
    EXPECT_EQ(mesh.vertices.count, 0);
    EXPECT_EQ(mesh.triangles.count, 0);
    EXPECT_EQ(log.occurrences("result vertices:0 triangles:0\n"), 1);
    EXPECT_EQ(log.occurrences("Build Mesh: march cubes build smap:"), 1);
    EXPECT_EQ(log.occurrences("Build Mesh: march cubes vertices:"), 1);
    EXPECT_EQ(log.occurrences("Build Mesh: march cubes interest:"), 1);
    // No gizmo was passed, so the cutter stage must not report at all.
    EXPECT_EQ(log.occurrences("Build Mesh: cutter:"), 0);
}

TEST(MarchCubes, NonFiniteValuesGiveFiniteVertices) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    auto params = meshTesting::paramsFor({4, 4, 4});
    const std::vector<float> values = meshTesting::gridOf({4, 4, 4}, [&](int x, int y, int z) {
        // A step along x, y or z changes k by 1, 2 or 3 modulo 5, so two neighbouring cells never
        // hold the same kind of value. For example (0, 0, 0) is not a number and (1, 0, 0) is
        // infinite. The value 1e-42f is subnormal.
        const int k = (x + 2 * y + 3 * z) % 5;
        return k == 0 ? nan : k == 1 ? inf : k == 2 ? -inf : k == 3 ? 1e-42f : 1.0f;
    });
    const TrnModifiableMesh mesh = meshOf(values, *params);
    ASSERT_GT(mesh.vertices.count, 0);
    for (int64_t i = 0; i < mesh.vertices.count; ++i) {
        const Vector p = mesh.vertices.data[i].position;
        EXPECT_TRUE(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z));
    }
    expectEqualsReference(mesh, meshTesting::referenceMarchingCubes(values, *params), "non-finite");
}

TEST(MarchCubes, SphereIsClosedAndMeasuresRight) {
    const GridSpec spec{32, 32, 32, 4, false, 0.0f};
    auto params = meshTesting::paramsFor(spec);
    const float r = 10.0f, c = 15.5f;
    const TrnModifiableMesh mesh =
        meshOf(meshTesting::gridOf(spec,
                                   [&](int x, int y, int z) {
                                       const float dx = float(x) - c, dy = float(y) - c,
                                                   dz = float(z) - c;
                                       // Distance to the surface, positive inside. With the level
                                       // at 0 the surface has radius 10 and spans 5.5 to 25.5 on
                                       // each axis, well clear of the grid's border.
                                       return r - std::sqrt(dx * dx + dy * dy + dz * dz);
                                   }),
               *params);
    ASSERT_GT(mesh.triangles.count, 0);
    const auto tris = meshTesting::trianglesOf(mesh);
    EXPECT_TRUE(meshTesting::closedAndManifold(tris));
    // Euler characteristic: V - E + F with E = 3F / 2 for a closed mesh.
    EXPECT_EQ(mesh.vertices.count - int64_t(tris.size()) * 3 / 2 + int64_t(tris.size()), 2);
    double worst = 0;
    for (int64_t i = 0; i < mesh.vertices.count; ++i) {
        const Vector p = mesh.vertices.data[i].position;
        const double d = std::sqrt(double(p.x - c) * (p.x - c) + double(p.y - c) * (p.y - c) +
                                   double(p.z - c) * (p.z - c));
        worst = std::max(worst, std::fabs(d - r));
    }
    EXPECT_LT(worst, 0.06);
    const auto [volume, area] = meshTesting::volumeAndArea(mesh);
    const double pi = 3.14159265358979;
    // Flat triangles only approximate the sphere, so the ratios get some room: the volume may
    // differ from about 4189 by about 63, the area from about 1257 by about 38.
    EXPECT_NEAR(volume / (4.0 / 3.0 * pi * r * r * r), 1.0, 0.015);
    EXPECT_NEAR(area / (4.0 * pi * r * r), 1.0, 0.03);
}

// The extents start inverted, so an empty mesh leaves lo at 1e9 and hi at -1e9 and fails the range
// checks.
struct CutResult {
    float lo = 1e9f, hi = -1e9f; // x extent
    bool closed = false;
    int64_t triangles = 0;
};

// Meshes a 12-cell liquid cube cut by a box. The Mesher comes from the caller, so a test can reuse
// one for several cuts or pass a subclass.
CutResult cutFullGrid(bool invert, Mesher& mesher) {
    const GridSpec spec{12, 12, 12};
    auto params = meshTesting::paramsFor(spec);
    // In y and z the box reaches past the grid on both sides, so the face at x = 5.5 is the one
    // that cuts. It lies midway between cells 5 and 6.
    meshTesting::BoxTree box({-5, -5, -5}, {5.5f, 20, 20});
    GizmoRecord gizmo;
    gizmo.tree = &box;
    gizmo.invert = invert;
    TrnModifiableMesh mesh;
    auto grid = arrayOf(meshTesting::gridOf(spec, [](int, int, int) { return 1.0f; }));
    mesher.marchCubes(grid, *params, &gizmo, mesh, 1);
    CutResult r;
    for (int64_t i = 0; i < mesh.vertices.count; ++i) {
        r.lo = std::min(r.lo, mesh.vertices.data[i].position.x);
        r.hi = std::max(r.hi, mesh.vertices.data[i].position.x);
    }
    r.closed = meshTesting::closedAndManifold(meshTesting::trianglesOf(mesh));
    r.triangles = mesh.triangles.count;
    return r;
}

TEST(MarchCubes, GizmoCutterKeepsTheInsideOrTheOutside) {
    fluidTesting::LogCapture log;
    Mesher mesher;
    const CutResult kept = cutFullGrid(false, mesher);
    // The tolerance allows the new surface anywhere from cell 5 to cell 6. The opposite side is
    // untouched and stays at -0.8333.
    EXPECT_NEAR(kept.hi, 5.5f, 0.5f) << "the liquid beyond the box face is cut away";
    EXPECT_NEAR(kept.lo, -0.8333f, 1e-3f);
    EXPECT_TRUE(kept.closed);
    const CutResult removed = cutFullGrid(true, mesher);
    EXPECT_NEAR(removed.lo, 5.5f, 0.5f) << "the liquid inside the box is cut away";
    EXPECT_NEAR(removed.hi, 11.8333f, 1e-3f);
    EXPECT_TRUE(removed.closed);
    EXPECT_EQ(log.occurrences("Build Mesh: cutter: "), 2);
}

// Asks for a stop just while the stage reads -1, so the request ends by itself once the stage
// moves on.
class StopInCutter : public Mesher {
public:
    bool shouldStop() override { return stage.load() == -1; }
};

TEST(MarchCubes, StopAtTheCuttersBarrierStillMeshes) {
    StopInCutter mesher;
    const CutResult r = cutFullGrid(false, mesher);
    EXPECT_GT(r.triangles, 0);
    EXPECT_TRUE(r.closed);
    // 11.8333 is the uncut extent, 11 + 0.8333: a stop at this point drops the cut as a whole and
    // does not leave it half applied.
    EXPECT_NEAR(r.hi, 11.8333f, 1e-3f) << "nothing was zeroed";
}

TEST(MarchCubes, AllocationFailuresGiveTheMeshOrNothing) {
    const GridSpec spec{6, 5, 4};
    const std::vector<float> values = meshTesting::gridOf(spec, noise);
    auto params = meshTesting::paramsFor(spec);
    const auto ref = meshTesting::referenceMarchingCubes(values, *params);
    fluidTesting::LogCapture log(false); // its debug sink would allocate
    int empty = 0, full = 0;
    for (int k = 0; k < 30; ++k) {
        Mesher mesher;
        TrnModifiableMesh mesh;
        auto grid = arrayOf(values);
        // Set after the grid and the Mesher are made and reset right after the call, so that the
        // refusal falls on marchCubes and not on the test's own set-up or checks.
        KUtils::vallocTesting::failAfter(k);
        mesher.marchCubes(grid, *params, nullptr, mesh, 1);
        KUtils::vallocTesting::reset();
        // All or nothing: without triangles there must be no stray vertices, and with triangles
        // the mesh must be the complete reference one.
        if (mesh.triangles.count == 0) {
            EXPECT_EQ(mesh.vertices.count, 0) << "failure after " << k;
            ++empty;
        } else {
            expectEqualsReference(mesh, ref, "after a failure");
            ++full;
        }
    }
    // Both outcomes have to turn up over the 30 values of k; otherwise the sweep would have
    // exercised one of the two branches alone.
    EXPECT_GT(empty, 0);
    EXPECT_GT(full, 0);
}

TEST(MarchCubes, GridsBeyondInt32IndicesAreRefused) {
    fluidTesting::LogCapture log;
    auto params = meshTesting::paramsFor({2000, 2000, 600});
    Mesher mesher;
    TrnModifiableMesh mesh;
    TRNUtils::TrnArray<float, int64_t> grid;
    // The grid is empty on purpose. The size must be refused from the parameters, so the test need
    // not allocate billions of floats.
    mesher.marchCubes(grid, *params, nullptr, mesh, 1);
    EXPECT_EQ(mesh.vertices.count, 0);
    // The count includes the ring of one cell on each side: 2002 * 2002 * 602 = 2412818408, above
    // the int32 limit of 2147483647.
    EXPECT_EQ(log.occurrences("Build Mesh: grid too large for meshing: 2412818408 cells\n"), 1);
    // Values that do not fill the grid are refused, not read past.
    auto small = meshTesting::paramsFor({3, 3, 3});
    // Two values where 3 * 3 * 3 = 27 are needed.
    auto few = arrayOf({1.0f, 1.0f});
    mesher.marchCubes(few, *small, nullptr, mesh, 1);
    EXPECT_EQ(mesh.vertices.count, 0);
}

} // namespace
