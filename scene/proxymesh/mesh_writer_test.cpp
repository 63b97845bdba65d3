/*
 * Checks the kvmesh writer by comparing its bytes with files made by a separate builder and by
 * reading its output back through DefMeshFile. ListSource supplies small voxels from memory, and
 * framesOf turns a file into its voxel counts per frame, which most layout checks compare. The
 * tests go from the one-frame save through incremental writing and appending to failures, where
 * MemoryStream makes a chosen write or seek fail. Expected sizes follow from a 4-byte frame count
 * and 36 bytes per record.
 */
#include "scene/proxymesh/mesh_file.h"

#include "scene/proxymesh/testing/kvmesh_bytes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace KUtils;
using kvmeshTesting::Bytes;
using kvmeshTesting::ByteWriter;
using kvmeshTesting::Channel;
using kvmeshTesting::MemoryStream;
using kvmeshTesting::points;
using kvmeshTesting::TempDir;
using kvmeshTesting::triangles;
using kvmeshTesting::voxelBlock;

// Channels of voxel i, in id order, as the builder and the voxel both write them.
std::vector<Channel> channelsOf(int i) {
    const float x = float(i);
    return {points(0, {x, 0, 0, x + 1, 0, 0, x, 1, 0}, 1), triangles(1, {0, 1, 2}),
            Channel{9, 0, 4, 4, 1, kvmeshTesting::ints({i})}};
}

// An in-memory source of loaded voxels; voxel `failing` cannot be got.
class ListSource : public MeshInterface {
public:
    // Each voxel is loaded from builder bytes through MeshVoxel::load, so a later save starts from
    // real loaded channels.
    explicit ListSource(int n, int failing = -1) : m_failing(failing) {
        for (int i = 0; i < n; ++i) {
            auto v = std::make_unique<MeshVoxel>();
            MemoryStream s(voxelBlock(channelsOf(i)));
            EXPECT_TRUE(v->load(s, 0, 0, 1, 0).isSuccess());
            m_voxels.push_back(std::move(v));
        }
    }
    int getNumVoxels() override { return int(m_voxels.size()); }
    // The box is both stored in out and returned, which lets a test pass the call straight to
    // writeVoxel. Voxel 2 gets x from 2 to 3, y from 0 to 1 and z 0.
    Box getVoxelBBox(Box& out, int index) override {
        out = Box();
        out.min[0] = float(index);
        out.max[0] = float(index) + 1;
        out.max[1] = 1;
        out.min[1] = out.min[2] = out.max[2] = 0;
        return out;
    }
    uint32_t getVoxelFlags(int index) override { return index == 0 ? kVoxelPreview : kVoxelMesh; }
    MeshVoxel* getVoxelByIndex(int index, uint64_t*) override {
        ++gets;
        return index == m_failing ? nullptr : m_voxels[size_t(index)].get();
    }
    // The source keeps ownership of its voxels, so a release is only counted, to be compared with
    // gets.
    void releaseVoxel(MeshVoxel*, uint64_t*) override { ++releases; }
    MeshVoxel* voxel(int i) { return m_voxels[size_t(i)].get(); }

    int gets = 0;
    int releases = 0;

private:
    std::vector<std::unique_ptr<MeshVoxel>> m_voxels;
    int m_failing;
};

// The one-frame file of the builder for the same content.
Bytes builtFile(int n) {
    std::vector<kvmeshTesting::Voxel> frame;
    // An empty source is enough here: the box and flags depend on the index alone, so builder and
    // writer get the same values.
    ListSource source(0);
    for (int i = 0; i < n; ++i) {
        kvmeshTesting::Voxel v;
        v.block = voxelBlock(channelsOf(i), nullptr, true);
        Box b;
        source.getVoxelBBox(b, i);
        std::memcpy(v.boxMin, b.min, 12);
        std::memcpy(v.boxMax, b.max, 12);
        v.flags = source.getVoxelFlags(i);
        frame.push_back(v);
    }
    return kvmeshTesting::kvmeshFile({frame}, false);
}

