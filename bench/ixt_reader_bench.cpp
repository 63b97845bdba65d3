// The native cache reader on a 256^3 frame of five compressed channels (version 5, in the page
// cache): (a) readIxtaCacheFile alone beside a read() loop that touches every byte of the same
// file (goal: within 1.2x); (b) the read plus getChannel of all five channels at 1 and 8
// threads beside a read of the same channels stored deflated plus zlib uncompress of each
// (goal at 8 threads: no slower). Bytes are the file's bytes in (a), output floats in (b).
#include "core/thread_manager.h"
#include "fluid/cache/frame_data.h"
#include "fluid/cache/native_reader.h"
#include "fluid/cache/sg_compressor.h"
#include "fluid/cache/testing/frame_builder.h"
#include "fluid/cache/testing/ixt_builder.h"
#include "fluid/util/trn_parallel.h"
#include "platform/kova/memory_tracker.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace cacheTesting;

namespace {

// Five synthetic density-like grids are generated once, written to two temporary files, and read
// back by four timed loops. Whichever benchmark first calls files() pays for building both files,
// before its own timed loop starts, and the later ones reuse them until the process exits. The
// benchmarks that go through the native reader also call pool() first, so the global thread
// manager is in place before any timing. The deflate path starts plain std::threads instead and
// does not call pool().
constexpr int kSide = 256;
constexpr int64_t kCells = int64_t(kSide) * kSide * kSide;
// These ids must match the bits set under tag 1 in files() and the cases in field(); the order
// here is also the order of the blobs in the deflated file.
constexpr int32_t kChannels[5] = {1, 2, 4, 5, 6};

struct Pool {
    KUtils::WinThreadManager manager{KUtils::getGlobalMemoryTracker()};
    Pool() { TRNUtils::setGlobalThreadManager(&manager); }
    // The destructor body runs before members are destroyed, so the global pointer is released
    // while the manager still exists.
    ~Pool() { TRNUtils::releaseGlobalThreadManager(); }
};
Pool& pool() {
    static Pool p;
    return p;
}

// An ellipsoid centred at (128, 110, 128) that fades linearly to exactly 0 at its surface, so much
// of the grid is constant zero. At x = 168 on the centre line, dx is 0.5 and blob is 0.5, giving
// 150 for channel 1 and 0.25 for channel 5.
float field(int channel, int x, int y, int z) {
    const float dx = (x - 128) / 80.0f, dy = (y - 110) / 70.0f, dz = (z - 128) / 90.0f;
    const float d = std::sqrt(dx * dx + dy * dy + dz * dz);
    const float blob = d < 1.0f ? 1.0f - d : 0.0f;
    switch (channel) {
    case 1:
        return 300.0f * blob;
    case 2:
        return blob;
    case 4:
        return -dy * blob;
    case 5:
        return dx * blob;
    default:
        return 0.2f * blob * dz;
    }
}

// x varies fastest, then y, then z, so cell (x, y, z) lands at index x + 256 * (y + 256 * z).
std::vector<float> channelValues(int channel) {
    std::vector<float> v;
    v.reserve(size_t(kCells));
    for (int z = 0; z < kSide; ++z)
        for (int y = 0; y < kSide; ++y)
            for (int x = 0; x < kSide; ++x)
                v.push_back(field(channel, x, y, z));
    return v;
}

struct Files {
    std::string native;   // the .ixt frame
    std::string deflated; // per channel: int64 size, zlib bytes
    // Runs at process exit for the static in files(), so the temporary files outlive every
    // benchmark.
    ~Files() {
        std::remove(native.c_str());
        std::remove(deflated.c_str());
    }
};

const Files& files() {
    static const Files f = [] {
        Files out;
        std::vector<Record> records;
        ByteSink z;
        for (int32_t c : kChannels) {
            const std::vector<float> v = channelValues(c);
            TRNUtils::SGCompressor<1> comp;
            TRNUtils::TrnArray<uint8_t> stream;
            comp.compressZoned(v.data(), kCells, 64, 12, 0.0f, 1, 1.0f, 0.0f, stream);
            records.push_back(streamRecord(c, Bytes(stream.data, stream.data + stream.count)));
            const Bytes d = deflate(v.data(), v.size() * 4);
            // The two 32-bit words form the 64-bit length that BM_ReadAndUncompress reads back,
            // with the high half fixed at zero.
            z.u32(uint32_t(d.size())).u32(0).raw(d);
        }
        const std::vector<int32_t> block = blockWords(records);
        IxtBuilder b(5);
        // The mask comes to 2 + 4 + 16 + 32 + 64 = 118, one bit per id in kChannels.
        b.tag(1).body.i32((1 << 1) | (1 << 2) | (1 << 4) | (1 << 5) | (1 << 6));
        // The word count has to precede the block words appended below.
        b.tag(3).body.i32(kSide).i32(kSide).i32(kSide).i32(int32_t(block.size()));
        for (int32_t w : block) {
            b.body.i32(w);
        }
        out.native = writeTemp(b.build(), "ixtbench");
        out.deflated = writeTemp(z.bytes, "ixtbenchz");
        return out;
    }();
    return f;
}

int64_t fileBytes(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    std::fseek(f, 0, SEEK_END);
    const int64_t n = std::ftell(f);
    std::fclose(f);
    return n;
}

// Reads the whole file in 1 MB pieces; every byte is summed so none is skipped.
std::vector<uint8_t> readAll(const std::string& path, uint64_t* sum = nullptr) {
    std::vector<uint8_t> data;
    const int fd = open(path.c_str(), O_RDONLY);
    std::vector<uint8_t> piece(1 << 20);
    uint64_t s = 0;
    // A read may return fewer bytes than asked, so only the first n of the piece are used; 0 at
    // end of file or a negative result ends the loop.
    for (ssize_t n; (n = read(fd, piece.data(), piece.size())) > 0;) {
        for (ssize_t i = 0; i < n; ++i) {
            s += piece[size_t(i)];
        }
        // When a sum is wanted the bytes are dropped and the returned vector is empty, which keeps
        // copying out of the read loop's time.
        if (!sum) {
            data.insert(data.end(), piece.begin(), piece.begin() + n);
        }
    }
    close(fd);
    if (sum) {
        *sum = s;
    }
    return data;
}

void BM_ReadIxta(benchmark::State& state) {
    pool();
    const Files& f = files();
    for (auto _ : state) {
        // The frame lives inside the loop, so its construction and destruction count towards the
        // measured time.
        TorvaneFrameData frame;
        benchmark::DoNotOptimize(
            readIxtaCacheFile(f.native.c_str(), &frame, true, false, false, nullptr));
    }
    state.SetBytesProcessed(state.iterations() * fileBytes(f.native));
}
BENCHMARK(BM_ReadIxta)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadLoop(benchmark::State& state) {
    const Files& f = files();
    for (auto _ : state) {
        uint64_t sum = 0;
        readAll(f.native, &sum);
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(state.iterations() * fileBytes(f.native));
}
BENCHMARK(BM_ReadLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadAndGetChannels(benchmark::State& state) {
    pool();
    const Files& f = files();
    for (auto _ : state) {
        // Held by pointer so that the frame can be destroyed at a chosen point, while the timer is
        // paused.
        auto frame = std::make_unique<TorvaneFrameData>();
        readIxtaCacheFile(f.native.c_str(), frame.get(), true, false, false, nullptr);
        frame->compressorV1 = TRNUtils::newObject<TRNUtils::SGCompressor<1>>();
        // Set before the first getChannel so that the benchmark argument, 1 or 8, is in place when
        // the channels are fetched.
        frame->compressorV1->threadCount = int32_t(state.range(0));
        for (int32_t c : kChannels) {
            benchmark::DoNotOptimize(frame->getChannel(c)->present);
        }
        state.PauseTiming();
        frame.reset();
        state.ResumeTiming();
    }
    // Counts decoded floats: 16,777,216 cells * 4 bytes * 5 channels = 335,544,320 bytes per
    // iteration, the same figure as the deflate benchmark, so the rates compare directly.
    state.SetBytesProcessed(state.iterations() * kCells * 4 * 5);
}
// Wall time is needed here because CPU time of the main thread would miss work done on other
// threads.
BENCHMARK(BM_ReadAndGetChannels)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same channels deflated: the file read, then one uncompress per channel, the channels
// spread over the threads.
void BM_ReadAndUncompress(benchmark::State& state) {
    const Files& f = files();
    const int threads = int(state.range(0));
    // Allocated and zero-filled once outside the loop, so the timing covers no output allocation.
    std::vector<std::vector<float>> out(5, std::vector<float>(size_t(kCells)));
    for (auto _ : state) {
        const std::vector<uint8_t> data = readAll(f.deflated);
        std::vector<std::pair<size_t, size_t>> parts;
        // Walks the length-prefixed blobs and stops when fewer than 8 bytes remain. If the first
        // length is 1000, the part is (8, 1000) and the next header is at 1008.
        for (size_t at = 0; at + 8 <= data.size();) {
            int64_t n = 0;
            std::memcpy(&n, data.data() + at, 8);
            parts.emplace_back(at + 8, size_t(n));
            at += 8 + size_t(n);
        }
        // Worker t takes channels t, t + threads and so on, so no two workers write the same
        // output. One thread does all five; with eight, workers 0 to 4 do one each and 5 to 7 find
        // nothing.
        auto work = [&](int t) {
            for (size_t c = size_t(t); c < parts.size(); c += size_t(threads)) {
                // uncompress reads n as the buffer's capacity and overwrites it with the size
                // produced, so it is set afresh for each channel.
                uLongf n = uLongf(kCells * 4);
                uncompress(reinterpret_cast<Bytef*>(out[c].data()), &n,
                           data.data() + parts[c].first, uLong(parts[c].second));
            }
        };
        std::vector<std::thread> pool;
        // Starts at 1 because the calling thread does share 0 itself.
        for (int t = 1; t < threads; ++t) {
            pool.emplace_back(work, t);
        }
        work(0);
        // The workers use data and parts by reference, so all must finish before this iteration's
        // locals go away.
        for (std::thread& t : pool) {
            t.join();
        }
        benchmark::DoNotOptimize(out[0].data());
    }
    state.SetBytesProcessed(state.iterations() * kCells * 4 * 5);
}
BENCHMARK(BM_ReadAndUncompress)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
