// kova carpaint flakemap [--size N] [--density D] [--flake-size S] [--seed K]
// [--filtering simple|directional] [-o OUT.png] [--bitmap K]: builds one flake map as a material
// does at frame start and prints its figures; -o writes one of its bitmaps as stored.
#include "core/thread_count.h"
#include "core/thread_manager.h"
#include "materials/carpaint/render/flake_map.h"
#include "tools/kova/command.h"
#include "tools/kova/common/png_writer.h"

#include <cinttypes>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace kovatool {

namespace {

// The defaults and ranges of the flakes parameter block.
struct Args {
    // These defaults stand when an option is not given; run() checks the ranges, not the parser.
    int size = 1024;
    double density = 0.5;
    double flakeSize = 0.5;
    int seed = 1;
    std::string filtering = "directional";
    // Empty means no PNG: run() then stops after printing the figures.
    std::string out;
    // Checked against the filtering even when no PNG is asked for.
    int bitmap = 0;
};

// The flake scale of the block's default: the map does not read it.
constexpr float kFlakeScale = 0.01f;

// Answers 1 as well as printing, so that a failed check in run() can return the call directly.
int refuse(const char* message) {
    std::fprintf(stderr, "kova carpaint: %s\n", message);
    return 1;
}

// The covered texels: alpha of the simple map, the coverage bitmap of the directional one.
int64_t coveredTexels(const KUtils::FlakesMap& map) {
    // The last bitmap holds the coverage in both layouts: index 0 of the single simple bitmap,
    // index 9 of the ten directional ones.
    KUtils::FlakesMap::Bitmap* b = map.bitmap(map.bitmapCount() - 1);
    // Names the channel that tells covered from empty, 0 for red and 3 for alpha. A map with
    // orientation bins is directional, so its bins decide the choice.
    const int channel = map.bins ? 0 : 3;
    int64_t covered = 0;
    if (!b || !b->level0Image) {
        return 0;
    }
    for (int y = 0; y < b->getHeight(); ++y) {
        for (int x = 0; x < b->getWidth(); ++x) {
            const KUtils::RGB32Bmp* t = b->level0Image->texelPtr(unsigned(x), unsigned(y));
            // Stored B, G, R, A: red is byte 2.
            covered += t && t->c[channel == 0 ? 2 : 3] != 0;
        }
    }
    return covered;
}

// Checks the arguments before anything is built, so a refused one costs no work and leaves stdout
// empty. The figures are printed even when the PNG then fails to write; only the exit status and
// stderr tell of that failure.
int run(const Args& a) {
    if (a.size < 32 || a.size > 8192) {
        return refuse("--size must be 32 to 8192");
    }
    // The range is tested in the negative so that a NaN, which fails every comparison, is refused
    // as well.
    if (!(a.density >= 0.0 && a.density <= 4.0)) {
        return refuse("--density must be 0 to 4");
    }
    if (!(a.flakeSize >= 0.0 && a.flakeSize <= 1e9)) {
        return refuse("--flake-size must be 0 to 1e9");
    }
    if (a.seed < 1 || a.seed > 65536) {
        return refuse("--seed must be 1 to 65536");
    }
    if (a.filtering != "simple" && a.filtering != "directional") {
        return refuse("--filtering must be simple or directional");
    }
    // The map takes the filtering as a number, 1 for directional and 0 for simple. The string was
    // checked just above, so anything but "directional" here is "simple".
    const int filtering = a.filtering == "directional" ? 1 : 0;
    const int bitmaps = filtering ? KUtils::FlakesMap::kDirectionalBitmaps : 1;
    // The upper bound depends on the filtering: bitmap 9 is the coverage with directional
    // filtering, but is refused with simple, where 0 is the one index.
    if (a.bitmap < 0 || a.bitmap >= bitmaps) {
        return refuse(filtering ? "--bitmap must be 0 to 9 with directional filtering"
                                : "--bitmap must be 0 with simple filtering");
    }

    // Declared before the map, so it is destroyed after it, and the pool outlives the build that
    // runs on it. The deleter is the library's own function, paired with the call that created the
    // manager.
    std::unique_ptr<KUtils::ThreadManager, void (*)(KUtils::ThreadManager*)> manager(
        KUtils::createThreadManager(), KUtils::deleteThreadManager);
    KUtils::FlakeDistribution distribution;
    distribution.setup(float(a.density), kFlakeScale, float(a.flakeSize), 1);
    KUtils::FlakesMap map;
    map.build(distribution, manager.get(), a.size, filtering, uint32_t(a.seed));

    std::printf("cells %d\n", map.cellsPerSide);
    std::printf("texels %d\n", map.texelsPerSide);
    std::printf("bins %d\n", map.bins);
    std::printf("bitmaps %d\n", map.bitmapCount());
    std::printf("flakes %" PRId64 "\n", map.placedFlakes);
    std::printf("records %" PRId64 "\n", map.storedRecords);
    std::printf("covered %" PRId64 "\n", coveredTexels(map));
    std::printf("memory %" PRId64 "\n", map.memUsage());
    std::printf("build memory %" PRIu64 "\n", map.buildMemory);
    // Pushes the figures out before the slower PNG work, so that they come ahead of an error on
    // stderr when both streams go to one place.
    std::fflush(stdout);

    if (a.out.empty()) {
        return 0;
    }
    KUtils::FlakesMap::Bitmap* b = map.bitmap(a.bitmap);
    // Taken from the map and not from --size, as the map uses a multiple of 4 and its side can
    // differ from the number given.
    const int side = map.texelsPerSide;
    // Starts at zero, so a texel that cannot be read stays transparent black. At 8192 a side the
    // buffer takes 8192 * 8192 * 4 bytes, 256 MiB.
    std::vector<uint8_t> rgba(size_t(side) * size_t(side) * 4, 0);
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
            const KUtils::RGB32Bmp* t =
                b->level0Image ? b->level0Image->texelPtr(unsigned(x), unsigned(y)) : nullptr;
            if (t) {
                uint8_t* p = &rgba[(size_t(y) * size_t(side) + size_t(x)) * 4];
                // Swaps the stored B, G, R, A into the R, G, B, A of the PNG: stored bytes 10, 20,
                // 30, 255 are written as 30, 20, 10, 255. No other conversion is done.
                p[0] = t->c[2];
                p[1] = t->c[1];
                p[2] = t->c[0];
                p[3] = t->c[3];
            }
        }
    }
    // An empty string means success; otherwise it is the message to print.
    const std::string error = writePngBytes(a.out.c_str(), side, side, 4, rgba.data());
    if (!error.empty()) {
        std::fprintf(stderr, "kova carpaint: %s\n", error.c_str());
        return 1;
    }
    std::printf("%s: bitmap %d, %d x %d\n", a.out.c_str(), a.bitmap, side, side);
    return 0;
}