// Each voxel of each frame is also loaded and released, so a wrong offset in the table shows up
// here and not only a wrong count.
std::vector<int> framesOf(const Bytes& bytes) {
    TempDir dir;
    const std::string path = dir.write("r.kvmesh", bytes);
    DefMeshFile f;
    EXPECT_TRUE(f.init(path.c_str()).isSuccess()) << f.init(path.c_str()).toCharString().c_str();
    std::vector<int> counts;
    for (int i = 0; i < f.getNumFrames(); ++i) {
        f.setCurrentFrame(float(i));
        counts.push_back(f.getNumVoxels());
        for (int k = 0; k < f.getNumVoxels(); ++k) {
            MeshVoxel* v = f.getVoxelByIndex(k, nullptr);
            EXPECT_TRUE(v) << i << ":" << k;
            f.releaseVoxel(v, nullptr);
        }
    }
    return counts;
}

TEST(MeshWriter, OneFrameMatchesTheBuilder) {
    ListSource source(3);
    MemoryStream s;
    ErrorCode e;
    ASSERT_TRUE(source.saveToStream(s, e)) << e.toCharString().c_str();
    EXPECT_EQ(s.data(), builtFile(3));
    EXPECT_EQ(source.gets, 3);
    EXPECT_EQ(source.releases, 3);
    EXPECT_EQ(framesOf(s.data()), std::vector<int>{3});

    TempDir dir;
    const std::string path = dir.path("three.kvmesh");
    ASSERT_TRUE(source.saveToFile(path.c_str()));
    DefMeshFile f;
    ASSERT_TRUE(f.init(path.c_str()).isSuccess());
    Box b;
    f.getVoxelBBox(b, 2);
    EXPECT_EQ(b.min[0], 2.0f);
    EXPECT_EQ(f.getVoxelFlags(0), kVoxelPreview);
    MeshVoxel* v = f.getVoxelByIndex(2, nullptr);
    EXPECT_EQ(v->getVertices()[0].x, 2.0f);
    f.releaseVoxel(v, nullptr);

    ListSource empty(0);
    MemoryStream none;
    ASSERT_TRUE(empty.saveToStream(none));
    // writeStart accounts for 19 bytes, the last 8 being the table-offset field, and the table is
    // a single 4-byte count of 0.
    EXPECT_EQ(none.data().size(), 19u + 4u);
    EXPECT_EQ(framesOf(none.data()), std::vector<int>{});
}

TEST(MeshWriter, IncrementalFramesAndEmptyFrames) {
    ListSource source(3);
    MemoryStream s;
    kvmeshWriter* w = source.beginWrite(s, false);
    ASSERT_TRUE(w);
    Box b;
    EXPECT_TRUE(source.writeVoxel(source.voxel(0), source.getVoxelBBox(b, 0), 1, w));
    EXPECT_TRUE(source.writeVoxel(source.voxel(1), source.getVoxelBBox(b, 1), 1, w));
    EXPECT_TRUE(source.nextFrame(w));
    EXPECT_TRUE(source.writeVoxel(source.voxel(2), source.getVoxelBBox(b, 2), 1, w));
    EXPECT_TRUE(source.endWrite(w));
    EXPECT_EQ(framesOf(s.data()), (std::vector<int>{2, 1}));
    // The last four bytes of an incremental file are the end marker, a count of 0.
    uint32_t last;
    std::memcpy(&last, s.data().data() + s.data().size() - 4, 4);
    EXPECT_EQ(last, 0u);

    MemoryStream gap;
    w = source.beginWrite(gap, false);
    source.writeVoxel(source.voxel(0), b, 1, w);
    // Two calls in a row leave the middle frame empty. Its count of 0 reads the same as the end
    // marker, so the reader reports one frame and not the voxel written after the gap.
    source.nextFrame(w);
    source.nextFrame(w);
    source.writeVoxel(source.voxel(1), b, 1, w);
    ASSERT_TRUE(source.endWrite(w));
    EXPECT_EQ(framesOf(gap.data()), std::vector<int>{1});

    // A null voxel appends no entry.
    MemoryStream nulls;
    w = source.beginWrite(nulls, false);
    ErrorCode e;
    EXPECT_FALSE(source.writeVoxel(nullptr, b, 1, w, e));
    EXPECT_TRUE(e.isError());
    EXPECT_EQ(w->frames.back().size(), 0u);
    // The writer remembers the failed call, so endWrite returns false even though its own writes
    // succeed.
    EXPECT_FALSE(source.endWrite(w, e));
}

