// OpenEXR images: whole files, headers, the header of a tiled texture and the image hash.
#pragma once

#include "core/error_code.h"
#include "core/image/img_buffer.h"
#include "core/image/img_info.h"
#include "core/image/tile_loader_params.h"

namespace KUtils {

// Failures come back with code 2 and "OpenEXR error: " followed by OpenEXR's or the stream's
// text.
ErrorCode LoadEXRFile(const char* path, ImgBuffer* sink, IMGINFO* info);
ErrorCode LoadEXRHeader(const char* path, IMGINFO* info);
// Fills the IMGINFO part, the grey channel of the file record, the tiling (MIPMAP_LEVELS files
// only), the level table and the value range ("minValue", "maxValue", "minValueVec",
// "maxValueVec"; a vector overrides the scalar) of an EXRTileLoaderParams.
ErrorCode LoadEXRHeaderEx(const char* path, MipMapTileLoaderParams* params);
// Writes an identifying text of the image into out (size > 40) and answers 1, else 0: the
// SHA-1 text of a "comments" attribute, else "oiio:SHA-1", else the first string attribute
// named in KOVA_EXR_HASH_ATTRIBUTES.
int getEXRImageHash(const char* path, char* out, int outSize);

} // namespace KUtils
