// The formats the image library reads, in the order LoadImageFile tests their extensions.
#pragma once

#include "core/error_code.h"
#include "core/image/img_buffer.h"
#include "core/image/img_info.h"

#include <cstdint>

namespace KUtils {

// Format ids, in their own numbering (not the table's row order).
enum ImageFormatId : int {
    kImageFormatBMP = 0,
    kImageFormatEXR = 1,
    kImageFormatHDR = 2,
    kImageFormatJPEG = 3,
    kImageFormatPIC = 4,
    kImageFormatPNG = 5,
    kImageFormatSGI = 6,
    kImageFormatTGA = 7,
    kImageFormatTIFF = 8,
    kImageFormatPSD = 9,
    kImageFormatDDS = 10,
};

using ImageFileLoader = ErrorCode (*)(const char* path, ImgBuffer* sink, IMGINFO* info);
using ImageHeaderLoader = ErrorCode (*)(const char* path, IMGINFO* info);
// 1 when it wrote an identifying text of the image into the buffer, else 0.
using ImageHashFunction = int (*)(const char* path, char* out, int outSize);

struct ImageFormatRow {
    char extensions[32];        // upper case with the leading dot, separated by '|'
    ImageFileLoader fileLoader; // null for PSD, which LoadImageFile reads with its layer names
    ImageHeaderLoader headerLoader;
    ImageHashFunction hash; // OpenEXR and TIFF only
    int64_t formatId;
};

constexpr int kImageFormatCount = 11;
extern const ImageFormatRow ImageFormatTable[kImageFormatCount];

// The first row carrying the format id, or -1.
int imageFormatRow(int64_t formatId);

// True when the name is longer than one of the list's '|'-separated entries and ends with it,
// compared without regard to case.
bool extensionMatches(const char* name, const char* list);

// True when the big-endian value spells the four characters, most significant byte first.
bool fourCCEquals(uint32_t value, const char* text);

} // namespace KUtils
