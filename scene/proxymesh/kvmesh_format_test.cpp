/*
 * Checks the reading and writing of the kvmesh header, the seek to the table offset, and the voxel
 * table with its 36-byte records. Inputs are composed in memory with ByteWriter, or cut short, and
 * reach the parser through a MemoryStream; one seek case uses a PBufStream instead. Besides the
 * parsed values, the tests pin the error contract: function name, text, code, and a count of 2
 * when a stream error lies beneath the parser's own.
 */
#include "scene/proxymesh/kvmesh_format.h"

#include "scene/proxymesh/testing/kvmesh_bytes.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace KUtils;
using kvmeshTesting::Bytes;
using kvmeshTesting::ByteWriter;
using kvmeshTesting::MemoryStream;

// The length is passed explicitly because the seven-byte ID includes the literal's terminating
// zero: "kvmesh" with 7 copies six letters and the zero, while "kvmeshX" puts an X in that seventh
// place.
Bytes headerBytes(const char* magic, size_t magicLength, uint32_t version, bool withVersion) {
    ByteWriter w;
    w.raw(magic, magicLength);
    if (withVersion) {
        w.u32(version);
    }
    return w.bytes;
}

Bytes cut(Bytes b, size_t n) {
    // The minimum keeps a large n from growing the data with zero bytes.
    b.resize(std::min(n, b.size()));
    return b;
}

TEST(KvmeshHeader, AcceptsAndRefusesHeaders) {
    const Bytes current = headerBytes("kvmesh", 7, 4096, true);
    const Bytes stream0 = headerBytes("kvmesh", 7, 0, true);
    const Bytes future = headerBytes("kvmesh", 7, 4097, true);
    const Bytes notZero = headerBytes("kvmeshX", 7, 4096, true);
    const std::string readFailure = "[PStream::ReadBuffer] -1: Expected";
    struct Case {
        const char* name;
        Bytes bytes;
        const char* text; // null: accepted
        int code;
        bool withCause;
        bool oldForm;
        uint32_t version;
    } cases[] = {
        {"old form", headerBytes("kova", 4, 0, false), nullptr, 0, false, true, 0},
        {"version 4096", current, nullptr, 0, false, false, 4096},
        {"version 0", stream0, nullptr, 0, false, false, 0},
        {"version 4097", future, "Unknown header version (4097)", -1, false, false, 0},
        {"7th byte", notZero, "ID doesn't match", -1, false, false, 0},
        {"cut after 3", cut(current, 3), "Error reading header ID", -1, true, false, 0},
        {"cut after 5", cut(current, 5), "Error reading new header ID", -1, true, false, 0},
        {"cut after 9", cut(current, 9), "Error reading header version", -1, true, false, 0},
    };
    // The cuts fall in three different reads: 3 bytes end inside the first four ID bytes, 5 inside
    // the remaining three, and 9 leaves two of the four version bytes.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryStream s(c.bytes);
        KvmeshHeaderInfo info;
        const ErrorCode e = readHeader(s, &info);
        if (!c.text) {
            ASSERT_TRUE(e.isSuccess()) << e.toCharString().c_str();
            EXPECT_EQ(info.oldForm, c.oldForm);
            EXPECT_EQ(info.version, c.version);
            // The stream must stop right behind the header: 4 bytes for the old form, which has no
            // version, or 7 ID bytes plus 4 version bytes, 11.
            EXPECT_EQ(s.Tell(), c.oldForm ? 4 : 11);
            continue;
        }
        ASSERT_TRUE(e.isError());
        EXPECT_STREQ(e.getFunction(), "readHeader");
        EXPECT_STREQ(e.getText(), c.text);
        EXPECT_EQ(e.getCode(), c.code);
        EXPECT_EQ(e.count(), c.withCause ? 2 : 1);
        if (c.withCause) {
            // The outer error repeats the code of its cause, which sits at index 1.
            EXPECT_EQ(e.getCode(), e.getCode(1));
            EXPECT_STREQ(e.getFunction(1), "PStream::ReadBuffer");
        }
    }
}

