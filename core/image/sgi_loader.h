// SGI image files: verbatim or run-length encoded, 8 or 16 bits a channel (16-bit samples
// load their high bytes), 1, 3 or 4 channels.
#pragma once

#include "core/error_code.h"
#include "core/image/img_buffer.h"
#include "core/image/img_info.h"

namespace KUtils {

ErrorCode LoadSGIFile(const char* path, ImgBuffer* sink, IMGINFO* info);
ErrorCode LoadSGIHeader(const char* path, IMGINFO* info);

} // namespace KUtils
