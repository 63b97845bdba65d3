#include "core/image/tiff/tiff_loader.h"

#include "core/image/sha1_text.h"
#include "core/image/tiff/tiff_file_data_internal.h"
#include "core/image/tiff/tiff_reader_internal.h"
#include "platform/os/file.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace KUtils {

namespace {

ErrorCode tiffOpenError(const char* function) {
    const int err = errno;
    return makeErrorCode(function, IMG_CANNOT_OPEN, "Failed to open file: %i (%i)", err,
                         int(KovaOS::getLastError()));
}

// A zeroed block from the C runtime heap, freed at the end of the scope.
struct ZeroedBuffer {
    explicit ZeroedBuffer(uint64_t bytes)
        : data(bytes && bytes <= SIZE_MAX ? static_cast<uint8_t*>(std::calloc(size_t(bytes), 1))
                                          : nullptr),
          size(data ? bytes : 0) {}
    ~ZeroedBuffer() { std::free(data); }
    ZeroedBuffer(const ZeroedBuffer&) = delete;
    ZeroedBuffer& operator=(const ZeroedBuffer&) = delete;
    uint8_t* data;
    uint64_t size;
};

// BitReader sizes are ints; a reader never needs more than one run's bytes ahead of it.
int readerSize(uint64_t bytes) {
    return bytes > uint64_t(INT_MAX) ? INT_MAX : int(bytes);
}

uint64_t bytesFor(uint64_t pixels, unsigned bitsPerPixel) {
    return (pixels * bitsPerPixel + 7) / 8;
}

struct DirectRead {
    TIFF* tif;
    const IMGINFO& info;
    const TIFFLayout& layout;
    unsigned bitsPerSample;
    const TIFFColourTable* table;
    TIFFPixelWriter& writer;

    unsigned planes() const { return layout.planar == PLANARCONFIG_SEPARATE ? info.channels : 1; }
    unsigned planeBits() const {
        return tiffDecodedBitsPerPixel(layout, info.channels, bitsPerSample);
    }
    void decode(BitReader* readers) const {
        decodeTIFFPixels(readers, layout.sampleFormat, layout.planar, layout.photometric, table,
                         info, writer);
    }

    ImgErrorCode tiles() const;
    ImgErrorCode strips() const;
};

// Every byte count libtiff answers is checked against what the decoder takes, so no pixel is
// ever decoded from bytes libtiff did not write; the tile buffer needs no clearing (and a large
// one stays untouched where libtiff writes nothing).
ImgErrorCode DirectRead::tiles() const {
    const tmsize_t tileSize = TIFFTileSize(tif);
    if (tileSize <= 0) {
        return IMG_READ_ERROR;
    }
    uint32_t tileWidth = 0;
    uint32_t tileLength = 0;
    if (!TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tileWidth) ||
        !TIFFGetField(tif, TIFFTAG_TILELENGTH, &tileLength) || !tileWidth || !tileLength) {
        return IMG_READ_ERROR;
    }
    // A tile far larger than the image it tiles is no image of this size: refused before its
    // buffer is made.
    if (uint64_t(tileWidth) * tileLength >
        tiffMaxTilePixels(uint32_t(info.width), uint32_t(info.height))) {
        return IMG_READ_ERROR;
    }
    // Interleaved samples share one plane.
    const unsigned n = planes();
    if (uint64_t(n) * uint64_t(tileSize) >
        tiffChunkBudget(uint32_t(info.width), uint32_t(info.height))) {
        return IMG_READ_ERROR;
    }
    ZeroedBuffer buffer(uint64_t(n) * uint64_t(tileSize));
    if (!buffer.data) {
        return IMG_NO_MEMORY;
    }
    const uint64_t needed = bytesFor(tileWidth, planeBits()) * tileLength;
    if (needed > uint64_t(tileSize)) {
        return IMG_READ_ERROR;
    }
    writer.tiled = true;
    writer.tileWidth = int(tileWidth);
    writer.tileHeight = int(tileLength);
    // 64-bit positions: the step past the last tile must not wrap.
    const uint64_t width = uint64_t(info.width);
    const uint64_t height = uint64_t(info.height);
    for (uint64_t y0 = 0; y0 < height; y0 += tileLength) {
        for (uint64_t x0 = 0; x0 < width; x0 += tileWidth) {
            writer.setTile(int(x0), int(y0));
            BitReader readers[4];
            for (unsigned c = 0; c < n; ++c) {
                uint8_t* plane = buffer.data + size_t(c) * size_t(tileSize);
                const uint32_t tile =
                    TIFFComputeTile(tif, uint32_t(x0), uint32_t(y0), 0, uint16_t(c));
                const tmsize_t got = TIFFReadEncodedTile(tif, tile, plane, tileSize);
                if (got < 0 || uint64_t(got) < needed) {
                    return IMG_READ_ERROR;
                }
                readers[c].init(plane, readerSize(uint64_t(got)));
            }
            decode(readers);
        }
    }
    return IMG_NO_ERROR;
}

