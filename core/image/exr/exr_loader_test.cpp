/*
 * Writes OpenEXR files into a temporary directory and checks what the loader makes of them:
 * channels, bands, error codes, header values and the identifying text. Many tests walk a table of
 * cases, where writeExr makes a file from an ExrSpec and a sink records the pixels. expectPixels
 * works out the wanted values again through exrStored, so no expected images are kept. Where a
 * table reuses one path, each file is read before the next one replaces it. Two tests depend on
 * the state of the process or its environment and skip themselves when it does not fit.
 */
#include "core/image/exr/exr_loader.h"

#include "core/critical_section_lock.h"
#include "core/image/exr/exr_file_internal.h"
#include "core/image/float_image_buffer.h"
#include "core/image/load_image_file.h"
#include "core/image/testing/exr_testing.h"
#include "core/image/testing/image_testing.h"
#include "core/module_startup.h"
#include "core/thread_count.h"

#include <OpenEXR/Iex.h>
#include <OpenEXR/ImfFloatAttribute.h>
#include <OpenEXR/ImfIntAttribute.h>
#include <OpenEXR/ImfStringAttribute.h>
#include <OpenEXR/ImfThreading.h>
#include <OpenEXR/ImfVecAttribute.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using namespace KUtils;
using namespace KUtils::imageTesting;

namespace {

// Negative, so it cannot be an index into spec.channels; expectPixels looks at the sign only.
constexpr int kFill = -1;  // the slice's fill: 0 for colour, 1 for alpha
constexpr int kBlack = -2; // a colour channel the image does not have

// Gives back the start of the text instead of a yes or no, so a failed EXPECT_EQ prints what the
// text really began with. A null text counts as empty, and a text shorter than the prefix compares
// unequal.
std::string startsWith(const char* text, const char* prefix) {
    const std::string t = text ? text : "";
    return t.substr(0, std::strlen(prefix));
}

// Expected RGBA of a pixel: for each of red, green, blue, alpha the index in spec.channels of
// the channel it comes from, or kFill.
void expectPixels(const RecordingSink& sink, const ExrSpec& spec, const int (&from)[4],
                  const std::string& label, int level = 0) {
    // The loops run over the sink's own size, so a sink of 0 x 0 would pass without one
    // comparison. Tests that must rule this out check the size or allWrittenOnce themselves.
    for (int y = 0; y < sink.height; ++y) {
        for (int x = 0; x < sink.width; ++x) {
            const auto got = sink.floatAt(unsigned(x), unsigned(y));
            for (int k = 0; k < 4; ++k) {
                // The wanted value depends on the stored type as well as on channel, pixel and
                // level. The comparison can be exact, since a HALF widens to float without loss.
                const float want = from[k] < 0 ? (k == 3 ? 1.0f : 0.0f)
                                               : exrStored(spec.channels[size_t(from[k])].type,
                                                           from[k], x, y, level);
                // ASSERT leaves only this helper, so a wrong image gives one message instead of
                // one per component, and the calling test goes on.
                ASSERT_EQ(got[size_t(k)], want)
                    << label << " pixel (" << x << ", " << y << ") component " << k;
            }
        }
    }
}

// Sets the channels only; the rest keeps ExrSpec's defaults, from which the first test expects a 4
// x 3 image. List the channels sorted by name, or the indices given to expectPixels point at the
// wrong ones.
ExrSpec channels(std::vector<ExrChannel> list) {
    ExrSpec spec;
    spec.channels = std::move(list);
    return spec;
}

} // namespace

// The bits are the channel count times 16 for HALF or 32 for FLOAT, so YA in FLOAT gives 2 x 32 =
// 64. In "R beside Y" the Y is FLOAT, yet the size is 3 x 16 = 48: a channel that is not read has
// no say in it.
TEST(EXRChannels, ChoiceOfChannelsDecidesLayoutAndPixels) {
    using Imf::FLOAT;
    using Imf::HALF;
    struct Case {
        const char* name;
        ExrSpec spec;
        unsigned channels;
        unsigned bits;
        // Red comes first and alpha last. The sorted list A, B, G, R has red at 3 and alpha at 0,
        // hence {3, 2, 1, 0}; a grey image names its one channel three times.
        int from[4]; // indices into spec.channels, which the header sorts by name
    };
    const Case cases[] = {
        {"RGBA half",
         channels({{"A", HALF}, {"B", HALF}, {"G", HALF}, {"R", HALF}}),
         4,
         64,
         {3, 2, 1, 0}},
        {"RGB float, no alpha",
         channels({{"B", FLOAT}, {"G", FLOAT}, {"R", FLOAT}}),
         3,
         96,
         {2, 1, 0, kFill}},
        {"Y", channels({{"Y", HALF}}), 1, 16, {0, 0, 0, kFill}},
        {"YA", channels({{"A", FLOAT}, {"Y", FLOAT}}), 2, 64, {1, 1, 1, 0}},
        {"G only is grey", channels({{"G", FLOAT}}), 1, 32, {0, 0, 0, kFill}},
        {"Z only: black RGB of the default HALF size",
         channels({{"Z", FLOAT}}),
         3,
         48,
         {kFill, kFill, kFill, kFill}},
        {"lower-case rgba",
         channels({{"a", FLOAT}, {"b", FLOAT}, {"g", FLOAT}, {"r", FLOAT}}),
         4,
         128,
         {3, 2, 1, 0}},
        {"R beside Y stays RGB",
         channels({{"R", HALF}, {"Y", FLOAT}}),
         3,
         48,
         {0, kFill, kFill, kFill}},
        {"R and G: blue is black",
         channels({{"G", FLOAT}, {"R", FLOAT}}),
         3,
         96,
         {1, 0, kFill, kFill}},
    };
    TempDir dir;
    for (const Case& c : cases) {
        const std::string path = dir.path("c.exr");
        writeExr(path, c.spec);
        RecordingSink sink;
        IMGINFO info;
        ErrorCode result = LoadEXRFile(path.c_str(), &sink, &info);
        ASSERT_TRUE(result.isSuccess()) << c.name << ": " << result.toCharString().ptr();
        EXPECT_EQ(info.channels, c.channels) << c.name;
        EXPECT_EQ(info.bitsPerPixel, c.bits) << c.name;
        EXPECT_EQ(info.width, 4) << c.name;
        EXPECT_EQ(info.height, 3) << c.name;
        ASSERT_EQ(sink.width, 4) << c.name;
        ASSERT_EQ(sink.height, 3) << c.name;
        // Comparing pixels alone would not show a row delivered twice with the same values.
        EXPECT_TRUE(sink.allWrittenOnce()) << c.name;
        EXPECT_EQ(sink.pixelCalls, 0) << c.name;
        expectPixels(sink, c.spec, c.from, c.name);

        IMGINFO header;
        // A leftover value that the layout code has no reason to touch; the 0 expected below shows
        // that LoadEXRHeader clears the whole structure first.
        header.bytesPerPixel = 7;
        ASSERT_TRUE(LoadEXRHeader(path.c_str(), &header).isSuccess()) << c.name;
        EXPECT_EQ(header.channels, c.channels) << c.name;
        EXPECT_EQ(header.bitsPerPixel, c.bits) << c.name;
        EXPECT_EQ(header.bytesPerPixel, 0) << c.name;
        EXPECT_EQ(header.reserved, 0) << c.name;
    }
}

