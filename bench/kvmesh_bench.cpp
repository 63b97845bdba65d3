// kvmesh voxel loading and saving beside the same work done by hand: a 1M-triangle voxel
// (vertices, triangles, normals, face information and one map channel, all compressed) read
// with MeshVoxel::load from a file in the page cache, against one pread per payload and zlib's
// uncompress into one buffer; MeshVoxel::save against compress plus write of the same data.
// libdeflate's zlib decoder on the same streams shows what a faster inflater would gain.
#include "core/pstream.h"
#include "scene/proxymesh/mesh_voxel.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#if KOVA_BENCH_LIBDEFLATE
#include <libdeflate.h>
#endif

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace KUtils;

// 707 x 707 cells give 999,698 triangles over 708 x 708 = 501,264 vertices.
constexpr int kGrid = 708; // (kGrid - 1)^2 * 2 ~ 1M triangles

// Where one channel's compressed data lies, recorded by makeFixture so that the hand-written
// readers can fetch it without parsing the file in the timed loop; size is the length after
// inflating.
struct Payload {
    int64_t offset; // of the zlib stream in the file
    uint32_t packed;
    uint64_t size;
};

struct Fixture {
    std::string path;
    int64_t voxelOffset = 0;
    std::vector<Payload> payloads;
    // Sum of the uncompressed payload sizes, about 42 MB for the five channels. Loading and saving
    // both report their throughput against it, so the figures compare directly.
    uint64_t rawBytes = 0;
    MeshVoxel source;
};

void addChannel(MeshVoxel& v, uint16_t id, uint16_t related, uint32_t flags, uint32_t count,
                const void* data) {
    MeshChannel c;
    // Every channel of this fixture has 12-byte elements, three 4-byte values each, so data must
    // hold count * 12 bytes. The copy needs the buffer that init sets up.
    c.init(12, count, id, related, flags, true);
    std::memcpy(c.data, data, size_t(c.dataSize()));
    v.addChannel(c);
}

Fixture* makeFixture() {
    auto* px = new Fixture;
    Fixture& x = *px;
    {
        std::vector<float> verts, normals, uvs;
        for (int j = 0; j < kGrid; ++j) {
            for (int i = 0; i < kGrid; ++i) {
                const float u = float(i) / (kGrid - 1), w = float(j) / (kGrid - 1);
                const float h = 0.1f * std::sin(u * 20.0f) * std::cos(w * 17.0f);
                verts.insert(verts.end(), {u, w, h});
                normals.insert(normals.end(), {-h, h, 1.0f});
                uvs.insert(uvs.end(), {u, w, 0.0f});
            }
        }
        std::vector<int32_t> tris, info;
        for (int j = 0; j + 1 < kGrid; ++j) {
            for (int i = 0; i + 1 < kGrid; ++i) {
                // The corners go around the cell, and both triangles share the diagonal a-c. The
                // first cell has a = 0, b = 1, c = 709, d = 708.
                const int a = j * kGrid + i, b = a + 1, c = a + kGrid + 1, d = a + kGrid;
                tris.insert(tris.end(), {a, b, c, a, c, d});
                info.insert(info.end(), {0, 3, 1, 0, 6, 1});
            }
        }
        const uint32_t nv = uint32_t(verts.size() / 3), nt = uint32_t(tris.size() / 3);
        addChannel(x.source, 0, 1, 1, nv, verts.data());
        addChannel(x.source, 1, 0, 2, nt, tris.data());
        addChannel(x.source, 4, 1, 1, nv, normals.data());
        addChannel(x.source, 6, 0, 8, nt, info.data());
        addChannel(x.source, 1000, 1, 1, nv, uvs.data());
        x.path = "/tmp/kvmesh_bench_" + std::to_string(getpid()) + ".kvmesh";
        PFileStream out;
        if (out.Create(x.path.c_str(), 0).isError() || x.source.save(out).isError()) {
            std::fprintf(stderr, "cannot write %s\n", x.path.c_str());
            std::abort();
        }
        // Closed before the file is opened again for reading, so that the walk below sees all of
        // it.
        out.Close();
        // Walk the block by hand for the pread anchor.
        PFileStream in;
        in.Open(x.path.c_str(), KovaOS::GENERIC_READ, KovaOS::FILE_SHARE_READ, 0);
        uint32_t n = 0;
        in.ReadBuffer(&n, 4);
        std::vector<uint64_t> sizes;
        // All 16-byte channel headers come before the first payload, so the unpacked sizes are
        // collected in one pass and matched to the payloads by index in a second.
        for (uint32_t i = 0; i < n; ++i) {
            uint32_t h[4];
            in.ReadBuffer(h, 16);
            // Widened before multiplying so that a product beyond 32 bits survives; for the
            // vertices it is 12 * 501,264 = 6,015,168 bytes.
            sizes.push_back(uint64_t(h[0]) * h[1]);
        }
        for (uint32_t i = 0; i < n; ++i) {
            uint32_t packed = 0;
            in.ReadBuffer(&packed, 4);
            // Tell comes after the 4-byte length has been read and so points at the stream itself:
            // with five channels the first one lies at 4 + 5 * 16 + 4 = 88.
            x.payloads.push_back({in.Tell(), packed, sizes[i]});
            x.rawBytes += sizes[i];
            in.SeekOff(packed);
        }
    }
    return px;
}

