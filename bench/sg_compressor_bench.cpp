// The channel stream decoder on a 256^3 float channel (a smooth puff in empty space, quantised
// at rate 12 with levels 1, cut into 64 zones) at 1, 2, 4 and 8 threads, beside a plain read
// of the same output (memcpy of the 64 MiB result) and zlib's uncompress of the floats deflated
// at level 6. Bytes are output floats. Goals: at 8 threads at least as fast as single-threaded
// uncompress, and at least 5x the single-threaded decoder.
#include "core/thread_manager.h"
#include "fluid/cache/sg_compressor.h"
#include "fluid/util/trn_parallel.h"
#include "platform/kova/memory_tracker.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

// Times three ways of producing the same block of floats. field() makes the floats, and stream()
// and deflated() each encode them, once on first use and ahead of the timed loops, then keep the
// result until exit so that repeated runs share it. Each benchmark allocates and zero-fills its
// output before its loop, which leaves the decode or copy itself inside the timing. Rates count
// bytes of output, so the compressed sizes show up in the ratio counters alone.
constexpr int kSide = 256;
constexpr int64_t kCells = int64_t(kSide) * kSide * kSide;

const std::vector<float>& field() {
    static const std::vector<float> f = [] {
        std::vector<float> v(static_cast<size_t>(kCells));
        for (int z = 0; z < kSide; ++z)
            for (int y = 0; y < kSide; ++y)
                for (int x = 0; x < kSide; ++x) {
                    const float dx = (x - 128) / 80.0f, dy = (y - 110) / 70.0f,
                                dz = (z - 128) / 90.0f;
                    const float d = std::sqrt(dx * dx + dy * dy + dz * dz);
                    // x varies fastest, then y, then z. Within the ellipsoid the value fades to
                    // zero at the surface, so the edge has no jump, and the ripple scales it by
                    // 0.8 to 1.2. On the axis y = 110, z = 128, d is 0 at x = 128 and reaches 1 at
                    // x = 208, where the cell is 0.
                    v[size_t((int64_t(z) * kSide + y) * kSide + x)] =
                        d < 1.0f
                            ? (1.0f - d) * (1.0f + 0.2f * std::sin(x * 0.1f) * std::cos(y * 0.07f))
                            : 0.0f;
                }
        return v;
    }();
    return f;
}

const std::vector<uint8_t>& stream() {
    static const std::vector<uint8_t> s = [] {
        TRNUtils::SGCompressor<1> c;
        TRNUtils::TrnArray<uint8_t> out;
        c.compressZoned(field().data(), kCells, 64, 12, 0.0f, 1, 1.0f, 0.0f, out);
        return std::vector<uint8_t>(out.data, out.data + out.count);
    }();
    return s;
}

const std::vector<uint8_t>& deflated() {
    static const std::vector<uint8_t> z = [] {
        // n goes in as the buffer's capacity, the worst case for this input, and comes back as the
        // bytes written, to which the vector is then cut.
        uLongf n = compressBound(uLong(kCells * 4));
        std::vector<uint8_t> out(n);
        compress2(out.data(), &n, reinterpret_cast<const Bytef*>(field().data()), uLong(kCells * 4),
                  6);
        out.resize(n);
        return out;
    }();
    return z;
}

struct Pool {
    KUtils::WinThreadManager manager{KUtils::getGlobalMemoryTracker()};
    // The manager is a member, so it is fully built before its address is registered, and the
    // destructor withdraws it before the member itself is destroyed.
    Pool() { TRNUtils::setGlobalThreadManager(&manager); }
    ~Pool() { TRNUtils::releaseGlobalThreadManager(); }
};

void BM_Decompress(benchmark::State& state) {
    // Static, so one pool serves the runs at every thread count; it is registered before stream()
    // or the decoder is called.
    static Pool pool;
    const std::vector<uint8_t>& s = stream();
    std::vector<float> out(static_cast<size_t>(kCells));
    TRNUtils::SGCompressor<1> c;
    c.threadCount = int(state.range(0));
    for (auto _ : state) {
        if (c.decompress(s.data(), int64_t(s.size()), out.data(), kCells) != 0) {
            state.SkipWithError("decompression failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * kCells * 4);
    state.counters["ratio"] = double(kCells * 4) / double(s.size());
}
// Arg sets the decoder's own threadCount through range(0), while the benchmark loop stays on one
// thread. Real time is needed because the caller's CPU time would miss work done on other threads.
BENCHMARK(BM_Decompress)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_MemcpyOutput(benchmark::State& state) {
    const std::vector<float>& f = field();
    std::vector<float> out(static_cast<size_t>(kCells));
    for (auto _ : state) {
        std::memcpy(out.data(), f.data(), size_t(kCells) * 4);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * kCells * 4);
}
BENCHMARK(BM_MemcpyOutput)->Unit(benchmark::kMillisecond);

void BM_ZlibUncompress(benchmark::State& state) {
    const std::vector<uint8_t>& z = deflated();
    std::vector<float> out(static_cast<size_t>(kCells));
    for (auto _ : state) {
        // Set again on each pass, since uncompress reads n as the room in the output and
        // overwrites it with the decoded size.
        uLongf n = uLongf(kCells * 4);
        uncompress(reinterpret_cast<Bytef*>(out.data()), &n, z.data(), uLong(z.size()));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * kCells * 4);
    state.counters["ratio"] = double(kCells * 4) / double(z.size());
}
BENCHMARK(BM_ZlibUncompress)->Unit(benchmark::kMillisecond);

} // namespace
