// TIFF files of the format table: the whole-image loader, the header loaders and the image
// hash.
#pragma once

#include "core/error_code.h"
#include "core/image/img_buffer.h"
#include "core/image/img_info.h"

#include <tiffio.h>

namespace KUtils {

// Size (tags 256, 257; both required, else 3), bits per sample (258, default 8), samples per
// pixel (277, default 4) and the sample format field (1 signed, 2 float, else 0). Other fields
// stay as they are.
ErrorCode getTIFFImageInfo(TIFF* tif, IMGINFO* info);

ErrorCode LoadTIFFile(const char* path, ImgBuffer* sink, IMGINFO* info);
ErrorCode LoadTIFHeader(const char* path, IMGINFO* info);

} // namespace KUtils
