/*
 * Builds small cache frames in memory and checks what callers get from them: channels decoded on
 * request, derived speed and colour, value ranges, descriptive text and grid bounds. Frames are
 * filled either with a compressed block, so that getChannel has to decode it, or with dense or
 * importer-held channels placed straight in the slots. The size is set first, because block
 * contents and channel data are made to fit it. Reference counts, build passes and grid deletions
 * are checked as well as values. Tests that change process-wide hooks put them back before they
 * end.
 */
#include "fluid/cache/frame_data.h"

#include "fluid/cache/testing/frame_builder.h"
#include "fluid/cache/vdb_access.h"
#include "fluid/util/testing/log_capture.h"
#include "platform/kova/valloc_testing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace cacheTesting;

namespace {

// Encodes the cell's coordinates in its value, so a wrong index shows up as a wrong number: cell
// (2, 1, 0) gives 12. Values are unique only while x and y stay below 10.
float field(int x, int y, int z) {
    return float(x + 10 * y + 100 * z);
}

// A 3 x 2 x 2 frame whose block holds smoke, the three velocities (speed 5 everywhere but at
// cell 0, where it is 13) and a packed colour channel.
void fillDemoFrame(TorvaneFrameData& f, int32_t version = INT_MAX) {
    setSize(f, 3, 2, 2);
    f.fileVersion = version;
    std::vector<float> vx(12, 3.0f), vy(12, 4.0f), vz(12, 0.0f);
    // The triples 3-4-5 and 5-12-13 have whole-number lengths, which lets the speed tests compare
    // floats exactly.
    vx[0] = 5.0f, vy[0] = 12.0f;
    std::vector<uint32_t> colour;
    for (uint32_t i = 0; i < 12; ++i) {
        // Red is at most 11 * 20 = 220, so each component stays within its byte. Cell 11 packs red
        // 220, green 244 and blue 11.
        colour.push_back((i * 20) << 16 | (255 - i) << 8 | i);
    }
    setBlock(f, {storedRecord(2, cells(f.gridSize, field)), storedRecord(4, vx),
                 storedRecord(5, vy), storedRecord(6, vz), packedColourRecord(colour)});
}

} // namespace

TEST(FrameData, ColourIsSplitOnceIntoTheThreeSlots) {
    TorvaneFrameData f;
    fillDemoFrame(f);
    EXPECT_EQ(f.hasChannel(7), 1);
    // The packed channel is an encoding of 7..9 and is not declared to callers under its own id.
    EXPECT_EQ(f.hasChannel(18), 0);
    ChannelSlot* r = f.getChannel(7);
    ASSERT_TRUE(r->present);
    // 8 and 9 were filled by the same split.
    EXPECT_TRUE(f.slots[8].present);
    EXPECT_TRUE(f.slots[9].present);
    // About 1 / 255. The expected values use the same float product, since a division by 255 could
    // round differently and fail the exact comparison.
    const float k = 0.003921569f;
    for (uint32_t i = 0; i < 12; ++i) {
        EXPECT_EQ(r->data->values[i], float(i * 20) * k) << i;
        EXPECT_EQ(f.slots[8].data->values[i], float(255 - i) * k) << i;
        EXPECT_EQ(f.slots[9].data->values[i], float(i) * k) << i;
    }
    // The file slot and the caller slot share one block.
    EXPECT_EQ(r->data, f.fileSlots[7].data);
    EXPECT_EQ(r->data->refs.load(), 2);
    EXPECT_FALSE(f.getChannel(18)->present);
    EXPECT_FALSE(f.fileSlots[18].present);
}

TEST(FrameData, SpeedIsBuiltOnceThenCopied) {
    TorvaneFrameData f;
    fillDemoFrame(f);
    EXPECT_EQ(f.hasChannel(3), 1);
    // The pass counter is shared by the whole process, so only its growth during this test is
    // meaningful.
    const int before = MTBuildScalarSpeedFromVelocity::passes.load();
    ChannelSlot* s = f.getChannel(3);
    ASSERT_TRUE(s->present);
    EXPECT_EQ(s->data->values[0], 13.0f);
    EXPECT_EQ(s->data->values[11], 5.0f);
    // Drops only the caller slot's reference. The next request must find the speed still held by
    // the frame, which the count of a single pass confirms.
    f.slots[3].reset();
    ASSERT_TRUE(f.getChannel(3)->present);
    EXPECT_EQ(MTBuildScalarSpeedFromVelocity::passes.load() - before, 1);
    float lo = 0, hi = 0;
    ASSERT_TRUE(f.channelDisplayInfo(3, lo, hi));
    EXPECT_EQ(lo, 5.0f);
    EXPECT_EQ(hi, 13.0f);
}

