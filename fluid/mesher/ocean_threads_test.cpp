#include "fluid/mesher/mesher.h"
#include "fluid/mesher/ocean.h"

#include "core/thread_manager.h"
#include "fluid/mesher/testing/ocean_fixtures.h"
#include "fluid/util/testing/log_capture.h"
#include "platform/kova/memory_tracker.h"
#include "platform/kova/valloc_testing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using KUtils::Vector;

namespace {

struct Result {
    std::vector<Vector> positions, normals;
    std::vector<TrnModifiableMesh::Triangle> triangles;
};

// The whole ocean pipeline (extension, subdivision, tags, detail normals) over a flat 24 x 24 x 12
// ocean under small waves, seen from above its side.
Result oceanBuild(int jobs, KUtils::WinThreadManager& pool) {
    auto p = oceanTesting::oceanParams(oceanTesting::grid(24, 24, 12), 5);
    p->displacementOn = true;
    p->field = [](const Vector& q) {
        return Vector(0, 0, 0.3f * std::sin(q.x * 0.7f) * std::cos(q.y * 0.4f));
    };
    p->camera.adopt(oceanTesting::pinhole({12, -6, 12}, {12, 12, 6}, 1.0f, 40, 24));
    std::vector<float> cells;
    for (int z = 0; z < 12; ++z) {
        for (int i = 0; i < 24 * 24; ++i) {
            cells.push_back(float(z) <= p->waterLevelCells ? 1.0f : 0.0f);
        }
    }
    TRNUtils::TrnArray<float, int64_t> grid;
    grid.appendValues(cells.data(), int64_t(cells.size()));
    Mesher mesher(&pool);
    TrnModifiableMesh mesh;
    mesher.marchCubes(grid, *p, nullptr, mesh, jobs);
    MesherParams* all[1] = {p.get()};
    mesher.postProcessMesh(&mesh, all, 1, true, nullptr, nullptr, jobs);
    Result r;
    for (int64_t i = 0; i < mesh.vertices.count; ++i) {
        r.positions.push_back(mesh.vertices.data[i].position);
        r.normals.push_back(mesh.vertices.data[i].normal);
    }
    r.triangles.assign(mesh.triangles.data, mesh.triangles.data + mesh.triangles.count);
    return r;
}

TEST(OceanThreads, SameOceanForOneAndSixJobs) {
    KUtils::WinThreadManager pool(KUtils::getGlobalMemoryTracker());
    fluidTesting::LogCapture log(false);
    const Result one = oceanBuild(1, pool);
    ASSERT_GT(one.triangles.size(), 1000u);
    const Result six = oceanBuild(6, pool);
    ASSERT_EQ(six.positions.size(), one.positions.size());
    ASSERT_EQ(six.triangles.size(), one.triangles.size());
    EXPECT_EQ(std::memcmp(six.positions.data(), one.positions.data(),
                          one.positions.size() * sizeof(Vector)),
              0);
    EXPECT_EQ(
        std::memcmp(six.normals.data(), one.normals.data(), one.normals.size() * sizeof(Vector)),
        0);
    EXPECT_EQ(std::memcmp(six.triangles.data(), one.triangles.data(),
                          one.triangles.size() * sizeof(TrnModifiableMesh::Triangle)),
              0);
    EXPECT_NE(log.text().find("Build Mesh: subdiv 1 "), std::string::npos) << "it refined";
}

// The jobs take the detail normals in chunks as they come free, but each job's "Bad normals"
// line counts the degenerate normals of the share split gives it, and the normals are those of
// one job: water rising along x under a top view, a lattice with degenerate normals here and
// there.
TEST(OceanThreads, BadNormalsCountedPerJobShare) {
    KUtils::WinThreadManager pool(KUtils::getGlobalMemoryTracker());
    const std::set<int> degenerateAt = {0, 1, 2, 17, 18, 30, 47, 48};
    auto detailed = [&](int jobs, std::multiset<std::string>& lines) {
        auto p = oceanTesting::oceanParams(oceanTesting::grid(4, 4, 4), 6);
        p->camera.adopt(new oceanTesting::TopCamera(40, 40, 1.0f, {-10, -10, 0}));
        TrnModifiableMesh mesh =
            oceanTesting::lattice(0, 6, 0, 6, 2.0f, [](int, int) { return true; });
        oceanTesting::risingWater(*p, mesh);
        for (int i : degenerateAt) {
            mesh.vertices.data[i].normal = {NAN, 0, 1};
        }
        Mesher m(&pool);
        m.avgWaveHeight = 0.1f;
        m.init(jobs);
        Mesher::OceanWork w{&mesh, p.get()};
        fluidTesting::LogCapture log(false);
        m.workRecord = &w;
        m.runMemberJob(Mesher::detailNormalsJob, nullptr);
        const std::string text = log.text();
        const std::string line = "Build Mesh: Bad normals: ";
        for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
            lines.insert(text.substr(at, text.find('\n', at) - at));
        }
        std::vector<Vector> normals;
        for (int64_t i = 0; i < mesh.vertices.count; ++i) {
            normals.push_back(mesh.vertices.data[i].normal);
        }
        return normals;
    };
    std::multiset<std::string> one;
    const std::vector<Vector> first = detailed(1, one);
    const int n = int(first.size());
    ASSERT_EQ(n, 49);
    EXPECT_EQ(one, std::multiset<std::string>{"Build Mesh: Bad normals: 8"});
    EXPECT_LT(first[14].x, -0.05f) << "the slope tilts the normals";
    for (int jobs : {3, 5, 8}) {
        // Job j of k has [j n / k, (j + 1) n / k).
        std::multiset<std::string> expected;
        for (int j = 0; j < jobs; ++j) {
            int count = 0;
            for (int i : degenerateAt) {
                count += i >= j * n / jobs && i < (j + 1) * n / jobs ? 1 : 0;
            }
            if (count > 0) {
                expected.insert("Build Mesh: Bad normals: " + std::to_string(count));
            }
        }
        std::multiset<std::string> lines;
        const std::vector<Vector> normals = detailed(jobs, lines);
        EXPECT_EQ(lines, expected) << jobs << " jobs";
        EXPECT_EQ(std::memcmp(normals.data(), first.data(), first.size() * sizeof(Vector)), 0)
            << jobs << " jobs";
    }
}

