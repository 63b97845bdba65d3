// The cache frame's channel paths: the first getChannel of a 256^3 smoke channel beside the
// same stream decoded by SGCompressor<1> directly (goal: the frame within 5%); the colour
// split of a 256^3 packed channel beside zlib's uncompress of the same bytes plus a loop that
// writes the three floats (goal: within 1.3x); sampleChannelsTrilinear of three channels at
// 10^6 random points of a dense 128^3 grid beside three plain single-channel trilinear loops
// (goal: no slower).
#include "core/thread_manager.h"
#include "fluid/cache/frame_data.h"
#include "fluid/cache/trilinear.h"
#include "fluid/util/trn_parallel.h"
#include "platform/kova/memory_tracker.h"
#include "platform/kova/valloc.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace {

// Three pairs of benchmarks set a path through the cache frame code beside a plain routine doing
// the same work on the same input. The inputs are function-local statics or are made before the
// timed loops. For the two frame loads, blockOf() wraps a compressed payload as a record,
// setFrame() puts it into a new frame with the timer paused, and getChannel() alone is timed.
// These benchmarks call pool() first, so the global thread manager is set before any frame or
// compressor code runs. The trilinear pair shares one set of channels and points.
constexpr int kSide = 256;
constexpr int64_t kCells = int64_t(kSide) * kSide * kSide;

// The manager is built before the constructor body registers its address, and the destructor body
// unregisters it before the member is destroyed, so the global pointer does not outlive its
// target.
struct Pool {
    KUtils::WinThreadManager manager{KUtils::getGlobalMemoryTracker()};
    Pool() { TRNUtils::setGlobalThreadManager(&manager); }
    ~Pool() { TRNUtils::releaseGlobalThreadManager(); }
};
Pool& pool() {
    // One pool serves the whole program: it is set up by the first call and released at exit.
    static Pool p;
    return p;
}

// The density is 1 at (128, 110, 128) and falls linearly to 0 on an ellipsoid with half axes 80,
// 70 and 90. At (168, 110, 128), dx = 0.5 and the result is 0.5; everything outside is exactly 0.
float puff(int x, int y, int z) {
    const float dx = (x - 128) / 80.0f, dy = (y - 110) / 70.0f, dz = (z - 128) / 90.0f;
    const float d = std::sqrt(dx * dx + dy * dy + dz * dz);
    return d < 1.0f ? 1.0f - d : 0.0f;
}

// A block of one record: channel id, payload length in words, payload.
std::vector<int32_t> blockOf(int32_t channel, const uint8_t* payload, size_t bytes) {
    // The length is rounded up to whole words: 10 bytes give 3, and the block has 5 words with its
    // header. A reader of the header thus sees up to 3 bytes more than the payload had.
    std::vector<int32_t> w = {channel, int32_t((bytes + 3) / 4)};
    // Resizing keeps the two header words and zeroes the rest, so the padding after the payload is
    // defined.
    w.resize(2 + (bytes + 3) / 4, 0);
    std::memcpy(w.data() + 2, payload, bytes);
    return w;
}

void setFrame(TorvaneFrameData& f, const std::vector<int32_t>& words, int32_t version) {
    f.gridSize[0] = f.gridSize[1] = f.gridSize[2] = kSide;
    f.fileVersion = version;
    // The frame gets its own copy, so the static block can be used again for the next frame. The
    // size set below is in words, not bytes.
    f.compressedBlock = static_cast<int32_t*>(KUtils::vmalloc(words.size() * 4));
    std::memcpy(f.compressedBlock, words.data(), words.size() * 4);
    f.compressedSize = int32_t(words.size());
}

std::vector<uint8_t> deflated(const void* data, size_t bytes) {
    // compressBound gives the worst case for the buffer; compress2 then replaces n with the real
    // length, to which the vector is cut.
    uLongf n = compressBound(uLong(bytes));
    std::vector<uint8_t> z(n);
    compress2(z.data(), &n, static_cast<const Bytef*>(data), uLong(bytes), 6);
    z.resize(n);
    return z;
}

const std::vector<int32_t>& smokeBlock() {
    static const std::vector<int32_t> words = [] {
        std::vector<float> v;
        v.reserve(static_cast<size_t>(kCells));
        // x runs fastest, then y, then z, so cell (x, y, z) is at (z * 256 + y) * 256 + x.
        for (int z = 0; z < kSide; ++z)
            for (int y = 0; y < kSide; ++y)
                for (int x = 0; x < kSide; ++x)
                    v.push_back(puff(x, y, z));
        TRNUtils::SGCompressor<1> c;
        TRNUtils::TrnArray<uint8_t> out;
        c.compressZoned(v.data(), kCells, 64, 12, 0.0f, 1, 1.0f, 0.0f, out);
        // The record's id, 2, is the channel that BM_FirstGetChannel asks for.
        return blockOf(2, out.data, size_t(out.count));
    }();
    return words;
}

