#include "core/image/png_loader.h"

#include "core/image/image_file.h"
#include "core/pstream.h"

#include <png.h>

#include <climits>
#include <csetjmp>
#include <cstdint>
#include <vector>

namespace KUtils {

namespace {

constexpr float kInv16 = 1.0f / 65535.0f;

// The row handed to the sink, reused from row to row.
struct RowScratch {
    std::vector<uint32_t> words;
    std::vector<float> floats;
};

// libpng's structures and the decoded rows. It lives in the frame that calls the one holding
// the jump target, so a long jump out of libpng skips no destructor.
struct PngState {
    png_structp png = nullptr;
    png_infop info = nullptr;
    png_infop endInfo = nullptr;
    std::vector<png_byte> pixels;
    std::vector<png_bytep> rows;
    RowScratch scratch;

    ~PngState() {
        if (png) {
            png_destroy_read_struct(&png, info ? &info : nullptr, endInfo ? &endInfo : nullptr);
        }
    }
};

int channelsOf(int colourType) {
    switch (colourType) {
    case PNG_COLOR_TYPE_GRAY:
        return 1;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
        return 2;
    case PNG_COLOR_TYPE_RGB:
        return 3;
    case PNG_COLOR_TYPE_RGB_ALPHA:
        return 4;
    default:
        return 0;
    }
}

inline float sample16(const png_byte* p) {
    return float(p[0] << 8 | p[1]) * kInv16;
}

// One decoded row to the sink as a whole row, by libpng's channel count and bit depth.
bool emitRow(ImgBuffer* sink, const png_byte* p, unsigned y, unsigned width, int channels,
             bool wide, RowScratch& scratch) {
    if (channels < 1 || channels > 4) {
        return false;
    }
    if (wide) {
        scratch.floats.resize(size_t(width) * 4);
        float* rgba = scratch.floats.data();
        for (unsigned x = 0; x < width; ++x, p += 2 * channels, rgba += 4) {
            switch (channels) {
            case 1:
                rgba[0] = rgba[1] = rgba[2] = sample16(p);
                rgba[3] = 1.0f;
                break;
            case 2:
                rgba[0] = rgba[1] = rgba[2] = sample16(p);
                rgba[3] = sample16(p + 2);
                break;
            case 3:
                rgba[0] = sample16(p);
                rgba[1] = sample16(p + 2);
                rgba[2] = sample16(p + 4);
                rgba[3] = 1.0f;
                break;
            default:
                rgba[0] = sample16(p);
                rgba[1] = sample16(p + 2);
                rgba[2] = sample16(p + 4);
                rgba[3] = sample16(p + 6);
                break;
            }
        }
        sink->setRowFloat(0, y, scratch.floats.data(), width);
        return true;
    }
    scratch.words.resize(width);
    uint32_t* out = scratch.words.data();
    switch (channels) {
    case 1:
        for (unsigned x = 0; x < width; ++x, ++p) {
            out[x] = 0xFF000000u | uint32_t(p[0]) * 0x010101u;
        }
        break;
    case 2:
        for (unsigned x = 0; x < width; ++x, p += 2) {
            out[x] = uint32_t(p[1]) << 24 | uint32_t(p[0]) * 0x010101u;
        }
        break;
    case 3:
        for (unsigned x = 0; x < width; ++x, p += 3) {
            out[x] = 0xFF000000u | uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
        }
        break;
    default:
        for (unsigned x = 0; x < width; ++x, p += 4) {
            out[x] = uint32_t(p[3]) << 24 | uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
        }
        break;
    }
    sink->setRow(0, y, out, width);
    return true;
}

png_alloc_size_t chunkLimit(FILE* file) {
    constexpr png_alloc_size_t kFloor = 8u << 20;
    const long at = std::ftell(file);
    if (at < 0 || std::fseek(file, 0, SEEK_END) != 0) {
        return kFloor;
    }
    const long size = std::ftell(file);
    std::fseek(file, at, SEEK_SET);
    return size > long(kFloor) ? png_alloc_size_t(size) : kFloor;
}

// Creates libpng's structures for a read whose 8 signature bytes were consumed; an
// ImgErrorCode value. The caller sets up the input.
ImgErrorCode createPng(PngState& s, png_alloc_size_t chunkMax) {
    s.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!s.png) {
        return IMG_INTERNAL_ERROR;
    }
    // A chunk (or its decompressed text) is never allowed more than the input holds or 8 MB,
    // whichever is larger: libpng would allocate a declared length before reading it.
    png_set_chunk_malloc_max(s.png, chunkMax);
    // Text, profiles, palettes and Exif take no part in the pixels, and libpng's readers of
    // them allocate the declared chunk length before reading: they are skipped unread.
    static const png_byte kSkipped[] = {'t', 'E', 'X', 't', '\0', 'z', 'T', 'X', 't', '\0',
                                        'i', 'T', 'X', 't', '\0', 'i', 'C', 'C', 'P', '\0',
                                        's', 'P', 'L', 'T', '\0', 'e', 'X', 'I', 'f', '\0'};
    png_set_keep_unknown_chunks(s.png, PNG_HANDLE_CHUNK_NEVER, kSkipped, 6);
    png_set_sig_bytes(s.png, 8);
    s.info = png_create_info_struct(s.png);
    s.endInfo = s.info ? png_create_info_struct(s.png) : nullptr;
    return s.endInfo ? IMG_NO_ERROR : IMG_INTERNAL_ERROR;
}

// Reads the signature and creates libpng's structures over the file; an ImgErrorCode value.
ImgErrorCode openPng(PngState& s, FILE* file) {
    png_byte signature[8] = {};
    const size_t got = std::fread(signature, 1, sizeof signature, file); // missing bytes stay 0
    (void)got;
    if (png_sig_cmp(signature, 0, sizeof signature) != 0) {
        return IMG_FORMAT_ERROR;
    }
    const ImgErrorCode created = createPng(s, chunkLimit(file));
    if (created == IMG_NO_ERROR) {
        png_init_io(s.png, file);
    }
    return created;
}

// libpng's read function over a memory stream: a read that cannot be filled whole is libpng's
// error, so no row is decoded from bytes that never arrived.
void readFromStream(png_structp png, png_bytep data, size_t length) {
    auto* stream = static_cast<PBufStream*>(png_get_io_ptr(png));
    if (!stream) {
        return;
    }
    bool complete = false;
    if (length <= size_t(INT32_MAX)) {
        // The result is released before png_error jumps out of this frame.
        complete = stream->ReadBuffer(data, int(length)).isSuccess();
    }
    if (!complete) {
        png_error(png, "Read past the end of the PNG data");
    }
}

// Everything between the jump target and the end of the read. Objects with destructors live
// in s, outside this frame.
ImgErrorCode readPng(PngState& s, ImgBuffer* sink, IMGINFO* info) {
    if (setjmp(png_jmpbuf(s.png))) {
        return IMG_READ_ERROR;
    }
    png_read_info(s.png, s.info);
    png_set_packing(s.png);
    png_set_expand(s.png);
    const int passes = png_set_interlace_handling(s.png);
    png_read_update_info(s.png, s.info);

    const int channels = channelsOf(png_get_color_type(s.png, s.info));
    if (!channels) {
        return IMG_NOT_SUPPORTED;
    }
    const png_uint_32 width = png_get_image_width(s.png, s.info);
    const png_uint_32 height = png_get_image_height(s.png, s.info);
    const int bitDepth = png_get_bit_depth(s.png, s.info);
    const int rowChannels = png_get_channels(s.png, s.info);
    const bool wide = bitDepth == 16;

    // The sink takes the size before the pixels are decoded, so an image it cannot hold is
    // refused before libpng allocates anything for it.
    sink->setSize(int(width), int(height));
    if (!sink->allocMem()) {
        return IMG_NO_MEMORY;
    }
    const size_t rowBytes = png_get_rowbytes(s.png, s.info);
    if (passes > 1) {
        // Interlaced: every pass revisits every row, so the whole image is held.
        s.pixels.resize(rowBytes * height);
        s.rows.resize(height);
        for (png_uint_32 y = 0; y < height; ++y) {
            s.rows[y] = s.pixels.data() + rowBytes * y;
        }
        png_read_image(s.png, s.rows.data());
        for (png_uint_32 y = 0; y < height; ++y) {
            if (!emitRow(sink, s.rows[y], y, width, rowChannels, wide, s.scratch)) {
                return IMG_NOT_SUPPORTED;
            }
        }
    } else {
        s.pixels.resize(rowBytes);
        for (png_uint_32 y = 0; y < height; ++y) {
            png_read_row(s.png, s.pixels.data(), nullptr);
            if (!emitRow(sink, s.pixels.data(), y, width, rowChannels, wide, s.scratch)) {
                return IMG_NOT_SUPPORTED;
            }
        }
    }
    png_read_end(s.png, s.endInfo);

    if (info) {
        info->width = int32_t(width);
        info->height = int32_t(height);
        info->bitsPerPixel = uint32_t(bitDepth * rowChannels);
        info->channels = uint32_t(channels);
        info->bytesPerPixel = bitDepth * channels / 8;
    }
    return IMG_NO_ERROR;
}

ImgErrorCode readPngHeader(PngState& s, IMGINFO* info) {
    if (setjmp(png_jmpbuf(s.png))) {
        return IMG_READ_ERROR;
    }
    png_read_info(s.png, s.info);
    const int channels = channelsOf(png_get_color_type(s.png, s.info));
    if (!channels) {
        return IMG_NOT_SUPPORTED;
    }
    if (!info) {
        return IMG_NO_ERROR;
    }
    const int bitDepth = png_get_bit_depth(s.png, s.info);
    info->width = int32_t(png_get_image_width(s.png, s.info));
    info->height = int32_t(png_get_image_height(s.png, s.info));
    info->bitsPerPixel = uint32_t(bitDepth * png_get_channels(s.png, s.info));
    info->channels = uint32_t(channels);
    info->bytesPerPixel = bitDepth * channels / 8;
    return IMG_NO_ERROR;
}

ImgErrorCode readPngFile(FILE* file, ImgBuffer* sink, IMGINFO* info) {
    PngState state;
    const ImgErrorCode opened = openPng(state, file);
    if (opened != IMG_NO_ERROR) {
        return opened;
    }
    return sink ? readPng(state, sink, info) : readPngHeader(state, info);
}

} // namespace

