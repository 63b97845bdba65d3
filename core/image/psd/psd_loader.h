// The image-library loaders of Photoshop documents.
#pragma once

#include "core/error_code.h"
#include "core/image/img_buffer.h"
#include "core/image/img_info.h"

namespace KUtils {

// psdLayer and psdAlpha (UTF-8, may be null) choose what of the document is drawn. Damage that
// did not stop the read (a layer channel that failed to decode) comes back as a record with
// code 0, which still counts as success.
ErrorCode LoadPSDFile(const char* path, const char* psdLayer, const char* psdAlpha, ImgBuffer* sink,
                      IMGINFO* info);
ErrorCode LoadPSDHeader(const char* path, IMGINFO* info);

} // namespace KUtils