TEST(FrameData, RemapAndIdsOutsideTheSlots) {
    TorvaneFrameData f;
    fillDemoFrame(f);
    // Caller id 1 now reads file channel 2. Value 5 of the 3 x 2 x 2 grid is cell (2, 1, 0),
    // because x runs fastest: 2 + 3 * 1.
    f.channelRemap[1] = 2;
    ChannelSlot* s = f.getChannel(1);
    ASSERT_TRUE(s->present);
    EXPECT_EQ(s->data->values[5], field(2, 1, 0));
    EXPECT_EQ(f.hasChannel(1), 0); // the mask is asked by the caller's id
    // Id 0 is a valid index but holds no channel, and the other ids share its slot. The returned
    // pointer is therefore never null here, and callers must test `present`.
    for (int id : {0, -1, 32, 1000}) {
        ChannelSlot* empty = f.getChannel(id);
        EXPECT_EQ(empty, &f.slots[0]) << id;
        EXPECT_FALSE(empty->present) << id;
        EXPECT_EQ(f.channelData(id), nullptr) << id;
    }
}

TEST(FrameData, BlockRecordsThatLieAreRefused) {
    const std::vector<float> smoke(12, 1.0f);
    const std::vector<int32_t> good = blockWords({storedRecord(2, smoke)});
    // A header for channel 5 with length 0, placed before the good smoke record. The walk stops
    // there, so the smoke behind it is not found.
    std::vector<int32_t> zeroFirst = {5, 0};
    zeroFirst.insert(zeroFirst.end(), good.begin(), good.end());
    std::vector<int32_t> pastEnd = good;
    // Claims one payload word more than the block holds.
    pastEnd[1] += 1;
    // A well-formed record with one payload word; it is the id that rules it out.
    std::vector<int32_t> channel0 = {0, 1, 7};
    channel0.insert(channel0.end(), good.begin(), good.end());
    Bytes unknown = storedZone(smoke);
    unknown[0] = 0x04;
    Record shortColour = packedColourRecord(std::vector<uint32_t>(11, 7));
    Record lyingColour = packedColourRecord(std::vector<uint32_t>(12, 7));
    // Overwrites the low word of the int64 byte count, so the payload claims 1048576 bytes, far
    // more than the record carries.
    lyingColour.payload[0] = 1 << 20;
    struct Case {
        const char* name;
        std::vector<int32_t> words;
        int channel;
        bool present;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"a good record", good, 2, true, nullptr},
        {"a zero length ends the walk", zeroFirst, 2, false, nullptr},
        {"a length past the block", pastEnd, 2, false, "[ERROR] Invalid cache file!\n"},
        {"channel 0 is never loaded", channel0, 0, false, nullptr},
        {"a damaged stream", blockWords({streamRecord(2, unknown)}), 2, false,
         "[ERROR] Invalid cache file!\n"},
        {"packed colour of too few cells", blockWords({shortColour}), 7, false,
         "[ERROR] Invalid cache file!\n"},
        {"packed colour whose count lies", blockWords({lyingColour}), 7, false,
         "[ERROR] Invalid cache file!\n"},
        {"one word", {2}, 2, false, nullptr},
    };
    for (const Case& c : cases) {
        fluidTesting::LogCapture log(false);
        TorvaneFrameData f;
        setSize(f, 3, 2, 2);
        setBlock(f, c.words);
        // Decoding must leave the block untouched whether it succeeds or fails, so its words are
        // compared before and after the request.
        const std::vector<int32_t> before(f.compressedBlock, f.compressedBlock + f.compressedSize);
        EXPECT_EQ(f.getChannel(c.channel)->present, c.present) << c.name;
        EXPECT_EQ(std::vector<int32_t>(f.compressedBlock, f.compressedBlock + f.compressedSize),
                  before)
            << c.name;
        // A null message means the log is not examined for that case.
        if (c.message) {
            EXPECT_NE(log.text().find(c.message), std::string::npos) << c.name << log.text();
        }
    }
}

TEST(FrameData, DecompressionOutOfMemoryLeavesTheChannelAbsent) {
    fluidTesting::LogCapture log(false);
    TorvaneFrameData f;
    fillDemoFrame(f);
    KUtils::vallocTesting::failAbove(399999); // the compressor's job scratch
    EXPECT_FALSE(f.getChannel(2)->present);
    // The limit has to be lifted before the second request below, which shows that a failed decode
    // is not remembered as final.
    KUtils::vallocTesting::reset();
    EXPECT_EQ(log.occurrences("[ERROR] Out of memory during cache file decompression\n"), 1);
    EXPECT_FALSE(f.fileSlots[2].present);
    // The block stays: a later request loads the channel.
    EXPECT_TRUE(f.getChannel(2)->present);
}

