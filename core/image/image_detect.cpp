/*
 * Identifies an image format from the first bytes of a file. The bytes are copied into a
 * zero-filled window and compared with fixed signatures, then with plausibility tests on the TGA
 * and PSD header fields. The path-based calls read that window from disk, close the file before
 * testing it, and turn the resulting format id into a table row or back into an id.
 */
#include "core/image/image_detect.h"

#include "core/error_code.h"
#include "core/image/image_file.h"
#include "core/image/image_format_table.h"
#include "platform/os/file.h"

#include <cstring>

namespace KUtils {

namespace {

uint16_t le16(const uint8_t* p) {
    return uint16_t(p[0] | p[1] << 8);
}
uint16_t be16(const uint8_t* p) {
    return uint16_t(p[0] << 8 | p[1]);
}
uint32_t be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// The length is passed explicitly because some signatures contain zero bytes, such as the TIFF
// "II*\0", where a string compare would stop early.
bool startsWith(const uint8_t* w, const char* bytes, size_t count) {
    return std::memcmp(w, bytes, count) == 0;
}

// TGA has no leading signature, so its fields must look plausible together. The mask lets through
// types 0 to 3 and 8 to 11, and 8 is then excluded; sizes are read as signed, so 0x8000 becomes
// -32768 and fails. A depth of 12 fails, while 4 passes.
bool looksLikeTGA(const uint8_t* w) {
    const uint8_t type = w[2];
    const int16_t width = int16_t(le16(w + 12));
    const int16_t height = int16_t(le16(w + 14));
    const uint8_t depth = w[16];
    return (type & ~0x0B) == 0 && type != 8 && width > 0 && height > 0 &&
           (depth <= 8 || depth % 8 == 0);
}

// Height is stored before width, and both are big-endian. Modes 5 and 6 fall in the gap between
// the two accepted ranges.
bool looksLikePSD(const uint8_t* w) {
    if (!startsWith(w, "8BPS", 4) || be16(w + 4) != 1) {
        return false;
    }
    const uint16_t channels = be16(w + 12);
    const uint32_t height = be32(w + 14);
    const uint32_t width = be32(w + 18);
    const uint16_t depth = be16(w + 22);
    const uint16_t mode = be16(w + 24);
    return channels >= 1 && channels <= 56 && height >= 1 && height <= 30000 && width >= 1 &&
           width <= 30000 && (depth == 1 || depth == 8 || depth == 16 || depth == 32) &&
           (mode <= 4 || (mode >= 7 && mode <= 9));
}

} // namespace

// The fixed-size window lets the tests read fixed offsets without checking n each time. A null
// header leaves it all zero, which matches nothing.
int detectImageFormatId(const uint8_t* header, size_t n) {
    uint8_t w[kImageHeaderWindow] = {};
    if (n > kImageHeaderWindow) {
        n = kImageHeaderWindow;
    }
    if (header && n) {
        std::memcpy(w, header, n);
    }
    if (startsWith(w, "\x89PNG\r\n\x1a\n", 8)) {
        return kImageFormatPNG;
    }
    if (startsWith(w, "\xFF\xD8\xFF", 3) && w[3] >= 0xC0) {
        return kImageFormatJPEG;
    }
    if (startsWith(w, "BM", 2)) {
        return kImageFormatBMP;
    }
    if (startsWith(w, "\x76\x2F\x31\x01", 4)) {
        return kImageFormatEXR;
    }
    if (startsWith(w, "#?", 2)) {
        return kImageFormatHDR;
    }
    if (startsWith(w, "\x01\xDA", 2)) {
        return kImageFormatSGI;
    }
    if (startsWith(w, "\x53\x80\xF6\x34", 4)) {
        return kImageFormatPIC;
    }
    if (startsWith(w, "II*\0", 4) || startsWith(w, "MM\0*", 4)) {
        return kImageFormatTIFF;
    }
    if (n >= 18 && looksLikeTGA(w)) {
        return kImageFormatTGA;
    }
    // The length guard keeps the zero fill from completing a cut header. A PSD never gets taken by
    // the TGA test above, since its third byte, 'P' (0x50), fails the type mask.
    if (n >= 26 && looksLikePSD(w)) {
        return kImageFormatPSD;
    }
    return -1;
}

int detectImageTypeInternal(ErrorCode* error, const char* path) {
    if (!path || !*path) {
        if (error) {
            *error =
                makeErrorCode("detectImageTypeInternal", IMG_CANNOT_OPEN, "No filename provided!");
        }
        return -1;
    }
    FILE* file = fopenUtf8WithRetry(path, "rb");
    if (!file) {
        if (error) {
            // Saved first, because the calls that build the message could change errno.
            const int err = errno;
            *error =
                makeErrorCode("detectImageTypeInternal", IMG_CANNOT_OPEN,
                              "Failed to open file: %i (%i)", err, int(KovaOS::getLastError()));
        }
        return -1;
    }
    uint8_t window[kImageHeaderWindow] = {};
    const size_t n = std::fread(window, 1, sizeof window, file);
    std::fclose(file);
    // A short read is fine: two bytes are enough to recognise a BMP.
    if (n == 0) {
        if (error) {
            *error = makeErrorCode("detectImageTypeInternal", IMG_READ_ERROR,
                                   "Failed to read the header!");
        }
        return -1;
    }
    const int id = detectImageFormatId(window, n);
    if (id < 0) {
        if (error) {
            error->addError(nullptr, IMG_FORMAT_ERROR, nullptr);
        }
        return -1;
    }
    return imageFormatRow(id);
}

int getImageFormatId(const char* path) {
    const int row = detectImageTypeInternal(nullptr, path);
    // Rows and ids are numbered differently: TGA is row 1 with id 7.
    return row < 0 ? -1 : int(ImageFormatTable[row].formatId);
}

} // namespace KUtils
