// DirectDraw Surface files: the first surface (largest level, first face) of BC1, BC2 and BC3
// files (premultiplied DXT2 and DXT4 included), of uncompressed files described by channel
// masks, and of the 16-bit unsigned, half-float and float RGBA formats 36, 113 and 116.
#pragma once

#include "core/image/img_buffer.h"
#include "core/image/img_info.h"

#include <cstdio>

namespace KUtils {

enum DDSStatus {
    kDDSSuccess = 0,
    kDDSReadFailed = 1, // the C runtime reports an error on the file
    kDDSBadData = 2,    // bad header, or the data end early
    kDDSUnsupported = 3,
    kDDSNoBuffer = 4, // no file, or the sink could not allocate
};

// Reads the header into info (size, bit count, channels, bit count / channels) and, when a
// sink is given, the pixels into it as floats. Answers a DDSStatus. The file stays the caller's.
int readDDS(FILE* file, ImgBuffer* sink, IMGINFO* info);

} // namespace KUtils
