#include "core/image/tiff/tiff_reader_internal.h"

#include "core/critical_section_lock.h"
#include "core/image/image_file.h"
#include "platform/os/clock.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace KUtils {

namespace {

constexpr int kOpenAttempts = 10;

std::atomic<tiffTesting::OpenFunction> g_open{nullptr};

// Made on first use: the readers may run before or after the module's static initialisation.
ModuleLock& handlersLock() {
    static ModuleLock lock;
    return lock;
}
std::atomic<bool> g_handlersSet{false};

ModuleLock& colourMapLock() {
    static ModuleLock lock;
    return lock;
}

// 2^bits - 1 and 2^(bits-1) - 1 as floats; reads wider than 32 bits are cut to 32.
float unsignedMax(unsigned bits) {
    return float(std::ldexp(1.0, int(bits > 32 ? 32 : bits)) - 1.0);
}

float readUnsigned(BitReader& reader, unsigned bits) {
    const float max = unsignedMax(bits);
    return max > 0.0f ? float(reader.readBits(int(bits))) / max : 0.0f;
}

float readSigned(BitReader& reader, unsigned bits) {
    const unsigned b = bits > 32 ? 32 : bits;
    uint32_t raw = reader.readBits(int(b));
    if (b < 32 && (raw & (uint32_t(1) << (b - 1)))) {
        raw |= ~((uint32_t(1) << b) - 1);
    }
    int64_t v = int32_t(raw);
    const int64_t lowest = -(int64_t(1) << (b - 1));
    if (v == lowest) {
        ++v;
    }
    const float max = float(std::ldexp(1.0, int(b) - 1) - 1.0);
    return max > 0.0f ? float(v) / max : 0.0f;
}

float readSample(BitReader& reader, uint16_t sampleFormat, unsigned bits) {
    switch (sampleFormat) {
    case SAMPLEFORMAT_INT:
        return readSigned(reader, bits);
    case SAMPLEFORMAT_IEEEFP:
        return reader.readFloatSample(int(bits));
    default:
        return readUnsigned(reader, bits);
    }
}

// CIE XYZ to linear RGB.
void xyzToRgb(float x, float y, float z, float* rgba) {
    rgba[0] = 2.5656195f * x - 1.1669891f * y - 0.39851087f * z;
    rgba[1] = -1.0220947f * x + 1.9782606f * y + 0.04382098f * z;
    rgba[2] = 0.07469799f * x - 0.2518506f * y + 1.1767995f * z;
    rgba[3] = 1.0f;
}

} // namespace

void tiffTesting::setOpenFunction(OpenFunction open) {
    g_open.store(open);
}

namespace {

// One attempt. The file is opened here and handed to libtiff, so that the retry rule sees the
// open's own errno: libtiff leaves EINVAL behind for a file it cannot parse, and a damaged file
// must fail at once rather than after nine sleeps. fileFailed tells the two apart.
TIFF* openOnce(const char* path, const char* mode, bool& fileFailed) {
    fileFailed = true;
    if (const tiffTesting::OpenFunction open = g_open.load()) {
        return open(path, mode);
    }
    if (!path) {
        errno = EINVAL;
        return nullptr;
    }
    if (std::strchr(mode, 'w') || std::strchr(mode, 'a') || std::strchr(mode, '+')) {
        return TIFFOpen(path, mode);
    }
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    fileFailed = false;
    TIFF* tif = TIFFFdOpen(fd, path, mode);
    if (!tif) {
        const int err = errno;
        ::close(fd); // libtiff closes the descriptor only with a handle it made
        errno = err;
    }
    return tif;
}

} // namespace

TIFF* TIFFOpenUtf8(const char* path, const char* mode) {
    for (int attempt = 1;; ++attempt) {
        bool fileFailed = false;
        TIFF* tif = openOnce(path, mode, fileFailed);
        if (tif) {
            return tif;
        }
        const int err = errno;
        if (attempt == kOpenAttempts || !fileFailed || err != EINVAL) {
            errno = err;
            return nullptr;
        }
        KovaOS::sleepMs(imageOpenRetryDelayMs(KovaOS::getTickCount()));
    }
}

