/*
 * Writes tiled TIFF, tiled OpenEXR and PNG files with known contents, and reads single mip levels
 * of the first two back as doubles. LevelSamples carries data both ways: the level writers take
 * one per mip level and the readers return one. The TIFF writers cut levels into zero-padded tiles
 * themselves, while the EXR functions describe a whole level through levelFrame and let the
 * library do the tiling. Library failures come back as false or an empty LevelSamples.
 */
#include "texture/buffers/testing/texture_files.h"

#include <Imath/half.h>
#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfTileDescription.h>
#include <OpenEXR/ImfTiledInputFile.h>
#include <OpenEXR/ImfTiledOutputFile.h>
#include <png.h>
#include <tiffio.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <vector>

namespace KUtils::texture_testing {

// The level enters red, green and alpha, so the same position gives another texel on another
// level. Texel (1, 2) of level 1 has r = 87, g = 47, b = 33, a = 239. Alpha drops by 16 a level,
// from 255 at level 0 to 15 at level 15.
uint32_t tiledTiffTexel(int x, int y, int level) {
    const uint32_t r = uint32_t(x * 37 + level * 50) & 255, g = uint32_t(y * 23 + level) & 255;
    const uint32_t b = uint32_t((x ^ y) * 11) & 255, a = 255 - uint32_t(level * 16);
    return r | g << 8 | b << 16 | a << 24;
}

// The sizes are halved in place until both are 1: 5 x 3 goes on to 3 x 2, 2 x 1 and 1 x 1. Both
// must start at 1 or more, since (0 + 1) / 2 stays 0 and never meets the exit test. TIFF wants
// tile sides that are multiples of 16.
bool writeTiledTiff(const std::string& path, int width, int height, int tile) {
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    if (!tif) {
        return false;
    }
    bool ok = true;
    for (int level = 0; ok; ++level) {
        // Tags belong to the current directory, and TIFFWriteDirectory starts a new one, so the
        // whole set is repeated for each level.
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
                // TIFF stores border tiles at full size. Clearing the buffer leaves zeros past the
                // image's edge instead of texels of the previous tile.
                std::fill(buf.begin(), buf.end(), 0);
                for (int y = 0; y < tile; ++y) {
                    for (int x = 0; x < tile; ++x) {
                        if (tx + x < width && ty + y < height) {
                            const uint32_t t = tiledTiffTexel(tx + x, ty + y, level);
                            for (int k = 0; k < 4; ++k) {
                                // Shifting takes the bytes out as R, G, B, A whatever the byte
                                // order of the machine.
                                buf[size_t((y * tile + x) * 4 + k)] = uint8_t(t >> (8 * k));
                            }
                        }
                    }
                }
                ok = TIFFWriteTile(tif, buf.data(), uint32_t(tx), uint32_t(ty), 0, 0) >= 0;
            }
        }
        ok = ok && TIFFWriteDirectory(tif);
        // Tested after the directory is written, so that the 1 x 1 level is stored too.
        if (width == 1 && height == 1) {
            break;
        }
        width = (width + 1) / 2;
        height = (height + 1) / 2;
    }
    TIFFClose(tif);
    return ok;
}

namespace {

int bytesOf(Samples type) {
    switch (type) {
    case Samples::UInt8:
    case Samples::Int8:
        return 1;
    case Samples::UInt16:
    case Samples::Half:
        return 2;
    case Samples::Float32:
        return 4;
    }
    return 1;
}

// One sample stored at p in the file's type.
void putSample(uint8_t* p, Samples type, double v) {
    // The value is not clamped, so it must fit the type; the integer types drop the fraction, 3.9
    // becoming 3. The wider types go through memcpy, which needs no alignment of p and keeps the
    // machine's byte order.
    switch (type) {
    case Samples::UInt8:
        *p = uint8_t(v);
        break;
    case Samples::Int8:
        *reinterpret_cast<int8_t*>(p) = int8_t(v);
        break;
    case Samples::UInt16: {
        const uint16_t s = uint16_t(v);
        std::memcpy(p, &s, 2);
        break;
    }
    case Samples::Half: {
        const uint16_t s = half(float(v)).bits();
        std::memcpy(p, &s, 2);
        break;
    }
    case Samples::Float32: {
        const float s = float(v);
        std::memcpy(p, &s, 4);
        break;
    }
    }
}

} // namespace