TEST(ChannelSlot, NewDataIsEmptyOrLogged) {
    fluidTesting::LogCapture log(false);
    KUtils::vallocTesting::failNext(1);
    EXPECT_EQ(ChannelSlot::newData(), nullptr);
    KUtils::vallocTesting::reset();
    EXPECT_EQ(log.occurrences("[ERROR] newObject failed to allocate!\n"), 1);
    ChannelData* d = ChannelSlot::newData();
    ASSERT_NE(d, nullptr);
    EXPECT_FALSE(d->external);
    EXPECT_EQ(d->refs.load(), 0);
    EXPECT_EQ(d->values.count, 0);
    EXPECT_EQ(d->values.growDivisor, 4);
    EXPECT_EQ(d->gridHandle, nullptr);
    EXPECT_EQ(d->gridId, 0);
    // The OR is zero only when all three dimensions are zero.
    EXPECT_EQ(d->size[0] | d->size[1] | d->size[2], 0);
    EXPECT_GT(d->min, d->max) << "the range unset";
    // With a reference count of 0 no slot owns the block, so the test frees it itself.
    delete d;
}

TEST(FrameData, TheFileVersionChoosesTheCompressor) {
    // A stored zone reads alike in both variants.
    struct Case {
        int32_t version;
        bool v1;
    };
    // Versions 4 and 5 lie on either side of the lower switch. INT_MAX, the value a new frame
    // starts with, takes the same variant as version 4.
    for (const Case& c : {Case{4, false}, Case{5, true}, Case{12, true}, Case{INT_MAX, false}}) {
        TorvaneFrameData f;
        fillDemoFrame(f, c.version);
        ASSERT_TRUE(f.getChannel(2)->present);
        // Both pointers start null and only the variant that is needed gets created, so each check
        // also shows that the other one was not.
        EXPECT_EQ(f.compressorV1 != nullptr, c.v1) << c.version;
        EXPECT_EQ(f.compressorV3 != nullptr, !c.v1) << c.version;
    }
}

namespace {

// Test-side grid reached through a channel's opaque gridHandle; the callbacks below cast the
// handle back to this type.
struct FakeGrid {
    float min;
    float max;
    std::vector<float> voxels;
};

void fakeMinMax(void* handle, int32_t, float* min, float* max) {
    auto* g = static_cast<FakeGrid*>(handle);
    *min = g->min;
    *max = g->max;
}
float fakeVoxel(void* handle, int32_t, int64_t cell) {
    return static_cast<FakeGrid*>(handle)->voxels[size_t(cell)];
}
int deletions = 0;
// Only counts the call: the grids are locals of the test, so there is nothing to free.
void fakeDelete(void*, int32_t) {
    ++deletions;
}

// An importer-held channel in file slot and caller slot id.
void setExternalChannel(TorvaneFrameData& f, int id, FakeGrid& grid) {
    auto* d = new ChannelData;
    d->external = true;
    d->gridHandle = &grid;
    d->gridId = 7;
    std::memcpy(d->size, f.gridSize, sizeof(d->size));
    // The file slot's pointer is assigned directly, so its reference is counted by hand. The share
    // below adds the caller slot's, making 2. The grid must outlive the frame, which keeps only
    // its address.
    d->refs.store(1);
    f.fileSlots[id].data = d;
    f.fileSlots[id].present = true;
    f.slots[id].share(f.fileSlots[id]);
    f.channelMask |= 1 << id;
}

} // namespace

