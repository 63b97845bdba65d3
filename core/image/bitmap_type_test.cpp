// The pixel type chosen for image files: committed fixtures of core/image/testdata made by
// independent tools, and files written here through libpng, libjpeg, libtiff and OpenEXR for the
// layouts no fixture has.
#include "core/image/bitmap_type.h"

#include "core/image/testing/exr_testing.h"
#include "core/image/testing/image_testing.h"
#include "core/image/testing/tiff_testing.h"
#include "core/testing/scoped_env.h"

#include <gtest/gtest.h>
#include <png.h>

#include <memory>
#include <string>
#include <vector>

using namespace KUtils;
using namespace KUtils::imageTesting;

namespace {

// Must be spelled as in bitmap_type.cpp's getenv call, or the cases that set a value would run as
// if it were unset.
constexpr const char* kVariable = "KOVA_TEXTURES_LOAD_16BIT_AS_8BIT";
// Lies outside BitmapMipKind, so a call that forgot to write *mipKind fails the comparison;
// starting from 0 it would pass as kBitmapMipNone.
constexpr int kUnset = -7; // what *mipKind holds before the call

// One square directory with all samples zero: the choice of type depends on the header, so the
// pixel content does not matter.
TiffDirectory tiffOf(uint32_t size, uint16_t bits, uint16_t channels, uint16_t sampleFormat) {
    TiffDirectory d;
    d.width = size;
    d.height = size;
    d.bitsPerSample = bits;
    d.samplesPerPixel = channels;
    d.photometric = channels >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
    d.sampleFormat = sampleFormat;
    // RGB accounts for three samples a pixel; TIFF wants a fourth one declared as an extra sample.
    if (channels == 4) {
        d.extraSamples = {EXTRASAMPLE_UNASSALPHA};
    }
    // Dividing before multiplying by the height rounds each row up to whole bytes. A 4 x 4 image
    // with three 12-bit channels has 144 bits or 18 bytes a row, 72 bytes in all.
    d.samples.assign((size_t(size) * bits * channels + 7) / 8 * size, 0);
    return d;
}

// A tiled texture, one directory a level from size down to 1, in tile x tile tiles.
std::vector<TiffDirectory> tiffTexture(uint32_t size, uint32_t tile) {
    std::vector<TiffDirectory> levels;
    // Ends because 1 / 2 is 0: a size of 32 gives the six levels 32, 16, 8, 4, 2 and 1.
    for (uint32_t s = size; s >= 1; s /= 2) {
        TiffDirectory d = tiffOf(s, 8, 3, 0);
        // The tile size stays the same on all levels, so the small ones are smaller than a single
        // tile.
        d.tileWidth = tile;
        d.tileHeight = tile;
        // Being tiled is not enough to count as a texture: tiff_tiled.tif, which lacks this tag,
        // is expected to give kBitmapMipNone.
        d.textureFormat = "Plain Texture";
        levels.push_back(d);
    }
    return levels;
}

ExrSpec exrOf(std::vector<ExrChannel> channels) {
    ExrSpec spec;
    spec.channels = std::move(channels);
    return spec;
}

// 20 x 12 pixels in 8 x 8 tiles make 3 columns and 2 rows with partly filled tiles at the right
// and bottom edges. Files made here differ in their level mode alone, so a different mipKind can
// be put down to it.
ExrSpec tiledExr(Imf::LevelMode mode) {
    ExrSpec spec = exrOf({{"R", Imf::HALF}, {"G", Imf::HALF}, {"B", Imf::HALF}});
    spec.width = 20;
    spec.height = 12;
    spec.tiled = true;
    spec.tileWidth = 8;
    spec.tileHeight = 8;
    spec.levelMode = mode;
    return spec;
}

// bitDepth counts bits per channel, as in PNG itself, so PNG_COLOR_TYPE_RGB at 16 is 48 bits a
// pixel and reaches pngFormat's 16-bit branch.
std::vector<uint8_t> png(int colourType, int bitDepth) {
    PngSpec spec;
    spec.width = 5;
    spec.height = 3;
    spec.colourType = colourType;
    spec.bitDepth = bitDepth;
    return encodePng(spec);
}

// Begins with none of the signatures used below, so detection should find no format, whatever the
// file is called.
const std::vector<uint8_t> kJunk = {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'};

// A format's signature followed by bytes no header reader accepts.
std::vector<uint8_t> signatureThenJunk(const std::vector<uint8_t>& signature) {
    std::vector<uint8_t> bytes = signature;
    bytes.insert(bytes.end(), kJunk.begin(), kJunk.end());
    return bytes;
}

// The files are written once for the whole suite and shared by its tests. Tests must not change
// them, since the order they run in would then matter.
class BitmapType : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_dir = std::make_unique<TempDir>();
        const TempDir& d = *s_dir;
        d.write("rgb16.png", png(PNG_COLOR_TYPE_RGB, 16));
        d.write("rgba8.png", png(PNG_COLOR_TYPE_RGB_ALPHA, 8));
        d.write("grey_alpha16.png", png(PNG_COLOR_TYPE_GRAY_ALPHA, 16));
        d.write("rgb.jpg", encodeJpeg(4, 4, 3, std::vector<uint8_t>(4 * 4 * 3, 128)));

        // In these names the letter is the sample kind (s signed, u unsigned, f float) and the
        // number the bits per channel; the image is 4 x 4 throughout.
        writeTiff(d.path("s16_grey.tif"), {tiffOf(4, 16, 1, SAMPLEFORMAT_INT)});
        writeTiff(d.path("s16_rgb.tif"), {tiffOf(4, 16, 3, SAMPLEFORMAT_INT)});
        writeTiff(d.path("s8_rgba.tif"), {tiffOf(4, 8, 4, SAMPLEFORMAT_INT)});
        writeTiff(d.path("u16_rgb.tif"), {tiffOf(4, 16, 3, SAMPLEFORMAT_UINT)});
        writeTiff(d.path("u16_rgba.tif"), {tiffOf(4, 16, 4, SAMPLEFORMAT_UINT)});
        // 12 bits is neither 8 nor 16, so these reach the last line of tiffFormat; one file has
        // three channels and one a single channel, to cover both of its results.
        writeTiff(d.path("u12_rgb.tif"), {tiffOf(4, 12, 3, SAMPLEFORMAT_UINT)});
        writeTiff(d.path("u12_grey.tif"), {tiffOf(4, 12, 1, SAMPLEFORMAT_UINT)});
        writeTiff(d.path("u32_grey.tif"), {tiffOf(4, 32, 1, SAMPLEFORMAT_UINT)});
        writeTiff(d.path("f32_rgb.tif"), {tiffOf(4, 32, 3, SAMPLEFORMAT_IEEEFP)});
        writeTiff(d.path("f32_grey.tif"), {tiffOf(4, 32, 1, SAMPLEFORMAT_IEEEFP)});
        writeTiff(d.path("f64_grey.tif"), {tiffOf(4, 64, 1, SAMPLEFORMAT_IEEEFP)});
        writeTiff(d.path("f16_grey.tif"), {tiffOf(4, 16, 1, SAMPLEFORMAT_IEEEFP)});
        writeTiff(d.path("f16_rgba.tif"), {tiffOf(4, 16, 4, SAMPLEFORMAT_IEEEFP)});
        // No float type is 24 bits wide, which leads to tiffFormat's fallback inside the float
        // branch.
        writeTiff(d.path("f24_grey.tif"), {tiffOf(4, 24, 1, SAMPLEFORMAT_IEEEFP)});
        // Level 0 is 32 x 32 and takes four 16 x 16 tiles; from level 1 on a single tile is
        // enough.
        writeTiff(d.path("texture.tif"), tiffTexture(32, 16));
        // One level only: nothing to read level by level.
        writeTiff(d.path("texture_one_level.tif"), {tiffTexture(16, 16)[0]});
        // Level 1's tiles are larger than level 0's: the header reader refuses the texture.
        std::vector<TiffDirectory> broken = tiffTexture(32, 16);
        // Level 0 keeps its 16 x 16 tiles, so the file still starts out like texture.tif and
        // differs from it in this one level.
        broken[1].tileWidth = 32;
        broken[1].tileHeight = 32;
        writeTiff(d.path("texture_broken.tif"), broken);

        writeExr(d.path("half_rgba.exr"),
                 exrOf({{"R", Imf::HALF}, {"G", Imf::HALF}, {"B", Imf::HALF}, {"A", Imf::HALF}}));
        // A single Y channel leads to the one-channel float types: 16 bits to kBitmapMonoHalf, 32
        // bits to kBitmapMonoFP.
        writeExr(d.path("half_y.exr"), exrOf({{"Y", Imf::HALF}}));
        writeExr(d.path("float_y.exr"), exrOf({{"Y", Imf::FLOAT}}));
        writeExr(
            d.path("float_rgba.exr"),
            exrOf({{"R", Imf::FLOAT}, {"G", Imf::FLOAT}, {"B", Imf::FLOAT}, {"A", Imf::FLOAT}}));
        writeExr(d.path("tiled_mip.exr"), tiledExr(Imf::MIPMAP_LEVELS));
        writeExr(d.path("tiled_one_level.exr"), tiledExr(Imf::ONE_LEVEL));
        writeExr(d.path("tiled_rip.exr"), tiledExr(Imf::RIPMAP_LEVELS));

        // The same bytes under five extensions: if the name played a part, the results would
        // differ.
        for (const char* name : {"junk.png", "junk.exr", "junk.tif", "junk.hdr", "junk.sgi"}) {
            d.write(name, kJunk);
        }
        d.write("empty.png", {});
        // These pass detection by their first bytes and then fail in the header reader, which
        // leads to each helper's own fallback. 0x01 0xDA is 474, the SGI magic, and 'I' 'I' '*' 0
        // opens a little-endian TIFF file.
        d.write("bad.exr", signatureThenJunk({0x76, 0x2F, 0x31, 0x01}));
        d.write("bad.tif", signatureThenJunk({'I', 'I', '*', 0}));
        d.write("bad.sgi", signatureThenJunk({0x01, 0xDA}));
        d.write("bad.png", signatureThenJunk({0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}));
    }
    // Destroys the directory object when the suite ends instead of during the destruction of
    // statics at program exit.
    static void TearDownTestSuite() { s_dir.reset(); }