void initTIFFHandlersOnce() {
    if (g_handlersSet.load(std::memory_order_acquire)) {
        return;
    }
    CriticalSectionLock hold(handlersLock());
    if (!g_handlersSet.load(std::memory_order_relaxed)) {
        TIFFSetErrorHandler(nullptr);
        TIFFSetErrorHandlerExt(nullptr);
        TIFFSetWarningHandler(nullptr);
        TIFFSetWarningHandlerExt(nullptr);
        g_handlersSet.store(true, std::memory_order_release);
    }
}

TIFFLayout readTIFFLayout(TIFF* tif) {
    TIFFLayout layout;
    uint16_t v = 0;
    if (TIFFGetField(tif, TIFFTAG_SAMPLEFORMAT, &v) && v != SAMPLEFORMAT_VOID) {
        layout.sampleFormat = v;
    }
    if (TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &v)) {
        layout.photometric = v;
        layout.hasPhotometric = true;
    }
    if (TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &v)) {
        layout.planar = v;
    }
    if (TIFFGetField(tif, TIFFTAG_COMPRESSION, &v)) {
        layout.compression = v;
    }
    if (TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &v)) {
        layout.orientation = v;
    }
    return layout;
}

bool isDirectTIFFLayout(const TIFFLayout& layout, unsigned channels, unsigned bitsPerSample) {
    if (channels != 1 && channels != 3 && channels != 4) {
        return false;
    }
    if (!layout.hasPhotometric) {
        return false;
    }
    const uint16_t p = layout.photometric;
    const bool logLuminance = p == PHOTOMETRIC_LOGL || p == PHOTOMETRIC_LOGLUV;
    if (p != PHOTOMETRIC_MINISWHITE && p != PHOTOMETRIC_MINISBLACK && p != PHOTOMETRIC_RGB &&
        p != PHOTOMETRIC_PALETTE && !logLuminance) {
        return false;
    }
    if (layout.planar == PLANARCONFIG_SEPARATE && p != PHOTOMETRIC_RGB && channels != 1) {
        return false;
    }
    switch (layout.sampleFormat) {
    case SAMPLEFORMAT_UINT:
    case SAMPLEFORMAT_INT:
        break;
    case SAMPLEFORMAT_IEEEFP:
        if (bitsPerSample != 16 && bitsPerSample != 32 && bitsPerSample != 64) {
            return false;
        }
        break;
    default:
        return false;
    }
    if (logLuminance && layout.compression != COMPRESSION_SGILOG &&
        layout.compression != COMPRESSION_SGILOG24) {
        return false;
    }
    return true;
}

unsigned tiffDecodedBitsPerPixel(const TIFFLayout& layout, unsigned channels,
                                 unsigned bitsPerSample) {
    const bool logLuminance =
        layout.photometric == PHOTOMETRIC_LOGL || layout.photometric == PHOTOMETRIC_LOGLUV;
    if (layout.planar == PLANARCONFIG_SEPARATE) {
        return logLuminance ? 32 : bitsPerSample;
    }
    switch (layout.photometric) {
    case PHOTOMETRIC_RGB:
        return bitsPerSample * (channels == 4 ? 4 : 3);
    case PHOTOMETRIC_LOGL:
        return 32;
    case PHOTOMETRIC_LOGLUV:
        return 96;
    default:
        return bitsPerSample;
    }
}

int buildTIFFColourTable(TIFF* tif, uint16_t photometric, unsigned bitsPerSample, unsigned,
                         TIFFColourTable& table) {
    if (photometric != PHOTOMETRIC_PALETTE) {
        return 1;
    }
    if (bitsPerSample > 16) {
        return 2;
    }
    CriticalSectionLock hold(colourMapLock());
    uint16_t* red = nullptr;
    uint16_t* green = nullptr;
    uint16_t* blue = nullptr;
    if (!TIFFGetField(tif, TIFFTAG_COLORMAP, &red, &green, &blue) || !red || !green || !blue) {
        return 0;
    }
    // libtiff holds 2^(its bits per sample) entries; the table is sized by ours.
    const int entries = 1 << bitsPerSample;
    table.setCount(entries);
    constexpr float kScale = 1.0f / 65535.0f;
    for (int i = 0; i < entries; ++i) {
        table[i] = {float(red[i]) * kScale, float(green[i]) * kScale, float(blue[i]) * kScale};
    }
    return 1;
}

