// File-backed buffers of each pixel type a tiled file gives, on fixtures written through
// libtiff and OpenEXR: the factory's class and level chain, level-0 lookups against an
// in-memory buffer that loaded the same file, every level's lookups where the file holds the
// in-memory buffer's own levels, and every level's texels against the file as the outside
// library reads it.
#include "platform/kova/texcache/testing.h"
#include "platform/kova/texcache/tile_cache.h"
#include "texture/buffers/bitmap_buffer_factory.h"
#include "texture/buffers/mip_map_buffer.h"
#include "texture/buffers/testing/texture_files.h"

#include <Imath/half.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace KUtils {
namespace {

using texcacheTesting::RecordingRenderLog;
using texture_testing::LevelSamples;
using texture_testing::Samples;

// Writes small tiled TIFF and OpenEXR files, opens them through the buffer factory and checks the
// tiled buffer against two independent sources: an in-memory buffer that loaded the same file, and
// the samples an outside library reads back. Generated integer or float codes make up level 0, and
// fixtureLevels adds the deeper levels. checkFixture is the full comparison for one pixel type,
// while checkTruncated cuts the same kind of file at several lengths and checks that loading and
// lookups still end in an orderly way. Two tables pair each fixture with the template instance
// that checks it.
enum class Container { Tiff, Exr };

// Describes one file to write and what the factory should make of it. The samples vectors hold
// codes in the file's own units, not normalised colours. levelsFromMemory needs four channels,
// because the conversion in fixtureLevels steps four codes per texel.
struct FixtureType {
    const char* name;
    Container container;
    Samples samples;
    int channels;
    const char* className;
    // The deeper levels are the in-memory buffer's own, so every level's lookups agree.
    bool levelsFromMemory;
    // OpenEXR only: the data window's origin and the display window's margin around it.
    int dataX = 0, dataY = 0, margin = 0;
};

// 40 x 24 with 16-texel tiles gives 3 x 2 tiles at level 0, the last column and row only half
// filled. The uneven sides also make the deeper levels round up.
constexpr int kWidth = 40, kHeight = 24, kTile = 16;

// A sample code of the fixture's type at (x, y, channel) of a level.
double sampleAt(Samples type, int x, int y, int k, int level) {
    // Each coordinate has its own weight, so swapped axes, channels or levels show up as wrong
    // values. For x = 3, y = 2, k = 1, level = 1 the sum is 111 + 22 + 61 + 29 + 78 = 301, which
    // gives 45 as UInt8 and -83 as Int8.
    const int h = x * 37 + y * 11 + k * 61 + level * 29 + (x * y) % 7 * 13;
    switch (type) {
    case Samples::UInt8:
        return double(h & 255);
    case Samples::Int8:
        return double((h & 255) - 128); // -128 included: it reads as -127
    // The factor spreads small sums over the 16-bit range, so the low byte matters as well as the
    // high one.
    case Samples::UInt16:
        return double((h * 1543 + (x ^ y) * 17) & 65535);
    case Samples::Float32:
        // Values run from -0.5 to about 2.59, so negative colours and colours above 1 are covered
        // too.
        return double(float(h % 301) / 97.0f - 0.5f);
    case Samples::Half:
        // Rounding to half here makes the code exactly representable in the file, so writing it
        // loses nothing.
        return double(float(half(float(h % 301) / 97.0f - 0.5f)));
    }
    return 0.0;
}

LevelSamples generatedLevel(const FixtureType& f, int width, int height, int level) {
    LevelSamples l{width, height, {}};
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            for (int k = 0; k < f.channels; ++k) {
                // Samples are stored row by row with channels interleaved; readers index them as
                // (y * width + x) * channels + k.
                l.samples.push_back(sampleAt(f.samples, x, y, k, level));
            }
        }
    }
    return l;
}

