// Radiance HDR files through the RGBE reader, over a buffered file stream.
#pragma once

#include "core/error_code.h"
#include "core/image/img_buffer.h"
#include "core/image/img_info.h"

namespace KUtils {

// Pixels go to the sink as floats with alpha 1. A header that cannot be read gives 3, pixels
// that cannot be read 2.
ErrorCode LoadHDRFile(const char* path, ImgBuffer* sink, IMGINFO* info);
// A header that cannot be read gives 2.
ErrorCode LoadHDRHeader(const char* path, IMGINFO* info);

} // namespace KUtils
