/*
 * Checks how single tiles of tiled, mip-mapped TIFF textures get from the file into a sink, and
 * which files and positions are refused. Most inputs are written on the spot from directory
 * records whose sample values encode position and level, so a pixel in the wrong place or from the
 * wrong directory shows as a wrong value. The header is read into the parameters first, since it
 * supplies the tile geometry and level sizes that loadTile depends on. One test skips that step
 * and fills the parameters by hand to reach the failures of init, and the last one shares a single
 * set of parameters between threads.
 */
#include "core/image/testing/image_testing.h"
#include "core/image/testing/tiff_testing.h"
#include "core/image/tiff/tiff_file_data_internal.h"
#include "core/image/tiff/tiff_loader.h"
#include "core/image/tile_loader_params.h"
#include "platform/os/file.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <thread>
#include <vector>

using namespace KUtils;
using namespace KUtils::imageTesting;

namespace {

using Pixel = std::array<float, 4>;

// A sink the size of one level.
struct LevelSink : RecordingSink {
    LevelSink(int w, int h) {
        setSize(w, h);
        allocMem();
    }
};

// An 8-bit level whose pixel (x, y) has the samples x, y, level * 50, 200 (as many as it has
// channels: grey with alpha is x with alpha y).
TiffDirectory level(uint32_t size, uint32_t tile, int index, uint16_t channels = 3) {
    TiffDirectory d;
    d.width = size;
    d.height = size;
    d.tileWidth = tile;
    d.tileHeight = tile;
    d.samplesPerPixel = channels;
    d.photometric = channels >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
    // Two and four channels mean grey or RGB plus one alpha sample, which the file has to declare
    // as an extra sample beyond the colour ones.
    if (channels == 2 || channels == 4) {
        d.extraSamples = {EXTRASAMPLE_UNASSALPHA};
    }
    // Without this tag the header reader does not report a tiled texture, as the last case of
    // DirectoryChecksOfTheHeader shows.
    d.textureFormat = "Plain Texture";
    for (uint32_t y = 0; y < size; ++y) {
        for (uint32_t x = 0; x < size; ++x) {
            // The casts wrap at 256, so positions stay distinguishable only in levels up to 256
            // pixels a side, and level numbers only up to 5 (250).
            const uint8_t v[4] = {uint8_t(x), uint8_t(y), uint8_t(index * 50), 200};
            for (unsigned c = 0; c < channels; ++c) {
                d.samples.push_back(v[c]);
            }
        }
    }
    return d;
}

// Writes the directories to a temporary file and reads its header back. params.fileName points
// into path, so path must stay unchanged while tiles are loaded. Members are destroyed in reverse
// order, so params closes its file before dir goes.
struct Texture {
    TempDir dir;
    std::string path;
    TIFTileLoaderParams params;
    ErrorCode header;

    explicit Texture(const std::vector<TiffDirectory>& directories) {
        path = dir.path("texture.tif");
        writeTiff(path, directories);
        params.fileName = path.c_str();
        header = LoadTIFHeaderEx(path.c_str(), &params);
    }
};

// The scale of direct decoding, where 255 becomes 1. The RGBA path divides by 256 instead: a byte
// of 200 is about 0.7843 here and 0.78125 there.
float u8(int v) {
    return float(v) / 255.0f;
}

} // namespace