// Takes the levels as they come, without checking that their sizes halve; each must hold width *
// height * channels samples in the range of the type.
bool writeTiledTiffLevels(const std::string& path, Samples type, int channels, int tile,
                          const std::vector<LevelSamples>& levels) {
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    if (!tif) {
        return false;
    }
    const int bytes = bytesOf(type);
    const uint16_t format = type == Samples::Int8      ? SAMPLEFORMAT_INT
                            : type == Samples::Float32 ? SAMPLEFORMAT_IEEEFP
                                                       : SAMPLEFORMAT_UINT;
    // Half has no sample format of its own in the choice above, so it is refused here: the loop is
    // skipped, the file closed and false returned.
    bool ok = type != Samples::Half;
    for (size_t level = 0; level < levels.size() && ok; ++level) {
        const LevelSamples& l = levels[level];
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(l.width));
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(l.height));
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, uint16_t(8 * bytes));
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, uint16_t(channels));
        if (channels == 4) {
            const uint16_t extra[1] = {EXTRASAMPLE_ASSOCALPHA};
            TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, extra);
        }
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC,
                     channels == 1 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
        TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, format);
        TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, uint32_t(tile));
        TIFFSetField(tif, TIFFTAG_TILELENGTH, uint32_t(tile));
        TIFFSetField(tif, TIFFTAG_PIXAR_TEXTUREFORMAT, "Plain Texture");
        if (level > 0) {
            TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_REDUCEDIMAGE);
        }
        std::vector<uint8_t> buf(size_t(tile) * size_t(tile) * size_t(channels * bytes));
        for (int ty = 0; ty < l.height && ok; ty += tile) {
            for (int tx = 0; tx < l.width && ok; tx += tile) {
                std::fill(buf.begin(), buf.end(), 0);
                for (int y = 0; y < tile && ty + y < l.height; ++y) {
                    for (int x = 0; x < tile && tx + x < l.width; ++x) {
                        for (int k = 0; k < channels; ++k) {
                            // Source rows are l.width texels apart, tile rows tile texels apart.
                            // With width 20, tile 16, 4 channels and tx = 16, ty = 0, texel x = 1,
                            // y = 2 is read from (2 * 20 + 17) * 4 = 228 and goes to (2 * 16 + 1)
                            // * 4 = 132.
                            const size_t from =
                                (size_t(ty + y) * size_t(l.width) + size_t(tx + x)) * channels + k;
                            const size_t to = (size_t(y) * tile + x) * channels + k;
                            putSample(&buf[to * bytes], type, l.samples[from]);
                        }
                    }
                }
                ok = TIFFWriteTile(tif, buf.data(), uint32_t(tx), uint32_t(ty), 0, 0) >= 0;
            }
        }
        ok = ok && TIFFWriteDirectory(tif);
    }
    TIFFClose(tif);
    return ok;
}

LevelSamples readTiledTiffLevel(const std::string& path, int level) {
    LevelSamples out;
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    if (!tif) {
        return out;
    }
    uint32_t width = 0, height = 0, tw = 0, th = 0;
    uint16_t bits = 0, channels = 0, format = SAMPLEFORMAT_UINT;
    // The directory must be selected first, as the fields are read from it. The size and tile tags
    // have to be present, while the Defaulted calls fall back to TIFF's defaults.
    if (!TIFFSetDirectory(tif, uint16_t(level)) || !TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) ||
        !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height) ||
        !TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw) || !TIFFGetField(tif, TIFFTAG_TILELENGTH, &th) ||
        !TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits) ||
        !TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &channels) ||
        !TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format)) {
        TIFFClose(tif);
        return out;
    }
    std::vector<uint8_t> buf(size_t(TIFFTileSize(tif)));
    // Filled locally and moved into out after the last tile, so a failed read returns an empty
    // result and not a half-filled one.
    std::vector<double> samples(size_t(width) * height * channels);
    const size_t bytes = bits / 8;
    for (uint32_t ty = 0; ty < height; ty += th) {
        for (uint32_t tx = 0; tx < width; tx += tw) {
            if (TIFFReadTile(tif, buf.data(), tx, ty, 0, 0) < 0) {
                TIFFClose(tif);
                return out;
            }
            for (uint32_t y = 0; y < th && ty + y < height; ++y) {
                for (uint32_t x = 0; x < tw && tx + x < width; ++x) {
                    for (uint32_t k = 0; k < channels; ++k) {
                        const uint8_t* p = &buf[((size_t(y) * tw + x) * channels + k) * bytes];
                        double v = 0;
                        // Three layouts are told apart: 32-bit float, 16-bit integer, and one byte
                        // for the rest. The inner casts restore the sign, so a signed 16-bit
                        // 0xFFFF becomes -1 and not 65535.
                        if (format == SAMPLEFORMAT_IEEEFP && bits == 32) {
                            float f;
                            std::memcpy(&f, p, 4);
                            v = f;
                        } else if (bits == 16) {
                            uint16_t s;
                            std::memcpy(&s, p, 2);
                            v = format == SAMPLEFORMAT_INT ? double(int16_t(s)) : double(s);
                        } else {
                            v = format == SAMPLEFORMAT_INT ? double(int8_t(*p)) : double(*p);
                        }
                        samples[((size_t(ty + y) * width) + tx + x) * channels + k] = v;
                    }
                }
            }
        }
    }
    TIFFClose(tif);
    out.width = int(width);
    out.height = int(height);
    out.samples = std::move(samples);
    return out;
}

