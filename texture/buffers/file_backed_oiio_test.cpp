// File-backed buffers on tiled, mip-mapped files that OpenImageIO's make_texture writes (uint8
// TIFF, half OpenEXR): every level's texels as OpenImageIO reads that level.
#include "platform/kova/texcache/tile_cache.h"
#include "texture/buffers/bitmap_buffer_factory.h"
#include "texture/buffers/mip_map_buffer.h"
#include "texture/buffers/testing/texture_files.h"

#include <OpenImageIO/imagebuf.h>
#include <OpenImageIO/imagebufalgo.h>
#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace KUtils {
namespace {

// Writes a 64 x 64 RGBA pattern as a mip-mapped file with 16-texel tiles, loads it through the
// factory and compares each texel of each level with what OpenImageIO reads. The className check
// makes sure the file-backed class is the one under test.
void checkLevels(const std::string& path, OIIO::TypeDesc type, const char* className,
                 float tolerance) {
    OIIO::ImageBuf image(OIIO::ImageSpec(64, 64, 4, OIIO::TypeDesc::FLOAT));
    for (int y = 0; y < 64; ++y) {
        for (int x = 0; x < 64; ++x) {
            // Neighbouring texels and the four channels differ, so a shifted texel or swapped
            // channel shows up. Texel (1, 0) holds 37/255, 5/255, 1/63 and 1/63; x ^ y reaches at
            // most 63, which keeps blue within 0 to 1.
            const float c[4] = {float((x * 37 + y * 11) % 256) / 255.0f,
                                float((x * 5 + y * 29) % 256) / 255.0f, float(x ^ y) / 63.0f,
                                float((x + y) % 64) / 63.0f};
            image.setpixel(x, y, c);
        }
    }
    OIIO::ImageSpec config(64, 64, 4, type);
    config.tile_width = config.tile_height = 16;
    config.attribute("maketx:filtername", "box");
    ASSERT_TRUE(
        OIIO::ImageBufAlgo::make_texture(OIIO::ImageBufAlgo::MakeTxTexture, image, path, config));

    TileCache cache(64 * 1024); // smaller than the file: tiles are read again
    BitmapBufferParams params;
    params.tileCache = &cache;
    std::unique_ptr<MipMapBmpFloatBuf> buffer(createBitmapBuffer(path.c_str(), params));
    char name[64] = {};
    ASSERT_STREQ(buffer->getClassName(name, 64), className);
    ASSERT_EQ(buffer->load(path.c_str(), nullptr, nullptr, nullptr, 0).getCode(), 0);
    buffer->buildMipmaps(1);

    auto in = OIIO::ImageInput::open(path);
    ASSERT_TRUE(in);
    int levels = 0;
    // seek_subimage fails at the first level past the end, so the loop ends with the file's own
    // level count, against which the buffer is checked.
    while (in->seek_subimage(0, levels)) {
        ++levels;
    }
    ASSERT_EQ(buffer->getNumLevels(), levels);
    for (int l = 0; l < levels; ++l) {
        ASSERT_TRUE(in->seek_subimage(0, l));
        const OIIO::ImageSpec spec = in->spec();
        ASSERT_EQ(buffer->getLevelWidths()[l], spec.width) << l;
        ASSERT_EQ(buffer->getLevelHeights()[l], spec.height) << l;
        std::vector<float> pixels(size_t(spec.width) * spec.height * 4);
        // Reading as FLOAT turns 8-bit values into 0 to 1, the range in which the buffer answers.
        ASSERT_TRUE(in->read_image(0, l, 0, 4, OIIO::TypeDesc::FLOAT, pixels.data()));
        for (int y = 0; y < spec.height; ++y) {
            for (int x = 0; x < spec.width; ++x) {
                const TexColor c = buffer->getLevelTexel(x, y, l);
                for (int k = 0; k < 4; ++k) {
                    ASSERT_NEAR(c[k], pixels[(size_t(y) * spec.width + x) * 4 + k], tolerance)
                        << path << " level " << l << " (" << x << ", " << y << ") " << k;
                }
            }
        }
        // Runs between levels, when no texel read is in progress.
        cache.collect();
    }
    EXPECT_GT(cache.counters().tileLoads, 0);
    EXPECT_EQ(cache.counters().pinsHeld, 0);
}

// 8-bit texels must select the RGB32 type; the tolerance leaves room just for rounding in the
// division by 255.
TEST(FileBackedOiio, MakeTextureTiffLevels) {
    texture_testing::TempFolder folder;
    checkLevels(folder.file("made.tif"), OIIO::TypeDesc::UINT8, "MipMapTIFBuf<RBG32Bmp>", 1e-6f);
}

// A half converts to float without loss, so the small tolerance also suits this format.
TEST(FileBackedOiio, MakeTextureExrLevels) {
    texture_testing::TempFolder folder;
    checkLevels(folder.file("made.exr"), OIIO::TypeDesc::HALF, "MipMapEXRBuf<HalfBmp>", 1e-6f);
}

} // namespace
} // namespace KUtils
