/*
 * Exercises MeshVoxel by assembling voxel blocks as raw bytes, loading them from a memory stream
 * and checking channel contents, level state, error records and memory figures. A block is a
 * channel count, a 16-byte header per channel, the payloads in header order (a compressed one
 * preceded by its length) and a checksum per channel; malformed input is made by writing or
 * patching this layout by hand. Save tests run the path the other way. Load expects a freshly
 * reset voxel, so each load gets a new one, and detail has to be set before the call. Allocation
 * limits live outside the voxel, so a test that sets one must reset it.
 */
#include "scene/proxymesh/mesh_voxel.h"

#include "platform/kova/valloc_testing.h"
#include "scene/proxymesh/testing/kvmesh_bytes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <string>

namespace {

using namespace KUtils;
using kvmeshTesting::Bytes;
using kvmeshTesting::ByteWriter;
using kvmeshTesting::Channel;
using kvmeshTesting::MemoryStream;
using kvmeshTesting::points;
using kvmeshTesting::triangles;
using kvmeshTesting::voxelBlock;

// The stream dies when this returns, so whatever a test inspects afterwards has to be the voxel's
// own copy of the data.
ErrorCode loadBytes(MeshVoxel& voxel, const Bytes& bytes, float fraction = 0.0f, int decode = 0) {
    MemoryStream s(bytes);
    return voxel.load(s, fraction, decode, 1.0f, 0);
}

Channel bytesChannel(uint16_t id, Bytes data, uint32_t elementSize = 1, bool compress = false) {
    Channel c;
    c.id = id;
    c.elementSize = elementSize;
    // The size has to be read before the move below empties data. elementSize must not be zero,
    // and a remainder is dropped: 192 bytes with elements of 48 give a count of 4.
    c.count = uint32_t(data.size() / elementSize);
    c.data = std::move(data);
    c.compress = compress;
    return c;
}

// A level table of 28-byte elements whose first floats are the thresholds.
Channel levelTable(std::vector<float> thresholds) {
    // Each element is one threshold followed by six zero floats, 7 * 4 = 28 bytes. An empty list
    // gives a table channel that is present but has no elements.
    ByteWriter w;
    for (float t : thresholds) {
        w.f32(t);
        for (int k = 0; k < 6; ++k) {
            w.f32(0);
        }
    }
    Channel c = bytesChannel(kChannelLevels, w.bytes, 28);
    c.count = uint32_t(thresholds.size());
    return c;
}

// The single 4-byte element holds the channel's own id.
Channel small(uint16_t id) {
    return bytesChannel(id, kvmeshTesting::ints({int32_t(id)}), 4);
}

// A channel that load steps over keeps its record with null data, so a test for data, not for
// presence, tells what was read. A channel without elements is left out too.
std::set<uint16_t> loadedIds(const MeshVoxel& v) {
    std::set<uint16_t> ids;
    for (int i = 0; i < v.getNumChannels(); ++i) {
        if (v.channel(i).data) {
            ids.insert(v.channel(i).id);
        }
    }
    return ids;
}

// ------------------------------------------------------------------------------ checksums

TEST(MeshChannelChecksum, SumsHeaderWordsAndTail) {
    uint8_t one[4] = {1, 0, 0, 0};
    MeshChannel c;
    // The sum is taken over the header fields and then the payload as 32-bit words: element size 4
    // + count 1 + id 1 + related id 0 + flags 2 + the little-endian word 1 = 9.
    c.init(4, 1, 1, 0, 0x2, false);
    c.data = one;
    EXPECT_EQ(c.checksum(), 9u);

    uint8_t bytes[7] = {1, 0, 0, 0, 5, 6, 7};
    // Lengths that are not a multiple of four leave 1 to 3 bytes after the first word, and these
    // are added one by one. For n = 5 that is id 3 + related id 2 + size 1 + count 5 + word 1 +
    // tail 5 = 17.
    for (uint32_t n : {5u, 6u, 7u}) {
        MeshChannel t;
        t.init(1, n, 3, 2, 0, false);
        t.data = bytes;
        uint32_t tail = 0;
        for (uint32_t i = 4; i < n; ++i) {
            tail += bytes[i];
        }
        EXPECT_EQ(t.checksum(), 3u + 2u + 1u + n + 1u + tail) << n;
    }
    MeshChannel empty;
    // Three elements are declared but no buffer is allocated; without data the checksum is 0 and
    // the header fields are not summed either.
    empty.init(12, 3, 5, 0, 0, false);
    EXPECT_EQ(empty.checksum(), 0u);
}

TEST(MeshChannel, InitStringAndOwnership) {
    MeshChannel c;
    // A string is stored as one element that includes its terminator, so "abc" has element size 3
    // + 1 = 4 and count 1. The buffer belongs to the channel, hence the owned flag and the
    // freeData call below.
    c.initString(13, "abc");
    EXPECT_EQ(c.elementSize, 4u);
    EXPECT_EQ(c.elementCount, 1u);
    EXPECT_EQ(c.flags, kChannelWholeObject | kChannelOwned);
    EXPECT_STREQ(static_cast<const char*>(c.data), "abc");
    EXPECT_TRUE(c.isValid());
    c.freeData();
    EXPECT_EQ(c.data, nullptr);
    MeshChannel none;
    none.initString(13, nullptr);
    EXPECT_EQ(none.elementSize, 0u);
}

TEST(MeshVoxelLoad, ChecksumsAreReadNotCompared) {
    Channel a = points(0, {1, 2, 3});
    Channel b = bytesChannel(13, Bytes{'h', 'i', 0});
    // The owned bit is put into the file on purpose, to see that load does not take it over.
    b.flags = kChannelOwned | kChannelWholeObject;
    Bytes block = voxelBlock({a, b});
    MeshVoxel good;
    ASSERT_TRUE(loadBytes(good, block).isSuccess());
    const uint32_t stored = good.storedChecksums()[0];
    // The block ends with two 4-byte checksums, so eight bytes before the end is the low byte of
    // the first channel's. The load must still succeed and hand out the altered value, which
    // leaves any comparison to the caller.
    block[block.size() - 8] ^= 0x55;
    MeshVoxel changed;
    ASSERT_TRUE(loadBytes(changed, block).isSuccess());
    EXPECT_NE(changed.storedChecksums()[0], stored);
    ASSERT_EQ(changed.getNumChannels(), 2);
    EXPECT_EQ(0, std::memcmp(changed.getChannel(0)->data, good.getChannel(0)->data, 12));
    // The data is a slice of the voxel's block. Had the owned bit survived, freeing the channel
    // would release a pointer into the middle of that block.
    EXPECT_EQ(changed.getChannel(13)->flags, kChannelWholeObject);
    EXPECT_EQ(good.getChannel(0)->checksum(), stored);
}

// ------------------------------------------------------------------------------- payloads

struct PayloadCase {
    const char* name;
    Bytes block;
    const char* text; // of the record under "Error loading mesh voxel"
    // Expected in both the outer and the inner record: zlib's result where inflating reported an
    // error, -1 for a failed read or a refused size, and 0 when zlib itself succeeded but produced
    // too few bytes.
    int code;
};

// Writes a block with one compressed channel, id 1 with elements of one byte, whose declared size
// is independent of what the stream really inflates to. The payload length sits at byte 4 + 16 =
// 20, which a test below patches.
Bytes compressedBlock(uint32_t declared, const Bytes& stream) {
    ByteWriter w;
    w.u32(1);
    w.u32(1);
    w.u32(declared);
    w.u16(1);
    w.u16(0);
    w.u32(0x10);
    w.u32(uint32_t(stream.size()));
    w.raw(stream.data(), stream.size());
    w.u32(0);
    return w.bytes;
}

TEST(MeshVoxelLoad, PayloadFailures) {
    using kvmeshTesting::deflate;
    using kvmeshTesting::pattern;
    Bytes corrupt = deflate(pattern(100));
    // The low four bits of a zlib stream's first byte name the compression method and must be 8;
    // 0x12 has 2 there, so inflating fails with the data error -3.
    corrupt[0] = 0x12;
    ByteWriter cutLengthWriter;
    cutLengthWriter.u32(2);
    // Channel 9 is raw with 4 * 5 = 20 bytes and channel 1 is compressed. After the 20 bytes just
    // two of the four length bytes follow, so the first payload reads well and the second fails in
    // its length field.
    for (uint16_t id : {9, 1}) {
        cutLengthWriter.u32(id == 9 ? 4 : 1);
        cutLengthWriter.u32(id == 9 ? 5 : 100);
        cutLengthWriter.u16(id);
        cutLengthWriter.u16(0);
        cutLengthWriter.u32(id == 9 ? 0 : 0x10);
    }
    cutLengthWriter.raw(pattern(20).data(), 20);
    cutLengthWriter.u16(7);
    const Bytes cutLength = cutLengthWriter.bytes;
    ByteWriter huge;
    huge.u32(1);
    huge.u32(0x10000);
    huge.u32(0x10001); // 2^32 + 2^16: wraps to 65536 in 32 bits
    huge.u16(5);
    huge.u16(0);
    huge.u32(0);
    // 70000 bytes are supplied so that a size wrapped to 65536 could be read in full. The load
    // fails only if the product is formed in 64 bits.
    huge.raw(pattern(70000).data(), 70000);
    ByteWriter pastEnd;
    pastEnd.u32(1);
    pastEnd.u32(1);
    pastEnd.u32(64);
    pastEnd.u16(6);
    pastEnd.u16(0);
    pastEnd.u32(0);
    pastEnd.raw(pattern(30).data(), 30);
    Bytes longLength = compressedBlock(100, deflate(pattern(100)));
    longLength[20] = 0xFF; // the length now exceeds what is left
    // Deflate expands by at most about 1032 to 1, so these few bytes cannot yield the 2000000
    // declared below, and the size is refused on that ground.
    const Bytes tiny = deflate(Bytes(4, 0));
    ByteWriter manyChannels;
    // A thousand headers would need 16000 bytes where 100 are left, so the count itself is
    // refused.
    manyChannels.u32(1000);
    manyChannels.raw(pattern(100).data(), 100);

    const PayloadCase cases[] = {
        {"inflates short", compressedBlock(100, deflate(pattern(96))),
         "Error uncompressing mesh channel 1: 100 bytes expected, 96 uncompressed", 0},
        {"inflates long", compressedBlock(100, deflate(pattern(104))),
         "Error -5 uncompressing mesh channel 1", -5},
        {"corrupt stream", compressedBlock(100, corrupt), "Error -3 uncompressing mesh channel 1",
         -3},
        {"cut length", cutLength, "Error reading compressed length for mesh channel 1", -1},
        {"size wraps", huge.bytes, "Error loading mesh channel 5", -1},
        {"raw past the end", pastEnd.bytes, "Error loading mesh channel 6", -1},
        {"length past the end", longLength, "Error loading mesh channel 1", -1},
        {"beyond deflate's ratio", compressedBlock(2000000, tiny), "Error loading mesh channel 1",
         -1},
        {"channel count", manyChannels.bytes, nullptr, -1},
    };
    for (const PayloadCase& c : cases) {
        SCOPED_TRACE(c.name);
        MeshVoxel v;
        const ErrorCode e = loadBytes(v, c.block);
        ASSERT_TRUE(e.isError());
        EXPECT_STREQ(e.getText(), "Error loading mesh voxel");
        EXPECT_STREQ(e.getFunction(), "KUtils::MeshVoxel::load");
        EXPECT_EQ(e.getCode(), c.code) << e.toCharString().c_str();
        if (c.text) {
            EXPECT_STREQ(e.getText(1), c.text);
        }
        EXPECT_EQ(e.getCode(1), c.code);
        // A failed load must leave the voxel empty, with no half-built channel list for a caller
        // to walk.
        EXPECT_EQ(v.getNumChannels(), 0);
    }
}

TEST(MeshVoxelLoad, ImplausibleSizesAreRefusedBeforeTheBlock) {
    // 2^31 - 2 bytes claimed for an empty zlib stream: refused in the first pass, before the
    // data block is sized.
    ByteWriter w;
    w.u32(1);
    // 2 * 0x3FFFFFFF is 2147483646, the figure in the expected message, and the id 0x3A00 is the
    // 14848 named there.
    w.u32(2);
    w.u32(0x3FFFFFFF);
    w.u16(0x3A00);
    w.u16(0);
    w.u32(0x10);
    w.u32(0);
    w.u32(0);
    MeshVoxel v;
    MemoryStream s(w.bytes);
    // Refusals are counted from here on. A count of zero at the end shows that no allocation above
    // 1 MiB was even attempted, which is stronger than the load merely failing.
    vallocTesting::failAbove(1 << 20);
    const int64_t refusedBefore = vallocTesting::figures().failedAllocations;
    const ErrorCode e = v.load(s, 0.0f, 0, 1.0f, 0);
    const int64_t refused = vallocTesting::figures().failedAllocations - refusedBefore;
    vallocTesting::reset();
    EXPECT_STREQ(e.getText(1), "Error loading mesh channel 14848");
    EXPECT_STREQ(e.getText(2), "0 compressed bytes cannot inflate to 2147483646 bytes");
    EXPECT_EQ(refused, 0);
}

TEST(MeshVoxelLoad, EncodedPayloadIsNeverInflated) {
    Bytes junk = kvmeshTesting::deflate(kvmeshTesting::pattern(200));
    // The damaged byte would spoil any attempt to inflate the payload, so a successful load shows
    // that it was stepped over by its stored length alone.
    junk[3] ^= 0xFF;
    Channel encoded = bytesChannel(30001, junk);
    // The header declares the inflated size of 200 bytes, whereas bytesChannel counted the
    // compressed ones.
    encoded.count = 200;
    ByteWriter w;
    w.u32(2);
    for (const Channel& c : {points(0, {1, 1, 1}), encoded}) {
        w.u32(c.elementSize);
        w.u32(c.count);
        w.u16(c.id);
        w.u16(0);
        w.u32(c.id == 0 ? 1 : 0x10);
    }
    w.raw(points(0, {1, 1, 1}).data.data(), 12);
    w.u32(uint32_t(junk.size()));
    w.raw(junk.data(), junk.size());
    w.u32(0);
    w.u32(0);
    MeshVoxel v;
    ASSERT_TRUE(loadBytes(v, w.bytes).isSuccess());
    EXPECT_EQ(v.getChannel(30001)->data, nullptr);
}

TEST(MeshVoxelLoad, DecodedVoxelWithoutLevelsIsEmpty) {
    Channel v0 = points(0, {0, 0, 0});
    v0.flags |= 2u << 26;
    // The block has none of the channels that level decoding builds from. With decode 1 the load
    // still succeeds, but channels 0 and 1 come back without elements, while channel 9 is not
    // geometry and keeps its data.
    const Bytes block = voxelBlock({v0, triangles(1, {0, 0, 0}), small(9)});
    MeshVoxel decoded;
    ASSERT_TRUE(loadBytes(decoded, block, 0.0f, 1).isSuccess());
    EXPECT_EQ(decoded.getChannel(0)->elementCount, 0u);
    EXPECT_EQ(decoded.getChannel(0)->data, nullptr);
    EXPECT_EQ(decoded.getNumFaces(), 0u);
    EXPECT_NE(decoded.getChannel(9)->data, nullptr);
    MeshVoxel plain;
    EXPECT_TRUE(loadBytes(plain, block, 0.0f, 0).isSuccess());
}

// -------------------------------------------------------------------------- level selection

TEST(MeshVoxelLoad, LevelSelection) {
    const std::vector<Channel> base = {points(0, {0, 0, 0}), triangles(1, {0, 0, 0}),
                                       levelTable({4, 8}), small(100), small(101)};
    // Two map channels (1000 and 1001) and three levels go with the six channels 3000 to 3005. At
    // detail 5 the level is 1 and the ones read are 3000 + 1 * 2 + 0 = 3002 and 3000 + 1 * 2 + 1 =
    // 3003.
    std::vector<Channel> mapLevels = {points(0, {0, 0, 0}), levelTable({4, 8, 16}),
                                      points(1000, {0, 0, 0}), points(1001, {0, 0, 0}),
                                      triangles(2000, {0, 0, 0})};
    for (uint16_t id :
         {100, 101, 102, 200, 201, 202, 300, 301, 302, 3000, 3001, 3002, 3003, 3004, 3005}) {
        mapLevels.push_back(small(id));
    }
    // Without channel 0 there is no full mesh to fall back on, so even detail 0 selects a level,
    // here level 0.
    std::vector<Channel> noZero = {triangles(1, {0, 0, 0}), levelTable({4, 8}), small(100),
                                   small(101)};
    // The ids sit on both sides of the range that a load without decoding steps over: 30000 and
    // 37039 are skipped, while 29999 and 37040 are read. With no level table the detail of 50 has
    // no effect and the index is kNoLevelTable.
    std::vector<Channel> noTable = {points(0, {0, 0, 0}), small(100),   small(29999),
                                    small(30000),         small(37039), small(37040)};
    std::vector<Channel> emptyTable = {points(0, {0, 0, 0}), levelTable({}), small(100)};
    // The expected index is that of the first threshold above detail, held at the last level. With
    // thresholds 4 and 8, detail 3 gives 0, detail 5 gives 1, and detail 100 passes both and stays
    // at 1. Detail 0 with channel 0 present leaves level mode off. A table without elements
    // switches it on even then, with the index left at kNoLevel.
    struct Case {
        const char* name;
        std::vector<Channel> channels;
        float detail;
        bool mode;
        int index;
        int count;
        std::set<uint16_t> loaded;
    } cases[] = {
        {"detail 0: full mesh", base, 0.0f, false, -1, 2, {0, 1, 10, 100, 101}},
        {"detail 5: level 1", base, 5.0f, true, 1, 2, {101}},
        {"detail 100: last level", base, 100.0f, true, 1, 2, {101}},
        {"detail 3: level 0", base, 3.0f, true, 0, 2, {100}},
        {"no channel 0", noZero, 0.0f, true, 0, 2, {100}},
        {"map channels", mapLevels, 5.0f, true, 1, 3, {101, 201, 301, 3002, 3003}},
        {"no level table", noTable, 50.0f, false, -2, 0, {0, 100, 29999, 37040}},
        {"empty level table", emptyTable, 0.0f, true, -1, 0, {100}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MeshVoxel v;
        v.detail = c.detail;
        ASSERT_TRUE(loadBytes(v, voxelBlock(c.channels)).isSuccess());
        EXPECT_EQ(v.levelMode, c.mode);
        EXPECT_EQ(v.levelIndex, c.index);
        EXPECT_EQ(v.levelCount, c.count);
        EXPECT_EQ(loadedIds(v), c.loaded);
        // Skipped channels stay in the list, so the number of records equals that of the file
        // whatever was selected.
        EXPECT_EQ(v.getNumChannels(), int(c.channels.size()));
        // The sphere-tree holder is made in level mode and in no other case here.
        EXPECT_EQ(bool(v.sphereTree), c.mode);
        for (int i = 0; i < v.getNumChannels(); ++i) {
            EXPECT_EQ(v.channel(i).flags & kChannelOwned, 0u) << v.channel(i).id;
        }
    }
}

TEST(MeshVoxelLoad, SphereTreeHolderRecordsMapsAndUser) {
    int user = 0;
    MeshVoxel v;
    v.setUserData(&user);
    // Any detail that switches level mode on will do, as the holder is created just there. The
    // user pointer is set before the load because the holder takes it over during the load.
    v.detail = 5.0f;
    ASSERT_TRUE(loadBytes(v, voxelBlock({points(0, {0, 0, 0}), levelTable({4, 8}),
                                         points(1002, {0, 0, 0})}))
                    .isSuccess());
    ASSERT_TRUE(v.sphereTree);
    // The count follows from the highest map id, not from the number of map channels present: 1002
    // - 1000 + 1 = 3, although 1000 and 1001 are absent.
    EXPECT_EQ(v.sphereTree->mapChannelCount, 3);
    EXPECT_EQ(v.sphereTree->userData, &user);
}

// ------------------------------------------------------------------------------- velocities

TEST(MeshVoxelLoad, VelocityOffset) {
    // A vertex moves by the frame fraction times its velocity. At 0.5 the first gains 0.5 * 2 = 1
    // in x and the second 0.5 * 4 = 2 in y.
    const Channel verts = points(0, {1, 2, 3, 4, 5, 6});
    const Channel vel = points(7, {2, 0, 0, 0, 4, 0});
    // One velocity for two vertices: the offset is dropped as a whole, so the first vertex does
    // not move either.
    Channel shortVel = points(7, {2, 0, 0});
    // The third velocity has no vertex and is ignored; the first two still apply.
    Channel longVel = points(7, {2, 0, 0, 0, 4, 0, 9, 9, 9});
    // The same 24 bytes as in vel, but declared as six elements of 4. There are enough elements,
    // so it is the element size that rules them out.
    Channel wrongSize = bytesChannel(7, kvmeshTesting::floats({2, 0, 0, 0, 4, 0}), 4);
    struct Case {
        const char* name;
        std::vector<Channel> channels;
        float fraction;
        float detail;
        bool moves;
    } cases[] = {
        {"half", {verts, vel}, 0.5f, 0, true},
        {"tiny fraction", {verts, vel}, 1e-7f, 0, false},
        {"shorter channel 7", {verts, shortVel}, 0.5f, 0, false},
        {"element size 4", {verts, wrongSize}, 0.5f, 0, false},
        {"longer channel 7", {verts, longVel}, 0.5f, 0, true},
        {"level mode", {verts, vel, levelTable({4}), small(100)}, 0.5f, 10, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MeshVoxel v;
        v.detail = c.detail;
        ASSERT_TRUE(loadBytes(v, voxelBlock(c.channels), c.fraction).isSuccess());
        const Vector* p = v.getVertices();
        // In the level case channel 0 was skipped, so there are no vertices to compare and level
        // mode is what gets checked.
        if (!p) {
            EXPECT_TRUE(v.levelMode);
            continue;
        }
        const float dx = c.moves ? 1.0f : 0.0f;
        EXPECT_EQ(p[0], Vector(1 + dx, 2, 3));
        EXPECT_EQ(p[1], Vector(4, 5 + 2 * dx, 6));
    }
}

TEST(MeshVoxelLoad, BinarySearchAfterReverseOrder) {
    std::vector<Channel> channels;
    // Ids are written in descending order, so the lookups below depend on load having sorted the
    // list.
    for (uint16_t id : {2003, 1000, 48, 13, 9, 1, 0}) {
        channels.push_back(small(id));
    }
    // Ids 0 and 1 are the last two entries and get real point and triangle layouts, since
    // getNumFaces does not count a channel 1 with 4-byte elements.
    channels.back() = points(0, {1, 2, 3});
    channels[5] = triangles(1, {0, 0, 0});
    MeshVoxel v;
    ASSERT_TRUE(loadBytes(v, voxelBlock(channels)).isSuccess());
    EXPECT_TRUE(v.isSorted());
    for (int i = 1; i < v.getNumChannels(); ++i) {
        EXPECT_LT(v.channel(i - 1).id, v.channel(i).id);
    }
    for (uint16_t id : {2003, 1000, 48, 13, 9, 1, 0}) {
        ASSERT_NE(v.getChannel(id), nullptr) << id;
        EXPECT_EQ(v.getChannel(id)->id, id);
    }
    // Id 2 falls in a gap between existing ids and 60000 lies beyond the last, the two ways a
    // binary search can miss.
    EXPECT_EQ(v.getChannel(2), nullptr);
    EXPECT_EQ(v.getChannel(60000), nullptr);
    EXPECT_EQ(v.getNumFaces(), 1u);
    // The stored checksums follow their channels through the sort.
    for (int i = 0; i < v.getNumChannels(); ++i) {
        EXPECT_EQ(v.storedChecksums()[i], v.channel(i).checksum()) << v.channel(i).id;
    }
}

// ------------------------------------------------------------------------------- transforms

TEST(MeshVoxelTransform, KeysAndFailures) {
    std::vector<TraceTransform> keys(3, TraceTransform::identity());
    for (int i = 0; i < 3; ++i) {
        keys[i].offset = {10.0 * i, 1.0, -double(i)};
    }
    // The last key is turned, so its matrix cannot be confused with the identity that a failed
    // lookup returns.
    keys[2].m.m[0] = Vector(0, 1, 0);
    keys[2].m.m[1] = Vector(-1, 0, 0);
    Bytes data(3 * 64);
    std::memcpy(data.data(), keys.data(), data.size());
    MeshVoxel v;
    ASSERT_TRUE(loadBytes(v, voxelBlock({bytesChannel(47, data, 64)})).isSuccess());
    TraceTransform out;
    // Time is spread evenly over the keys: 0.75 * (3 - 1) = 1.5, halfway between keys 1 and 2. At
    // t = 1 the position is exactly 2, the last key, and there is no key after it to blend with.
    ASSERT_TRUE(v.getTransformAt(out, 0.75f));
    EXPECT_EQ(out, TraceTransform::interpolate(keys[1], keys[2], 0.5));
    ASSERT_TRUE(v.getTransformAt(out, 1.0f));
    EXPECT_EQ(out, keys[2]);
    ASSERT_TRUE(v.getTransformAt(out, 0.0f));
    EXPECT_EQ(out, keys[0]);
    float m[12];
    ASSERT_TRUE(v.getTransformMatrixAt(m, 1.0f));
    // Entry 1 is the y of the first axis, which is 0 in the identity, and entry 9 is the x of the
    // offset, 10 * 2 = 20.
    EXPECT_EQ(m[1], 1.0f);
    EXPECT_EQ(m[9], 20.0f);
    // The lookup must refuse NaN as well, for which every ordered comparison is false. On failure
    // the matrix is still written, as the identity, over what the successful call left in m.
    for (float t : {1.0001f, -0.1f, std::numeric_limits<float>::quiet_NaN()}) {
        EXPECT_FALSE(v.getTransformAt(out, t)) << t;
        EXPECT_FALSE(v.getTransformMatrixAt(m, t));
        const float identity[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
        EXPECT_EQ(0, std::memcmp(m, identity, sizeof m));
    }
    MeshVoxel empty;
    ASSERT_TRUE(loadBytes(empty, voxelBlock({bytesChannel(47, {}, 64)})).isSuccess());
    EXPECT_FALSE(empty.getTransformAt(out, 0.5f));
    MeshVoxel wrongSize;
    // The 192 bytes divide into four elements of 48, so data and count are there, and the element
    // size alone makes the lookup fail.
    ASSERT_TRUE(loadBytes(wrongSize, voxelBlock({bytesChannel(47, data, 48)})).isSuccess());
    EXPECT_FALSE(wrongSize.getTransformAt(out, 0.5f));
}

// ------------------------------------------------------------------------------------ memory

class CountedTree : public GeomTreeBase {
public:
    void clear() override {}
    // A round figure, distinct from those of the octree and the attachment, so a part left out of
    // the total shows in the difference.
    uint64_t getMemoryUsage() override { return 1000; }
    void build(ProgressCallback*, ThreadManager*, void*, int) override {}
};

class CountedOctree : public VoxelOctree {
public:
    // setMemoryUsage is protected, so setting a figure takes a derived class.
    CountedOctree() { setMemoryUsage(500); }
};

class CountedAttachment : public VoxelAttachment {
public:
    uint64_t getMemoryUsage() const override { return 300; }
};

TEST(MeshVoxelMemory, OneAlignedBlockAndItsFigures) {
    MeshVoxel v;
    ASSERT_TRUE(loadBytes(v, voxelBlock({points(0, {1, 2, 3}), points(4, {0, 0, 1, 0, 1, 0}),
                                         bytesChannel(13, Bytes{'a', 'b', 'c', 'd', 0})}))
                    .isSuccess());
    // Each payload is padded to a multiple of 8: 12 becomes 16, 24 stays and 5 becomes 8, 48 bytes
    // in all.
    EXPECT_EQ(v.dataBlockSize(), 16u + 24u + 8u);
    const auto* block = static_cast<const char*>(v.dataBlock());
    for (int i = 0; i < v.getNumChannels(); ++i) {
        const auto* at = static_cast<const char*>(v.channel(i).data);
        EXPECT_EQ((at - block) % 8, 0);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(at) % 8, 0u);
    }
    // The memory figure counts the payloads without padding, 12 + 24 + 5 = 41 bytes, plus a record
    // per channel, so it is not derived from dataBlockSize.
    const uint64_t channels = 3 * sizeof(MeshChannel) + 12 + 24 + 5;
    EXPECT_EQ(v.getMemoryUsage(), MeshVoxel::fixedOverhead() + channels);
    v.sphereTree = std::make_unique<SphereTreeHolder>();
    v.sphereTree->tree = std::make_unique<CountedTree>();
    v.octree = std::make_unique<CountedOctree>();
    v.setAttachment(std::make_unique<CountedAttachment>());
    EXPECT_EQ(v.getMemoryUsage(),
              MeshVoxel::fixedOverhead() + channels + sizeof(SphereTreeHolder) + 1000 + 500 + 300);
    v.freeData();
    EXPECT_EQ(v.getNumChannels(), 0);
    EXPECT_FALSE(v.octree);
    // Being back at the bare overhead shows that the tree holder and the attachment are gone too,
    // not just the octree checked above.
    EXPECT_EQ(v.getMemoryUsage(), MeshVoxel::fixedOverhead());
}

// ------------------------------------------------------------------------------------ saving

uint32_t savedFlags(const Bytes& saved, int channel) {
    // The flags are the last four bytes of a 16-byte header, and the headers start after the
    // 4-byte count: channel 1 has them at 4 + 16 + 12 = 32. Copying avoids an unaligned read.
    uint32_t f;
    std::memcpy(&f, saved.data() + 4 + 16 * channel + 12, 4);
    return f;
}

TEST(MeshVoxelSave, RawUpTo16BytesCompressedAbove) {
    MeshVoxel v;
    MeshChannel c;
    c.init(16, 1, 20, 0, 0, true);
    std::memset(c.data, 7, 16);
    // addChannel copies the record and the voxel takes over the buffer, so c can be initialised
    // again without freeing, and must not be freed here.
    v.addChannel(c);
    c.init(17, 1, 21, 0, 0, true);
    std::memset(c.data, 8, 17);
    v.addChannel(c);
    // With 4 bytes this channel is below the limit but already marked compressed. Save keeps the
    // mark, so it only ever adds compression.
    c.init(4, 1, 22, 0, kChannelCompressed, true);
    std::memset(c.data, 9, 4);
    v.addChannel(c);
    MemoryStream s;
    ASSERT_TRUE(v.save(s).isSuccess());
    EXPECT_EQ(savedFlags(s.data(), 0) & kChannelCompressed, 0u);
    EXPECT_NE(savedFlags(s.data(), 1) & kChannelCompressed, 0u);
    EXPECT_NE(savedFlags(s.data(), 2) & kChannelCompressed, 0u);
    EXPECT_EQ(v.channel(0).flags & kChannelCompressed, 0u);
    // Save sets the mark in the voxel as well, so saving changes its channel records.
    EXPECT_NE(v.channel(1).flags & kChannelCompressed, 0u);
    // The raw payload follows the headers directly.
    EXPECT_EQ(s.data()[4 + 48], 7);
    MeshVoxel back;
    ASSERT_TRUE(loadBytes(back, s.data()).isSuccess());
    for (uint16_t id : {20, 21, 22}) {
        const MeshChannel* a = v.getChannel(id);
        const MeshChannel* b = back.getChannel(id);
        ASSERT_TRUE(b);
        EXPECT_EQ(0, std::memcmp(a->data, b->data, size_t(a->dataSize())));
    }
}

TEST(MeshVoxelSave, LoadedBlockSavesBackByteForByte) {
    // The ids ascend because load sorts the list. A block in another order would load just as well
    // but could not come back byte for byte.
    const std::vector<Channel> channels = {
        points(0, {0, 0, 0, 1, 0, 0, 0, 1, 0}, 1), triangles(1, {0, 1, 2}, 0),
        bytesChannel(9, kvmeshTesting::ints({42}), 4), points(1000, {0, 0, 0, 1, 0, 0}, 1),
        bytesChannel(3000, kvmeshTesting::pattern(1000), 1)};
    const Bytes block = voxelBlock(channels, nullptr, true);
    MeshVoxel v;
    ASSERT_TRUE(loadBytes(v, block).isSuccess());
    MemoryStream s;
    ASSERT_TRUE(v.save(s).isSuccess());
    EXPECT_EQ(s.data(), block);
}

TEST(MeshVoxelSave, EachFailedWriteNamesItsStep) {
    MeshVoxel v;
    MeshChannel c;
    c.init(4, 2, 1, 0, 0, true);
    std::memset(c.data, 1, 8);
    v.addChannel(c);
    // Forty bytes are above the limit of 16, so this payload takes two writes, the compressed
    // length and the data.
    c.init(1, 40, 2, 0, 0, true);
    std::memset(c.data, 2, 40);
    v.addChannel(c);
    // The order is that of the writes: the count, two headers, the raw payload, the compressed
    // length, the compressed data and two checksums. The numbers in the messages are positions in
    // the list, not ids, which are 1 and 2 here.
    const char* expected[] = {
        "2 of 4 bytes written",
        "8 of 16 bytes written",
        "8 of 16 bytes written",
        "Error writing mesh channel 0",
        "Error writing compressed length",
        "Error writing mesh channel 1 data",
        "Error writing checksum for channel 0",
        "Error writing checksum for channel 1",
    };
    for (int k = 1; k <= 8; ++k) {
        SCOPED_TRACE(k);
        MemoryStream s;
        s.failWrite(k);
        const ErrorCode e = v.save(s);
        ASSERT_TRUE(e.isError());
        EXPECT_STREQ(e.getText(), "Error writing mesh voxel");
        EXPECT_STREQ(e.getFunction(), "KUtils::MeshVoxel::save");
        EXPECT_STREQ(e.getText(1), expected[k - 1]);
        EXPECT_EQ(e.getCode(), -1);
        // From the fourth write on the inner record carries a text but no function name.
        if (k >= 4) {
            EXPECT_EQ(e.getFunction(1), nullptr);
        }
    }
    MemoryStream s;
    EXPECT_TRUE(v.save(s).isSuccess());
    // Eight writes in a successful save confirm that the list above covers every one of them.
    EXPECT_EQ(s.writes(), 8);
}

TEST(MeshVoxelSave, SkippedChannelFailsBeforeWriting) {
    MeshVoxel v;
    // Detail 10 with the single threshold 4 selects level 0, so channel 0 is stepped over: its
    // header still claims an element, but there is no data to write.
    v.detail = 10.0f;
    ASSERT_TRUE(
        loadBytes(v, voxelBlock({points(0, {1, 1, 1}), levelTable({4}), small(100)})).isSuccess());
    ASSERT_EQ(v.getChannel(0)->data, nullptr);
    MemoryStream s;
    const ErrorCode e = v.save(s);
    EXPECT_STREQ(e.getText(), "Error writing mesh voxel");
    EXPECT_STREQ(e.getText(1), "Error writing mesh channel 0");
    EXPECT_EQ(e.getCode(1), -1);
    // The check for data has to come before the count is written; otherwise the stream would be
    // left with the start of a block that cannot be finished.
    EXPECT_EQ(s.writes(), 0);
}

// ----------------------------------------------------------------------------- hostile input

// A loaded voxel whose channels with data all lie inside its block.
void expectInsideBlock(const MeshVoxel& v) {
    const auto* block = static_cast<const char*>(v.dataBlock());
    for (int i = 0; i < v.getNumChannels(); ++i) {
        const MeshChannel& c = v.channel(i);
        // Owned buffers are allocated on their own and lie outside the block, so the bounds do not
        // apply to them.
        if (!c.data || (c.flags & kChannelOwned)) {
            continue;
        }
        const auto* at = static_cast<const char*>(c.data);
        // A failed ASSERT returns from this helper alone; the calling test goes on.
        ASSERT_TRUE(block);
        EXPECT_GE(at, block);
        EXPECT_LE(uint64_t(at - block) + c.dataSize(), v.dataBlockSize());
    }
}

// The mix takes a load through its different paths: a compressed and a raw payload, velocities
// matching the four vertices, a string, a transform key, and a level table with a level channel,
// so that detail can switch between full mesh and level.
std::vector<Channel> hostileChannels() {
    Channel verts = points(0, {0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0});
    verts.compress = true;
    Channel vel = points(7, {1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0});
    Bytes key(64);
    TraceTransform id = TraceTransform::identity();
    std::memcpy(key.data(), &id, 64);
    Channel tm = bytesChannel(47, key, 64, true);
    return {verts,
            triangles(1, {0, 1, 2, 2, 1, 3}),
            vel,
            levelTable({4, 8}),
            bytesChannel(13, Bytes{'x', 'y', 0}),
            tm,
            small(100)};
}

TEST(MeshVoxelHostile, EveryCutFails) {
    const Bytes block = voxelBlock(hostileChannels());
    // Cuts inside the closing checksums count as well: a block that lacks just its last byte must
    // fail and leave neither channels nor a data block.
    for (size_t n = 0; n < block.size(); ++n) {
        Bytes cutBlock(block.begin(), block.begin() + long(n));
        MeshVoxel v;
        const ErrorCode e = loadBytes(v, cutBlock, 0.5f);
        ASSERT_TRUE(e.isError()) << n;
        EXPECT_EQ(v.getNumChannels(), 0);
        EXPECT_EQ(v.dataBlock(), nullptr);
    }
}

// A cut inside the channel headers fails in the field the data ends in, naming the bytes that
// field expected and got, wherever the header lies in the block the reader takes at once.
TEST(MeshVoxelHostile, CutHeadersNameTheFieldTheyEndIn) {
    // 4096 headers of 16 bytes fill 65536 bytes, so 4100 of them run past that size. The ids lie
    // above 37039 and are therefore not among those that load steps over.
    std::vector<Channel> channels;
    for (int i = 0; i < 4100; ++i) {
        channels.push_back(small(uint16_t(40000 + i)));
    }
    const Bytes block = voxelBlock(channels);
    // Field offsets and sizes inside a 16-byte header: size, count, id, related id, flags.
    const std::pair<size_t, int> fields[] = {{0, 4}, {4, 4}, {8, 2}, {10, 2}, {12, 4}};
    // Headers 4095 and 4096 are the ones on either side of the 65536-byte mark; the others are the
    // first two and the last.
    for (const size_t header : {size_t(0), size_t(1), size_t(4095), size_t(4096), size_t(4099)}) {
        for (size_t into = 0; into < 16; ++into) {
            const size_t cut = 4 + header * 16 + into;
            // A stream of unknown size: the count is not refused before the headers are read.
            MemoryStream s(Bytes(block.begin(), block.begin() + long(cut)));
            s.hideSize();
            MeshVoxel v;
            const ErrorCode e = v.load(s, 0.0f, 0, 1.0f, 0);
            ASSERT_TRUE(e.isError()) << cut;
            size_t f = 0;
            // Finds the field that the cut falls into. With 9 bytes of a header present, size and
            // count are complete and the id has one byte, so the message is "Expected 2 bytes, got
            // 1".
            while (into >= fields[f].first + size_t(fields[f].second)) {
                ++f;
            }
            const std::string expected = "Expected " + std::to_string(fields[f].second) +
                                         " bytes, got " + std::to_string(into - fields[f].first);
            // The last record is the innermost one, where the stream tells how many bytes it got.
            EXPECT_EQ(std::string(e.getText(e.count() - 1)), expected) << header << " " << into;
            EXPECT_EQ(v.getNumChannels(), 0);
        }
    }
    MeshVoxel whole;
    ASSERT_TRUE(loadBytes(whole, block).isSuccess());
    ASSERT_EQ(whole.getNumChannels(), 4100);
    std::set<uint16_t> ids;
    for (int i = 0; i < whole.getNumChannels(); ++i) {
        const MeshChannel& c = whole.channel(i);
        EXPECT_EQ(c.elementSize, 4u);
        EXPECT_EQ(c.elementCount, 1u);
        ids.insert(c.id);
    }
    EXPECT_EQ(ids.size(), 4100u);
    EXPECT_EQ(*ids.begin(), 40000);
    EXPECT_EQ(*ids.rbegin(), 44099);
}

TEST(MeshVoxelHostile, FieldValues) {
    kvmeshTesting::BlockFields fields;
    const Bytes block = voxelBlock(hostileChannels(), &fields);
    int loaded = 0;
    for (size_t at : fields.all()) {
        // Zero, one, the largest signed and the largest unsigned value strain counts, sizes and
        // lengths in turn. Either outcome of the load is accepted, as long as a success stays
        // within its block and a failure leaves the voxel empty.
        for (uint32_t value : {0u, 1u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
            for (float detail : {0.0f, 5.0f}) {
                Bytes edited = block;
                std::memcpy(edited.data() + at, &value, 4);
                MeshVoxel v;
                v.detail = detail;
                const ErrorCode e = loadBytes(v, edited, 0.5f);
                if (e.isSuccess()) {
                    ++loaded;
                    expectInsideBlock(v);
                    TraceTransform t;
                    // The results here and of the save below are not checked; the calls just have
                    // to cope with whatever the edited fields left in the voxel.
                    v.getTransformAt(t, 0.5f);
                    MemoryStream out;
                    v.save(out);
                } else {
                    EXPECT_EQ(v.getNumChannels(), 0);
                }
            }
        }
    }
    // Guards against the loop passing without ever entering the success branch.
    EXPECT_GT(loaded, 0);
}

TEST(MeshVoxelHostile, RefusedAllocations) {
    std::vector<Channel> channels = hostileChannels();
    // This payload needs more than either the limit of 90000 or the largest limit in the list
    // below, 65536, so the load is bound to meet a refusal.
    channels.push_back(bytesChannel(3000, kvmeshTesting::pattern(100000), 1, true));
    const Bytes block = voxelBlock(channels);
    {
        MeshVoxel v;
        MemoryStream s(block);
        vallocTesting::failAbove(90000);
        const ErrorCode e = v.load(s, 0.0f, 0, 1.0f, 0);
        // The limit has to be lifted before the ASSERT, which leaves the test on failure and would
        // otherwise keep it in force for later tests.
        vallocTesting::reset();
        ASSERT_TRUE(e.isError());
        EXPECT_STREQ(e.getText(), "Error loading mesh voxel");
        EXPECT_EQ(v.getNumChannels(), 0);
    }
    // Every allocation refused in turn, by size and from the first on.
    for (size_t limit :
         {size_t(0), size_t(8), size_t(64), size_t(512), size_t(4096), size_t(65536)}) {
        SCOPED_TRACE(limit);
        MeshVoxel v;
        MemoryStream s(block);
        vallocTesting::failAbove(limit);
        const ErrorCode e = v.load(s, 0.0f, 0, 1.0f, 0);
        vallocTesting::reset();
        ASSERT_TRUE(e.isError());
        EXPECT_STREQ(e.getText(), "Error loading mesh voxel");
        EXPECT_EQ(v.getNumChannels(), 0);
    }
    for (int n = 1; n <= 3; ++n) {
        MeshVoxel v;
        MemoryStream s(block);
        vallocTesting::failNext(n);
        const ErrorCode e = v.load(s, 0.0f, 0, 1.0f, 0);
        vallocTesting::reset();
        ASSERT_TRUE(e.isError());
        EXPECT_EQ(v.getNumChannels(), 0);
    }
}

} // namespace

namespace {

// Many small channels around the read-ahead block's edges, a few larger than a block, some
// compressed: a stream that tells its size is read through the load's own block and one that
// cannot is read directly; both give the same channels and leave the stream at the same place,
// the end of the voxel, from which the next voxel loads.
TEST(MeshVoxelLoad, ReadAheadMatchesDirectReads) {
    // The fixed seed makes every run use the same sizes.
    std::mt19937 random(7);
    std::vector<Channel> first;
    for (uint16_t i = 0; i < 700; ++i) {
        // About one channel in eight has 8000 to 19999 bytes and the rest 0 to 40, which includes
        // empty payloads and sizes on both sides of save's 16-byte limit.
        const size_t size = random() % 8 == 0 ? 8000 + random() % 12000 : random() % 41;
        Channel c = bytesChannel(uint16_t(3000 + i), kvmeshTesting::pattern(size, i + 1), 1,
                                 random() % 5 == 0);
        first.push_back(c);
    }
    const Bytes a = voxelBlock(first);
    const Bytes b = voxelBlock({bytesChannel(3000, kvmeshTesting::pattern(300, 99))});
    // Laid out by copies: GCC 12 at -O3 takes inserts after a short start for an overrun.
    Bytes file(5 + a.size() + b.size(), 0xEE);
    std::memcpy(file.data() + 5, a.data(), a.size());
    std::memcpy(file.data() + 5 + a.size(), b.data(), b.size());
    for (bool sized : {true, false}) {
        SCOPED_TRACE(sized);
        MemoryStream s(file);
        if (!sized) {
            s.hideSize();
        }
        // The voxel starts five bytes into the file, so positions taken from the file's start
        // instead of the block's would show up.
        ASSERT_TRUE(s.Seek(5).isSuccess());
        MeshVoxel v;
        ASSERT_TRUE(v.load(s, 0.0f, 0, 1.0f, 0).isSuccess());
        // Bytes read ahead must be given back: the stream has to stand right after the last
        // checksum, where the next voxel's count begins.
        EXPECT_EQ(s.Tell(), int64_t(5 + a.size()));
        ASSERT_EQ(v.getNumChannels(), int(first.size()));
        for (const Channel& c : first) {
            const MeshChannel* got = v.getChannel(c.id);
            ASSERT_NE(got, nullptr) << c.id;
            ASSERT_EQ(got->dataSize(), c.data.size()) << c.id;
            // Empty channels are let through first, since their data may be null and must not
            // reach memcmp.
            EXPECT_TRUE(c.data.empty() || !std::memcmp(got->data, c.data.data(), c.data.size()))
                << c.id;
        }
        MeshVoxel next;
        ASSERT_TRUE(next.load(s, 0.0f, 0, 1.0f, 0).isSuccess());
        ASSERT_EQ(next.getNumChannels(), 1);
        EXPECT_EQ(s.Tell(), int64_t(file.size()));
    }
}

} // namespace
