/*
 * Loads mip-mapped OpenEXR textures tile by tile and checks every pixel that arrives. Most tests
 * write a small file, let LoadEXRHeaderEx fill the level table of an EXRTileLoaderParams, then
 * call loadTile, which opens the file itself and passes the tile's pixels to a recording sink. The
 * open file lives in the params' fileData, so the tests look at that state (opened, file, inUse)
 * as well as at the pixels. fileName is set from the c_str() of a string declared before the
 * params, so the text outlives them.
 */
#include "core/image/exr/exr_file_internal.h"
#include "core/image/exr/exr_loader.h"
#include "core/image/load_image_file.h"
#include "core/image/testing/exr_testing.h"
#include "core/image/testing/image_testing.h"
#include "core/image/tile_loader_params.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <future>
#include <string>

using namespace KUtils;
using namespace KUtils::imageTesting;

namespace {

// Returns the head of the text instead of a yes or no, so a failed EXPECT_EQ prints what was
// really there. A null text counts as empty, and a text shorter than the prefix comes back whole.
std::string startsWith(const char* text, const char* prefix) {
    const std::string t = text ? text : "";
    return t.substr(0, std::string(prefix).size());
}

// A sink of one level's size.
struct LevelSink : RecordingSink {
    // Sized and allocated at construction, because the tests hand the sink straight to loadTile.
    LevelSink(int w, int h) {
        setSize(w, h);
        allocMem();
    }
};

// Loads every tile of a level; the first failure is the result.
ErrorCode loadLevel(MipMapTileLoaderParams& params, int level, ImgBuffer& target) {
    const TileLevel& l = params.levels[level];
    for (int row = 0; row < l.tilesDown; ++row) {
        for (int col = 0; col < l.tilesAcross; ++col) {
            // The column comes before the row. Swapped, a level of 3 x 2 tiles would be asked for
            // column 0, row 2, which it does not have.
            ErrorCode result = params.loadTile(col, row, level, &target);
            if (result.isError()) {
                return result;
            }
        }
    }
    // A default ErrorCode counts as success; a level without tiles would end here too.
    return ErrorCode();
}

// The order of the list matters: the tests name a channel by its index in it, and exrStored takes
// that index to work out the expected sample. Callers list the names alphabetically, the order in
// which OpenEXR keeps channels. Rounding and data window stay at the spec's defaults unless the
// caller changes them afterwards.
ExrSpec mipMap(std::vector<ExrChannel> list, int w, int h, int tw, int th) {
    ExrSpec spec;
    spec.channels = std::move(list);
    spec.width = w;
    spec.height = h;
    spec.tiled = true;
    spec.tileWidth = tw;
    spec.tileHeight = th;
    spec.levelMode = Imf::MIPMAP_LEVELS;
    return spec;
}

} // namespace

TEST(EXRTileLoaderParams, NewParametersAreEmpty) {
    // The context is a made-up address that this test only compares, never reads through.
    EXRTileLoaderParams exr(reinterpret_cast<void*>(0x1234));
    TIFTileLoaderParams tif;
    // Both loaders are checked through the base class, so they have to agree on its starting
    // values.
    for (MipMapTileLoaderParams* p :
         {static_cast<MipMapTileLoaderParams*>(&exr), static_cast<MipMapTileLoaderParams*>(&tif)}) {
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(p->minValues[k], 0.0f);
            // The value range starts as 0 to 1, not as the zeros of the sizes and counts below.
            EXPECT_EQ(p->maxValues[k], 1.0f);
        }
        EXPECT_EQ(p->tileWidth, 0);
        EXPECT_EQ(p->tileHeight, 0);
        EXPECT_EQ(p->levelCount, 0);
        EXPECT_EQ(p->levels, nullptr);
        EXPECT_EQ(p->tiled, 0);
        EXPECT_EQ(p->roundUp, 0);
        EXPECT_EQ(p->fileName, nullptr);
        EXPECT_EQ(p->reserved, 1);
        EXPECT_EQ(p->width, 0);
    }
    // Stops here on null, since the next lines read through the pointer.
    ASSERT_NE(exr.fileData, nullptr);
    EXPECT_EQ(exr.fileData->context, reinterpret_cast<void*>(0x1234));
    EXPECT_EQ(exr.fileData->opened, 0);
    EXPECT_EQ(exr.fileData->file, nullptr);
    EXPECT_TRUE(exr.fileData->greyChannel.isEmpty());
    EXPECT_EQ(exr.fileData->rgbaTiles.granularity(), 100);
    EXPECT_EQ(exr.fileData->greyTiles.granularity(), 100);
    EXPECT_NE(tif.fileData, nullptr);
}

