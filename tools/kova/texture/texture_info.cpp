// kova texture info FILE...: the buffer factory's choice for each file, as the factory's own
// log line.
#include "tools/kova/texture/texture_info.h"

#include "core/multi_threaded_for.h"
#include "core/thread_manager.h"
#include "platform/kova/texcache/render_log.h"
#include "platform/os/regular_file.h"
#include "texture/buffers/bitmap_buffer_factory.h"
#include "tools/kova/command.h"
#include "tools/kova/texture/texture_tiled.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace kovatool {

namespace {

// The renderer's log as the tool plays it: one line on stdout per message.
class StdoutLog : public KUtils::RenderLog {
public:
    // Adds the line end itself, so a message that already ended in a newline would be followed by
    // a blank line.
    void message(const char* format, ...) override {
        va_list args;
        va_start(args, format);
        std::vprintf(format, args);
        va_end(args);
        std::printf("\n");
    }
    void done(int) override {}
};

// Every texel of one block row of a level through the tiled 2 x 2 fetch, the blocks of the
// row spread over the threads.
class ReadRowJob : public KUtils::MultiThreadedFor {
public:
    // One item is one 2 x 2 block, counted in columns of blocks. At an odd edge the last column or
    // row is repeated instead of stepping outside the level: with width 5, item 2 starts at x = 4
    // and fetches columns 4 and 4. threadIndex is passed on to the fetch.
    void processItem(int32_t item, std::atomic<int32_t>*, int32_t threadIndex, int32_t) override {
        const int x = 2 * item;
        const int cols[2] = {x, x + 1 < width ? x + 1 : x};
        const int rows[2] = {y, y + 1 < height ? y + 1 : y};
        // Four texels of four floats. The values are dropped, as the read is done for its effect
        // on the tile cache; being local, the array is not shared between threads.
        float out[16];
        tiledBlock2x2(*buffer, cols, rows, level, threadIndex, out);
    }
    // Filled in before the job is run and only read by processItem, so the threads share these
    // fields without locking. The buffer is borrowed, not owned.
    KUtils::MipMapBmpFloatBuf* buffer = nullptr;
    int level = 0, y = 0, width = 0, height = 0;
};

// Prints the tile layout and, with --read-all, reads all levels through the cache and then prints
// its counters. A buffer without tile geometry prints nothing.
void printTiled(KUtils::MipMapBmpFloatBuf& buffer, const TextureInfoOptions& options,
                KUtils::ThreadManager* manager, KUtils::TileCache& cache) {
    TiledGeometry g;
    if (!tiledGeometry(buffer, &g) || g.tileWidth <= 0) {
        return;
    }
    std::printf("  tiles: %d x %d\n", g.tileWidth, g.tileHeight);
    const int levels = buffer.getNumLevels();
    for (int l = 0; l < levels && l < 64; ++l) {
        std::printf("  level %d: %d x %d, %d x %d tiles\n", l, buffer.getLevelWidths()[l],
                    buffer.getLevelHeights()[l], g.tilesAcross[l], g.tilesDown[l]);
    }
    if (!options.readAll) {
        return;
    }
    for (int l = 0; l < levels; ++l) {
        ReadRowJob job;
        job.buffer = &buffer;
        job.level = l;
        job.width = buffer.getLevelWidths()[l];
        job.height = buffer.getLevelHeights()[l];
        // Rows advance two at a time to match the block height: a level 5 high is read at y = 0, 2
        // and 4, the last with its row repeated. Each step gets a fresh job, since y is part of
        // the job's shared state.
        for (int y = 0; y < job.height; y += 2) {
            ReadRowJob row;
            row.buffer = &buffer;
            row.level = l;
            row.width = job.width;
            row.height = job.height;
            row.y = y;
            // Rounds up so that an odd last column gets a block: width 5 gives 3 blocks, width 4
            // gives 2.
            const int blocks = (job.width + 1) / 2;
            KUtils::MultiThreadedFor::run(&row, manager, blocks, options.threads, nullptr, 0);
            // Collected between block rows, once run has returned, and not from inside
            // processItem, where other threads may be fetching tiles.
            cache.collect();
        }
    }
    std::fflush(stdout);
    printCacheLine(stdout, cache);
}

} // namespace