// The data window covers columns 10 to 13 and rows 20 to 22, and file pixel (10, 20) must arrive
// at (0, 0) of the sink.
TEST(EXRChannels, DataWindowOriginIsTheSinksTopLeft) {
    TempDir dir;
    ExrSpec spec = channels({{"B"}, {"G"}, {"R"}});
    spec.x0 = 10;
    spec.y0 = 20;
    spec.displayMaxX = 31;
    spec.displayMaxY = 39;
    const std::string path = dir.path("window.exr");
    writeExr(path, spec);
    RecordingSink sink;
    IMGINFO info;
    ASSERT_TRUE(LoadEXRFile(path.c_str(), &sink, &info).isSuccess());
    EXPECT_EQ(info.width, 4);
    EXPECT_EQ(info.height, 3);
    EXPECT_EQ(info.dataWindowX, 10);
    EXPECT_EQ(info.dataWindowY, 20);
    EXPECT_EQ(info.dataWindowWidth, 4);
    EXPECT_EQ(info.dataWindowHeight, 3);
    EXPECT_EQ(info.displayWindowX, 0u);
    EXPECT_EQ(info.displayWindowY, 0u);
    // Window maxima are inclusive, so 0 to 31 is 32 pixels wide and 0 to 39 is 40 high.
    EXPECT_EQ(info.displayWindowWidth, 32u);
    EXPECT_EQ(info.displayWindowHeight, 40u);
    // A loader that passed file coordinates on would start writing at (10, 20), outside the 4 x 3
    // sink.
    EXPECT_EQ(sink.outsideWrites, 0);
    EXPECT_TRUE(sink.allWrittenOnce());
    expectPixels(sink, spec, {2, 1, 0, kFill}, "window");
}

TEST(EXRChannels, LoadImageFileReadsEXRByExtensionAndByContent) {
    TempDir dir;
    const ExrSpec spec = channels({{"A", Imf::HALF}, {"Y", Imf::HALF}});
    // The first name has the extension in capitals. The second has none that tells the format, so
    // only the content can identify the file.
    for (const char* name : {"a.EXR", "a.dat"}) {
        const std::string path = dir.path(name);
        writeExr(path, spec);
        RecordingSink sink;
        IMGINFO info;
        ErrorCode result = LoadImageFile(path.c_str(), nullptr, nullptr, &sink, &info);
        ASSERT_TRUE(result.isSuccess()) << name << ": " << result.toCharString().ptr();
        EXPECT_EQ(info.channels, 2u) << name;
        expectPixels(sink, spec, {1, 1, 1, 0}, name);
    }
}