TEST(MeshWriter, Append) {
    ListSource source(3);
    Box b;
    {
        MemoryStream s;
        ListSource two(2);
        ASSERT_TRUE(two.saveToStream(s));
        // The old table is one 4-byte count and two 36-byte records at the end of the file, 76
        // bytes in all. beginWrite must leave the stream at its start.
        const size_t oldTable = s.data().size() - 4 - 2 * 36;
        s.Seek(0);
        kvmeshWriter* w = source.beginWrite(s, true);
        ASSERT_TRUE(w);
        EXPECT_EQ(s.Tell(), int64_t(oldTable));
        source.writeVoxel(source.voxel(2), source.getVoxelBBox(b, 2), 1, w);
        ASSERT_TRUE(source.endWrite(w));
        EXPECT_EQ(framesOf(s.data()), std::vector<int>{3});
    }
    {
        MemoryStream s;
        kvmeshWriter* w = source.beginWrite(s, false);
        source.writeVoxel(source.voxel(0), b, 1, w);
        source.writeVoxel(source.voxel(1), b, 1, w);
        ASSERT_TRUE(source.endWrite(w));
        w = source.beginWrite(s, true);
        ASSERT_TRUE(w);
        source.writeVoxel(source.voxel(2), b, 1, w);
        ASSERT_TRUE(source.endWrite(w));
        // This file ends with a marker, so the appended voxel opens a second frame instead of
        // joining the first as above.
        EXPECT_EQ(framesOf(s.data()), (std::vector<int>{2, 1}));
    }
    {
        // A shorter new table leaves old bytes after its end marker.
        MemoryStream s;
        kvmeshWriter* w = source.beginWrite(s, false);
        for (int f = 0; f < 3; ++f) {
            source.writeVoxel(source.voxel(0), b, 1, w);
            source.nextFrame(w);
        }
        ASSERT_TRUE(source.endWrite(w));
        const size_t before = s.data().size();
        w = source.beginWrite(s, true);
        ASSERT_TRUE(w);
        // The last frame was left empty: the new voxels form frame 3.
        ASSERT_TRUE(source.endWrite(w));
        // Three calls of nextFrame leave a fourth, empty frame. The table is three records and
        // five counts, 3 * 36 + 5 * 4 = 128 bytes; reading it stops at the fourth count, makes the
        // same empty frame again, and the rewritten table fills the same bytes.
        EXPECT_EQ(s.data().size(), before);
        EXPECT_EQ(framesOf(s.data()), (std::vector<int>{1, 1, 1}));
    }
    {
        Bytes notMagic = builtFile(1);
        notMagic[2] = 'X';
        MemoryStream s(notMagic);
        ErrorCode e;
        EXPECT_EQ(source.beginWrite(s, true, e), nullptr);
        EXPECT_STREQ(e.getText(), "ID doesn't match");
        // The header is checked before anything is written, so a refused append leaves the
        // stream's bytes as they were.
        EXPECT_EQ(s.data(), notMagic);
    }
    {
        // A count that does not fit the bytes left reserves nothing and writes nothing.
        Bytes bytes = builtFile(2);
        const size_t count = bytes.size() - 4 - 2 * 36;
        // Read as a little-endian count this is 268435455 records, while only two follow.
        std::memcpy(bytes.data() + count, "\xff\xff\xff\x0f", 4);
        MemoryStream s(bytes);
        ErrorCode e;
        EXPECT_EQ(source.beginWrite(s, true, e), nullptr);
        EXPECT_EQ(e.getCode(), -6);
        EXPECT_EQ(s.data(), bytes);
    }
}

