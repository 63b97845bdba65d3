// Building a whole level chain: the in-memory buffers' level jobs (the exact 2 x 2 mean at
// every level of a power-of-two image) beside OpenImageIO's box resize halving the same image
// level by level with the same thread count, and, for reference, make_texture (which writes a
// tiled file as well).
#include "core/thread_manager.h"
#include "texture/buffers/level_building.h"
#include "texture/buffers/mip_map_buffer.h"

#include <OpenImageIO/imagebuf.h>
#include <OpenImageIO/imagebufalgo.h>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

using namespace KUtils;

namespace {

int allThreads() {
    return int(std::thread::hardware_concurrency());
}

// Sizes and allocates the image before any pixel is written. The pattern repeats every 256 pixels
// in both directions: pixel (300, 5) gets 44/255, 5/255 and 41/255, since 300 ^ 5 is 297 and 297 &
// 255 is 41. BM_OIIOBoxChain writes the same values, so both sides average the same picture.
template <class T>
void fill(Array2D<T>& image, int side) {
    image.setSize(side, side);
    image.allocMem();
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
            const float c[4] = {float(x & 255) / 255.0f, float(y & 255) / 255.0f,
                                float((x ^ y) & 255) / 255.0f, 1.0f};
            image.setPixelFloat(unsigned(x), unsigned(y), c);
        }
    }
}

// The chain below a level-0 image, built by the buffers' level job with `threads` bands.
template <class T>
void BM_KovaChain(benchmark::State& state, bool srgb) {
    // The order of the two ranges is set by chainArgs: side first, then threads.
    const int side = int(state.range(0)), threads = int(state.range(1));
    GammaConverter toLinear(GammaConverter::kSRGB, 1.0f, 1);
    TexelConverter tc;
    // A null converter is passed unless the sRGB case is asked for, so that case differs from the
    // plain one only in this binding.
    tc.bindFor<T>(srgb ? &toLinear : nullptr);
    Array2D<T> base;
    fill(base, side);
    std::vector<std::unique_ptr<Array2D<T>>> levels;
    // A side of 2048 gives 11 levels, 1024 down to 1; halving 1 gives 0 and ends the loop. All are
    // allocated here to keep allocation out of the timed loop.
    for (int s = side / 2; s >= 1; s /= 2) {
        levels.push_back(std::make_unique<Array2D<T>>());
        levels.back()->setSize(s, s);
        levels.back()->allocMem();
    }
    ThreadManager* manager = createThreadManager();
    int64_t bytes = 0;
    for (auto _ : state) {
        Array2D<T>* source = &base;
        for (auto& level : levels) {
            BuildPlaneMT<T> job;
            // The run below also gets `threads` as its item count, so there is one item for each
            // part.
            job.parts = threads;
            job.exact = 1;
            job.converter = &tc;
            job.destination = level.get();
            job.source = source;
            MultiThreadedFor::run(&job, manager, threads, threads, nullptr, 0);
            // Counts the pixels read, not those written: a side of 2048 adds 2048 x 2048 down to 2
            // x 2, which is 5592404 pixels an iteration.
            bytes += int64_t(source->width()) * source->height() * int64_t(sizeof(T));
            // The level just written feeds the next one, so the levels must be built in order,
            // each finished before the next starts.
            source = level.get();
        }
    }
    deleteThreadManager(manager);
    state.SetBytesProcessed(bytes);
}

void BM_KovaChainRGB32(benchmark::State& s) {
    BM_KovaChain<RGB32Bmp>(s, false);
}
void BM_KovaChainRGB32SRGB(benchmark::State& s) {
    BM_KovaChain<RGB32Bmp>(s, true);
}
void BM_KovaChainAColor(benchmark::State& s) {
    BM_KovaChain<AColorBmp>(s, false);
}

void BM_OIIOBoxChain(benchmark::State& state, OIIO::TypeDesc type) {
    const int side = int(state.range(0)), threads = int(state.range(1));
    OIIO::ImageBuf base(OIIO::ImageSpec(side, side, 4, type));
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
            const float c[4] = {float(x & 255) / 255.0f, float(y & 255) / 255.0f,
                                float((x ^ y) & 255) / 255.0f, 1.0f};
            base.setpixel(x, y, c);
        }
    }
    std::vector<OIIO::ImageBuf> levels;
    for (int s = side / 2; s >= 1; s /= 2) {
        levels.emplace_back(OIIO::ImageSpec(s, s, 4, type));
    }
    int64_t bytes = 0;
    for (auto _ : state) {
        const OIIO::ImageBuf* source = &base;
        for (auto& level : levels) {
            // The empty region means the whole of the destination, whose size was fixed when it
            // was allocated.
            OIIO::ImageBufAlgo::resize(level, *source, "box", 1.0f, {}, threads);
            bytes += int64_t(source->spec().image_bytes());
            source = &level;
        }
    }
    state.SetBytesProcessed(bytes);
}

void BM_OIIOBoxChainUInt8(benchmark::State& s) {
    BM_OIIOBoxChain(s, OIIO::TypeDesc::UINT8);
}
void BM_OIIOBoxChainFloat(benchmark::State& s) {
    BM_OIIOBoxChain(s, OIIO::TypeDesc::FLOAT);
}

// Takes no arguments: the side is fixed, and no thread count is passed on. Each iteration writes
// the same path again, and the file is removed after the last.
void BM_OIIOMakeTexture4096(benchmark::State& state) {
    OIIO::ImageBuf base(OIIO::ImageSpec(4096, 4096, 4, OIIO::TypeDesc::UINT8));
    OIIO::ImageBufAlgo::fill(base, {0.2f, 0.4f, 0.6f, 1.0f});
    OIIO::ImageSpec config;
    config.attribute("maketx:filtername", "box");
    config.tile_width = config.tile_height = 64;
    const std::string out = "/tmp/kova_bench_make_texture.tx";
    for (auto _ : state) {
        OIIO::ImageBufAlgo::make_texture(OIIO::ImageBufAlgo::MakeTxTexture, base, out, config);
    }
    std::remove(out.c_str());
}

void chainArgs(benchmark::internal::Benchmark* b) {
    for (int side : {2048, 4096}) {
        for (int threads : {1, 2, allThreads()}) {
            b->Args({side, threads});
        }
    }
    // Wall time is measured because work done on other threads would be missing from the calling
    // thread's CPU time.
    b->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_KovaChainRGB32)->Apply(chainArgs);
BENCHMARK(BM_OIIOBoxChainUInt8)->Apply(chainArgs);
BENCHMARK(BM_KovaChainRGB32SRGB)->Apply(chainArgs);
BENCHMARK(BM_KovaChainAColor)->Apply(chainArgs);
BENCHMARK(BM_OIIOBoxChainFloat)->Apply(chainArgs);
BENCHMARK(BM_OIIOMakeTexture4096)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

} // namespace