Fixture& fixture() {
    // Built on the first call, which the benchmarks make before their loops, so generating the
    // mesh isn't timed.
    static Fixture* f = makeFixture();
    return *f;
}

void BM_MeshVoxelLoad(benchmark::State& state) {
    Fixture& f = fixture();
    PFileStream in;
    in.Open(f.path.c_str(), KovaOS::GENERIC_READ, KovaOS::FILE_SHARE_READ, 0);
    for (auto _ : state) {
        // The voxel block starts at the beginning of the file. A new MeshVoxel each time means its
        // allocation and destruction are measured along with reading and inflating.
        in.Seek(0);
        MeshVoxel v;
        if (v.load(in, 0.0f, 0, 1.0f, 0).isError()) {
            state.SkipWithError("load failed");
            break;
        }
        benchmark::DoNotOptimize(v.getVertices());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.rawBytes));
}

// A voxel of 100,000 four-byte channels: its cost is the per-channel work (headers, payloads,
// checksums), against one read of the whole block.
constexpr int kManyChannels = 100000;

struct RemovedAtExit {
    std::string path;
    ~RemovedAtExit() { ::unlink(path.c_str()); }
};

const std::string& manyChannelsFile() {
    // The lambda's string initialises path in place, so there is no temporary RemovedAtExit whose
    // destructor would delete the file early.
    static const RemovedAtExit file{[] {
        MeshVoxel v;
        for (int i = 0; i < kManyChannels; ++i) {
            const int32_t value = i;
            MeshChannel c;
            // IDs run from 40000 to 64999, which fits 16 bits, and then repeat: channel 25,000
            // gets 40000 again, so each ID occurs four times.
            c.init(4, 1, uint16_t(40000 + i % 25000), 0, 0, true);
            std::memcpy(c.data, &value, 4);
            v.addChannel(c);
        }
        const std::string p = "/tmp/kvmesh_bench_many_" + std::to_string(getpid()) + ".kvmesh";
        PFileStream out;
        if (out.Create(p.c_str(), 0).isError() || v.save(out).isError()) {
            std::fprintf(stderr, "cannot write %s\n", p.c_str());
            std::abort();
        }
        out.Close();
        return p;
    }()};
    return file.path;
}