    static std::unique_ptr<TempDir> s_dir;
};

std::unique_ptr<TempDir> BitmapType::s_dir;

// Tells expectCases where to look: kCommitted goes through fixturePath, kMade into the suite's
// temporary directory.
enum Source { kCommitted, kMade };

// One call and its two expected results. A null variable and an empty one are different cases:
// unset makes getenv return null, while "" returns a string whose first character is the
// terminator.
struct Case {
    Source source;
    const char* file;
    const char* variable; // null: unset
    int format;
    int mipKind;
};

void expectCases(const std::vector<Case>& cases, const TempDir& dir) {
    for (const Case& c : cases) {
        const std::string path = c.source == kCommitted ? fixturePath(c.file) : dir.path(c.file);
        const std::string label =
            std::string(c.file) + " with the variable " + (c.variable ? c.variable : "unset");
        // Must stand before the call, which reads the variable each time. Being local to the loop
        // body, it lasts for one case and does not reach into the next.
        envTesting::ScopedEnv variable(kVariable, c.variable);
        // Set again for each case, so that a result left by the case before cannot pass for this
        // one's.
        int mipKind = kUnset;
        const int format = getBitmapTypeForFile(path.c_str(), &mipKind);
        EXPECT_EQ(format, c.format) << label << ": got " << bitmapPixelFormatName(format);
        EXPECT_EQ(mipKind, c.mipKind) << label;
    }
}

} // namespace