TEST(FrameData, Ranges) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    {
        TorvaneFrameData f;
        setSize(f, 4, 1, 1);
        // The cells hold 1, 2, 3 and NaN. The maximum stays 3 because a NaN does not compare
        // greater than it.
        setDenseChannel(f, 2, [&](int x, int, int) { return x == 3 ? nan : float(x + 1); });
        float lo = 0, hi = 0;
        ASSERT_TRUE(f.channelDisplayInfo(2, lo, hi));
        EXPECT_TRUE(std::isnan(lo)); // a NaN is not >= the minimum: it replaces it
        EXPECT_EQ(hi, 3.0f);
    }
    {
        // A range known before decompression (as the file's range chunk sets it).
        TorvaneFrameData f;
        fillDemoFrame(f);
        // A minimum not above the maximum counts as a known range. The smoke really spans 0 to
        // 112, so getting -1 and 9 back proves that nothing was decoded or computed.
        f.slots[2].min = -1.0f;
        f.slots[2].max = 9.0f;
        float out[2];
        ASSERT_TRUE(f.channelRange(2, out));
        EXPECT_EQ(out[0], -1.0f);
        EXPECT_EQ(out[1], 10.0f);
        EXPECT_FALSE(f.fileSlots[2].present);
        TRNUtils::TrnString text;
        f.rangeText(text, 2);
        EXPECT_STREQ(text.c_str(), "(-1.00 : 9.00)");
        // Channel 10 has no data. The output is overwritten with the fallback {0, 1}, and
        // rangeText likewise clears the text left from channel 2.
        EXPECT_FALSE(f.channelRange(10, out));
        EXPECT_EQ(out[0], 0.0f);
        EXPECT_EQ(out[1], 1.0f);
        f.rangeText(text, 10);
        EXPECT_STREQ(text.c_str(), "");
    }
    {
        // The entry table is global, so it is copied here and restored at the end of the block.
        CacheIO::VdbEntryTable saved = CacheIO::vdbEntries();
        CacheIO::vdbEntries().readMinMax = fakeMinMax;
        CacheIO::vdbEntries().readVoxel = fakeVoxel;
        CacheIO::vdbEntries().deleteGridData = fakeDelete;
        deletions = 0;
        FakeGrid good{-2.0f, 3.0f, std::vector<float>(8, 1.5f)};
        // An inverted range, minimum above maximum, is how a grid reports that it has no values;
        // channelDisplayInfo must then fail.
        FakeGrid none{FLT_MAX, -FLT_MAX, std::vector<float>(8, 0.0f)};
        {
            // The inner scope destroys the frame while the fake callbacks are still installed,
            // since releasing the slots calls deleteGridData.
            TorvaneFrameData f;
            setSize(f, 2, 2, 2);
            setExternalChannel(f, 2, good);
            setExternalChannel(f, 10, none);
            float lo = 0, hi = 0;
            ASSERT_TRUE(f.channelDisplayInfo(2, lo, hi));
            EXPECT_EQ(lo, -2.0f);
            EXPECT_EQ(hi, 3.0f);
            EXPECT_FALSE(f.channelDisplayInfo(10, lo, hi));
            float v = 0;
            const int32_t cell[3] = {1, 1, 1};
            ASSERT_TRUE(f.cellValues(cell, 2, 1, &v));
            EXPECT_EQ(v, 1.5f);
        }
        // Each channel had two references, from the file slot and the caller slot, yet its grid is
        // deleted once: 2 calls, not 4.
        EXPECT_EQ(deletions, 2); // the last reference hands each grid back
        CacheIO::vdbEntries() = saved;
    }
}

TEST(FrameData, Describe) {
    struct Case {
        int nx, ny, nz;
        std::vector<int> channels;
        std::string text;
    };
    const std::vector<Case> cases = {
        {100, 100, 100, {}, "[GRID: 1 000 000 cells, 100x100x100]"},
        {7, 1, 1, {}, "[GRID: 7 cells, 7x1x1]"},
        {1234, 1, 1, {}, "[GRID: 1 234 cells, 1234x1x1]"},
        {2,
         1,
         1,
         {2, 4, 5, 6},
         "[GRID: 2 cells, 2x1x1]|  Smoke (1.00 : 2.00)|  Velocity (5.00 : 10.00)"},
        {2,
         1,
         1,
         {1, 3, 7, 8, 9, 14, 10},
         "[GRID: 2 cells, 2x1x1]|  Liquid/Temperature (1.00 : 2.00)|"
         "  RGB|  Wavelet|  Speed (1.00 : 2.00)|  Fuel (1.00 : 2.00)"},
    };
    for (const Case& c : cases) {
        TorvaneFrameData f;
        setSize(f, c.nx, c.ny, c.nz);
        for (int id : c.channels) {
            // The three velocity channels share one output line, whose range is that of the vector
            // length and not of any component.
            if (id >= 4 && id <= 6) {
                // Velocity (3, 4, 0) and (6, 8, 0): speeds 5 and 10.
                setDenseChannel(f, id, [id](int x, int, int) {
                    return float((id == 4 ? 3 : id == 5 ? 4 : 0) * (x + 1));
                });
            } else {
                setDenseChannel(f, id, [](int x, int, int) { return float(x + 1); });
            }
        }
        TRNUtils::TrnString text;
        // The separator goes before every group line and the prefix follows it. Lines come in a
        // fixed order rather than by id: Speed, channel 3, is listed after RGB.
        f.describe(text, "|", "  ");
        EXPECT_STREQ(text.c_str(), c.text.c_str()) << c.nx;
    }
}