// The sheet alone: every vertex field the sheet sets, the triangles, the border list and the log
// (less the timed lines' times).
struct Sheet {
    std::vector<Vector> positions;
    std::vector<float> sizes;
    std::vector<int32_t> tags, border;
    std::vector<TrnModifiableMesh::Triangle> triangles;
    std::string log;
    Ocean::SheetResult result = Ocean::SheetResult::Failed;
};

std::string untimed(const std::string& log) {
    std::istringstream in(log);
    std::string line, out;
    while (std::getline(in, line)) {
        if (line.rfind("Build Mesh: new trg:", 0) == 0) {
            continue;
        }
        const size_t time = line.find(" time ");
        out += std::regex_replace(line.substr(0, time), std::regex("[0-9]+\\.[0-9]+"), "T") + "\n";
    }
    return out;
}

template <typename T>
bool sameBytes(const std::vector<T>& a, const std::vector<T>& b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

// FNV-1a over the sheet's arrays and log.
uint32_t fingerprint(const Sheet& s) {
    uint32_t h = 2166136261u;
    auto bytes = [&](const void* p, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            h = (h ^ static_cast<const uint8_t*>(p)[i]) * 16777619u;
        }
    };
    bytes(s.positions.data(), s.positions.size() * sizeof(Vector));
    bytes(s.sizes.data(), s.sizes.size() * sizeof(float));
    bytes(s.tags.data(), s.tags.size() * sizeof(int32_t));
    bytes(s.border.data(), s.border.size() * sizeof(int32_t));
    bytes(s.triangles.data(), s.triangles.size() * sizeof(TrnModifiableMesh::Triangle));
    bytes(s.log.data(), s.log.size());
    return h;
}

