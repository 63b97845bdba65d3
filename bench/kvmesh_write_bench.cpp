// The kvmesh writer beside zlib by hand: saveToFile of a 1M-triangle proxy opened through
// DefMeshFile, against compress of the same channel payloads plus fwrite.
#include "core/pstream.h"
#include "scene/proxymesh/mesh_file.h"

#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zlib.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace KUtils;

constexpr int kGrid = 708; // (kGrid - 1)^2 * 2 ~ 1M triangles

void addChannel(MeshVoxel& v, uint16_t id, uint16_t related, uint32_t flags, uint32_t count,
                const void* data) {
    MeshChannel c;
    c.init(12, count, id, related, flags, true);
    std::memcpy(c.data, data, size_t(c.dataSize()));
    v.addChannel(c);
}

// Gives saveToFile a mesh to write: it reports one voxel and hands out its own member for every
// index. The voxel belongs to this object, so releasing it does nothing.
class OneVoxel : public MeshInterface {
public:
    MeshVoxel voxel;
    int getNumVoxels() override { return 1; }
    Box getVoxelBBox(Box& out, int) override { return out = Box(); }
    uint32_t getVoxelFlags(int) override { return kVoxelMesh; }
    MeshVoxel* getVoxelByIndex(int, uint64_t*) override { return &voxel; }
    void releaseVoxel(MeshVoxel*, uint64_t*) override {}
};

struct Fixture {
    std::string path = "/tmp/kvmesh_write_bench_" + std::to_string(getpid()) + ".kvmesh";
    DefMeshFile file;
    MeshVoxel* voxel = nullptr;
    // source lives only for this constructor: its voxel is written to disk, and the benchmarks
    // work on what DefMeshFile gives back.
    Fixture() {
        OneVoxel source;
        std::vector<float> verts;
        for (int j = 0; j < kGrid; ++j) {
            for (int i = 0; i < kGrid; ++i) {
                const float u = float(i) / (kGrid - 1), w = float(j) / (kGrid - 1);
                verts.insert(verts.end(), {u, w, 0.1f * std::sin(u * 20.0f) * std::cos(w * 17.0f)});
            }
        }
        std::vector<int32_t> tris;
        for (int j = 0; j + 1 < kGrid; ++j) {
            for (int i = 0; i + 1 < kGrid; ++i) {
                const int a = j * kGrid + i;
                // Two triangles per cell, sharing the diagonal from a to a + 709.
                tris.insert(tris.end(), {a, a + 1, a + kGrid + 1, a, a + kGrid + 1, a + kGrid});
            }
        }
        addChannel(source.voxel, 0, 1, 1, uint32_t(verts.size() / 3), verts.data());
        addChannel(source.voxel, 1, 0, 2, uint32_t(tris.size() / 3), tris.data());
        // The vertex data is reused for channel 1000, so the three channels hold 24,026,712 raw
        // bytes.
        addChannel(source.voxel, 1000, 1, 1, uint32_t(verts.size() / 3), verts.data());
        source.saveToFile(path.c_str());
        // The file must have been written before init opens it, and init must come before the
        // voxel is asked for.
        file.init(path.c_str());
        voxel = file.getVoxelByIndex(0, nullptr); // kept loaded for both benchmarks
    }
    ~Fixture() { unlink(path.c_str()); }
};

Fixture& fixture() {
    static Fixture* f = new Fixture;
    return *f;
}

void BM_SaveToFile(benchmark::State& state) {
    Fixture& f = fixture();
    // A separate name, so that the file f.file was opened from isn't overwritten.
    const std::string out = f.path + ".copy";
    for (auto _ : state) {
        if (!f.file.saveToFile(out.c_str())) {
            state.SkipWithError("save failed");
        }
    }
    unlink(out.c_str());
}

void BM_CompressAndFwrite(benchmark::State& state) {
    Fixture& f = fixture();
    const std::string out = f.path + ".raw";
    std::vector<unsigned char> packed;
    for (auto _ : state) {
        FILE* file = std::fopen(out.c_str(), "wb");
        for (int i = 0; i < f.voxel->getNumChannels(); ++i) {
            const MeshChannel& c = f.voxel->channel(i);
            uLongf n = compressBound(uLong(c.dataSize()));
            packed.resize(n);
            // On entry n is the buffer's capacity, on return the compressed length, which is what
            // fwrite then uses.
            compress(packed.data(), &n, static_cast<const Bytef*>(c.data), uLong(c.dataSize()));
            std::fwrite(packed.data(), 1, n, file);
        }
        // Closing inside the loop pushes out what stdio still buffers, so each iteration pays for
        // its full output.
        std::fclose(file);
    }
    unlink(out.c_str());
}

BENCHMARK(BM_SaveToFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompressAndFwrite)->Unit(benchmark::kMillisecond);

} // namespace
