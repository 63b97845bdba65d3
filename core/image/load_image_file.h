// Reading an image file of any supported format into a sink.
#pragma once

#include "core/error_code.h"
#include "core/image/img_buffer.h"
#include "core/image/img_info.h"

namespace KUtils {

// Chooses the loader by the name's extension, and when that fails or none matches, by the
// content. psdLayer and psdAlpha (UTF-8, may be null) choose what of a PSD document is read and
// are ignored for every other format. info may be null.
ErrorCode LoadImageFile(const char* path, const char* psdLayer, const char* psdAlpha,
                        ImgBuffer* sink, IMGINFO* info);

} // namespace KUtils