TEST(EXRTileLoaderParams, SetLevelCountReplacesRecordsOnlyWhenTheCountChanges) {
    EXRTileLoaderParams params;
    params.setLevelCount(3);
    ASSERT_NE(params.levels, nullptr);
    EXPECT_EQ(params.levelCount, 3);
    // Marks the last record. Height is the fourth member, so 10 in it shows below whether the
    // record survived.
    params.levels[2] = TileLevel{7, 8, 9, 10};
    params.setLevelCount(3);
    EXPECT_EQ(params.levels[2].height, 10) << "the same count keeps the records";
    params.setLevelCount(5);
    EXPECT_EQ(params.levelCount, 5);
    // Record 2 is in this range as well: its 7 tiles across must not be carried over into the
    // larger table.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(params.levels[i].tilesAcross, 0) << "fresh record " << i;
        EXPECT_EQ(params.levels[i].height, 0) << "fresh record " << i;
    }
    params.setLevelCount(0);
    EXPECT_EQ(params.levelCount, 0);
}

// Level 0 has 3 x 3 tiles: the last column starts at x = 32 and holds 5 pixels, the last row
// starts at y = 16 and holds 7. Each pixel is compared with the sample expected for its channel,
// position and level, so a tile put in the wrong place or taken from the wrong level fails.
TEST(EXRTileLoader, TilesOfEveryLevelLandAtTheirPlace) {
    // 37 x 23 with 16 x 8 tiles: no level is a multiple of the tile size, so every level has
    // edge tiles that hold fewer pixels than the tile buffer.
    struct Case {
        const char* name;
        ExrSpec spec;
        int from[4]; // spec.channels index for red, green, blue, alpha; -1 reads the fill
    };
    ExrSpec rounded = mipMap({{"A"}, {"B"}, {"G"}, {"R"}}, 37, 23, 16, 8);
    // Rounding up changes both the sizes and the number of levels: widths run 37, 19, 10, 5, 3, 2,
    // 1, against 37, 18, 9, 4, 2, 1 when rounding down.
    rounded.rounding = Imf::ROUND_UP;
    ExrSpec offset = mipMap({{"B", Imf::HALF}, {"G", Imf::HALF}, {"R", Imf::HALF}}, 37, 23, 16, 8);
    // The sink is still read from (0, 0), so the loader has to count pixels from the corner of the
    // data window and not from the file's own coordinates.
    offset.x0 = -5;
    offset.y0 = 12;
    // In the list A, B, G, R red is index 3 and alpha index 0, hence {3, 2, 1, 0}. With A, Y the
    // three colours all read index 1.
    const Case cases[] = {
        {"RGBA", mipMap({{"A"}, {"B"}, {"G"}, {"R"}}, 37, 23, 16, 8), {3, 2, 1, 0}},
        {"RGBA rounded up", rounded, {3, 2, 1, 0}},
        {"half RGB, data window off the origin", offset, {2, 1, 0, -1}},
        {"grey with alpha", mipMap({{"A"}, {"Y"}}, 37, 23, 16, 8), {1, 1, 1, 0}},
        {"lone green is grey", mipMap({{"G"}}, 37, 23, 16, 8), {0, 0, 0, -1}},
        {"lower-case rgb", mipMap({{"b"}, {"g"}, {"r"}}, 37, 23, 16, 8), {2, 1, 0, -1}},
        {"tiles larger than the image", mipMap({{"B"}, {"G"}, {"R"}}, 5, 3, 8, 8), {2, 1, 0, -1}},
    };
    TempDir dir;
    for (const Case& c : cases) {
        const std::string path = dir.path("mip.exr");
        writeExr(path, c.spec);
        EXRTileLoaderParams params;
        params.fileName = path.c_str();
        ASSERT_TRUE(LoadEXRHeaderEx(path.c_str(), &params).isSuccess()) << c.name;
        ASSERT_EQ(params.tiled, 1) << c.name;
        CachedTiledInputFile* first = nullptr;
        for (int level = 0; level < params.levelCount; ++level) {
            const TileLevel& l = params.levels[level];
            LevelSink sink(l.width, l.height);
            ErrorCode result = loadLevel(params, level, sink);
            ASSERT_TRUE(result.isSuccess())
                << c.name << " level " << level << ": " << result.toCharString().ptr();
            // An edge tile copied at the full tile size would run past the level, while a tile
            // placed over its neighbour shows in the next check as pixels written twice.
            EXPECT_EQ(sink.outsideWrites, 0) << c.name << " level " << level;
            EXPECT_TRUE(sink.allWrittenOnce()) << c.name << " level " << level;
            for (int y = 0; y < l.height; ++y) {
                for (int x = 0; x < l.width; ++x) {
                    const auto got = sink.floatAt(unsigned(x), unsigned(y));
                    for (int k = 0; k < 4; ++k) {
                        const int ch = c.from[k];
                        // Only alpha has index -1 in the cases above, so what is checked of the
                        // fill is that an image without alpha comes out opaque.
                        const float want =
                            ch < 0 ? (k == 3 ? 1.0f : 0.0f)
                                   : exrStored(c.spec.channels[size_t(ch)].type, ch, x, y, level);
                        // Stops at the first wrong pixel; a misplaced tile would otherwise report
                        // hundreds.
                        ASSERT_EQ(got[size_t(k)], want)
                            << c.name << " level " << level << " (" << x << ", " << y << ") " << k;
                    }
                }
            }
            // One open file serves every tile of every level.
            ASSERT_NE(params.fileData->file, nullptr);
            // Remembered at level 0 and compared at the later levels; a file opened afresh for
            // another level would show as a different pointer.
            if (!first) {
                first = params.fileData->file;
            }
            EXPECT_EQ(params.fileData->file, first) << c.name;
            EXPECT_EQ(params.fileData->file->inUse, 0) << c.name;
        }
        // The params outlive their file data here and must hold null afterwards. The next case
        // writes over the same mip.exr and starts with params of its own.
        params.releaseFileData();
        EXPECT_EQ(params.fileData, nullptr);
    }
}