// The colour the file's loaders hand to the pixel type's encoder for one texel's codes.
void normalised(Samples type, int channels, const double* codes, float* rgba) {
    // Channels the file does not have keep these defaults, black and opaque.
    float v[4] = {0, 0, 0, 1};
    for (int k = 0; k < channels; ++k) {
        const double c = codes[k];
        switch (type) {
        case Samples::UInt8:
            // The results are compared exactly later, so the type and order of this arithmetic
            // matter: the code becomes a float first and is then divided.
            v[k] = float(c) / 255.0f;
            break;
        case Samples::UInt16:
            v[k] = float(c) / 65535.0f;
            break;
        case Samples::Int8:
            // -128 is raised to -127 before the division, so both give -1 and the range stays
            // symmetric.
            v[k] = float(c < -127 ? -127 : c) / 127.0f;
            break;
        case Samples::Float32:
        case Samples::Half:
            v[k] = float(c);
            break;
        }
    }
    // A single channel is a grey value: code 51 of an 8-bit file becomes 0.2, 0.2, 0.2 with alpha
    // 1.
    if (channels == 1) {
        v[1] = v[2] = v[0];
        v[3] = 1.0f;
    }
    std::memcpy(rgba, v, sizeof v);
}

// The in-memory buffer's stored texels of the types whose levels the fixtures take from it,
// as the file's codes, and back.
template <class T>
void storedToCodes(const T& t, double* codes) {
    if constexpr (std::is_same_v<T, RGB32Bmp>) {
        // This type stores blue first, so red and blue trade places between the file's RGBA order
        // and c.
        codes[0] = t.c[2];
        codes[1] = t.c[1];
        codes[2] = t.c[0];
        codes[3] = t.c[3];
    } else if constexpr (std::is_same_v<T, HalfBmp>) {
        for (int k = 0; k < 4; ++k) {
            half h;
            // The stored channel is the raw bit pattern of a half, so it is reinterpreted and not
            // converted as a number.
            h.setBits(t.c[k]);
            codes[k] = double(float(h));
        }
    } else if constexpr (std::is_same_v<T, AColorBmp>) {
        for (int k = 0; k < 4; ++k) {
            codes[k] = t.c[k];
        }
    }
}

// The inverse of storedToCodes for the same three types; for another T the body is empty and t
// stays as it was. The casts lose nothing on generated codes, since those already fit the stored
// type.
template <class T>
void codesToStored(const double* codes, T& t) {
    if constexpr (std::is_same_v<T, RGB32Bmp>) {
        t.c[2] = uint8_t(codes[0]);
        t.c[1] = uint8_t(codes[1]);
        t.c[0] = uint8_t(codes[2]);
        t.c[3] = uint8_t(codes[3]);
    } else if constexpr (std::is_same_v<T, HalfBmp>) {
        for (int k = 0; k < 4; ++k) {
            t.c[k] = half(float(codes[k])).bits();
        }
    } else if constexpr (std::is_same_v<T, AColorBmp>) {
        for (int k = 0; k < 4; ++k) {
            t.c[k] = float(codes[k]);
        }
    }
}

// The whole level chain of the fixture: level 0 generated; the deeper levels generated, or the
// levels an in-memory buffer builds from level 0.
template <class T>
std::vector<LevelSamples> fixtureLevels(const FixtureType& f) {
    // Level 0 is generated in both cases; only the source of the deeper levels differs.
    std::vector<LevelSamples> levels{generatedLevel(f, kWidth, kHeight, 0)};
    if constexpr (std::is_same_v<T, RGB32Bmp> || std::is_same_v<T, HalfBmp> ||
                  std::is_same_v<T, AColorBmp>) {
        // Taking the in-memory buffer's own levels puts the same texels in the file as that buffer
        // builds for itself, which lets checkFixture compare lookups at deeper levels exactly. For
        // pixel types outside the condition above, the flag has no effect.
        if (f.levelsFromMemory) {
            MipMapBmpBuf<T> memory(nullptr, nullptr);
            memory.setSize(kWidth, kHeight);
            for (int y = 0; y < kHeight; ++y) {
                for (int x = 0; x < kWidth; ++x) {
                    codesToStored(&levels[0].samples[size_t((y * kWidth + x) * 4)],
                                  *memory.level0Image->texelPtr(unsigned(x), unsigned(y)));
                }
            }
            memory.buildMipmaps(1);
            // The loop below reads levelImages directly, so the chain is requested down to its
            // last level first.
            memory.ensureLevel(memory.getNumLevels() - 1);
            for (int l = 1; l < memory.getNumLevels(); ++l) {
                const int w = memory.getLevelWidths()[l], h = memory.getLevelHeights()[l];
                LevelSamples s{w, h, std::vector<double>(size_t(w * h * 4))};
                for (int y = 0; y < h; ++y) {
                    for (int x = 0; x < w; ++x) {
                        storedToCodes(*memory.levelImages[l]->texelPtr(unsigned(x), unsigned(y)),
                                      &s.samples[size_t((y * w + x) * 4)]);
                    }
                }
                levels.push_back(std::move(s));
            }
            return levels;
        }
    }
    // Sides round up when halved: 40 x 24, 20 x 12, 10 x 6, 5 x 3, 3 x 2, 2 x 1, 1 x 1, seven
    // levels in all. A side that has reached 1 stays there until the other one does too.
    for (int w = kWidth, h = kHeight, l = 1; w > 1 || h > 1; ++l) {
        w = (w + 1) / 2;
        h = (h + 1) / 2;
        levels.push_back(generatedLevel(f, w, h, l));
    }
    return levels;
}

