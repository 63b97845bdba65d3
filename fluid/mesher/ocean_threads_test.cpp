#include "fluid/mesher/mesher.h"

#include "core/thread_manager.h"
#include "fluid/mesher/testing/ocean_fixtures.h"
#include "fluid/util/testing/log_capture.h"
#include "platform/kova/memory_tracker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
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

} // namespace
