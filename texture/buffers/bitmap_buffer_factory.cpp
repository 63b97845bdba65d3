/*
 * Chooses and creates the bitmap buffer class for a texture from three things: its pixel format,
 * its mip kind and whether the Maya alpha choice is on. A table with one row per format code holds
 * factory functions, so the choice is a lookup rather than a long switch. createBitmapBuffer finds
 * format and kind from the file and passes them to createBitmapBufferOfType, which does the lookup
 * and logs the result. textureWindowOf goes the other way and recovers the concrete type behind a
 * base reference to reach its window.
 */
#include "texture/buffers/bitmap_buffer_factory.h"

#include "core/image/bitmap_type.h"
#include "texture/buffers/mip_map_buffer.h"

#include <iterator>
#include <tuple>
#include <utility>

namespace KUtils {

namespace {

using Make = MipMapBmpFloatBuf* (*)(const BitmapBufferParams&);

// A memory buffer takes just the thread manager and the gamma converter, while the two file-backed
// kinds take the whole parameter set.
template <class T>
MipMapBmpFloatBuf* makeMemory(const BitmapBufferParams& p) {
    return new MipMapBmpBuf<T>(p.threadManager, p.gammaConverter);
}
template <class T>
MipMapBmpFloatBuf* makeTiff(const BitmapBufferParams& p) {
    return new MipMapTIFBuf<T>(p);
}
template <class T>
MipMapBmpFloatBuf* makeExr(const BitmapBufferParams& p) {
    return new MipMapEXRBuf<T>(p);
}

// Per format code: the class of each kind, without and with the Maya choice.
struct FormatRow {
    Make memory[2];
    Make tiff[2];
    Make exr[2];
};

// The defaults keep the table short: Maya falls back to the plain class, TIFF follows the memory
// classes, and EXR is AColorBmp unless named. So row<RGB24Bmp, RGB24BmpMaya>() uses those two for
// memory and TIFF, and AColorBmp for both EXR entries.
template <class Plain, class Maya = Plain, class TiffPlain = Plain, class TiffMaya = Maya,
          class ExrPlain = AColorBmp, class ExrMaya = ExrPlain>
constexpr FormatRow row() {
    return {{makeMemory<Plain>, makeMemory<Maya>},
            {makeTiff<TiffPlain>, makeTiff<TiffMaya>},
            {makeExr<ExrPlain>, makeExr<ExrMaya>}};
}

// Indexed directly by the format code, so the rows must stay in code order; a row put in the
// middle would shift the formats after it.
const FormatRow kFormats[] = {
    row<RGB32Bmp>(),                                                                     // 0 RGB32
    row<AColorBmp>(),                                                                    // 1 AColor
    row<RGBE32Bmp<0>, RGBE32Bmp<1>, AColorBmp, AColorBmp>(),                             // 2 RGBE32
    row<RGB64Bmp>(),                                                                     // 3 RGB64
    row<RGB24Bmp, RGB24BmpMaya>(),                                                       // 4 RGB24
    row<HalfBmp, HalfBmp, HalfBmp, HalfBmp, HalfBmp>(),                                  // 5 Half
    row<MonoFPBmp, MonoFPBmpMaya, MonoFPBmp, MonoFPBmpMaya, MonoFPBmp, MonoFPBmpMaya>(), // 6
    row<MonoU8Bmp, MonoU8BmpMaya>(),                                                     // 7 MonoU8
    row<MonoHalfBmp, MonoHalfBmpMaya, MonoHalfBmp, MonoHalfBmpMaya, MonoHalfBmp,
        MonoHalfBmpMaya>(),                    // 8 MonoHalf
    row<MonoS8Bmp, MonoS8BmpMaya>(),           // 9 MonoS8
    row<RGB24BmpSigned, RGB24BmpMayaSigned>(), // 10 RGB24_Signed
    row<RGB32BmpSigned>(),                     // 11 RGB32_Signed
    row<RGB64BmpSigned>(),                     // 12 RGB64_Signed
};
const FormatRow kOtherFormat = row<AColorBmp>();

const char* kindText(int kind) {
    return kind == kBitmapMipEXR || kind == kBitmapMipTiff ? bitmapMipKindName(kind)
                                                           : bitmapMipKindName(kBitmapMipNone);
}

} // namespace

// The buffer is made with new and not kept here, so it belongs to the caller.
MipMapBmpFloatBuf* createBitmapBufferOfType(const char* fileName, int format, int mipKind,
                                            const BitmapBufferParams& params) {
    // The 13 rows cover codes 0 to 12; -1 or 13 falls to the AColor row instead of reading outside
    // the table.
    const bool known = format >= 0 && format < int(std::size(kFormats));
    const FormatRow& r = known ? kFormats[format] : kOtherFormat;
    const int maya = params.mayaAlpha ? 1 : 0;
    // Any other kind becomes a memory buffer, settled here so that the choice and the log message
    // agree.
    if (mipKind != kBitmapMipEXR && mipKind != kBitmapMipTiff) {
        mipKind = kBitmapMipNone;
    }
    MipMapBmpFloatBuf* buffer = mipKind == kBitmapMipTiff  ? r.tiff[maya](params)
                                : mipKind == kBitmapMipEXR ? r.exr[maya](params)
                                                           : r.memory[maya](params);
    if (params.logger) {
        // Scratch space for the class name. It must live until the message is written, because
        // className may point into it.
        char name[50] = {};
        const char* className = buffer->getClassName(name, int(sizeof name));
        params.logger->message("Create bitmap buffer for %s: %s for mipmap=%s pixelformat=%s",
                               fileName ? fileName : "", className, kindText(mipKind),
                               bitmapPixelFormatName(format));
    }
    return buffer;
}

namespace {

// Tries one pixel type, first as a memory buffer and then as a file buffer. The constexpr test
// keeps the file variant from being instantiated for pixel types without one. The pointer leads
// into the buffer and is valid only as long as the buffer is.
template <class T>
const TextureWindow* windowIf(MipMapBmpFloatBuf& b) {
    if (auto* memory = dynamic_cast<MipMapBuffer<T, 0>*>(&b)) {
        return &memory->window;
    }
    if constexpr (kHasTiffBuffer<T>) {
        if (auto* file = dynamic_cast<MipMapBuffer<T, 1>*>(&b)) {
            return &file->window;
        }
    }
    return nullptr;
}

template <size_t... I>
const TextureWindow* windowOfAny(MipMapBmpFloatBuf& b, std::index_sequence<I...>) {
    // The fold goes through the pixel types in tuple order, and once one has matched the remaining
    // casts are skipped.
    const TextureWindow* found = nullptr;
    ((found = found ? found : windowIf<std::tuple_element_t<I, AllPixelTypes>>(b)), ...);
    return found;
}

} // namespace

// Gives null when the buffer is none of the listed types, so callers must check the result.
const TextureWindow* textureWindowOf(MipMapBmpFloatBuf& buffer) {
    return windowOfAny(buffer, std::make_index_sequence<std::tuple_size_v<AllPixelTypes>>());
}

MipMapBmpFloatBuf* createBitmapBuffer(const char* fileName, const BitmapBufferParams& params) {
    int kind = kBitmapMipNone;
    // The lookup also sets kind through the pointer. Without a file name there is nothing to
    // inspect, and the result is a memory buffer of format kBitmapRGB32.
    const int format = fileName ? getBitmapTypeForFile(fileName, &kind) : kBitmapRGB32;
    if (!fileName) {
        kind = kBitmapMipNone;
    }
    return createBitmapBufferOfType(fileName, format, kind, params);
}

} // namespace KUtils
