// In-memory lookups on a 2048 x 2048 RGB32Bmp buffer with every level built, beside
// OpenImageIO's TextureSystem on the same image written as a tiled, mip-mapped file with
// make_texture (uint8, 64 x 64 tiles, periodic wrap), warm, with a texture handle and
// per-thread info. The lookups allocate nothing: the allocations counter stays 0.
// Then trilinear and EWA lookups on a 4096 x 4096 tiled file through the file-backed buffer and
// the stand-in tile cache, beside TextureSystem reading the same file with the same budget.
#include "platform/kova/texcache/tile_cache.h"
#include "platform/kova/valloc_testing.h"
#include "texture/buffers/bitmap_buffer_factory.h"
#include "texture/buffers/mip_map_buffer.h"

#include <OpenImageIO/imagebuf.h>
#include <OpenImageIO/imagebufalgo.h>
#include <OpenImageIO/imagecache.h>
#include <OpenImageIO/texture.h>
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <barrier>
#include <cmath>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace KUtils;

namespace {

// Compares texture lookups through the buffers with the library's lookups on the same texels.
// Scene, TiledScene and BigFile each build a texture or its readers and a fixed list of lookup
// points, once, on first use through a function-local static; the benchmarks then walk those lists
// by index. The first groups run on the benchmark library's own threads, while the file benchmarks
// run theirs through Team, in rounds, so that the tile cache can be collected while no lookup is
// running. Interpolation and filter kind are state of the shared Scene buffer, so they have to be
// set before a loop starts.
constexpr int kSide = 2048;
constexpr int kPoints = 4096;

uint32_t texelAt(int x, int y) {
    // The products wrap modulo 2^32, the low 24 bits become the colour and the top byte is forced
    // to 255. For x = 1, y = 0 the hash is 0x9e3779b1, so the texel is 0xff3779b1.
    const uint32_t h = uint32_t(x) * 2654435761u ^ uint32_t(y) * 40503u;
    return 0xff000000u | (h & 0x00ffffffu);
}

// Owns the in-memory buffer, the texture file made from the same texels and the texture system
// that reads it. The constructor fills buffer and image in one pass, so the two sides cannot drift
// apart.
struct Scene {
    Scene() : buffer(nullptr, nullptr) {
        buffer.setSize(kSide, kSide);
        OIIO::ImageBuf image(OIIO::ImageSpec(kSide, kSide, 4, OIIO::TypeDesc::UINT8));
        std::vector<uint8_t> row(kSide * 4);
        for (int y = 0; y < kSide; ++y) {
            for (int x = 0; x < kSide; ++x) {
                const uint32_t p = texelAt(x, y);
                buffer.level0Image->setPixel(unsigned(x), unsigned(y), p);
                // The packed texel has alpha in the top byte, then red, green and blue, while the
                // image wants RGBA order: 0xff3779b1 becomes 0x37, 0x79, 0xb1, 0xff.
                row[size_t(4 * x)] = uint8_t(p >> 16);
                row[size_t(4 * x + 1)] = uint8_t(p >> 8);
                row[size_t(4 * x + 2)] = uint8_t(p);
                row[size_t(4 * x + 3)] = uint8_t(p >> 24);
            }
            image.set_pixels(OIIO::ROI(0, kSide, y, y + 1), OIIO::TypeDesc::UINT8, row.data());
        }
        buffer.buildMipmaps(1);
        // Asks for the last level now, so that building levels does not fall into a timed loop or
        // its allocations counter.
        buffer.ensureLevel(buffer.getNumLevels() - 1);
        OIIO::ImageSpec config;
        config.tile_width = config.tile_height = 64;
        // Has to agree with the WrapPeriodic set in the lookup options below.
        config.attribute("wrapmodes", "periodic,periodic");
        config.attribute("maketx:filtername", "box");
        OIIO::ImageBufAlgo::make_texture(OIIO::ImageBufAlgo::MakeTxTexture, image, path, config);
        // Passing false makes a private texture system, so the attributes set here touch no other
        // user of the library, and the destructor has to destroy it.
        ts = OIIO::TextureSystem::create(false);
        // Far more than the texture needs: level 0 is 2048 * 2048 * 4 bytes = 16 MiB, and the
        // smaller levels add about a third. Tiles that were read once therefore stay in memory.
        ts->attribute("max_memory_MB", 1024.0f);
        ts->attribute("unassociatedalpha", 1);
        // A fixed seed, so each run draws the same points. Braced lists evaluate from left to
        // right, which also fixes the order of the draws.
        std::mt19937 rng(11);
        std::uniform_real_distribution<float> coord(0.0f, 1.0f), width(0.0f, 12.0f);
        for (int i = 0; i < kPoints; ++i) {
            points.push_back({coord(rng), coord(rng)});
            // Footprints are spread evenly over the powers of two: a width of 3 gives 2^-3 = 0.125
            // of the texture, or 256 texels. The range 0 to 12 covers 2048 texels down to half a
            // texel. The second axis is 0.8 to 1.2 times the first, so the footprint stays nearly
            // square.
            const float f = std::exp2(-width(rng));
            footprints.push_back({f, f * (0.8f + 0.4f * coord(rng))});
        }
    }
    ~Scene() {
        // The texture system goes before the file it reads is removed.
        OIIO::TextureSystem::destroy(ts);
        std::remove(path.c_str());
    }
    MipMapBmpBuf<RGB32Bmp> buffer;
    OIIO::TextureSystem* ts = nullptr;
    const std::string path = "/tmp/kova_bench_lookup.tx";
    // Parallel lists: footprints[k] belongs to points[k], and both have kPoints entries.
    std::vector<TexUV> points, footprints;
};

Scene& scene() {
    // The language lets one thread run the constructor while others that arrive wait, so benchmark
    // threads may call this at the same time.
    static Scene s;
    return s;
}

void countAllocations(benchmark::State& state, int64_t before) {
    // The benchmark library adds up the counters of its threads, so one thread alone reports the
    // figure; otherwise it would be counted once per thread.
    if (state.thread_index() == 0) {
        state.counters["allocations"] = double(vallocTesting::figures().totalAllocations - before);
    }
}

void BM_KovaTrilinear(benchmark::State& state) {
    Scene& s = scene();
    // The buffer is shared by the benchmark threads. They all set the same value, and the timed
    // loop does not start until each of them has reached it.
    s.buffer.setInterpolation(int(state.range(0)));
    const int64_t before = vallocTesting::figures().totalAllocations;
    // Spreads the threads over the list so that they do not walk the same points in step: thread 1
    // starts at 997, thread 5 at 4985 % 4096 = 889.
    int i = state.thread_index() * 997;
    for (auto _ : state) {
        const int k = i++ % kPoints;
        benchmark::DoNotOptimize(
            s.buffer.lookupTrilinear(s.points[size_t(k)], s.footprints[size_t(k)], 1));
    }
    countAllocations(state, before);
    state.SetItemsProcessed(state.iterations());
}

// Bypasses level selection: the level is passed as 0 and the footprints are not used, which leaves
// the cost of the interpolation at one level.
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
    // Asked for inside the benchmark function, because per-thread info has to be used by the
    // thread that fetched it.
    OIIO::TextureSystem::Perthread* info = s.ts->get_perthread_info();
    OIIO::TextureSystem::TextureHandle* handle =
        s.ts->get_texture_handle(OIIO::ustring(s.path), info);
    int i = state.thread_index() * 997;
    float warm[4];
    for (int k = 0; k < kPoints; ++k) { // every tile the points reach, once
        // The v axis of the buffer runs against the library's t axis, hence 1 - v; without it the
        // two sides would read different texels. The footprint is passed as ds/dx and dt/dy with
        // zero cross terms, and since it stands for a width, its sign needs no flip.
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
    // No mip-mapping together with zero derivatives keeps the lookup at the full-resolution level,
    // as lookupAtLevel(..., 0, ...) does on the other side.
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
    // Zero is a case of its own and not a ratio: taken through the formula below it would shrink
    // just the major axis and leave the minor one at its size.
    if (ratio == 0) {
        *dx = *dy = {0.0f, 0.0f};
        return;
    }
    // The minor axis is 2 / 2048 of the texture, so two texels; ratio 16 makes the major axis 32
    // texels long.
    const float minor = 2.0f / kSide, major = minor * float(ratio);
    // Starts at 45 degrees and turns by 0.1 radian with the point index, over seven angles up to
    // about 79 degrees. The two vectors set below stay perpendicular at each angle, so their
    // lengths are the axes of the ellipse.
    const float a = 0.785398f + 0.1f * float(i % 7);
    *dx = {std::cos(a) * major, std::sin(a) * major};
    *dy = {-std::sin(a) * minor, std::cos(a) * minor};
}

// Args: filter kind (0 box, 1 EWA, 2 probes, 3 ellipse axis), axis ratio.
void kovaFilteredLookup(Scene& s, int ratio, int k) {
    // The index k picks both the point and the angle, so the Kova and OpenImageIO sides see the
    // same ellipse at the same place.
    KUtils::TexUV dx, dy;
    derivativesOf(ratio, k, &dx, &dy);
    benchmark::DoNotOptimize(s.buffer.filteredLookup(s.points[size_t(k)], dx, dy, 1));
}

// Before the threads start: the filter kind set, and one pass over the points made so that
// neither side's first timed lookups pay for filling caches.
void setUpKovaFiltered(const benchmark::State& state) {
    Scene& s = scene();
    // Interpolation is reset because the trilinear and level-0 benchmarks change it on this same
    // buffer.
    s.buffer.setInterpolation(0);
    s.buffer.setFilterKind(int(state.range(0)));
    for (int k = 0; k < kPoints; ++k) {
        kovaFilteredLookup(s, int(state.range(1)), k);
    }
}

// Sets neither filter kind nor interpolation itself: it depends on setUpKovaFiltered(), registered
// with it below, having run before the threads start.
void BM_KovaFiltered(benchmark::State& state) {
    Scene& s = scene();
    const int ratio = int(state.range(1));
    int i = state.thread_index() * 997;
    for (auto _ : state) {
        kovaFilteredLookup(s, ratio, i++ % kPoints);
    }
    state.SetItemsProcessed(state.iterations());
}

// Args: 1 anisotropic (MipModeAniso, anisotropic 16) or 0 trilinear, axis ratio.
OIIO::TextureOpt oiioFilterOptions(const benchmark::State& state) {
    OIIO::TextureOpt opt;
    opt.mipmode =
        state.range(0) ? OIIO::TextureOpt::MipModeAniso : OIIO::TextureOpt::MipModeTrilinear;
    // Equal to the largest axis ratio in filterArgs(), so the limit does not cut the longest
    // ellipse short. It has no bearing on the trilinear mode.
    opt.anisotropic = 16;
    opt.interpmode = OIIO::TextureOpt::InterpBilinear;
    opt.swrap = opt.twrap = OIIO::TextureOpt::WrapPeriodic;
    return opt;
}

void oiioFilteredLookup(Scene& s, OIIO::TextureSystem::TextureHandle* handle,
                        OIIO::TextureSystem::Perthread* info, OIIO::TextureOpt& opt, int ratio,
                        int k) {
    KUtils::TexUV dx, dy;
    derivativesOf(ratio, k, &dx, &dy);
    float out[4];
    // Flipping v also turns the sign of its derivatives, so dx.v and dy.v are negated. Without
    // that, a slanted ellipse would be mirrored and cover other texels than on the buffer's side.
    s.ts->texture(handle, info, opt, s.points[size_t(k)].u, 1 - s.points[size_t(k)].v, dx.u, -dx.v,
                  dy.u, -dy.v, 4, out);
    benchmark::DoNotOptimize(out);
}

// Fills the shared tile cache from the thread that runs the set-up. The info and handle fetched
// here are not passed on; each benchmark thread gets its own.
void setUpOIIOFiltered(const benchmark::State& state) {
    Scene& s = scene();
    OIIO::TextureOpt opt = oiioFilterOptions(state);
    OIIO::TextureSystem::Perthread* info = s.ts->get_perthread_info();
    OIIO::TextureSystem::TextureHandle* handle =
        s.ts->get_texture_handle(OIIO::ustring(s.path), info);
    for (int k = 0; k < kPoints; ++k) {
        oiioFilteredLookup(s, handle, info, opt, int(state.range(1)), k);
    }
}

void BM_OIIOFiltered(benchmark::State& state) {
    Scene& s = scene();
    OIIO::TextureOpt opt = oiioFilterOptions(state);
    const int ratio = int(state.range(1));
    OIIO::TextureSystem::Perthread* info = s.ts->get_perthread_info();
    OIIO::TextureSystem::TextureHandle* handle =
        s.ts->get_texture_handle(OIIO::ustring(s.path), info);
    int i = state.thread_index() * 997;
    for (auto _ : state) {
        oiioFilteredLookup(s, handle, info, opt, ratio, i++ % kPoints);
    }
    state.SetItemsProcessed(state.iterations());
}

// Registers each kind with each ratio, so four kinds make 16 cases, and runs each case with one
// thread and with one thread per CPU. The order in Args, kind and then ratio, is what range(0) and
// range(1) read.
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
    // The cache gets 4 GiB, far above the size of this texture, so the tiles loaded below are not
    // pushed out again.
    TiledScene() : cache(uint64_t(1) << 32) {
        // Calling scene() first makes sure the file exists. It also completes that static before
        // this one, so at exit this scene is destroyed first, while the file is still there.
        Scene& s = scene();
        cache.setKeepStamps(true);
        BitmapBufferParams params;
        params.tileCache = &cache;
        // The cast gives null if the factory made a buffer of another kind, and the null test then
        // comes ahead of the call to load().
        buffer.reset(
            dynamic_cast<MipMapBuffer<RGB32Bmp, 1>*>(createBitmapBuffer(s.path.c_str(), params)));
        if (!buffer || buffer->load(s.path.c_str(), nullptr, nullptr, nullptr, 0).isError()) {
            std::fprintf(stderr, "the tiled file did not load\n");
            std::abort();
        }
        buffer->buildMipmaps(1);
        float out[16];
        // One fetch per 64 x 64 tile: 2048 / 64 = 32 steps each way, 1024 tiles in all. The 2 x 2
        // block sits in the tile's first corner and so touches no neighbour.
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
        // Both ends are included, so the largest coordinate is 2046 and its neighbour x + 1 = 2047
        // is still inside the image; the fetches need no wrapping.
        std::uniform_int_distribution<int> coord(0, kSide - 2);
        for (int i = 0; i < kPoints; ++i) {
            xy.push_back({coord(rng), coord(rng)});
        }
    }
    ~TiledScene() {
        // The buffer works with a pointer to the cache, so it is released first. The member order,
        // cache ahead of buffer, gives the same guarantee.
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
    // Read before the loop, so that the fetches made while building the scene are left out of the
    // figure.
    const int64_t acquires = s.cache.counters().acquires;
    int i = state.thread_index() * 997;
    float out[16];
    for (auto _ : state) {
        const auto [x, y] = s.xy[size_t(i++ % kPoints)];
        // Columns and rows are given as lists, and a block may cross tiles: x = 63 asks for
        // columns 63 and 64, which lie in two tiles, and a corner in both directions touches four.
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
    // Needed for its list of positions alone: the in-memory and tiled fetches then read the same
    // blocks in the same order.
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
        // The ends of the pixel ranges are exclusive, so x to x + 2 is two columns; with two rows
        // and four channels that fills the 16 floats of out.
        s.ic->get_pixels(handle, info, 0, 0, x, x + 2, y, y + 2, 0, 1, OIIO::TypeDesc::FLOAT, out);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_KovaTiledFetch2x2)->Threads(1)->ThreadPerCpu()->UseRealTime();
BENCHMARK(BM_KovaMemoryFetch2x2)->Threads(1)->ThreadPerCpu()->UseRealTime();
BENCHMARK(BM_OIIOGetPixels2x2)->Threads(1)->ThreadPerCpu()->UseRealTime();

// The set-up runs on one thread ahead of each run, which is where the filter kind from the first
// argument reaches the shared buffer.
BENCHMARK(BM_KovaFiltered)->Apply([](auto* b) {
                              filterArgs(b, {1, 2, 0, 3});
                          }) -> Setup(setUpKovaFiltered);
// Two modes against four kinds above; the ratios are the same, so lines with equal ratio can be
// set side by side.
BENCHMARK(BM_OIIOFiltered)->Apply([](auto* b) {
                              filterArgs(b, {1, 0});
                          }) -> Setup(setUpOIIOFiltered);

// Arg 0 bilinear, 1 bicubic.
BENCHMARK(BM_KovaTrilinear)->Arg(0)->Arg(1)->Threads(1)->ThreadPerCpu()->UseRealTime();
BENCHMARK(BM_OIIOTrilinear)->Arg(0)->Arg(1)->Threads(1)->ThreadPerCpu()->UseRealTime();
BENCHMARK(BM_KovaAtLevel0)->Arg(0)->Arg(1)->Threads(1)->ThreadPerCpu()->UseRealTime();
BENCHMARK(BM_OIIOAtLevel0)->Arg(0)->Arg(1)->Threads(1)->ThreadPerCpu()->UseRealTime();

// A 4096 x 4096 uint8 texture written with make_texture (64 x 64 tiles, periodic), and the
// points of the file benchmarks: uniform over the texture, footprints of 1 to 4096 texels.
constexpr int kBigSide = 4096;
// 32768 divides evenly by the thread counts 1, 2, 4 and 8, so each thread gets an equal stretch of
// the list.
constexpr int kBigPoints = 1 << 15;

// Writes the larger texture file and the lookup lists for it. It holds no reader: each file
// benchmark makes its own cache or texture system, so one case does not leave tiles for the next.
struct BigFile {
    BigFile() {
        OIIO::ImageBuf image(OIIO::ImageSpec(kBigSide, kBigSide, 4, OIIO::TypeDesc::UINT8));
        std::vector<uint8_t> row(size_t(kBigSide) * 4);
        for (int y = 0; y < kBigSide; ++y) {
            for (int x = 0; x < kBigSide; ++x) {
                const uint32_t p = texelAt(x, y);
                row[size_t(4 * x)] = uint8_t(p >> 16);
                row[size_t(4 * x + 1)] = uint8_t(p >> 8);
                row[size_t(4 * x + 2)] = uint8_t(p);
                row[size_t(4 * x + 3)] = uint8_t(p >> 24);
            }
            image.set_pixels(OIIO::ROI(0, kBigSide, y, y + 1), OIIO::TypeDesc::UINT8, row.data());
        }
        OIIO::ImageSpec config;
        config.tile_width = config.tile_height = 64;
        config.attribute("wrapmodes", "periodic,periodic");
        config.attribute("maketx:filtername", "box");
        if (!OIIO::ImageBufAlgo::make_texture(OIIO::ImageBufAlgo::MakeTxTexture, image, path,
                                              config)) {
            std::fprintf(stderr, "make_texture failed: %s\n", OIIO::geterror().c_str());
            // Stops the whole run, since the file benchmarks have nothing to read without this
            // texture.
            std::abort();
        }
        std::mt19937 rng(17);
        std::uniform_real_distribution<float> coord(0.0f, 1.0f), width(0.0f, 12.0f),
            angle(0.0f, 3.14159f);
        for (int i = 0; i < kBigPoints; ++i) {
            points.push_back({coord(rng), coord(rng)});
            const float f = std::exp2(-width(rng));
            footprints.push_back({f, f * (0.8f + 0.4f * coord(rng))});
            // An ellipse of axis ratio 4 at any angle, the major axis the footprint.
            const float a = angle(rng);
            // At angle 0 this gives dx = (f, 0) and dy = (0, f / 4). The angle runs over half a
            // turn, which covers all directions of an ellipse.
            dx.push_back({std::cos(a) * f, std::sin(a) * f});
            dy.push_back({-std::sin(a) * f * 0.25f, std::cos(a) * f * 0.25f});
        }
    }
    ~BigFile() { std::remove(path.c_str()); }
    // The process id keeps two runs at the same time from writing or removing each other's file.
    const std::string path = "/tmp/kova_bench_lookup_4096_" + std::to_string(getpid()) + ".tif";
    // Parallel lists of kBigPoints entries. The trilinear cases use footprints, the EWA and
    // anisotropic ones dx and dy.
    std::vector<TexUV> points, footprints, dx, dy;
};

BigFile& bigFile() {
    static BigFile f;
    return f;
}

// Threads that run one round of work together; the caller waits for the round to end.
class Team {
public:
    // Both barriers count n + 1, the workers and the calling thread. The workers start at once and
    // wait at the start barrier until round() or the destructor arrives there.
    Team(int n, std::function<void(int)> work)
        : m_work(std::move(work)), m_start(n + 1), m_end(n + 1) {
        for (int i = 0; i < n; ++i) {
            m_threads.emplace_back([this, i] {
                for (;;) {
                    m_start.arrive_and_wait();
                    // A stopping worker leaves without going to the end barrier, which is why the
                    // destructor waits at the start barrier alone.
                    if (m_stop) {
                        return;
                    }
                    m_work(i);
                    m_end.arrive_and_wait();
                }
            });
        }
    }
    // Must not run while a round is under way. The flag is set while the workers are still held at
    // the start barrier, so passing that barrier makes them see it.
    ~Team() {
        m_stop = true;
        m_start.arrive_and_wait();
        for (auto& t : m_threads) {
            t.join();
        }
    }
    // Returns once each worker has finished its share, so the caller may then read what they
    // wrote, or change shared state, until it starts the next round.
    void round() {
        m_start.arrive_and_wait();
        m_end.arrive_and_wait();
    }

private:
    std::function<void(int)> m_work;
    std::barrier<> m_start, m_end;
    bool m_stop = false; // written before a start barrier, read after it
    // Declared last, so the work, the barriers and the flag exist before the constructor starts a
    // thread that uses them.
    std::vector<std::thread> m_threads;
};

// Args: threads, budget (0: 256 MB, which holds the working set; 1: 1 MB), filter.
constexpr int64_t kBudgetBytes[2] = {int64_t(256) << 20, int64_t(1) << 20};
// Lookups a thread does in one round: under 1 MB most miss, and what the cache retires in a
// round stays resident until the collect after it.
constexpr int kRoundLookups[2] = {1024, 64};

// Each thread starts at its own place in the points.
struct Cursor {
    explicit Cursor(int threads) : next(size_t(threads)) {
        for (int t = 0; t < threads; ++t) {
            // With 8 threads the starts are 4096 points apart, so thread 3 begins at 12288.
            next[size_t(t)] = t * (kBigPoints / threads);
        }
    }
    std::vector<int> next;
};

void BM_KovaFileTexture(benchmark::State& state) {
    BigFile& f = bigFile();
    const int threads = int(state.range(0)), budget = int(state.range(1));
    const bool ewa = state.range(2) != 0;
    // A cache of its own for each run, so its counters and resident tiles come from this case
    // alone. It is declared ahead of the buffer that points to it and is destroyed after it.
    TileCache cache{uint64_t(kBudgetBytes[budget])};
    BitmapBufferParams params;
    params.tileCache = &cache;
    std::unique_ptr<MipMapBmpFloatBuf> buffer(createBitmapBuffer(f.path.c_str(), params));
    if (!buffer->isTiled() ||
        buffer->load(f.path.c_str(), nullptr, nullptr, nullptr, 0).isError()) {
        state.SkipWithError("the tiled file did not load");
        return;
    }
    buffer->buildMipmaps(1);
    buffer->setFilterKind(kFilterEWA);
    const int perRound = kRoundLookups[budget];
    Cursor cursor(threads);
    // The work refers to buffer, cursor and perRound, so Team is declared after them: leaving the
    // function joins the threads before those go away.
    Team team(threads, [&](int t) {
        // A local copy is advanced and written back once per round, so the threads do not keep
        // writing to neighbouring entries of the vector. The stored value goes on growing and is
        // wrapped where it is used.
        int k = cursor.next[size_t(t)];
        for (int i = 0; i < perRound; ++i, ++k) {
            const size_t p = size_t(k % kBigPoints);
            benchmark::DoNotOptimize(
                ewa ? buffer->filteredLookup(f.points[p], f.dx[p], f.dy[p], kWrapBoth)
                    : buffer->lookupTrilinear(f.points[p], f.footprints[p], kWrapBoth));
        }
        cursor.next[size_t(t)] = k;
    });
    if (budget == 0) { // warm: every point once
        // One thread needs 32768 / 1024 = 32 rounds. Eight threads need 4, in which each covers
        // its own 4096 points, so together they visit the list once. With the small budget there
        // is no point in warming, as the tiles would not stay.
        for (int done = 0; done < kBigPoints; done += threads * perRound) {
            team.round();
        }
    }
    // Collects what warming retired and then takes the counters, so the figures below start from a
    // settled cache.
    cache.collect();
    const TileCache::Counters before = cache.counters();
    for (auto _ : state) {
        team.round();
        // Done between rounds, when the workers are waiting and no lookup can be using a tile. Its
        // cost is part of the measured time.
        cache.collect();
    }
    const TileCache::Counters after = cache.counters();
    // One iteration is a whole round: 8 threads at 1024 lookups make 8192, so rates and per-lookup
    // figures have to be scaled by this.
    const double lookups = double(state.iterations()) * threads * perRound;
    state.counters["tiles_read"] = double(after.tileLoads - before.tileLoads);
    state.counters["tiles_per_lookup"] = double(after.tileLoads - before.tileLoads) / lookups;
    state.counters["tiles_read_again"] = double(after.tileLoadsAgain - before.tileLoadsAgain);
    // The amount held at the end of the run, not a difference like the counters above.
    state.counters["MB_resident"] = double(after.bytesResident) / double(1 << 20);
    state.SetItemsProcessed(state.iterations() * threads * perRound);
}

int oiioStat(OIIO::TextureSystem* ts, const char* name) {
    // Starts at 0, so an attribute the library does not know reads as 0.
    int v = 0;
    ts->getattribute(name, OIIO::TypeDesc::INT, &v);
    return v;
}

// Args: threads, budget, filter (0 MipModeTrilinear, 1 MipModeAniso).
void BM_OIIOFileTexture(benchmark::State& state) {
    BigFile& f = bigFile();
    const int threads = int(state.range(0)), budget = int(state.range(1));
    OIIO::TextureSystem* ts = OIIO::TextureSystem::create(false);
    // The attribute is in megabytes, so the byte budget is shifted by 20: 256 or 1.
    ts->attribute("max_memory_MB", float(kBudgetBytes[budget] >> 20));
    ts->attribute("unassociatedalpha", 1);
    OIIO::TextureOpt opt;
    opt.mipmode =
        state.range(2) ? OIIO::TextureOpt::MipModeAniso : OIIO::TextureOpt::MipModeTrilinear;
    opt.anisotropic = 16;
    opt.interpmode = OIIO::TextureOpt::InterpBilinear;
    opt.swrap = opt.twrap = OIIO::TextureOpt::WrapPeriodic;
    const bool aniso = state.range(2) != 0;
    const int perRound = kRoundLookups[budget];
    Cursor cursor(threads);
    // One slot per worker, sized up front, so each thread fills and reads its own entry without a
    // lock.
    std::vector<OIIO::TextureSystem::Perthread*> infos(size_t(threads), nullptr);
    std::vector<OIIO::TextureSystem::TextureHandle*> handles(size_t(threads), nullptr);
    Team team(threads, [&](int t) {
        if (!infos[size_t(t)]) { // per-thread info belongs to the thread that asks for it
            infos[size_t(t)] = ts->get_perthread_info();
            handles[size_t(t)] = ts->get_texture_handle(OIIO::ustring(f.path), infos[size_t(t)]);
        }
        int k = cursor.next[size_t(t)];
        for (int i = 0; i < perRound; ++i, ++k) {
            const size_t p = size_t(k % kBigPoints);
            const TexUV uv = f.points[p];
            float out[4];
            if (aniso) {
                ts->texture(handles[size_t(t)], infos[size_t(t)], opt, uv.u, 1 - uv.v, f.dx[p].u,
                            -f.dx[p].v, f.dy[p].u, -f.dy[p].v, 4, out);
            } else {
                ts->texture(handles[size_t(t)], infos[size_t(t)], opt, uv.u, 1 - uv.v,
                            f.footprints[p].u, 0, 0, f.footprints[p].v, 4, out);
            }
            benchmark::DoNotOptimize(out);
        }
        cursor.next[size_t(t)] = k;
    });
    if (budget == 0) {
        for (int done = 0; done < kBigPoints; done += threads * perRound) {
            team.round();
        }
    }
    // Taken after the warming rounds, so tiles_read counts just what the timed rounds had to load.
    const int tiles = oiioStat(ts, "stat:tiles_created");
    for (auto _ : state) {
        team.round();
    }
    const double lookups = double(state.iterations()) * threads * perRound;
    const int read = oiioStat(ts, "stat:tiles_created") - tiles;
    state.counters["tiles_read"] = double(read);
    state.counters["tiles_per_lookup"] = double(read) / lookups;
    float maxMemory = 0;
    // Read back from the library instead of repeated from kBudgetBytes, so the report shows the
    // limit it really works with.
    ts->getattribute("max_memory_MB", OIIO::TypeDesc::FLOAT, &maxMemory);
    state.counters["max_memory_MB"] = maxMemory;
    state.SetItemsProcessed(state.iterations() * threads * perRound);
    // The workers still exist here but are waiting at the start barrier; Team's destructor then
    // ends them without another lookup.
    OIIO::TextureSystem::destroy(ts);
}

void fileArgs(benchmark::internal::Benchmark* b) {
    for (int filter : {0, 1}) {
        for (int budget : {0, 1}) {
            for (int threads : {1, 2, 4, 8}) {
                // Two filters, two budgets and four thread counts make 16 cases for each side. The
                // order of the values is what range(0), range(1) and range(2) read.
                b->Args({threads, budget, filter});
            }
        }
    }
    // Real time, because the lookups run on Team's threads while the benchmark's own thread mostly
    // waits at the barriers.
    b->ArgNames({"threads", "budget1MB", "ewa"})->UseRealTime()->MinTime(0.2);
}

BENCHMARK(BM_KovaFileTexture)->Apply(fileArgs);
BENCHMARK(BM_OIIOFileTexture)->Apply(fileArgs);

} // namespace