// Reads the level without the buffers under test, so an error in their loaders cannot hide in the
// expected values.
LevelSamples readFileLevel(const FixtureType& f, const std::string& path, int level) {
    return f.container == Container::Tiff
               ? texture_testing::readTiledTiffLevel(path, level)
               : texture_testing::readTiledExrLevel(path, f.channels, level);
}

void expectSameColour(const TexColor& a, const TexColor& b, const std::string& where) {
    // ASSERT_EQ leaves only this helper at the first differing channel; the caller's loops carry
    // on, so one run can report many places.
    for (int k = 0; k < 4; ++k) {
        ASSERT_EQ(a[k], b[k]) << where << " channel " << k;
    }
}

// The values cover both ends, points just short of a texel border (0.4999 * 40 = 19.996) and one
// beyond 1, where the wrap modes matter.
const float kCoords[] = {0.0f, 0.013f, 0.2f, 0.4999f, 0.61f, 0.977f, 0.9999f, 1.0f, 1.37f};
const int kWraps[] = {kWrapNone, kWrapBoth, kWrapU, kWrapV};

// Writes the fixture, opens it both ways and then compares header data, lookups and single texels
// in that order. A failed ASSERT in this body ends this fixture only, and the test's loop goes on
// to the next one. T must be the pixel type the factory picks for the file, or the cast below
// gives null.
template <class T>
void checkFixture(const FixtureType& f) {
    SCOPED_TRACE(f.name);
    // Declared first and so destroyed last, the folder outlives the cache and the buffers that use
    // its path.
    texture_testing::TempFolder folder;
    const std::string path =
        folder.file(f.container == Container::Tiff ? "fixture.tif" : "fixture.exr");
    const std::vector<LevelSamples> levels = fixtureLevels<T>(f);
    ASSERT_TRUE(
        f.container == Container::Tiff
            ? texture_testing::writeTiledTiffLevels(path, f.samples, f.channels, kTile, levels)
            : texture_testing::writeTiledExrLevels(path, f.samples, f.channels, kTile, levels,
                                                   f.dataX, f.dataY, f.margin));

    RecordingRenderLog log;
    // A budget of 2^30 bytes is far more than a 40 x 24 chain needs, so this test is about values
    // and not eviction.
    TileCache cache(uint64_t(1) << 30, &log);
    BitmapBufferParams params;
    params.tileCache = &cache;
    std::unique_ptr<MipMapBmpFloatBuf> made(createBitmapBuffer(path.c_str(), params));
    char name[64] = {};
    ASSERT_STREQ(made->getClassName(name, int(sizeof name)), f.className);
    // The cast confirms that the factory chose a tiled buffer of pixel type T.
    auto* tiled = dynamic_cast<MipMapBuffer<T, 1>*>(made.get());
    ASSERT_NE(tiled, nullptr);
    ASSERT_EQ(tiled->load(path.c_str(), nullptr, nullptr, nullptr, 1).getCode(), 0);
    tiled->buildMipmaps(1);
    // The TIFF header lists no more directories than halvings of the larger side, plus one:
    // the 1 x 1 level of a chain rounded up from 40 is left out.
    int fileLevels = int(levels.size());
    if (f.container == Container::Tiff) {
        // For the larger side 40, log2 is about 5.32, so the TIFF gives 6 levels while the chain
        // has 7.
        fileLevels = std::min(fileLevels, int(std::log2(std::max(kWidth, kHeight))) + 1);
    }
    ASSERT_EQ(tiled->getNumLevels(), fileLevels);
    for (size_t l = 0; l < size_t(fileLevels); ++l) {
        EXPECT_EQ(tiled->getLevelWidths()[l], levels[l].width) << l;
        EXPECT_EQ(tiled->getLevelHeights()[l], levels[l].height) << l;
    }

    // The reference loads the same path but has no tile cache, and it builds its deeper levels
    // itself from level 0.
    MipMapBmpBuf<T> memory(nullptr, nullptr);
    ASSERT_EQ(memory.load(path.c_str(), nullptr, nullptr, nullptr, 1).getCode(), 0);
    memory.buildMipmaps(1);
    ASSERT_EQ(memory.getWidth(), kWidth);
    ASSERT_EQ(memory.getHeight(), kHeight);

    // The window rule: the file's windows with useDataWindow, the same as in memory.
    const auto fields = [](const TextureWindow& w) {
        return std::vector<int>{w.displayX, w.displayY,  w.displayWidth, w.displayHeight, w.dataX,
                                w.dataY,    w.dataWidth, w.dataHeight,   w.useWindows};
    };
    std::vector<int> want{0, 0, kWidth, kHeight, 0, 0, kWidth, kHeight, 0};
    if (f.dataX || f.dataY || f.margin) {
        // With dataX 3, dataY 2 and margin 5 the display window is 48 x 31 at the origin, and the
        // data window is 40 x 24 at (3, 2).
        want = {0, 0, kWidth + f.dataX + f.margin, kHeight + f.dataY + f.margin};
        want.insert(want.end(), {f.dataX, f.dataY, kWidth, kHeight, 1});
    }
    EXPECT_EQ(fields(tiled->window), want);
    EXPECT_EQ(fields(memory.window), want);

    // Level 0: nearest and the three interpolations.
    for (int interpolation : {kInterpBilinear, kInterpBicubic, kInterpQuadratic}) {
        // Both buffers must be switched together, or the comparison would mix two kinds of filter.
        tiled->setInterpolation(interpolation);
        memory.setInterpolation(interpolation);
        for (float v : kCoords) {
            for (float u : kCoords) {
                for (int wrap : kWraps) {
                    const std::string where = "u " + std::to_string(u) + " v " + std::to_string(v) +
                                              " wrap " + std::to_string(wrap) + " interpolation " +
                                              std::to_string(interpolation);
                    expectSameColour(tiled->lookupAtLevel({u, v}, 0, wrap),
                                     memory.lookupAtLevel({u, v}, 0, wrap), where);
                    // Nearest lookups are compared in one of the three passes, which already
                    // covers 9 * 9 coordinates with 4 wrap modes.
                    if (interpolation == kInterpBilinear) {
                        expectSameColour(tiled->lookupNearest({u, v}, wrap),
                                         memory.lookupNearest({u, v}, wrap), "nearest " + where);
                    }
                }
            }
        }
    }

    // Every level, trilinear and elliptical, where the file holds the in-memory levels.
    if (f.levelsFromMemory) {
        ASSERT_EQ(memory.getNumLevels(), int(levels.size()));
        // Where the file lacks the last level, trilinear lookups that blend a level with the
        // next one, and elliptical ones whose level choice looks one level further, differ.
        const int fewer = tiled->getNumLevels() < int(levels.size()) ? 1 : 0;
        // A TIFF with 6 of 7 levels gives fewer = 1 and both = 5, so level and trilinear lookups
        // cover levels 0 to 4 and elliptical ones 0 to 3. An OpenEXR file has all 7 and nothing is
        // held back.
        const int both = tiled->getNumLevels() - fewer;
        tiled->setInterpolation(kInterpBilinear);
        memory.setInterpolation(kInterpBilinear);
        tiled->setFilterKind(kFilterEWA);
        memory.setFilterKind(kFilterEWA);
        for (int l = 0; l < both; ++l) {
            // A footprint of 2^l texels of level 0 lands on level l; half again lands between.
            const float side = std::ldexp(1.0f, l) / float(kWidth);
            for (float scale : {1.0f, 1.5f}) {
                const TexUV footprint{side * scale, side * scale * 0.8f};
                // The two axes are tilted and of unequal length, so the ellipse is not aligned
                // with the texel grid.
                const TexUV dx{side * scale, side * scale * 0.3f};
                const TexUV dy{-side * scale * 0.2f, side * scale * 0.7f};
                for (float v : kCoords) {
                    for (float u : kCoords) {
                        for (int wrap : kWraps) {
                            const std::string where =
                                "level " + std::to_string(l) + " u " + std::to_string(u) + " v " +
                                std::to_string(v) + " wrap " + std::to_string(wrap);
                            expectSameColour(tiled->lookupAtLevel({u, v}, l, wrap),
                                             memory.lookupAtLevel({u, v}, l, wrap), where);
                            expectSameColour(tiled->lookupTrilinear({u, v}, footprint, wrap),
                                             memory.lookupTrilinear({u, v}, footprint, wrap),
                                             "trilinear " + where);
                            if (l + fewer < both) {
                                expectSameColour(tiled->filteredLookup({u, v}, dx, dy, wrap),
                                                 memory.filteredLookup({u, v}, dx, dy, wrap),
                                                 "EWA " + where);
                            }
                        }
                    }
                }
            }
        }
    }

    // Every level's texels: the file as the outside library reads it, through the encoder.
    TexelConverter decode;
    decode.bindFor<T>(nullptr);
    for (int l = 0; l < tiled->getNumLevels(); ++l) {
        // The file is read again, not compared with the samples in memory, so the expected texels
        // come from what was really written.
        const LevelSamples file = readFileLevel(f, path, l);
        ASSERT_EQ(file.width, tiled->getLevelWidths()[l]) << l;
        ASSERT_EQ(file.height, tiled->getLevelHeights()[l]) << l;
        for (int y = 0; y < file.height; ++y) {
            for (int x = 0; x < file.width; ++x) {
                float rgba[4];
                normalised(f.samples, f.channels,
                           &file.samples[size_t((y * file.width + x) * f.channels)], rgba);
                // The expected colour passes through T and back, so it carries the same rounding
                // as a stored texel; comparing with the unrounded rgba would fail for narrow
                // types.
                T stored{};
                setColor(stored, rgba);
                TexColor want;
                decode.convert(want.rgba, stored);
                expectSameColour(tiled->getLevelTexel(x, y, l), want,
                                 "level " + std::to_string(l) + " texel " + std::to_string(x) +
                                     " " + std::to_string(y));
            }
        }
    }
    // A whole file must load without a single log call, and each pin taken by the lookups must
    // have been given back.
    EXPECT_TRUE(log.calls().empty());
    EXPECT_EQ(cache.counters().pinsHeld, 0);
    EXPECT_EQ(cache.bracketFaults(), 0);
    // The buffer is destroyed ahead of the cache so that the count of registered entries can be
    // checked at zero.
    made.reset();
    EXPECT_EQ(cache.counters().registered, 0);
}

