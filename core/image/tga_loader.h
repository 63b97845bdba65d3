// TGA files: colour-mapped, true-colour and grey images, plain or run-length encoded.
#pragma once

#include "core/error_code.h"
#include "core/image/image_source.h"
#include "core/image/img_buffer.h"
#include "core/image/img_info.h"

namespace KUtils {

ErrorCode LoadTGAFile(const char* path, ImgBuffer* sink, IMGINFO* info);
// Any image type; reports the header's size and pixel depth.
ErrorCode LoadTGAHeader(const char* path, IMGINFO* info);

// The readers behind the loaders, over any source; they answer an ImgErrorCode value.
ImgErrorCode decodeTGA(ImageSource& source, ImgBuffer* sink, IMGINFO* info);
ImgErrorCode decodeTGAHeader(ImageSource& source, IMGINFO* info);

} // namespace KUtils