ImgErrorCode DirectRead::strips() const {
    const tmsize_t stripSize = TIFFStripSize(tif);
    if (stripSize <= 0) {
        return IMG_READ_ERROR;
    }
    const unsigned n = planes();
    if (uint64_t(n) * uint64_t(stripSize) >
        tiffChunkBudget(uint32_t(info.width), uint32_t(info.height))) {
        return IMG_READ_ERROR;
    }
    ZeroedBuffer buffer(uint64_t(n) * uint64_t(stripSize));
    if (!buffer.data) {
        return IMG_NO_MEMORY;
    }
    uint32_t rowsPerStrip = 0;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
    const uint32_t height = uint32_t(info.height);
    if (rowsPerStrip == 0 || rowsPerStrip > height) {
        rowsPerStrip = height;
    }
    const uint64_t rowBytes = bytesFor(uint32_t(info.width), planeBits());
    writer.tiled = false;
    BitReader readers[4];
    tmsize_t got[4] = {};
    uint32_t stripStart = 0;
    for (uint32_t i = 0; i < height; ++i) {
        if (i % rowsPerStrip == 0) {
            stripStart = i;
            const uint32_t rows = height - i < rowsPerStrip ? height - i : rowsPerStrip;
            const uint64_t needed = rowBytes * rows;
            // No clearing: the readers stop at what libtiff wrote, which covers every row.
            for (unsigned c = 0; c < n; ++c) {
                uint8_t* plane = buffer.data + size_t(c) * size_t(stripSize);
                const uint32_t strip = TIFFComputeStrip(tif, i, uint16_t(c));
                got[c] = TIFFReadEncodedStrip(tif, strip, plane, stripSize);
                if (got[c] < 0 || (c > 0 && got[c] != got[0]) || uint64_t(got[c]) < needed) {
                    return IMG_READ_ERROR;
                }
            }
        }
        // Rows start on byte boundaries.
        const uint64_t offset = uint64_t(i - stripStart) * rowBytes;
        for (unsigned c = 0; c < n; ++c) {
            uint8_t* plane = buffer.data + size_t(c) * size_t(stripSize);
            readers[c].init(plane + offset, readerSize(uint64_t(got[c]) - offset));
        }
        writer.row = int(i);
        decode(readers);
    }
    return IMG_NO_ERROR;
}

} // namespace

