// The per-file record of a tiled TIFF texture: the open file, the buffers and the decoder state
// with which TIFTileLoaderParams::loadTile reads one tile at a time.
// Internal to the image library (it includes the codec's headers): only core/image/ includes it.
#pragma once

#include "core/critical_section_lock.h"
#include "core/error_code.h"
#include "core/image/tiff/tiff_reader_internal.h"
#include "core/image/tile_loader_params.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace KUtils {

struct TIFFTileExtent {
    int32_t width;
    int32_t height;
};

struct TIFFileData {
    explicit TIFFileData(void* context) : context(context) {}
    ~TIFFileData();
    TIFFileData(const TIFFileData&) = delete;
    TIFFileData& operator=(const TIFFileData&) = delete;

    // Opens the file of a tiled multi-directory texture (ImgErrorCode 5 for any other) and
    // sets up the decoding of its tiles.
    ErrorCode init(const TIFTileLoaderParams& params);

    struct FreeDeleter {
        void operator()(void* p) const { std::free(p); }
    };
    using Buffer = std::unique_ptr<uint8_t[], FreeDeleter>;

    // Serialises all work on the file.
    CriticalSection lock{kCriticalSectionSpinCount};
    // The handle is used only while the active flag is set.
    struct Holder {
        TIFF* tif = nullptr;
        int32_t active = 0;
    } holder;
    void* context; // the owner's; not used here
    int32_t initialised = 0;
    bool initFailed = false;
    int32_t currentDirectory = -1;
    // Set when decodeTIFFPixels handles the layout; clear when tiles go through libtiff's RGBA
    // interface.
    bool direct = false;
    Buffer rgbaTile; // tile width x tile height 32-bit words (RGBA interface only)
    TIFFLayout layout;
    tmsize_t tileSize = 0; // bytes of one tile (of one plane) of directory 0
    Buffer tileBuffer;     // channels x tileSize bytes, plane i at i x tileSize
    TIFFColourTable colourTable;
    BitReader readers[4];
    std::unique_ptr<TIFFPixelWriter> writer;
    // Tile size of each directory, filled by LoadTIFHeaderEx.
    std::vector<TIFFTileExtent> directoryTiles;
};

} // namespace KUtils
