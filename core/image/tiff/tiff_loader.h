// TIFF files of the format table: the whole-image loader, the header loaders and the image
// hash.
#pragma once

#include "core/error_code.h"
#include "core/image/img_buffer.h"
#include "core/image/img_info.h"
#include "core/image/tile_loader_params.h"

// libtiff's handle, declared as libtiff declares it, so this header needs no codec header.
typedef struct tiff TIFF;

namespace KUtils {

// Size (tags 256, 257; both required, else 3), bits per sample (258, default 8), samples per
// pixel (277, default 4) and the sample format field (1 signed, 2 float, else 0). Other fields
// stay as they are.
ErrorCode getTIFFImageInfo(TIFF* tif, IMGINFO* info);

ErrorCode LoadTIFFile(const char* path, ImgBuffer* sink, IMGINFO* info);
ErrorCode LoadTIFHeader(const char* path, IMGINFO* info);

// The header into the parameters' IMGINFO part and their tile size. A tiled file with the
// texture-format tag (33302) and more than one directory becomes a tiled texture with one level
// a directory; directories whose size or tiling do not fit the levels give 3. The per-directory
// tile sizes go to the TIFF file record of TIFTileLoaderParams.
ErrorCode LoadTIFHeaderEx(const char* path, MipMapTileLoaderParams* params);

// 1 with the "SHA-1=" text of the image description in out (more than 40 bytes), else 0.
int getTIFFImageHash(const char* path, char* out, int outSize);

} // namespace KUtils
