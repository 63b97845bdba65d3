// Tiled TIFF textures: one directory a level, read one tile at a time through a file that stays
// open between tiles.
#include "core/image/tiff/tiff_file_data_internal.h"
#include "platform/os/file.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

namespace KUtils {

namespace {

// Sets the holder's active flag for one load, also when it leaves by an exception.
class ActiveGuard {
public:
    explicit ActiveGuard(TIFFileData::Holder& holder) : m_holder(holder) { m_holder.active = 1; }
    ~ActiveGuard() { m_holder.active = 0; }
    ActiveGuard(const ActiveGuard&) = delete;
    ActiveGuard& operator=(const ActiveGuard&) = delete;

private:
    TIFFileData::Holder& m_holder;
};

// Null covers both a zero size and one too large for size_t, so a caller needs a single test for
// failure. The block comes from calloc and has to be released with free.
uint8_t* zeroedBlock(uint64_t bytes) {
    return bytes && bytes <= SIZE_MAX ? static_cast<uint8_t*>(std::calloc(size_t(bytes), 1))
                                      : nullptr;
}

} // namespace

TIFFileData::~TIFFileData() {
    if (holder.tif) {
        TIFFClose(holder.tif);
    }
}

// Opens the file and prepares one of two ways to decode it: direct, with a pixel writer and a
// buffer of raw tile data, or through libtiff's RGBA tiles. The handle stays open when a later
// step fails, so loadTile tests initFailed as well as a null handle before it goes on.
ErrorCode TIFFileData::init(const TIFTileLoaderParams& params) {
    currentDirectory = -1;
    if (params.tiled != 1) {
        return makeImgErrorCode(IMG_NOT_SUPPORTED);
    }
    initTIFFHandlersOnce();
    if (!holder.tif) {
        holder.tif = TIFFOpenUtf8(params.fileName, "r");
    }
    if (!holder.tif) {
        const int err = errno;
        return makeErrorCode("TIFFileData::init", IMG_CANNOT_OPEN, "Failed to open file: %i (%i)",
                             err, int(KovaOS::getLastError()));
    }
    TIFF* tif = holder.tif;
    layout = readTIFFLayout(tif);
    const unsigned channels = params.channels;
    const unsigned bitsPerSample = channels ? params.bitsPerPixel / channels : 0;
    direct = isDirectTIFFLayout(layout, channels, bitsPerSample);
    // Tile buffers in proportion to the image and to the file (the texture's header was read
    // from this file too, but the file may have changed since).
    uint32_t width = 0;
    uint32_t height = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
    const auto fits = [&](uint64_t bytes) { return tiffChunksFit(tif, width, height, bytes); };
    ErrorCode result;
    if (direct) {
        writer = std::make_unique<TIFFPixelWriter>();
        // libtiff is asked for decoded floats here, before TIFFTileSize below, because the tile
        // size it reports depends on the format it decodes to.
        if (layout.photometric == PHOTOMETRIC_LOGL || layout.photometric == PHOTOMETRIC_LOGLUV) {
            TIFFSetField(tif, TIFFTAG_SGILOGDATAFMT, SGILOGDATAFMT_FLOAT);
        }
        const int table =
            buildTIFFColourTable(tif, layout.photometric, bitsPerSample, channels, colourTable);
        if (table == 0 || (layout.photometric == PHOTOMETRIC_PALETTE && table != 1)) {
            result = makeImgErrorCode(IMG_READ_ERROR);
        } else {
            tileSize = TIFFTileSize(tif);
            // One slot of tileSize for each channel, which is what separate planes fill. A 32x32
            // tile of 8-bit RGB in planes has tileSize 1024 and takes 3072 bytes; interleaved,
            // tileSize is already 3072 and the block 9216. A failed size counts as 0 bytes and
            // cannot yield a buffer.
            const uint64_t bytes = uint64_t(channels) * uint64_t(tileSize > 0 ? tileSize : 0);
            if (!fits(bytes)) {
                result = makeImgErrorCode(IMG_READ_ERROR);
            } else if (tileBuffer.reset(zeroedBlock(bytes)); !tileBuffer) {
                result = makeImgErrorCode(IMG_NO_MEMORY);
            } else {
                writer->tiled = true;
                writer->tileWidth = params.tileWidth;
                writer->tileHeight = params.tileHeight;
            }
        }
    } else {
        // One 32-bit word a pixel, the form TIFFReadRGBATile delivers: a 32x32 tile takes 1024
        // words or 4096 bytes.
        const uint64_t words = uint64_t(params.tileWidth > 0 ? params.tileWidth : 0) *
                               uint64_t(params.tileHeight > 0 ? params.tileHeight : 0);
        const tmsize_t chunk = TIFFTileSize(tif);
        if (!fits(uint64_t(chunk > 0 ? chunk : 0)) || !fits(words * 4)) {
            result = makeImgErrorCode(IMG_READ_ERROR);
        } else if (rgbaTile.reset(zeroedBlock(words * 4)); !rgbaTile) {
            result = makeImgErrorCode(IMG_NO_MEMORY);
        }
    }
    holder.active = 0;
    return result;
}

TIFTileLoaderParams::TIFTileLoaderParams(void* context) : fileData(new TIFFileData(context)) {}

TIFTileLoaderParams::~TIFTileLoaderParams() {
    releaseFileData();
}

void TIFTileLoaderParams::releaseFileData() {
    delete fileData;
    fileData = nullptr;
}

// Holds the lock for the whole load, because the handle, its current directory, the buffers and
// the writer are shared by the tiles of the file. The first call runs init; after that come the
// checks of the position, the choice of the level's directory, and either a copy from an RGBA tile
// or the decoding of the raw one into target.
ErrorCode TIFTileLoaderParams::loadTile(int column, int row, int level, ImgBuffer* target) {
    TIFFileData* data = fileData;
    if (!data || !target) {
        return makeImgErrorCode(IMG_READ_ERROR);
    }
    CriticalSectionLock hold(data->lock);
    if (!data->initialised) {
        // Tried once: a file that cannot be set up stays unusable.
        data->initFailed = data->init(*this).isError();
        data->initialised = 1;
    }
    TIFF* tif = data->holder.tif;
    if (!tif || data->initFailed) {
        return makeImgErrorCode(IMG_READ_ERROR);
    }
    if (column < 0 || row < 0 || level < 0 || level >= int(data->directoryTiles.size()) ||
        (levels && level >= levelCount) || tileWidth <= 0 || tileHeight <= 0) {
        return makeImgErrorCode(IMG_READ_ERROR);
    }
    // Multiplied in 64 bits, since the products can pass the range of int: column 100000 with a
    // 32768 wide tile gives 3276800000 and is refused. The narrowing casts of x0 and y0 further
    // down rely on this bound.
    const int64_t x0 = int64_t(column) * tileWidth;
    const int64_t y0 = int64_t(row) * tileHeight;
    if (x0 > INT_MAX || y0 > INT_MAX) {
        return makeImgErrorCode(IMG_READ_ERROR);
    }
    const TIFFTileExtent levelTile = data->directoryTiles[size_t(level)];
    if (levelTile.width <= 0 || levelTile.height <= 0 || levelTile.width > tileWidth ||
        levelTile.height > tileHeight) {
        return makeImgErrorCode(IMG_FORMAT_ERROR);
    }
    const bool small = levelTile.width < tileWidth || levelTile.height < tileHeight;
    // Pixels land inside the level: its own size bounds the writes.
    const int levelWidth = levels ? levels[level].width : width;
    const int levelHeight = levels ? levels[level].height : height;

    ActiveGuard active(data->holder);
    // Tiles of the same level skip the directory change. After a failure -1 matches no level, so
    // the next call selects its directory again instead of relying on the handle's state.
    if (level != data->currentDirectory) {
        if (!TIFFSetDirectory(tif, uint16_t(level))) {
            data->currentDirectory = -1;
            return makeImgErrorCode(IMG_READ_ERROR);
        }
        data->currentDirectory = level;
    }
    // The buffers hold a tile of directory 0: a directory whose tiles grew since the header
    // was read is refused.
    uint32_t fileTileWidth = 0;
    uint32_t fileTileHeight = 0;
    if (!TIFFGetField(tif, TIFFTAG_TILEWIDTH, &fileTileWidth) ||
        !TIFFGetField(tif, TIFFTAG_TILELENGTH, &fileTileHeight) ||
        fileTileWidth != uint32_t(levelTile.width) ||
        fileTileHeight != uint32_t(levelTile.height)) {
        return makeImgErrorCode(IMG_FORMAT_ERROR);
    }

    if (!data->direct) {
        uint32_t* raster = reinterpret_cast<uint32_t*>(data->rgbaTile.get());
        if (!TIFFReadRGBATile(tif, uint32_t(x0), uint32_t(y0), raster)) {
            return makeImgErrorCode(IMG_READ_ERROR);
        }
        // Bottom-up rows of the level's tile.
        constexpr float kScale = 0.00390625f;
        const int h = levelTile.height;
        std::vector<float> row(size_t(levelTile.width) * 4);
        for (int r = 0; r < h; ++r) {
            // Row 0 of the raster is the lowest row of the tile: with y0 = 16 and h = 16, r = 0 is
            // y = 31 and r = 15 is y = 16. Rows below the level therefore come first, which is why
            // the loop skips them and goes on.
            const int64_t y = y0 + h - 1 - r;
            if (y >= levelHeight) {
                continue;
            }
            const uint32_t* p = raster + size_t(r) * size_t(levelTile.width);
            float* rgba = row.data();
            int i = 0;
            for (; i < levelTile.width && x0 + i < levelWidth; ++i, rgba += 4) {
                const uint32_t abgr = p[i];
                rgba[0] = float(TIFFGetR(abgr)) * kScale;
                rgba[1] = float(TIFFGetG(abgr)) * kScale;
                rgba[2] = float(TIFFGetB(abgr)) * kScale;
                rgba[3] = float(TIFFGetA(abgr)) * kScale;
            }
            if (i > 0) {
                target->setRowFloat(unsigned(x0), unsigned(y), row.data(), unsigned(i));
            }
        }
        return {};
    }

    const unsigned channels = this->channels;
    const unsigned bitsPerSample = channels ? bitsPerPixel / channels : 0;
    // x0 and y0 are multiples of the tile size of directory 0, so a smaller tile has a correct
    // position only at the origin.
    if ((small && (column != 0 || row != 0)) || !channels || bytesPerPixel % int(channels) != 0) {
        return makeImgErrorCode(IMG_FORMAT_ERROR);
    }
    TIFFPixelWriter& writer = *data->writer;
    writer.target = target;
    writer.width = levelWidth;
    writer.height = levelHeight;
    writer.orientation = data->layout.orientation;
    writer.setTile(int(x0), int(y0));

    const bool separate = data->layout.planar == PLANARCONFIG_SEPARATE;
    const unsigned planes = separate ? channels : 1;
    const unsigned planeBits = tiffDecodedBitsPerPixel(data->layout, channels, bitsPerSample);
    // Bytes a plane has to deliver, each row rounded up to whole bytes: 16 pixels of 24 bits are
    // 48 bytes, times 16 rows is 768. A shorter read is an error.
    const uint64_t needed = (uint64_t(levelTile.width) * planeBits + 7) / 8 * levelTile.height;
    if (small && planeBits % 8 != 0) {
        return makeImgErrorCode(IMG_FORMAT_ERROR);
    }
    const tmsize_t planeSize = data->tileSize;
    // Bytes the coming reads leave untouched must be zero, not pixels of the tile loaded before.
    std::memset(data->tileBuffer.get(), 0, size_t(channels) * size_t(planeSize));
    for (unsigned c = 0; c < planes; ++c) {
        uint8_t* plane = data->tileBuffer.get() + size_t(c) * size_t(planeSize);
        const uint32_t tile = TIFFComputeTile(tif, uint32_t(x0), uint32_t(y0), 0, uint16_t(c));
        const tmsize_t got = TIFFReadEncodedTile(tif, tile, plane, planeSize);
        if (got < 0 || uint64_t(got) < needed) {
            return makeImgErrorCode(IMG_READ_ERROR);
        }
        if (small) {
            // The writer was given the full tile width in init, so packed short rows are moved to
            // that spacing: at 24 bits a pixel, rows 48 bytes apart for 16 pixels become 96 bytes
            // apart for 32.
            expandTileRows(plane, int(planeBits / 8), tileWidth, levelTile.width, levelTile.height);
        }
        const uint64_t readable = separate ? uint64_t(planeSize) : uint64_t(channels) * planeSize;
        data->readers[c].init(plane, readable > INT_MAX ? INT_MAX : int(readable));
    }
    // An ImgErrorCode thrown while decoding becomes a return value here. Any other exception
    // passes through, and ActiveGuard still clears the flag.
    try {
        decodeTIFFPixels(data->readers, data->layout.sampleFormat, data->layout.planar,
                         data->layout.photometric, &data->colourTable, *this, writer);
    } catch (ImgErrorCode thrown) {
        return makeImgErrorCode(thrown);
    }
    return {};
}

} // namespace KUtils
