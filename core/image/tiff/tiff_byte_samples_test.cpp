// Whole-byte TIFF samples are converted a row at a time; the sample-by-sample decoder is the
// reference. Every layout is loaded both ways and must give the same floats, bit for bit.
#include "core/image/float_image_buffer.h"
#include "core/image/testing/image_testing.h"
#include "core/image/testing/tiff_testing.h"
#include "core/image/tiff/tiff_loader.h"
#include "core/image/tiff/tiff_reader_internal.h"
#include "core/image/tile_loader_params.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace KUtils;
using namespace KUtils::imageTesting;

namespace {

// Turns the row conversion off for the length of a scope, also when a failed assertion returns
// early. The switch is global, and the destructor sets it to true, not to its earlier value, so
// these scopes must not be nested.
struct ByteDecodingOff {
    ByteDecodingOff() { tiffTesting::setByteSampleDecoding(false); }
    ~ByteDecodingOff() { tiffTesting::setByteSampleDecoding(true); }
};

// Loads path with and without the row conversion: the same answer and the same pixels.
void expectSameBothWays(const std::string& path, const std::string& what) {
    FloatImageBuffer fast;
    FloatImageBuffer reference;
    const ErrorCode a = LoadTIFFile(path.c_str(), &fast, nullptr);
    ErrorCode b;
    {
        // The inner block confines the switch to the reference load; it is back on before the
        // assertions below can return.
        ByteDecodingOff off;
        b = LoadTIFFile(path.c_str(), &reference, nullptr);
    }
    ASSERT_TRUE(a.isSuccess()) << what << ": " << a.toCharString().ptr();
    ASSERT_TRUE(b.isSuccess()) << what;
    ASSERT_EQ(fast.width(), reference.width()) << what;
    ASSERT_EQ(fast.height(), reference.height()) << what;
    ASSERT_NE(fast.pixels(), nullptr) << what;
    // Bytes are compared, not floats: a NaN would differ from itself under ==, while 0 and -0
    // would pass as equal.
    EXPECT_EQ(std::memcmp(fast.pixels(), reference.pixels(),
                          size_t(fast.width()) * size_t(fast.height()) * 4 * sizeof(float)),
              0)
        << what;
}

struct SampleKind {
    const char* name;
    uint16_t bits;
    uint16_t sampleFormat;
};

struct PixelKind {
    const char* name;
    uint16_t photometric;
    uint16_t samplesPerPixel;
    uint16_t planar;
    std::vector<uint16_t> extraSamples;
};

struct Storage {
    const char* name;
    uint32_t rowsPerStrip;
    uint32_t tile; // 0: strips
};

} // namespace

TEST(TiffByteSamples, RowConversionMatchesTheSampleDecoder) {
    // 6 sample kinds, 8 pixel kinds, 3 storages and 2 byte orders make 288 files.
    const SampleKind samples[] = {
        {"u8", 8, SAMPLEFORMAT_UINT},     {"s8", 8, SAMPLEFORMAT_INT},
        {"u16", 16, SAMPLEFORMAT_UINT},   {"s16", 16, SAMPLEFORMAT_INT},
        {"f16", 16, SAMPLEFORMAT_IEEEFP}, {"f32", 32, SAMPLEFORMAT_IEEEFP},
    };
    const PixelKind pixels[] = {
        {"black", PHOTOMETRIC_MINISBLACK, 1, PLANARCONFIG_CONTIG, {}},
        {"white", PHOTOMETRIC_MINISWHITE, 1, PLANARCONFIG_CONTIG, {}},
        // Grey with more samples a pixel: the decoder takes one sample a pixel.
        {"grey3", PHOTOMETRIC_MINISBLACK, 3, PLANARCONFIG_CONTIG, {}},
        {"rgb", PHOTOMETRIC_RGB, 3, PLANARCONFIG_CONTIG, {}},
        {"rgba", PHOTOMETRIC_RGB, 4, PLANARCONFIG_CONTIG, {EXTRASAMPLE_UNASSALPHA}},
        {"rgb+extra", PHOTOMETRIC_RGB, 4, PLANARCONFIG_CONTIG, {EXTRASAMPLE_UNSPECIFIED}},
        {"rgb planes", PHOTOMETRIC_RGB, 3, PLANARCONFIG_SEPARATE, {}},
        {"rgba planes", PHOTOMETRIC_RGB, 4, PLANARCONFIG_SEPARATE, {EXTRASAMPLE_ASSOCALPHA}},
    };
    const Storage storages[] = {{"strips of 4", 4, 0}, {"one strip", 0, 0}, {"tiles", 0, 16}};
    // Chosen around the tile width of 16: narrower, exactly one tile, one pixel over, and 37 for
    // two full tiles and 5 pixels of a third.
    const uint32_t widths[] = {37, 1, 3, 16, 17};
    TempDir dir;
    int n = 0;
    uint32_t seed = 12345;
    for (const SampleKind& s : samples) {
        for (const PixelKind& p : pixels) {
            for (const Storage& st : storages) {
                // "w" writes in the machine's byte order and "wb" in big-endian, so on a
                // little-endian machine the second makes the samples of 16 and 32 bits pass
                // through a byte swap.
                for (const char* mode : {"w", "wb"}) {
                    TiffDirectory d;
                    // Width, height and orientation follow the file number with periods of 5, 3
                    // and 8. These share no factor, so the combinations of the three repeat only
                    // after 120 files, and the 288 files go through them at least twice.
                    d.width = widths[n % 5];
                    d.height = n % 3 == 0 ? 21 : 5;
                    d.bitsPerSample = s.bits;
                    d.sampleFormat = s.sampleFormat;
                    d.samplesPerPixel = p.samplesPerPixel;
                    d.photometric = p.photometric;
                    d.planar = p.planar;
                    d.extraSamples = p.extraSamples;
                    d.rowsPerStrip = st.rowsPerStrip;
                    d.tileWidth = st.tile;
                    d.tileHeight = st.tile;
                    // Each orientation comes round every eight files.
                    d.orientation = uint16_t(ORIENTATION_TOPLEFT + n % 8);
                    // The extremes first (native order: -32768, 32767, -1, 0 as 16 bits; -128
                    // and 127 as 8; a NaN and a denormal as floats), then any bit pattern.
                    const size_t bytes =
                        size_t(d.width) * d.height * p.samplesPerPixel * (s.bits / 8);
                    const uint16_t extremes[] = {0x8000, 0x7FFF, 0xFFFF, 0x0000};
                    const std::vector<uint8_t> first =
                        bytesOf16({std::begin(extremes), std::end(extremes)});
                    // The byte count ends the loop, not the list of extremes: file 1 is a 1x5 grey
                    // image of 8 bits, so it takes only the first 5 of the 8 extreme bytes.
                    for (size_t i = 0; i < bytes; ++i) {
                        if (i < first.size()) {
                            d.samples.push_back(first[i]);
                            continue;
                        }
                        // A fixed seed gives the same files on each run, and carrying it on from
                        // file to file gives them different data. Bits 16 to 23 are used because
                        // the low bits of such a generator repeat after short periods.
                        seed = seed * 1103515245u + 12345u;
                        d.samples.push_back(uint8_t(seed >> 16));
                    }
                    const std::string what = std::string(s.name) + " " + p.name + " " + st.name +
                                             " " + mode + " width " + std::to_string(d.width) +
                                             " orientation " + std::to_string(d.orientation);
                    // Built by appending: GCC 12's -Wrestrict misreads "literal" + std::string at
                    // -O2.
                    std::string name("b");
                    // Counts up only here, after width, height and orientation have been taken
                    // from n, so that all of them and the name belong to the same file.
                    name += std::to_string(n++);
                    name += ".tif";
                    const std::string path = dir.path(name);
                    writeTiff(path, {d}, mode);
                    // A failed ASSERT inside the helper returns from the helper only, so the
                    // remaining files are still compared.
                    expectSameBothWays(path, what);
                }
            }
        }
    }
}

