/*
 * Ties each image format to its extensions, id and loader functions, and holds the small
 * comparisons used to recognise one. A file name is tested against a row's extension list, an id
 * is looked up by scanning the rows, and a four-character tag is compared byte by byte. The file
 * loader and hash entries can be null, so they need a check before a call.
 */
#include "core/image/image_format_table.h"

#include "core/error_code.h"
#include "core/image/bmp_loader.h"
#include "core/image/dds/dds_loader.h"
#include "core/image/exr/exr_loader.h"
#include "core/image/hdr_loader.h"
#include "core/image/jpeg_loader.h"
#include "core/image/pic_loader.h"
#include "core/image/png_loader.h"
#include "core/image/psd/psd_loader.h"
#include "core/image/sgi_loader.h"
#include "core/image/tga_loader.h"
#include "core/image/tiff/tiff_loader.h"

#include <strings.h>

#include <cstring>

namespace KUtils {

const ImageFormatRow ImageFormatTable[kImageFormatCount] = {
    {".PNG", LoadPNGFile, LoadPNGHeader, nullptr, kImageFormatPNG},
    {".TGA", LoadTGAFile, LoadTGAHeader, nullptr, kImageFormatTGA},
    {".JPG|.JPEG|.JPE", LoadJPGFile, LoadJPGHeader, nullptr, kImageFormatJPEG},
    {".BMP", LoadBMPFile, LoadBMPHeader, nullptr, kImageFormatBMP},
    {".EXR", LoadEXRFile, LoadEXRHeader, getEXRImageHash, kImageFormatEXR},
    {".HDR", LoadHDRFile, LoadHDRHeader, nullptr, kImageFormatHDR},
    {".SGI|.RGB|.RGBA", LoadSGIFile, LoadSGIHeader, nullptr, kImageFormatSGI},
    {".PIC", LoadPICFile, LoadPICHeader, nullptr, kImageFormatPIC},
    {".TIF|.TIFF", LoadTIFFile, LoadTIFHeader, getTIFFImageHash, kImageFormatTIFF},
    {".PSD", nullptr, LoadPSDHeader, nullptr, kImageFormatPSD},
    {".DDS", LoadDDSFile, LoadDDSHeader, nullptr, kImageFormatDDS},
};

// kImageFormatPNG is 5 but sits in row 0, so an id can't serve as a row index.
int imageFormatRow(int64_t formatId) {
    for (int i = 0; i < kImageFormatCount; ++i) {
        if (ImageFormatTable[i].formatId == formatId) {
            return i;
        }
    }
    return -1;
}

bool extensionMatches(const char* name, const char* list) {
    if (!name || !list) {
        return false;
    }
    const size_t nameLength = std::strlen(name);
    const char* entry = list;
    while (*entry) {
        const char* end = std::strchr(entry, '|');
        const size_t k = end ? size_t(end - entry) : std::strlen(entry);
        // The length test comes first, so name + nameLength - k stays inside the name, and a bare
        // ".png" is refused. For "a.jpeg", ".JPG" is compared with "jpeg" and fails, then ".JPEG"
        // matches.
        if (k > 0 && k < nameLength && strncasecmp(name + nameLength - k, entry, k) == 0) {
            return true;
        }
        if (!end) {
            break;
        }
        entry = end + 1;
    }
    return false;
}

bool fourCCEquals(uint32_t value, const char* text) {
    for (int i = 0; i < 4; ++i) {
        // 0x44445320 yields 44, 44, 53, 20 in hex and so equals "DDS ".
        if (uint8_t(value >> (24 - 8 * i)) != uint8_t(text[i])) {
            return false;
        }
    }
    return true;
}

} // namespace KUtils
