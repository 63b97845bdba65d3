#include "tools/kova/png_writer.h"

#include "core/image/float_image_buffer.h"
#include "core/text_encoding.h"

#include <png.h>

#include <cmath>
#include <csetjmp>
#include <cstdio>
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
            row[i] = png_byte(std::lround(v * 255.0f));
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    return true;
}

} // namespace

bool writePng8(const char* path, const FloatImageBuffer& image) {
    FILE* file = fopenUtf8(path, "wb");
    if (!file) {
        return false;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    std::vector<png_byte> row(size_t(image.width()) * 4);
    const bool written = png && info && writeRows(png, info, file, image, row);
    png_destroy_write_struct(png ? &png : nullptr, info ? &info : nullptr);
    return std::fclose(file) == 0 && written;
}

} // namespace kovatool