struct SheetCase {
    const char* name;
    uint32_t fingerprint; // of the sheet the row-by-row builder made
    std::function<void(std::vector<std::unique_ptr<oceanTesting::OceanParams>>&)> setup;
};

Sheet sheetOf(const SheetCase& c, int jobs, KUtils::WinThreadManager& pool) {
    std::vector<std::unique_ptr<oceanTesting::OceanParams>> params;
    c.setup(params);
    std::vector<MesherParams*> all;
    for (auto& p : params) {
        all.push_back(p.get());
    }
    Mesher mesher(&pool);
    if (jobs > 0) {
        mesher.init(jobs);
    }
    TrnModifiableMesh mesh;
    Ocean::IndexList border;
    fluidTesting::LogCapture log(false);
    StageClock clock;
    Sheet s;
    const float top = Ocean::sheetTop(*all[0]);
    s.result = Ocean::buildSheet(mesh, all.data(), int(all.size()), top, border, clock,
                                 jobs > 0 ? &mesher : nullptr);
    s.log = untimed(log.text());
    for (int64_t i = 0; i < mesh.vertices.count; ++i) {
        s.positions.push_back(mesh.vertices.data[i].position);
        s.sizes.push_back(mesh.vertices.data[i].detailSize);
        s.tags.push_back(mesh.vertices.data[i].tag);
    }
    s.triangles.assign(mesh.triangles.data, mesh.triangles.data + mesh.triangles.count);
    s.border.assign(border.data, border.data + border.count);
    return s;
}

// Sampled and zipped on the jobs in batches, the rows give the sheet, border and log of the
// serial build, which is the sheet the row-by-row builder made (its fingerprints; the rows of a
// step that is not a whole number of pixels lie where y += p in float puts them).
TEST(OceanThreads, SheetRowsOnJobsAreTheSerialRows) {
    using oceanTesting::TopCamera;
    const SheetCase cases[] = {
        {"waves seen from above one side, an odd row step", 499615091u,
         [](auto& ps) {
             ps.push_back(oceanTesting::oceanParams(oceanTesting::grid(8, 8, 4)));
             ps[0]->subdivisionStep = 0.7f;
             ps[0]->field = [](const Vector& q) {
                 return Vector(0.2f * std::sin(q.y), 0, 0.4f * std::sin(q.x * 0.9f + q.y));
             };
             ps[0]->camera.adopt(oceanTesting::pinhole({4, -6, 6}, {4, 8, 1}, 1.0f, 48, 27));
         }},
        {"every row at its sideways limits", 2473690085u,
         [](auto& ps) {
             ps.push_back(oceanTesting::oceanParams(oceanTesting::grid(4, 4, 4)));
             ps[0]->subdivisionStep = 1.3f;
             ps[0]->field = [](const Vector& q) { return Vector(2.0f - q.x, 0, 0); };
             ps[0]->camera.adopt(new TopCamera(16, 12, 1.0f, {-6, -4, 0}));
         }},
        {"rows to the bottom limit under a margin", 2282748901u,
         [](auto& ps) {
             auto s = oceanTesting::grid(4, 4, 4);
             s.extraMargin = 50.0f;
             ps.push_back(oceanTesting::oceanParams(s));
             ps[0]->shift = {0, -300, 0};
             ps[0]->camera.adopt(new TopCamera(12, 10, 1.0f, {-4, -3, 0}));
         }},
        {"two containers, the second mirrored", 2950271359u,
         [](auto& ps) {
             ps.push_back(oceanTesting::oceanParams(oceanTesting::grid(4, 4, 4)));
             auto s = oceanTesting::grid(5, 3, 4);
             s.offset = {9, 1, 0};
             s.mirrorX = true;
             ps.push_back(oceanTesting::oceanParams(s));
             ps[0]->subdivisionStep = 0.9f;
             ps[0]->camera.adopt(new TopCamera(24, 14, 1.0f, {-6, -5, 0}));
         }},
        {"a tiny step and a NaN margin", 3512269300u,
         [](auto& ps) {
             ps.push_back(oceanTesting::oceanParams(oceanTesting::grid(4, 4, 4)));
             ps[0]->subdivisionStep = 0.04f;
             ps[0]->oceanExtraMargin = NAN;
             ps[0]->camera.adopt(new TopCamera(3, 2, 1.0f, {-6, -3, 0}));
         }},
        {"rows of 20,000 samples (smaller batches, wide rows given back)", 3201233850u,
         [](auto& ps) {
             ps.push_back(oceanTesting::oceanParams(oceanTesting::grid(4, 4, 4)));
             ps[0]->camera.adopt(new TopCamera(20000, 13, 1.0f, {-10000, -20, 0}));
         }},
        {"no water in view", 3674099103u,
         [](auto& ps) {
             ps.push_back(oceanTesting::oceanParams(oceanTesting::grid(4, 4, 4)));
             ps[0]->camera.adopt(oceanTesting::pinhole({0, 0, 10}, {10, 0, 30}, 0.5f, 32, 18));
         }},
    };
    KUtils::WinThreadManager pool(KUtils::getGlobalMemoryTracker());
    for (const SheetCase& c : cases) {
        const Sheet serial = sheetOf(c, 0, pool);
        EXPECT_EQ(fingerprint(serial), c.fingerprint) << c.name;
        for (const int jobs : {1, 3, 6}) {
            SCOPED_TRACE(std::string(c.name) + ", jobs " + std::to_string(jobs));
            const Sheet s = sheetOf(c, jobs, pool);
            EXPECT_EQ(s.result, serial.result);
            EXPECT_EQ(s.log, serial.log);
            EXPECT_TRUE(sameBytes(s.positions, serial.positions));
            EXPECT_EQ(s.sizes, serial.sizes);
            EXPECT_EQ(s.tags, serial.tags);
            EXPECT_EQ(s.border, serial.border);
            EXPECT_TRUE(sameBytes(s.triangles, serial.triangles));
        }
    }
}

