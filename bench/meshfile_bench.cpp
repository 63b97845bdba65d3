// The kvmesh reader's open and its shared-voxel hit path beside plain equivalents: init of a
// file with 1M voxel records in 10 frames against one fread per frame of the same table bytes
// (into one reused buffer, and into fresh blocks kept as an open file keeps its table);
// threads getting and releasing one loaded voxel against the same threads copying a
// std::shared_ptr out of a mutex-guarded std::unordered_map.
#include "scene/proxymesh/kvmesh_format.h"
#include "scene/proxymesh/mesh_file.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using namespace KUtils;

constexpr int kFrames = 10;
constexpr int kPerFrame = 100000;

struct TableFile {
    std::string path;
    std::vector<long> frameStarts; // of each frame's records
    TableFile() {
        path = "/tmp/meshfile_bench_" + std::to_string(getpid()) + ".kvmesh";
        FILE* f = std::fopen(path.c_str(), "wb");
        // One small voxel block that every record points at.
        const unsigned char block[] = {1, 0, 0, 0, 12, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0,
                                       0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        std::fwrite("kvmesh\0", 1, 7, f);
        const uint32_t version = 4096;
        std::fwrite(&version, 4, 1, f);
        const uint64_t table = 19 + sizeof block;
        std::fwrite(&table, 8, 1, f);
        std::fwrite(block, 1, sizeof block, f);
        std::vector<unsigned char> records(size_t(kPerFrame) * 36);
        for (int i = 0; i < kPerFrame; ++i) {
            VoxelRecord r;
            r.offset = 19;
            r.boxMin[0] = float(i);
            r.boxMax[0] = float(i) + 1;
            r.flags = kVoxelMesh;
            encodeVoxelRecord(r, records.data() + size_t(i) * 36);
        }
        for (int frame = 0; frame < kFrames; ++frame) {
            const uint32_t count = kPerFrame;
            std::fwrite(&count, 4, 1, f);
            frameStarts.push_back(std::ftell(f));
            std::fwrite(records.data(), 1, records.size(), f);
        }
        const uint32_t end = 0;
        std::fwrite(&end, 4, 1, f);
        std::fclose(f);
    }
    ~TableFile() { unlink(path.c_str()); }
};

TableFile& tableFile() {
    static TableFile file;
    return file;
}

void BM_DefMeshFileInit(benchmark::State& state) {
    TableFile& t = tableFile();
    for (auto _ : state) {
        DefMeshFile f;
        if (f.init(t.path.c_str()).isError() || f.getNumFrames() != kFrames) {
            state.SkipWithError("init failed");
        }
        benchmark::DoNotOptimize(f.getNumVoxels());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kFrames * kPerFrame);
}

void BM_FreadTable(benchmark::State& state) {
    TableFile& t = tableFile();
    std::vector<unsigned char> buffer(size_t(kPerFrame) * 36);
    for (auto _ : state) {
        FILE* f = std::fopen(t.path.c_str(), "rb");
        for (long start : t.frameStarts) {
            std::fseek(f, start, SEEK_SET);
            if (std::fread(buffer.data(), 1, buffer.size(), f) != buffer.size()) {
                state.SkipWithError("fread failed");
            }
        }
        std::fclose(f);
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kFrames * kPerFrame);
}

// The same reads into a fresh block per frame, kept to the end as an open file keeps its table:
// the floor that pays for the memory the table lives in.
void BM_FreadTableKept(benchmark::State& state) {
    TableFile& t = tableFile();
    const size_t bytes = size_t(kPerFrame) * 36;
    for (auto _ : state) {
        std::vector<std::unique_ptr<unsigned char[]>> tables;
        FILE* f = std::fopen(t.path.c_str(), "rb");
        for (long start : t.frameStarts) {
            tables.push_back(std::make_unique_for_overwrite<unsigned char[]>(bytes));
            std::fseek(f, start, SEEK_SET);
            if (std::fread(tables.back().get(), 1, bytes, f) != bytes) {
                state.SkipWithError("fread failed");
            }
        }
        std::fclose(f);
        benchmark::DoNotOptimize(tables.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kFrames * kPerFrame);
}

DefMeshFile* sharedFile() {
    static DefMeshFile* file = [] {
        auto* f = new DefMeshFile;
        f->init(tableFile().path.c_str());
        f->getVoxelByIndex(0, nullptr); // stays loaded: one use held for good
        return f;
    }();
    return file;
}

void BM_HitPath(benchmark::State& state) {
    DefMeshFile* f = sharedFile();
    for (auto _ : state) {
        MeshVoxel* v = f->getVoxelByIndex(0, nullptr);
        benchmark::DoNotOptimize(v);
        f->releaseVoxel(v, nullptr);
    }
    state.SetItemsProcessed(state.iterations());
}

std::mutex g_mutex;
std::unordered_map<int, std::shared_ptr<int>> g_map = {{0, std::make_shared<int>(1)}};

void BM_MutexSharedPtr(benchmark::State& state) {
    for (auto _ : state) {
        std::shared_ptr<int> p;
        {
            std::lock_guard<std::mutex> hold(g_mutex);
            p = g_map.find(0)->second;
        }
        benchmark::DoNotOptimize(p.get());
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_DefMeshFileInit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FreadTable)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FreadTableKept)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HitPath)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_MutexSharedPtr)->ThreadRange(1, 8)->UseRealTime();

} // namespace
