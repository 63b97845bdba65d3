// PNG files through libpng.
#pragma once

#include "core/error_code.h"
#include "core/image/img_buffer.h"
#include "core/image/img_info.h"

namespace KUtils {

// Palette images load as RGB or RGBA, grey below 8 bits as 8 bits, a transparency chunk as
// alpha; 16-bit samples go to the sink as floats.
ErrorCode LoadPNGFile(const char* path, ImgBuffer* sink, IMGINFO* info);
// The stored layout, without transforms: palette images are refused (5).
ErrorCode LoadPNGHeader(const char* path, IMGINFO* info);

} // namespace KUtils