TEST(KvmeshHeader, TableOffset) {
    {
        ByteWriter w;
        w.u64(0);
        MemoryStream s(w.bytes);
        uint64_t offset = 1;
        const ErrorCode e = readTableOffsetAndSeekTo(s, offset);
        EXPECT_STREQ(e.getText(), "Unexpected 0 table offset");
        EXPECT_STREQ(e.getFunction(), "readTableOffsetAndSeekTo");
        EXPECT_EQ(e.getCode(), -1);
    }
    {
        // Three bytes cannot fill the 8-byte offset, so the read fails and its error becomes the
        // second entry.
        MemoryStream s(Bytes{1, 2, 3});
        uint64_t offset = 0;
        const ErrorCode e = readTableOffsetAndSeekTo(s, offset);
        EXPECT_STREQ(e.getText(), "Error reading table offset");
        EXPECT_EQ(e.count(), 2);
    }
    {
        ByteWriter w;
        // Offset 21 lies inside the 24 bytes written and counts from the stream's start, so the
        // position ends at 21 and not at 8 + 21.
        w.u64(21);
        w.u64(0);
        w.u64(0);
        MemoryStream s(w.bytes);
        uint64_t offset = 0;
        ASSERT_TRUE(readTableOffsetAndSeekTo(s, offset).isSuccess());
        EXPECT_EQ(offset, 21u);
        EXPECT_EQ(s.Tell(), 21);
    }
    {
        // A seek that fails prints the whole 64-bit offset.
        ByteWriter w;
        // 0x100000010 is 2^32 + 16; a message cut to 32 bits would print 16.
        w.u64(0x100000010ull);
        Bytes bytes = w.bytes;
        PBufStream s;
        s.SetBuffer(reinterpret_cast<char*>(bytes.data()), int(bytes.size()));
        uint64_t offset = 0;
        const ErrorCode e = readTableOffsetAndSeekTo(s, offset);
        ASSERT_TRUE(e.isError());
        EXPECT_STREQ(e.getText(), "Error seeking to table offset 4294967312");
        EXPECT_EQ(e.count(), 2);
    }
}

TEST(KvmeshHeader, WriteHeaderBytes) {
    MemoryStream s;
    ASSERT_TRUE(writeHeader(s).isSuccess());
    EXPECT_EQ(s.data(), headerBytes("kvmesh", 7, 4096, true));
    MemoryStream failing;
    failing.failWrite(2);
    const ErrorCode e = writeHeader(failing);
    EXPECT_STREQ(e.getText(), "Error writing kvmesh header");
    EXPECT_STREQ(e.getFunction(), "writeHeader");
    EXPECT_STREQ(e.getText(1), "2 of 4 bytes written");
}

// A table at the stream's start: the counts and records given, each record a voxel at offset
// 100 + i.
Bytes table(std::initializer_list<uint32_t> counts, bool endMarker) {
    ByteWriter w;
    // n runs on across frames, so offsets do not repeat: counts {2, 1} give 100 and 101 in the
    // first frame and 102 in the second.
    uint32_t n = 0;
    for (uint32_t count : counts) {
        w.u32(count);
        for (uint32_t i = 0; i < count; ++i, ++n) {
            w.u64(100 + n);
            for (int k = 0; k < 3; ++k) {
                w.f32(-1);
            }
            for (int k = 0; k < 3; ++k) {
                w.f32(float(n));
            }
            w.u32(n % 2 ? 0x3 : 0x1);
        }
    }
    if (endMarker) {
        w.u32(0);
    }
    return w.bytes;
}

