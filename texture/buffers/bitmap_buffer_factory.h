// The one way the rest of the system gets a texture buffer: the file's content picks the pixel
// type and whether the buffer reads a tiled, mip-mapped file tile by tile.
#pragma once

#include "texture/buffers/bitmap_buffer_params.h"
#include "texture/buffers/bmp_float_buf.h"

namespace KUtils {

// A new buffer for the file (UTF-8, may be null: no file, format 0 and kind 0). The file is
// not read beyond its header; the caller loads, sizes or fills the buffer and owns it. When
// params.logger is set it receives "Create bitmap buffer for NAME: CLASS for mipmap=KIND
// pixelformat=FORMAT". Never fails but by the allocation exception.
MipMapBmpFloatBuf* createBitmapBuffer(const char* fileName, const BitmapBufferParams& params);

// The class choice without looking at a file: a BitmapPixelFormat code (any other value gives
// AColorBmp), a BitmapMipKind (any other value counts as none) and the Maya choice; logs as
// createBitmapBuffer does.
MipMapBmpFloatBuf* createBitmapBufferOfType(const char* fileName, int format, int mipKind,
                                            const BitmapBufferParams& params);

// The texture window of one of the library's buffers (the interfaces hold none), or null.
const TextureWindow* textureWindowOf(MipMapBmpFloatBuf& buffer);

} // namespace KUtils
