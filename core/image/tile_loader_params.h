// Tile-loader parameters: what the file-backed texture buffers keep per tiled, mip-mapped texture
// file (the header, the tiling and its levels, the value range) and through which they read
// single tiles as rendering needs them.
#pragma once

#include "core/error_code.h"
#include "core/image/img_buffer.h"
#include "core/image/img_info.h"

#include <cstdint>

namespace KUtils {

// One mip level of a tiled texture.
struct TileLevel {
    int32_t tilesAcross;
    int32_t tilesDown;
    int32_t width;
    int32_t height;
};

// The header readers (LoadEXRHeaderEx, LoadTIFHeaderEx) fill the IMGINFO part and the fields
// below on one thread before tile loading starts; afterwards they are only read.
struct MipMapTileLoaderParams : IMGINFO {
    MipMapTileLoaderParams() = default;
    MipMapTileLoaderParams(const MipMapTileLoaderParams&) = delete;
    MipMapTileLoaderParams& operator=(const MipMapTileLoaderParams&) = delete;
    virtual ~MipMapTileLoaderParams();

    // Reads tile (column, row) of a level into target, at the tile's place in the level.
    virtual ErrorCode loadTile(int column, int row, int level, ImgBuffer* target) = 0;
    // Closes the file and frees the per-file record.
    virtual void releaseFileData() = 0;

    // Gives the level table n records. The records are replaced only when n changes, and made
    // when there are none; new records read as 0.
    void setLevelCount(int n);

    // UTF-8; belongs to the owner of the parameters, who sets it before the header is read.
    const char* fileName = nullptr;
    // 1 for a tiled texture with levels.
    int32_t tiled = 0;
    // Red, green, blue and overall.
    float minValues[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    float maxValues[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    // 1 when the level sizes are rounded up (OpenEXR ROUND_UP).
    int32_t roundUp = 0;
    // Tile size of level 0.
    int32_t tileWidth = 0;
    int32_t tileHeight = 0;
    int32_t levelCount = 0;
    TileLevel* levels = nullptr; // levelCount records, owned
};

struct EXRFileData;

// Tiled OpenEXR textures (MIPMAP_LEVELS). The file opens at the first tile and stays open for
// every later tile of any level until releaseFileData.
struct EXRTileLoaderParams : MipMapTileLoaderParams {
    // context is kept for the owner; the image library does not use it.
    explicit EXRTileLoaderParams(void* context = nullptr);
    ~EXRTileLoaderParams() override;

    ErrorCode loadTile(int column, int row, int level, ImgBuffer* target) override;
    void releaseFileData() override;

    EXRFileData* fileData = nullptr; // owned
};

struct TIFFileData;

// Tiled TIFF textures, one directory a level.
struct TIFTileLoaderParams : MipMapTileLoaderParams {
    explicit TIFTileLoaderParams(void* context = nullptr);
    ~TIFTileLoaderParams() override;

    ErrorCode loadTile(int column, int row, int level, ImgBuffer* target) override;
    void releaseFileData() override;

    TIFFileData* fileData = nullptr; // owned
};

} // namespace KUtils
