/*
 * Chooses a texture buffer's pixel type by detecting the file's format and, where that format
 * allows several layouts, loading its header. getBitmapTypeForFile hands such files to one helper
 * per format, which reduces the header to bits per channel, channel count and sample kind and
 * mostly ends in eightBitFormat or floatFormat. Errors are not passed on: a header that fails to
 * load gives the helper's fallback type and leaves *mipKind at the kBitmapMipNone set before the
 * dispatch.
 */
#include "core/image/bitmap_type.h"

#include "core/image/exr/exr_loader.h"
#include "core/image/image_detect.h"
#include "core/image/image_format_table.h"
#include "core/image/img_info.h"
#include "core/image/png_loader.h"
#include "core/image/sgi_loader.h"
#include "core/image/tiff/tiff_loader.h"
#include "core/image/tile_loader_params.h"

#include <cstdlib>

namespace KUtils {

namespace {

// Zero channels (no header a reader accepts) give 0 rather than a division by zero.
unsigned bitsPerChannel(const IMGINFO& info) {
    return info.channels ? info.bitsPerPixel / info.channels : 0;
}

bool load16BitAs8Bit() {
    const char* value = std::getenv("KOVA_TEXTURES_LOAD_16BIT_AS_8BIT");
    return value && value[0] == '1';
}

// 8-bit integer samples by channel count.
BitmapPixelFormat eightBitFormat(unsigned channels, bool isSigned) {
    if (channels == 3) {
        return isSigned ? kBitmapRGB24Signed : kBitmapRGB24;
    }
    if (channels == 1) {
        return isSigned ? kBitmapMonoS8 : kBitmapMonoU8;
    }
    // Two channels, grey with alpha, end here as well as four.
    return isSigned ? kBitmapRGB32Signed : kBitmapRGB32;
}

// Widths other than 16 get 32-bit floats, so doubles lose precision; two or three channels get a
// four-channel type, as the enum has no smaller float one.
BitmapPixelFormat floatFormat(unsigned bits, unsigned channels) {
    if (bits == 16) {
        return channels == 1 ? kBitmapMonoHalf : kBitmapHalf;
    }
    return channels == 1 ? kBitmapMonoFP : kBitmapAColor;
}

BitmapPixelFormat exrFormat(const char* path, int* mipKind) {
    EXRTileLoaderParams params;
    if (LoadEXRHeaderEx(path, &params).isError()) {
        return kBitmapAColor;
    }
    if (params.tiled) {
        *mipKind = kBitmapMipEXR;
    }
    return floatFormat(bitsPerChannel(params), params.channels);
}

BitmapPixelFormat pngFormat(const char* path, bool as8Bit) {
    IMGINFO info;
    info.setAllZero();
    if (LoadPNGHeader(path, &info).isError()) {
        return kBitmapRGB32;
    }
    // The channel count plays no part at 16 bits: a grey file gets four channels too, yet
    // kBitmapMonoU8 when loaded at 8 bits.
    if (bitsPerChannel(info) == 16 && !as8Bit) {
        return kBitmapRGB64;
    }
    return eightBitFormat(info.channels, false);
}

BitmapPixelFormat sgiFormat(const char* path) {
    IMGINFO info;
    if (LoadSGIHeader(path, &info).isError()) {
        return kBitmapRGB32;
    }
    // The depth is not looked at, so 16-bit SGI files get an 8-bit type as well.
    return eightBitFormat(info.channels, false);
}

BitmapPixelFormat tiffFormat(const char* path, bool as8Bit, int* mipKind) {
    TIFTileLoaderParams params;
    // Has to come before the look at params.tiled, which a texture refused halfway may already
    // have set.
    if (LoadTIFHeaderEx(path, &params).isError()) {
        return kBitmapAColor;
    }
    if (params.tiled) {
        *mipKind = kBitmapMipTiff;
    }
    const unsigned bits = bitsPerChannel(params);
    const unsigned channels = params.channels;
    const bool isSigned = params.sampleFormat == 1;
    // Here 1 is signed and 2 is float, unlike the TIFF tag's own 2 and 3. Floats are settled
    // before the 16-bit test below, so as8Bit does not touch half samples.
    if (params.sampleFormat == 2) {
        return bits == 16 || bits == 32 || bits == 64 ? floatFormat(bits, channels) : kBitmapAColor;
    }
    if (bits == 16 && !as8Bit) {
        return isSigned ? kBitmapRGB64Signed : kBitmapRGB64;
    }
    // 16 bits get this far only with as8Bit set.
    if (bits == 8 || bits == 16) {
        return eightBitFormat(channels, isSigned);
    }
    return channels == 1 ? kBitmapMonoFP : kBitmapAColor;
}

} // namespace

const char* bitmapPixelFormatName(int format) {
    // Indexed by the enum's value, so the order must follow BitmapPixelFormat.
    static const char* const names[] = {
        "RGB32",  "AColor",   "RGBE32", "RGB64",        "RGB24",        "Half",         "MonoFP",
        "MonoU8", "MonoHalf", "MonoS8", "RGB24_Signed", "RGB32_Signed", "RGB64_Signed",
    };
    return format >= 0 && format < int(sizeof names / sizeof names[0]) ? names[format] : "Unknown";
}

const char* bitmapMipKindName(int kind) {
    static const char* const names[] = {"None", "EXR", "Tiff"};
    return kind >= 0 && kind < int(sizeof names / sizeof names[0]) ? names[kind] : "Unknown";
}

BitmapPixelFormat getBitmapTypeForFile(const char* path, int* mipKind) {
    int ignored = kBitmapMipNone;
    // Gives the helpers a place to write, so they need no null test.
    if (!mipKind) {
        mipKind = &ignored;
    }
    *mipKind = kBitmapMipNone;
    const bool as8Bit = load16BitAs8Bit();
    switch (getImageFormatId(path)) {
    case kImageFormatEXR:
        return exrFormat(path, mipKind);
    case kImageFormatHDR:
        return kBitmapRGBE32;
    case kImageFormatPNG:
        return pngFormat(path, as8Bit);
    case kImageFormatSGI:
        return sgiFormat(path);
    case kImageFormatTIFF:
        return tiffFormat(path, as8Bit, mipKind);
    default:
        return kBitmapRGB32;
    }
}

} // namespace KUtils