ErrorCode getTIFFImageInfo(TIFF* tif, IMGINFO* info) {
    uint32_t width = 0;
    uint32_t height = 0;
    if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) ||
        !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height)) {
        return makeImgErrorCode(IMG_FORMAT_ERROR);
    }
    uint16_t bitsPerSample = 8;
    uint16_t samplesPerPixel = 4;
    uint16_t sampleFormat = SAMPLEFORMAT_UINT;
    if (!TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &bitsPerSample)) {
        bitsPerSample = 8;
    }
    if (!TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &samplesPerPixel)) {
        samplesPerPixel = 4;
    }
    if (!TIFFGetField(tif, TIFFTAG_SAMPLEFORMAT, &sampleFormat)) {
        sampleFormat = SAMPLEFORMAT_UINT;
    }
    info->sampleFormat = sampleFormat == SAMPLEFORMAT_INT      ? 1
                         : sampleFormat == SAMPLEFORMAT_IEEEFP ? 2
                                                               : 0;
    info->width = int32_t(width);
    info->height = int32_t(height);
    info->bitsPerPixel = uint32_t(bitsPerSample) * samplesPerPixel;
    info->channels = samplesPerPixel;
    info->bytesPerPixel = int32_t(info->bitsPerPixel / 8);
    return {};
}

ErrorCode LoadTIFHeader(const char* path, IMGINFO* info) {
    initTIFFHandlersOnce();
    TIFF* tif = TIFFOpenUtf8(path, "r");
    if (!tif) {
        return tiffOpenError("LoadTIFHeader");
    }
    TIFFCloser closer{tif};
    return getTIFFImageInfo(tif, info);
}

ErrorCode LoadTIFFile(const char* path, ImgBuffer* sink, IMGINFO* info) {
    initTIFFHandlersOnce();
    TIFF* tif = TIFFOpenUtf8(path, "r");
    if (!tif) {
        return tiffOpenError("LoadTIFFile");
    }
    TIFFCloser closer{tif};
    IMGINFO header;
    ErrorCode result = getTIFFImageInfo(tif, &header);
    if (result.isError()) {
        return result;
    }
    if (info) {
        *info = header;
    }
    const TIFFLayout layout = readTIFFLayout(tif);
    const unsigned bitsPerSample = header.channels ? header.bitsPerPixel / header.channels : 0;
    if (!isDirectTIFFLayout(layout, header.channels, bitsPerSample) || header.width <= 0 ||
        header.height <= 0) {
        return readTIFFRGBAImage(tif, sink, header);
    }
    const bool logLuminance =
        layout.photometric == PHOTOMETRIC_LOGL || layout.photometric == PHOTOMETRIC_LOGLUV;
    if (logLuminance) {
        TIFFSetField(tif, TIFFTAG_SGILOGDATAFMT, SGILOGDATAFMT_FLOAT);
    }
    TIFFColourTable table;
    const int tableState =
        buildTIFFColourTable(tif, layout.photometric, bitsPerSample, header.channels, table);
    if (tableState == 0) {
        return makeImgErrorCode(IMG_READ_ERROR);
    }
    if (layout.photometric == PHOTOMETRIC_PALETTE && tableState != 1) {
        return makeImgErrorCode(IMG_READ_ERROR);
    }
    sink->setSize(header.width, header.height);
    if (!sink->allocMem()) {
        return makeImgErrorCode(IMG_NO_MEMORY);
    }
    TIFFPixelWriter writer;
    writer.target = sink;
    writer.width = header.width;
    writer.height = header.height;
    writer.orientation = layout.orientation;
    const DirectRead read{tif,   header, layout, bitsPerSample, tableState == 1 ? &table : nullptr,
                          writer};
    ImgErrorCode code;
    try {
        code = TIFFIsTiled(tif) ? read.tiles() : read.strips();
    } catch (ImgErrorCode thrown) {
        code = thrown;
    }
    if (code != IMG_NO_ERROR) {
        sink->freeMem();
    }
    return makeImgErrorCode(code);
}