TEST(TiffByteSamples, FixturesMatchTheSampleDecoder) {
    // Real files add encodings the generated ones lack, among them the two logarithmic ones and
    // bilevel Group 4.
    for (const char* name :
         {"tiff_grey_alpha.tif", "tiff_planar.tif", "tiff_planar_tiled.tif", "tiff_texture.tif",
          "tiff_tiled.tif", "tiff_logl.tif", "tiff_logluv.tif", "tiff_g4.tif"}) {
        expectSameBothWays(fixturePath(name), name);
    }
}

// The texture tile loader decodes through the same runs: every tile of every level, each into
// a sink of its level's size, both ways.
TEST(TiffByteSamples, TextureTilesMatchTheSampleDecoder) {
    const std::string path = fixturePath("tiff_texture.tif");
    // Each call makes its own parameters, so the file is opened and set up anew for each of the
    // two ways. The ASSERT macros need a function returning void, hence the result by reference;
    // after a failure levels holds only what was finished.
    auto loadAll = [&](std::vector<std::vector<float>>& levels) {
        TIFTileLoaderParams params;
        params.fileName = path.c_str();
        ASSERT_TRUE(LoadTIFHeaderEx(path.c_str(), &params).isSuccess());
        for (int level = 0; level < params.levelCount; ++level) {
            const TileLevel& l = params.levels[level];
            FloatImageBuffer sink;
            sink.setSize(l.width, l.height);
            ASSERT_EQ(sink.allocMem(), 1);
            // Cleared, so that a pixel no tile writes compares equal only if neither way writes it.
            const std::vector<float> zeros(size_t(l.width) * 4, 0.0f);
            for (int y = 0; y < l.height; ++y) {
                sink.setRowFloat(0, unsigned(y), zeros.data(), unsigned(l.width));
            }
            for (int row = 0; row < l.tilesDown; ++row) {
                for (int column = 0; column < l.tilesAcross; ++column) {
                    const ErrorCode e = params.loadTile(column, row, level, &sink);
                    ASSERT_TRUE(e.isSuccess()) << level << ": " << e.toCharString().ptr();
                }
            }
            // The pixels are copied out because the sink lasts for one level only.
            levels.emplace_back(sink.pixels(),
                                sink.pixels() + size_t(l.width) * size_t(l.height) * 4);
        }
    };
    std::vector<std::vector<float>> fast;
    std::vector<std::vector<float>> reference;
    loadAll(fast);
    {
        ByteDecodingOff off;
        loadAll(reference);
    }
    // An assertion that fails inside loadAll leaves only the lambda, and the test gets here all
    // the same. The two size checks then stop it, the second one also when both loads broke off
    // before any level was done.
    ASSERT_EQ(fast.size(), reference.size());
    ASSERT_GT(fast.size(), 1u);
    for (size_t i = 0; i < fast.size(); ++i) {
        ASSERT_EQ(fast[i].size(), reference[i].size()) << i;
        EXPECT_EQ(std::memcmp(fast[i].data(), reference[i].data(), fast[i].size() * sizeof(float)),
                  0)
            << "level " << i;
    }
}