TEST(KvmeshTable, Walk) {
    struct Case {
        const char* name;
        Bytes bytes;
        std::vector<size_t> frames; // voxels per frame; empty with code != 0 for a failure
        int code;
        const char* text;
    } cases[] = {
        {"end marker", table({2, 1}, true), {2, 1}, 0, nullptr},
        {"no end marker after frame 0", table({3}, false), {3}, 0, nullptr},
        {"first count 0", table({}, true), {}, 0, nullptr},
        {"cut first count", Bytes{1, 0}, {}, -4, "No frame information in input file \"f\"!"},
        {"empty frame in the middle", table({1, 0, 2}, false), {1}, 0, nullptr},
        {"records past the end",
         cut(table({2}, false), 4 + 36 + 10),
         {},
         -6,
         "Error reading voxel information from input file \"f\" with 2 number of voxels!"},
    };
    // A zero count ends the walk wherever it comes: {1, 0, 2} yields one frame, not three. The cut
    // at 4 + 36 + 10 keeps the count, one whole record and 10 bytes of the second, which fails the
    // frame as a whole.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryStream s(c.bytes);
        std::vector<VoxelFrame> frames;
        const ErrorCode e = readVoxelTable(s, "f", frames);
        if (!c.text) {
            ASSERT_TRUE(e.isSuccess()) << e.toCharString().c_str();
            ASSERT_EQ(frames.size(), c.frames.size());
            for (size_t f = 0; f < frames.size(); ++f) {
                EXPECT_EQ(frames[f].size(), c.frames[f]);
            }
            continue;
        }
        ASSERT_TRUE(e.isError());
        EXPECT_EQ(e.getCode(), c.code);
        EXPECT_STREQ(e.getText(), c.text);
        EXPECT_STREQ(e.getFunction(), "DefMeshFile::init");
        // A failure leaves no partial frames behind.
        EXPECT_TRUE(frames.empty());
    }
    MemoryStream s(table({2}, true));
    std::vector<VoxelFrame> frames;
    ASSERT_TRUE(readVoxelTable(s, "f", frames).isSuccess());
    EXPECT_EQ(frames[0][1].offset, 101u);
    EXPECT_EQ(frames[0][1].flags, 3u);
    EXPECT_EQ(frames[0][1].boxMin[0], -1.0f);
    EXPECT_EQ(frames[0][1].boxMax[2], 1.0f);
}

TEST(KvmeshTable, HugeCountsFailWithoutAllocating) {
    // 59652324 is the smallest count whose 36-byte records reach 2^31 bytes (2147483664), and
    // 0xFFFFFFFF is the largest a count can be. A million records, 36000000 bytes, fit 32 bits, so
    // that case has to fail on the 8 bytes actually present.
    for (uint32_t count : {59652324u, 0xFFFFFFFFu, 1000000u}) {
        SCOPED_TRACE(count);
        ByteWriter w;
        w.u32(count);
        w.u64(0);
        MemoryStream s(w.bytes);
        std::vector<VoxelFrame> frames;
        const ErrorCode e = readVoxelTable(s, "big.kvmesh", frames);
        EXPECT_EQ(e.getCode(), -6);
        EXPECT_EQ(std::string(e.getText()),
                  "Error reading voxel information from input file \"big.kvmesh\" with " +
                      std::to_string(count) + " number of voxels!");
        EXPECT_EQ(e.count(), 2);
    }
}

TEST(KvmeshTable, RecordRoundTrip) {
    VoxelRecord r;
    // Needs more than 32 bits, so a truncated offset would show.
    r.offset = 0x123456789ull;
    r.boxMin[1] = -2.5f;
    r.boxMax[2] = 7.0f;
    r.flags = kVoxelHidden | kVoxelMesh;
    unsigned char bytes[36];
    encodeVoxelRecord(r, bytes);
    const VoxelRecord back = decodeVoxelRecord(bytes);
    EXPECT_EQ(back.offset, r.offset);
    EXPECT_EQ(back.boxMin[1], -2.5f);
    EXPECT_EQ(back.boxMax[2], 7.0f);
    EXPECT_EQ(back.flags, r.flags);
}

} // namespace