void BM_FirstGetChannel(benchmark::State& state) {
    pool();
    const std::vector<int32_t>& words = smokeBlock();
    std::unique_ptr<TorvaneFrameData> f;
    for (auto _ : state) {
        state.PauseTiming();
        // A new frame in each iteration keeps the timed call a first one, with the block still to
        // be decoded.
        f = std::make_unique<TorvaneFrameData>(); // the last frame is freed untimed
        setFrame(*f, words, 6);
        state.ResumeTiming();
        benchmark::DoNotOptimize(f->getChannel(2)->present);
    }
    // The bytes counted are the decoded floats, 256^3 x 4 = 67,108,864 per iteration, as in
    // BM_DirectDecompress.
    state.SetBytesProcessed(state.iterations() * kCells * 4);
}
BENCHMARK(BM_FirstGetChannel)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DirectDecompress(benchmark::State& state) {
    pool();
    const std::vector<int32_t>& words = smokeBlock();
    std::vector<float> out(static_cast<size_t>(kCells));
    TRNUtils::SGCompressor<1> c;
    for (auto _ : state) {
        // Skips the two header words. The length comes from the header and so includes the padding
        // to a whole word.
        c.decompress(reinterpret_cast<const uint8_t*>(words.data() + 2), int64_t(words[1]) * 4,
                     out.data(), kCells);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * kCells * 4);
}
BENCHMARK(BM_DirectDecompress)->Unit(benchmark::kMillisecond)->UseRealTime();

const std::vector<uint32_t>& colourWords() {
    static const std::vector<uint32_t> w = [] {
        std::vector<uint32_t> v(static_cast<size_t>(kCells));
        for (int64_t i = 0; i < kCells; ++i) {
            // The product is taken in 64 bits and cannot overflow here. The mask keeps six bits in
            // each of the three low bytes, so components are 0 to 63 and the top byte is 0: i = 1
            // gives 0x9E3779B1 and then 0x373931.
            v[size_t(i)] = uint32_t((i * 2654435761u) & 0x3f3f3fu);
        }
        return v;
    }();
    return w;
}

void BM_ColourSplit(benchmark::State& state) {
    pool();
    const std::vector<uint8_t> z = deflated(colourWords().data(), size_t(kCells) * 4);
    std::vector<uint8_t> payload(8 + z.size());
    const int64_t n = int64_t(z.size());
    // The exact byte count of the zlib stream goes in front of it, since the block header holds
    // only a rounded word count.
    std::memcpy(payload.data(), &n, 8);
    std::memcpy(payload.data() + 8, z.data(), z.size());
    // The packed words are stored under id 18, while the loop asks for channel 7 to have them
    // decoded.
    const std::vector<int32_t> words = blockOf(18, payload.data(), payload.size());
    std::unique_ptr<TorvaneFrameData> f;
    for (auto _ : state) {
        state.PauseTiming();
        f = std::make_unique<TorvaneFrameData>(); // the last frame is freed untimed
        // As the largest int32_t, this version passes any test for a minimum version.
        setFrame(*f, words, INT32_MAX);
        state.ResumeTiming();
        benchmark::DoNotOptimize(f->getChannel(7)->present);
    }
}
BENCHMARK(BM_ColourSplit)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UncompressAndSplit(benchmark::State& state) {
    const std::vector<uint8_t> z = deflated(colourWords().data(), size_t(kCells) * 4);
    std::vector<uint32_t> words(static_cast<size_t>(kCells));
    std::vector<float> r(words.size()), g(words.size()), b(words.size());
    for (auto _ : state) {
        // uncompress takes the buffer's capacity in n and returns the decoded length in it, so n
        // is set again each time.
        uLongf n = uLongf(kCells * 4);
        uncompress(reinterpret_cast<Bytef*>(words.data()), &n, z.data(), uLong(z.size()));
        for (size_t i = 0; i < words.size(); ++i) {
            // The factor is 1 / 255, which maps 255 to 1. The word 0x373931 holds 55, 57 and 49
            // and gives about 0.216, 0.224 and 0.192.
            r[i] = float((words[i] >> 16) & 255u) * 0.003921569f;
            g[i] = float((words[i] >> 8) & 255u) * 0.003921569f;
            b[i] = float(words[i] & 255u) * 0.003921569f;
        }
        benchmark::DoNotOptimize(b.data());
    }
}
BENCHMARK(BM_UncompressAndSplit)->Unit(benchmark::kMillisecond);