TEST(TifTileLoader, MipMappedTextureFromMaketx) {
    const std::string path = fixturePath("tiff_texture.tif");
    TIFTileLoaderParams params;
    params.fileName = path.c_str();
    const ErrorCode header = LoadTIFHeaderEx(path.c_str(), &params);
    ASSERT_TRUE(header.isSuccess()) << header.toCharString().ptr();
    EXPECT_EQ(params.tiled, 1);
    EXPECT_EQ(params.tileWidth, 16);
    EXPECT_EQ(params.tileHeight, 16);
    EXPECT_EQ(params.width, 40);
    EXPECT_EQ(params.channels, 3u);
    ASSERT_EQ(params.levelCount, 6);
    // Each level halves the one before, rounding down but not below 1: 5x3 is followed by 2x1.
    // Tile counts round up, so 40 pixels in tiles of 16 need 3 across (16 + 16 + 8) and 24 need 2
    // down.
    const TileLevel want[] = {{3, 2, 40, 24}, {2, 1, 20, 12}, {1, 1, 10, 6},
                              {1, 1, 5, 3},   {1, 1, 2, 1},   {1, 1, 1, 1}};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(params.levels[i].tilesAcross, want[i].tilesAcross) << i;
        EXPECT_EQ(params.levels[i].tilesDown, want[i].tilesDown) << i;
        EXPECT_EQ(params.levels[i].width, want[i].width) << i;
        EXPECT_EQ(params.levels[i].height, want[i].height) << i;
    }

    // Every tile of level 0 together is the source picture; edge tiles stay inside it.
    const std::vector<uint8_t> reference = readBytes(fixturePath("tiff_base.rgba"));
    LevelSink top(40, 24);
    for (int row = 0; row < 2; ++row) {
        for (int column = 0; column < 3; ++column) {
            const ErrorCode e = params.loadTile(column, row, 0, &top);
            ASSERT_TRUE(e.isSuccess()) << e.toCharString().ptr();
        }
    }
    // Has to be checked before tile (0, 0) is loaded again further down, which writes its pixels a
    // second time.
    EXPECT_TRUE(top.allWrittenOnce());
    EXPECT_EQ(top.outsideWrites, 0);
    for (int y = 0; y < 24; ++y) {
        for (int x = 0; x < 40; ++x) {
            const uint8_t* r = &reference[size_t((y * 40 + x) * 4)];
            ASSERT_EQ(top.floatAt(unsigned(x), unsigned(y)),
                      (Pixel{u8(r[0]), u8(r[1]), u8(r[2]), 1}))
                << x << "," << y;
        }
    }
    // A lower level, and back to the first: the directory follows the level.
    LevelSink second(20, 12);
    ASSERT_TRUE(params.loadTile(1, 0, 1, &second).isSuccess());
    EXPECT_EQ(second.outsideWrites, 0);
    // Tile 1 starts at x = 16 of a level 20 wide, which leaves 4 columns by 12 rows; the counter
    // goes up once a pixel, not once a row.
    EXPECT_EQ(second.floatCalls, 4 * 12);
    ASSERT_TRUE(params.loadTile(0, 0, 0, &top).isSuccess());
    EXPECT_EQ(top.floatAt(3, 2),
              (Pixel{u8(reference[(2 * 40 + 3) * 4]), u8(reference[(2 * 40 + 3) * 4 + 1]),
                     u8(reference[(2 * 40 + 3) * 4 + 2]), 1}));

    // The description holds the SHA-1 of the pixels.
    char hash[41] = {};
    // The 40 hexadecimal digits need a 41st byte for the terminating zero, so a buffer of 40 is
    // refused.
    EXPECT_EQ(getTIFFImageHash(path.c_str(), hash, 40), 0);
    ASSERT_EQ(getTIFFImageHash(path.c_str(), hash, 41), 1);
    EXPECT_STREQ(hash, "502797C4E32F540DFCD072E9470BADF4D0DCE72B");
    EXPECT_EQ(getTIFFImageHash(fixturePath("tiff_tiled.tif").c_str(), hash, 41), 0);
    EXPECT_EQ(getTIFFImageHash(nullptr, hash, 41), 0);
}

TEST(TifTileLoader, DirectoryChecksOfTheHeader) {
    // A 64x64 texture in 32x32 tiles.
    const std::vector<TiffDirectory> good = {level(64, 32, 0), level(32, 32, 1)};
    std::vector<TiffDirectory> largerTile = good;
    largerTile.push_back(level(16, 32, 2));
    largerTile[2].tileWidth = 48; // wider than directory 0's tile
    std::vector<TiffDirectory> smallLast = good;
    smallLast.push_back(level(16, 16, 2));
    // The second level is 32x32 in 16x16 tiles, so it has four of them; a smaller tile is accepted
    // only where a single one covers its level.
    std::vector<TiffDirectory> smallNotOneTile = {level(64, 32, 0), level(32, 16, 1)};
    std::vector<TiffDirectory> noTextureTag = good;
    for (TiffDirectory& d : noTextureTag) {
        d.textureFormat.clear();
    }

    const struct {
        const char* name;
        std::vector<TiffDirectory> directories;
        int code;
        int tiled;
        int levels;
    } cases[] = {
        {"two levels", good, 0, 1, 2},
        {"a larger tile in directory 2", largerTile, 3, 1, 3},
        {"single small tiles of 8-bit samples at the end", smallLast, 0, 1, 3},
        {"a small tile on a level of several tiles", smallNotOneTile, 3, 1, 2},
        {"no texture-format tag", noTextureTag, 0, 0, 0},
    };
    for (const auto& c : cases) {
        Texture t(c.directories);
        EXPECT_EQ(t.header.getCode(), c.code) << c.name << ": " << t.header.toCharString().ptr();
        EXPECT_EQ(t.params.tiled, c.tiled) << c.name;
        EXPECT_EQ(t.params.levelCount, c.levels) << c.name;
        // The geometry of directory 0 is filled in even when the header is refused or the file is
        // no tiled texture.
        EXPECT_EQ(t.params.tileWidth, 32) << c.name;
    }
}

