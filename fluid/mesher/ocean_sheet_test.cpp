#include "fluid/mesher/mesher.h"
#include "fluid/mesher/ocean.h"

#include "fluid/mesher/testing/ocean_fixtures.h"
#include "fluid/util/testing/log_capture.h"
#include "platform/kova/valloc_testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string>

using KUtils::Vector;
using oceanTesting::GridSetup;
using oceanTesting::oceanParams;
using oceanTesting::TopCamera;

namespace {

int occurrences(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

TEST(OceanSheet, PixelWorldSizeAndMisses) {
    auto p = oceanParams(oceanTesting::grid(4, 4, 4));
    EXPECT_EQ(Ocean::pixelWorldSize(*p, 1, 1), -1.0f) << "no camera";
    p->camera.adopt(new TopCamera(10, 10, 0.5f, {0, 0, 0}));
    EXPECT_FLOAT_EQ(Ocean::pixelWorldSize(*p, 3, 4), 0.5f);
    // A pinhole at height 10 looking up and away sees no water in its upper rows.
    p->camera.adopt(oceanTesting::pinhole({0, 0, 10}, {10, 0, 12}, 0.8f, 64, 36));
    EXPECT_EQ(Ocean::pixelWorldSize(*p, 32, 0), -1.0f);
}

TEST(OceanSheet, FootprintTests) {
    // The master 4 x 4 grid and a second 6 x 6 one at world x = 20.
    auto a = oceanParams(oceanTesting::grid(4, 4, 4));
    GridSetup s = oceanTesting::grid(6, 6, 4);
    s.offset = {20, 0, 0};
    auto b = oceanParams(s);
    MesherParams* params[2] = {a.get(), b.get()};
    struct Case {
        Vector p;
        bool outside, core;
    } cases[] = {
        {{-2.0f, -2.0f, 0}, false, false}, {{-2.1f, 0, 0}, true, false},
        {{5.0f, 5.0f, 0}, false, false},   {{5.1f, 1, 0}, true, false},
        {{1.5f, 1.5f, 0}, false, true},    {{0.0f, 1.5f, 0}, false, false},
        {{3.0f, 1.5f, 0}, false, false},   {{2.9f, 2.9f, 0}, false, true},
        {{23.0f, 3.0f, 0}, false, true},   {{12.0f, 3.0f, 0}, true, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Ocean::isOutsideAllGrids(c.p, params, 2), c.outside) << c.p.x << "," << c.p.y;
        EXPECT_EQ(Ocean::isInsideAnyGridCore(c.p, params, 2), c.core) << c.p.x << "," << c.p.y;
    }
    EXPECT_TRUE(Ocean::isOutsideAllGrids({1, 1, 0}, params, 0));
    EXPECT_FALSE(Ocean::isInsideAnyGridCore({1, 1, 0}, params, 0));
}

TEST(OceanSheet, SlabTestTable) {
    const float hi[3] = {4, 4, 4};
    struct Case {
        Vector a, b;
        bool meets;
    } cases[] = {
        {{-3, 2, 0}, {-1, 2, 0}, false}, // stops short
        {{-3, 2, 0}, {1, 2, 0}, true},   // enters
        {{-3, -3, 0}, {7, 7, 0}, true},  // diagonal through
        {{-3, 5, 0}, {5, 9, 0}, false},  // passes above the corner
        {{2, 2, 0}, {2, 2, 0}, true},    // a point inside
        {{0, 5, 0}, {0, 9, 0}, false},   // parallel outside
        {{0, -3, 0}, {0, 9, 0}, true},   // along the side
        {{4, 4, 0}, {6, 6, 0}, true},    // touches the corner
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Ocean::segmentMeetsBox(c.a, c.b, 0.0f, hi, 0, 1), c.meets)
            << c.a.x << "," << c.a.y << " -> " << c.b.x << "," << c.b.y;
    }
}

// The sheet alone over a top-down view of a 4 x 4 master grid: 24 x 20 pixels of one cell each,
// the image from (-10, -8).
struct TopView {
    std::unique_ptr<oceanTesting::OceanParams> params = oceanParams(oceanTesting::grid(4, 4, 4));
    TrnModifiableMesh mesh;
    Ocean::IndexList border;
    std::string log;
    Ocean::SheetResult result = Ocean::SheetResult::Failed;

