/*
 * Makes a test picture, saves it through libpng and works out the packed pixels a decoder should
 * return for it. The three functions share the RgbaPicture sample order: rows from the top, four
 * channels per pixel. One picture can therefore be written and also turned into its expected
 * result without either step seeing the other's output.
 */
#include "materials/kvmat/testing/thumbnail_pngs.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <png.h>

namespace kvmatTesting {

RgbaPicture patternPicture(int width, int height, int bitDepth) {
    RgbaPicture p{width, height, bitDepth, {}};
    const uint32_t top = bitDepth == 16 ? 65535 : 255;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const uint32_t v[4] = {uint32_t(x * 37 + y), uint32_t(y * 53 + 7), uint32_t(x ^ y),
                                   uint32_t(200 + x % 56)};
            for (uint32_t c : v) {
                // At 16 bits, c * 257 + 129 gives the two bytes different values, so swapped bytes
                // show: c = 37 becomes 9638, which is 0x25A6. At 8 bits the same c stays 37.
                p.samples.push_back(
                    uint16_t(bitDepth == 16 ? (c * 257 + 129) % (top + 1) : c % (top + 1)));
            }
        }
    }
    return p;
}

bool writePng(const std::string& path, const RgbaPicture& picture) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        return false;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    // libpng reports errors by jumping back to this setjmp, so the branch also cleans up after a
    // failure in a later png call.
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, info ? &info : nullptr);
        std::fclose(f);
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, uint32_t(picture.width), uint32_t(picture.height), picture.bitDepth,
                 PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    const size_t rowSamples = size_t(picture.width) * 4;
    std::vector<uint8_t> row;
    for (int y = 0; y < picture.height; ++y) {
        row.clear();
        for (size_t i = 0; i < rowSamples; ++i) {
            const uint16_t s = picture.samples[size_t(y) * rowSamples + i];
            if (picture.bitDepth == 16) {
                row.push_back(uint8_t(s >> 8)); // network byte order
            }
            row.push_back(uint8_t(s));
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    // Buffered data may reach the disk only at fclose, so its result decides success too.
    return std::fclose(f) == 0;
}

std::vector<uint32_t> expectedPixels(const RgbaPicture& picture) {
    std::vector<uint32_t> out;
    for (size_t i = 0; i + 3 < picture.samples.size(); i += 4) {
        uint32_t px = 0;
        for (int c = 0; c < 4; ++c) {
            uint32_t s = picture.samples[i + size_t(c)];
            if (picture.bitDepth == 16) {
                // Full scale would reach 256 and spill into the next channel, hence the cap: 65535
                // gives 255, 32768 gives 128 and 255 gives 0.
                s = uint32_t(std::min(std::floor(double(s) / 65535.0 * 256.0), 255.0));
            }
            px |= s << (8 * c);
        }
        out.push_back(px);
    }
    return out;
}

} // namespace kvmatTesting
