/*
 * Checks what Mesher does after it has extracted a surface: smoothing, normals, displacement, the
 * underwater quad, particle cell bins and the displacement fade. Meshes come mostly from patch(),
 * a flat grid with a known numbering, or sphere(), which runs marchCubes. Tests then call a whole
 * stage, such as postProcessMesh or smoothMesh, or set workRecord and run one job directly. In the
 * second case the test must first do the stage's own setup, such as init and the sizing of output
 * arrays. The smoothing tests compare meshes to the bit across job counts, refused allocations and
 * a plain reference written here.
 */
#include "fluid/mesher/mesher.h"

#include "core/thread_manager.h"
#include "fluid/mesher/testing/mesher_fixtures.h"
#include "fluid/render/ray_triangle.h"
#include "fluid/util/testing/log_capture.h"
#include "platform/distmeasure/distance_measurer.h"
#include "platform/kova/memory_tracker.h"
#include "platform/kova/valloc_testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

using KUtils::Vector;
using meshTesting::GridSpec;
using Vertex = TrnModifiableMesh::Vertex;

namespace {

// Counts displacement calls; answers a fixed vector, or (0, d, 0) for scalar fields.
class CountingParams : public meshTesting::PlainParams {
public:
    void displacementAtVertex(Vector& out, int, const Vector& v, float, int) override {
        // Mesher jobs can displace vertices from several threads, so the count is atomic and the
        // answer is only read here.
        calls.fetch_add(1);
        out = answer;
    }
    void displacementBatch(int up, Vector* points, const float* sizes, int n, int job) override {
        if (recordBatch) {
            // The points are copied before the base class gets them, because it takes the array as
            // non-const and may write its results over the inputs.
            batchPoints.assign(points, points + n);
        }
        MesherParams::displacementBatch(up, points, sizes, n, job);
    }
    std::atomic<int> calls{0};
    Vector answer{0, 0, 0};
    bool recordBatch = false;
    std::vector<Vector> batchPoints;
};

// Both transforms are the identity and the scale is 1, so grid coordinates and world coordinates
// agree and the tests can write positions directly in cells.
std::unique_ptr<CountingParams> paramsFor(const GridSpec& s) {
    auto p = std::make_unique<CountingParams>();
    p->setDisplacementParams(s.mode, 1, s.level, s.solidBelow, 0, false, 0.5f, s.oceanLevel, 1.0f,
                             false, 0, 0, 0.1f, 0.06f, false, 20, false, 20, false, 20, false, 0);
    const int32_t res[3] = {s.nx, s.ny, s.nz};
    p->setup(nullptr, res, KUtils::ColumnTransform::identity(), KUtils::RowMatrix34::identity(),
             false, false, 1.0f, nullptr, {0, 0, 1});
    // Set after the two setup calls so that nothing they derive from the level can scale the fixed
    // displacement answers.
    p->fadeByLevel = false;
    return p;
}

// Radius and centre of the test sphere in cells. 15.5 is the middle of the sample indices 0 to 31,
// so the surface runs from 5.5 to 25.5 on each axis and stays clear of the grid's faces, which
// keeps the mesh closed.
const float kR = 10.0f, kC = 15.5f;

Vector unit(const Vector& v) {
    // The vector must not have zero length, as the division has no guard.
    return v * (1.0f / KUtils::length(v));
}

TrnModifiableMesh sphere(MesherParams& p) {
    const GridSpec spec{32, 32, 32, 4, false, 0.0f};
    const auto v = meshTesting::gridOf(spec, [](int x, int y, int z) {
        const float dx = float(x) - kC, dy = float(y) - kC, dz = float(z) - kC;
        // Positive inside the sphere, zero on it and negative outside. The sample at (15, 15, 15)
        // is sqrt(0.75), about 0.87, from the centre and gets about 9.13.
        return kR - std::sqrt(dx * dx + dy * dy + dz * dz);
    });
    TRNUtils::TrnArray<float, int64_t> grid;
    grid.appendValues(v.data(), int64_t(v.size()));
    Mesher m;
    TrnModifiableMesh mesh;
    m.marchCubes(grid, p, nullptr, mesh, 1);
    return mesh;
}

// An n x n vertex patch in z = 0 with unit spacing, two triangles a square, counter-clockwise
// seen from +z.
TrnModifiableMesh patch(int n) {
    // Vertex (x, y) has index y * n + x, which the tests rely on when they name vertices: in
    // patch(3) index 4 is the only interior vertex, in patch(5) index 12 is the middle.
    TrnModifiableMesh m;
    for (int y = 0; y < n; ++y) {
        for (int x = 0; x < n; ++x) {
            Vertex v;
            v.position = {float(x), float(y), 0.0f};
            m.vertices.append(v);
        }
    }
    for (int y = 0; y + 1 < n; ++y) {
        for (int x = 0; x + 1 < n; ++x) {
            // The shared diagonal runs from a to c. For n = 3 the first square gives a = 0, b = 1,
            // c = 4, d = 3 and the triangles (0, 1, 4) and (0, 4, 3). An interior vertex therefore
            // has six neighbours and not eight: vertex 4 meets 0, 1, 3, 5, 7 and 8.
            const int32_t a = y * n + x, b = a + 1, c = a + n + 1, d = a + n;
            m.triangles.append({{a, b, c}});
            m.triangles.append({{a, c, d}});
        }
    }
    // Smoothing and the neighbourhood search walk the triangles around a vertex through this
    // adjacency, so it has to exist before a patch is handed out.
    EXPECT_TRUE(m.buildAdjacency());
    return m;
}

// The stage names of the "Build Mesh: " lines, their figures left off.
std::vector<std::string> buildLines(const std::string& log) {
    std::vector<std::string> out;
    const std::string prefix = "Build Mesh: ";
    size_t at = 0;
    while ((at = log.find(prefix, at)) != std::string::npos) {
        const size_t end = log.find('\n', at);
        // For a last line without a newline, end is npos. The length is then far too large, but
        // substr cuts it at the end of the text, and the next find from npos ends the loop.
        std::string line = log.substr(at + prefix.size(), end - at - prefix.size());
        const size_t colon = line.find(':');
        // Without a colon only the last word is dropped as the figure, so a stage name that itself
        // ends in a number, such as "subdiv 0", keeps it.
        line = colon != std::string::npos ? line.substr(0, colon) : line.substr(0, line.rfind(' '));
        out.push_back(line);
        at = end;
    }
    return out;
}

TEST(PostProcess, MeshesWithoutVerticesDoNothing) {
    auto p = paramsFor({});
    fluidTesting::LogCapture log(false);
    Mesher m;
    TrnModifiableMesh meshes[2];
    MesherParams* params[2] = {p.get(), p.get()};
    // Two empty meshes with four jobs asked for, then a mesh count of zero: both calls must return
    // before any job setup or log output.
    m.postProcessMesh(meshes, params, 2, true, nullptr, nullptr, 4);
    m.postProcessMesh(meshes, params, 0, true, nullptr, nullptr, 4);
    EXPECT_EQ(m.jobCount, 0) << "not even the jobs are made";
    EXPECT_EQ(log.text(), "");
}

TEST(PostProcess, StageOrderPerMode) {
    // Scalar displacement outside the ocean mode moves vertices along their normals, so that case
    // alone has a "normals" stage before "displacement". In the ocean cases "avgWaveHeight"
    // appears only when the horizon roughness is not zero.
    const struct {
        const char* what;
        bool ocean, displacement, scalar;
        float roughness;
        std::vector<std::string> lines;
    } cases[] = {
        {"no displacement",
         false,
         false,
         false,
         1.0f,
         {"smooth", "calculate normals", "normals smoothing"}},
        {"scalar displacement",
         false,
         true,
         true,
         1.0f,
         {"smooth", "avgWaveHeight", "normals", "displacement", "calculate normals",
          "normals smoothing"}},
        {"ocean, rough horizon",
         true,
         true,
         false,
         1.0f,
         {"smooth", "avgWaveHeight", "displacement", "subdiv 0", "calculate normals",
          "add detail to normals", "normals smoothing"}},
        {"ocean, smooth horizon",
         true,
         true,
         false,
         0.0f,
         {"smooth", "displacement", "subdiv 0", "calculate normals", "add detail to normals",
          "normals smoothing"}},
    };
    for (const auto& c : cases) {
        auto p = paramsFor({32, 32, 32, 4, false, 0.0f});
        TrnModifiableMesh mesh = sphere(*p);
        // The flags change only after the sphere has been extracted, so the four cases start from
        // the same mesh and differ just in their post-processing.
        p->isOceanMode = c.ocean;
        p->displacementOn = c.displacement;
        p->scalarDisplacement = c.scalar;
        p->oceanHorizonRoughness = c.roughness;
        p->smoothMesh = 1;
        fluidTesting::LogCapture log(false);
        Mesher m;
        MesherParams* params[1] = {p.get()};
        m.postProcessMesh(&mesh, params, 1, false, nullptr, nullptr, 1);
        EXPECT_EQ(buildLines(log.text()), c.lines) << c.what << "\n" << log.text();
        // With displacement on, the mesh keeps one undisplaced position for each vertex, and the
        // two counts must still agree at the end of the pipeline. Without it the array stays
        // empty.
        EXPECT_EQ(mesh.undisplaced.count, c.displacement ? mesh.vertices.count : 0) << c.what;
    }
}

TEST(PostProcess, VertexNormalsAreUnitOutwardAfterThePipeline) {
    auto p = paramsFor({32, 32, 32, 4, false, 0.0f});
    TrnModifiableMesh mesh = sphere(*p);
    Mesher m;
    MesherParams* params[1] = {p.get()};
    m.postProcessMesh(&mesh, params, 1, false, nullptr, nullptr, 1);
    for (int64_t i = 0; i < mesh.vertices.count; ++i) {
        const Vertex& v = mesh.vertices.data[i];
        const Vector out = v.position - Vector(kC, kC, kC);
        ASSERT_NEAR(KUtils::length(v.normal), 1.0f, 1e-4f);
        // Dividing by the length of the outward vector leaves the cosine of the angle, as the
        // normal was just checked to be of unit length. 0.9 allows about 26 degrees between the
        // normal and the true sphere direction, and a normal pointing inwards would give a
        // negative value.
        ASSERT_GT(KUtils::dot(v.normal, out) / KUtils::length(out), 0.9f) << i;
    }
}

SharedRef<MesherCamera> cameraAt(Vector position, Vector forward, int w, int h) {
    MesherCameraDesc d;
    d.width = w;
    d.height = h;
    const Vector right = unit(KUtils::cross(forward, Vector(0, 0, 1)));
    // Both factors are unit vectors at right angles, so up needs no scaling. For forward (0, 1,
    // 0), right is (1, 0, 0) and up is (0, 0, 1).
    const Vector up = KUtils::cross(right, forward);
    d.setTransform(KUtils::RowMatrix34::identity());
    d.setFrame(position, forward, up, right, KUtils::RowMatrix34::identity());
    d.setFov(1.0f);
    auto* cam = new MesherCameraDefault;
    cam->setView(d);
    SharedRef<MesherCamera> ref;
    // The reference takes over the object made with new, so nothing here deletes it.
    ref.adopt(cam);
    return ref;
}

TEST(PostProcess, UnderwaterQuadAtTheCamerasMarginWidenedCorners) {
    for (bool keepBelowB : {false, true}) {
        auto p = paramsFor({8, 8, 8});
        TrnModifiableMesh mesh = patch(3);
        p->underwaterGlasses = true;
        p->keepBelowB = keepBelowB;
        // Axis 2 is z, so the camera height that counts against the water level of 4 cells is its
        // z of 4.
        p->gridUpAxis = 2;
        p->waterLevelCells = 4.0f;
        p->oceanExtraMargin = 0.5f;
        // Exactly at the water level: not below it.
        p->camera = cameraAt({1, 1, 4}, unit(Vector(1, 0.5f, -0.2f)), 40, 20);
        Mesher m;
        MesherParams* params[1] = {p.get()};
        m.postProcessMesh(&mesh, params, 1, false, nullptr, nullptr, 1);
        // With this flag set, a camera exactly at the level gets no quad and the patch keeps its
        // nine vertices. With the flag clear the same camera does get one, so the two runs pin
        // down both sides of the boundary.
        if (keepBelowB) {
            EXPECT_EQ(mesh.vertices.count, 9);
            continue;
        }
        // The quad is appended after the patch: its corners are vertices 9 to 12 and its triangles
        // are 8 and 9, behind the eight of the patch.
        ASSERT_EQ(mesh.vertices.count, 13);
        ASSERT_EQ(mesh.triangles.count, 8 + 2);
        // The margin is half the image size plus one pixel on each side. For 40 x 20 that is 21
        // and 11, so the corners project to (-21, -11), (61, -11), (-21, 31) and (61, 31).
        const float mx = 40 * 0.5f + 1, my = 20 * 0.5f + 1;
        const float want[4][2] = {{-mx, -my}, {40 + mx, -my}, {-mx, 20 + my}, {40 + mx, 20 + my}};
        for (int k = 0; k < 4; ++k) {
            const Vertex& v = mesh.vertices.data[9 + k];
            const Vector s = p->camera->project(v.position);
            EXPECT_NEAR(s.x, want[k][0], 1e-2f) << k;
            EXPECT_NEAR(s.y, want[k][1], 1e-2f) << k;
            // The quad faces the camera: its normals point straight against the view direction,
            // which gives a dot product of -1.
            EXPECT_NEAR(KUtils::dot(v.normal, unit(Vector(1, 0.5f, -0.2f))), -1.0f, 1e-5f);
        }
        // Corners 9 and 12 are opposite each other on screen, so the first triangle has the
        // diagonal as an edge. The second must use corner 11, or a part of the image would stay
        // uncovered.
        EXPECT_EQ(mesh.triangles.data[8].v[0], 9);
        EXPECT_EQ(mesh.triangles.data[8].v[1], 12);
        EXPECT_EQ(mesh.triangles.data[8].v[2], 10);
        EXPECT_EQ(mesh.triangles.data[9].v[1], 11);
        EXPECT_EQ(mesh.triangles.data[9].v[2], 12);
    }
    // Without a camera there is no quad.
    auto p = paramsFor({8, 8, 8});
    TrnModifiableMesh mesh = patch(3);
    p->underwaterGlasses = true;
    Mesher m;
    MesherParams* params[1] = {p.get()};
    m.postProcessMesh(&mesh, params, 1, false, nullptr, nullptr, 1);
    EXPECT_EQ(mesh.vertices.count, 9);
}

TEST(Smoothing, FlatPatchStaysFlatAndBordersStay) {
    auto p = paramsFor({8, 8, 8});
    TrnModifiableMesh mesh = patch(5);
    // Interior vertices pushed about in the plane.
    for (int i : {6, 7, 8, 11, 12, 13, 16, 17, 18}) {
        mesh.vertices.data[i].position.x += 0.3f * float((i * 7) % 3 - 1);
        mesh.vertices.data[i].position.y += 0.2f * float((i * 5) % 3 - 1);
    }
    // smoothMesh works in place, so the positions are kept here for the comparison.
    std::vector<Vector> before;
    for (int64_t i = 0; i < mesh.vertices.count; ++i) {
        before.push_back(mesh.vertices.data[i].position);
    }
    Mesher m;
    m.smoothMesh(mesh, *p, 3, nullptr, false);
    float moved = 0;
    for (int64_t i = 0; i < mesh.vertices.count; ++i) {
        const Vector q = mesh.vertices.data[i].position;
        EXPECT_FLOAT_EQ(q.z, 0.0f) << i;
        const int x = int(i % 5), y = int(i / 5);
        const bool border = x == 0 || y == 0 || x == 4 || y == 4;
        if (border) {
            EXPECT_EQ(q.x, before[size_t(i)].x) << i;
            EXPECT_EQ(q.y, before[size_t(i)].y) << i;
        } else {
            moved += KUtils::length(q - before[size_t(i)]);
        }
    }
    // Without this the test would also pass for a smoother that does nothing at all.
    EXPECT_GT(moved, 0.1f);
}

TEST(Smoothing, PlainPassesStopAtTheTag) {
    auto run = [](int tag, int passes) {
        auto p = paramsFor({8, 8, 8});
        TrnModifiableMesh mesh = patch(3);
        // Vertex 4 is the only one off the border, so it alone can move and the heights around it
        // stay zero.
        mesh.vertices.data[4].position.z = 1.0f;
        mesh.vertices.data[4].tag = tag;
        Mesher m;
        m.smoothMesh(mesh, *p, passes, nullptr, true);
        return mesh.vertices.data[4].position.z;
    };
    EXPECT_EQ(run(0, 10), 1.0f) << "tag 0 never moves";
    // The fan triangles each have their centroid at a third of the height of vertex 4, so a plain
    // pass divides its z by three: from 1 to 1/81 after four passes and 1/243 after five. Tag 5
    // allows passes 0 to 4, so ten passes must end at the same value as five.
    const float z4 = run(5, 4), z5 = run(5, 5), z10 = run(5, 10);
    EXPECT_LT(z5, z4) << "pass 4 still moves";
    EXPECT_EQ(z10, z5) << "passes 5 and up do not";
    EXPECT_LT(z4, 1.0f);
}

// Positions and normals alike to the bit (normals: false compares positions only).
bool sameVertices(const TrnModifiableMesh& a, const TrnModifiableMesh& b, bool normals = true) {
    // The loop runs over the count of a, so b must have at least as many vertices. Tests that may
    // change the count check it separately.
    for (int64_t i = 0; i < a.vertices.count; ++i) {
        const Vertex &x = a.vertices.data[i], &y = b.vertices.data[i];
        // Comparing bytes makes two NaNs of the same pattern equal, which the meshes with hostile
        // corners need, since NaN == NaN is false. It also tells +0 from -0.
        if (std::memcmp(&x.position, &y.position, sizeof(Vector)) != 0 ||
            (normals && std::memcmp(&x.normal, &y.normal, sizeof(Vector)) != 0)) {
            return false;
        }
    }
    return true;
}

// Smooths a fresh mesh with the k-th allocation refused, for k below tries: each comes out as
// expected or, when a refusal hit, not moved at all (no room for the index). Answers how often
// a refusal still gave the expected mesh (the passes fell back to working on the vertices).
int refusalsGivingTheSameMesh(const std::function<TrnModifiableMesh()>& make,
                              const std::function<void(TrnModifiableMesh&)>& smooth,
                              const TrnModifiableMesh& expected, int tries,
                              const std::string& what) {
    const TrnModifiableMesh input = make();
    int same = 0;
    for (int k = 0; k < tries; ++k) {
        TrnModifiableMesh mesh = make();
        // The failure counter is compared before and after the call, so refusals from earlier
        // rounds do not count towards this one.
        const int64_t failedBefore = KUtils::vallocTesting::figures().failedAllocations;
        // The refusal is armed only after make() has built its mesh and is lifted as soon as
        // smoothing returns, so it can hit nothing but an allocation made by the passes.
        KUtils::vallocTesting::failAfter(k);
        smooth(mesh);
        KUtils::vallocTesting::reset();
        const bool failed = KUtils::vallocTesting::figures().failedAllocations > failedBefore;
        // Once k is past the last allocation nothing is refused, and then only the expected mesh
        // is accepted. The comparison with the input leaves the normals out, as the promise there
        // is only that positions have not moved.
        EXPECT_TRUE(sameVertices(mesh, expected) || (failed && sameVertices(mesh, input, false)))
            << what << ", refusal " << k;
        same += failed && sameVertices(mesh, expected) ? 1 : 0;
    }
    return same;
}

// Plain passes work on copies they allocate; without room for them the passes run on the
// vertices themselves, and the mesh must come out the same either way.
TEST(Smoothing, PlainPassesGiveOneMeshWhateverRoomTheyGet) {
    auto p = paramsFor({16, 16, 8});
    auto bumpy = [] {
        TrnModifiableMesh mesh = patch(12);
        for (int64_t i = 0; i < mesh.vertices.count; ++i) {
            Vertex& v = mesh.vertices.data[i];
            v.position.z = 0.4f * float((i * 37) % 11) / 11.0f;
            v.position.x += 0.2f * float((i * 13) % 5) / 5.0f;
            // Tags run from -1 to 7. With eight passes, some vertices do not move at all and the
            // others drop out one pass after another, so the copies must hand over stopped
            // vertices correctly as well.
            v.tag = int32_t((i * 7) % 9) - 1;
        }
        return mesh;
    };
    Mesher m;
    TrnModifiableMesh reference = bumpy();
    m.smoothMesh(reference, *p, 8, nullptr, true);
    const TrnModifiableMesh input = bumpy();
    EXPECT_FALSE(sameVertices(reference, input)) << "the passes move vertices";
    // Several jobs (which need a thread manager to be more than one) take segments as they come
    // free.
    KUtils::WinThreadManager pool(KUtils::getGlobalMemoryTracker());
    for (int jobs : {2, 5}) {
        Mesher several(&pool);
        several.init(jobs);
        // If init fell back to one job, the comparison below would pass without testing any
        // division of the work.
        ASSERT_EQ(several.jobCount, jobs);
        TrnModifiableMesh mesh = bumpy();
        several.smoothMesh(mesh, *p, 8, nullptr, true);
        EXPECT_TRUE(sameVertices(mesh, reference)) << jobs << " jobs";
    }
    // m has already run once for the reference, so what it keeps for its jobs exists and the
    // refusals fall on the allocations of the passes themselves.
    const int fellBack = refusalsGivingTheSameMesh(
        bumpy, [&](TrnModifiableMesh& mesh) { m.smoothMesh(mesh, *p, 8, nullptr, true); },
        reference, 11, "plain");
    EXPECT_GE(fellBack, 2) << "the copies were refused at least once with the index allocated";
}

TEST(Smoothing, ProjectionPullsABumpTowardsTheFan) {
    auto p = paramsFor({8, 8, 8});
    TrnModifiableMesh mesh = patch(3);
    mesh.vertices.data[4].position.z = 0.5f;
    Mesher m;
    m.smoothMesh(mesh, *p, 1, nullptr, false);
    // The fan centroid lies at z = 0.5 / 3 (areas are equal by symmetry) and the ray along
    // the fan normal (+z) from it meets the fan's triangles at the vertex's own height.
    const Vector q = mesh.vertices.data[4].position;
    // Triangles on opposite sides of the vertex balance each other, so x and y have no reason to
    // change and only the height may.
    EXPECT_NEAR(q.x, 1.0f, 1e-5f);
    EXPECT_NEAR(q.y, 1.0f, 1e-5f);
    EXPECT_LT(q.z, 0.5f);
    EXPECT_GT(q.z, 0.0f);
}

// Relaxation passes written out plainly over the vertices' own fields: every vertex off the
// border goes to its fan's area-weighted centroid, then, unless plain, along the fan normal onto
// the first of its triangles (last to first) the ray meets, unless that turns a triangle over.
// Plain passes move a vertex only while the pass is below its tag.
void referenceRelaxation(TrnModifiableMesh& mesh, int passes, bool plain) {
    const int64_t n = mesh.vertices.count;
    auto onBorder = [&](const Vertex& vx, int32_t v) {
        // Counts how many triangles of the fan use each neighbour. An inner edge belongs to two
        // triangles, so a neighbour seen once marks an open edge. In patch(3), vertex 0 has the
        // triangles (0, 1, 4) and (0, 4, 3): 4 is seen twice but 1 only once, so vertex 0 is on
        // the border.
        std::map<int32_t, int> uses;
        for (int k = 0; k < vx.adjacencyCount; ++k) {
            for (int32_t c : mesh.triangles.data[vx.adjacency[k]].v) {
                uses[c] += c != v ? 1 : 0;
            }
        }
        for (const auto& [c, count] : uses) {
            if (c != v && count == 1) {
                return true;
            }
        }
        return false;
    };
    auto degenerate = [](const Vector& x, float len) {
        // For a finite vector no component exceeds the length, so the test trips only when the
        // length is zero or has underflowed to it. Written as a negated less-than, it also catches
        // NaN, because any comparison with NaN is false, and an infinite component.
        return !(std::max({std::fabs(x.x), std::fabs(x.y), std::fabs(x.z)}) < 1e18f * len);
    };
    auto unitUnlessDegenerate = [&](const Vector& x) {
        const float len = KUtils::length(x);
        // A degenerate vector comes back as it is, which avoids dividing by zero. A zero normal
        // stays zero and later fails the turning test.
        return degenerate(x, len) ? x : x * (1.0f / len);
    };
    // Two buffers: a pass reads pos and writes next. No vertex sees a neighbour already moved in
    // the same pass, so the result does not depend on the order of the vertices, which lets the
    // real passes split them among jobs.
    std::vector<Vector> pos(static_cast<size_t>(n)), next(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
        pos[size_t(i)] = mesh.vertices.data[i].position;
    }
    auto corner = [&](int32_t tri, int k) { return pos[size_t(mesh.triangles.data[tri].v[k])]; };
    for (int pass = 0; pass < passes; ++pass) {
        for (int32_t v = 0; v < int32_t(n); ++v) {
            const Vertex& vx = mesh.vertices.data[v];
            Vector& out = next[size_t(v)];
            // Starts from the old position, so the continue statements below leave the vertex
            // where it is. The swap would otherwise bring back a position from two passes ago.
            out = pos[size_t(v)];
            // Tag 3 lets a vertex move in passes 0, 1 and 2. A tag of zero or less keeps it still
            // from the start. Projection passes ignore the tag.
            if ((plain && pass >= vx.tag) || onBorder(vx, v)) {
                continue;
            }
            float area = 0.0f;
            Vector centroid, nsum;
            for (int k = 0; k < vx.adjacencyCount; ++k) {
                const Vector a = corner(vx.adjacency[k], 0), b = corner(vx.adjacency[k], 1),
                             c = corner(vx.adjacency[k], 2);
                const Vector nrm = KUtils::cross(b - a, c - a);
                // The length of the cross product is twice the triangle's area. The factor of two
                // cancels when the weighted centroid is divided by the summed area, so it is not
                // taken out.
                const float e = KUtils::length(nrm);
                // Nearly collapsed triangles add neither weight nor normal. A NaN length is not
                // skipped here, since the comparison is false. It goes into the sum and is caught
                // by the area check after the loop.
                if (e <= 1e-5f) {
                    continue;
                }
                area += e;
                centroid = centroid + (a + b + c) * (e / 3.0f);
                nsum = nsum + nrm;
            }
            const float nlen = KUtils::length(nsum);
            // The negated comparison also rejects a NaN area, so one bad corner freezes its
            // neighbours instead of spreading to them. A sum of normals that cancels out gives no
            // direction for the ray, and the vertex stays too.
            if (!(area >= 1e-4f) || degenerate(nsum, nlen)) {
                continue;
            }
            const Vector c = centroid * (1.0f / area);
            if (plain) {
                out = c;
                continue;
            }
            const Vector dir = nsum * (1.0f / nlen);
            // In a folded fan the ray can meet several triangles, and the first hit ends the
            // search, so the direction of this loop decides the result and has to match the real
            // passes. If nothing is hit, the vertex keeps its old position.
            for (int k = vx.adjacencyCount - 1; k >= 0; --k) {
                // A fresh ray for each triangle, since a hit leaves its distance in tmax, which is
                // then used to place the vertex.
                TRNUtils::TrnKDTree::Ray ray{
                    -1.0f, 1e18f, {c.x, c.y, c.z}, {dir.x, dir.y, dir.z}, {0.0f, 0.0f, 0.0f}};
                if (TrnRender::rayTriangleSideTest(corner(vx.adjacency[k], 0),
                                                   corner(vx.adjacency[k], 1),
                                                   corner(vx.adjacency[k], 2), 0, ray) != 0) {
                    out = c + dir * ray.tmax;
                    break;
                }
            }
            for (int k = 0; k < vx.adjacencyCount; ++k) {
                Vector p[3], q[3];
                for (int j = 0; j < 3; ++j) {
                    p[j] = corner(vx.adjacency[k], j);
                    // Only the corners that are this vertex take the new position. The others come
                    // from pos, as the neighbours' own moves in this pass are not known yet.
                    q[j] = mesh.triangles.data[vx.adjacency[k]].v[j] == v ? out : p[j];
                }
                const Vector before = unitUnlessDegenerate(KUtils::cross(p[1] - p[0], p[2] - p[0]));
                const Vector after = unitUnlessDegenerate(KUtils::cross(q[1] - q[0], q[2] - q[0]));
                // The move needs a strictly positive dot product for every triangle of the fan. A
                // triangle that collapses gives zero, and NaN fails too, so both undo the move. A
                // triangle that was already collapsed before also gives zero and therefore holds
                // its corners in place.
                if (!(KUtils::dot(before, after) > 0.0f)) {
                    out = pos[size_t(v)];
                    break;
                }
            }
        }
        // After the swap pos holds the newest positions, so it is the right buffer to write back
        // whatever the number of passes, including none.
        pos.swap(next);
    }
    for (int64_t i = 0; i < n; ++i) {
        mesh.vertices.data[i].position = pos[size_t(i)];
        // sameVertices also compares normals by default, so the reference writes the final
        // position there as well, matching what smoothMesh is expected to leave in that field.
        mesh.vertices.data[i].normal = pos[size_t(i)];
    }
}

// The passes must give exactly what the plain form gives, on their own copies and, when those
// are refused, on the vertices: a rough closed sphere, a bumpy open patch (borders stay), and a
// patch with folded vertices and a collapsed triangle (moves refused, tiny triangles skipped).
TEST(Smoothing, ProjectionPassesMatchThePlainForm) {
    auto p = paramsFor({32, 32, 32, 4, false, 0.0f});
    auto roughSphere = [&] {
        TrnModifiableMesh mesh = sphere(*p);
        for (int64_t i = 0; i < mesh.vertices.count; ++i) {
            Vector& x = mesh.vertices.data[i].position;
            // Shifts that depend only on the index, up to 0.2 in x, 0.12 in y and 0.24 in z, so
            // repeated calls build the same mesh to the bit.
            x = x + Vector(float((i * 37) % 11) - 5.0f, float((i * 17) % 7) - 3.0f,
                           float((i * 29) % 13) - 6.0f) *
                        0.04f;
        }
        return mesh;
    };
    auto bumpyPatch = [] {
        TrnModifiableMesh mesh = patch(12);
        for (int64_t i = 0; i < mesh.vertices.count; ++i) {
            Vertex& v = mesh.vertices.data[i];
            v.position.z = 0.4f * float((i * 37) % 11) / 11.0f;
            v.position.x += 0.2f * float((i * 13) % 5) / 5.0f;
        }
        return mesh;
    };
    auto foldedPatch = [] {
        TrnModifiableMesh mesh = patch(8);
        // These are the diagonal vertices (2, 2) to (5, 5) of the 8 x 8 patch. Vertex 18 goes from
        // x = 2 to 3.7, beyond vertex 19 at x = 3, so triangles between them overlap or turn over.
        for (int i : {18, 27, 36, 45}) {
            mesh.vertices.data[i].position.x += 1.7f; // past its neighbour: a fold
            mesh.vertices.data[i].position.z = 0.3f * float(i % 4);
        }
        mesh.vertices.data[20].position = mesh.vertices.data[21].position; // collapses two
        return mesh;
    };
    const struct {
        const char* what;
        std::function<TrnModifiableMesh()> make;
        int passes;
    } cases[] = {{"rough sphere", roughSphere, 3},
                 {"bumpy patch", bumpyPatch, 4},
                 {"folded patch", foldedPatch, 5}};
    KUtils::WinThreadManager pool(KUtils::getGlobalMemoryTracker());
    for (const auto& c : cases) {
        const TrnModifiableMesh input = c.make();
        TrnModifiableMesh expected = c.make();
        referenceRelaxation(expected, c.passes, false);
        EXPECT_FALSE(sameVertices(expected, input)) << c.what << ": the passes move vertices";
        // One job and three jobs must agree with the same reference, so a difference that shows
        // only with three points to the division of the work.
        for (int jobs : {1, 3}) {
            Mesher m(&pool);
            m.init(jobs);
            ASSERT_EQ(m.jobCount, jobs);
            TrnModifiableMesh mesh = c.make();
            m.smoothMesh(mesh, *p, c.passes, nullptr, false);
            EXPECT_TRUE(sameVertices(mesh, expected)) << c.what << ", " << jobs << " jobs";
        }
        // One mesher throughout, as its first call makes what it keeps for its jobs.
        Mesher m;
        TrnModifiableMesh warm = c.make();
        m.smoothMesh(warm, *p, c.passes, nullptr, false);
        const int fellBack = refusalsGivingTheSameMesh(
            c.make,
            [&](TrnModifiableMesh& mesh) { m.smoothMesh(mesh, *p, c.passes, nullptr, false); },
            expected, 6, c.what);
        EXPECT_GE(fellBack, 2) << c.what << ": the copies were refused with the index allocated";
    }
}

// Plain passes on their own copies, in segments of the vertices, double-buffered, must give what
// the plain form gives, with vertices stopping at every pass (tags from below zero to past the
// passes): a rough closed sphere (many segments), and a patch with hostile corners (not a
// number, infinite, squares overflowing in the cross product) and collapsed and tiny triangles.
TEST(Smoothing, PlainPassesMatchThePlainForm) {
    auto p = paramsFor({32, 32, 32, 4, false, 0.0f});
    auto roughSphere = [&] {
        TrnModifiableMesh mesh = sphere(*p);
        for (int64_t i = 0; i < mesh.vertices.count; ++i) {
            Vertex& v = mesh.vertices.data[i];
            v.position =
                v.position + Vector(float((i * 37) % 11) - 5.0f, float((i * 17) % 7) - 3.0f,
                                    float((i * 29) % 13) - 6.0f) *
                                 0.04f;
            // Tags run from -3 to 19 against 16 passes, so some vertices never start, some stop
            // along the way and some are still moving when the passes end.
            v.tag = int32_t((i * 37) % 23) - 3;
        }
        return mesh;
    };
    auto hostilePatch = [] {
        TrnModifiableMesh mesh = patch(24);
        for (int64_t i = 0; i < mesh.vertices.count; ++i) {
            Vertex& v = mesh.vertices.data[i];
            v.position.z = 0.5f * float((i * 37) % 11) / 11.0f;
            v.tag = int32_t((i * 7) % 13) - 2;
        }
        Vertex* v = mesh.vertices.data;
        v[30].position.x = std::numeric_limits<float>::quiet_NaN();
        v[75].position.z = std::numeric_limits<float>::infinity();
        // The square of 3e19 is 9e38, above the largest float of about 3.4e38, so products of this
        // coordinate become infinite although the coordinate itself is finite.
        v[150].position.z = 3e19f;
        v[222].position = v[223].position;
        // The short edge of 2e-6 leaves triangles with a doubled area of that order, below the
        // limit of 1e-5, so they must be skipped. The next line gives an edge of about 1e-5, right
        // at the limit.
        v[300].position = v[301].position + Vector(2e-6f, 0.0f, 0.0f);
        v[400].position = v[401].position + Vector(0.0f, 1e-5f, 0.0f);
        return mesh;
    };
    const struct {
        const char* what;
        std::function<TrnModifiableMesh()> make;
        int passes;
    } cases[] = {{"rough sphere", roughSphere, 16}, {"hostile patch", hostilePatch, 12}};
    for (const auto& c : cases) {
        const TrnModifiableMesh input = c.make();
        TrnModifiableMesh expected = c.make();
        referenceRelaxation(expected, c.passes, true);
        // Positions only: the reference rewrites the normals, so comparing them too would report a
        // difference even if no vertex had moved.
        EXPECT_FALSE(sameVertices(expected, input, false))
            << c.what << ": the passes move vertices";
        Mesher m;
        TrnModifiableMesh mesh = c.make();
        m.smoothMesh(mesh, *p, c.passes, nullptr, true);
        EXPECT_TRUE(sameVertices(mesh, expected)) << c.what;
    }
}

// Plain passes four fans at a time from copies of their corners must give the mesh of one fan at
// a time from the triangles, to the bit: a sphere with its vertices renumbered at random (fans of
// every size and order, scattered in memory), hostile patches (not a number, infinite,
// overflowing squares, collapsed and tiny triangles in every lane position, and vertex counts
// that leave one to three fans over), a fan of 40 triangles, and fans naming more corners than
// there are pool entries.
TEST(Smoothing, FastPlainPassesGiveTheOneAtATimeMesh) {
    auto p = paramsFor({32, 32, 32, 4, false, 0.0f});
    uint32_t seed = 0;
    auto next = [&] {
        seed = seed * 1664525u + 1013904223u;
        // The low bits of a generator that wraps at 2^32 repeat after short periods, so the lowest
        // eight are dropped before callers take remainders.
        return seed >> 8;
    };
    auto shuffledSphere = [&] {
        seed = 12345; // the same mesh every call
        TrnModifiableMesh in = sphere(*p);
        const int64_t n = in.vertices.count;
        std::vector<int32_t> to(static_cast<size_t>(n));
        for (int64_t i = 0; i < n; ++i) {
            to[size_t(i)] = int32_t(i);
        }
        // Fisher-Yates shuffle: slot i is swapped with one from 0 to i, so to stays a permutation
        // and the copy below fills each new vertex exactly once.
        for (int64_t i = n - 1; i > 0; --i) {
            std::swap(to[size_t(i)], to[size_t(next() % uint32_t(i + 1))]);
        }
        TrnModifiableMesh out;
        out.vertices.setSize(n);
        for (int64_t i = 0; i < n; ++i) {
            Vertex v;
            v.position = in.vertices.data[i].position + Vector(float(next() % 101) - 50.0f,
                                                               float(next() % 101) - 50.0f,
                                                               float(next() % 101) - 50.0f) *
                                                            0.004f;
            v.tag = int32_t(next() % 30) - 4;
            out.vertices.data[to[size_t(i)]] = v;
        }
        for (int64_t t = 0; t < in.triangles.count; ++t) {
            const auto& tr = in.triangles.data[t];
            // Corners are renumbered but keep their order, so the winding does not change. The
            // triangles also keep their own order, which leaves the fans scattered over the
            // vertices.
            out.triangles.append({{to[size_t(tr.v[0])], to[size_t(tr.v[1])], to[size_t(tr.v[2])]}});
        }
        EXPECT_TRUE(out.buildAdjacency());
        return out;
    };
    auto hostile = [](int size) {
        // size is captured by value because the returned function is called long after hostile()
        // has returned.
        return [size] {
            TrnModifiableMesh mesh = patch(size);
            for (int64_t i = 0; i < mesh.vertices.count; ++i) {
                Vertex& v = mesh.vertices.data[i];
                v.position.z = 0.5f * float((i * 37) % 11) / 11.0f;
                v.tag = int32_t((i * 7) % 13) - 2;
            }
            Vertex* v = mesh.vertices.data;
            for (int k = 0; k < 4; ++k) {
                // Each step goes one row down and three columns right. For size 24 the starts are
                // 25, 52, 79 and 106, whose remainders by four are 1, 0, 3 and 2. The furthest
                // vertex touched below is 106 + 14 * 24 + 1 = 443 of 576, so a smaller size needs
                // this checked again.
                const int at = size + 1 + k * (size + 3);
                v[at].position.x = std::numeric_limits<float>::quiet_NaN();
                v[at + 3 * size].position.z = std::numeric_limits<float>::infinity();
                v[at + 4 * size].position.y = -std::numeric_limits<float>::infinity();
                v[at + 5 * size].position.z = 3e19f;
                v[at + 6 * size + 1].position = v[at + 6 * size + 2].position;
                v[at + 8 * size].position =
                    v[at + 8 * size + 1].position + Vector(2e-6f, 0.0f, 0.0f);
                v[at + 10 * size].position =
                    v[at + 10 * size + 1].position + Vector(0.0f, 1e-5f, 0.0f);
                // Doubled areas just either side of the least one.
                v[at + 12 * size].position =
                    v[at + 12 * size + 1].position + Vector(0.0f, 1.05e-5f, 0.0f);
                v[at + 14 * size].position =
                    v[at + 14 * size + 1].position + Vector(0.0f, 0.95e-5f, 0.0f);
            }
            return mesh;
        };
    };
    // A fan of 40 triangles around vertex 0 in the middle of a ring.
    auto bigFan = [] {
        TrnModifiableMesh mesh;
        Vertex centre;
        centre.position = {0.0f, 0.0f, 0.3f};
        centre.tag = 9;
        mesh.vertices.append(centre);
        constexpr int kRing = 40;
        for (int k = 0; k < kRing; ++k) {
            Vertex v;
            const float a = 6.2831853f * float(k) / float(kRing);
            v.position = {std::cos(a), std::sin(a), 0.01f * float(k % 3)};
            v.tag = 9;
            mesh.vertices.append(v);
        }
        for (int k = 0; k < kRing; ++k) {
            // The remainder closes the ring: the last triangle is (0, 40, 1). Neighbouring ring
            // vertices share only one triangle, so the ring counts as border and only the centre
            // moves.
            mesh.triangles.append({{0, 1 + k, 1 + (k + 1) % kRing}});
        }
        EXPECT_TRUE(mesh.buildAdjacency());
        return mesh;
    };
    // One fan listing the whole pool: the fans name more corners than the copy has room for, and
    // the passes read the triangles.
    auto poolFan = [&] {
        TrnModifiableMesh mesh = shuffledSphere();
        Vertex& v = mesh.vertices.data[0];
        // Vertex 0 borrows the mesh's own pool as its fan, so its entries are counted on top of
        // those the other vertices already name there. Tag 20 keeps it eligible in all eight
        // passes.
        v.adjacency = mesh.adjacencyPool.data;
        v.adjacencyCount = int32_t(mesh.adjacencyPool.count);
        v.tag = 20;
        return mesh;
    };
    const struct {
        const char* what;
        std::function<TrnModifiableMesh()> make;
        int passes;
    } cases[] = {{"shuffled sphere", shuffledSphere, 24}, {"a fan over the pool", poolFan, 8},
                 {"hostile patch 24", hostile(24), 12},   {"hostile patch 25", hostile(25), 12},
                 {"hostile patch 27", hostile(27), 12},   {"big fan", bigFan, 6}};
    KUtils::WinThreadManager pool(KUtils::getGlobalMemoryTracker());
    for (const auto& c : cases) {
        const TrnModifiableMesh input = c.make();
        Mesher one;
        // The mesher with the switch off gives the expected mesh, one fan at a time.
        one.fastPlainPasses = false;
        TrnModifiableMesh expected = c.make();
        one.smoothMesh(expected, *p, c.passes, nullptr, true);
        EXPECT_FALSE(sameVertices(expected, input, false))
            << c.what << ": the passes move vertices";
        for (int jobs : {1, 3}) {
            Mesher m(&pool);
            m.init(jobs);
            ASSERT_EQ(m.jobCount, jobs);
            // Makes sure the fast passes are on by default. Otherwise the slow form might be
            // compared with itself.
            ASSERT_TRUE(m.fastPlainPasses);
            TrnModifiableMesh mesh = c.make();
            m.smoothMesh(mesh, *p, c.passes, nullptr, true);
            EXPECT_TRUE(sameVertices(mesh, expected)) << c.what << ", " << jobs << " jobs";
        }
    }
}

TEST(Smoothing, NoPassesChangesNothing) {
    auto p = paramsFor({8, 8, 8});
    TrnModifiableMesh mesh = patch(3);
    mesh.vertices.data[4].position.z = 0.5f;
    Mesher m;
    m.smoothMesh(mesh, *p, 0, nullptr, false);
    EXPECT_EQ(mesh.vertices.data[4].position.z, 0.5f);
}

TEST(Smoothing, SmoothedSphereStaysClosedAndRound) {
    auto p = paramsFor({32, 32, 32, 4, false, 0.0f});
    TrnModifiableMesh raw = sphere(*p);
    TrnModifiableMesh mesh = sphere(*p);
    Mesher m;
    m.smoothMesh(mesh, *p, 3, nullptr, false);
    ASSERT_EQ(mesh.vertices.count, raw.vertices.count);
    EXPECT_TRUE(meshTesting::closedAndManifold(meshTesting::trianglesOf(mesh)));
    auto slivers = [](const TrnModifiableMesh& x) {
        int n = 0;
        for (int64_t t = 0; t < x.triangles.count; ++t) {
            const auto& tr = x.triangles.data[t];
            for (int k = 0; k < 3; ++k) {
                const Vector a = x.vertices.data[tr.v[k]].position;
                const Vector b = x.vertices.data[tr.v[(k + 1) % 3]].position - a;
                const Vector c = x.vertices.data[tr.v[(k + 2) % 3]].position - a;
                const float cosA =
                    KUtils::dot(b, c) / (KUtils::length(b) * KUtils::length(c) + 1e-30f);
                // Counts corners sharper than 10 degrees, where the cosine is above about 0.985,
                // so one thin triangle can count twice. The 1e-30 above avoids zero divided by
                // zero: a collapsed edge gives a cosine of 0 and is not counted.
                n += cosA > std::cos(10.0f * 3.14159265f / 180.0f) ? 1 : 0;
            }
        }
        return n;
    };
    EXPECT_LT(slivers(mesh), slivers(raw));
    for (int64_t i = 0; i < mesh.vertices.count; ++i) {
        const float d = KUtils::length(mesh.vertices.data[i].position - Vector(kC, kC, kC));
        // Averaging pulls a convex surface inwards, so some shrinkage is expected. The bound
        // limits it to 0.15 cells on a radius of 10.
        ASSERT_NEAR(d, kR, 0.15f) << i;
    }
}

TEST(Smoothing, NormalSmoothingKeepsADegenerateSumUnnormalised) {
    TrnModifiableMesh mesh = patch(3);
    // The centre's own normal is zero and its six neighbours' normals cancel in pairs.
    const std::pair<int, Vector> normals[] = {{4, {0, 0, 0}},  {1, {0, 0, 1}},  {7, {0, 0, -1}},
                                              {3, {1, 0, 0}},  {5, {-1, 0, 0}}, {0, {0, 1, 0}},
                                              {8, {0, -1, 0}}, {2, {0, 0, 1}},  {6, {0, 0, 1}}};
    // Vertices 2 and 6 are not joined to the centre, because the diagonals run the other way. If
    // their normals were counted by mistake, the sum would be (0, 0, 2) and the centre would not
    // stay at zero.
    for (const auto& [i, n] : normals) {
        mesh.vertices.data[i].normal = n;
    }
    Mesher m;
    m.init(1);
    // The job finds its mesh through workRecord, so this must be set before the job runs. Calling
    // it directly leaves out the other stages, which would overwrite the chosen normals.
    m.workRecord = &mesh;
    m.runMemberJob(Mesher::normalSmoothingJob, nullptr);
    const Vector n = mesh.vertices.data[4].normal;
    EXPECT_EQ(n.x, 0.0f);
    EXPECT_EQ(n.y, 0.0f);
    EXPECT_EQ(n.z, 0.0f);
}

TEST(Particles, CellBinsSkipOutsideAndNonFiniteParticles) {
    const float nan = std::nanf("");
    std::vector<float> pos = {-0.5f, 2,    2,    1.5f, 1.5f, 1.5f, nan, 1,     1, 3.9f, 3.9f,
                              3.9f,  1.2f, 1.7f, 1.1f, 4.0f, 1,    1,   1e30f, 1, 1};
    // Three floats per particle make seven particles. Particles 1 and 4 share cell (1, 1, 1) and
    // particle 3 is in (3, 3, 3). x = 4.0 is just outside, as a grid of four cells ends before 4.
    LiquidParticles set{pos.data(), 0.5f, int32_t(pos.size() / 3)};
    const int32_t res[3] = {4, 4, 4};
    std::vector<std::set<int>> reference;
    for (int jobs : {1, 7}) {
        Mesher m;
        m.particles = &set;
        // The bins must be emptied and given room for all the links before the job starts, since
        // the job only adds to them. The split over the particles in turn needs the job count set
        // by init.
        ASSERT_TRUE(resetCellBins(m.cellBins, res, set.count, true));
        m.init(jobs);
        m.split(set.count);
        m.runMemberJob(Mesher::insertParticlesIntoCellsJob, nullptr);
        std::vector<std::set<int>> lists(64);
        for (int c = 0; c < 64; ++c) {
            // Each cell holds a chain: head gives one particle, next the following one, and a
            // negative index ends it. The order within a chain may depend on which job comes
            // first, so the test compares sets.
            for (int q = m.cellBins.head.data[c]; q >= 0; q = m.cellBins.next.data[q]) {
                lists[size_t(c)].insert(q);
            }
            EXPECT_EQ(int(lists[size_t(c)].size()), m.cellBins.counts.data[c]) << c;
        }
        // The cell index is x + 4 * (y + 4 * z), so (1, 1, 1) is 21 and (3, 3, 3) is 63.
        EXPECT_EQ(lists[1 + 4 * (1 + 4 * 1)], (std::set<int>{1, 4})) << jobs;
        EXPECT_EQ(lists[3 + 4 * (3 + 4 * 3)], (std::set<int>{3})) << jobs;
        int filed = 0;
        for (const auto& l : lists) {
            filed += int(l.size());
        }
        EXPECT_EQ(filed, 3) << "(-0.5, 2, 2), NaN, x = 4 and 1e30 are skipped";
        if (reference.empty()) {
            reference = lists;
        } else {
            EXPECT_EQ(lists, reference);
        }
    }
}

TEST(Particles, AttractionMovesAlongTheNormalOnlyNearParticles) {
    for (bool nearby : {true, false}) {
        auto p = paramsFor({8, 8, 8});
        TrnModifiableMesh mesh = patch(5);
        for (int64_t i = 0; i < mesh.vertices.count; ++i) {
            // Moves the patch into the 8 x 8 x 8 grid, with its middle vertex 12 at (3, 3, 2).
            mesh.vertices.data[i].position = mesh.vertices.data[i].position + Vector(1, 1, 2);
        }
        // Particles 0.5 above the patch's middle, or far off in a corner of the grid.
        std::vector<float> pos;
        for (float x : {2.5f, 3.0f, 3.5f}) {
            for (float y : {2.5f, 3.0f, 3.5f}) {
                // In the far case all nine particles fall on the one point (7.5, 7.5, 7.5), so
                // both runs have the same number of particles and differ only in where they are.
                pos.insert(pos.end(), {nearby ? x : 7.5f, nearby ? y : 7.5f, nearby ? 2.5f : 7.5f});
            }
        }
        LiquidParticles set{pos.data(), 0.25f, int32_t(pos.size() / 3)};
        Mesher m;
        m.particles = &set;
        m.smoothMesh(mesh, *p, 1, nullptr, false);
        const Vector centre = mesh.vertices.data[12].position;
        EXPECT_NEAR(centre.x, 3.0f, 1e-4f);
        EXPECT_NEAR(centre.y, 3.0f, 1e-4f);
        if (nearby) {
            // Towards the particles' mean signed distance (about 0.5) plus the offset.
            EXPECT_GT(centre.z, 2.5f);
            EXPECT_LT(centre.z, 2.9f);
        } else {
            // With no particles near it, the flat patch is already where smoothing wants it, so
            // the height stays at 2.
            EXPECT_NEAR(centre.z, 2.0f, 1e-5f);
        }
    }
}

TEST(Neighbourhood, GatherIsBoundedByRadiusAndCapacity) {
    TrnModifiableMesh mesh = patch(5);
    const struct {
        int64_t capacity;
        float r2;
        int64_t want;
    } cases[] = {{1, 100.0f, 1}, {3, 100.0f, 3}, {10000, 1.0f, 5}, {10000, 100.0f, 25}};
    for (const auto& c : cases) {
        TRNUtils::TrnArray<int32_t, int64_t> out;
        ASSERT_TRUE(out.reserveExact(c.capacity));
        gatherVerticesWithinRadius(mesh, 12, c.r2, out);
        ASSERT_EQ(out.count, c.want) << c.capacity << " " << c.r2;
        // The search puts its start vertex first, so that one is kept even when there is room for
        // nothing else.
        EXPECT_EQ(out.data[0], 12);
        std::set<int32_t> unique(out.data, out.data + out.count);
        EXPECT_EQ(unique.size(), size_t(out.count));
        for (int64_t k = 0; k < out.count; ++k) {
            const Vector d = mesh.vertices.data[out.data[k]].position - Vector(2, 2, 0);
            EXPECT_LE(KUtils::dot(d, d), c.r2);
        }
    }
    TRNUtils::TrnArray<int32_t, int64_t> empty;
    gatherVerticesWithinRadius(mesh, 12, 4.0f, empty);
    EXPECT_EQ(empty.count, 1) << "grown for the start vertex only";
}

TEST(Displacement, ScalarMovesAlongUpInOceanModesAndNormalsElsewhere) {
    for (bool ocean : {false, true}) {
        auto p = paramsFor({8, 8, 8});
        TrnModifiableMesh mesh = patch(3);
        for (int64_t i = 0; i < mesh.vertices.count; ++i) {
            // The normals point along x on purpose, although the patch faces z. With the up axis
            // set to y, the direction of the move then shows which of the two was used.
            mesh.vertices.data[i].normal = {1, 0, 0};
        }
        p->displacementOn = true;
        p->scalarDisplacement = true;
        p->isOceanMode = ocean;
        p->gridUpAxis = 1;
        // Three equal components, so the distance is 0.25 whichever of them is read as the scalar.
        p->answer = {0.25f, 0.25f, 0.25f};
        // The job stores the old positions here while it moves the vertices, so the array needs
        // its full size beforehand. Running the job directly skips the stage that would otherwise
        // do this.
        ASSERT_TRUE(mesh.undisplaced.setSize(mesh.vertices.count, nullptr, true));
        Mesher m;
        m.init(1);
        Mesher::DisplaceWork w{&mesh, p.get()};
        m.workRecord = &w;
        m.runMemberJob(Mesher::displaceVerticesJob, nullptr);
        const Vector d = mesh.vertices.data[4].position - Vector(1, 1, 0);
        EXPECT_NEAR(d.x, ocean ? 0.0f : 0.25f, 1e-6f);
        EXPECT_NEAR(d.y, ocean ? 0.25f : 0.0f, 1e-6f);
        EXPECT_EQ(d.z, 0.0f);
        EXPECT_EQ(mesh.undisplaced.data[4].x, 1.0f);
        EXPECT_EQ(p->calls.load(), 9);
    }
}

TEST(Displacement, TriangleCornersAndTheWaveHeight) {
    auto p = paramsFor({8, 8, 8});
    p->answer = {0.5f, -0.25f, 1.0f};
    Vector corners[3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    Mesher m;
    m.displaceTriangleCorners(*p, corners, 1, 0);
    EXPECT_EQ(corners[1].x, 1.5f);
    EXPECT_EQ(corners[1].y, -0.25f);
    p->scalarDisplacement = true;
    p->gridUpAxis = 2;
    m.displaceTriangleCorners(*p, corners, 1, 0);
    EXPECT_EQ(corners[1].x, 1.5f);
    // The first call left z at 0 + 1. In scalar form the y component of the answer is the height,
    // so the second call adds -0.25 along the up axis z and leaves x alone. The call gets only
    // points and no normals, so it uses the up axis even outside the ocean mode.
    EXPECT_EQ(corners[1].z, 1.0f - 0.25f);

    // The wave height: 1,000 points along the horizontal forward axis, or (1, 0, 0) for a
    // camera looking straight down.
    p->scalarDisplacement = false;
    EXPECT_EQ(m.averageWaveHeight(*p), 0.0f) << "not an ocean mode";
    p->isOceanMode = true;
    p->recordBatch = true;
    p->camera = cameraAt({4, 4, 20}, {0, 0, -1}, 10, 10);
    // Every sample gets the same answer, so the average is simply its component along the up axis
    // z, which is 1.
    EXPECT_FLOAT_EQ(m.averageWaveHeight(*p), 1.0f);
    ASSERT_EQ(p->batchPoints.size(), 1000u);
    uint32_t g = 3032418u;
    for (size_t i : {size_t(0), size_t(1), size_t(999)}) {
        uint32_t h = g;
        for (size_t k = 0; k <= i; ++k) {
            // Repeats the generator that places the samples. Point i uses the state after i + 1
            // steps, with unsigned arithmetic wrapping at 2^32. The factor maps the full 32-bit
            // range onto 0 to 100,000, and multiplying in double keeps the low bits until the
            // final rounding to float.
            h = h * 1103515245u + 12345u;
        }
        EXPECT_EQ(p->batchPoints[i].x, float(double(h) * 2.3283064370807974e-05)) << i;
        EXPECT_EQ(p->batchPoints[i].y, 0.0f);
        EXPECT_EQ(p->batchPoints[i].z, 0.0f);
    }
}

// A fade object: the box [-1, 1]^3, measured exactly.
class BoxMeasurer : public MeshDistanceMeasurer {
public:
    // The shape is fixed, so the calls that would build a mesh accept their input and ignore it.
    bool begin(int32_t, int32_t, float) override { return true; }
    bool setVertex(int32_t, const float*, float) override { return true; }
    bool setFace(int32_t, int32_t, int32_t, int32_t) override { return true; }
    bool build(void*) override { return true; }
    bool nearestSurface(MeshDistanceResult* out, const float p[3], float search,
                        int32_t) const override {
        double s = 0;
        for (int k = 0; k < 3; ++k) {
            // How far the point lies outside the box along one axis, or zero within it. (2, 0, 0)
            // is at distance 1, and a point inside is at distance 0.
            const double d = std::max(std::fabs(double(p[k])) - 1.0, 0.0);
            s += d * d;
        }
        out->distance = float(std::sqrt(s));
        // A negative search radius means no limit. Otherwise the surface counts as found only
        // within it, though the distance is written in either case.
        out->found = search < 0 || out->distance <= search ? 1 : 0;
        return out->found != 0;
    }
    bool inside(const float p[3]) const override {
        return std::fabs(p[0]) < 1 && std::fabs(p[1]) < 1 && std::fabs(p[2]) < 1;
    }
    // Reports every point as near, so the early test cannot decide a case and the result comes
    // from inside() and the distance.
    bool nearBounds(const float p[3], float, float) const override { return true; }
};

TEST(Displacement, FadeFactorTable) {
    BoxMeasurer box;
    DisplacementFade object;
    object.distanceMeasurer = &box;
    // With t as the distance over 2, the factor is t * t * (3 - 2t). The point (2, 0, 0) gives t =
    // 0.5 and a factor of 0.5. At (1.5, 0, 0) t is 0.25, which gives 0.15625. At (4, 0, 0) the
    // distance of 3 is past the fade, so displacement is full.
    object.geometryFade = 2.0f;
    DisplacementFade level;
    level.fadeByLevel = true;
    level.levelAxis = {0, 0, 1};
    level.levelHeight = 3.0f;
    level.levelFadeDistance = 2.0f;
    // Must stay the reciprocal of the fade distance above, as nothing in this test derives one
    // from the other.
    level.invLevelFadeDistance = 0.5f;
    // The shift of 10 and the level height of 3 together put the level at z = 13. The point at z =
    // 14 is one unit above it, half the fade distance, and gets 0.5. At z = 12 displacement is
    // full, and at z = 16, three units above, it is gone.
    level.gridToWorld.t = {0, 0, 10};
    const struct {
        const char* what;
        const DisplacementFade* fade;
        Vector p;
        float want;
    } cases[] = {
        {"inside the fade object", &object, {0.5f, 0, 0}, 0.0f},
        {"half the fade distance", &object, {2, 0, 0}, 0.5f},
        {"a quarter", &object, {1.5f, 0, 0}, (3 - 2 * 0.25f) * 0.0625f},
        {"beyond the fade distance", &object, {4, 0, 0}, 1.0f},
        {"below the level", &level, {0, 0, 12}, 1.0f},
        {"level + half the distance", &level, {0, 0, 14}, 0.5f},
        {"above the fade", &level, {0, 0, 16}, 0.0f},
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(displacementFadeFactor(*c.fade, c.p, 0, 0), c.want, 1e-6f) << c.what;
    }
}

} // namespace