// A colour pixel takes 16 bytes and a grey one 8, so a row of 20000 takes 320,000 or 160,000
// bytes. The quotients 655.36 and 1310.72 are rounded down, since one more row would exceed the
// limit. The INT_MAX row needs 64-bit arithmetic, as its 2,147,483,647 x 16 bytes do not fit an
// int.
TEST(EXRBands, BandHeightKeepsABandWithin200MiB) {
    struct Case {
        int width, height;
        bool grey;
        int rows;
    };
    const Case cases[] = {
        {20000, 20000, false, 655}, // 209,715,200 / 320,000
        {20000, 20000, true, 1310}, // 209,715,200 / 160,000
        {20000, 100, false, 100},   // the image is lower than a band
        {13107200, 5, false, 1},    // exactly one row of 200 MiB
        {INT_MAX, 3, false, 1},     // a row beyond the limit still makes a band
        {4, 1, true, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(exrBandHeight(c.width, c.height, c.grey), c.rows)
            << c.width << "x" << c.height << (c.grey ? " grey" : " RGB");
    }
}

TEST(EXRBands, BandsAreStitchedIntoOneImage) {
    // Bands of 2 rows over a 7-row image whose data window starts above and left of 0: the band
    // buffer is reused and every band must land on its own rows.
    TempDir dir;
    struct Case {
        ExrSpec spec;
        int64_t bandBytes;
        int from[4];
    };
    ExrSpec rgb = channels({{"A"}, {"B"}, {"G"}, {"R"}});
    ExrSpec grey = channels({{"Y"}});
    // Columns run from 3 to 7 and rows from -2 to 4, so one test covers a positive and a negative
    // origin.
    for (ExrSpec* s : {&rgb, &grey}) {
        s->width = 5;
        s->height = 7;
        s->x0 = 3;
        s->y0 = -2;
    }
    // A colour row is 5 x 16 = 80 bytes and a grey one 40. The first three cases give two rows a
    // band (160 / 80, 239 / 80 rounded down, 80 / 40), which leaves a last band of one row. One
    // byte holds no row, so the minimum of one row applies.
    const Case cases[] = {
        {rgb, 2 * 5 * 16, {3, 2, 1, 0}},
        {rgb, 3 * 5 * 16 - 1, {3, 2, 1, 0}},
        {grey, 2 * 5 * 8, {0, 0, 0, kFill}},
        {rgb, 1, {3, 2, 1, 0}},
    };
    for (const Case& c : cases) {
        const std::string path = dir.path("bands.exr");
        writeExr(path, c.spec);
        // The reader is opened here because LoadEXRFile has no parameter for the band size.
        EXRInputFile file(path.c_str(), 0);
        RecordingSink sink;
        ASSERT_TRUE(readEXRPixels(file, sink, nullptr, c.bandBytes).isSuccess());
        const std::string label = "band bytes " + std::to_string(c.bandBytes);
        EXPECT_TRUE(sink.allWrittenOnce()) << label;
        EXPECT_EQ(sink.outsideWrites, 0) << label;
        expectPixels(sink, c.spec, c.from, label);
    }
}

// A refused allocation has a code of its own, apart from the 2 of OpenEXR's failures, and no pixel
// may be sent afterwards. The null info shows that the caller need not ask for the layout.
TEST(EXRBands, ASinkWithoutMemoryGives4) {
    TempDir dir;
    const std::string path = dir.path("a.exr");
    writeExr(path, channels({{"R"}}));
    RecordingSink sink;
    sink.refuseAlloc = true;
    ErrorCode result = LoadEXRFile(path.c_str(), &sink, nullptr);
    EXPECT_EQ(result.getCode(), 4);
    EXPECT_EQ(sink.floatCalls, 0);
}

TEST(OpenEXRInit, RunsOnceUnderTheStartupLock) {
    // ctest runs every test in a process of its own, where nothing has initialised OpenEXR
    // yet; a run of the whole program may have done it in an earlier test.
    if (isOpenEXRInitialised()) {
        GTEST_SKIP() << "OpenEXR was initialised by an earlier test";
    }
    std::atomic<bool> returned{false};
    // Declared outside the block because the join has to wait until the lock is released; joining
    // while holding it would never end.
    std::thread caller;
    {
        // With the start-up lock held here, the other thread has to wait inside ensureOpenEXRInit.
        CriticalSectionLock held(exrInitLock());
        caller = std::thread([&] {
            ensureOpenEXRInit();
            returned = true;
        });
        // Gives the thread time to reach the lock. If it is slow to start, the checks below still
        // pass, so the delay can hide a fault but cannot invent one.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(returned);
        EXPECT_FALSE(isOpenEXRInitialised());
    }
    caller.join();
    EXPECT_TRUE(returned);
    EXPECT_TRUE(isOpenEXRInitialised());
    // Once done, the lock is not taken again.
    CriticalSectionLock held(exrInitLock());
    // Were the lock taken again, this thread would wait for the one held here and the join would
    // not return, so a failure shows as a hang and not as a message.
    std::thread again(ensureOpenEXRInit);
    again.join();
}

// The loaders pass Imf::globalThreadCount() to their readers, so this equality is what carries the
// core's thread setting over to decoding.
TEST(OpenEXRInit, GivesOpenEXRTheCoresThreadCount) {
    ensureOpenEXRInit();
    EXPECT_EQ(Imf::globalThreadCount(), KUtils::getNumThreads());
}

TEST(LoadEXRHeaderEx, ValueRangeFromHeaderAttributes) {
    using Attrs = std::function<void(Imf::Header&)>;
    struct Case {
        const char* name;
        // A nullptr makes an empty function, for a file without extra attributes.
        Attrs attributes;
        float min[4];
        float max[4];
    };
    // The returned function runs after this call has ended, so everything is captured by value.
    // The name is kept as a pointer only, which is enough for string literals.
    auto vec = [](const char* n, float x, float y, float z) {
        return [=](Imf::Header& h) { h.insert(n, Imf::V3fAttribute(Imath::V3f(x, y, z))); };
    };
    const Case cases[] = {
        {"none", nullptr, {0, 0, 0, 0}, {1, 1, 1, 1}},
        {"maxValueVec", vec("maxValueVec", 1, 4, 2), {0, 0, 0, 0}, {1, 4, 2, 4}},
        {"maxValue and maxValueVec: the vector wins",
         [&](Imf::Header& h) {
             h.insert("maxValue", Imf::FloatAttribute(8));
             // The fourth entry becomes max(1, 4, 2) = 4, so nothing of the scalar 8 remains.
             vec("maxValueVec", 1, 4, 2)(h);
         },
         {0, 0, 0, 0},
         {1, 4, 2, 4}},
        {"maxValue",
         [](Imf::Header& h) { h.insert("maxValue", Imf::FloatAttribute(8)); },
         {0, 0, 0, 0},
         {8, 8, 8, 8}},
        {"minValue and minValueVec",
         [&](Imf::Header& h) {
             h.insert("minValue", Imf::FloatAttribute(-1));
             // The fourth entry becomes min(0.5, -2, 1) = -2 and not the scalar's -1.
             vec("minValueVec", 0.5f, -2, 1)(h);
         },
         {0.5f, -2, 1, -2},
         {1, 1, 1, 1}},
        {"minValue",
         [](Imf::Header& h) { h.insert("minValue", Imf::FloatAttribute(-3)); },
         {-3, -3, -3, -3},
         {1, 1, 1, 1}},
        {"attributes of another type are passed over",
         [](Imf::Header& h) {
             // The names are right but the types are not: the typed lookup gives null instead of
             // throwing, and the defaults 0 and 1 stay.
             h.insert("maxValue", Imf::IntAttribute(8));
             h.insert("minValueVec", Imf::FloatAttribute(-1));
         },
         {0, 0, 0, 0},
         {1, 1, 1, 1}},
    };
    TempDir dir;
    for (const Case& c : cases) {
        ExrSpec spec = channels({{"Y"}});
        spec.attributes = c.attributes;
        const std::string path = dir.path("range.exr");
        writeExr(path, spec);
        // Made anew for each case, because the loader writes only the entries the header names and
        // would leave those of the case before.
        EXRTileLoaderParams params;
        ErrorCode result = LoadEXRHeaderEx(path.c_str(), &params);
        ASSERT_TRUE(result.isSuccess()) << c.name << ": " << result.toCharString().ptr();
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(params.minValues[k], c.min[k]) << c.name << " min " << k;
            EXPECT_EQ(params.maxValues[k], c.max[k]) << c.name << " max " << k;
        }
    }
}

