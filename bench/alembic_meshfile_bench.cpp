// 16 threads getting and releasing 100 cached voxels of an Alembic mesh file, beside the kvmesh
// reader doing the same over a kvmesh file written from it, in the same program.
#include "platform/alembic/testing.h"
#include "platform/alembic/writer/ogawa_writer.h"
#include "scene/alembic/alembic_mesh_file.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace KUtils;
using namespace Alembic::AbcTesting;

namespace {

// Two mesh file readers serve the same load of concurrent voxel requests, and the whole program
// shares one pair of input files. files() writes the archive and then converts it with
// AlembicMeshFile, so both readers see the same meshes. run() opens one of the two, takes a hold
// on its voxels, and lets hammer() start and join its threads once per iteration, so thread
// start-up is part of the measured time. The holds are released after the last iteration, while
// the file object still exists.
constexpr int kVoxels = 100;
constexpr int kThreads = 16;
// 1000000 / 16 = 62500 requests per thread, so one iteration makes 1,000,000.
constexpr int kRequests = 1000000 / kThreads;

struct Files {
    std::string abc;
    std::string kvmesh;
};

const Files& files() {
    static const Files f = [] {
        // The process id in the directory name keeps runs at the same time apart.
        const auto dir = std::filesystem::temp_directory_path() /
                         ("alembic_meshfile_bench_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        ArchiveBuilder b;
        for (int i = 0; i < kVoxels; ++i) {
            const float x = float(i);
            // Mesh i has its own name and is one triangle shifted by i along x, so no two voxels
            // are alike.
            b.top().addPolyMesh("m" + std::to_string(i),
                                {{{{x, 0, 0}, {x + 1, 0, 0}, {x, 1, 0}}, {0, 1, 2}, {3}, {}}});
        }
        Files out{(dir / "grid.abc").string(), (dir / "grid.kvmesh").string()};
        // The order matters: the archive must be on disk before init() opens it, and the kvmesh is
        // written from the opened file.
        Alembic::Ogawa::writeOgawaFile(b, out.abc);
        AlembicMeshFile file;
        file.init(out.abc.c_str());
        file.saveToFile(out.kvmesh.c_str());
        return out;
    }();
    return f;
}

void hammer(MeshFile& file, int voxels) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it; file can be a reference
        // because the threads are joined before hammer() returns.
        threads.emplace_back([&file, voxels, t] {
            for (int k = 0; k < kRequests; ++k) {
                // Each thread starts one voxel further on and wraps round: thread 15 at k = 99
                // asks for 114 % 100 = 14. voxels is the divisor and so must be above 0.
                MeshVoxel* v = file.getVoxelByIndex((t + k) % voxels, nullptr);
                benchmark::DoNotOptimize(v);
                file.releaseVoxel(v, nullptr);
            }
        });
    }
    // Destroying a std::thread that is still joinable ends the program, so the joins must come
    // before the vector goes.
    for (auto& th : threads) {
        th.join();
    }
}

// Every voxel held once by the program, so that the requests measured are cache hits.
template <class FILE>
void run(benchmark::State& state, const std::string& path) {
    FILE file;
    if (file.init(path.c_str()).isError()) {
        state.SkipWithError("cannot open");
        return;
    }
    const int voxels = std::min(file.getNumVoxels(), kVoxels);
    std::vector<MeshVoxel*> held;
    for (int i = 0; i < voxels; ++i) {
        held.push_back(file.getVoxelByIndex(i, nullptr));
    }
    for (auto _ : state) {
        hammer(file, voxels);
    }
    for (MeshVoxel* v : held) {
        file.releaseVoxel(v, nullptr);
    }
    state.SetItemsProcessed(state.iterations() * int64_t(kThreads) * kRequests);
}

void BM_AlembicMeshFile(benchmark::State& state) {
    run<AlembicMeshFile>(state, files().abc);
}

void BM_DefMeshFile(benchmark::State& state) {
    run<DefMeshFile>(state, files().kvmesh);
}

} // namespace

BENCHMARK(BM_AlembicMeshFile)->Unit(benchmark::kMillisecond)->UseRealTime();
// The requests run on other threads, so wall time is the measure; the calling thread's CPU time
// would miss them.
BENCHMARK(BM_DefMeshFile)->Unit(benchmark::kMillisecond)->UseRealTime();