TEST(FrameData, CellValuesAndGridBox) {
    TorvaneFrameData f;
    setSize(f, 100, 100, 100);
    setDenseChannel(f, 2, field);
    float v[2] = {-1, -1};
    // Clamps to (0, 99, 3), whose value is 990 + 300 = 1290.
    const int32_t cell[3] = {-5, 200, 3};
    ASSERT_TRUE(f.cellValues(cell, 2, 2, v));
    EXPECT_EQ(v[0], field(0, 99, 3));
    EXPECT_EQ(v[1], 0.0f); // slot 3 is not present
    // Slot 4 is absent and is the only one asked for, so the call fails. Above, one present slot
    // out of two was enough, and the absent one was written as 0 over the initial -1.
    EXPECT_FALSE(f.cellValues(cell, 4, 1, v));

    TorvaneFrameData g;
    setSize(g, 4, 6, 8);
    // grid = p * 2 + (1, 2, 3): p = (grid - t) / 2.
    const float m[12] = {2, 0, 0, 0, 2, 0, 0, 0, 2, 1, 2, 3};
    std::memcpy(g.gridTransform, m, sizeof(m));
    float box[6];
    // The corners are grid points (0, 0, 0) and (4, 6, 8). In x that gives (0 - 1) / 2 = -0.5 and
    // (4 - 1) / 2 = 1.5.
    g.gridBox(box, false);
    const std::vector<float> expected = {-0.5f, -1.0f, -1.5f, 1.5f, 2.0f, 2.5f};
    EXPECT_EQ(std::vector<float>(box, box + 6), expected);
    // These bounds are in grid space and go through the same inverse transform. Only two sides
    // extend the box: x minimum (-3 - 1) / 2 = -2 and z maximum (20 - 3) / 2 = 8.5.
    const float particles[6] = {-3, 0, 0, 1, 1, 20};
    std::memcpy(g.particleBox, particles, sizeof(particles));
    g.gridBox(box, true);
    EXPECT_EQ(std::vector<float>(box, box + 6),
              (std::vector<float>{-2.0f, -1.0f, -1.5f, 1.5f, 2.0f, 8.5f}));
    // Including the particles must not change what the frame stores, so the plain box comes out as
    // before.
    g.gridBox(box, false);
    EXPECT_EQ(std::vector<float>(box, box + 6), expected);
}

TEST(FrameData, SlotsShareOneBlockUntilTheLastReference) {
    // Taken before the frame exists, so the final comparison covers its blocks as well as the
    // shared channel data.
    const int64_t live = KUtils::vallocTesting::figures().liveBlocks;
    {
        TorvaneFrameData a;
        setSize(a, 5, 5, 5);
        setDenseChannel(a, 2, field);
        ChannelData* d = a.slots[2].data;
        ChannelSlot other;
        other.share(a.slots[2]);
        other.share(a.slots[2]); // the same data: nothing changes
        // Two references belong to the frame, from its file slot and caller slot, and one to
        // `other`.
        EXPECT_EQ(d->refs.load(), 3);
        // Gives up the frame's two references. The data must stay readable through `other`, which
        // now holds the last one.
        a.releaseAllSlots();
        EXPECT_EQ(d->refs.load(), 1);
        EXPECT_EQ(other.data->values[7], field(2, 1, 0));
        other.reset();
        EXPECT_EQ(other.data, nullptr);
        EXPECT_FALSE(other.present);
    }
    EXPECT_EQ(KUtils::vallocTesting::figures().liveBlocks, live);
}

// A new channel's values are zeros, whatever the heap held there before: a decode whose zones
// leave cells unwritten hands on zeros, never old memory.
TEST(FrameData, NewChannelValuesAreZero) {
    // The first round fills its block with ones and releases it. The second asks for the same
    // size, so the heap can hand back that dirty memory, and zeros then have to come from the
    // allocation itself.
    for (int round = 0; round < 2; ++round) {
        ChannelSlot slot;
        const int32_t size[3] = {33, 17, 9};
        ASSERT_TRUE(slot.allocate(size));
        int64_t nonZero = 0;
        for (int64_t c = 0; c < slot.data->cellCount(); ++c) {
            nonZero += slot.data->values[c] != 0.0f ? 1 : 0;
            slot.data->values[c] = 1.0f; // left behind for the next round's block
        }
        EXPECT_EQ(nonZero, 0) << round;
        slot.reset();
    }
}