// The subdivision alone (mode 6: no extension) over a lattice whose vertices are numbered at
// random, so that the marking's chunks differ widely in work, under a camera close over one
// corner: vertices, undisplaced positions and triangles for 1, 3 and 8 jobs, against the
// fingerprint of the marking that gave chunk c to job c mod jobs.
TEST(OceanThreads, SubdivisionOnJobsIsTheSerialOne) {
    KUtils::WinThreadManager pool(KUtils::getGlobalMemoryTracker());
    auto build = [&](int jobs) {
        auto p = oceanTesting::oceanParams(oceanTesting::grid(40, 40, 8), 6);
        p->displacementOn = true;
        p->oceanHorizonRoughness = 0.0f;
        p->subdivisionStep = 2.0f;
        p->field = [](const Vector& q) {
            return Vector(0, 0, 0.3f * std::sin(q.x * 1.3f) * std::cos(q.y * 0.7f));
        };
        p->camera.adopt(oceanTesting::pinhole({2, 2, 5}, {14, 14, 2}, 1.2f, 160, 90));
        const TrnModifiableMesh lattice =
            oceanTesting::lattice(0, 40, 0, 40, 2.0f, [](int, int) { return true; });
        std::vector<int32_t> order(size_t(lattice.vertices.count));
        for (size_t i = 0; i < order.size(); ++i) {
            order[i] = int32_t(i);
        }
        uint32_t g = 2024u;
        for (size_t i = order.size() - 1; i > 0; --i) {
            g = g * 1664525u + 1013904223u;
            std::swap(order[i], order[(g >> 8) % (i + 1)]);
        }
        TrnModifiableMesh mesh;
        mesh.vertices.setSize(lattice.vertices.count);
        for (size_t i = 0; i < order.size(); ++i) {
            mesh.vertices.data[order[i]] = lattice.vertices.data[i];
        }
        for (int64_t i = 0; i < lattice.triangles.count; ++i) {
            auto t = lattice.triangles.data[i];
            for (int32_t& v : t.v) {
                v = order[size_t(v)];
            }
            mesh.triangles.append(t);
        }
        mesh.buildAdjacency();
        Mesher mesher(&pool);
        MesherParams* all[1] = {p.get()};
        fluidTesting::LogCapture log(false);
        mesher.postProcessMesh(&mesh, all, 1, false, nullptr, nullptr, jobs);
        Sheet s;
        s.log = untimed(log.text());
        for (int64_t i = 0; i < mesh.vertices.count; ++i) {
            s.positions.push_back(mesh.vertices.data[i].position);
            s.positions.push_back(mesh.vertices.data[i].normal);
            s.sizes.push_back(mesh.vertices.data[i].detailSize);
            s.tags.push_back(mesh.vertices.data[i].tag);
        }
        for (int64_t i = 0; i < mesh.undisplaced.count; ++i) {
            s.positions.push_back(mesh.undisplaced.data[i]);
        }
        s.triangles.assign(mesh.triangles.data, mesh.triangles.data + mesh.triangles.count);
        return s;
    };
    const Sheet serial = build(1);
    EXPECT_GT(serial.triangles.size(), 10000u);
    EXPECT_NE(serial.log.find("Build Mesh: subdiv 2"), std::string::npos);
    EXPECT_EQ(fingerprint(serial), 883210405u);
    for (const int jobs : {3, 8}) {
        const Sheet s = build(jobs);
        EXPECT_TRUE(sameBytes(s.positions, serial.positions)) << jobs;
        EXPECT_EQ(s.sizes, serial.sizes) << jobs;
        EXPECT_EQ(s.tags, serial.tags) << jobs;
        EXPECT_TRUE(sameBytes(s.triangles, serial.triangles)) << jobs;
        EXPECT_EQ(s.log, serial.log) << jobs;
    }
}

