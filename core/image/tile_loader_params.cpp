/*
 * Frees and reallocates the level table, so a pointer to a level is invalid once the count
 * changes.
 */
#include "core/image/tile_loader_params.h"

namespace KUtils {

MipMapTileLoaderParams::~MipMapTileLoaderParams() {
    delete[] levels;
}

void MipMapTileLoaderParams::setLevelCount(int n) {
    if (n != levelCount) {
        delete[] levels;
        levels = nullptr;
    }
    levelCount = n;
    if (!levels) {
        // A zero or negative count gets an empty array, not null.
        levels = new TileLevel[size_t(n > 0 ? n : 0)]();
    }
}

} // namespace KUtils
