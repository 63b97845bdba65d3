/*
 * Opens a Radiance HDR file behind a 64 KB read buffer, parses its header, reports the dimensions
 * and, for a full load, decodes the pixels into the caller's sink. The full load checks the
 * declared size against the bytes left in the file before the sink hears of it. Failures return at
 * once, so a sink may be left untouched, sized or partly filled.
 */
#include "core/image/hdr_loader.h"

#include "core/image/rgbe_reader.h"
#include "core/pstream.h"

namespace KUtils {

namespace {

constexpr unsigned kStreamBufferSize = 65536;

// The buffered stream is attached to the address of file, so the pair stays in one place; being
// declared second, it is also destroyed first.
struct HDRStreams {
    PFileStream file;
    PBufferedStream buffered;
};

ErrorCode openHDR(HDRStreams& streams, const char* path, const char* loaderName) {
    ErrorCode e = streams.file.Open(path, KovaOS::GENERIC_READ, KovaOS::FILE_SHARE_READ, 0);
    if (e.isError()) {
        e.addError(loaderName, 1, "Failed to open file %s", path);
        return e;
    }
    streams.buffered.attach(PBufferedStream::kRead, &streams.file, kStreamBufferSize);
    return ErrorCode();
}

void fillInfo(IMGINFO* info, int width, int height) {
    if (info) {
        info->width = width;
        info->height = height;
        info->bitsPerPixel = 32;
        info->channels = 4;
        info->bytesPerPixel = 16;
    }
}

// The fewest bytes a scan line of this width can take: flat pixels, or a run-length line of
// runs of 127.
int64_t minScanLineBytes(int64_t width) {
    const int64_t flat = 4 * width;
    if (width < 8 || width > 0x7FFF) {
        return flat;
    }
    // Four marker bytes, then four components with two bytes a run: width 300 takes 3 runs, so 4 +
    // 8 * 3 = 28 bytes against 1200 flat.
    const int64_t encoded = 4 + 8 * ((width + 126) / 127);
    return encoded < flat ? encoded : flat;
}

// A size the rest of the file can hold: a hostile header must not reach the sink.
bool sizeFitsFile(PStream& stream, int width, int height) {
    if (width < 1 || height < 1) {
        return false;
    }
    const int64_t size = stream.GetSize();
    const int64_t position = stream.Tell();
    const int64_t remaining = size > position ? size - position : 0;
    // Dividing avoids a product of line size and height that could overflow. For 3 x 2 flat pixels
    // a line needs 12 bytes: 24 / 2 passes, 23 / 2 = 11 does not.
    return minScanLineBytes(width) <= remaining / height;
}

} // namespace

ErrorCode LoadHDRFile(const char* path, ImgBuffer* sink, IMGINFO* info) {
    HDRStreams streams;
    ErrorCode e = openHDR(streams, path, "LoadHDRFile");
    if (e.isError()) {
        return e;
    }
    RGBEHeaderInfo header;
    int width = 0;
    int height = 0;
    if (readRGBEHeader(streams.buffered, &width, &height, &header) != 0) {
        return makeImgErrorCode(IMG_FORMAT_ERROR);
    }
    // Filled before the size check, so info holds the declared dimensions even when the load is
    // then refused.
    fillInfo(info, width, height);
    if (!sizeFitsFile(streams.buffered, width, height)) {
        return makeImgErrorCode(IMG_FORMAT_ERROR);
    }
    sink->setSize(width, height);
    if (!sink->allocMem()) {
        return makeImgErrorCode(IMG_NO_MEMORY);
    }
    if (readRGBEPixelsRLE(streams.buffered, *sink, width, height) != 0) {
        return makeImgErrorCode(IMG_READ_ERROR);
    }
    return ErrorCode();
}

ErrorCode LoadHDRHeader(const char* path, IMGINFO* info) {
    HDRStreams streams;
    ErrorCode e = openHDR(streams, path, "LoadHDRHeader");
    if (e.isError()) {
        return e;
    }
    RGBEHeaderInfo header;
    int width = 0;
    int height = 0;
    if (readRGBEHeader(streams.buffered, &width, &height, &header) != 0) {
        return makeImgErrorCode(IMG_READ_ERROR);
    }
    fillInfo(info, width, height);
    return ErrorCode();
}

} // namespace KUtils