TEST(TifTileLoader, SmallLastTileLoadsOnlyAtTheOrigin) {
    Texture t({level(64, 32, 0), level(32, 32, 1), level(16, 16, 2)});
    ASSERT_TRUE(t.header.isSuccess());
    LevelSink sink(16, 16);
    const ErrorCode e = t.params.loadTile(0, 0, 2, &sink);
    ASSERT_TRUE(e.isSuccess()) << e.toCharString().ptr();
    EXPECT_TRUE(sink.allWrittenOnce());
    EXPECT_EQ(sink.outsideWrites, 0);
    EXPECT_EQ(sink.floatAt(5, 9), (Pixel{u8(5), u8(9), u8(100), 1}));
    EXPECT_EQ(sink.floatAt(15, 15), (Pixel{u8(15), u8(15), u8(100), 1}));
    // These positions would start at 32, outside the 16x16 level. They must be reported as errors,
    // not pass as loads that write nothing.
    for (const auto& [column, row] : {std::pair{1, 0}, std::pair{0, 1}, std::pair{1, 1}}) {
        EXPECT_EQ(t.params.loadTile(column, row, 2, &sink).getCode(), IMG_FORMAT_ERROR)
            << column << "," << row;
    }
    // Whole-size tiles of the other levels load anywhere.
    LevelSink top(64, 64);
    ASSERT_TRUE(t.params.loadTile(1, 1, 0, &top).isSuccess());
    EXPECT_EQ(top.floatAt(40, 33), (Pixel{u8(40), u8(33), 0, 1}));
}

TEST(TifTileLoader, LayoutsAndTheRgbaInterface) {
    // Separate planes decode directly; grey with alpha and 24-bit floats go through libtiff's
    // RGBA tiles, whose bytes count as byte / 256.
    std::vector<TiffDirectory> planar = {level(32, 16, 0), level(16, 16, 1)};
    for (TiffDirectory& d : planar) {
        // Regroups the interleaved samples by channel. The 32x32 level has 1024 samples a channel,
        // so its reds fill 0 to 1023 and its greens start at 1024.
        std::vector<uint8_t> planes;
        for (int c = 0; c < 3; ++c) {
            for (size_t i = 0; i < d.samples.size() / 3; ++i) {
                planes.push_back(d.samples[i * 3 + size_t(c)]);
            }
        }
        d.samples = planes;
        d.planar = PLANARCONFIG_SEPARATE;
    }
    Texture p(planar);
    ASSERT_TRUE(p.header.isSuccess());
    LevelSink ps(32, 32);
    ASSERT_TRUE(p.params.loadTile(1, 0, 0, &ps).isSuccess());
    EXPECT_EQ(ps.floatAt(20, 7), (Pixel{u8(20), u8(7), 0, 1}));

    Texture g({level(32, 16, 0, 2), level(16, 16, 1, 2)});
    ASSERT_TRUE(g.header.isSuccess());
    LevelSink gs(32, 32);
    ASSERT_TRUE(g.params.loadTile(1, 1, 0, &gs).isSuccess());
    EXPECT_EQ(gs.outsideWrites, 0);
    const float k = 0.00390625f;
    // Grey is repeated in the three colours and y arrives as alpha, unmultiplied. The factor is a
    // power of two, so these products are exact and can be compared for equality.
    EXPECT_EQ(gs.floatAt(17, 30), (Pixel{17 * k, 17 * k, 17 * k, 30 * k}));
    EXPECT_EQ(gs.floatAt(16, 16), (Pixel{16 * k, 16 * k, 16 * k, 16 * k}));
    LevelSink gl(16, 16);
    ASSERT_TRUE(g.params.loadTile(0, 0, 1, &gl).isSuccess());
    EXPECT_EQ(gl.floatAt(3, 15), (Pixel{3 * k, 3 * k, 3 * k, 15 * k}));

    std::vector<TiffDirectory> float24 = {level(32, 16, 0, 1), level(16, 16, 1, 1)};
    for (TiffDirectory& d : float24) {
        d.bitsPerSample = 24;
        d.sampleFormat = SAMPLEFORMAT_IEEEFP;
        // Three bytes a sample. The header is accepted, and the refusal comes only from the RGBA
        // read, before a pixel reaches the sink.
        d.samples.assign(size_t(d.width) * d.height * 3, 0);
    }
    Texture f(float24);
    ASSERT_TRUE(f.header.isSuccess());
    LevelSink fs(32, 32);
    EXPECT_EQ(f.params.loadTile(0, 0, 0, &fs).getCode(), IMG_READ_ERROR);
    EXPECT_EQ(fs.floatCalls, 0);
}

