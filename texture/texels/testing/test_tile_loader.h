// A tile loader for tests: chosen level records and tile size, procedural texels (red = x,
// green = y, blue = level, alpha = 1 at the texel's place in its level), a tile that fails on
// demand and a count of the tiles read.
#pragma once

#include "core/error_code.h"
#include "core/image/tile_loader_params.h"

#include <atomic>
#include <initializer_list>
#include <utility>

namespace KUtils::textureTesting {

class TestTileLoader final : public MipMapTileLoaderParams {
public:
    // levels: width and height per level; the tiles across and down follow from the tile size.
    TestTileLoader(int tw, int th, std::initializer_list<std::pair<int, int>> sizes) {
        tiled = 1;
        tileWidth = tw;
        tileHeight = th;
        setLevelCount(int(sizes.size()));
        int i = 0;
        for (const auto& [w, h] : sizes) {
            levels[i] = {(w + tw - 1) / tw, (h + th - 1) / th, w, h};
            ++i;
        }
        width = sizes.begin()->first;
        height = sizes.begin()->second;
    }

    static void texelValue(int x, int y, int level, float* rgba) {
        rgba[0] = float(x);
        rgba[1] = float(y);
        rgba[2] = float(level);
        rgba[3] = 1.0f;
    }

    ErrorCode loadTile(int column, int row, int level, ImgBuffer* target) override {
        reads.fetch_add(1, std::memory_order_relaxed);
        if (column == failColumn && row == failRow && level == failLevel) {
            return makeErrorCode("TestTileLoader::loadTile", IMG_READ_ERROR, "tile read failed");
        }
        if (level < 0 || level >= levelCount) {
            return makeImgErrorCode(IMG_FORMAT_ERROR);
        }
        const TileLevel& lv = levels[level];
        for (int y = row * tileHeight; y < (row + 1) * tileHeight && y < lv.height; ++y) {
            for (int x = column * tileWidth; x < (column + 1) * tileWidth && x < lv.width; ++x) {
                float rgba[4];
                texelValue(x, y, level, rgba);
                target->setPixelFloat(unsigned(x), unsigned(y), rgba);
            }
        }
        return ErrorCode();
    }
    void releaseFileData() override { released.fetch_add(1, std::memory_order_relaxed); }

    int failColumn = -1;
    int failRow = -1;
    int failLevel = -1;
    std::atomic<int> reads{0};
    std::atomic<int> released{0};
};

} // namespace KUtils::textureTesting
