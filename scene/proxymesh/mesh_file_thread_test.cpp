// Voxels of one open file got and released from several threads (also run under
// ThreadSanitizer).
#include "scene/proxymesh/mesh_file.h"

#include "platform/kova/valloc_testing.h"
#include "scene/proxymesh/testing/kvmesh_bytes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <random>
#include <thread>
#include <vector>

namespace {

using namespace KUtils;
using kvmeshTesting::kvmeshFile;
using kvmeshTesting::points;
using kvmeshTesting::TempDir;
using kvmeshTesting::triangles;
using kvmeshTesting::Voxel;
using kvmeshTesting::voxelBlock;

// Builds a voxel with its points at (x, i, 0) and one triangle over points 0, 1 and 2, so vertices
// must be at least 3. The x value and the point count serve as a mark: RandomGetsAndReleases
// checks both to tell which voxel it was handed.
Voxel voxelAt(float x, int vertices) {
    std::vector<float> xyz;
    for (int i = 0; i < vertices; ++i) {
        xyz.insert(xyz.end(), {x, float(i), 0});
    }
    Voxel v;
    v.block = voxelBlock({points(0, xyz, 1), triangles(1, {0, 1, 2})});
    v.boxMin[0] = x;
    v.boxMax[0] = x;
    return v;
}

class CountingSink : public MeshErrorSink {
public:
    void reportError(const ErrorCode&) override { ++errors; }
    // Atomic because several workers can get the broken voxel, and so report, at the same time.
    std::atomic<int> errors{0};
};

TEST(MeshFileThreads, TwoThreadsShareOneLoad) {
    TempDir dir;
    const std::string path = dir.write("two.kvmesh", kvmeshFile({{voxelAt(1, 1000)}}));
    for (int round = 0; round < 50; ++round) {
        DefMeshFile f;
        ASSERT_TRUE(f.init(path.c_str()).isSuccess());
        // Holds both threads until the other has started, so that their gets overlap. Each round
        // opens the file anew; otherwise only the first round would race on the load.
        std::barrier start(2);
        uint64_t added[2] = {0, 0};
        MeshVoxel* got[2] = {nullptr, nullptr};
        auto worker = [&](int i) {
            start.arrive_and_wait();
            got[i] = f.getVoxelByIndex(0, &added[i]);
        };
        std::thread a(worker, 0), b(worker, 1);
        a.join();
        b.join();
        ASSERT_TRUE(got[0] && got[0] == got[1]);
        const uint64_t usage = got[0]->getMemoryUsage();
        // Either thread may do the load, but the added bytes must be told to exactly one of them,
        // or a caller summing them would count the voxel twice.
        EXPECT_TRUE((added[0] == usage && added[1] == 0) || (added[1] == usage && added[0] == 0));
        // Starts at 1 so that the 0 expected from the first release has to be written by it.
        uint64_t freed[2] = {1, 1};
        // Two gets gave two uses. The first release leaves one and frees nothing; the second, made
        // by index, frees the full usage.
        f.releaseVoxel(got[0], &freed[0]);
        EXPECT_EQ(freed[0], 0u);
        f.releaseVoxelByIndex(0, &freed[1]);
        EXPECT_EQ(freed[1], usage);
        EXPECT_EQ(f.record(0)->useCount, 0u);
    }
}

TEST(MeshFileThreads, RandomGetsAndReleases) {
    TempDir dir;
    Voxel broken = voxelAt(9, 3);
    // Cutting the block to 12 bytes makes voxel 4 fail to load, so each get of it must answer
    // null.
    broken.block.resize(12);
    const std::string path = dir.write(
        "many.kvmesh",
        kvmeshFile({{voxelAt(0, 50), voxelAt(1, 60), voxelAt(2, 70), voxelAt(3, 80), broken}}));
    // Taken outside the inner scope, so that the last check runs after the file is destroyed and
    // sees any block it left behind.
    const auto before = vallocTesting::figures();
    {
        DefMeshFile f;
        ASSERT_TRUE(f.init(path.c_str()).isSuccess());
        CountingSink sink;
        f.setErrorSink(&sink);
        std::atomic<int> failures{0};
        std::atomic<int> brokenGets{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&, t] {
                // Fixed seeds, different for each thread: the picks repeat from run to run, though
                // the interleaving does not.
                std::mt19937 rng(unsigned(t) * 7919u + 1);
                std::vector<MeshVoxel*> held;
                for (int k = 0; k < 10000; ++k) {
                    if (held.empty() || rng() % 2) {
                        const int index = int(rng() % 5);
                        MeshVoxel* v = f.getVoxelByIndex(index, nullptr);
                        if (index == 4) {
                            brokenGets += 1;
                            failures += v != nullptr;
                            continue;
                        }
                        // Every voxel handed out is complete.
                        if (!v || v->voxelIndex != index ||
                            v->getChannel(0)->elementCount != uint32_t(50 + 10 * index) ||
                            v->getVertices()[0].x != float(index)) {
                            failures += 1;
                            continue;
                        }
                        // The same voxel may be in held several times; each entry stands for one
                        // use and needs its own release.
                        held.push_back(v);
                    } else {
                        f.releaseVoxel(held.back(), nullptr);
                        held.pop_back();
                    }
                }
                for (MeshVoxel* v : held) {
                    f.releaseVoxel(v, nullptr);
                }
            });
        }
        for (std::thread& t : threads) {
            t.join();
        }
        EXPECT_EQ(failures.load(), 0);
        // A failed load is reported on every get, not just on the first.
        EXPECT_EQ(sink.errors.load(), brokenGets.load());
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(f.record(i)->useCount, 0u) << i;
        }
    }
    EXPECT_EQ(vallocTesting::figures().liveBlocks, before.liveBlocks);
}

} // namespace
