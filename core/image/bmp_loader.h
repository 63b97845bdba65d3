// BMP files: uncompressed 1, 4, 8, 24 and 32 bits per pixel.
#pragma once

#include "core/error_code.h"
#include "core/image/image_source.h"
#include "core/image/img_buffer.h"
#include "core/image/img_info.h"

namespace KUtils {

ErrorCode LoadBMPFile(const char* path, ImgBuffer* sink, IMGINFO* info);
// Refuses everything but uncompressed 24 and 32 bits (code 5).
ErrorCode LoadBMPHeader(const char* path, IMGINFO* info);

// The readers behind the loaders, over any source; they answer an ImgErrorCode value.
ImgErrorCode decodeBMP(ImageSource& source, ImgBuffer* sink, IMGINFO* info);
ImgErrorCode decodeBMPHeader(ImageSource& source, IMGINFO* info);

} // namespace KUtils