namespace {

// Level records as OpenEXR defines the level sizes: halved, rounded down or up, at least 1.
std::vector<TileLevel> expectedLevels(int w, int h, int tw, int th, bool roundUp) {
    // 37 x 23 rounded down gives 18 x 11, 9 x 5, 4 x 2, 2 x 1 and 1 x 1, six levels in all.
    // Rounded up it gives 19 x 12, 10 x 6, 5 x 3, 3 x 2, 2 x 1 and 1 x 1, seven in all.
    std::vector<TileLevel> levels;
    for (;;) {
        // Tile counts round up whatever the level rounding, as a partial tile at the edge is still
        // a tile: 37 pixels in tiles of 16 make (37 + 15) / 16 = 3. The level is added before the
        // size test, so 1 x 1 is part of the table.
        levels.push_back({(w + tw - 1) / tw, (h + th - 1) / th, w, h});
        if (w == 1 && h == 1) {
            return levels;
        }
        // The shorter side reaches 1 first and has to stay there, while 1 / 2 would give 0.
        w = std::max(1, roundUp ? (w + 1) / 2 : w / 2);
        h = std::max(1, roundUp ? (h + 1) / 2 : h / 2);
    }
}

} // namespace

TEST(LoadEXRHeaderEx, OnlyMipMappedFilesAreTiled) {
    struct Case {
        const char* name;
        bool tiled;
        Imf::LevelMode mode;
        Imf::LevelRoundingMode rounding;
        // What the loader reports, as against tiled, which says how the file is written. Files
        // with one level or a rip-map do have tiles, but are to be treated like scan-line files.
        int wantTiled;
    };
    const Case cases[] = {
        {"scan lines", false, Imf::ONE_LEVEL, Imf::ROUND_DOWN, 0},
        {"tiled, one level", true, Imf::ONE_LEVEL, Imf::ROUND_DOWN, 0},
        {"rip-map", true, Imf::RIPMAP_LEVELS, Imf::ROUND_DOWN, 0},
        {"mip-map rounded down", true, Imf::MIPMAP_LEVELS, Imf::ROUND_DOWN, 1},
        {"mip-map rounded up", true, Imf::MIPMAP_LEVELS, Imf::ROUND_UP, 1},
    };
    TempDir dir;
    for (const Case& c : cases) {
        ExrSpec spec = channels({{"B"}, {"G"}, {"R"}});
        // Odd sizes that are no multiple of the tile size make the two rounding modes differ and
        // leave partial tiles at the edges.
        spec.width = 37;
        spec.height = 23;
        spec.tiled = c.tiled;
        spec.tileWidth = 16;
        spec.tileHeight = 8;
        spec.levelMode = c.mode;
        spec.rounding = c.rounding;
        const std::string path = dir.path("tiles.exr");
        writeExr(path, spec);
        EXRTileLoaderParams params;
        ErrorCode result = LoadEXRHeaderEx(path.c_str(), &params);
        ASSERT_TRUE(result.isSuccess()) << c.name << ": " << result.toCharString().ptr();
        EXPECT_EQ(params.width, 37) << c.name;
        EXPECT_EQ(params.channels, 3u) << c.name;
        EXPECT_EQ(params.tiled, c.wantTiled) << c.name;
        if (!c.wantTiled) {
            // Without mip-map levels the second opening is skipped, so the level table and tile
            // size must still be as the constructor left them.
            EXPECT_EQ(params.levelCount, 0) << c.name;
            EXPECT_EQ(params.levels, nullptr) << c.name;
            EXPECT_EQ(params.tileWidth, 0) << c.name;
            EXPECT_EQ(params.roundUp, 0) << c.name;
            continue;
        }
        const bool up = c.rounding == Imf::ROUND_UP;
        EXPECT_EQ(params.roundUp, up ? 1 : 0) << c.name;
        EXPECT_EQ(params.tileWidth, 16) << c.name;
        EXPECT_EQ(params.tileHeight, 8) << c.name;
        // Worked out apart from OpenEXR, so the loader's table is not compared with the numbers of
        // the library it came from.
        const std::vector<TileLevel> want = expectedLevels(37, 23, 16, 8, up);
        ASSERT_EQ(params.levelCount, int(want.size())) << c.name;
        for (size_t i = 0; i < want.size(); ++i) {
            const TileLevel& got = params.levels[i];
            EXPECT_EQ(got.tilesAcross, want[i].tilesAcross) << c.name << " level " << i;
            EXPECT_EQ(got.tilesDown, want[i].tilesDown) << c.name << " level " << i;
            EXPECT_EQ(got.width, want[i].width) << c.name << " level " << i;
            EXPECT_EQ(got.height, want[i].height) << c.name << " level " << i;
        }
    }
}

TEST(LoadEXRHeaderEx, KeepsTheGreyChannelNameForTheTileLoader) {
    struct Case {
        std::vector<ExrChannel> list;
        const char* grey;
    };
    // A lone colour channel makes a grey image. Its name must keep the header's lower case,
    // because OpenEXR matches slices to channels by exact name.
    const Case cases[] = {
        {{{"A"}, {"Y"}}, "Y"},
        {{{"g"}}, "g"},
        {{{"B"}, {"G"}, {"R"}}, ""},
    };
    TempDir dir;
    for (const Case& c : cases) {
        const std::string path = dir.path("grey.exr");
        writeExr(path, channels(c.list));
        EXRTileLoaderParams params;
        // Stands for the name of an earlier file; the RGB case passes only if the loader
        // overwrites it with the empty one.
        params.fileData->greyChannel = "stale";
        ASSERT_TRUE(LoadEXRHeaderEx(path.c_str(), &params).isSuccess());
        // An empty name is turned into "" here, so the comparison does not depend on what ptr()
        // gives for an empty CharString.
        EXPECT_EQ(std::string(params.fileData->greyChannel.isEmpty()
                                  ? ""
                                  : params.fileData->greyChannel.ptr()),
                  c.grey);
    }
}