// One allocation refused at every point of the extension and of the subdivision on three jobs
// (the rows, the hand-over, the ears, the marking's table, projections and growth): each build
// ends as a mesh whose triangles name its vertices, and one that lost its sheet says so.
TEST(OceanThreads, RefusedAllocationsOnTheJobsEndThroughTheFailurePaths) {
    KUtils::WinThreadManager pool(KUtils::getGlobalMemoryTracker());
    // The build of scene with allocation k refused: its log.
    auto refused = [&](auto& scene, int k) {
        MesherParams* all[1] = {scene.params.get()};
        fluidTesting::LogCapture log(false);
        Mesher m(&pool);
        m.init(3);
        KUtils::vallocTesting::failAfter(k);
        m.postProcessMesh(&scene.mesh, all, 1, false, nullptr, nullptr, 3);
        KUtils::vallocTesting::reset();
        EXPECT_TRUE(oceanTesting::indicesValid(scene.mesh)) << k;
        return log.text();
    };
    int failed = 0, built = 0;
    // The build makes about 280 allocations; every third is refused in turn.
    for (int k = 0; k < 300; k += 3) {
        oceanTesting::SheetScene scene;
        const std::string log = refused(scene, k);
        // The sheet of 24 x 20 pixels brings hundreds of triangles to the 50 of the patch.
        const bool whole = scene.mesh.triangles.count > 300;
        (whole ? built : failed) += 1;
        if (!whole) {
            EXPECT_NE(log.find("[ERROR]"), std::string::npos) << k << "\n" << log;
        }
    }
    EXPECT_GT(failed, 0);
    EXPECT_GT(built, 0);
    int split = 0, kept = 0;
    for (int k = 0; k < 60; ++k) {
        oceanTesting::SubdivisionScene scene;
        refused(scene, k);
        (scene.mesh.triangles.count > 32 ? split : kept) += 1;
    }
    EXPECT_GT(split, 0);
    EXPECT_GT(kept, 0);
}

} // namespace
