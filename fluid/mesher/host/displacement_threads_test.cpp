/*
 * Displaces the same flat sheet of 100000 vertices by one ocean map twice, first with one job and
 * then with eight, and requires byte-identical positions. The thread pool and the map serve both
 * runs, while parameters, mesh and mesher are built anew, so the second run cannot start from
 * displaced vertices. The first run fills the reference that the second is compared with.
 */
#include "fluid/mesher/host/mesher_params_max.h"

#include "core/thread_manager.h"
#include "fluid/mesher/mesher.h"
#include "platform/kova/memory_tracker.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// 10^5 vertices displaced by the ocean map from many jobs at once: the 1-job result.
TEST(DisplacementThreads, OceanMapFromEightJobsEqualsOneJob) {
    KUtils::WinThreadManager pool(KUtils::getGlobalMemoryTracker());
    KovaHost::OceanMap ocean;
    ASSERT_TRUE(ocean.setWaves(16, 1.5f, 40.0f, 7));
    std::vector<KUtils::Vector> first;
    for (int jobs : {1, 8}) {
        MesherParamsMax p;
        p.gridResolution[0] = p.gridResolution[1] = 400;
        p.gridResolution[2] = 50;
        p.gridUpAxis = 2;
        p.worldUpAxis = 2;
        p.isOceanMode = true;
        p.displacementOn = true;
        p.scalarDisplacement = true;
        p.displacementMultiplier = 1.0f;
        p.footprintScale = 1.0f;
        p.displacementMap = &ocean;
        TrnModifiableMesh mesh;
        for (int i = 0; i < 100000; ++i) {
            TrnModifiableMesh::Vertex v;
            // Rows hold 317 vertices, so x ends at 316 * 1.25 = 395 and y at 315 * 1.25 = 393.75,
            // both below the resolution of 400.
            v.position = {float(i % 317) * 1.25f, float(i / 317) * 1.25f, 25.0f};
            v.detailSize = float(i % 5) * 0.5f; // some without a footprint
            ASSERT_TRUE(mesh.vertices.append(v));
        }
        ASSERT_TRUE(mesh.undisplaced.setSize(mesh.vertices.count, nullptr, true));
        Mesher mesher(&pool);
        mesher.init(jobs);
        Mesher::DisplaceWork w{&mesh, &p};
        // The mesher gets only a pointer to this local record, so the record must outlive the job
        // run.
        mesher.workRecord = &w;
        mesher.runMemberJob(Mesher::displaceVerticesJob, nullptr);
        if (first.empty()) {
            for (int64_t i = 0; i < mesh.vertices.count; ++i) {
                first.push_back(mesh.vertices.data[i].position);
            }
            // The waves moved the vertices.
            int moved = 0;
            for (const auto& v : first) {
                moved += v.z != 25.0f ? 1 : 0;
            }
            // Equal results would prove little if nothing moved. 80000 vertices have a nonzero
            // detailSize, so passing 90000 needs some of the others to move too.
            EXPECT_GT(moved, 90000);
            continue;
        }
        for (int64_t i = 0; i < mesh.vertices.count; ++i) {
            ASSERT_EQ(std::memcmp(&first[size_t(i)], &mesh.vertices.data[i].position,
                                  sizeof(KUtils::Vector)),
                      0)
                << i;
        }
    }
}

} // namespace
