// The pixel checks, alpha from luminance and the reduced copies of a 4096 x 4096 level 0, run
// with 1, 2 and all threads, beside OpenImageIO doing the same work on the same images as
// ImageBufs: isMonochrome, isConstantChannel on alpha, channels (dropping alpha) and
// channel_sum (weights 1/3).
#include "core/thread_manager.h"
#include "texture/buffers/image_checks.h"
#include "texture/buffers/reduced_copy.h"

#include <OpenImageIO/imagebuf.h>
#include <OpenImageIO/imagebufalgo.h>
#include <benchmark/benchmark.h>

#include <memory>
#include <thread>

using namespace KUtils;

namespace {

// Times whole-image jobs against library calls on equal pixels. The images are built on first use
// by image() and oiioImage() from the same channelOf() pattern and kept for the rest of the
// process, so building them falls outside the timed loops. Each job benchmark fills in a new job
// per iteration and hands it to MultiThreadedFor::run with the thread count from the benchmark
// argument; the library calls get that count as their own thread parameter. Because the arrays are
// shared between benchmarks, the order of the registrations at the end matters where a job changes
// its image.
constexpr int kSide = 4096;

int allThreads() {
    return int(std::thread::hardware_concurrency());
}

// Opaque and grey everywhere, so the checks scan the whole image; with a red first pixel, a
// monochrome check may stop at once.
float channelOf(int x, int y, int channel, bool redFirst) {
    if (channel == 3) {
        return 1.0f;
    }
    // Makes pixel (0, 0) pure red; the other pixels keep the grey pattern, so the two variants of
    // an image differ in that pixel alone.
    if (redFirst && x == 0 && y == 0) {
        return channel == 0 ? 1.0f : 0.0f;
    }
    // The channel index plays no part here, which is what makes the pixel grey. The value is a
    // whole number of 255ths: x = 200, y = 100 gives 300 & 255 = 44, so 44 / 255 or about 0.173,
    // which a uint8 channel holds as code 44.
    return float((x + y) & 255) / 255.0f;
}

template <class T>
Array2D<T>& image(bool redFirst = false) {
    // One pair of pointers per texel type T, grey at 0 and red-first at 1. An array is never
    // freed, so the references handed out stay valid until the process ends.
    static Array2D<T>* made[2] = {};
    Array2D<T>*& a = made[redFirst ? 1 : 0];
    if (!a) {
        a = new Array2D<T>();
        a->setSize(kSide, kSide);
        a->allocMem();
        for (int y = 0; y < kSide; ++y) {
            for (int x = 0; x < kSide; ++x) {
                const float c[4] = {channelOf(x, y, 0, redFirst), channelOf(x, y, 1, redFirst),
                                    channelOf(x, y, 2, redFirst), 1.0f};
                a->setPixelFloat(unsigned(x), unsigned(y), c);
            }
        }
    }
    return *a;
}

OIIO::ImageBuf& oiioImage(OIIO::TypeDesc type, bool redFirst = false) {
    static OIIO::ImageBuf images[2][2];
    // Slot 0 is for UINT8 and slot 1 for whatever else is passed, which is FLOAT for the callers
    // here. A third type would share slot 1 and get the image of the type that came first.
    OIIO::ImageBuf& b = images[type == OIIO::TypeDesc::UINT8 ? 0 : 1][redFirst ? 1 : 0];
    if (!b.initialized()) {
        b.reset(OIIO::ImageSpec(kSide, kSide, 4, type));
        std::vector<float> row(kSide * 4);
        for (int y = 0; y < kSide; ++y) {
            for (int x = 0; x < kSide; ++x) {
                for (int c = 0; c < 4; ++c) {
                    row[size_t(4 * x + c)] = channelOf(x, y, c, redFirst);
                }
            }
            // Rows go in as floats and set_pixels converts them to the image's own channel type,
            // so one fill loop serves both types. The ends of the ROI are exclusive: y to y + 1 is
            // one row of 4096 * 4 = 16384 floats.
            b.set_pixels(OIIO::ROI(0, kSide, y, y + 1), OIIO::TypeDesc::FLOAT, row.data());
        }
    }
    return b;
}

ThreadManager* manager() {
    // Made once and kept, so later iterations do not pay for creating it.
    static ThreadManager* m = createThreadManager();
    return m;
}

template <class T, class Predicate, bool RedFirst = false>
void BM_KovaCheck(benchmark::State& state) {
    Array2D<T>& a = image<T>(RedFirst);
    const int threads = int(state.range(0));
    for (auto _ : state) {
        // A new job for each iteration, so the result of one scan cannot carry over into the next.
        CheckImageMT<T, Predicate> job;
        job.image = &a;
        job.parts = threads;
        job.width = kSide;
        job.height = kSide;
        MultiThreadedFor::run(&job, manager(), threads, threads, nullptr, 0);
        benchmark::DoNotOptimize(job.result.load());
    }
    // Counts the texels of the whole image even where a check stops early, so the rates of the
    // red-first cases are not the speed of a scan.
    state.SetBytesProcessed(state.iterations() * int64_t(kSide) * kSide * int64_t(sizeof(T)));
}

template <class T>
void BM_KovaAlphaFromLuminance(benchmark::State& state) {
    Array2D<T>& a = image<T>();
    const int threads = int(state.range(0));
    for (auto _ : state) {
        AlphaFromLuminanceMT<T> job;
        // The job is given one image and no target, and that image is the shared one. The opaque
        // checks read the same array and count on an alpha of 1, so these cases have to run after
        // them, as the registrations below are ordered.
        job.image = &a;
        job.parts = threads;
        job.width = kSide;
        job.height = kSide;
        MultiThreadedFor::run(&job, manager(), threads, threads, nullptr, 0);
    }
    state.SetBytesProcessed(state.iterations() * int64_t(kSide) * kSide * int64_t(sizeof(T)));
}

template <class T, class U>
void BM_KovaCopy(benchmark::State& state) {
    Array2D<T>& a = image<T>();
    Array2D<U> target;
    // Allocated ahead of the loop with the size of the source, so the timing covers no allocation
    // of the target; each iteration overwrites the same texels.
    target.setSize(kSide, kSide);
    target.allocMem();
    const int threads = int(state.range(0));
    for (auto _ : state) {
        CopyPixelsMT<T, U> job;
        job.source = &a;
        job.target = &target;
        job.parts = threads;
        job.width = kSide;
        job.height = kSide;
        MultiThreadedFor::run(&job, manager(), threads, threads, nullptr, 0);
    }
    state.SetBytesProcessed(state.iterations() * int64_t(kSide) * kSide * int64_t(sizeof(T)));
}

void BM_OIIOMonochrome(benchmark::State& state, OIIO::TypeDesc type, bool redFirst = false) {
    OIIO::ImageBuf& b = oiioImage(type, redFirst);
    // Colour channels only: with alpha in the region every opaque non-white pixel differs.
    const OIIO::ROI colour(0, kSide, 0, kSide, 0, 1, 0, 3);
    for (auto _ : state) {
        // The threshold of 1e-6 is far below one uint8 step, 1 / 255 or about 0.0039, so for the
        // uint8 image the channels have to hold equal codes.
        benchmark::DoNotOptimize(
            OIIO::ImageBufAlgo::isMonochrome(b, 1e-6f, colour, int(state.range(0))));
    }
    state.SetBytesProcessed(state.iterations() * int64_t(b.spec().image_bytes()));
}

void BM_OIIOOpaque(benchmark::State& state, OIIO::TypeDesc type) {
    OIIO::ImageBuf& b = oiioImage(type);
    for (auto _ : state) {
        // Channel 3 is alpha, which is 1 all over, so no pixel ends the search early. The empty
        // region means the whole image.
        benchmark::DoNotOptimize(
            OIIO::ImageBufAlgo::isConstantChannel(b, 3, 1.0f, 1e-6f, {}, int(state.range(0))));
    }
    state.SetBytesProcessed(state.iterations() * int64_t(b.spec().image_bytes()));
}

void BM_OIIODropAlpha(benchmark::State& state) {
    OIIO::ImageBuf& b = oiioImage(OIIO::TypeDesc::UINT8);
    OIIO::ImageBuf out;
    const int order[3] = {0, 1, 2};
    for (auto _ : state) {
        OIIO::ImageBufAlgo::channels(out, b, 3, order, {}, {}, false, int(state.range(0)));
    }
    // Counts the four-channel source, 4096 * 4096 * 4 bytes = 64 MiB per iteration, just as
    // BM_KovaCopy counts its source texels and not its target.
    state.SetBytesProcessed(state.iterations() * int64_t(b.spec().image_bytes()));
}

void BM_OIIOChannelSum(benchmark::State& state, OIIO::TypeDesc type) {
    OIIO::ImageBuf& b = oiioImage(type);
    OIIO::ImageBuf out;
    // Alpha has weight 0, otherwise the opaque alpha would be added to each sum. For a grey pixel
    // g the sum is 3 * g / 3 = g.
    const float weights[4] = {1.0f / 3, 1.0f / 3, 1.0f / 3, 0.0f};
    for (auto _ : state) {
        OIIO::ImageBufAlgo::channel_sum(out, b, weights, {}, int(state.range(0)));
    }
    state.SetBytesProcessed(state.iterations() * int64_t(b.spec().image_bytes()));
}

void threadArgs(benchmark::internal::Benchmark* b) {
    // Real time, since the work is spread over threads and the CPU time of the calling thread
    // alone would make the runs with more threads look too cheap. On a machine with two hardware
    // threads the last argument repeats the one before it.
    b->Arg(1)->Arg(2)->Arg(allThreads())->Unit(benchmark::kMillisecond)->UseRealTime();
}

// The cases stand in pairs, a job and then the library call on the same channel type; the
// alpha-from-luminance cases have no partner.
BENCHMARK(BM_KovaCheck<RGB32Bmp, MonochromePredicate>)->Apply(threadArgs);
BENCHMARK_CAPTURE(BM_OIIOMonochrome, uint8, OIIO::TypeDesc::UINT8)->Apply(threadArgs);
BENCHMARK(BM_KovaCheck<AColorBmp, MonochromePredicate>)->Apply(threadArgs);
BENCHMARK_CAPTURE(BM_OIIOMonochrome, float, OIIO::TypeDesc::FLOAT)->Apply(threadArgs);
// Where the first pixel already answers.
BENCHMARK(BM_KovaCheck<RGB32Bmp, MonochromePredicate, true>)->Apply(threadArgs);
BENCHMARK_CAPTURE(BM_OIIOMonochrome, uint8_red_first, OIIO::TypeDesc::UINT8, true)
    ->Apply(threadArgs);
BENCHMARK(BM_KovaCheck<AColorBmp, MonochromePredicate, true>)->Apply(threadArgs);
BENCHMARK_CAPTURE(BM_OIIOMonochrome, float_red_first, OIIO::TypeDesc::FLOAT, true)
    ->Apply(threadArgs);
BENCHMARK(BM_KovaCheck<RGB32Bmp, OpaquePredicate>)->Apply(threadArgs);
BENCHMARK_CAPTURE(BM_OIIOOpaque, uint8, OIIO::TypeDesc::UINT8)->Apply(threadArgs);
BENCHMARK(BM_KovaCheck<AColorBmp, OpaquePredicate>)->Apply(threadArgs);
BENCHMARK_CAPTURE(BM_OIIOOpaque, float, OIIO::TypeDesc::FLOAT)->Apply(threadArgs);
BENCHMARK(BM_KovaAlphaFromLuminance<RGB32Bmp>)->Apply(threadArgs);
BENCHMARK(BM_KovaAlphaFromLuminance<AColorBmp>)->Apply(threadArgs);
BENCHMARK(BM_KovaCopy<RGB32Bmp, RGB24Bmp>)->Apply(threadArgs);
BENCHMARK(BM_OIIODropAlpha)->Apply(threadArgs);
BENCHMARK(BM_KovaCopy<RGB32Bmp, MonoU8Bmp>)->Apply(threadArgs);
BENCHMARK_CAPTURE(BM_OIIOChannelSum, uint8, OIIO::TypeDesc::UINT8)->Apply(threadArgs);
BENCHMARK(BM_KovaCopy<AColorBmp, MonoFPBmp>)->Apply(threadArgs);
BENCHMARK_CAPTURE(BM_OIIOChannelSum, float, OIIO::TypeDesc::FLOAT)->Apply(threadArgs);

} // namespace
