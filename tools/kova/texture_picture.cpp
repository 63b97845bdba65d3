/*
 * Writes a float RGBA picture to disk, as 8-bit PNG through libpng or as 32-bit float OpenEXR.
 * Both writers read the same interleaved layout, four floats a texel with the rows from the top
 * and no padding, so rgba must hold width x height x 4 values. Each answers false and fills error
 * on failure, whether the library reports it by longjmp or by exception. Only the PNG path clamps
 * and rounds.
 */
#include "tools/kova/texture_picture.h"

#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfOutputFile.h>
#include <png.h>

#include <cmath>
#include <cstdio>
#include <exception>

namespace kovatool {

namespace {

// Does all the libpng calls that can fail, in a frame of its own. row belongs to the caller
// because a longjmp back into this function runs no destructors, so nothing that owns memory
// should be created here.
bool writeRows(png_structp png, png_infop info, FILE* file, const RgbaPicture& p,
               std::vector<png_byte>& row) {
    // setjmp answers 0 when first called; a libpng error in any later call jumps back here with a
    // non-zero value, and the function answers false.
    if (setjmp(png_jmpbuf(png))) {
        return false;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, png_uint_32(p.width), png_uint_32(p.height), 8, PNG_COLOR_TYPE_RGBA,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < p.height; ++y) {
        const float* src = p.rgba.data() + size_t(y) * size_t(p.width) * 4;
        for (size_t i = 0; i < row.size(); ++i) {
            float v = src[i];
            v = v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f; // NaN reads as 0
            // Rounds to the nearest step instead of cutting off: 0.5 gives 127.5 and is stored as
            // 128. The clamp above keeps the result within 0 .. 255, so the cast loses nothing.
            row[i] = png_byte(std::lround(v * 255.0f));
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    return true;
}

} // namespace

bool writePicturePng(const std::string& path, const RgbaPicture& picture, std::string& error) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) {
        error = "cannot write '" + path + "'";
        return false;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    std::vector<png_byte> row(size_t(picture.width) * 4);
    const bool ok = png && info && writeRows(png, info, file, picture, row);
    // Reached on success and failure alike, also when only one of the two structs was made, so
    // null is passed for a missing one.
    png_destroy_write_struct(png ? &png : nullptr, info ? &info : nullptr);
    // fclose writes out what is still buffered, so a full disk may show up only here; its result
    // counts as much as that of the rows.
    const bool closed = std::fclose(file) == 0;
    if (!ok || !closed) {
        error = "cannot write '" + path + "'";
        return false;
    }
    return true;
}

bool writePictureExr(const std::string& path, const RgbaPicture& picture, std::string& error) {
    try {
        Imf::Header header(picture.width, picture.height);
        Imf::FrameBuffer frame;
        const char* names[4] = {"R", "G", "B", "A"};
        // The channels are interleaved, so neighbouring values of one channel lie 16 bytes apart,
        // and a row of 100 texels takes 1600 bytes.
        const size_t xStride = 4 * sizeof(float), yStride = xStride * size_t(picture.width);
        // Slice takes a non-const pointer because it serves reading as well; an output file only
        // reads through it.
        char* base = const_cast<char*>(reinterpret_cast<const char*>(picture.rgba.data()));
        for (int c = 0; c < 4; ++c) {
            // Each channel is declared in the header and bound to memory under the same name and
            // type. Its base is shifted by c floats, so A starts 12 bytes into the texel.
            header.channels().insert(names[c], Imf::Channel(Imf::FLOAT));
            frame.insert(names[c],
                         Imf::Slice(Imf::FLOAT, base + c * sizeof(float), xStride, yStride));
        }
        Imf::OutputFile file(path.c_str(), header);
        file.setFrameBuffer(frame);
        file.writePixels(picture.height);
    } catch (const std::exception& e) {
        error = "cannot write '" + path + "': " + e.what();
        return false;
    }
    return true;
}

} // namespace kovatool