// Holds the three filled channels and the random points for the trilinear pair. Its destructor
// resets the slots one by one.
struct Dense {
    static constexpr int n = 128;
    ChannelSlot slots[3];
    std::vector<float> points;
    Dense() {
        const int32_t size[3] = {n, n, n};
        for (int c = 0; c < 3; ++c) {
            slots[c].allocate(size);
            for (int64_t i = 0; i < int64_t(n) * n * n; ++i) {
                // The multiplier differs per channel, so the three hold different whole numbers
                // from 0 to 100: cell 40 gets 120 % 101 = 19, then 59, then 99.
                slots[c].data->values[i] = float((i * (c + 3)) % 101);
            }
        }
        std::mt19937 rng(7);
        // The range ends at n - 1 = 127 because interpolation also reads the next cell on each
        // axis. The fixed seed repeats the same points in every run.
        std::uniform_real_distribution<float> u(0.0f, float(n - 1));
        // Three floats make a point, so this is 1,000,000 points stored as x, y, z in a row.
        for (int i = 0; i < 3000000; ++i) {
            points.push_back(u(rng));
        }
    }
    ~Dense() {
        for (ChannelSlot& s : slots) {
            s.reset();
        }
    }
};
Dense& dense() {
    static Dense d;
    return d;
}

void BM_TrilinearThreeChannels(benchmark::State& state) {
    Dense& d = dense();
    float out[3];
    for (auto _ : state) {
        for (size_t i = 0; i < d.points.size(); i += 3) {
            sampleChannelsTrilinear(d.slots, &d.points[i], out, 3, 7u, 0u, 0);
            benchmark::DoNotOptimize(out[0]);
        }
    }
    state.SetItemsProcessed(state.iterations() * int64_t(d.points.size() / 3));
}
BENCHMARK(BM_TrilinearThreeChannels)->Unit(benchmark::kMillisecond);

float plainTrilinear(const float* v, int n, const float* p) {
    // Truncation gives the lower cell for coordinates from 0 up. Each one must be below n - 1, as
    // the neighbour at + 1 is read with no bounds check.
    const int x = int(p[0]), y = int(p[1]), z = int(p[2]);
    const float fx = p[0] - x, fy = p[1] - y, fz = p[2] - z;
    // Cell (1, 2, 3) of a grid with n = 128 is at (3 * 128 + 2) * 128 + 1 = 49409.
    auto at = [&](int a, int b, int c) { return v[(int64_t(c) * n + b) * n + a]; };
    // Four blends along x come first, then two along y and one along z. With p[0] = 10.25, cell 10
    // weighs 0.75 and cell 11 weighs 0.25.
    const float c00 = at(x, y, z) * (1 - fx) + at(x + 1, y, z) * fx;
    const float c10 = at(x, y + 1, z) * (1 - fx) + at(x + 1, y + 1, z) * fx;
    const float c01 = at(x, y, z + 1) * (1 - fx) + at(x + 1, y, z + 1) * fx;
    const float c11 = at(x, y + 1, z + 1) * (1 - fx) + at(x + 1, y + 1, z + 1) * fx;
    return (c00 * (1 - fy) + c10 * fy) * (1 - fz) + (c01 * (1 - fy) + c11 * fy) * fz;
}

void BM_PlainTrilinearLoops(benchmark::State& state) {
    Dense& d = dense();
    for (auto _ : state) {
        // One channel is finished for all points before the next begins, so each pass stays in a
        // single array.
        for (int c = 0; c < 3; ++c) {
            const float* v = d.slots[c].data->values.data;
            for (size_t i = 0; i < d.points.size(); i += 3) {
                benchmark::DoNotOptimize(plainTrilinear(v, Dense::n, &d.points[i]));
            }
        }
    }
    // Items are points, not lookups: an iteration does 3,000,000 lookups but counts 1,000,000, the
    // same as the three-channel call.
    state.SetItemsProcessed(state.iterations() * int64_t(d.points.size() / 3));
}
BENCHMARK(BM_PlainTrilinearLoops)->Unit(benchmark::kMillisecond);

} // namespace