ErrorCode LoadTIFHeaderEx(const char* path, MipMapTileLoaderParams* params) {
    initTIFFHandlersOnce();
    TIFF* tif = TIFFOpenUtf8(path, "r");
    if (!tif) {
        return tiffOpenError("LoadTIFHeaderEx");
    }
    TIFFCloser closer{tif};
    ErrorCode result = getTIFFImageInfo(tif, params);
    if (result.isError()) {
        return result;
    }
    uint32_t tileWidth = 0;
    uint32_t tileLength = 0;
    const bool hasWidth = TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tileWidth);
    const bool hasLength = TIFFGetField(tif, TIFFTAG_TILELENGTH, &tileLength);
    if (hasWidth) {
        params->tileWidth = int32_t(tileWidth);
    }
    if (hasLength) {
        params->tileHeight = int32_t(tileLength);
    }
    const bool tiled = hasWidth && hasLength && TIFFIsTiled(tif);
    const char* textureFormat = nullptr;
    if (!tiled || !TIFFGetField(tif, TIFFTAG_PIXAR_TEXTUREFORMAT, &textureFormat) ||
        !textureFormat || !tileWidth || !tileLength) {
        return {};
    }
    // No more directories than halvings of the larger side, plus one.
    int n = 1;
    uint32_t m = uint32_t(params->width > params->height ? params->width : params->height) / 2;
    while (m > 0 && n <= 0xFFFF && TIFFSetDirectory(tif, uint16_t(n))) {
        ++n;
        if (m < 2) {
            break;
        }
        m /= 2;
    }
    if (n <= 1) {
        return {};
    }
    params->tiled = 1;
    params->setLevelCount(n);
    std::vector<TIFFTileExtent> tiles(static_cast<size_t>(n));
    tiles[0] = {int32_t(tileWidth), int32_t(tileLength)};
    const auto across = [](uint32_t size, uint32_t tile) {
        return int32_t((size + tile - 1) / tile);
    };
    params->levels[0] = {across(uint32_t(params->width), tileWidth),
                         across(uint32_t(params->height), tileLength), params->width,
                         params->height};
    const unsigned bitsPerPixel = params->bitsPerPixel;
    const unsigned bitsPerChannel = params->channels ? bitsPerPixel / params->channels : 0;
    auto* tiffParams = dynamic_cast<TIFTileLoaderParams*>(params);
    ImgErrorCode code = IMG_NO_ERROR;
    for (int j = 1; j < n && code == IMG_NO_ERROR; ++j) {
        uint32_t w = 0;
        uint32_t h = 0;
        uint32_t tw = 0;
        uint32_t th = 0;
        if (!TIFFSetDirectory(tif, uint16_t(j)) || !TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w) ||
            !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h) ||
            !TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw) ||
            !TIFFGetField(tif, TIFFTAG_TILELENGTH, &th) || !w || !h || !tw || !th) {
            code = IMG_FORMAT_ERROR;
            break;
        }
        tiles[size_t(j)] = {int32_t(tw), int32_t(th)};
        params->levels[j] = {across(w, tw), across(h, th), int32_t(w), int32_t(h)};
        if (tw > tileWidth || th > tileLength) {
            code = IMG_FORMAT_ERROR;
        } else if ((tw < tileWidth || th < tileLength) &&
                   (params->levels[j].tilesAcross != 1 || params->levels[j].tilesDown != 1 ||
                    bitsPerPixel % 8 != 0 || bitsPerChannel % 8 != 0)) {
            code = IMG_FORMAT_ERROR;
        }
    }
    if (tiffParams && tiffParams->fileData) {
        tiffParams->fileData->directoryTiles = std::move(tiles);
    }
    return makeImgErrorCode(code);
}

int getTIFFImageHash(const char* path, char* out, int outSize) {
    if (!path || !out || outSize <= 40) {
        return 0;
    }
    initTIFFHandlersOnce();
    TIFF* tif = TIFFOpenUtf8(path, "r");
    if (!tif) {
        return 0;
    }
    TIFFCloser closer{tif};
    const char* description = nullptr;
    if (!TIFFGetField(tif, TIFFTAG_IMAGEDESCRIPTION, &description) || !description) {
        return 0;
    }
    return extractSHA1Text(description, out) ? 1 : 0;
}

} // namespace KUtils
