// File-backed buffers on the committed maketx outputs of testdata/make_fixtures.sh: level-0
// bilinear lookups against OpenImageIO's TextureSystem on the same file, and every level's
// texels as OpenImageIO reads that level.
#include "kova_source_dir.h"
#include "platform/kova/texcache/tile_cache.h"
#include "texture/buffers/bitmap_buffer_factory.h"
#include "texture/buffers/mip_map_buffer.h"

#include <OpenImageIO/imageio.h>
#include <OpenImageIO/texture.h>
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

namespace KUtils {
namespace {

struct MaketxCase {
    const char* file;
    const char* className;
};

// Builds the path from the source folder, so the test does not depend on the working directory.
std::string fixture(const char* name) {
    return std::string(KOVA_SOURCE_DIR) + "/texture/buffers/testdata/" + name;
}

TEST(MaketxOracle, BilinearLevel0AndEveryLevelsTexels) {
    const MaketxCase cases[] = {
        {"maketx_uint8.tif", "MipMapTIFBuf<RBG32Bmp>"},
        {"maketx_half.exr", "MipMapEXRBuf<HalfBmp>"},
    };
    for (const MaketxCase& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = fixture(c.file);
        // Declared before the buffer and so destroyed after it: the buffer holds a plain pointer
        // to the cache.
        TileCache cache(uint64_t(1) << 30);
        BitmapBufferParams params;
        params.tileCache = &cache;
        std::unique_ptr<MipMapBmpFloatBuf> buffer(createBitmapBuffer(path.c_str(), params));
        char name[64] = {};
        ASSERT_STREQ(buffer->getClassName(name, int(sizeof name)), c.className);
        ASSERT_EQ(buffer->load(path.c_str(), nullptr, nullptr, nullptr, 0).getCode(), 0);
        // Sets up the file's levels; before that, a file-backed buffer returns zero texels.
        buffer->buildMipmaps(1);
        ASSERT_EQ(buffer->getWidth(), 64);

        // A private texture system, not the process-wide shared one, so its state and its
        // destruction below concern this case alone.
        OIIO::TextureSystem* ts = OIIO::TextureSystem::create(false);
        OIIO::TextureOpt opt;
        // The reference must do the same work as lookupAtLevel at level 0: no mip levels, bilinear
        // weights, and repetition on both axes to match kWrapBoth.
        opt.mipmode = OIIO::TextureOpt::MipModeNoMIP;
        opt.interpmode = OIIO::TextureOpt::InterpBilinear;
        opt.swrap = opt.twrap = OIIO::TextureOpt::WrapPeriodic;
        const OIIO::ustring file(path);
        std::mt19937 rng(13);
        // The range reaches past 0 and 1 on both sides, so wrapping of negative and of large
        // coordinates is covered. The fixed seed repeats the same points on each run.
        std::uniform_real_distribution<float> coord(-1.5f, 2.5f);
        for (int i = 0; i < 3000; ++i) {
            const float u = coord(rng), v = coord(rng);
            float expected[4];
            // OpenImageIO counts t down from the top row while v runs upwards, so v = 0.25 is
            // asked for as 0.75. The four zeros are the derivatives, and 4 is the channel count.
            ASSERT_TRUE(ts->texture(file, opt, u, 1.0f - v, 0, 0, 0, 0, 4, expected))
                << ts->geterror();
            const TexColor got = buffer->lookupAtLevel({u, v}, 0, kWrapBoth);
            for (int k = 0; k < 4; ++k) {
                ASSERT_NEAR(got[k], expected[k], 1e-5f) << "u " << u << " v " << v << " " << k;
            }
        }
        OIIO::TextureSystem::destroy(ts);

        auto in = OIIO::ImageInput::open(path);
        ASSERT_TRUE(in);
        int levels = 0;
        // Seeking fails past the last mip level, so the loop ends with the number of levels in the
        // file.
        while (in->seek_subimage(0, levels)) {
            ++levels;
        }
        ASSERT_EQ(buffer->getNumLevels(), levels);
        for (int l = 0; l < levels; ++l) {
            ASSERT_TRUE(in->seek_subimage(0, l));
            const OIIO::ImageSpec spec = in->spec();
            ASSERT_EQ(buffer->getLevelWidths()[l], spec.width);
            ASSERT_EQ(buffer->getLevelHeights()[l], spec.height);
            std::vector<float> pixels(size_t(spec.width) * size_t(spec.height) * 4);
            // Reads channels 0 to 3 of the level, converted to float, in rows from the top.
            ASSERT_TRUE(in->read_image(0, l, 0, 4, OIIO::TypeDesc::FLOAT, pixels.data()));
            for (int y = 0; y < spec.height; ++y) {
                for (int x = 0; x < spec.width; ++x) {
                    const TexColor t = buffer->getLevelTexel(x, y, l);
                    for (int k = 0; k < 4; ++k) {
                        // No filtering is involved here, so the values must be equal, unlike the
                        // bilinear results above with their tolerance of 1e-5.
                        ASSERT_EQ(t[k], pixels[(size_t(y) * spec.width + x) * 4 + k])
                            << "level " << l << " (" << x << ", " << y << ") " << k;
                    }
                }
            }
        }
        // Every lookup must have released the tiles it pinned, even while the buffer is still
        // alive.
        EXPECT_EQ(cache.counters().pinsHeld, 0);
    }
}

} // namespace
} // namespace KUtils