// "10" counts as on and "yes" as off, since the first character decides. Without the variable
// every 16-bit file gets kBitmapRGB64, even a grey one; with it the channel count matters again:
// one gives kBitmapMonoU8, three kBitmapRGB24, and two or four kBitmapRGB32.
TEST_F(BitmapType, PngSixteenBitSamplesLoadAtEightBitsOnlyWhenTheVariableStartsWithOne) {
    expectCases(
        {
            {kMade, "rgb16.png", nullptr, kBitmapRGB64, kBitmapMipNone},
            {kMade, "rgb16.png", "0", kBitmapRGB64, kBitmapMipNone},
            {kMade, "rgb16.png", "yes", kBitmapRGB64, kBitmapMipNone},
            {kMade, "rgb16.png", "", kBitmapRGB64, kBitmapMipNone},
            {kMade, "rgb16.png", "1", kBitmapRGB24, kBitmapMipNone},
            {kMade, "rgb16.png", "10", kBitmapRGB24, kBitmapMipNone},
            {kCommitted, "grey16.png", nullptr, kBitmapRGB64, kBitmapMipNone},
            {kCommitted, "grey16.png", "0", kBitmapRGB64, kBitmapMipNone},
            {kCommitted, "grey16.png", "yes", kBitmapRGB64, kBitmapMipNone},
            {kCommitted, "grey16.png", "1", kBitmapMonoU8, kBitmapMipNone},
            {kCommitted, "rgba16.png", nullptr, kBitmapRGB64, kBitmapMipNone},
            {kCommitted, "rgba16.png", "1", kBitmapRGB32, kBitmapMipNone},
            {kMade, "grey_alpha16.png", "1", kBitmapRGB32, kBitmapMipNone},
        },
        *s_dir);
}

