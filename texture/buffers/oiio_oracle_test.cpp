// The in-memory bilinear lookup against OpenImageIO's TextureSystem on the same 8-bit image.
#include "texture/buffers/mip_map_buffer.h"

#include <OpenImageIO/texture.h>
#include <gtest/gtest.h>
#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

using namespace KUtils;

namespace {

// The sides differ, so a mix-up of width and height or of x and y shows.
constexpr int kW = 64, kH = 32;

// Both the PNG and the buffer take their texels from here, so the two lookups see the same image.
// Example: (1, 1) in channel 0 gives 37 + 91 + 11 = 139.
uint8_t byteAt(int x, int y, int channel) {
    return uint8_t((x * 37 + y * 91 + channel * 53 + (x * y) % 17 * 11) & 255);
}

bool writePng(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        return false;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports an error by jumping back here, so this must be set before the first write
    // call; the failure path then releases both structs and the file.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(f);
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, kW, kH, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    std::vector<png_byte> row(kW * 4);
    for (int y = 0; y < kH; ++y) {
        for (int x = 0; x < kW; ++x) {
            for (int c = 0; c < 4; ++c) {
                row[size_t(4 * x + c)] = byteAt(x, y, c);
            }
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    // Closing flushes the last bytes, so a failure here also means a bad file.
    return std::fclose(f) == 0;
}

} // namespace

TEST(OpenImageIOOracle, Level0BilinearAgreesWithTextureSystem) {
    char folder[] = "/tmp/kova_oracle_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string path = std::string(folder) + "/oracle.png";
    ASSERT_TRUE(writePng(path));

    MipMapBmpBuf<RGB32Bmp> b(nullptr, nullptr);
    b.setSize(kW, kH);
    for (int y = 0; y < kH; ++y) {
        for (int x = 0; x < kW; ++x) {
            // Alpha goes in the top byte and blue in the lowest: texel (0, 0) has R 0, G 53, B
            // 106, A 159 and packs to 0x9F00356A.
            const uint32_t argb = uint32_t(byteAt(x, y, 3)) << 24 |
                                  uint32_t(byteAt(x, y, 0)) << 16 | uint32_t(byteAt(x, y, 1)) << 8 |
                                  byteAt(x, y, 2);
            b.level0Image->setPixel(unsigned(x), unsigned(y), argb);
        }
    }

    OIIO::TextureSystem* ts = OIIO::TextureSystem::create(false);
    // Without this, OpenImageIO multiplies colour by alpha on reading, while the buffer holds the
    // colours as written.
    ts->attribute("unassociatedalpha", 1);
    OIIO::TextureOpt opt;
    opt.mipmode = OIIO::TextureOpt::MipModeNoMIP;
    opt.interpmode = OIIO::TextureOpt::InterpBilinear;
    opt.swrap = opt.twrap = OIIO::TextureOpt::WrapPeriodic;
    const OIIO::ustring name(path);
    std::mt19937 rng(7);
    // Reaches past the image on both sides, so periodic wrapping is compared too.
    std::uniform_real_distribution<float> coord(-1.5f, 2.5f);
    for (int i = 0; i < 2000; ++i) {
        const float u = coord(rng), v = coord(rng);
        float expected[4];
        // The two count v from opposite edges: v = 0.25 in the buffer is 0.75 here.
        ASSERT_TRUE(ts->texture(name, opt, u, 1.0f - v, 0, 0, 0, 0, 4, expected)) << ts->geterror();
        const TexColor got = b.lookupAtLevel({u, v}, 0, 1);
        for (int c = 0; c < 4; ++c) {
            ASSERT_NEAR(got[c], expected[c], 1e-5f) << "u " << u << " v " << v << " channel " << c;
        }
    }
    OIIO::TextureSystem::destroy(ts);
    // rmdir needs an empty folder, so the file goes first.
    std::remove(path.c_str());
    rmdir(folder);
}
