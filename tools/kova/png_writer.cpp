/*
 * Turns a float RGBA image into an 8-bit PNG through libpng. The writer opens the file, creates
 * libpng's two structs and one row buffer, has the rows converted and written one by one, then
 * frees the structs before closing the file. A libpng error stores its text in the caller's string
 * and jumps back to the setjmp point, so clean-up runs on both paths.
 */
#include "tools/kova/png_writer.h"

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

// Writes the rows; false when libpng raised an error. The row buffer lives in the caller, so
// the long jump back here skips no destructor.
bool writeRows(png_structp png, png_infop info, FILE* file, const FloatImageBuffer& image,
               std::vector<png_byte>& row) {
    if (setjmp(png_jmpbuf(png))) {
        return false;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, png_uint_32(image.width()), png_uint_32(image.height()), 8,
                 PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < image.height(); ++y) {
        const float* p = image.pixel(0, unsigned(y));
        for (size_t i = 0; i < row.size(); ++i) {
            const float v = std::isnan(p[i]) ? 0.0f : std::fmin(std::fmax(p[i], 0.0f), 1.0f);
            // Clamping comes first so the product stays in 0..255 and fits a byte: 0.5 gives
            // 127.5, which lround takes to 128, and an infinite sample ends at 0 or 255.
            row[i] = png_byte(std::lround(v * 255.0f));
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    return true;
}

// libpng's error text goes to the writer, not stderr: errno says nothing about it.
void pngError(png_structp png, png_const_charp message) {
    *static_cast<std::string*>(png_get_error_ptr(png)) = message;
    // libpng requires that an error handler does not return.
    png_longjmp(png, 1);
}

void pngWarning(png_structp, png_const_charp) {}

} // namespace

std::string writePng8(const char* path, const FloatImageBuffer& image) {
    FILE* file = fopenUtf8(path, "wb");
    if (!file) {
        return std::strerror(errno);
    }
    std::string failure;
    png_structp png =
        png_create_write_struct(PNG_LIBPNG_VER_STRING, &failure, pngError, pngWarning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    std::vector<png_byte> row(size_t(image.width()) * 4);
    const bool written = png && info && writeRows(png, info, file, image, row);
    png_destroy_write_struct(png ? &png : nullptr, info ? &info : nullptr);
    // Buffered data can fail to reach the disk as late as the close, so that counts as a failed
    // write; if libpng failed earlier, its message is kept instead.
    if (std::fclose(file) != 0 && written) {
        return std::strerror(errno);
    }
    if (!written && failure.empty()) {
        failure = "out of memory";
    }
    return written ? std::string() : failure;
}

} // namespace kovatool