TEST(EXRTileLoader, ThreadsShareOneTextureFile) {
    // Render threads load tiles of one texture at once: the entry's lock keeps the shared file,
    // frame buffer and tile table to one tile at a time.
    TempDir dir;
    const std::string path = dir.path("mip.exr");
    const ExrSpec spec = mipMap({{"A"}, {"B"}, {"G"}, {"R"}}, 37, 23, 8, 8);
    writeExr(path, spec);
    EXRTileLoaderParams params;
    params.fileName = path.c_str();
    ASSERT_TRUE(LoadEXRHeaderEx(path.c_str(), &params).isSuccess());
    // Declared after params, spec and path, so it is destroyed before them: a future from
    // std::async waits for its thread in its destructor, and no thread can outlive what it refers
    // to, even if the test ends early.
    std::vector<std::future<bool>> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value, because the loop changes it while the threads run.
        threads.push_back(std::async(std::launch::async, [&params, &spec, t] {
            // Failures are gathered in a flag and reported by the main thread through the future.
            // Once it is false, the && below skips all further loads.
            bool same = true;
            for (int round = 0; round < 3; ++round) {
                for (int i = 0; i < params.levelCount; ++i) {
                    // Each thread walks the levels in its own order.
                    const int level = (i + t) % params.levelCount;
                    const TileLevel& l = params.levels[level];
                    // Each thread has its own sink; only the params and the constant spec are
                    // shared.
                    LevelSink sink(l.width, l.height);
                    same =
                        same && loadLevel(params, level, sink).isSuccess() && sink.allWrittenOnce();
                    for (int y = 0; same && y < l.height; ++y) {
                        for (int x = 0; x < l.width; ++x) {
                            // Red alone is compared, which is index 3 of A, B, G, R.
                            same = same && sink.floatAt(unsigned(x), unsigned(y))[0] ==
                                               exrStored(spec.channels[3].type, 3, x, y, level);
                        }
                    }
                }
            }
            return same;
        }));
    }
    for (auto& t : threads) {
        // get() waits for the thread and would rethrow an exception from it.
        EXPECT_TRUE(t.get());
    }
}

