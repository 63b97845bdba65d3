// The textures of the texture commands: SOURCE is an image file, which the buffer the factory
// chooses loads, or with --pattern NAME the size WxH of a generated pattern written the way the
// car-paint flake map fills its buffer (factory, setSize, texels in bands of rows on the pool).
// Either way the buffer ends with its level layout (buildMipmaps), no level built.
#pragma once

#include "core/gamma_converter.h"
#include "core/thread_manager.h"
#include "texture/buffers/bmp_float_buf.h"
#include "tools/kova/command.h"
#include "tools/kova/texture/texture_tiled.h"

#include <functional>
#include <memory>
#include <string>

namespace kovatool {

struct SourceSpec {
    std::string source;  // a file, or WxH with a pattern
    std::string pattern; // "", "checker" (squares of 8 texels), "gradient" or "noise"
    std::string type;    // a pixel type's class name; empty: the factory's choice
    std::string gamma;   // "", "srgb" or a power exponent
    bool dataWindow = false;
    int64_t cacheKb = kDefaultCacheKb; // the tile cache's budget for a tiled file
};

struct SourceBuffer {
    // Declared first, destroyed last: the buffer uses both.
    std::unique_ptr<KUtils::ThreadManager, void (*)(KUtils::ThreadManager*)> manager{
        nullptr, KUtils::deleteThreadManager};
    std::unique_ptr<KUtils::GammaConverter> gamma;
    // A tiled file's tile cache; null for other sources.
    std::unique_ptr<ToolTileCache> tiles;
    std::unique_ptr<KUtils::MipMapBmpFloatBuf> buffer;

    // Where no lookup runs: unloads what the cache evicted.
    void collect() {
        if (tiles) {
            tiles->cache.collect();
        }
    }
    // The cache's counters on stderr, for a tiled file.
    void printCache() const {
        if (tiles) {
            printCacheLine(stderr, tiles->cache);
        }
    }
};

// Runs body(i) for i = 0 .. count - 1 on `threads` threads of the source's thread manager, so
// that file-backed lookups pass the tile cache their pool index; one thread runs on the
// calling thread. body must not throw.
void forEachItem(SourceBuffer& source, int count, int threads,
                 const std::function<void(int)>& body);

// Adds --threads to app: the lookups' thread count, 1 to 256.
void addThreadsOption(CLI::App& app, int& threads);

// Builds the buffer; answers 0, or 1 after printing the error of a file that failed to load.
// A wrong pattern, size, type or transfer is a usage error (kovatool::usageError).
int makeSourceBuffer(const SourceSpec& spec, SourceBuffer& out);

// Adds SOURCE, --pattern, --type, --gamma, --data-window and --cache-kb to app.
void addSourceOptions(CLI::App& app, SourceSpec& source);

// "WxH" with both sides 1 to 32768.
bool parseSize(const char* text, int* width, int* height);

} // namespace kovatool