// Anything but 16 bits takes the 8-bit types, so grey2.png is kBitmapMonoU8. For palette files and
// bad.png kBitmapRGB32 is the fallback after a header error and says nothing about their channels.
TEST_F(BitmapType, PngBelowSixteenBitsByChannelCount) {
    expectCases(
        {
            {kMade, "rgba8.png", nullptr, kBitmapRGB32, kBitmapMipNone},
            {kCommitted, "rgb8.png", nullptr, kBitmapRGB24, kBitmapMipNone},
            {kCommitted, "grey2.png", nullptr, kBitmapMonoU8, kBitmapMipNone},
            {kCommitted, "grey_alpha8.png", nullptr, kBitmapRGB32, kBitmapMipNone},
            // The header reader refuses palette images.
            {kCommitted, "palette4.png", nullptr, kBitmapRGB32, kBitmapMipNone},
            {kCommitted, "palette_trns.png", "1", kBitmapRGB32, kBitmapMipNone},
            {kMade, "bad.png", nullptr, kBitmapRGB32, kBitmapMipNone},
        },
        *s_dir);
}

// s16_grey.tif shows both steps: as 16-bit data it gets the four-channel kBitmapRGB64Signed, and
// with the variable at "1" the one-channel kBitmapMonoS8. The variable concerns 16-bit samples
// alone, so u12_grey.tif gives the same type with and without it.
TEST_F(BitmapType, TiffIntegerSamplesBySignAndWidth) {
    expectCases(
        {
            {kMade, "s16_grey.tif", nullptr, kBitmapRGB64Signed, kBitmapMipNone},
            {kMade, "s16_grey.tif", "1", kBitmapMonoS8, kBitmapMipNone},
            {kMade, "s16_rgb.tif", "1", kBitmapRGB24Signed, kBitmapMipNone},
            {kMade, "s8_rgba.tif", nullptr, kBitmapRGB32Signed, kBitmapMipNone},
            {kMade, "u16_rgb.tif", nullptr, kBitmapRGB64, kBitmapMipNone},
            {kMade, "u16_rgb.tif", "yes", kBitmapRGB64, kBitmapMipNone},
            {kMade, "u16_rgb.tif", "1", kBitmapRGB24, kBitmapMipNone},
            {kMade, "u16_rgba.tif", "1", kBitmapRGB32, kBitmapMipNone},
            {kCommitted, "tiff_planar.tif", nullptr, kBitmapRGB24, kBitmapMipNone},
            // Widths other than 8 and 16 bits load as floats.
            {kMade, "u12_rgb.tif", nullptr, kBitmapAColor, kBitmapMipNone},
            {kMade, "u12_grey.tif", nullptr, kBitmapMonoFP, kBitmapMipNone},
            {kMade, "u12_grey.tif", "1", kBitmapMonoFP, kBitmapMipNone},
            {kMade, "u32_grey.tif", nullptr, kBitmapMonoFP, kBitmapMipNone},
            {kCommitted, "tiff_g4.tif", nullptr, kBitmapMonoFP, kBitmapMipNone},
        },
        *s_dir);
}