namespace {

const char* const kRgba[4] = {"R", "G", "B", "A"};

// Slices of a level's samples laid out as LevelSamples, in the file's coordinates.
template <class Sample>
Imf::FrameBuffer levelFrame(std::vector<Sample>& data, int channels, int width, int x0, int y0,
                            Imf::PixelType pixelType) {
    Imf::FrameBuffer frame;
    const size_t xStride = sizeof(Sample) * size_t(channels);
    const size_t yStride = xStride * size_t(width);
    for (int k = 0; k < channels; ++k) {
        // OpenEXR finds pixel (x, y) at base + x * xStride + y * yStride in file coordinates, so
        // the base moves back by the window's origin. With half RGBA, width 10 and origin (2, 3),
        // the strides are 8 and 80 and the base lies 256 bytes before the data, which puts pixel
        // (2, 3) on the first sample. The frame only points into the vector, which must outlive
        // its use.
        char* base = reinterpret_cast<char*>(data.data() + k) - ptrdiff_t(x0) * ptrdiff_t(xStride) -
                     ptrdiff_t(y0) * ptrdiff_t(yStride);
        frame.insert(channels == 1 ? "Y" : kRgba[k], Imf::Slice(pixelType, base, xStride, yStride));
    }
    return frame;
}

} // namespace

bool writeTiledExrLevels(const std::string& path, Samples type, int channels, int tile,
                         const std::vector<LevelSamples>& levels, int dataX, int dataY,
                         int displayMargin) {
    if (levels.empty() || (type != Samples::Half && type != Samples::Float32)) {
        return false;
    }
    const Imf::PixelType pixelType = type == Samples::Half ? Imf::HALF : Imf::FLOAT;
    try {
        // Box2i includes its maximum, hence the - 1: dataX = 2 and width 8 give max.x = 9, and a
        // margin of 3 puts the display's max.x at 12.
        const Imath::Box2i data({dataX, dataY},
                                {dataX + levels[0].width - 1, dataY + levels[0].height - 1});
        const Imath::Box2i display({0, 0},
                                   {data.max.x + displayMargin, data.max.y + displayMargin});
        Imf::Header header(display, data);
        for (int k = 0; k < channels; ++k) {
            header.channels().insert(channels == 1 ? "Y" : kRgba[k], Imf::Channel(pixelType));
        }
        header.setTileDescription(Imf::TileDescription(unsigned(tile), unsigned(tile),
                                                       Imf::MIPMAP_LEVELS, Imf::ROUND_UP));
        Imf::TiledOutputFile out(path.c_str(), header);
        // OpenEXR derives the level count and sizes from the data window and the rounding mode; a
        // chain that disagrees is refused, since the strides below rely on level.width.
        if (out.numLevels() != int(levels.size())) {
            return false;
        }
        for (int l = 0; l < out.numLevels(); ++l) {
            const LevelSamples& level = levels[size_t(l)];
            if (out.levelWidth(l) != level.width || out.levelHeight(l) != level.height) {
                return false;
            }
            // Both vectors live until the end of the loop pass, past writeTiles, which reads
            // through the pointers in the frame. Every level shares the origin (dataX, dataY).
            std::vector<float> floats(level.samples.begin(), level.samples.end());
            std::vector<half> halves(floats.begin(), floats.end());
            out.setFrameBuffer(
                type == Samples::Half
                    ? levelFrame(halves, channels, level.width, dataX, dataY, pixelType)
                    : levelFrame(floats, channels, level.width, dataX, dataY, pixelType));
            out.writeTiles(0, out.numXTiles(l) - 1, 0, out.numYTiles(l) - 1, l);
        }
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

LevelSamples readTiledExrLevel(const std::string& path, int channels, int level) {
    LevelSamples out;
    try {
        Imf::TiledInputFile in(path.c_str());
        const Imath::Box2i& data = in.header().dataWindow();
        const int w = in.levelWidth(level), h = in.levelHeight(level);
        std::vector<float> floats(size_t(w) * size_t(h) * size_t(channels));
        // FLOAT slices make OpenEXR convert half samples while reading, so one buffer type serves
        // both kinds of file. The channel count picks the names asked for, Y alone or R, G, B, A.
        in.setFrameBuffer(levelFrame(floats, channels, w, data.min.x, data.min.y, Imf::FLOAT));
        in.readTiles(0, in.numXTiles(level) - 1, 0, in.numYTiles(level) - 1, level);
        out.width = w;
        out.height = h;
        out.samples.assign(floats.begin(), floats.end());
    } catch (const std::exception&) {
        out = LevelSamples();
    }
    return out;
}

bool writeRgbaPng(const std::string& path, int width, int height) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        return false;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports errors by longjmp, which returns here a second time with a non-zero value;
    // the branch then releases the structs and the file.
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
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // literal. If it fails, the path falls back to /tmp itself.
    char pattern[] = "/tmp/kova_texture_XXXXXX";
    const char* made = mkdtemp(pattern);
    m_path = made ? made : "/tmp";
}

TempFolder::~TempFolder() {
    std::error_code ignored;
    // /tmp is the fallback and not a folder of this object, so it is left alone. The error_code
    // overload keeps a failed removal from throwing out of the destructor.
    if (m_path != "/tmp") {
        std::filesystem::remove_all(m_path, ignored);
    }
}

} // namespace KUtils::texture_testing
