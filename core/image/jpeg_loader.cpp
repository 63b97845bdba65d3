#include "core/image/jpeg_loader.h"

#include "core/image/image_file.h"

// clang-format off
#include <cstdio>
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include <csetjmp>
#include <vector>

namespace KUtils {

namespace {

// The standard error manager with the jump target after its fields.
struct JpegErrorManager {
    jpeg_error_mgr std;
    void (*stdEmitMessage)(j_common_ptr, int);
    jmp_buf jump;
};

// Destroys the decompressor and returns to the reader's jump target.
[[noreturn]] void errorExit(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<JpegErrorManager*>(cinfo->err);
    jpeg_destroy(cinfo);
    std::longjmp(err->jump, 1);
}

// The library answers a file that ends early, or entropy data cut short by a marker, with a
// warning and grey rows; for the loader that is a damaged file, not an image. Warnings that
// lose no pixels (extraneous bytes before a marker) stay tolerated.
void emitMessage(j_common_ptr cinfo, int level) {
    auto* err = reinterpret_cast<JpegErrorManager*>(cinfo->err);
    if (level < 0 && (err->std.msg_code == JWRN_JPEG_EOF || err->std.msg_code == JWRN_HIT_MARKER)) {
        errorExit(cinfo);
    }
    err->stdEmitMessage(cinfo, level);
}

// The decompressor and the result, kept outside the frame that holds the jump target.
struct JpegState {
    jpeg_decompress_struct cinfo;
    JpegErrorManager err;
    ErrorCode result;
    std::vector<uint32_t> row; // the row handed to the sink

    ~JpegState() { jpeg_destroy_decompress(&cinfo); }
};

void setUp(JpegState& s, FILE* file) {
    s.cinfo.err = jpeg_std_error(&s.err.std);
    s.err.std.error_exit = errorExit;
    s.err.stdEmitMessage = s.err.std.emit_message;
    s.err.std.emit_message = emitMessage;
    jpeg_create_decompress(&s.cinfo);
    jpeg_stdio_src(&s.cinfo, file);
}

void readJpeg(JpegState& s, FILE* file, ImgBuffer* sink, IMGINFO* info) {
    if (setjmp(s.err.jump)) {
        s.result = makeImgErrorCode(IMG_FORMAT_ERROR);
        return;
    }
    setUp(s, file);
    jpeg_read_header(&s.cinfo, TRUE);
    // The output size without the decompressor's buffers: the sink is asked first, so an image
    // it cannot hold is refused before libjpeg allocates anything for it.
    jpeg_calc_output_dimensions(&s.cinfo);

    const int components = s.cinfo.output_components;
    if (components != 1 && components != 3 && components != 4) {
        s.result.addError(nullptr, IMG_FORMAT_ERROR, nullptr);
        return;
    }
    sink->setSize(int(s.cinfo.output_width), int(s.cinfo.output_height));
    if (!sink->allocMem()) {
        s.result.addError(nullptr, IMG_NO_MEMORY, nullptr);
        return;
    }
    jpeg_start_decompress(&s.cinfo);
    JSAMPARRAY row =
        (*s.cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&s.cinfo), JPOOL_IMAGE,
                                     JDIMENSION(components) * s.cinfo.output_width, 1);
    const unsigned width = s.cinfo.output_width;
    s.row.resize(width);
    uint32_t* out = s.row.data();
    while (s.cinfo.output_scanline < s.cinfo.output_height) {
        if (jpeg_read_scanlines(&s.cinfo, row, 1) != 1) {
            break; // finishing reports the missing lines
        }
        const unsigned y = s.cinfo.output_scanline - 1;
        const JSAMPLE* p = row[0];
        switch (components) {
        case 4:
            for (unsigned x = 0; x < width; ++x, p += 4) {
                out[x] = uint32_t(p[3]) << 24 | uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
            }
            break;
        case 3:
            for (unsigned x = 0; x < width; ++x, p += 3) {
                out[x] = 0xFF000000u | uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
            }
            break;
        default:
            for (unsigned x = 0; x < width; ++x, ++p) {
                out[x] = 0xFF000000u | uint32_t(p[0]) * 0x010101u;
            }
            break;
        }
        sink->setRow(0, y, out, width);
    }
    jpeg_finish_decompress(&s.cinfo);
    jpeg_destroy_decompress(&s.cinfo);
    if (info) {
        info->width = int32_t(s.cinfo.image_width);
        info->height = int32_t(s.cinfo.image_height);
        info->bitsPerPixel = uint32_t(8 * components);
        info->channels = uint32_t(components);
        info->bytesPerPixel = 4 * components;
    }
}

void readJpegHeader(JpegState& s, FILE* file, IMGINFO* info) {
    if (setjmp(s.err.jump)) {
        s.result = makeImgErrorCode(IMG_FORMAT_ERROR);
        return;
    }
    setUp(s, file);
    jpeg_read_header(&s.cinfo, TRUE);
    info->width = int32_t(s.cinfo.image_width);
    info->height = int32_t(s.cinfo.image_height);
    info->bitsPerPixel = 128;
    info->channels = 4;
    info->bytesPerPixel = 16;
    jpeg_destroy_decompress(&s.cinfo);
}

ErrorCode readJpegFile(FILE* file, ImgBuffer* sink, IMGINFO* info) {
    JpegState state{};
    if (sink) {
        readJpeg(state, file, sink, info);
    } else {
        readJpegHeader(state, file, info);
    }
    return state.result;
}

} // namespace

ErrorCode LoadJPGFile(const char* path, ImgBuffer* sink, IMGINFO* info) {
    return loadImageFile<readJpegFile>(path, "LoadJPGFile", sink, info);
}

ErrorCode LoadJPGHeader(const char* path, IMGINFO* info) {
    return loadImageFile<readJpegFile>(path, "LoadJPGHeader", nullptr, info);
}

} // namespace KUtils
