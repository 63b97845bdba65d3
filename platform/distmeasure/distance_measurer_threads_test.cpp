/*
 * Queries one built torus from eight threads at once and expects the distances that a single
 * thread got beforehand. The mesh is complete before the first thread starts and is destroyed only
 * after the last one is joined, so the threads share a measurer that they only query.
 */
#include "platform/distmeasure/distance_measurer.h"
#include "platform/distmeasure/testing_meshes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

TEST(DistanceMeasurerThreads, ConcurrentQueriesAgree) {
    const distTesting::Mesh mesh = distTesting::torus(2.0, 0.7, 16, 8);
    MeshDistanceMeasurer* m = createMeshDistanceMeasurer();
    ASSERT_TRUE(m->begin(int(mesh.v.size()), int(mesh.f.size()), 0.0f));
    for (size_t i = 0; i < mesh.v.size(); ++i) {
        const float p[3] = {float(mesh.v[i][0]), float(mesh.v[i][1]), float(mesh.v[i][2])};
        m->setVertex(int(i), p, 1.0f);
    }
    for (size_t i = 0; i < mesh.f.size(); ++i) {
        m->setFace(int(i), mesh.f[i][0], mesh.f[i][1], mesh.f[i][2]);
    }
    ASSERT_TRUE(m->build(nullptr));
    std::vector<float> serial(64);
    // The points form an 8 by 8 grid from -3.5 to 3.5 at height 0.3: k = 10 gives x = -1.5 and y =
    // -2.5.
    for (int k = 0; k < 64; ++k) {
        const float p[3] = {float(k % 8) - 3.5f, float(k / 8) - 3.5f, 0.3f};
        MeshDistanceResult r;
        m->nearestSurface(&r, p, -1.0f, 0);
        serial[size_t(k)] = r.distance;
    }
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int k = 0; k < 64; ++k) {
                const float p[3] = {float(k % 8) - 3.5f, float(k / 8) - 3.5f, 0.3f};
                MeshDistanceResult r;
                m->nearestSurface(&r, p, -1.0f, 0);
                // The comparison is exact because the same query on the same structure should
                // repeat to the last bit; each difference adds 1 to the atomic.
                mismatches += r.distance != serial[size_t(k)];
                // The answer is dropped: the call is here to run alongside the distance queries.
                m->inside(p);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(mismatches.load(), 0);
    destroyMeshDistanceMeasurer(m);
}

} // namespace