TEST(EXRErrors, AMissingFileNamesTheStreamsOpenFailure) {
    TempDir dir;
    const std::string path = dir.path("missing.exr");
    struct Case {
        const char* function;
        ErrorCode result;
    };
    EXRTileLoaderParams params;
    RecordingSink sink;
    IMGINFO info;
    // The three loads run while the table is built, so the checks in the loop only look at
    // finished results.
    const Case cases[] = {
        {"LoadEXRFile", LoadEXRFile(path.c_str(), &sink, &info)},
        {"LoadEXRHeader", LoadEXRHeader(path.c_str(), &info)},
        {"LoadEXRHeaderEx", LoadEXRHeaderEx(path.c_str(), &params)},
    };
    for (const Case& c : cases) {
        // LoadEXRHeaderEx can open a file twice, but must not try again after the first opening
        // failed, so one error is expected from it as well.
        ASSERT_EQ(c.result.count(), 1) << c.function;
        EXPECT_EQ(c.result.getCode(), 2) << c.function;
        EXPECT_STREQ(c.result.getFunction(), c.function);
        const std::string text = c.result.getText();
        // The stream's message is nested in the loader's. What follows this start is left open,
        // except for the bracket that closes it.
        const char* want = "OpenEXR error: Failed to open EXR file ([PFileStream::Open] 2: (2) ";
        EXPECT_EQ(startsWith(text.c_str(), want), want);
        EXPECT_EQ(text.back(), ')') << text;
    }
    // Opening fails before the sink is handed on, so it must not even have been given a size.
    EXPECT_EQ(sink.setSizeCalls, 0);
}

// Cuts and damages a scan-line file and a mip-mapped one, then reads them whole and by tiles.
// Reading may succeed where the harm does not matter, but an error has to come back as code 2 and
// not as an exception.
TEST(EXRErrors, TruncatedAndDamagedFilesEndInCode2) {
    TempDir dir;
    ExrSpec scan = channels({{"A", Imf::HALF}, {"B"}, {"G"}, {"R"}});
    scan.width = 40;
    scan.height = 40;
    ExrSpec tiled = scan;
    tiled.tiled = true;
    tiled.tileWidth = 8;
    tiled.tileHeight = 8;
    tiled.levelMode = Imf::MIPMAP_LEVELS;
    for (const ExrSpec* spec : {&scan, &tiled}) {
        const std::string whole = dir.path("whole.exr");
        writeExr(whole, *spec);
        const std::vector<uint8_t> bytes = readBytes(whole);
        // An OpenEXR file begins with a four-byte magic number and four bytes of version, so the
        // cuts at 3, 4 and 8 fall inside and just behind these. The last cut drops a single byte.
        std::vector<size_t> cuts = {0, 3, 4, 8, 30, 100, bytes.size() / 2, bytes.size() - 1};
        for (size_t cut : cuts) {
            std::vector<uint8_t> part(bytes.begin(), bytes.begin() + long(cut));
            const std::string path = dir.write("cut.exr", part);
            RecordingSink sink;
            ErrorCode result = LoadEXRFile(path.c_str(), &sink, nullptr);
            // A whole-file read of a tiled file reads level 0 only, which the last cuts spare.
            if (!spec->tiled || result.isError()) {
                EXPECT_EQ(result.getCode(), 2) << "cut at " << cut;
                EXPECT_EQ(startsWith(result.getText(), "OpenEXR error: "), "OpenEXR error: ")
                    << "cut at " << cut;
            }
            EXRTileLoaderParams params;
            // LoadEXRHeaderEx does not store its path argument in params, so the name is set here
            // for the tile loads.
            params.fileName = path.c_str();
            if (LoadEXRHeaderEx(path.c_str(), &params).isSuccess() && params.tiled) {
                int failures = 0;
                for (int level = 0; level < params.levelCount; ++level) {
                    const TileLevel& l = params.levels[level];
                    // Sized like the level and not like one tile, so that all tiles of the level
                    // go into one image and a write beyond its edge is counted.
                    RecordingSink target;
                    target.setSize(l.width, l.height);
                    target.allocMem();
                    for (int row = 0; row < l.tilesDown; ++row) {
                        for (int col = 0; col < l.tilesAcross; ++col) {
                            // The column comes before the row here, although the loops run row by
                            // row.
                            ErrorCode tile = params.loadTile(col, row, level, &target);
                            failures += tile.isError();
                            EXPECT_EQ(tile.getCode(), tile.isError() ? 2 : 0);
                        }
                    }
                    EXPECT_EQ(target.outsideWrites, 0);
                }
                // All tiles of all levels are asked for, so the missing end must show in at least
                // one of them, even where the whole-file read above succeeded.
                EXPECT_GT(failures, 0) << "cut at " << cut;
            }
        }
        // Damaged bytes in the pixel data.
        std::vector<uint8_t> damaged = bytes;
        // Changes every seventh byte of the second half; the mask is not zero, so each byte it
        // meets really becomes another one.
        for (size_t i = damaged.size() / 2; i < damaged.size(); i += 7) {
            damaged[i] ^= 0x5A;
        }
        const std::string path = dir.write("damaged.exr", damaged);
        RecordingSink sink;
        ErrorCode result = LoadEXRFile(path.c_str(), &sink, nullptr);
        // Changed data may still decode to some numbers, so success is allowed here and only the
        // code of an error is fixed.
        EXPECT_EQ(result.getCode(), result.isError() ? 2 : 0);
    }
}