// The pixel type is a template argument, so a table row carries the matching instance as a
// function pointer. The row's author must keep samples, channels and that instance in agreement.
struct FixtureCase {
    FixtureType type;
    void (*check)(const FixtureType&);
};

TEST(FileBackedTypes, FixturesOfEachPixelType) {
    // Class names are compared character by character, so RBG32Bmp must stay as spelled here
    // although the template type is RGB32Bmp. Rows that stop early leave the window fields at 0;
    // only the last one sets them.
    const FixtureCase cases[] = {
        {{"8-bit RGBA TIFF", Container::Tiff, Samples::UInt8, 4, "MipMapTIFBuf<RBG32Bmp>", true},
         checkFixture<RGB32Bmp>},
        {{"16-bit RGBA TIFF", Container::Tiff, Samples::UInt16, 4, "MipMapTIFBuf<RGB64Bmp>", false},
         checkFixture<RGB64Bmp>},
        {{"signed 8-bit RGBA TIFF", Container::Tiff, Samples::Int8, 4,
          "MipMapTIFBuf<RBG32BmpSigned>", false},
         checkFixture<RGB32BmpSigned>},
        {{"float RGBA TIFF", Container::Tiff, Samples::Float32, 4, "MipMapTIFBuf<AColorBmp>", true},
         checkFixture<AColorBmp>},
        {{"one-channel 8-bit TIFF", Container::Tiff, Samples::UInt8, 1, "MipMapTIFBuf<MonoU8Bmp>",
          false},
         checkFixture<MonoU8Bmp>},
        {{"half RGBA OpenEXR", Container::Exr, Samples::Half, 4, "MipMapEXRBuf<HalfBmp>", true},
         checkFixture<HalfBmp>},
        {{"float RGBA OpenEXR", Container::Exr, Samples::Float32, 4, "MipMapEXRBuf<AColorBmp>",
          true},
         checkFixture<AColorBmp>},
        {{"one-channel float OpenEXR", Container::Exr, Samples::Float32, 1,
          "MipMapEXRBuf<MonoFPBmp>", false},
         checkFixture<MonoFPBmp>},
        {{"half RGBA OpenEXR, data window inside the display window", Container::Exr, Samples::Half,
          4, "MipMapEXRBuf<HalfBmp>", true, 3, 2, 5},
         checkFixture<HalfBmp>},
    };
    for (const FixtureCase& c : cases) {
        c.check(c.type);
    }
}