void TIFFPixelWriter::setTile(int tileX0, int tileY0) {
    x0 = tileX0;
    y0 = tileY0;
    clippedWidth = width - x0 < tileWidth ? width - x0 : tileWidth;
    clippedHeight = height - y0 < tileHeight ? height - y0 : tileHeight;
}

void TIFFPixelWriter::put(int64_t index, const float* rgba) const {
    int64_t x;
    int64_t y;
    if (tiled) {
        x = x0 + index % tileWidth;
        y = y0 + index / tileWidth;
    } else {
        x = index;
        y = row;
    }
    if (x < 0 || y < 0 || x >= width || y >= height) {
        return;
    }
    switch (orientation) {
    case ORIENTATION_TOPRIGHT:
    case ORIENTATION_RIGHTTOP:
        x = width - 1 - x;
        break;
    case ORIENTATION_BOTRIGHT:
    case ORIENTATION_RIGHTBOT:
        x = width - 1 - x;
        y = height - 1 - y;
        break;
    case ORIENTATION_BOTLEFT:
    case ORIENTATION_LEFTBOT:
        y = height - 1 - y;
        break;
    default:
        break;
    }
    target->setPixelFloat(unsigned(x), unsigned(y), rgba);
}

void decodeTIFFPixels(BitReader* readers, uint16_t sampleFormat, uint16_t planar,
                      uint16_t photometric, const TIFFColourTable* table, const IMGINFO& info,
                      const TIFFPixelWriter& writer) {
    const unsigned channels = info.channels;
    const unsigned bits = channels ? info.bitsPerPixel / channels : 0;
    const bool separate = planar == PLANARCONFIG_SEPARATE;
    const int64_t count = writer.runLength();
    float rgba[4];
    switch (photometric) {
    case PHOTOMETRIC_MINISWHITE:
    case PHOTOMETRIC_MINISBLACK:
        for (int64_t i = 0; i < count; ++i) {
            float v = readSample(readers[0], sampleFormat, bits);
            if (photometric == PHOTOMETRIC_MINISWHITE) {
                v = 1.0f - v;
            }
            rgba[0] = rgba[1] = rgba[2] = v;
            rgba[3] = 1.0f;
            writer.put(i, rgba);
        }
        break;
    case PHOTOMETRIC_PALETTE: {
        const int entries = table ? table->count() : 0;
        for (int64_t i = 0; i < count; ++i) {
            const uint32_t index = readers[0].readBits(int(bits));
            if (index < uint32_t(entries)) {
                const TIFFColour& c = (*table)[int(index)];
                rgba[0] = c.red;
                rgba[1] = c.green;
                rgba[2] = c.blue;
            } else {
                rgba[0] = rgba[1] = rgba[2] = 0.0f;
            }
            rgba[3] = 1.0f;
            writer.put(i, rgba);
        }
        break;
    }
    case PHOTOMETRIC_RGB:
        for (int64_t i = 0; i < count; ++i) {
            for (int c = 0; c < 3; ++c) {
                rgba[c] = readSample(readers[separate ? c : 0], sampleFormat, bits);
            }
            rgba[3] =
                channels == 4 ? readSample(readers[separate ? 3 : 0], sampleFormat, bits) : 1.0f;
            writer.put(i, rgba);
        }
        break;
    case PHOTOMETRIC_LOGL:
        for (int64_t i = 0; i < count; ++i) {
            const float y = readers[0].readFloatSample(32);
            xyzToRgb(y, y, y, rgba);
            writer.put(i, rgba);
        }
        break;
    case PHOTOMETRIC_LOGLUV:
        for (int64_t i = 0; i < count; ++i) {
            const float x = readers[0].readFloatSample(32);
            const float y = readers[0].readFloatSample(32);
            const float z = readers[0].readFloatSample(32);
            xyzToRgb(x, y, z, rgba);
            writer.put(i, rgba);
        }
        break;
    default:
        break;
    }
}

uint64_t tiffMaxTilePixels(uint32_t width, uint32_t height) {
    const uint64_t padded =
        ((uint64_t(width) + 15) / 16 * 16) * ((uint64_t(height) + 15) / 16 * 16);
    const uint64_t limit = std::min(padded, 4 * uint64_t(width) * height);
    return std::max(limit, uint64_t(1) << 20);
}