// An attribute that claims more bytes than the file holds is refused before OpenEXR allocates
// its size; the same file with an honest size reads.
TEST(EXRErrors, AnAttributeLargerThanTheFileIsRefused) {
    TempDir dir;
    ExrSpec spec = channels({{"B"}, {"G"}, {"R"}});
    spec.attributes = [](Imf::Header& h) {
        // The text is exactly 16 characters long, the size looked for in the file below.
        h.insert("zzNote", Imf::StringAttribute("sixteen bytes!!!"));
    };
    const std::string whole = dir.path("note.exr");
    writeExr(whole, spec);
    std::vector<uint8_t> bytes = readBytes(whole);
    // In the file an attribute is its name, a zero, its type, a zero, a four-byte size and then
    // the value. The zeros are added as single characters, since a literal with a zero inside
    // would be taken only up to it.
    const std::string key = std::string("zzNote") + '\0' + "string" + '\0';
    const auto at = std::search(bytes.begin(), bytes.end(), key.begin(), key.end());
    ASSERT_NE(at, bytes.end());
    const size_t sizeAt = size_t(at - bytes.begin()) + key.size();
    // The size is stored low byte first, so 16 stands in its first byte. This proves the position
    // before the loop overwrites it.
    ASSERT_EQ(bytes[sizeAt], 16);
    RecordingSink honest;
    // The unchanged bytes, written by the same helper, have to load; the refusals below then come
    // from the size field alone.
    ASSERT_TRUE(LoadEXRFile(dir.write("honest.exr", bytes).c_str(), &honest, nullptr).isSuccess());

    // The file's own length is already too much, as the value does not start at byte 0. The second
    // claim still fits a signed 32-bit integer, while 0x80000000 turns negative when read as one.
    for (uint32_t claimed : {uint32_t(bytes.size()), 1800000000u, 0x80000000u}) {
        for (int i = 0; i < 4; ++i) {
            // Low byte first: 0x80000000 is written as 0, 0, 0, 0x80.
            bytes[sizeAt + size_t(i)] = uint8_t(claimed >> (8 * i));
        }
        const std::string path = dir.write("claims.exr", bytes);
        RecordingSink sink;
        const ErrorCode file = LoadEXRFile(path.c_str(), &sink, nullptr);
        EXPECT_EQ(file.getCode(), 2) << claimed;
        // The message names the attribute and its type, which tells this refusal from a read that
        // merely ran into the end of the file.
        EXPECT_NE(std::string(file.getText()).find("\"zzNote\" of type \"string\" declares"),
                  std::string::npos)
            << file.getText();
        EXPECT_EQ(sink.setSizeCalls, 0);
        IMGINFO info;
        EXPECT_EQ(LoadEXRHeader(path.c_str(), &info).getCode(), 2) << claimed;
    }
}