// The 16-bit cases with "1" guard the order of tests in tiffFormat: were the float check to come
// after the integer ones, f16_grey.tif would turn into an 8-bit type. 64-bit samples are expected
// as 32-bit floats.
TEST_F(BitmapType, TiffFloatSamplesIgnoreTheVariable) {
    expectCases(
        {
            {kMade, "f32_rgb.tif", nullptr, kBitmapAColor, kBitmapMipNone},
            {kMade, "f32_grey.tif", nullptr, kBitmapMonoFP, kBitmapMipNone},
            {kMade, "f64_grey.tif", nullptr, kBitmapMonoFP, kBitmapMipNone},
            {kMade, "f16_grey.tif", nullptr, kBitmapMonoHalf, kBitmapMipNone},
            {kMade, "f16_grey.tif", "1", kBitmapMonoHalf, kBitmapMipNone},
            {kMade, "f16_rgba.tif", "1", kBitmapHalf, kBitmapMipNone},
            // Neither half nor float nor double: full floats even for one channel.
            {kMade, "f24_grey.tif", nullptr, kBitmapAColor, kBitmapMipNone},
        },
        *s_dir);
}

TEST_F(BitmapType, TiffTexturesWithLevelsAreReadTileByTile) {
    expectCases(
        {
            {kCommitted, "tiff_texture.tif", nullptr, kBitmapRGB24, kBitmapMipTiff},
            {kMade, "texture.tif", nullptr, kBitmapRGB24, kBitmapMipTiff},
            {kMade, "texture.tif", "1", kBitmapRGB24, kBitmapMipTiff},
            // Tiled, but without the texture-format tag or with a single level.
            {kCommitted, "tiff_tiled.tif", nullptr, kBitmapRGB24, kBitmapMipNone},
            {kMade, "texture_one_level.tif", nullptr, kBitmapRGB24, kBitmapMipNone},
            // A header error gives float pixels and no tile reading, though the reader had
            // already taken the file for a texture.
            {kMade, "texture_broken.tif", nullptr, kBitmapAColor, kBitmapMipNone},
            {kMade, "bad.tif", nullptr, kBitmapAColor, kBitmapMipNone},
        },
        *s_dir);
}

// The variable does not reach exrFormat, so half_rgba.exr stays kBitmapHalf with "1". The tiled
// files have three half channels and get the same four-channel type. Of the three level modes just
// the mip-mapped one may give kBitmapMipEXR; one level and rip-maps are to be loaded whole.
TEST_F(BitmapType, ExrByChannelTypeAndCountWithMipMappedTilesReadTileByTile) {
    expectCases(
        {
            {kMade, "half_rgba.exr", nullptr, kBitmapHalf, kBitmapMipNone},
            {kMade, "half_rgba.exr", "1", kBitmapHalf, kBitmapMipNone},
            {kMade, "half_y.exr", nullptr, kBitmapMonoHalf, kBitmapMipNone},
            {kMade, "float_y.exr", nullptr, kBitmapMonoFP, kBitmapMipNone},
            {kMade, "float_rgba.exr", nullptr, kBitmapAColor, kBitmapMipNone},
            {kCommitted, "mip_rgb8.exr", nullptr, kBitmapAColor, kBitmapMipEXR},
            {kMade, "tiled_mip.exr", nullptr, kBitmapHalf, kBitmapMipEXR},
            {kMade, "tiled_one_level.exr", nullptr, kBitmapHalf, kBitmapMipNone},
            {kMade, "tiled_rip.exr", nullptr, kBitmapHalf, kBitmapMipNone},
            {kMade, "bad.exr", nullptr, kBitmapAColor, kBitmapMipNone},
        },
        *s_dir);
}

