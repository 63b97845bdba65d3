/*
 * Writes a tightly packed 8-bit RGB buffer to a PNG through libpng and answers an empty string on
 * success, otherwise the reason; the libpng calls that can jump sit in a helper of their own.
 */
#include "tools/kova/rgb_png.h"

#include "platform/os/file.h"

#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>

namespace kovatool {

namespace {

// libpng reports errors by longjmp; nothing with a destructor lives in this frame.
bool writeRows(png_structp png, png_infop info, FILE* file, int width, int height,
               const uint8_t* rgb) {
    // An error in one of the calls below comes back here with a nonzero value; the false answer
    // lets the caller still destroy the structs and close the file.
    if (setjmp(png_jmpbuf(png))) {
        return false;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < height; ++y) {
        png_write_row(png, const_cast<png_bytep>(rgb + size_t(y) * size_t(width) * 3));
    }
    png_write_end(png, nullptr);
    return true;
}

} // namespace

std::string writeRgbPng(const std::string& path, int width, int height,
                        const std::vector<uint8_t>& rgb) {
    // The buffer may be longer than needed but not shorter: 100 x 50 pixels need 15000 bytes.
    if (width <= 0 || height <= 0 || rgb.size() < size_t(width) * size_t(height) * 3) {
        return "no pixels to write";
    }
    FILE* file = KovaOS::openCFile(path.c_str(), "wb");
    if (!file) {
        return path + ": " + std::strerror(errno);
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    const bool written = png && info && writeRows(png, info, file, width, height, rgb.data());
    png_destroy_write_struct(png ? &png : nullptr, info ? &info : nullptr);
    // fclose flushes buffered bytes, so a full disk may show only here.
    const bool closed = std::fclose(file) == 0;
    return written && closed ? std::string() : path + ": cannot write the PNG file";
}

} // namespace kovatool
