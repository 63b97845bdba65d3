#include "core/image/bmp_loader.h"

#include "core/image/image_file.h"

#include <climits>
#include <cstring>
#include <vector>

namespace KUtils {

namespace {

constexpr uint16_t kBmpSignature = 0x4D42; // "BM"
constexpr size_t kFileHeaderSize = 14;
constexpr size_t kInfoHeaderSize = 40;

struct BmpHeader {
    uint32_t pixelOffset;
    int32_t width;
    int32_t height;
    uint16_t bitCount;
    uint32_t compression;
    uint32_t coloursUsed;
};

ImgErrorCode readHeader(ImageSource& source, BmpHeader& h) {
    uint8_t file[kFileHeaderSize];
    if (!source.read(file, sizeof file)) {
        return IMG_READ_ERROR;
    }
    if (readLE16(file) != kBmpSignature) {
        return IMG_FORMAT_ERROR;
    }
    uint8_t info[kInfoHeaderSize];
    if (!source.read(info, sizeof info)) {
        return IMG_READ_ERROR;
    }
    h.pixelOffset = readLE32(file + 10);
    h.width = int32_t(readLE32(info + 4));
    h.height = int32_t(readLE32(info + 8));
    h.bitCount = readLE16(info + 14);
    h.compression = readLE32(info + 16);
    h.coloursUsed = readLE32(info + 32);
    return IMG_NO_ERROR;
}

// The record keeps the low 16 bits of the sizes as signed values: a BMP wider than 32767
// pixels reports a negative width there while the sink gets the full one.
void fillInfo(IMGINFO* info, const BmpHeader& h, int32_t absHeight) {
    if (!info) {
        return;
    }
    info->setAllZero();
    info->width = int16_t(uint32_t(h.width) & 0xFFFF);
    info->height = int16_t(uint32_t(absHeight) & 0xFFFF);
    info->bitsPerPixel = h.bitCount;
    info->channels = h.bitCount / 8u;
}

bool supportedBitCount(uint16_t bits) {
    return bits == 1 || bits == 4 || bits == 8 || bits == 24 || bits == 32;
}

} // namespace

ImgErrorCode decodeBMP(ImageSource& source, ImgBuffer* sink, IMGINFO* info) {
    BmpHeader h;
    if (ImgErrorCode code = readHeader(source, h)) {
        return code;
    }
    if (h.compression != 0 || !supportedBitCount(h.bitCount)) {
        return IMG_NOT_SUPPORTED;
    }
    // The table holds 256 entries whatever "colours used" says; entries the file does not
    // provide stay 0, so every index of up to 8 bits stays inside it.
    uint32_t palette[256] = {};
    if (h.bitCount <= 8) {
        uint32_t entries = h.coloursUsed ? h.coloursUsed : 1u << h.bitCount;
        if (entries > 256) {
            entries = 256;
        }
        uint8_t raw[256 * 4];
        if (!source.read(raw, entries * 4)) {
            return IMG_READ_ERROR;
        }
        for (uint32_t i = 0; i < entries; ++i) {
            palette[i] = readLE32(raw + 4 * i);
        }
    }
    // A negative width, or a height whose absolute value does not exist, is no image.
    if (h.width < 0 || h.height == INT32_MIN) {
        return IMG_FORMAT_ERROR;
    }
    const bool topDown = h.height < 0;
    const int32_t height = topDown ? -h.height : h.height;
    const int32_t width = h.width;

    fillInfo(info, h, height);
    sink->setSize(width, height);
    if (!sink->allocMem()) {
        return IMG_NO_MEMORY;
    }
    if (!source.seek(h.pixelOffset)) {
        return IMG_READ_ERROR;
    }
    const uint64_t rowSize = (uint64_t(h.bitCount) * uint64_t(width) + 31) / 32 * 4;
    // No pixels: nothing to read (a zero-width image would otherwise read its empty rows, as
    // many as its height declares).
    if (height == 0 || width == 0) {
        return IMG_NO_ERROR;
    }
    // A row the file cannot hold would end in a short read: say so before allocating it.
    if (rowSize > source.remaining()) {
        return IMG_READ_ERROR;
    }
    std::vector<uint8_t> row(static_cast<size_t>(rowSize));
    int32_t y = topDown ? 0 : height - 1;
    const int32_t step = topDown ? 1 : -1;
    for (int32_t i = 0; i < height; ++i, y += step) {
        if (!source.read(row.data(), row.size())) {
            return IMG_READ_ERROR;
        }
        const uint8_t* p = row.data();
        for (int32_t x = 0; x < width; ++x) {
            uint32_t argb;
            switch (h.bitCount) {
            case 1:
                argb = palette[(p[x / 8] >> (7 - x % 8)) & 1];
                break;
            case 4:
                argb = palette[x % 2 == 0 ? p[x / 2] >> 4 : p[x / 2] & 0x0F];
                break;
            case 8:
                argb = palette[p[x]];
                break;
            case 24: {
                const uint8_t* s = p + size_t(x) * 3;
                argb = 0xFF000000u | uint32_t(s[2]) << 16 | uint32_t(s[1]) << 8 | s[0];
                break;
            }
            default:
                argb = readLE32(p + size_t(x) * 4);
                break;
            }
            sink->setPixel(unsigned(x), unsigned(y), argb);
        }
    }
    return IMG_NO_ERROR;
}

ImgErrorCode decodeBMPHeader(ImageSource& source, IMGINFO* info) {
    BmpHeader h;
    if (ImgErrorCode code = readHeader(source, h)) {
        return code;
    }
    if (h.compression != 0 || (h.bitCount != 24 && h.bitCount != 32)) {
        return IMG_NOT_SUPPORTED;
    }
    const int32_t height = h.height < 0 ? int32_t(0u - uint32_t(h.height)) : h.height;
    fillInfo(info, h, height);
    return IMG_NO_ERROR;
}

namespace {

ImgErrorCode readBMP(FILE* file, ImgBuffer* sink, IMGINFO* info) {
    ImageSource source(file);
    return sink ? decodeBMP(source, sink, info) : decodeBMPHeader(source, info);
}

} // namespace

ErrorCode LoadBMPFile(const char* path, ImgBuffer* sink, IMGINFO* info) {
    return loadImageFile<readBMP>(path, "LoadBMPFile", sink, info);
}

ErrorCode LoadBMPHeader(const char* path, IMGINFO* info) {
    return loadImageFile<readBMP>(path, "LoadBMPHeader", nullptr, info);
}

} // namespace KUtils
