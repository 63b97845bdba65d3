// In-memory lookups on a 2048 x 2048 RGB32Bmp buffer with every level built, beside
// OpenImageIO's TextureSystem on the same image written as a tiled, mip-mapped file with
// make_texture (uint8, 64 x 64 tiles, periodic wrap), warm, with a texture handle and
// per-thread info. The lookups allocate nothing: the allocations counter stays 0.
#include "platform/kova/texcache/tile_cache.h"
#include "platform/kova/valloc_testing.h"
#include "texture/buffers/bitmap_buffer_factory.h"
#include "texture/buffers/mip_map_buffer.h"

#include <OpenImageIO/imagebuf.h>
#include <OpenImageIO/imagebufalgo.h>
#include <OpenImageIO/imagecache.h>
#include <OpenImageIO/texture.h>
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

using namespace KUtils;

namespace {

constexpr int kSide = 2048;
constexpr int kPoints = 4096;

uint32_t texelAt(int x, int y) {
    const uint32_t h = uint32_t(x) * 2654435761u ^ uint32_t(y) * 40503u;
    return 0xff000000u | (h & 0x00ffffffu);
}

struct Scene {
    Scene() : buffer(nullptr, nullptr) {
        buffer.setSize(kSide, kSide);
        OIIO::ImageBuf image(OIIO::ImageSpec(kSide, kSide, 4, OIIO::TypeDesc::UINT8));
        std::vector<uint8_t> row(kSide * 4);
        for (int y = 0; y < kSide; ++y) {
            for (int x = 0; x < kSide; ++x) {
                const uint32_t p = texelAt(x, y);
                buffer.level0Image->setPixel(unsigned(x), unsigned(y), p);
                row[size_t(4 * x)] = uint8_t(p >> 16);
                row[size_t(4 * x + 1)] = uint8_t(p >> 8);
                row[size_t(4 * x + 2)] = uint8_t(p);
                row[size_t(4 * x + 3)] = uint8_t(p >> 24);
            }
            image.set_pixels(OIIO::ROI(0, kSide, y, y + 1), OIIO::TypeDesc::UINT8, row.data());
        }
        buffer.buildMipmaps(1);
        buffer.ensureLevel(buffer.getNumLevels() - 1);
        OIIO::ImageSpec config;
        config.tile_width = config.tile_height = 64;
        config.attribute("wrapmodes", "periodic,periodic");
        config.attribute("maketx:filtername", "box");
        OIIO::ImageBufAlgo::make_texture(OIIO::ImageBufAlgo::MakeTxTexture, image, path, config);
        ts = OIIO::TextureSystem::create(false);
        ts->attribute("max_memory_MB", 1024.0f);
        ts->attribute("unassociatedalpha", 1);
        std::mt19937 rng(11);
        std::uniform_real_distribution<float> coord(0.0f, 1.0f), width(0.0f, 12.0f);
        for (int i = 0; i < kPoints; ++i) {
            points.push_back({coord(rng), coord(rng)});
            const float f = std::exp2(-width(rng));
            footprints.push_back({f, f * (0.8f + 0.4f * coord(rng))});
        }
    }
    ~Scene() {
        OIIO::TextureSystem::destroy(ts);
        std::remove(path.c_str());
    }
    MipMapBmpBuf<RGB32Bmp> buffer;
    OIIO::TextureSystem* ts = nullptr;
    const std::string path = "/tmp/kova_bench_lookup.tx";
    std::vector<TexUV> points, footprints;
};

Scene& scene() {
    static Scene s;
    return s;
}

void countAllocations(benchmark::State& state, int64_t before) {
    if (state.thread_index() == 0) {
        state.counters["allocations"] = double(vallocTesting::figures().totalAllocations - before);
    }
}

void BM_KovaTrilinear(benchmark::State& state) {
    Scene& s = scene();
    s.buffer.setInterpolation(int(state.range(0)));
    const int64_t before = vallocTesting::figures().totalAllocations;
    int i = state.thread_index() * 997;
    for (auto _ : state) {
        const int k = i++ % kPoints;
        benchmark::DoNotOptimize(
            s.buffer.lookupTrilinear(s.points[size_t(k)], s.footprints[size_t(k)], 1));
    }
    countAllocations(state, before);
    state.SetItemsProcessed(state.iterations());
}

void BM_KovaAtLevel0(benchmark::State& state) {
    Scene& s = scene();
    s.buffer.setInterpolation(int(state.range(0)));
    const int64_t before = vallocTesting::figures().totalAllocations;
    int i = state.thread_index() * 997;
    for (auto _ : state) {
        benchmark::DoNotOptimize(s.buffer.lookupAtLevel(s.points[size_t(i++ % kPoints)], 0, 1));
    }
    countAllocations(state, before);
    state.SetItemsProcessed(state.iterations());
}

void BM_OIIOTrilinear(benchmark::State& state) {
    Scene& s = scene();
    OIIO::TextureOpt opt;
    opt.mipmode = OIIO::TextureOpt::MipModeTrilinear;
    opt.interpmode =
        state.range(0) ? OIIO::TextureOpt::InterpBicubic : OIIO::TextureOpt::InterpBilinear;
    opt.swrap = opt.twrap = OIIO::TextureOpt::WrapPeriodic;
    OIIO::TextureSystem::Perthread* info = s.ts->get_perthread_info();
    OIIO::TextureSystem::TextureHandle* handle =
        s.ts->get_texture_handle(OIIO::ustring(s.path), info);
    int i = state.thread_index() * 997;
    float warm[4];
    for (int k = 0; k < kPoints; ++k) { // every tile the points reach, once
        s.ts->texture(handle, info, opt, s.points[size_t(k)].u, 1 - s.points[size_t(k)].v,
                      s.footprints[size_t(k)].u, 0, 0, s.footprints[size_t(k)].v, 4, warm);
    }
    for (auto _ : state) {
        const int k = i++ % kPoints;
        float out[4];
        s.ts->texture(handle, info, opt, s.points[size_t(k)].u, 1 - s.points[size_t(k)].v,
                      s.footprints[size_t(k)].u, 0, 0, s.footprints[size_t(k)].v, 4, out);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_OIIOAtLevel0(benchmark::State& state) {
    Scene& s = scene();
    OIIO::TextureOpt opt;
    opt.mipmode = OIIO::TextureOpt::MipModeNoMIP;
    opt.interpmode =
        state.range(0) ? OIIO::TextureOpt::InterpBicubic : OIIO::TextureOpt::InterpBilinear;
    opt.swrap = opt.twrap = OIIO::TextureOpt::WrapPeriodic;
    OIIO::TextureSystem::Perthread* info = s.ts->get_perthread_info();
    OIIO::TextureSystem::TextureHandle* handle =
        s.ts->get_texture_handle(OIIO::ustring(s.path), info);
    int i = state.thread_index() * 997;
    float warm[4];
    for (int k = 0; k < kPoints; ++k) {
        s.ts->texture(handle, info, opt, s.points[size_t(k)].u, 1 - s.points[size_t(k)].v, 0, 0, 0,
                      0, 4, warm);
    }
    for (auto _ : state) {
        const int k = i++ % kPoints;
        float out[4];
        s.ts->texture(handle, info, opt, s.points[size_t(k)].u, 1 - s.points[size_t(k)].v, 0, 0, 0,
                      0, 4, out);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
}

// Derivatives of an axis ratio (1, 4 or 16) at 45 degrees, minor axis about 2 texels.
// Ratio 0: zero derivatives (the 13-texel EWA at level 0).
void derivativesOf(int ratio, int i, KUtils::TexUV* dx, KUtils::TexUV* dy) {
    if (ratio == 0) {
        *dx = *dy = {0.0f, 0.0f};
        return;
    }
    const float minor = 2.0f / kSide, major = minor * float(ratio);
    const float a = 0.785398f + 0.1f * float(i % 7);
    *dx = {std::cos(a) * major, std::sin(a) * major};
    *dy = {-std::sin(a) * minor, std::cos(a) * minor};
}

// Args: filter kind (0 box, 1 EWA, 2 probes, 3 ellipse axis), axis ratio.
void BM_KovaFiltered(benchmark::State& state) {
    Scene& s = scene();
    if (state.thread_index() == 0) {
        s.buffer.setInterpolation(0);
        s.buffer.setFilterKind(int(state.range(0)));
    }
    const int ratio = int(state.range(1));
    int i = state.thread_index() * 997;
    for (auto _ : state) {
        const int k = i++ % kPoints;
        KUtils::TexUV dx, dy;
        derivativesOf(ratio, k, &dx, &dy);
        benchmark::DoNotOptimize(s.buffer.filteredLookup(s.points[size_t(k)], dx, dy, 1));
    }
    state.SetItemsProcessed(state.iterations());
}

// Args: 1 anisotropic (MipModeAniso, anisotropic 16) or 0 trilinear, axis ratio.
void BM_OIIOFiltered(benchmark::State& state) {
    Scene& s = scene();
    OIIO::TextureOpt opt;
    opt.mipmode =
        state.range(0) ? OIIO::TextureOpt::MipModeAniso : OIIO::TextureOpt::MipModeTrilinear;
    opt.anisotropic = 16;
    opt.interpmode = OIIO::TextureOpt::InterpBilinear;
    opt.swrap = opt.twrap = OIIO::TextureOpt::WrapPeriodic;
    const int ratio = int(state.range(1));
    OIIO::TextureSystem::Perthread* info = s.ts->get_perthread_info();
    OIIO::TextureSystem::TextureHandle* handle =
        s.ts->get_texture_handle(OIIO::ustring(s.path), info);
    int i = state.thread_index() * 997;
    for (auto _ : state) {
        const int k = i++ % kPoints;
        KUtils::TexUV dx, dy;
        derivativesOf(ratio, k, &dx, &dy);
        float out[4];
        s.ts->texture(handle, info, opt, s.points[size_t(k)].u, 1 - s.points[size_t(k)].v, dx.u,
                      -dx.v, dy.u, -dy.v, 4, out);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
}

void filterArgs(benchmark::internal::Benchmark* b, std::initializer_list<int> kinds) {
    for (int kind : kinds) {
        for (int ratio : {0, 1, 4, 16}) {
            b->Args({kind, ratio});
        }
    }
    b->Threads(1)->ThreadPerCpu()->UseRealTime();
}

// The same tiled file through the file-backed buffer and the stand-in tile cache, every level-0
// tile resident and stamps kept, beside the in-memory buffer and OpenImageIO's ImageCache.
struct TiledScene {
    TiledScene() : cache(uint64_t(1) << 32) {
        Scene& s = scene();
        cache.setKeepStamps(true);
        BitmapBufferParams params;
        params.tileCache = &cache;
        buffer.reset(
            dynamic_cast<MipMapBuffer<RGB32Bmp, 1>*>(createBitmapBuffer(s.path.c_str(), params)));
        if (!buffer || buffer->load(s.path.c_str(), nullptr, nullptr, nullptr, 0).isError()) {
            std::fprintf(stderr, "the tiled file did not load\n");
            std::abort();
        }
        buffer->buildMipmaps(1);
        float out[16];
        for (int y = 0; y < kSide; y += 64) {
            for (int x = 0; x < kSide; x += 64) {
                const int cols[2] = {x, x + 1}, rows[2] = {y, y + 1};
                buffer->getTiledTexelBlock2x2(cols, rows, 0, -1, out);
            }
        }
        ic = OIIO::ImageCache::create(false);
        ic->attribute("max_memory_MB", 1024.0f);
        file = OIIO::ustring(s.path);
        std::mt19937 rng(5);
        std::uniform_int_distribution<int> coord(0, kSide - 2);
        for (int i = 0; i < kPoints; ++i) {
            xy.push_back({coord(rng), coord(rng)});
        }
    }
    ~TiledScene() {
        buffer.reset();
        OIIO::ImageCache::destroy(ic);
    }
    TileCache cache;
    std::unique_ptr<MipMapBuffer<RGB32Bmp, 1>> buffer;
    OIIO::ImageCache* ic = nullptr;
    OIIO::ustring file;
    std::vector<std::pair<int, int>> xy;
};

TiledScene& tiledScene() {
    static TiledScene s;
    return s;
}

void BM_KovaTiledFetch2x2(benchmark::State& state) {
    TiledScene& s = tiledScene();
    const int64_t before = vallocTesting::figures().totalAllocations;
    const int64_t acquires = s.cache.counters().acquires;
    int i = state.thread_index() * 997;
    float out[16];
    for (auto _ : state) {
        const auto [x, y] = s.xy[size_t(i++ % kPoints)];
        const int cols[2] = {x, x + 1}, rows[2] = {y, y + 1};
        s.buffer->getTiledTexelBlock2x2(cols, rows, 0, state.thread_index(), out);
        benchmark::DoNotOptimize(out);
    }
    countAllocations(state, before);
    if (state.thread_index() == 0) {
        state.counters["acquires"] = double(s.cache.counters().acquires - acquires);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_KovaMemoryFetch2x2(benchmark::State& state) {
    Scene& m = scene();
    TiledScene& s = tiledScene();
    const int64_t before = vallocTesting::figures().totalAllocations;
    int i = state.thread_index() * 997;
    float out[16];
    for (auto _ : state) {
        const auto [x, y] = s.xy[size_t(i++ % kPoints)];
        m.buffer.getTexelBlock2x2(x, y, 1, 1, 0, -1, out);
        benchmark::DoNotOptimize(out);
    }
    countAllocations(state, before);
    state.SetItemsProcessed(state.iterations());
}

void BM_OIIOGetPixels2x2(benchmark::State& state) {
    TiledScene& s = tiledScene();
    OIIO::ImageCache::Perthread* info = s.ic->get_perthread_info();
    OIIO::ImageCache::ImageHandle* handle = s.ic->get_image_handle(s.file, info);
    int i = state.thread_index() * 997;
    float out[16];
    for (auto _ : state) {
        const auto [x, y] = s.xy[size_t(i++ % kPoints)];
        s.ic->get_pixels(handle, info, 0, 0, x, x + 2, y, y + 2, 0, 1, OIIO::TypeDesc::FLOAT, out);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_KovaTiledFetch2x2)->Threads(1)->ThreadPerCpu()->UseRealTime();
BENCHMARK(BM_KovaMemoryFetch2x2)->Threads(1)->ThreadPerCpu()->UseRealTime();
BENCHMARK(BM_OIIOGetPixels2x2)->Threads(1)->ThreadPerCpu()->UseRealTime();

BENCHMARK(BM_KovaFiltered)->Apply([](auto* b) { filterArgs(b, {1, 2, 0, 3}); });
BENCHMARK(BM_OIIOFiltered)->Apply([](auto* b) { filterArgs(b, {1, 0}); });

// Arg 0 bilinear, 1 bicubic.
BENCHMARK(BM_KovaTrilinear)->Arg(0)->Arg(1)->Threads(1)->ThreadPerCpu()->UseRealTime();
BENCHMARK(BM_OIIOTrilinear)->Arg(0)->Arg(1)->Threads(1)->ThreadPerCpu()->UseRealTime();
BENCHMARK(BM_KovaAtLevel0)->Arg(0)->Arg(1)->Threads(1)->ThreadPerCpu()->UseRealTime();
BENCHMARK(BM_OIIOAtLevel0)->Arg(0)->Arg(1)->Threads(1)->ThreadPerCpu()->UseRealTime();

} // namespace
