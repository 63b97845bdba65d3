// DDS files through readDDS; its status becomes the loader's code.
#pragma once

#include "core/error_code.h"
#include "core/image/img_buffer.h"
#include "core/image/img_info.h"

namespace KUtils {

ErrorCode LoadDDSFile(const char* path, ImgBuffer* sink, IMGINFO* info);
ErrorCode LoadDDSHeader(const char* path, IMGINFO* info);

// 0 -> 0, a failed read -> 2, bad data -> 3, an unsupported format -> 5, anything else -> 6.
ImgErrorCode ddsStatusToImgErrorCode(int status);

} // namespace KUtils