// Handles the files one after another and goes on after a failure; status stays 1 once a file has
// failed, whatever follows.
int textureInfo(const TextureInfoOptions& options) {
    // The manager comes from a factory function, so it is given back through the matching function
    // instead of plain delete. Declared first, it is destroyed after the buffers and caches that
    // are made in the loop.
    std::unique_ptr<KUtils::ThreadManager, void (*)(KUtils::ThreadManager*)> manager(
        KUtils::createThreadManager(), KUtils::deleteThreadManager);
    StdoutLog log;
    KUtils::BitmapBufferParams params;
    params.threadManager = manager.get();
    params.logger = &log;
    int status = 0;
    for (const std::string& file : options.files) {
        // The loaders' own opens would wait on a FIFO; other failures are theirs to report.
        std::string why;
        if (!KovaOS::isRegularFile(file.c_str(), &why) && why == KovaOS::kNotRegularFile) {
            std::fprintf(stderr, "kova texture: %s: %s\n", file.c_str(), why.c_str());
            status = 1;
            continue;
        }
        // A cache of each file's own, so that its counters are the file's.
        ToolTileCache tiles(options.cacheKb);
        // The parameters are shared by all files but the cache lives for one turn of the loop, so
        // the pointer is set anew each time, before the factory call. The buffer is declared after
        // the cache and therefore destroyed before it.
        params.tileCache = &tiles.cache;
        std::unique_ptr<KUtils::MipMapBmpFloatBuf> buffer(
            KUtils::createBitmapBuffer(file.c_str(), params));
        // Pushes out the factory's log line before load can fail and write to stderr; otherwise
        // the two could appear in the wrong order when both streams go to one place.
        std::fflush(stdout);
        const KUtils::ErrorCode e =
            buffer->load(file.c_str(), nullptr, nullptr, nullptr, options.dataWindow ? 1 : 0);
        // An error is noted but does not end the turn: size, range and levels are still printed
        // for whatever the buffer holds, and the result line closes the report.
        if (e.isError()) {
            std::fprintf(stderr, "kova texture: %s: %s\n", file.c_str(), e.toCharString().c_str());
            status = 1;
        }
        auto* mip = buffer.get();
        std::printf("  size: %d x %d\n", mip->getWidth(), mip->getHeight());
        if (const KUtils::TextureWindow* w = KUtils::textureWindowOf(*mip)) {
            std::printf("  windows: display %d %d %d %d, data %d %d %d %d, useWindows %d\n",
                        w->displayX, w->displayY, w->displayWidth, w->displayHeight, w->dataX,
                        w->dataY, w->dataWidth, w->dataHeight, w->useWindows);
        }
        float lo[4], hi[4];
        mip->getMinMax(lo, hi);
        std::printf("  range: %.9g %.9g %.9g %.9g .. %.9g %.9g %.9g %.9g\n", lo[0], lo[1], lo[2],
                    lo[3], hi[0], hi[1], hi[2], hi[3]);
        // The level count is asked for after this call, so that it reports the state once the
        // levels have been requested.
        mip->buildMipmaps(1);
        std::printf("  levels: %d\n", mip->getNumLevels());
        // An optional interface: a null answer means that the buffer does not offer these checks,
        // and the opaque, grey and reduced lines are left out.
        if (auto* checks = static_cast<KUtils::BmpFloatBufCheckPixels*>(
                mip->getInterface(KUtils::BmpFloatBufCheckPixels::kInterfaceId))) {
            std::printf("  opaque: %d\n  grey: %d\n", checks->checkOpacity(),
                        checks->checkIfMonochrome());
            // The copy belongs to this function and is freed at the end of the block. A null
            // result is an expected answer, printed as "none".
            std::unique_ptr<KUtils::MipMapBmpFloatBuf> reduced(mip->createReduced(0));
            if (reduced) {
                char name[64] = {};
                std::printf("  reduced: %s, %lld bytes\n", reduced->getClassName(name, 64),
                            static_cast<long long>(reduced->memUsage()));
            } else {
                std::printf("  reduced: none\n");
            }
        }
        std::printf("  result: %s\n", e.toCharString().c_str());
        // The tile report needs a loaded file, so a tiled buffer whose load failed stops at the
        // result line.
        if (buffer->isTiled() && !e.isError()) {
            printTiled(*buffer, options, manager.get(), tiles.cache);
        }
    }
    return status;
}

namespace {

// The options struct doubles as the parsed arguments, so textureInfo is the handler itself and no
// run function stands between.
const Command<TextureInfoOptions> kCommand{
    "texture info", "the texture buffer the factory makes for each file",
    "Prints, for each file, the buffer the buffer factory makes (its class, the kind of\n"
    "mip-mapped file and the pixel format, as the factory's log line), then loads the file\n"
    "into it and prints its size, windows, colour range, level count, whether it is opaque\n"
    "and grey, the reduced copy createReduced makes, and the load's result. A tiled,\n"
    "mip-mapped file loads into the file-backed buffer, through a tile cache of --cache-kb\n"
    "kilobytes, and its tile size and per-level tile grids follow.\n"
    "The exit status is 1 when a file failed to load.\n",
    [](CLI::App& app, TextureInfoOptions& o) {
        app.add_option("FILE", o.files, "image files")->required();
        app.add_flag("--data-window", o.dataWindow, "load the files with their data windows");
        // The upper bound keeps the arithmetic in range: 2^40 kilobytes is 2^50 bytes, which still
        // fits an int64_t.
        app.add_option("--cache-kb", o.cacheKb, "the tile cache's budget for tiled files")
            ->check(CLI::Range(int64_t(0), int64_t(1) << 40));
        app.add_flag("--read-all", o.readAll,
                     "read every texel of a tiled file through its tiles, then print the cache's "
                     "counters");
        app.add_option("--threads", o.threads, "threads of --read-all")->check(CLI::Range(1, 256));
    },
    textureInfo};

} // namespace

} // namespace kovatool