TEST(TifTileLoader, InitFailuresAreReportedOnceAndNotRetried) {
    TempDir dir;
    const std::string path = dir.path("later.tif");
    TIFTileLoaderParams params;
    params.fileName = path.c_str();
    params.tiled = 1;
    params.channels = 3;
    params.bitsPerPixel = 24;
    params.tileWidth = params.tileHeight = 32;

    // Calls init directly, because loadTile turns each of its errors into IMG_READ_ERROR and the
    // message would be lost.
    TIFFileData probe(nullptr);
    const ErrorCode open = probe.init(params);
    EXPECT_EQ(open.getCode(), 1);
    EXPECT_STREQ(open.getFunction(), "TIFFileData::init");
    // The 2 is errno for a missing file. The system's last error is read again for the comparison,
    // so no call that could change it may be put between init and this line.
    EXPECT_EQ(std::string(open.getText()),
              "Failed to open file: 2 (" + std::to_string(KovaOS::getLastError()) + ")");

    params.tiled = 0;
    EXPECT_EQ(probe.init(params).getCode(), IMG_NOT_SUPPORTED);
    EXPECT_EQ(probe.currentDirectory, -1);
    params.tiled = 1;

    LevelSink sink(64, 64);
    // This call makes the one attempt at init, which fails and is remembered in the record that
    // params owns; probe has a record of its own.
    EXPECT_EQ(params.loadTile(0, 0, 0, &sink).getCode(), IMG_READ_ERROR);
    // The file appears, but the record is not set up again.
    writeTiff(path, {level(64, 32, 0), level(32, 32, 1)});
    EXPECT_EQ(params.loadTile(0, 0, 0, &sink).getCode(), IMG_READ_ERROR);

    // Parameters read from the file work; released ones refuse tiles.
    TIFTileLoaderParams fresh;
    fresh.fileName = path.c_str();
    ASSERT_TRUE(LoadTIFHeaderEx(path.c_str(), &fresh).isSuccess());
    EXPECT_TRUE(fresh.loadTile(0, 0, 0, &sink).isSuccess());
    EXPECT_EQ(fresh.loadTile(0, 0, 2, &sink).getCode(), IMG_READ_ERROR); // no such level
    fresh.releaseFileData();
    // The first release leaves a null pointer, so the second deletes nothing, and neither does the
    // destructor later.
    fresh.releaseFileData();
    EXPECT_EQ(fresh.loadTile(0, 0, 0, &sink).getCode(), IMG_READ_ERROR);
}

TEST(TifTileLoader, TilesOfOneFileLoadFromSeveralThreads) {
    Texture t({level(64, 16, 0), level(32, 16, 1), level(16, 16, 2)});
    ASSERT_TRUE(t.header.isSuccess());
    std::vector<LevelSink> sinks;
    sinks.reserve(4);
    for (int i = 0; i < 4; ++i) {
        sinks.emplace_back(64, 64);
    }
    std::vector<std::thread> threads;
    // Each thread adds to its own element and writes to its own sink, so only the parameters and
    // their file are shared.
    std::vector<int> failures(4, 0);
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] {
            // Each thread walks all levels, so the directory changes under the others.
            for (int round = 0; round < 3; ++round) {
                for (int lvl = 0; lvl < 3; ++lvl) {
                    // Levels of 64, 32 and 16 pixels in tiles of 16 have 4, 2 and 1 tiles a side.
                    const int tiles = 4 >> lvl;
                    for (int y = 0; y < tiles; ++y) {
                        for (int x = 0; x < tiles; ++x) {
                            failures[size_t(i)] +=
                                t.params.loadTile(x, y, lvl, &sinks[size_t(i)]).isError();
                        }
                    }
                }
            }
        });
    }
    for (std::thread& th : threads) {
        th.join();
    }
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(failures[size_t(i)], 0);
        // The last level written is level 2 (16x16): blue 100.
        EXPECT_EQ(sinks[size_t(i)].floatAt(9, 4), (Pixel{u8(9), u8(4), u8(100), 1}));
        // (40, 50) lies outside levels 1 and 2, so it keeps the value from level 0, whose blue is
        // 0.
        EXPECT_EQ(sinks[size_t(i)].floatAt(40, 50), (Pixel{u8(40), u8(50), 0, 1}));
    }
}
