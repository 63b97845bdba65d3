/*
 * Reads one tile of a tiled EXR image at a chosen level and copies its pixels into a caller's
 * image buffer. The params object owns the file data, which holds the open file and the tile
 * tables that loads reuse. A load takes the lock, opens the file if needed, decodes into the grey
 * or RGBA table, then writes the pixels out as floats. Exceptions derived from std::exception come
 * back to the caller as an IMG_READ_ERROR code.
 */
#include "core/image/exr/exr_file_internal.h"
#include "core/image/tile_loader_params.h"

#include <OpenEXR/Iex.h>
#include <OpenEXR/ImfFrameBuffer.h>

#include <algorithm>
#include <exception>

namespace KUtils {

namespace {

// Clears the file's in-use flag however the tile load leaves.
class InUseGuard {
public:
    explicit InUseGuard(CachedTiledInputFile& file) : m_file(file) { m_file.inUse = 1; }
    ~InUseGuard() { m_file.inUse = 0; }
    InUseGuard(const InUseGuard&) = delete;
    InUseGuard& operator=(const InUseGuard&) = delete;

private:
    CachedTiledInputFile& m_file;
};

template <class Pixel>
void readTile(EXRFileData& data, Table<Pixel, 100>& table, int column, int row, int level,
              int tileWidth, int tileHeight, ImgBuffer& target) {
    CachedTiledInputFile& file = *data.file;
    InUseGuard inUse(file);
    // The window's max is inclusive, hence the + 1: x from 128 to 129 is 2 pixels wide.
    const Imath::Box2i window = file.dataWindowForTile(column, row, level);
    const int width = window.max.x - window.min.x + 1;
    const int height = window.max.y - window.min.y + 1;
    // Table rows are tileWidth pixels apart, so a wider tile would spill into the next row; this
    // must be checked before decoding.
    if (width > tileWidth || height > tileHeight) {
        throw Iex::InputExc("Tile is larger than the tile buffer");
    }
    const bool grey = sizeof(Pixel) == sizeof(EXRGreyPixel);
    const CharString& greyName = data.greyChannel.isEmpty() ? data.channels.grey : data.greyChannel;
    Imf::FrameBuffer frame;
    insertEXRSlices(frame, reinterpret_cast<char*>(table.data()), window.min.x, window.min.y,
                    size_t(tileWidth), grey, data.channels, greyName);
    file.setFrameBuffer(frame);
    file.readTile(column, row, level);
    // Edge tiles of a level hold fewer pixels than a whole tile: only those are delivered, so
    // nothing lands beyond the level.
    const unsigned x0 = unsigned(column) * unsigned(tileWidth);
    // Target positions come from the tile indices, not the data window's origin: column 2 with
    // 64-pixel tiles starts at x = 128.
    const unsigned y0 = unsigned(row) * unsigned(tileHeight);
    for (int y = 0; y < height; ++y) {
        const Pixel* p = table.data() + size_t(y) * size_t(tileWidth);
        for (int x = 0; x < width; ++x, ++p) {
            if constexpr (sizeof(Pixel) == sizeof(EXRGreyPixel)) {
                const float rgba[4] = {p->value, p->value, p->value, p->alpha};
                target.setPixelFloat(x0 + unsigned(x), y0 + unsigned(y), rgba);
            } else {
                target.setPixelFloat(x0 + unsigned(x), y0 + unsigned(y), p->rgba);
            }
        }
    }
}

} // namespace

EXRTileLoaderParams::EXRTileLoaderParams(void* context) : fileData(new EXRFileData(context)) {}

EXRTileLoaderParams::~EXRTileLoaderParams() {
    releaseFileData();
}

// Must not run during loadTile, whose lock lives inside the deleted object. Nulling the pointer
// makes a repeated call, or the later destructor, a no-op.
void EXRTileLoaderParams::releaseFileData() {
    delete fileData;
    fileData = nullptr;
}

ErrorCode EXRTileLoaderParams::loadTile(int column, int row, int level, ImgBuffer* target) {
    static constexpr char kFunction[] = "EXRTileLoaderParams::loadTile";
    static constexpr char kNoFile[] = "Could not reuse EXR file from the file pool";
    if (!fileData) {
        // Released: there is no entry to open a file into.
        return makeErrorCode(kFunction, IMG_READ_ERROR, "OpenEXR error: %s", kNoFile);
    }
    EXRFileData& data = *fileData;
    // Held until return, because loads share the file, its frame buffer setting and the tables.
    CriticalSectionLock lock(data.lock);
    try {
        // One or two channels take the grey path, three or more the RGBA path.
        const bool grey = channels < 3;
        if (!data.opened) {
            data.open(tileWidth, tileHeight, grey, fileName);
            // Skipped when open throws.
            data.opened = 1;
        }
        if (!data.file) {
            throw Iex::InputExc(kNoFile);
        }
        if (grey) {
            readTile(data, data.greyTiles, column, row, level, tileWidth, tileHeight, *target);
        } else {
            readTile(data, data.rgbaTiles, column, row, level, tileWidth, tileHeight, *target);
        }
    } catch (const std::exception& e) {
        const char* what = e.what();
        return makeErrorCode(kFunction, IMG_READ_ERROR, "OpenEXR error: %s", what ? what : "NULL");
    }
    return ErrorCode();
}

} // namespace KUtils
