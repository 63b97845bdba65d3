// Loaders of the formats whose readers are still to come: each answers "format is not
// supported" (5), hash functions answer 0. A reader that lands takes its functions out of here.
#pragma once

#include "core/error_code.h"
#include "core/image/img_buffer.h"
#include "core/image/img_info.h"

namespace KUtils {

ErrorCode LoadDDSFile(const char* path, ImgBuffer* sink, IMGINFO* info);
ErrorCode LoadDDSHeader(const char* path, IMGINFO* info);

} // namespace KUtils