uint64_t tiffChunkBudget(uint32_t width, uint32_t height) {
    return std::max<uint64_t>(uint64_t(width) * height * 32, uint64_t(16) << 20);
}

bool hasTIFFAlphaSample(TIFF* tif) {
    uint16_t count = 0;
    uint16_t* kinds = nullptr;
    if (!TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &count, &kinds) || !kinds) {
        return false;
    }
    for (uint16_t i = 0; i < count; ++i) {
        if (kinds[i] == EXTRASAMPLE_ASSOCALPHA || kinds[i] == EXTRASAMPLE_UNASSALPHA) {
            return true;
        }
    }
    return false;
}

ErrorCode readTIFFRGBAImage(TIFF* tif, ImgBuffer* sink, const IMGINFO& info) {
    const uint64_t width = uint64_t(info.width > 0 ? info.width : 0);
    const uint64_t height = uint64_t(info.height > 0 ? info.height : 0);
    const uint64_t words = width * height;
    if (words == 0) {
        return makeImgErrorCode(IMG_NOT_SUPPORTED);
    }
    // The sink first: its limit applies before the raster, as large as the image, is made.
    sink->setSize(info.width, info.height);
    if (!sink->allocMem()) {
        return makeImgErrorCode(IMG_NO_MEMORY);
    }
    uint32_t* raster = words <= SIZE_MAX / sizeof(uint32_t)
                           ? static_cast<uint32_t*>(std::malloc(size_t(words) * sizeof(uint32_t)))
                           : nullptr;
    if (!raster) {
        sink->freeMem();
        return makeImgErrorCode(IMG_NO_MEMORY);
    }
    struct Free {
        void* p;
        ~Free() { std::free(p); }
    } freeRaster{raster};
    // libtiff reads a tile or a strip at a time, into a buffer of its declared size: a tile far
    // larger than the image, or a tile or strip of more than 32 bytes a pixel of the image
    // (absurd sample counts), is refused before libtiff allocates it.
    uint32_t tileWidth = 0;
    uint32_t tileLength = 0;
    const bool tiled = TIFFIsTiled(tif);
    const tmsize_t chunk = tiled ? TIFFTileSize(tif) : TIFFStripSize(tif);
    const uint64_t budget = tiffChunkBudget(uint32_t(width), uint32_t(height));
    if ((tiled && TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tileWidth) &&
         TIFFGetField(tif, TIFFTAG_TILELENGTH, &tileLength) &&
         uint64_t(tileWidth) * tileLength > tiffMaxTilePixels(uint32_t(width), uint32_t(height))) ||
        (chunk > 0 && uint64_t(chunk) > budget)) {
        sink->freeMem();
        return makeImgErrorCode(IMG_READ_ERROR);
    }
    if (!TIFFReadRGBAImage(tif, uint32_t(width), uint32_t(height), raster, 0)) {
        sink->freeMem();
        return makeImgErrorCode(IMG_NOT_SUPPORTED);
    }
    constexpr float kScale = 0.003921569f;
    // libtiff's raster carries the alpha of an alpha extra sample (grey with alpha included);
    // other images without four channels are opaque.
    const bool alpha = info.channels == 4 || (info.channels == 2 && hasTIFFAlphaSample(tif));
    for (uint64_t j = 0; j < height; ++j) {
        const uint32_t* p = raster + j * width;
        const unsigned y = unsigned(height - 1 - j);
        for (uint64_t x = 0; x < width; ++x) {
            const uint32_t abgr = p[x];
            const float rgba[4] = {float(TIFFGetR(abgr)) * kScale, float(TIFFGetG(abgr)) * kScale,
                                   float(TIFFGetB(abgr)) * kScale,
                                   alpha ? float(TIFFGetA(abgr)) * kScale : 1.0f};
            sink->setPixelFloat(unsigned(x), y, rgba);
        }
    }
    return {};
}

void expandTileRows(uint8_t* buffer, int bytesPerPixel, int pitch, int width, int rows) {
    const size_t rowBytes = size_t(width) * size_t(bytesPerPixel);
    for (int r = rows - 1; r > 0; --r) {
        std::memmove(buffer + size_t(r) * size_t(pitch) * size_t(bytesPerPixel),
                     buffer + size_t(r) * rowBytes, rowBytes);
    }
}

} // namespace KUtils