TEST(MeshWriter, FailuresGiveFalseAndTheFirstChain) {
    ListSource source(2);
    // Every write and every seek of a one-frame save, and of a small incremental write.
    auto incremental = [&](MemoryStream& s, ErrorCode& e) {
        Box b;
        kvmeshWriter* w = source.beginWrite(s, false, e);
        if (!w) {
            return false;
        }
        bool ok = source.writeVoxel(source.voxel(0), b, 1, w, e);
        ok = source.nextFrame(w) && ok;
        ErrorCode e2;
        ok = source.writeVoxel(source.voxel(1), b, 1, w, ok ? e : e2) && ok;
        ErrorCode end;
        const bool ended = source.endWrite(w, end);
        if (ok && !ended) {
            e = end;
        }
        return ok && ended;
    };
    auto oneFrame = [&](MemoryStream& s, ErrorCode& e) { return source.saveToStream(s, e); };
    for (auto run : {std::function<bool(MemoryStream&, ErrorCode&)>(oneFrame),
                     std::function<bool(MemoryStream&, ErrorCode&)>(incremental)}) {
        MemoryStream clean;
        ErrorCode e;
        ASSERT_TRUE(run(clean, e));
        // A run without failures gives the number of writes, so the loop can fail each one in
        // turn.
        const int writes = clean.writes();
        for (int k = 1; k <= writes; ++k) {
            MemoryStream s;
            s.failWrite(k);
            EXPECT_FALSE(run(s, e)) << k;
            EXPECT_TRUE(e.isError()) << k;
        }
        for (int k = 1; k <= 4; ++k) {
            MemoryStream s;
            s.failSeek(k);
            const bool ok = run(s, e);
            // A run may make fewer seeks than k, in which case nothing fails and it succeeds. The
            // check is therefore that the result and the error agree.
            EXPECT_EQ(ok, e.isSuccess()) << k;
        }
    }
    // The first voxel's channel count written short.
    MemoryStream s;
    s.failWrite(4);
    ErrorCode e;
    EXPECT_FALSE(source.saveToStream(s, e));
    // The chain reads from the outermost call inwards: the voxel's message first, then the
    // stream's.
    EXPECT_EQ(std::string(e.toCharString().c_str()),
              "[KUtils::MeshVoxel::save] -1: Error writing mesh voxel | [PStream::WriteBuffer] -1: "
              "2 of 4 bytes written");

    ListSource failing(3, 1);
    MemoryStream f;
    EXPECT_FALSE(failing.saveToStream(f, e));
    EXPECT_STREQ(e.getText(), "Voxel 1 could not be loaded");
    EXPECT_FALSE(source.saveToFile("/nowhere/at/all.kvmesh"));
}

TEST(MeshWriter, SkippedChannelsFailTheCopy) {
    // A voxel loaded in level mode has channels without data: its save fails.
    Channel levels{10, 0, 0, 28, 1, Bytes(28, 0)};
    levels.data[0] = 0;
    std::memcpy(levels.data.data(), "\x00\x00\x80\x40", 4); // threshold 4
    kvmeshTesting::Voxel v;
    v.block = voxelBlock({points(0, {0, 0, 0}, 1), levels, Channel{100, 0, 0, 4, 1, Bytes(4, 1)}});
    TempDir dir;
    const std::string path = dir.write("levels.kvmesh", kvmeshTesting::kvmeshFile({{v}}));
    DefMeshFile f;
    ASSERT_TRUE(f.init(path.c_str()).isSuccess());
    class Far : public DetailProvider {
    public:
        // The value 10 lies above the threshold 4 stored in channel 10.
        float evaluate(const Vector&) override { return 10.0f; }
    } far;
    f.setDetailProvider(&far);
    ErrorCode e;
    EXPECT_FALSE(f.saveToFile(dir.path("copy.kvmesh").c_str(), e));
    EXPECT_STREQ(e.getText(), "Error writing mesh voxel");
    EXPECT_STREQ(e.getText(1), "Error writing mesh channel 0");
}

} // namespace
