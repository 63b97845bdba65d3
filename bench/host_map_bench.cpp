// Host texture maps: EvalColor of the checker, bitmap and ocean maps through a shade context
// and the map's UV generator, from 1 and 8 threads, beside the same arithmetic written inline
// (the floor of the maps' work). The goal: each map within 1.5x of its inline floor.
#include "platform/host/bitmap_map.h"
#include "platform/host/host_shade_context.h"
#include "platform/host/texmap.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace KovaHost;

// Compares the cost of evaluating texture maps through a shade context with the same results
// computed directly. One Fixture, shared by all benchmarks and threads, holds the sample points,
// the configured maps and a float copy of the bitmap. throughContext and inlineFloor walk the same
// points and fill a context the same way through setUp; they differ only in the callable that
// turns a point into a number. Each thread has its own context and sum.
constexpr int kPoints = 4096;
// At most 256, since the gradient stores x and y as single bytes and larger values would wrap.
constexpr int kImage = 256;

struct Fixture {
    Fixture() {
        // The fixed seed gives every run the same points. The range from -3 to 3 brings in
        // negative coordinates and several repeats of the tile.
        std::mt19937 rng(5);
        std::uniform_real_distribution<float> d(-3.0f, 3.0f);
        for (int i = 0; i < kPoints; ++i) {
            uv.emplace_back(d(rng), d(rng), 0.0f);
        }
        // BM_CheckerInline repeats these red values, the size and the U scale and offset as
        // literals, so a change here must be made there too.
        checker.color1 = Color(0.1f, 0.2f, 0.3f);
        checker.color2 = Color(0.9f, 0.8f, 0.7f);
        checker.size = 0.125f;
        checker.uvGen().SetUScl(2.0f);
        checker.uvGen().SetUOffs(0.25f);
        ocean.setWaves(8, 0.5f, 10.0f, 3);
        // A 256 x 256 PPM of a gradient, read once.
        path = (std::filesystem::temp_directory_path() / "kova-host-map-bench.ppm").string();
        FILE* f = std::fopen(path.c_str(), "wb");
        std::fprintf(f, "P6 %d %d 255\n", kImage, kImage);
        for (int y = 0; y < kImage; ++y) {
            for (int x = 0; x < kImage; ++x) {
                const unsigned char px[3] = {(unsigned char)x, (unsigned char)y,
                                             (unsigned char)(x ^ y)};
                std::fwrite(px, 1, 3, f);
            }
        }
        // Closing flushes the buffered pixels, so it has to come before the map reads the file.
        std::fclose(f);
        bitmap.path = std::u16string(path.begin(), path.end());
        bitmap.filtering = 0;
        Interval valid = FOREVER;
        bitmap.Update(0, valid);
        int w, h;
        bitmap.GetImageSize(w, h);
        pixels.resize(size_t(kImage) * kImage * 4);
        for (int y = 0; y < kImage; ++y) {
            for (int x = 0; x < kImage; ++x) {
                // Copied from the map's own storage, so the inline version blends the very values
                // the map loaded.
                const AColor c = bitmap.GetBitmap(0)->Storage()->Pixel(x, y);
                float* p = &pixels[(size_t(y) * kImage + size_t(x)) * 4];
                p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = c.a;
            }
        }
    }
    std::vector<Point3> uv;
    CheckerMap checker;
    OceanMap ocean;
    BitmapMap bitmap;
    std::string path;
    std::vector<float> pixels;
};

Fixture& fixture() {
    // Initialisation of a local static is thread-safe: with 8 threads one builds the fixture and
    // the others wait, before their timed loops start.
    static Fixture f;
    return f;
}

void setUp(HostShadeContext& sc, const Point3& uv) {
    sc.setHit(uv, Point3(0, 0, 1), Point3(0, 0, 1), Point3(0, 0, -1), nullptr, 0);
    // Channel 1 is what inlineFloor reads back through UVW(1).
    sc.addChannel(1).uvw = uv;
}

template <class Eval>
void throughContext(benchmark::State& state, Eval eval) {
    Fixture& f = fixture();
    HostShadeContext sc;
    float sum = 0;
    for (auto _ : state) {
        for (const Point3& p : f.uv) {
            setUp(sc, p);
            sum += eval(f, sc);
        }
    }
    // Using the sum after the loop keeps the compiler from dropping the evaluations.
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * kPoints);
}