ErrorCode LoadPNGFile(const char* path, ImgBuffer* sink, IMGINFO* info) {
    return loadImageFile<readPngFile>(path, "LoadPNGFile", sink, info);
}

ErrorCode LoadPNGHeader(const char* path, IMGINFO* info) {
    return loadImageFile<readPngFile>(path, "LoadPNGHeader", nullptr, info);
}

ErrorCode LoadPNGArray(const void* bytes, int64_t length, ImgBuffer* sink, IMGINFO* info) {
    if (!bytes || length == 0) {
        return makeErrorCode("LoadPNGArray", IMG_NO_MEMORY, "Can't read NULL PNG data");
    }
    // The length first: the signature check reads 8 bytes.
    if (length < 8 || png_sig_cmp(static_cast<png_const_bytep>(bytes), 0, 8) != 0) {
        return makeImgErrorCode(IMG_FORMAT_ERROR);
    }
    PBufStream stream; // outlives the structures that point at it
    stream.attach(const_cast<char*>(static_cast<const char*>(bytes)) + 8, length - 8);
    PngState state;
    constexpr png_alloc_size_t kFloor = 8u << 20;
    const ImgErrorCode created =
        createPng(state, png_alloc_size_t(length) > kFloor ? png_alloc_size_t(length) : kFloor);
    if (created != IMG_NO_ERROR) {
        return makeImgErrorCode(created);
    }
    png_set_read_fn(state.png, &stream, &readFromStream);
    return makeImgErrorCode(sink ? readPng(state, sink, info) : readPngHeader(state, info));
}

} // namespace KUtils