const Command<Args> kCommand{
    "carpaint flakemap", "build a procedural flake map and print its figures",
    "Scatters flakes over the tileable square with the seeded hash of the car paint, builds the\n"
    "point tree over them and their wrapped copies, and rasterises the map on the pool's\n"
    "threads (KOVA_NUM_THREADS), as a car-paint material does at frame start. Prints the cells\n"
    "and texels a side, the orientation bins (36 with directional filtering), the bitmaps, the\n"
    "flakes placed, the records stored (flakes and their copies across the borders), the texels\n"
    "inside a flake, the bitmaps' bytes and the bytes the tree's pools held.\n"
    "-o writes bitmap --bitmap (simple: 0, the normals with the coverage in alpha; directional:\n"
    "0 to 8, four orientation bins each in R, G, B, A, and 9, the coverage) at full size as an\n"
    "8-bit RGBA PNG of the stored bytes, row i the texel row i.\n",
    [](CLI::App& app, Args& a) {
        app.add_option("--size", a.size, "the flake map size (32 to 8192; a multiple of 4 is used)")
            ->type_name("N");
        addNumber(app, "--density", a.density, "flakes per cell, the Poisson mean (0 to 4)")
            ->type_name("D");
        addNumber(app, "--flake-size", a.flakeSize, "the flake diameter in cells (0 to 1e9)")
            ->type_name("S");
        app.add_option("--seed", a.seed, "the placement seed (1 to 65536)")->type_name("K");
        app.add_option("--filtering", a.filtering, "simple or directional (the default)")
            ->type_name("F");
        app.add_option("-o", a.out, "the PNG to write")->type_name("OUT.png");
        app.add_option("--bitmap", a.bitmap, "the bitmap -o writes (default 0)")->type_name("K");
    },
    run};

} // namespace

} // namespace kovatool