template <class Eval>
void inlineFloor(benchmark::State& state, Eval eval) {
    Fixture& f = fixture();
    HostShadeContext sc;
    float sum = 0;
    for (auto _ : state) {
        for (const Point3& p : f.uv) {
            setUp(sc, p); // the same context filling, so only the map's path differs
            sum += eval(f, sc.UVW(1));
        }
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * kPoints);
}

void BM_Checker(benchmark::State& state) {
    throughContext(state, [](Fixture& f, ShadeContext& sc) { return f.checker.EvalColor(sc).r; });
}
void BM_CheckerInline(benchmark::State& state) {
    inlineFloor(state, [](Fixture& f, Point3 p) {
        float u = p.x * 2.0f + 0.25f, v = p.y;
        // floor, unlike a cast to an integer, also wraps negatives into the tile. For p = (-0.3,
        // 0.3), u = -0.35 becomes 0.65, which is cell 5, and v falls in cell 2; 5 + 2 is odd, so
        // the result is 0.9.
        u -= std::floor(u);
        v -= std::floor(v);
        const long long i = (long long)std::floor(u / 0.125f) + (long long)std::floor(v / 0.125f);
        return (i & 1) ? 0.9f : 0.1f;
    });
}

void BM_Bitmap(benchmark::State& state) {
    throughContext(state, [](Fixture& f, ShadeContext& sc) {
        const AColor c = f.bitmap.EvalColor(sc);
        return c.r + c.g + c.b + c.a;
    });
}
void BM_BitmapInline(benchmark::State& state) {
    inlineFloor(state, [](Fixture& f, Point3 p) {
        float u = p.x - std::floor(p.x), v = p.y - std::floor(p.y);
        // Row 0 is the top of the picture, so v is flipped: v = 0 gives y = 255.5, in the last
        // row. u = 0.25 gives x = 63.5, an even blend of columns 63 and 64.
        const float x = u * kImage - 0.5f, y = (1.0f - v) * kImage - 0.5f;
        const int x0 = int(std::floor(x)), y0 = int(std::floor(y));
        const float ax = x - float(x0), ay = y - float(y0);
        // All four channels, as the map interpolates them; their sum keeps every one live.
        auto at = [&](int px, int py, int c) {
            // Neighbours past the border repeat the edge pixel and do not wrap round: at u = 0, x0
            // is -1 and both columns become 0.
            px = px < 0 ? 0 : (px >= kImage ? kImage - 1 : px);
            py = py < 0 ? 0 : (py >= kImage ? kImage - 1 : py);
            return f.pixels[(size_t(py) * kImage + size_t(px)) * 4 + size_t(c)];
        };
        float sum = 0.0f;
        for (int c = 0; c < 4; ++c) {
            sum += (at(x0, y0, c) * (1 - ax) + at(x0 + 1, y0, c) * ax) * (1 - ay) +
                   (at(x0, y0 + 1, c) * (1 - ax) + at(x0 + 1, y0 + 1, c) * ax) * ay;
        }
        return sum;
    });
}

void BM_Ocean(benchmark::State& state) {
    throughContext(state, [](Fixture& f, ShadeContext& sc) { return f.ocean.EvalColor(sc).r; });
}
void BM_OceanInline(benchmark::State& state) {
    // This floor calls the map's own height function, so the wave arithmetic is not written out
    // again here and the comparison shows what EvalColor adds around it.
    inlineFloor(state, [](Fixture& f, Point3 p) { return f.ocean.height(p.x, p.y, -1.0f); });
}

// Threads(8) runs the whole function on 8 threads at once, all reading the one fixture.
BENCHMARK(BM_Checker)->Threads(1)->Threads(8);
BENCHMARK(BM_CheckerInline)->Threads(1)->Threads(8);
BENCHMARK(BM_Bitmap)->Threads(1)->Threads(8);
BENCHMARK(BM_BitmapInline)->Threads(1)->Threads(8);
BENCHMARK(BM_Ocean)->Threads(1)->Threads(8);
BENCHMARK(BM_OceanInline)->Threads(1)->Threads(8);

} // namespace