// junk.exr and junk.tif give kBitmapRGB32, while bad.exr and bad.tif in the tests above give
// kBitmapAColor: the first pair fails at detection and lands in the switch's default, the second
// fails in the header reader. missing.exr also ends in the default. sgi16.sgi gets kBitmapRGB24
// because sgiFormat looks at the channel count alone.
TEST_F(BitmapType, OtherFormatsByContentNotByName) {
    expectCases(
        {
            {kCommitted, "hdr_flat.hdr", nullptr, kBitmapRGBE32, kBitmapMipNone},
            {kCommitted, "sgi_grey_rle.sgi", nullptr, kBitmapMonoU8, kBitmapMipNone},
            {kCommitted, "sgi8.sgi", nullptr, kBitmapRGB24, kBitmapMipNone},
            {kCommitted, "sgi16.sgi", "1", kBitmapRGB24, kBitmapMipNone},
            {kCommitted, "sgi8_rle.sgi", nullptr, kBitmapRGB32, kBitmapMipNone},
            {kMade, "bad.sgi", nullptr, kBitmapRGB32, kBitmapMipNone},
            {kMade, "rgb.jpg", nullptr, kBitmapRGB32, kBitmapMipNone},
            {kCommitted, "bmp24.bmp", nullptr, kBitmapRGB32, kBitmapMipNone},
            {kCommitted, "tga_grey_rle.tga", nullptr, kBitmapRGB32, kBitmapMipNone},
            {kMade, "junk.png", nullptr, kBitmapRGB32, kBitmapMipNone},
            {kMade, "junk.exr", nullptr, kBitmapRGB32, kBitmapMipNone},
            {kMade, "junk.tif", nullptr, kBitmapRGB32, kBitmapMipNone},
            {kMade, "junk.hdr", nullptr, kBitmapRGB32, kBitmapMipNone},
            {kMade, "junk.sgi", nullptr, kBitmapRGB32, kBitmapMipNone},
            {kMade, "empty.png", nullptr, kBitmapRGB32, kBitmapMipNone},
            {kMade, "missing.exr", nullptr, kBitmapRGB32, kBitmapMipNone},
        },
        *s_dir);
}

TEST_F(BitmapType, NullArgumentsAreSafe) {
    int mipKind = kUnset;
    EXPECT_EQ(getBitmapTypeForFile(nullptr, &mipKind), kBitmapRGB32);
    // *mipKind is reset before the path is looked at, so even a null path must replace kUnset.
    EXPECT_EQ(mipKind, kBitmapMipNone);
    const std::string texture = fixturePath("tiff_texture.tif");
    EXPECT_EQ(getBitmapTypeForFile(texture.c_str(), nullptr), kBitmapRGB24);
}

TEST(BitmapTypeNames, CodesOutsideTheEnumsAreNamedUnknown) {
    EXPECT_STREQ(bitmapPixelFormatName(kBitmapRGB64Signed), "RGB64_Signed");
    // 13 is one past kBitmapRGB64Signed, the last pixel format, and 3 below is one past
    // kBitmapMipTiff, so both upper limits are tested at the edge; a new enumerator moves them.
    EXPECT_STREQ(bitmapPixelFormatName(13), "Unknown");
    EXPECT_STREQ(bitmapPixelFormatName(-1), "Unknown");
    EXPECT_STREQ(bitmapMipKindName(kBitmapMipTiff), "Tiff");
    EXPECT_STREQ(bitmapMipKindName(3), "Unknown");
}