void BM_MeshVoxelLoadManyChannels(benchmark::State& state) {
    PFileStream in;
    in.Open(manyChannelsFile().c_str(), KovaOS::GENERIC_READ, KovaOS::FILE_SHARE_READ, 0);
    for (auto _ : state) {
        in.Seek(0);
        MeshVoxel v;
        // The count check catches a loader that would merge channels with equal IDs and so do less
        // work.
        if (v.load(in, 0.0f, 0, 1.0f, 0).isError() || v.getNumChannels() != kManyChannels) {
            state.SkipWithError("load failed");
            break;
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kManyChannels);
}
BENCHMARK(BM_MeshVoxelLoadManyChannels)->Unit(benchmark::kMillisecond);

void BM_PreadManyChannelsBlock(benchmark::State& state) {
    const int fd = ::open(manyChannelsFile().c_str(), O_RDONLY);
    // Seeking to the end yields the file size. pread takes its own offset, so the moved file
    // position doesn't matter.
    std::vector<char> block(size_t(::lseek(fd, 0, SEEK_END)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(::pread(fd, block.data(), block.size(), 0));
    }
    ::close(fd);
    state.SetItemsProcessed(int64_t(state.iterations()) * kManyChannels);
}
BENCHMARK(BM_PreadManyChannelsBlock)->Unit(benchmark::kMillisecond);

void BM_PreadAndUncompress(benchmark::State& state) {
    Fixture& f = fixture();
    const int fd = open(f.path.c_str(), O_RDONLY);
    std::vector<unsigned char> packed;
    for (auto _ : state) {
        // Allocated inside the loop, as the MeshVoxel is in BM_MeshVoxelLoad. The spare 8 bytes
        // per payload cover the padding added after each one, at most 7.
        std::vector<unsigned char> out(f.rawBytes + 8 * f.payloads.size());
        size_t at = 0;
        for (const Payload& p : f.payloads) {
            packed.resize(p.packed);
            if (pread(fd, packed.data(), p.packed, p.offset) != ssize_t(p.packed)) {
                state.SkipWithError("pread failed");
            }
            uLongf n = uLongf(p.size);
            uncompress(out.data() + at, &n, packed.data(), p.packed);
            // Rounds the next start up to a multiple of 8: a payload of 13 bytes advances by 16.
            at += (p.size + 7) & ~uint64_t(7);
        }
        benchmark::DoNotOptimize(out.data());
    }
    close(fd);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.rawBytes));
}

#if KOVA_BENCH_LIBDEFLATE
void BM_PreadAndLibdeflate(benchmark::State& state) {
    Fixture& f = fixture();
    const int fd = open(f.path.c_str(), O_RDONLY);
    // One decompressor serves all iterations; buffers and reads match BM_PreadAndUncompress, so
    // the difference in time comes down to the inflater.
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    std::vector<unsigned char> packed;
    for (auto _ : state) {
        std::vector<unsigned char> out(f.rawBytes + 8 * f.payloads.size());
        size_t at = 0;
        for (const Payload& p : f.payloads) {
            packed.resize(p.packed);
            if (pread(fd, packed.data(), p.packed, p.offset) != ssize_t(p.packed)) {
                state.SkipWithError("pread failed");
            }
            libdeflate_zlib_decompress(d, packed.data(), p.packed, out.data() + at, p.size,
                                       nullptr);
            at += (p.size + 7) & ~uint64_t(7);
        }
        benchmark::DoNotOptimize(out.data());
    }
    libdeflate_free_decompressor(d);
    close(fd);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.rawBytes));
}
BENCHMARK(BM_PreadAndLibdeflate)->Unit(benchmark::kMillisecond);
#endif

void BM_MeshVoxelSave(benchmark::State& state) {
    Fixture& f = fixture();
    const std::string path = f.path + ".save";
    for (auto _ : state) {
        PFileStream out;
        // Create and Close are inside the loop so that opening and closing the file count, as they
        // do in BM_CompressAndWrite.
        out.Create(path.c_str(), 0);
        if (f.source.save(out).isError()) {
            state.SkipWithError("save failed");
        }
        out.Close();
    }
    unlink(path.c_str());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.rawBytes));
}

void BM_CompressAndWrite(benchmark::State& state) {
    Fixture& f = fixture();
    const std::string path = f.path + ".raw";
    std::vector<unsigned char> packed;
    for (auto _ : state) {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        for (int i = 0; i < f.source.getNumChannels(); ++i) {
            const MeshChannel& c = f.source.channel(i);
            // compressBound gives the worst case for incompressible data and sizes the buffer;
            // compress then sets n to the real length, and only that much is written. No headers
            // are written, so this is the bare cost of zlib plus output.
            uLongf n = compressBound(uLong(c.dataSize()));
            packed.resize(n);
            compress(packed.data(), &n, static_cast<const Bytef*>(c.data), uLong(c.dataSize()));
            if (write(fd, packed.data(), n) != ssize_t(n)) {
                state.SkipWithError("write failed");
            }
        }
        close(fd);
    }
    unlink(path.c_str());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.rawBytes));
}

BENCHMARK(BM_MeshVoxelLoad)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PreadAndUncompress)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MeshVoxelSave)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompressAndWrite)->Unit(benchmark::kMillisecond);

} // namespace