TEST(EXRTileLoader, AnOpenThatThrewIsTriedAgainAtTheNextTile) {
    TempDir dir;
    const std::string path = dir.path("mip.exr");
    const ExrSpec spec = mipMap({{"B"}, {"G"}, {"R"}}, 20, 10, 8, 8);
    writeExr(path, spec);
    EXRTileLoaderParams params;
    params.fileName = path.c_str();
    ASSERT_TRUE(LoadEXRHeaderEx(path.c_str(), &params).isSuccess());
    const std::string away = dir.path("away.exr");
    // The header has been read by now, so the missing file is first noticed when loadTile opens
    // it.
    std::filesystem::rename(path, away);

    LevelSink sink(20, 10);
    ErrorCode missing = params.loadTile(0, 0, 0, &sink);
    EXPECT_EQ(missing.getCode(), 2);
    EXPECT_STREQ(missing.getFunction(), "EXRTileLoaderParams::loadTile");
    const std::string text = missing.getText();
    const char* want = "OpenEXR error: Failed to open EXR file ([PFileStream::Open] 2: (2) ";
    // Only the start of the message is compared; the text after the second 2 is left open.
    EXPECT_EQ(startsWith(text.c_str(), want), want);
    // opened stays 0 after the exception, and so the same params can load the tile once the file
    // is back.
    EXPECT_EQ(params.fileData->opened, 0);
    EXPECT_EQ(sink.floatCalls, 0);

    std::filesystem::rename(away, path);
    ErrorCode again = params.loadTile(0, 0, 0, &sink);
    EXPECT_TRUE(again.isSuccess()) << again.toCharString().ptr();
    EXPECT_EQ(params.fileData->opened, 1);
    // Tile (0, 0) of a 20 x 10 level is a full one: 8 * 8 = 64 pixels, one float call each.
    EXPECT_EQ(sink.floatCalls, 64);
}

TEST(EXRTileLoader, AnEntryWithoutAFileReportsItForEveryTile) {
    // The header said 16 x 16 tiles, the file now has 8 x 8: the file is not kept, as its tiles
    // do not fit the tile buffer.
    TempDir dir;
    const std::string path = dir.path("mip.exr");
    writeExr(path, mipMap({{"B"}, {"G"}, {"R"}}, 20, 10, 16, 16));
    EXRTileLoaderParams params;
    params.fileName = path.c_str();
    ASSERT_TRUE(LoadEXRHeaderEx(path.c_str(), &params).isSuccess());
    // Replaces the file behind the params' back: their tile size still comes from the first
    // header.
    writeExr(path, mipMap({{"B"}, {"G"}, {"R"}}, 20, 10, 8, 8));
    LevelSink sink(20, 10);
    // The second attempt meets an entry that is already marked as opened and must give the same
    // error.
    for (int attempt = 0; attempt < 2; ++attempt) {
        ErrorCode result = params.loadTile(0, 0, 0, &sink);
        ASSERT_EQ(result.count(), 1);
        EXPECT_EQ(result.getCode(), 2);
        EXPECT_STREQ(result.getFunction(), "EXRTileLoaderParams::loadTile");
        EXPECT_STREQ(result.getText(),
                     "OpenEXR error: Could not reuse EXR file from the file pool");
        // opened is 1 although no file is held, unlike after an open that threw, which leaves it
        // at 0.
        EXPECT_EQ(params.fileData->opened, 1);
        EXPECT_EQ(params.fileData->file, nullptr);
    }
    EXPECT_EQ(sink.floatCalls, 0);
}

TEST(EXRTileLoader, AFailedTileLeavesTheLockAndTheInUseFlag) {
    TempDir dir;
    const std::string path = dir.path("mip.exr");
    writeExr(path, mipMap({{"Y"}}, 20, 10, 8, 8));
    EXRTileLoaderParams params;
    params.fileName = path.c_str();
    ASSERT_TRUE(LoadEXRHeaderEx(path.c_str(), &params).isSuccess());
    LevelSink sink(20, 10);
    struct Case {
        int column, row, level;
    };
    // 20 x 10 pixels in 8 x 8 tiles make 3 columns and 2 rows, so column 3 and row 2 are each one
    // past the end. Level 9 lies beyond the last level, and -1 tries a negative column.
    for (const Case& c : {Case{3, 0, 0}, Case{0, 2, 0}, Case{0, 0, 9}, Case{-1, 0, 0}}) {
        ErrorCode result = params.loadTile(c.column, c.row, c.level, &sink);
        EXPECT_EQ(result.getCode(), 2) << c.column << " " << c.row << " " << c.level;
        EXPECT_EQ(startsWith(result.getText(), "OpenEXR error: "), "OpenEXR error: ");
        ASSERT_NE(params.fileData->file, nullptr);
        // The file stays open after a failed tile and has to be free again for the next caller.
        EXPECT_EQ(params.fileData->file->inUse, 0);
    }
    EXPECT_EQ(sink.floatCalls, 0);
    // Another thread gets the lock and the file.
    auto other = std::async(std::launch::async, [&] { return params.loadTile(2, 1, 0, &sink); });
    EXPECT_TRUE(other.get().isSuccess());
    // Tile (2, 1) covers x 16 to 19 and y 8 to 9, a corner of 4 x 2 pixels.
    EXPECT_EQ(sink.floatCalls, 4 * 2);

    params.releaseFileData();
    // With the file data released, loadTile reports an error.
    ErrorCode released = params.loadTile(0, 0, 0, &sink);
    EXPECT_EQ(released.getCode(), 2);
}