    explicit TopView(float margin = 0.0f, Vector shift = {}) {
        params->oceanExtraMargin = margin;
        params->shift = shift;
        params->camera.adopt(new TopCamera(24, 20, 1.0f, {-10, -8, 0}));
    }
    void build() {
        MesherParams* all[1] = {params.get()};
        fluidTesting::LogCapture capture(false);
        StageClock clock;
        const float top = Ocean::sheetTop(*params);
        result = Ocean::buildSheet(mesh, all, 1, top, border, clock);
        log = capture.text();
    }
};

TEST(OceanSheet, TopViewCoversTheImageAroundTheHole) {
    TopView v;
    v.build();
    ASSERT_EQ(v.result, Ocean::SheetResult::NeedsStitch);
    const TrnModifiableMesh& m = v.mesh;
    ASSERT_GT(m.triangles.count, 0);
    double area = 0;
    const float hi[3] = {4.1f, 4.1f, 4.1f};
    for (int64_t i = 0; i < m.triangles.count; ++i) {
        const auto& t = m.triangles.data[i];
        const Vector a = m.vertices.data[t.v[0]].position, b = m.vertices.data[t.v[1]].position,
                     c = m.vertices.data[t.v[2]].position;
        const Vector n = KUtils::cross(b - a, c - a);
        EXPECT_GT(n.z, 0.0f) << "kept below: faces up";
        area += 0.5 * n.z;
        EXPECT_FALSE(Ocean::segmentMeetsBox(a, b, -1.1f, hi, 0, 1));
        EXPECT_FALSE(Ocean::segmentMeetsBox(b, c, -1.1f, hi, 0, 1));
    }
    for (int64_t i = 0; i < m.vertices.count; ++i) {
        EXPECT_EQ(m.vertices.data[i].position.z, 2.0f) << "on the water plane";
        EXPECT_FLOAT_EQ(m.vertices.data[i].detailSize, 1.0f);
    }
    // Rows -1 .. 20 and columns -2 .. 26 (the ends one step past the image and the sample
    // loop's two steps), less the hole of about 9 x 9 cells around the grid.
    EXPECT_GT(area, 25.0 * 21.0 - 100.0);
    EXPECT_LT(area, 27.0 * 22.0 - 36.0);
    // The border: exactly the vertices tagged 1, ascending, all near the grid.
    std::set<int32_t> tagged;
    for (int64_t i = 0; i < m.vertices.count; ++i) {
        if (m.vertices.data[i].tag == 1) {
            tagged.insert(int32_t(i));
        }
    }
    ASSERT_EQ(size_t(v.border.count), tagged.size());
    ASSERT_GT(v.border.count, 8);
    for (int64_t i = 0; i < v.border.count; ++i) {
        EXPECT_TRUE(tagged.count(v.border.data[i]));
        if (i > 0) {
            EXPECT_LT(v.border.data[i - 1], v.border.data[i]);
        }
        const Vector p = m.vertices.data[v.border.data[i]].position;
        EXPECT_TRUE(p.x >= -4 && p.x <= 7 && p.y >= -4 && p.y <= 7) << p.x << "," << p.y;
    }
    EXPECT_EQ(occurrences(v.log, "Build Mesh: extend vrt:"), 1);
    EXPECT_EQ(occurrences(v.log, "Build Mesh: new trg:"), 1);
}

TEST(OceanSheet, SolidBelowWindsTheSheetDown) {
    TopView v;
    v.params->keepBelowB = false;
    v.build();
    ASSERT_GT(v.mesh.triangles.count, 0);
    const auto& t = v.mesh.triangles.data[0];
    const Vector a = v.mesh.vertices.data[t.v[0]].position;
    const Vector n = KUtils::cross(v.mesh.vertices.data[t.v[1]].position - a,
                                   v.mesh.vertices.data[t.v[2]].position - a);
    EXPECT_LT(n.z, 0.0f);
}

TEST(OceanSheet, LimitMessagesAtTheirFigures) {
    // A displacement of +30 rows pulls every row above the image into it: the top search runs
    // to its limit trunc(H + my) = 20; with -300 the rows below keep reaching above the bottom
    // edge until trunc(4H + my) + H.
    TopView v(0.0f, {0, 30, 0});
    v.build();
    EXPECT_NE(v.log.find("Build Mesh: Ocean top extension reached the max extra pixels: 20\n"),
              std::string::npos)
        << v.log;
    TopView w(0.0f, {0, -300, 0});
    w.build();
    EXPECT_NE(w.log.find("Build Mesh: Ocean bottom extension reached the max extra pixels: 80\n"),
              std::string::npos)
        << w.log;
    EXPECT_EQ(occurrences(w.log, "bottom extension"), 1);
    // Sideways: a displacement that carries every column back to the middle keeps the row
    // going for trunc(4W + mx) steps.
    auto p = oceanParams(oceanTesting::grid(4, 4, 4));
    p->camera.adopt(new TopCamera(24, 20, 1.0f, {-10, -8, 0}));
    p->field = [](const Vector& q) { return Vector(2.0f - q.x, 0, 0); };
    MesherParams* all[1] = {p.get()};
    Ocean::Footprints grids(all, 1);
    fluidTesting::LogCapture log(false);
    float x = 25.0f;
    Vector point;
    Ocean::extendOceanRowSideways(grids, *p, 96, 0.5f, 3.0f, 24, x, point);
    EXPECT_FLOAT_EQ(x, 25.0f + 48.0f);
    x = -1.0f;
    Ocean::extendOceanRowSideways(grids, *p, 96, -0.5f, 3.0f, 24, x, point);
    EXPECT_FLOAT_EQ(x, -49.0f);
    EXPECT_EQ(log.text(), "Build Mesh: Ocean right extension reached the max extra pixels: 96\n"
                          "Build Mesh: Ocean left extension reached the max extra pixels: 96\n");
}

TEST(OceanSheet, SidewaysStopsOutsideAndGraceNearASide) {
    auto p = oceanParams(oceanTesting::grid(4, 4, 4));
    p->camera.adopt(new TopCamera(24, 20, 1.0f, {-10, -8, 0}));
    MesherParams* all[1] = {p.get()};
    Ocean::Footprints grids(all, 1);
    Vector point;
    // Column 0 already outside the image: no move.
    float x = 26.0f;
    Ocean::extendOceanRowSideways(grids, *p, 50, 1.0f, 3.0f, 24, x, point);
    EXPECT_EQ(x, 26.0f);
    // From inside: moves to the first outside column, which is far from any grid: stops there.
    x = 23.0f;
    Ocean::extendOceanRowSideways(grids, *p, 50, 1.0f, 3.0f, 24, x, point);
    EXPECT_EQ(x, 25.0f);
    EXPECT_FLOAT_EQ(point.x, 25.0f - 10.0f);
    // A row through the band around the grid's side (pixel 6 is grid x = -4 .. pixel 16 is
    // x = 6) with the image edge at pixel 8: the band keeps it going past the grid, the grace
    // of two columns ends it.
    x = 7.0f;
    Ocean::extendOceanRowSideways(grids, *p, 50, 1.0f, 9.0f, 8, x, point);
    // Columns 16 and 17 (x = 6, 7) are past the band and use the grace; 18 stops.
    EXPECT_EQ(x, 18.0f);
}

TEST(OceanSheet, CameraAboveTheHorizonGivesAnEmptySheet) {
    // Two containers merged and no water in view: true with the message.
    auto a = oceanParams(oceanTesting::grid(4, 4, 4));
    GridSetup s = oceanTesting::grid(4, 4, 4);
    s.offset = {10, 0, 0};
    auto b = oceanParams(s);
    a->camera.adopt(oceanTesting::pinhole({0, 0, 10}, {10, 0, 30}, 0.5f, 32, 18));
    TrnModifiableMesh meshes[2] = {
        oceanTesting::lattice(-1, 4, -1, 4, 2.0f, [](int, int) { return true; }),
        oceanTesting::lattice(-1, 4, -1, 4, 2.0f, [](int, int) { return true; })};
    MesherParams* params[2] = {a.get(), b.get()};
    fluidTesting::LogCapture log(false);
    Mesher m;
    EXPECT_TRUE(m.extendOcean(meshes, params, 2));
    EXPECT_EQ(meshes[0].vertices.count, 72);
    EXPECT_NE(log.text().find("Build Mesh: extend vrt:0 trg:0 border:0"), std::string::npos);
    EXPECT_NE(log.text().find("Build Mesh: No extBordVrtIndices!\n"), std::string::npos);
}

// Screen x spacing of the sheet's vertices in the row nearest screen row y.
float rowSpacing(const TrnModifiableMesh& m, const MesherCamera& cam, float y) {
    std::vector<float> xs;
    for (int64_t i = 0; i < m.vertices.count; ++i) {
        const Vector s = cam.project(m.vertices.data[i].position);
        if (std::fabs(s.y - y) < 0.01f && s.x > 0 && s.x < float(cam.desc.width)) {
            xs.push_back(s.x);
        }
    }
    std::sort(xs.begin(), xs.end());
    float d = 1e9f;
    for (size_t i = 1; i < xs.size(); ++i) {
        d = std::min(d, xs[i] - xs[i - 1]);
    }
    return d;
}

TEST(OceanSheet, StepsGrowAtGrazingAnglesUpToTwoPixels) {
    // A camera 1 cell above the water looking almost level: rows near the horizon take two
    // pixel steps; straight down they take one.
    struct Case {
        Vector position, target;
        float row, spacing;
    } cases[] = {
        {{2, 2, 2.5f}, {100, 2, 2.0f}, 10.0f, 2.0f}, // the first row below the horizon
        {{2, 2, 50.0f}, {2.0f, 2.001f, 0.0f}, 10.0f, 1.0f},
    };
    for (const Case& c : cases) {
        auto p = oceanParams(oceanTesting::grid(4, 4, 4));
        p->camera.adopt(oceanTesting::pinhole(c.position, c.target, 0.8f, 40, 20));
        p->subdivisionStep = 1.0f;
        TrnModifiableMesh mesh;
        Ocean::IndexList border;
        MesherParams* all[1] = {p.get()};
        fluidTesting::LogCapture log(false);
        StageClock clock;
        Ocean::buildSheet(mesh, all, 1, -1.0f, border, clock);
        EXPECT_NEAR(rowSpacing(mesh, *p->camera.get(), c.row), c.spacing, 1e-3f) << c.position.z;
    }
}

TEST(OceanSheet, HostileParametersEndTheRows) {
    // A step of zero pixels (taken as 0.01), a NaN margin and a NaN level: every case ends.
    struct Case {
        float step, margin, level;
        int size;
    } cases[] = {{0.0f, 0.0f, 2.0f, 1}, {-5.0f, NAN, 2.0f, 1}, {1.0f, 1e9f, NAN, 4}};
    for (const Case& c : cases) {
        TopView v;
        v.params->subdivisionStep = c.step;
        v.params->oceanExtraMargin = c.margin;
        v.params->waterLevelCells = c.level;
        v.params->camera.adopt(new TopCamera(c.size, c.size, 1.0f, {-10, -8, 0}));
        v.build();
        EXPECT_NE(v.result, Ocean::SheetResult::Failed) << v.log;
    }
}

// Counts the plane intersections, the unit of a sheet's work.
class CountingTopCamera : public TopCamera {
public:
    using TopCamera::TopCamera;
    bool intersectAxisPlane(float x, float y, float value, int axis, Vector& out) const override {
        ++calls;
        return TopCamera::intersectAxisPlane(x, y, value, axis, out);
    }
    mutable int64_t calls = 0;
};

// A sheet's samples grow with pixels / step^2: at a step of 0.01 pixel a 64 x 36 camera would
// sample some 23 million points. The sheet is refused once it passes 64 samples a pixel plus
// 2^18, through the failure path and with a message that says why; the mesh keeps what it had.
TEST(OceanSheet, TinyStepsAreRefusedPastTheCameraSampleBound) {
    constexpr int64_t kBound = 64 * 64 * 36 + (int64_t(1) << 18);
    struct Case {
        float step;
        bool refused;
    } cases[] = {{0.01f, true}, {0.2f, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        TopView v;
        auto* cam = new CountingTopCamera(64, 36, 1.0f, {-30, -16, 0});
        v.params->camera.adopt(cam);
        v.params->subdivisionStep = c.step;
        v.build();
        if (c.refused) {
            EXPECT_EQ(v.result, Ocean::SheetResult::Failed);
            EXPECT_NE(v.log.find("[ERROR] Ocean extension: the sheet needs more than 409600 "
                                 "samples (64 per pixel of the 64 x 36 camera) at a step of "
                                 "0.01 pixels; use a larger step\n"),
                      std::string::npos)
                << v.log;
            EXPECT_EQ(v.log.find("Out of memory"), std::string::npos);
            EXPECT_EQ(v.mesh.vertices.count, 0);
            EXPECT_EQ(v.border.count, 0);
        } else {
            EXPECT_NE(v.result, Ocean::SheetResult::Failed) << v.log;
            EXPECT_GT(v.mesh.vertices.count, 0);
        }
        // A handful of intersections a sample, whatever the step asks for.
        EXPECT_LT(cam->calls, 8 * kBound);
    }
}

} // namespace

namespace {

TEST(OceanSheet, AllocationFailuresEndThroughTheFailurePath) {
    int failed = 0, built = 0;
    for (int k = 0; k < 40; ++k) {
        oceanTesting::SheetScene scene;
        TrnModifiableMesh& mesh = scene.mesh;
        MesherParams* all[1] = {scene.params.get()};
        fluidTesting::LogCapture log(false);
        Mesher m;
        KUtils::vallocTesting::failAfter(k);
        const bool ok = m.extendOcean(&mesh, all, 1);
        KUtils::vallocTesting::reset();
        EXPECT_TRUE(oceanTesting::indicesValid(mesh)) << k;
        if (ok) {
            ++built;
        } else {
            ++failed;
            EXPECT_NE(log.text().find("[ERROR]"), std::string::npos) << k << "\n" << log.text();
        }
    }
    EXPECT_GT(failed, 0);
    EXPECT_GT(built, 0);
}

TEST(OceanSheet, LargeImagesReserveAtMostFourMillionElements) {
    // 2400 x 1200 pixels would reserve 5.76 M sheet vertices (276 MB) before the first row; the
    // cap takes 4 Mi (201 MB), which fits under a 240 MB allocation limit. The camera looks
    // above the horizon so that the rows are cheap.
    auto p = oceanParams(oceanTesting::grid(4, 4, 4));
    p->camera.adopt(oceanTesting::pinhole({0, 0, 10}, {10, 0, 30}, 0.5f, 2400, 1200));
    TrnModifiableMesh mesh;
    Ocean::IndexList border;
    MesherParams* all[1] = {p.get()};
    fluidTesting::LogCapture log(false);
    StageClock clock;
    KUtils::vallocTesting::failAbove(240u << 20);
    const Ocean::SheetResult r = Ocean::buildSheet(mesh, all, 1, -1.0f, border, clock);
    KUtils::vallocTesting::reset();
    EXPECT_EQ(r, Ocean::SheetResult::Closed) << log.text();
    EXPECT_EQ(log.text().find("Out of memory"), std::string::npos);
}

} // namespace
