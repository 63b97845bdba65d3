/*
 * Uses one AlembicMeshFile from several threads at once, on small archives written to a scratch
 * folder. The first test races two threads for the same voxel and expects one build and one shared
 * pointer; the second lets sixteen threads take and release four voxels at changing sub-samples.
 * In both, init ends before a worker starts, and results are read after the joins.
 */
#include "scene/alembic/alembic_mesh_file.h"
#include "scene/alembic/testing/scratch_folder.h"

#include "platform/alembic/testing.h"
#include "platform/alembic/writer/ogawa_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using namespace KUtils;
using namespace Alembic::AbcTesting;

namespace {

std::string write(const ArchiveBuilder& b, const std::string& name) {
    // Made on the first call and shared by later ones, so each test needs its own file name.
    static const alembicTesting::ScratchFolder folder("alembic_thread_test");
    const std::string path = (folder.dir / name).string();
    Alembic::Ogawa::writeOgawaFile(b, path);
    return path;
}

MeshSampleSpec triangle(float x) {
    return {{{x, 0, 0}, {x + 1, 0, 0}, {x, 1, 0}}, {0, 1, 2}, {3}, {}};
}

} // namespace

TEST(AlembicMeshFileThreads, OneVoxelBuiltOnceForTwoThreads) {
    ArchiveBuilder b;
    b.top().addPolyMesh("m", {triangle(0)});
    const std::string path = write(b, "once.abc");
    // A new file object per round has nothing built yet, so the first build is raced twenty times.
    for (int round = 0; round < 20; ++round) {
        AlembicMeshFile file;
        ASSERT_TRUE(file.init(path.c_str()).isSuccess());
        MeshVoxel* got[2] = {};
        uint64_t built[2] = {};
        std::thread a([&] { got[0] = file.getVoxelByIndex(0, &built[0]); });
        std::thread c([&] { got[1] = file.getVoxelByIndex(0, &built[1]); });
        a.join();
        c.join();
        ASSERT_TRUE(got[0]);
        EXPECT_EQ(got[0], got[1]);
        EXPECT_TRUE((built[0] == 0) != (built[1] == 0)) << "exactly one of the two built it";
        file.releaseVoxel(got[0], nullptr);
        file.releaseVoxel(got[1], nullptr);
    }
}

TEST(AlembicMeshFileThreads, ManyThreadsShareTheCache) {
    ArchiveBuilder b;
    for (int i = 0; i < 4; ++i) {
        b.top().addPolyMesh("m" + std::to_string(i), {triangle(float(i))});
    }
    const std::string path = write(b, "threads.abc");
    AlembicMeshFile file;
    MeshFileSettings settings;
    settings.motionSampling = 1;
    settings.subSamples = 25;
    file.exchangeSettings(&settings);
    ASSERT_TRUE(file.init(path.c_str()).isSuccess());
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&, t] {
            for (int k = 0; k < 100; ++k) {
                // Thread 5 at k = 2 asks for mesh 3, sub-sample 2. Threads 1, 9 and 13 ask for the
                // same pair at that k.
                const int index = (t + k) % 4;
                MeshVoxel* v = file.getVoxelAtSample(index, k % 25, nullptr, nullptr);
                if (!v || v->voxelIndex != index) {
                    ++failures;
                }
                file.releaseVoxel(v, nullptr);
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(failures.load(), 0);
}
