// Softimage PIC files: a header with a chain of channel packets, then rows from the top, each
// row holding every packet's bytes in header order.
#pragma once

#include "core/error_code.h"
#include "core/image/img_buffer.h"
#include "core/image/img_info.h"
#include "core/table.h"

#include <cstdint>
#include <cstdio>

namespace KUtils {

// One channel packet of the header.
struct PICPacket {
    int32_t size;        // bits per channel; always 8
    int32_t type;        // the low four bits are the compression kind
    int32_t channelMask; // 0x80 red, 0x40 green, 0x20 blue, 0x10 alpha
};
using PICPacketTable = Table<PICPacket, 100>;

// Reads the header from the start of the file into info (size, channels, bits and bytes per
// pixel) and appends its packets to the table.
ErrorCode readPICHeader(FILE* file, IMGINFO* info, PICPacketTable& packets);

// Channels that no packet covers stay 0: without an alpha packet the alpha is 0. A decoding
// error frees the sink's storage.
ErrorCode LoadPICFile(const char* path, ImgBuffer* sink, IMGINFO* info);
ErrorCode LoadPICHeader(const char* path, IMGINFO* info);

} // namespace KUtils
