// The tools' view of a file-backed texture buffer of any pixel type: its tile geometry, the
// tiled 2 x 2 fetch, and the stand-in tile cache the tools read tiled files through.
#pragma once

#include "platform/kova/texcache/render_log.h"
#include "platform/kova/texcache/tile_cache.h"
#include "texture/buffers/bmp_float_buf.h"

#include <cstdint>
#include <memory>

namespace kovatool {

// The renderer's log as the tools play it: one line on stderr per message.
class TileCacheLog : public KUtils::RenderLog {
public:
    __attribute__((format(printf, 2, 3))) void message(const char* format, ...) override;
    void done(int) override {}
};

// The default budget of --cache-kb.
constexpr int64_t kDefaultCacheKb = 262144;

struct ToolTileCache {
    explicit ToolTileCache(int64_t kilobytes);
    TileCacheLog log;
    KUtils::TileCache cache;
};

struct TiledGeometry {
    int tileWidth = 0;
    int tileHeight = 0;
    // Per level of the buffer: tiles across and down.
    int tilesAcross[64] = {};
    int tilesDown[64] = {};
};

// False for an in-memory buffer.
bool tiledGeometry(KUtils::MipMapBmpFloatBuf& buffer, TiledGeometry* out);
// The file-backed 2 x 2 fetch of the buffer's pixel type; false for an in-memory buffer.
bool tiledBlock2x2(KUtils::MipMapBmpFloatBuf& buffer, const int* cols, const int* rows, int level,
                   int threadIndex, float* out);
// "  cache: N tiles loaded, M unloaded, K loaded again, B bytes resident"
void printCacheLine(std::FILE* to, const KUtils::TileCache& cache);

} // namespace kovatool