TEST(EXRTileLoader, ATextureMadeByAnotherTool) {
    // testdata/mip_rgb8.exr: maketx's mip-map of rgb8.png (make_exr_fixtures.sh), 13 x 7 in
    // float with 4 x 4 tiles, levels rounded down.
    const std::string path = fixturePath("mip_rgb8.exr");
    EXRTileLoaderParams params;
    params.fileName = path.c_str();
    ErrorCode header = LoadEXRHeaderEx(path.c_str(), &params);
    ASSERT_TRUE(header.isSuccess()) << header.toCharString().ptr();
    EXPECT_EQ(params.channels, 3u);
    // Three channels of 32-bit floats.
    EXPECT_EQ(params.bitsPerPixel, 96u);
    EXPECT_EQ(params.tiled, 1);
    EXPECT_EQ(params.roundUp, 0);
    EXPECT_EQ(params.tileWidth, 4);
    EXPECT_EQ(params.tileHeight, 4);
    // Each entry is tiles across, tiles down, width, height. 13 x 7 needs 4 x 2 tiles of 4 x 4;
    // halving and rounding down gives 6 x 3, then 3 x 1, and a side never drops below 1.
    const TileLevel want[] = {{4, 2, 13, 7}, {2, 1, 6, 3}, {1, 1, 3, 1}, {1, 1, 1, 1}};
    ASSERT_EQ(params.levelCount, 4);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(params.levels[i].tilesAcross, want[i].tilesAcross) << i;
        EXPECT_EQ(params.levels[i].tilesDown, want[i].tilesDown) << i;
        EXPECT_EQ(params.levels[i].width, want[i].width) << i;
        EXPECT_EQ(params.levels[i].height, want[i].height) << i;
    }

    // Level 0 holds the PNG's samples as floats; a whole-file read gives the same level.
    RecordingSink png;
    ASSERT_TRUE(LoadImageFile(fixturePath("rgb8.png").c_str(), nullptr, nullptr, &png, nullptr)
                    .isSuccess());
    RecordingSink whole;
    ASSERT_TRUE(LoadEXRFile(path.c_str(), &whole, nullptr).isSuccess());
    for (int level = 0; level < 4; ++level) {
        LevelSink sink(want[level].width, want[level].height);
        ErrorCode result = loadLevel(params, level, sink);
        ASSERT_TRUE(result.isSuccess()) << level << ": " << result.toCharString().ptr();
        EXPECT_TRUE(sink.allWrittenOnce()) << level;
        EXPECT_EQ(sink.outsideWrites, 0) << level;
        // The smaller levels are checked for coverage only, as the PNG has no filtered pixels to
        // compare them with.
        if (level > 0) {
            continue;
        }
        for (unsigned y = 0; y < 7; ++y) {
            for (unsigned x = 0; x < 13; ++x) {
                const auto got = sink.floatAt(x, y);
                const auto ref = png.floatAt(x, y);
                for (size_t k = 0; k < 3; ++k) {
                    // The PNG's floats are worked out separately from those in the file and may
                    // differ in the last bits. The whole-file read below starts from the same
                    // stored floats, so it must match exactly.
                    EXPECT_NEAR(got[k], ref[k], 1e-6) << x << ", " << y << " " << k;
                    EXPECT_EQ(got[k], whole.floatAt(x, y)[k]) << x << ", " << y << " " << k;
                }
                EXPECT_EQ(got[3], 1.0f);
            }
        }
    }
    // Forty hex digits and the terminating null.
    char hash[41];
    EXPECT_EQ(getEXRImageHash(path.c_str(), hash, sizeof hash), 1);
    EXPECT_STREQ(hash, "470ACABCFD4CA4FCDC2978CD8083F66B7B99BE81");
}
