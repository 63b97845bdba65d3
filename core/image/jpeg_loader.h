// JPEG files through libjpeg-turbo.
#pragma once

#include "core/error_code.h"
#include "core/image/img_buffer.h"
#include "core/image/img_info.h"

namespace KUtils {

// Grey, RGB and four-component (CMYK, taken as red, green, blue, alpha as stored) images.
ErrorCode LoadJPGFile(const char* path, ImgBuffer* sink, IMGINFO* info);
// Reports the image size with 4 channels and 128 bits per pixel whatever the file holds.
ErrorCode LoadJPGHeader(const char* path, IMGINFO* info);

} // namespace KUtils
