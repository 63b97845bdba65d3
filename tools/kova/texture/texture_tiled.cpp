/*
 * Gives the tools access to file-backed buffers without knowing their pixel type. visitTiled finds
 * the concrete MipMapBuffer type behind the base reference, and tiledGeometry and tiledBlock2x2
 * pass it the work to do on that type. The rest sets up the tile cache with its stderr log and
 * prints its counters.
 */
#include "tools/kova/texture/texture_tiled.h"

#include "texture/buffers/mip_map_buffer.h"

#include <cstdarg>
#include <cstdio>

namespace kovatool {

void TileCacheLog::message(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fprintf(stderr, "\n");
}

// A negative size becomes 0 instead of wrapping to a huge unsigned budget; the default 262144
// gives 268435456 bytes. log is declared before cache, so it exists when its address is passed.
ToolTileCache::ToolTileCache(int64_t kilobytes)
    : cache(uint64_t(kilobytes > 0 ? kilobytes : 0) * 1024u, &log) {
    cache.setKeepStamps(true);
}

namespace {

// Calls f with the buffer as its file-backed type; false when it is in memory.
template <class F>
bool visitTiled(KUtils::MipMapBmpFloatBuf& buffer, F&& f) {
    bool done = false;
#define KOVA_VISIT_TILED(T, A)                                                                     \
    if (!done) {                                                                                   \
        if (auto* typed = dynamic_cast<KUtils::MipMapBuffer<KUtils::T, 1>*>(&buffer)) {            \
            f(*typed);                                                                             \
            done = true;                                                                           \
        }                                                                                          \
    }
    KOVA_TEXTURE_FOR_TIFF_TYPES(KOVA_VISIT_TILED, 0)
#undef KOVA_VISIT_TILED
    return done;
}

} // namespace

// True tells only that the buffer's type is file-backed: without a loader that has levels, out
// keeps the values it came with.
bool tiledGeometry(KUtils::MipMapBmpFloatBuf& buffer, TiledGeometry* out) {
    return visitTiled(buffer, [&](auto& b) {
        const KUtils::MipMapTileLoaderParams* loader = b.tileLoader;
        if (!loader || !loader->levels || loader->levelCount <= 0) {
            return;
        }
        out->tileWidth = loader->tileWidth;
        out->tileHeight = loader->tileHeight;
        for (int l = 0; l < b.getNumLevels() && l < 64; ++l) {
            // Buffer levels past the loader's last one repeat its tile counts: with 5 loader
            // levels, buffer levels 5 and up use level 4. The bound of 64 matches the arrays'
            // size.
            const int r = l < loader->levelCount ? l : loader->levelCount - 1;
            out->tilesAcross[l] = loader->levels[r].tilesAcross;
            out->tilesDown[l] = loader->levels[r].tilesDown;
        }
    });
}

bool tiledBlock2x2(KUtils::MipMapBmpFloatBuf& buffer, const int* cols, const int* rows, int level,
                   int threadIndex, float* out) {
    // Stays false if no type matches, so false can mean an in-memory buffer or a fetch that itself
    // answered false.
    bool ok = false;
    visitTiled(buffer,
               [&](auto& b) { ok = b.getTiledTexelBlock2x2(cols, rows, level, threadIndex, out); });
    return ok;
}

void printCacheLine(std::FILE* to, const KUtils::TileCache& cache) {
    const KUtils::TileCache::Counters c = cache.counters();
    std::fprintf(
        to, "  cache: %lld tiles loaded, %lld unloaded, %lld loaded again, %llu bytes resident\n",
        static_cast<long long>(c.tileLoads), static_cast<long long>(c.tileUnloads),
        static_cast<long long>(c.tileLoadsAgain), static_cast<unsigned long long>(c.bytesResident));
}

} // namespace kovatool
