// PNG files through libpng.
#pragma once

#include "core/error_code.h"
#include "core/image/img_buffer.h"
#include "core/image/img_info.h"

#include <cstdint>

namespace KUtils {

// Palette images load as RGB or RGBA, grey below 8 bits as 8 bits, a transparency chunk as
// alpha; 16-bit samples go to the sink as floats.
ErrorCode LoadPNGFile(const char* path, ImgBuffer* sink, IMGINFO* info);
// The stored layout, without transforms: palette images are refused (5).
ErrorCode LoadPNGHeader(const char* path, IMGINFO* info);

// A PNG picture held in memory (length bytes at bytes), decoded as LoadPNGFile does. Errors:
// ("LoadPNGArray", 4, "Can't read NULL PNG data") for null bytes or a length of 0; 3 for fewer
// than 8 bytes or no PNG signature; 2 for data that ends early or that libpng refuses; 4 when
// the sink cannot allocate; 5 for an unknown colour type; 6 when libpng cannot start. A null
// sink reads the header into info alone. Nothing is read outside the length given.
ErrorCode LoadPNGArray(const void* bytes, int64_t length, ImgBuffer* sink, IMGINFO* info);

} // namespace KUtils
