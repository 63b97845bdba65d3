#include "texture/buffers/testing/texture_files.h"

#include <png.h>
#include <tiffio.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace KUtils::texture_testing {

uint32_t tiledTiffTexel(int x, int y, int level) {
    const uint32_t r = uint32_t(x * 37 + level * 50) & 255, g = uint32_t(y * 23 + level) & 255;
    const uint32_t b = uint32_t((x ^ y) * 11) & 255, a = 255 - uint32_t(level * 16);
    return r | g << 8 | b << 16 | a << 24;
}

bool writeTiledTiff(const std::string& path, int width, int height, int tile) {
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    if (!tif) {
        return false;
    }
    bool ok = true;
    for (int level = 0; ok; ++level) {
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(width));
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(height));
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 4);
        const uint16_t extra[1] = {EXTRASAMPLE_ASSOCALPHA};
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, extra);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
        TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT);
        TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, uint32_t(tile));
        TIFFSetField(tif, TIFFTAG_TILELENGTH, uint32_t(tile));
        TIFFSetField(tif, TIFFTAG_PIXAR_TEXTUREFORMAT, "Plain Texture");
        if (level > 0) {
            TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_REDUCEDIMAGE);
        }
        std::vector<uint8_t> buf(size_t(tile) * size_t(tile) * 4);
        for (int ty = 0; ty < height && ok; ty += tile) {
            for (int tx = 0; tx < width && ok; tx += tile) {
                std::fill(buf.begin(), buf.end(), 0);
                for (int y = 0; y < tile; ++y) {
                    for (int x = 0; x < tile; ++x) {
                        if (tx + x < width && ty + y < height) {
                            const uint32_t t = tiledTiffTexel(tx + x, ty + y, level);
                            for (int k = 0; k < 4; ++k) {
                                buf[size_t((y * tile + x) * 4 + k)] = uint8_t(t >> (8 * k));
                            }
                        }
                    }
                }
                ok = TIFFWriteTile(tif, buf.data(), uint32_t(tx), uint32_t(ty), 0, 0) >= 0;
            }
        }
        ok = ok && TIFFWriteDirectory(tif);
        if (width == 1 && height == 1) {
            break;
        }
        width = (width + 1) / 2;
        height = (height + 1) / 2;
    }
    TIFFClose(tif);
    return ok;
}

bool writeRgbaPng(const std::string& path, int width, int height) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        return false;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(f);
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), 8, PNG_COLOR_TYPE_RGBA,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    std::vector<uint8_t> row(size_t(width) * 4);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            row[size_t(4 * x)] = uint8_t(x * 40);
            row[size_t(4 * x + 1)] = uint8_t(y * 40);
            row[size_t(4 * x + 2)] = 100;
            row[size_t(4 * x + 3)] = uint8_t(128 + x);
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    return true;
}

TempFolder::TempFolder() {
    char pattern[] = "/tmp/kova_texture_XXXXXX";
    const char* made = mkdtemp(pattern);
    m_path = made ? made : "/tmp";
}

TempFolder::~TempFolder() {
    std::error_code ignored;
    if (m_path != "/tmp") {
        std::filesystem::remove_all(m_path, ignored);
    }
}

} // namespace KUtils::texture_testing