TEST(EXRInputStream, ReadTellAndSeekGoThroughTheCoreStreams) {
    TempDir dir;
    // Each byte equals its position, so a value read back shows where it came from.
    const std::string path = dir.write("ten.bin", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
    // 0 reads the file stream directly, 4 is less than the file so that reads go past one buffer,
    // and 4096 holds all ten bytes at once.
    for (int bufferSize : {0, 4, 4096}) {
        const std::string label = "buffer " + std::to_string(bufferSize);
        EXRInputStream stream(path.c_str(), bufferSize);
        EXPECT_EQ(std::string(stream.fileName()), path);
        EXPECT_FALSE(stream.isMemoryMapped());
        char bytes[10] = {};
        EXPECT_TRUE(stream.read(bytes, 3)) << label;
        EXPECT_EQ(bytes[2], 2) << label;
        EXPECT_EQ(stream.tellg(), 3u) << label;
        stream.seekg(8);
        EXPECT_EQ(stream.tellg(), 8u) << label;
        // Reaching the end is no failure, but read answers false.
        EXPECT_FALSE(stream.read(bytes, 2)) << label;
        EXPECT_EQ(bytes[1], 9) << label;
        // Going back after the end was reached must work. Only bytes 5 to 9 remain from here, so a
        // request for 6 gets 5 and throws.
        stream.seekg(5);
        try {
            stream.read(bytes, 6);
            ADD_FAILURE() << label << ": a short read must throw";
        } catch (const Iex::IoExc& e) {
            EXPECT_EQ(startsWith(e.what(), "EXR file read failed ("), "EXR file read failed (")
                << e.what();
            EXPECT_NE(std::string(e.what()).find("Expected 6 bytes, got 5"), std::string::npos)
                << e.what();
        }
        try {
            // The cast wraps to 2^64 - 5, which the stream must refuse as a position before the
            // start.
            stream.seekg(uint64_t(-5));
            ADD_FAILURE() << label << ": a seek before the start must throw";
        } catch (const Iex::IoExc& e) {
            EXPECT_EQ(startsWith(e.what(), "Seek input  EXR file failed ("),
                      "Seek input  EXR file failed (")
                << e.what();
        }
    }
}

TEST(EXRImageHash, SourcesInOrder) {
    // As long as a SHA-1 in hex, so with the final zero it fills the smallest accepted buffer of
    // 41 bytes.
    const std::string sha(40, 'C');
    using Attrs = std::function<void(Imf::Header&)>;
    auto str = [](const char* n, std::string v) {
        return [=](Imf::Header& h) { h.insert(n, Imf::StringAttribute(v)); };
    };
    struct Case {
        const char* name;
        Attrs attributes;
        int size;
        int result;
        std::string text;
    };
    const Case cases[] = {
        {"oiio:SHA-1", str("oiio:SHA-1", sha), 41, 1, sha},
        {"40 bytes are too few", str("oiio:SHA-1", sha), 40, 0, "untouched"},
        {"oiio:SHA-1 cut to the buffer", str("oiio:SHA-1", sha + "DDDD"), 41, 1, sha},
        {"comments without SHA-1= beat oiio:SHA-1",
         [&](Imf::Header& h) {
             // The comments hold nothing to extract, and the answer must be 0 although the next
             // attribute would have served.
             str("comments", "made by hand")(h);
             str("oiio:SHA-1", sha)(h);
         },
         64, 0, "untouched"},
        {"the last SHA-1= of the comments, 40 characters",
         [&](Imf::Header& h) {
             // The earlier SHA-1= must be passed over. The buffer of 64 has room for the five E as
             // well, so the cut at 40 characters comes from the extraction and not from the
             // buffer.
             str("comments", "SHA-1=0000 then SHA-1=" + sha + "EEEEE")(h);
             str("oiio:SHA-1", "other")(h);
         },
         64, 1, sha},
        {"no attribute", nullptr, 64, 0, "untouched"},
        {"a listed attribute needs the variable", str("b", "bee"), 64, 0, "untouched"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        // Cases that expect a text can always run, since the list is consulted only after
        // "comments" and "oiio:SHA-1".
        if (!exrHashAttributes().isEmpty() && c.result == 0) {
            continue; // the run with KOVA_EXR_HASH_ATTRIBUTES may find listed names
        }
        ExrSpec spec = channels({{"Y"}});
        spec.attributes = c.attributes;
        const std::string path = dir.path("hash.exr");
        writeExr(path, spec);
        char out[80];
        // A known text in the buffer shows that a call answering 0 has written nothing.
        std::strcpy(out, "untouched");
        EXPECT_EQ(getEXRImageHash(path.c_str(), out, c.size), c.result) << c.name;
        EXPECT_EQ(std::string(out), c.text) << c.name;
    }
    char out[64] = "untouched";
    EXPECT_EQ(getEXRImageHash(dir.path("missing.exr").c_str(), out, 64), 0);
    EXPECT_EQ(getEXRImageHash(nullptr, out, 64), 0);
    // The null check comes before the file is opened, so this answer does not depend on what
    // hash.exr holds.
    EXPECT_EQ(getEXRImageHash(dir.path("hash.exr").c_str(), nullptr, 64), 0);
    EXPECT_STREQ(out, "untouched");
}

TEST(EXRImageHash, ListedAttributesOfStringType) {
    // ctest runs this test with KOVA_EXR_HASH_ATTRIBUTES=a;b.
    const Table<CharString>& names = exrHashAttributes();
    // Both names and their order matter, because the cases below depend on a being tried before b.
    if (names.count() != 2 || !(names[0] == "a") || !(names[1] == "b")) {
        GTEST_SKIP() << "needs KOVA_EXR_HASH_ATTRIBUTES=a;b";
    }
    struct Case {
        const char* name;
        std::function<void(Imf::Header&)> attributes;
        int result;
        const char* text;
    };
    const Case cases[] = {
        {"a float a is passed over for the string b",
         [](Imf::Header& h) {
             // The typed lookup finds no string under a, and the search must go on to b instead of
             // stopping at the first name present.
             h.insert("a", Imf::FloatAttribute(1.5f));
             h.insert("b", Imf::StringAttribute("bee"));
         },
         1, "bee"},
        {"a before b",
         [](Imf::Header& h) {
             // b goes in first, to show that the list decides and not the order of insertion.
             h.insert("b", Imf::StringAttribute("bee"));
             h.insert("a", Imf::StringAttribute("ay"));
         },
         1, "ay"},
        {"oiio:SHA-1 before the list",
         [](Imf::Header& h) {
             h.insert("a", Imf::StringAttribute("ay"));
             h.insert("oiio:SHA-1", Imf::StringAttribute("sha"));
         },
         1, "sha"},
        {"only a float", [](Imf::Header& h) { h.insert("a", Imf::FloatAttribute(1.5f)); }, 0,
         "untouched"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        ExrSpec spec = channels({{"Y"}});
        spec.attributes = c.attributes;
        const std::string path = dir.path("hash.exr");
        writeExr(path, spec);
        char out[64] = "untouched";
        EXPECT_EQ(getEXRImageHash(path.c_str(), out, 64), c.result) << c.name;
        EXPECT_STREQ(out, c.text) << c.name;
    }
}

namespace {

// A sink keeping RGBA float rows in its own storage, lent to the loader in a chosen layout.
class LayoutSink : public ImgBuffer {
public:
    // kNone lends nothing and so forces the band path. kPacked puts rows end to end, kPadded
    // leaves a gap after each, and kReversed stores the last row first.
    enum Layout { kNone, kPacked, kPadded, kReversed };
    explicit LayoutSink(Layout layout) : m_layout(layout) {}
    void setSize(int w, int h) override {
        width = w;
        height = h;
    }
    int allocMem() override {
        // The gap is 12 floats, or three pixels: a row of 5 pixels takes 20 + 12 = 32 floats.
        m_rowFloats = size_t(width) * 4 + (m_layout == kPadded ? 12 : 0);
        // Neither 0 nor 1, so a component that was not written cannot pass for a fill value.
        m_storage.assign(m_rowFloats * size_t(height), -7.0f);
        return 1;
    }
    void freeMem() override { m_storage.clear(); }
    void setPixel(unsigned, unsigned, uint32_t) override { ++pixelCalls; }
    void setPixelFloat(unsigned x, unsigned y, const float* rgba) override {
        // The count tells the tests which path was taken: it stays 0 when the loader writes
        // straight into lent storage.
        ++floatCalls;
        std::copy(rgba, rgba + 4, at(x, y));
    }
    float* rowFloatStorage(unsigned x0, unsigned y, unsigned count) override {
        // Null tells the loader that nothing is lent here, either by layout or because the run
        // reaches past the row or below the last one.
        if (m_layout == kNone || x0 + count > unsigned(width) || y >= unsigned(height)) {
            return nullptr;
        }
        return at(x0, y);
    }
    // Gives the rows from top to bottom without gaps, whatever the layout, so two sinks can be
    // compared with ==.
    std::vector<float> pixels() const {
        std::vector<float> out;
        for (int y = 0; y < height; ++y) {
            const float* row = &m_storage[storedRow(unsigned(y)) * m_rowFloats];
            out.insert(out.end(), row, row + size_t(width) * 4);
        }
        return out;
    }

    int width = 0, height = 0;
    int floatCalls = 0, pixelCalls = 0;

private:
    size_t storedRow(unsigned y) const {
        // With 5 rows, row 0 is stored at place 4 and row 4 at place 0.
        return m_layout == kReversed ? size_t(height) - 1 - y : y;
    }
    float* at(unsigned x, unsigned y) { return &m_storage[storedRow(y) * m_rowFloats + x * 4]; }

    Layout m_layout;
    size_t m_rowFloats = 0;
    std::vector<float> m_storage;
};

} // namespace

// Reads each file by bands into a sink that lends nothing, then again with storage lent. Equal
// pixels show that both paths agree, and floatCalls shows which one ran.
TEST(EXRDirectRead, LentStorageGetsTheBandPathsPixels) {
    using Imf::FLOAT;
    using Imf::HALF;
    struct File {
        const char* name;
        ExrSpec spec;
        bool direct; // whether the pixels may go straight into lent storage
    };
    // Takes the spec by value, so the shared half and float specs stay unchanged for the next
    // entry.
    auto with = [](ExrSpec s, int w, int h, int x0, int y0, bool tiled) {
        s.width = w;
        s.height = h;
        s.x0 = x0;
        s.y0 = y0;
        s.tiled = tiled;
        // Tiles of 3 x 2 split the 8 x 5 image into columns of 3, 3 and 2 and rows of 2, 2 and 1,
        // leaving partial tiles on both edges.
        s.tileWidth = 3;
        s.tileHeight = 2;
        s.displayMaxX = 63; // holds every window of the table
        s.displayMaxY = 63;
        return s;
    };
    const ExrSpec rgbaHalf = channels({{"A", HALF}, {"B", HALF}, {"G", HALF}, {"R", HALF}});
    const ExrSpec rgbaFloat = channels({{"A", FLOAT}, {"B", FLOAT}, {"G", FLOAT}, {"R", FLOAT}});
    // The grey files are expected to go through bands even with storage lent, because value and
    // alpha are read as a pair and then spread over four floats.
    const File files[] = {
        {"RGBA half", with(rgbaHalf, 9, 7, 0, 0, false), true},
        {"RGBA float", with(rgbaFloat, 9, 7, 0, 0, false), true},
        {"RGB, no alpha", with(channels({{"B"}, {"G"}, {"R", HALF}}), 5, 4, 0, 0, false), true},
        {"R and G only", with(channels({{"G", HALF}, {"R"}}), 5, 4, 0, 0, false), true},
        {"window at (3, -2)", with(rgbaFloat, 5, 7, 3, -2, false), true},
        {"window at (-40, 17)", with(rgbaHalf, 6, 3, -40, 17, false), true},
        {"one row", with(rgbaFloat, 11, 1, 2, 2, false), true},
        {"tiled, partial tiles", with(rgbaHalf, 8, 5, 1, 1, true), true},
        {"Y", with(channels({{"Y", HALF}}), 6, 5, 0, 0, false), false},
        {"YA, window offset", with(channels({{"A"}, {"Y"}}), 6, 5, -3, 4, false), false},
    };
    struct Sink {
        const char* name;
        LayoutSink::Layout layout;
        bool lends; // whether a direct read may use the layout
    };
    // Padded rows lie a constant distance apart, which a row distance in bytes can express.
    // Reversed rows would need a negative one, so the loader has to notice them and use bands.
    const Sink sinks[] = {
        {"packed rows", LayoutSink::kPacked, true},
        {"padded rows", LayoutSink::kPadded, true},
        {"rows in reverse order", LayoutSink::kReversed, false},
    };
    TempDir dir;
    for (const File& f : files) {
        const std::string path = dir.path("direct.exr");
        writeExr(path, f.spec);
        // The band path, a few rows a band, as the reference.
        LayoutSink reference(LayoutSink::kNone);
        {
            EXRInputFile file(path.c_str(), 0);
            // 512 bytes hold three rows of 9 pixels (144 bytes each), so the 7-row images of that
            // width arrive in bands of 3, 3 and 1.
            ASSERT_TRUE(readEXRPixels(file, reference, nullptr, 2 * 16 * 16).isSuccess()) << f.name;
        }
        ASSERT_EQ(reference.floatCalls, f.spec.width * f.spec.height) << f.name;
        for (const Sink& s : sinks) {
            const std::string label = std::string(f.name) + ", " + s.name;
            LayoutSink sink(s.layout);
            // Two threads here against none for the reference, so the pixels must not depend on
            // the thread count either.
            EXRInputFile file(path.c_str(), 2);
            ASSERT_TRUE(readEXRPixels(file, sink, nullptr).isSuccess()) << label;
            EXPECT_EQ(sink.pixels(), reference.pixels()) << label;
            // A single row reversed is the same row.
            const bool direct = f.direct && (s.lends || f.spec.height == 1);
            // Pixel calls are expected for the whole image or not at all: a loader that began
            // directly and finished in bands would fail.
            EXPECT_EQ(sink.floatCalls, direct ? 0 : f.spec.width * f.spec.height) << label;
        }
    }
    // The tiled mip-mapped fixture: its first level, through FloatImageBuffer's own storage.
    const std::string mip = fixturePath("mip_rgb8.exr");
    LayoutSink reference(LayoutSink::kNone);
    FloatImageBuffer lent;
    {
        EXRInputFile file(mip.c_str(), 0);
        ASSERT_TRUE(readEXRPixels(file, reference, nullptr).isSuccess());
    }
    EXRInputFile file(mip.c_str(), 0);
    ASSERT_TRUE(readEXRPixels(file, lent, nullptr).isSuccess());
    // The sizes are settled first, because the range below is built from the size of lent.
    ASSERT_EQ(lent.width(), reference.width);
    ASSERT_EQ(lent.height(), reference.height);
    // The size_t cast comes first so that the whole product, four floats a pixel, is computed in
    // that width.
    const std::vector<float> got(lent.pixels(),
                                 lent.pixels() + size_t(lent.width()) * lent.height() * 4);
    EXPECT_EQ(got, reference.pixels());
}