// Cut copies of a fixture: the header reads or fails with a code; a tile that cannot be read
// reads as zeros with one log line; every lookup and texel read ends with a colour.
template <class T>
void checkTruncated(const FixtureType& f) {
    // Unlike checkFixture, this accepts several outcomes for a cut file: a different kind of
    // buffer, a load error, or a loaded buffer with some tiles unreadable.
    SCOPED_TRACE(f.name);
    texture_testing::TempFolder folder;
    const char* ext = f.container == Container::Tiff ? ".tif" : ".exr";
    const std::string whole = folder.file("whole") + ext;
    ASSERT_TRUE(f.container == Container::Tiff
                    ? texture_testing::writeTiledTiffLevels(whole, f.samples, f.channels, kTile,
                                                            fixtureLevels<T>(f))
                    : texture_testing::writeTiledExrLevels(whole, f.samples, f.channels, kTile,
                                                           fixtureLevels<T>(f), f.dataX, f.dataY,
                                                           f.margin));
    std::FILE* in = std::fopen(whole.c_str(), "rb");
    ASSERT_NE(in, nullptr);
    // The buffer takes at most 1 MiB of the file and is then shrunk to the bytes really read,
    // since the cut lengths are fractions of that size.
    std::vector<char> bytes(1 << 20);
    bytes.resize(std::fread(bytes.data(), 1, bytes.size(), in));
    std::fclose(in);
    int loaded = 0;
    size_t logged = 0;
    // The lengths go from barely a file signature to one byte short of the whole, so cuts fall in
    // the header as well as in later data.
    for (size_t length : {size_t(8), size_t(300), bytes.size() / 3, bytes.size() / 2,
                          bytes.size() * 4 / 5, bytes.size() - 1}) {
        // Each round overwrites the same path; the previous round's buffer has gone out of scope
        // by then.
        const std::string cut = folder.file("cut") + ext;
        std::FILE* out = std::fopen(cut.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        std::fwrite(bytes.data(), 1, length, out);
        std::fclose(out);
        // A new log and cache for each length keep the counts below from mixing with those of an
        // earlier cut.
        RecordingRenderLog log;
        TileCache cache(uint64_t(1) << 30, &log);
        BitmapBufferParams params;
        params.tileCache = &cache;
        std::unique_ptr<MipMapBmpFloatBuf> buffer(createBitmapBuffer(cut.c_str(), params));
        auto* tiled = dynamic_cast<MipMapBuffer<T, 1>*>(buffer.get());
        if (!tiled) {
            continue; // the cut header no longer says tiled: an in-memory buffer, not ours here
        }
        if (tiled->load(cut.c_str(), nullptr, nullptr, nullptr, 1).getCode() != 0) {
            // A failed load must leave the buffer without levels, so a caller that loops over them
            // does nothing.
            EXPECT_EQ(tiled->getNumLevels(), 0) << length;
            continue;
        }
        ++loaded;
        tiled->buildMipmaps(1);
        tiled->setFilterKind(kFilterEWA);
        size_t tiles = 0;
        for (int l = 0; l < tiled->getNumLevels(); ++l) {
            for (int y = 0; y < tiled->getLevelHeights()[l]; ++y) {
                for (int x = 0; x < tiled->getLevelWidths()[l]; ++x) {
                    const TexColor t = tiled->getLevelTexel(x, y, l);
                    // Reading each texel of each level touches all tiles, including those lost in
                    // the cut.
                    EXPECT_FALSE(std::isnan(t[0]) && std::isnan(t[3]));
                }
            }
            // The sum over all levels is the upper limit for failed tiles used in the log check
            // below.
            tiles += size_t(tiled->levelImages[l]->numTiles);
        }
        for (int interpolation : {kInterpBilinear, kInterpBicubic, kInterpQuadratic}) {
            tiled->setInterpolation(interpolation);
            for (float u : {0.05f, 0.5f, 0.93f}) {
                EXPECT_NE(tiled->lookupAtLevel({u, 1 - u}, 0, kWrapBoth)[3], -1e18f);
                EXPECT_NE(tiled->lookupTrilinear({u, u}, {0.2f, 0.2f}, kWrapBoth)[3], -1e18f);
                // The colour is not examined; the call only has to return.
                tiled->filteredLookup({u, u}, {0.1f, 0.02f}, {0.0f, 0.1f}, kWrapBoth);
            }
        }
        const auto calls = log.calls();
        logged += calls.size();
        // A tile that cannot be read may leave two recorded calls. The later lookups touch the
        // same tiles again, so the limit would be passed if each new attempt were logged.
        EXPECT_LE(calls.size(), 2 * tiles) << length;
        // Calls are checked in pairs with the message first. Writing i + 1 < size also keeps an
        // empty log from wrapping round, as size() - 1 would.
        for (size_t i = 0; i + 1 < calls.size(); i += 2) {
            EXPECT_TRUE(calls[i].isMessage);
            EXPECT_NE(calls[i].text.find("Error loading texture tile"), std::string::npos);
        }
        EXPECT_EQ(cache.counters().pinsHeld, 0);
    }
    // The loop skips cuts that do not load, so this makes sure at least one length reached the
    // checks.
    EXPECT_GT(loaded, 0);
    // libtiff writes a level's directory after its tiles, so a cut TIFF loses whole levels;
    // a cut OpenEXR file keeps its tile offsets and loses tiles.
    if (f.container == Container::Exr) {
        EXPECT_GT(logged, 0u);
    }
}

TEST(FileBackedTypes, TruncatedFixtures) {
    // checkTruncated does not read className, so the string given here has no effect. With
    // levelsFromMemory false the deeper levels are generated, even for HalfBmp, because nothing is
    // compared with an in-memory buffer.
    const FixtureCase cases[] = {
        {{"16-bit RGBA TIFF", Container::Tiff, Samples::UInt16, 4, "", false},
         checkTruncated<RGB64Bmp>},
        {{"one-channel 8-bit TIFF", Container::Tiff, Samples::UInt8, 1, "", false},
         checkTruncated<MonoU8Bmp>},
        {{"half RGBA OpenEXR", Container::Exr, Samples::Half, 4, "", false},
         checkTruncated<HalfBmp>},
        {{"one-channel float OpenEXR", Container::Exr, Samples::Float32, 1, "", false},
         checkTruncated<MonoFPBmp>},
    };
    for (const FixtureCase& c : cases) {
        c.check(c.type);
    }
}

} // namespace
} // namespace KUtils
