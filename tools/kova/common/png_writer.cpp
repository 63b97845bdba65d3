/*
 * Turns rows of pixels into an 8-bit PNG through libpng and answers with an error text, empty on
 * success. Each public form pairs its pixels with a function that fills one row; writePng opens
 * the file and owns the libpng structs and the row buffer, and writeRows pulls the rows from top
 * to bottom. On a libpng error, pngError stores the message in writePng's string and jumps back
 * into writeRows, which returns false so that writePng still frees the structs and closes the
 * file.
 */
#include "tools/kova/common/png_writer.h"

#include "core/image/float_image_buffer.h"
#include "core/text_encoding.h"

#include <png.h>

#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

namespace kovatool {

using KUtils::FloatImageBuffer;
using KUtils::fopenUtf8;

namespace {

// Fills one output row (y from the top) of width * channels bytes.
using RowSource = void (*)(const void* source, int width, int y, png_bytep row);

// source is borrowed until writePng returns, and only fill knows its real type, so the two are set
// as a pair.
struct Rows {
    int width, height, channels;
    RowSource fill;
    const void* source;
};

// Writes the rows; false when libpng raised an error. The row buffer lives in the caller, so
// the long jump back here skips no destructor.
bool writeRows(png_structp png, png_infop info, FILE* file, const Rows& rows,
               std::vector<png_byte>& row) {
    // Answers 0 on the first pass and non-zero when pngError jumps back, so it has to stand before
    // the libpng calls below.
    if (setjmp(png_jmpbuf(png))) {
        return false;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, png_uint_32(rows.width), png_uint_32(rows.height), 8,
                 rows.channels == 4   ? PNG_COLOR_TYPE_RGB_ALPHA
                 : rows.channels == 1 ? PNG_COLOR_TYPE_GRAY
                                      : PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < rows.height; ++y) {
        rows.fill(rows.source, rows.width, y, row.data());
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    return true;
}

// libpng's error text goes to the writer, not stderr: errno says nothing about it.
void pngError(png_structp png, png_const_charp message) {
    *static_cast<std::string*>(png_get_error_ptr(png)) = message;
    // libpng does not allow an error handler to return, so the message is stored before this jump.
    png_longjmp(png, 1);
}

// Passing null instead would make libpng print its warnings to stderr.
void pngWarning(png_structp, png_const_charp) {}

std::string writePng(const char* path, const Rows& rows, bool* opened) {
    FILE* file = fopenUtf8(path, "wb");
    if (opened) {
        *opened = file != nullptr;
    }
    if (!file) {
        return std::strerror(errno);
    }
    std::string failure;
    png_structp png =
        png_create_write_struct(PNG_LIBPNG_VER_STRING, &failure, pngError, pngWarning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    std::vector<png_byte> row(size_t(rows.width) * size_t(rows.channels));
    const bool written = png && info && writeRows(png, info, file, rows, row);
    png_destroy_write_struct(png ? &png : nullptr, info ? &info : nullptr);
    // Closing flushes buffered bytes, so a full disk may show only here. After an earlier failure
    // libpng's message is kept, being the first cause.
    if (std::fclose(file) != 0 && written) {
        return std::strerror(errno);
    }
    if (!written && failure.empty()) {
        failure = "out of memory";
    }
    return written ? std::string() : failure;
}

} // namespace

std::string writePngBytes(const char* path, int width, int height, int channels,
                          const uint8_t* bytes, bool* opened) {
    struct Source {
        const uint8_t* bytes;
        int channels;
    } source{bytes, channels};
    // A lambda without captures converts to the plain function pointer RowSource, so the channel
    // count travels in Source.
    const RowSource copy = [](const void* s, int w, int y, png_bytep row) {
        const auto* src = static_cast<const Source*>(s);
        const size_t n = size_t(w) * size_t(src->channels);
        std::memcpy(row, src->bytes + size_t(y) * n, n);
    };
    return writePng(path, Rows{width, height, channels, copy, &source}, opened);
}

std::string writePngFloatRgba(const char* path, int width, int height, const float* rgba,
                              bool* opened) {
    const RowSource convert = [](const void* s, int w, int y, png_bytep row) {
        const float* p = static_cast<const float*>(s) + size_t(y) * size_t(w) * 4;
        for (size_t i = 0; i < size_t(w) * 4; ++i) {
            // Infinity ends as 255 and -0.2 as 0; 0.5 gives 127.5, which rounds to 128.
            const float v = std::isnan(p[i]) ? 0.0f : std::fmin(std::fmax(p[i], 0.0f), 1.0f);
            row[i] = png_byte(std::lround(v * 255.0f));
        }
    };
    return writePng(path, Rows{width, height, 4, convert, rgba}, opened);
}

std::string writePng8(const char* path, const FloatImageBuffer& image) {
    return writePngFloatRgba(path, image.width(), image.height(), image.pixels());
}

} // namespace kovatool
