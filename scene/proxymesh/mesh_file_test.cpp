/*
 * Exercises opening, frame selection, voxel loading, masks, name sets and settings of the mesh
 * file reader with GoogleTest. Small helpers build voxels and whole files as bytes in memory;
 * these are written to a temporary directory, opened through init(), and then queried by frame and
 * voxel index. Each successful get of a voxel adds a use that a release gives back, so many tests
 * read the use count in record() after each step. Failures are compared as complete chain texts,
 * taken from the returned ErrorCode or from an error sink. The Alembic factory and the forced
 * allocation failures are global state, so a test that sets them puts them back before its
 * assertions can end it early.
 */
#include "scene/proxymesh/mesh_file.h"

#include "platform/kova/valloc_testing.h"
#include "scene/proxymesh/testing/kvmesh_bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

namespace {

using namespace KUtils;
using kvmeshTesting::Bytes;
using kvmeshTesting::ByteWriter;
using kvmeshTesting::Channel;
using kvmeshTesting::kvmeshFile;
using kvmeshTesting::points;
using kvmeshTesting::TempDir;
using kvmeshTesting::triangles;
using kvmeshTesting::Voxel;
using kvmeshTesting::voxelBlock;

// Flattens an error and its causes into one line, outermost first and joined by " | ", so that one
// string comparison covers every level. The text is copied into the std::string while the
// temporary from toCharString() is still alive.
std::string chain(const ErrorCode& e) {
    return e.toCharString().c_str();
}

// Builds one triangle with corners (x,0,0), (x+1,0,0) and (x,1,0), and a box whose x range is x to
// x+1. Because x shows up in both the geometry and the box, a test can tell from a coordinate
// which voxel or frame it was given.
Voxel meshVoxel(float x, uint32_t flags = kVoxelMesh) {
    Voxel v;
    // Channel 7 gives each of the three points a velocity of (2,0,0), so a frame fraction of 0.5
    // shifts a loaded vertex by 1 in x.
    v.block = voxelBlock({points(0, {x, 0, 0, x + 1, 0, 0, x, 1, 0}, 1), triangles(1, {0, 1, 2}),
                          points(7, {2, 0, 0, 2, 0, 0, 2, 0, 0}, 1)});
    v.flags = flags;
    v.boxMin[0] = x;
    v.boxMax[0] = x + 1;
    return v;
}

// Four frames of one mesh voxel each, at x = 0, 10, 20, 30.
Bytes fourFrames() {
    return kvmeshFile({{meshVoxel(0)}, {meshVoxel(10)}, {meshVoxel(20)}, {meshVoxel(30)}});
}

// Keeps a reader together with the directory its file lives in. Members are destroyed in reverse
// order, so the reader goes before the directory; keep dir declared ahead of file.
struct OpenFile {
    TempDir dir;
    std::unique_ptr<DefMeshFile> file = std::make_unique<DefMeshFile>();
    ErrorCode open(const Bytes& bytes, const char* name = "f.kvmesh") {
        path = dir.write(name, bytes);
        // The path is kept as a member because the expected error texts contain it.
        return file->init(path.c_str());
    }
    std::string path;
};

// Stores each reported error as text, so a test can check both how many reports came and what they
// said after the ErrorCode itself is gone.
class RecordingSink : public MeshErrorSink {
public:
    void reportError(const ErrorCode& error) override { errors.push_back(chain(error)); }
    std::vector<std::string> errors;
};

TEST(CreateMeshFile, ChoosesTheReaderByExtension) {
    // The extension is what follows the last dot of the final path component, compared without
    // regard to case. So "a.abc.bak" and "d.abc/file" go to the default reader, and a longer
    // extension that merely begins with "abc" does not match. An empty or null path gives no
    // reader at all.
    struct Case {
        const char* path;
        int type; // 0: null
    } cases[] = {{"a.ABC", 2},      {"a.abc", 2},
                 {".abc", 2},       {"a.kvmesh", 1},
                 {"noext", 1},      {"a.abc.bak", 1},
                 {"d.abc/file", 1}, {"", 0},
                 {nullptr, 0},      {"x.abcdefghijklmnopq", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path ? c.path : "(null)");
        std::unique_ptr<MeshFile> f(createMeshFile(c.path));
        if (!c.type) {
            EXPECT_FALSE(f);
            continue;
        }
        ASSERT_TRUE(f);
        EXPECT_EQ(f->getFileType(), c.type);
    }
    std::unique_ptr<MeshFile> abc(createMeshFile("x.abc"));
    // With no factory registered, an .abc path still yields an object of type 2, but its init()
    // refuses with code -1. Callers therefore see the problem on opening, not on creation.
    const ErrorCode e = abc->init("x.abc");
    EXPECT_TRUE(e.isError());
    EXPECT_EQ(e.getCode(), -1);
}

namespace {
// A registered Alembic reader: told apart from the refusing one by a successful open.
class OpeningAlembicFile : public UnreadableAlembicMeshFile {
public:
    using UnreadableAlembicMeshFile::init;
    ErrorCode init(const char*) override { return ErrorCode(); }
};
MeshFile* makeOpeningAlembicFile() {
    return new OpeningAlembicFile;
}
} // namespace

TEST(CreateMeshFile, RegisteredAlembicFactoryMakesTheAbcReaders) {
    // The registration is global and is read when a reader is created. It is cleared right after
    // the two creations and before the first ASSERT, since a failing ASSERT returns at once and
    // would leave the factory in place for later tests.
    setAlembicMeshFileFactory(makeOpeningAlembicFile);
    std::unique_ptr<MeshFile> abc(createMeshFile("x.ABC"));
    std::unique_ptr<MeshFile> other(createMeshFile("x.kvmesh"));
    setAlembicMeshFileFactory(nullptr);
    ASSERT_TRUE(abc);
    EXPECT_TRUE(abc->init("x.abc").isSuccess());
    EXPECT_EQ(other->getFileType(), 1);
    std::unique_ptr<MeshFile> refused(createMeshFile("x.abc"));
    EXPECT_TRUE(refused->init("x.abc").isError()) << "unregistered again";
}

TEST(MeshFileInit, FromAList) {
    DefMeshFile f;
    Table<CharString> none;
    EXPECT_EQ(chain(f.init(none, nullptr)), "[MeshFile::init()] -1: No input file(s)!");
    TempDir dir;
    // Only the first name of a list decides the outcome: the second one names a file that does not
    // exist, and the open still succeeds with the four frames of the first.
    const std::string first = dir.write("first.kvmesh", fourFrames());
    Table<CharString> two;
    two.append(CharString(first.c_str()));
    two.append(CharString("/nowhere/second.kvmesh"));
    EXPECT_TRUE(f.init(two, "/obj").isSuccess());
    EXPECT_EQ(f.getNumFrames(), 4);
    Table<CharString> nullFirst;
    // setCount(1) makes an entry without giving it a name, so the list is not empty and yet has
    // nothing to open; the result is code -1 again.
    nullFirst.setCount(1);
    EXPECT_EQ(f.init(nullFirst, nullptr).getCode(), -1);
}

TEST(MeshFileInit, EachFailureIsItsChain) {
    TempDir dir;
    // A valid header followed by a table offset of zero, which the reader has to refuse before it
    // seeks.
    ByteWriter zeroOffset;
    zeroOffset.raw("kvmesh", 7);
    zeroOffset.u32(4096);
    zeroOffset.u64(0);
    // Passing false leaves out the end marker, so the file stops where the first frame count would
    // be and the read gets 0 of 4 bytes. With the marker, the same empty list would open as a file
    // of no frames.
    Bytes noFrames = kvmeshFile({}, false);
    Bytes cutRecords = kvmeshFile({{meshVoxel(0), meshVoxel(1)}}, false);
    // Two records take 2 * 36 = 72 bytes. Cutting 10 leaves 62, which are the two figures in the
    // expected message.
    cutRecords.resize(cutRecords.size() - 10);
    Bytes badId = fourFrames();
    badId[6] = 'X';
    struct Case {
        const char* name;
        Bytes bytes;
        std::string expected; // with FILE for the path
    } cases[] = {
        {"header", badId,
         "[DefMeshFile::init] -2: Error reading header of input file \"FILE\"! | [readHeader] -1: "
         "ID doesn't match"},
        {"table offset", zeroOffset.bytes,
         "[DefMeshFile::init] -3: Error reading table offset of input file \"FILE\"! | "
         "[readTableOffsetAndSeekTo] -1: Unexpected 0 table offset"},
        {"no frames", noFrames,
         "[DefMeshFile::init] -4: No frame information in input file \"FILE\"! | "
         "[PStream::ReadBuffer] -1: Expected 4 bytes, got 0"},
        {"records", cutRecords,
         "[DefMeshFile::init] -6: Error reading voxel information from input file \"FILE\" with 2 "
         "number of voxels! | [DefMeshFile::init] -1: The records need 72 bytes, 62 are left"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.write("f.kvmesh", c.bytes);
        DefMeshFile f;
        std::string expected = c.expected;
        // The path is known only once the file has been written, so it is put in place of the FILE
        // marker here. Each expected text holds that marker once.
        expected.replace(expected.find("FILE"), 4, path);
        EXPECT_EQ(chain(f.init(path.c_str())), expected);
        // A failed init() must leave the reader without frames, whichever step failed.
        EXPECT_EQ(f.getNumFrames(), 0);
    }
    DefMeshFile f;
    const ErrorCode missing = f.init("/nowhere/x.kvmesh");
    EXPECT_EQ(missing.getCode(), -1);
    EXPECT_STREQ(missing.getText(), "Cannot open input file \"/nowhere/x.kvmesh\"!");
    // The chain has a second entry for the cause below the reader. Its text is not compared, only
    // its presence.
    EXPECT_EQ(missing.count(), 2);
}

TEST(MeshFileInit, RefusedFrameAllocationClosesTheFile) {
    std::vector<Voxel> many(2000, meshVoxel(0));
    // The one-voxel frame comes first so that the refusal hits after a frame has already been
    // stored, and the cleanup has something to give back.
    const Bytes bytes = kvmeshFile({{meshVoxel(0)}, many});
    TempDir dir;
    const std::string path = dir.write("f.kvmesh", bytes);
    const auto before = vallocTesting::figures();
    auto file = std::make_unique<DefMeshFile>();
    // Requests above 15,999 bytes are refused. The frame of 2000 voxels needs at least 2000 * 8 =
    // 16,000 and fails, while the single-record frame passes, as the 2000 in the expected message
    // confirms.
    vallocTesting::failAbove(2000 * 8 - 1);
    const ErrorCode e = file->init(path.c_str());
    vallocTesting::reset();
    EXPECT_EQ(chain(e), "[DefMeshFile::init] -5: Memory allocation failed for input file \"" +
                            path + "\" with 2000 number of voxels!");
    EXPECT_EQ(file->getNumFrames(), 0);
    // The reader is destroyed before the live blocks are compared, because the first figures were
    // taken before it existed.
    file.reset();
    EXPECT_EQ(vallocTesting::figures().liveBlocks, before.liveBlocks);
}

// 100,000 records fill a block of several large pages, which the reader lays out apart from
// small ones.
TEST(MeshFileInit, ALargeFrameKeepsEveryRecord) {
    const Voxel shared = meshVoxel(0);
    std::vector<Voxel> many(100000);
    for (size_t i = 0; i < many.size(); ++i) {
        // Only the first and last voxels carry data, which keeps the file small while still
        // testing loads at both ends of the record block.
        many[i].block = i == 0 || i + 1 == many.size() ? shared.block : Bytes();
        many[i].flags = uint32_t(i) & 0xFFu;
        many[i].boxMin[0] = float(i);
        // Values up to 99,999.5 are exact in a float, so the boxes can be compared for equality
        // below.
        many[i].boxMax[0] = float(i) + 0.5f;
    }
    OpenFile f;
    ASSERT_TRUE(f.open(kvmeshFile({many, {meshVoxel(7)}})).isSuccess());
    ASSERT_EQ(f.file->getNumVoxels(), 100000);
    for (int i = 0; i < 100000; ++i) {
        Box b;
        f.file->getVoxelBBox(b, i);
        ASSERT_EQ(b.min[0], float(i)) << i;
        ASSERT_EQ(b.max[0], float(i) + 0.5f) << i;
        ASSERT_EQ(f.file->getVoxelFlags(i), uint32_t(i) & 0xFFu) << i;
        ASSERT_EQ(f.file->record(i)->useCount, 0u) << i;
    }
    for (int i : {0, 99999}) {
        uint64_t added = 0;
        MeshVoxel* v = f.file->getVoxelByIndex(i, &added);
        ASSERT_NE(v, nullptr) << i;
        EXPECT_GT(added, 0u);
        // The use count holds the number of users together with the kLoaded flag, so one user of a
        // loaded voxel reads as kLoaded | 1. When the last user leaves, the flag goes too and the
        // whole value is 0.
        EXPECT_EQ(f.file->record(i)->useCount, VoxelInfo::kLoaded | 1u);
        uint64_t freed = 0;
        f.file->releaseVoxel(v, &freed);
        EXPECT_EQ(freed, added);
        EXPECT_EQ(f.file->record(i)->useCount, 0u);
    }
    // The second frame follows the large block in the table, so reading 7 here shows that the
    // large frame's length was stepped over correctly.
    f.file->setCurrentFrame(1);
    Box b;
    f.file->getVoxelBBox(b, 0);
    EXPECT_EQ(f.file->getNumVoxels(), 1);
    EXPECT_EQ(b.min[0], 7.0f);
}

// A frame's use counts are made by its first get: before it, releases and queries see no use;
// a first get without memory for them fails with its chain and leaves nothing loaded, and the
// next get loads.
TEST(MeshFileInit, UseStateOfAFrameIsMadeByItsFirstGet) {
    OpenFile f;
    ASSERT_TRUE(f.open(kvmeshFile({{meshVoxel(0), meshVoxel(1)}, {meshVoxel(5)}})).isSuccess());
    // Starts at a nonzero value so that the 0 below proves the release wrote its result even
    // though it had nothing to free.
    uint64_t memory = 7;
    f.file->releaseVoxelByIndex(1, &memory);
    EXPECT_EQ(memory, 0u);
    // A voxel that the reader never handed out, but whose indices name a real record. Releasing it
    // must not disturb that record.
    MeshVoxel stranger;
    stranger.frameIndex = 0;
    stranger.voxelIndex = 1;
    f.file->releaseVoxel(&stranger, nullptr);
    EXPECT_EQ(f.file->record(1)->useCount, 0u);
    EXPECT_EQ(f.file->record(1)->voxel, nullptr);

    RecordingSink sink;
    f.file->setErrorSink(&sink);
    vallocTesting::failNext(1);
    EXPECT_EQ(f.file->getVoxelByIndex(1, nullptr), nullptr);
    vallocTesting::reset();
    ASSERT_EQ(sink.errors.size(), 1u);
    EXPECT_EQ(sink.errors[0], "[DefMeshFile::getVoxel] -1: Error loading voxel 1 for mesh file \"" +
                                  f.path +
                                  "\" | [DefMeshFile::getVoxel] -1: Memory allocation failure");
    EXPECT_EQ(f.file->record(1)->useCount, 0u);

    MeshVoxel* v = f.file->getVoxelByIndex(1, nullptr);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(f.file->record(1)->useCount, VoxelInfo::kLoaded | 1u);
    EXPECT_EQ(f.file->record(1)->voxel, v);
    EXPECT_EQ(f.file->record(0)->useCount, 0u);
    f.file->setCurrentFrame(1);
    EXPECT_EQ(f.file->record(0)->useCount, 0u); // the other frame's states are not made
    // record() looks in the selected frame, and frame 1 has no record 1, so frame 0 is selected
    // again before the count is checked.
    f.file->setCurrentFrame(0);
    f.file->releaseVoxel(v, nullptr);
    EXPECT_EQ(f.file->record(1)->useCount, 0u);
}

TEST(MeshFileInit, CloseFreesVoxelsStillInUse) {
    TempDir dir;
    const std::string path = dir.write("f.kvmesh", fourFrames());
    const auto before = vallocTesting::figures();
    auto file = std::make_unique<DefMeshFile>();
    ASSERT_TRUE(file->init(path.c_str()).isSuccess());
    // The use is left open on purpose: close() has to free the voxel itself, and the pointer must
    // not be used afterwards.
    ASSERT_NE(file->getVoxelByIndex(0, nullptr), nullptr);
    file->close();
    EXPECT_EQ(file->getNumFrames(), 0);
    file.reset();
    EXPECT_EQ(vallocTesting::figures().liveBlocks, before.liveBlocks);
}

TEST(MeshFileInit, EveryCutOfAThreeFrameFile) {
    const Bytes bytes = kvmeshFile({{meshVoxel(0), meshVoxel(1)}, {meshVoxel(2)}, {meshVoxel(3)}});
    // Finds the table by counting back from the end: a 4-byte end marker, four 36-byte records and
    // three 4-byte counts, 160 bytes in all.
    const size_t table = bytes.size() - 4 - 4 * 36 - 3 * 4;
    TempDir dir;
    for (size_t n = 0; n < bytes.size(); ++n) {
        const std::string path =
            dir.write("cut.kvmesh", Bytes(bytes.begin(), bytes.begin() + long(n)));
        DefMeshFile f;
        const ErrorCode e = f.init(path.c_str());
        // Below table + 76 bytes the first frame, a count and two records, is incomplete and the
        // open must fail. From there on a cut may either fail or succeed, but a success has to
        // report one to three frames.
        if (n < table + 4 + 2 * 36) {
            EXPECT_TRUE(e.isError()) << n;
        } else if (e.isSuccess()) {
            EXPECT_GE(f.getNumFrames(), 1);
            EXPECT_LE(f.getNumFrames(), 3);
        }
    }
}

// What an open leaves of a file's table, against the frame-by-frame reader of the format
// (readVoxelTable): the same failure chain, or the same frames with the same records.
struct TableOutcome {
    std::string error;
    std::vector<std::vector<VoxelRecord>> frames;
};

bool sameFrames(const std::vector<std::vector<VoxelRecord>>& a,
                const std::vector<std::vector<VoxelRecord>>& b) {
    const auto same = [](const VoxelRecord& x, const VoxelRecord& y) {
        // Boxes are compared by their bytes, not as floats. Random table bytes can form a NaN,
        // which is unequal to itself, and a plain comparison would also miss a change from 0 to
        // -0.
        return x.offset == y.offset && std::memcmp(x.boxMin, y.boxMin, 12) == 0 &&
               std::memcmp(x.boxMax, y.boxMax, 12) == 0 && x.flags == y.flags;
    };
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [&](const auto& x, const auto& y) {
        return std::equal(x.begin(), x.end(), y.begin(), y.end(), same);
    });
}

// Reads the table through the reader under test, selecting each frame in turn and copying its
// records into the plain record type of the format.
TableOutcome openedTable(const std::string& path) {
    TableOutcome out;
    DefMeshFile f;
    const ErrorCode e = f.init(path.c_str());
    if (e.isError()) {
        out.error = chain(e);
        return out;
    }
    for (int k = 0; k < f.getNumFrames(); ++k) {
        f.setCurrentFrame(float(k));
        out.frames.emplace_back();
        for (int i = 0; i < f.getNumVoxels(); ++i) {
            const VoxelInfo info = *f.record(i);
            VoxelRecord r;
            r.offset = info.offset;
            std::memcpy(r.boxMin, info.box.min, 12);
            std::memcpy(r.boxMax, info.box.max, 12);
            r.flags = info.flags;
            out.frames.back().push_back(r);
        }
    }
    return out;
}

// Reads the same table one frame at a time, as the reference. The text "no table" stands for a
// failure before the table is reached, which the caller treats as a mistake in its test data.
TableOutcome walkedTable(const std::string& path) {
    TableOutcome out;
    PFileStream in;
    uint64_t offset = 0;
    if (in.Open(path.c_str(), KovaOS::GENERIC_READ, KovaOS::FILE_SHARE_READ, 0).isError() ||
        readHeader(in).isError() || readTableOffsetAndSeekTo(in, offset).isError()) {
        out.error = "no table";
        return out;
    }
    const ErrorCode e = readVoxelTable(in, path.c_str(), out.frames);
    if (e.isError()) {
        out.error = chain(e);
        // Frames read before the failure are dropped, since a reader whose init() failed has none
        // to show.
        out.frames.clear();
    }
    return out;
}

// Truncated files, shrunk, oversized and random counts, bytes after the table, and a table
// larger than a large page.
TEST(MeshFileInit, TableIsOpenedAsTheFrameByFrameReadHasIt) {
    const Bytes three = kvmeshFile({{meshVoxel(0), meshVoxel(1)}, {meshVoxel(2)}, {meshVoxel(3)}});
    const size_t table = three.size() - 4 - 4 * 36 - 3 * 4;
    std::vector<std::pair<std::string, Bytes>> files;
    // Cuts start at the table itself, so the header and the table offset stay whole and every case
    // gets as far as reading counts.
    for (size_t n = table; n <= three.size(); ++n) {
        files.emplace_back("cut at " + std::to_string(n),
                           Bytes(three.begin(), three.begin() + long(n)));
    }
    const auto withCount = [&](size_t frameAt, uint32_t count) {
        Bytes b = three;
        std::memcpy(b.data() + frameAt, &count, 4);
        return b;
    };
    // The first frame takes 4 + 2 * 36 = 76 bytes and the second 4 + 36 = 40, which gives the
    // positions of the next two counts.
    const size_t second = table + 4 + 2 * 36, third = second + 4 + 36;
    // Three records need 108 bytes and only 80 follow the second count. In the next case two
    // records need 72 and 40 are left.
    files.emplace_back("second count oversized", withCount(second, 3));
    files.emplace_back("third count oversized", withCount(third, 2));
    // With the count cut to 1, the first bytes of the second record are read as the next frame's
    // count. Grown to 3, the frame swallows the second frame's count and part of its record
    // instead. Both readers must go astray in the same way.
    files.emplace_back("first count shrunk", withCount(table, 1));
    files.emplace_back("first count grown", withCount(table, 3));
    files.emplace_back("count past the limit", withCount(second, kMaxVoxelsPerFrame + 1));
    // Multiplied by 36 this count does not fit in 32 bits, so a size check done in that width
    // would wrap.
    files.emplace_back("count of every bit", withCount(third, 0xFFFFFFFFu));
    files.emplace_back("second count zero", withCount(second, 0));
    Bytes trailing = three;
    trailing.insert(trailing.end(), {1, 2, 3, 4, 5, 6, 7});
    files.emplace_back("bytes after the end marker", trailing);
    Bytes noMarker = kvmeshFile({{meshVoxel(0)}, {meshVoxel(1)}}, false);
    // Adds the file before appending a byte, so the four cases end in 0, 1, 2 and 3 stray bytes,
    // each too few for a count.
    for (size_t extra = 0; extra < 4; ++extra) {
        files.emplace_back("a partial count after the last frame " + std::to_string(extra),
                           noMarker);
        noMarker.push_back(0x11);
    }
    uint32_t seed = 12345;
    // The fixed seed makes each run produce the same files. The low bits of such a generator
    // repeat after short periods, so they are shifted out before the modulo operations use the
    // value.
    const auto next = [&seed] { return seed = seed * 1103515245u + 12345u, seed >> 8; };
    for (int round = 0; round < 60; ++round) {
        Bytes b = three;
        for (int k = 0, n = 1 + int(next() % 3); k < n; ++k) {
            // Changes one to three bytes, all inside the table, and the resize below never cuts
            // before it, so the header stays readable.
            b[table + next() % (b.size() - table)] = uint8_t(next());
        }
        if (next() % 2) {
            b.resize(table + next() % (b.size() - table + 1));
        }
        files.emplace_back("random " + std::to_string(round), b);
    }
    // 60,000 records and 3 (2.16 MB of table), whole and cut in either frame.
    std::vector<Voxel> many(60000);
    for (size_t i = 0; i < many.size(); ++i) {
        many[i].flags = uint32_t(i * 2654435761u);
        many[i].boxMin[1] = float(i);
        // For i = 0 this is -0, which the byte comparison tells apart from 0.
        many[i].boxMax[2] = -float(i);
    }
    many[0].block = meshVoxel(0).block;
    const Bytes large = kvmeshFile({many, {meshVoxel(1), meshVoxel(2), meshVoxel(3)}});
    const size_t largeTable = large.size() - 4 - 60003 * 36 - 2 * 4;
    files.emplace_back("large", large);
    // The cuts fall 7 bytes into record 1000 of the first frame, at 2 MiB of the file, 14 bytes
    // into the second record of the second frame (50 - 36), and just before the end marker.
    for (size_t cut : {largeTable + 4 + 1000 * 36 + 7, size_t(2) << 20,
                       largeTable + 8 + 60000 * 36 + 50, large.size() - 4}) {
        files.emplace_back("large cut at " + std::to_string(cut),
                           Bytes(large.begin(), large.begin() + long(cut)));
    }
    TempDir dir;
    for (const auto& [name, bytes] : files) {
        SCOPED_TRACE(name);
        const std::string path = dir.write("t.kvmesh", bytes);
        const TableOutcome expected = walkedTable(path);
        // Guards the test data: if the reference could not even reach the table, the comparison
        // would say nothing about it.
        ASSERT_NE(expected.error, "no table");
        const TableOutcome got = openedTable(path);
        EXPECT_EQ(got.error, expected.error);
        EXPECT_EQ(got.frames.size(), expected.frames.size());
        EXPECT_TRUE(sameFrames(got.frames, expected.frames));
    }
}

TEST(MeshFileFrames, TableShapes) {
    {
        OpenFile f;
        // The end marker is optional: a file that stops right after a complete frame opens with
        // all its frames.
        ASSERT_TRUE(f.open(kvmeshFile({{meshVoxel(0)}, {meshVoxel(1)}}, false)).isSuccess());
        EXPECT_EQ(f.file->getNumFrames(), 2);
    }
    {
        OpenFile f;
        // A frame count of zero is the end marker, so the table ends before the second frame is
        // seen. The open succeeds with no frames, and every query must cope with that.
        ASSERT_TRUE(f.open(kvmeshFile({{}, {meshVoxel(1)}}, true)).isSuccess());
        EXPECT_EQ(f.file->getNumFrames(), 0);
        EXPECT_EQ(f.file->getNumVoxels(), 0);
        Box b;
        EXPECT_TRUE(f.file->getBBox(b).isEmpty());
        EXPECT_EQ(f.file->getVoxelByIndex(0, nullptr), nullptr);
        // Selecting a time wraps it by the number of frames, which is zero here; neither this nor
        // a NaN may do harm.
        f.file->setCurrentFrame(2.5f);
        f.file->setCurrentFrame(std::numeric_limits<float>::quiet_NaN());
        EXPECT_EQ(f.file->getNumVoxels(), 0);
    }
    {
        OpenFile f;
        // An empty frame in the middle ends the table as well, so the third frame is not
        // reachable.
        ASSERT_TRUE(f.open(kvmeshFile({{meshVoxel(0)}, {}, {meshVoxel(1)}}, true)).isSuccess());
        EXPECT_EQ(f.file->getNumFrames(), 1);
    }
}

TEST(MeshFileFrames, Selection) {
    OpenFile f;
    ASSERT_TRUE(f.open(fourFrames()).isSuccess());
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float t;
        int frame;
        float fraction;
    } cases[] = {{5.25f, 1, 0.25f},
                 {3.0f, 3, 0.0f},
                 {-0.5f, 3, 0.5f},
                 {0.0f, 0, 0.0f},
                 {std::numeric_limits<float>::quiet_NaN(), 0, 0.0f},
                 {inf, 0, 0.0f},
                 {-inf, 0, 0.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.t);
        f.file->setCurrentFrame(c.t);
        EXPECT_EQ(f.file->getCurrentFrame(), c.frame);
        EXPECT_EQ(f.file->getFrameFraction(), c.fraction);
    }
    // Wrapping this gives 4 - 1e-9, which rounds to 4.0 in a float and would name a frame past the
    // last one. The test accepts any result within range.
    f.file->setCurrentFrame(-1e-9f);
    EXPECT_GE(f.file->getCurrentFrame(), 0);
    EXPECT_LT(f.file->getCurrentFrame(), 4);
    EXPECT_GE(f.file->getFrameFraction(), 0.0f);
    EXPECT_LT(f.file->getFrameFraction(), 1.0f);

    // Voxels loaded after selecting 2.5 move by half their velocity; one loaded before stays.
    f.file->setCurrentFrame(2.0f);
    MeshVoxel* before = f.file->getVoxelByIndex(0, nullptr);
    ASSERT_TRUE(before);
    EXPECT_EQ(before->getVertices()[0].x, 20.0f);
    f.file->setCurrentFrame(2.5f);
    EXPECT_EQ(before->getVertices()[0].x, 20.0f);
    // The earlier use has to be released first. While it is held, another get would return the
    // same loaded voxel with its vertices at 20.
    f.file->releaseVoxel(before, nullptr);
    MeshVoxel* after = f.file->getVoxelByIndex(0, nullptr);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->frameIndex, 2);
    // 20 plus half of the velocity 2.
    EXPECT_EQ(after->getVertices()[0].x, 21.0f);
    f.file->releaseVoxel(after, nullptr);
}

TEST(MeshFileVoxels, UsesMemoryAndIndices) {
    OpenFile f;
    ASSERT_TRUE(f.open(kvmeshFile({{meshVoxel(0), meshVoxel(5)}})).isSuccess());
    uint64_t added = 0;
    MeshVoxel* a = f.file->getVoxelByIndex(1, &added);
    ASSERT_TRUE(a);
    EXPECT_EQ(added, a->getMemoryUsage());
    EXPECT_EQ(a->voxelIndex, 1);
    uint64_t again = 1;
    EXPECT_EQ(f.file->getVoxelByIndex(1, &again), a);
    // A repeated get returns the same voxel and adds no memory; it just raises the use count to 2.
    // The release below then frees nothing, since one use remains.
    EXPECT_EQ(again, 0u);
    uint64_t freed = 1;
    f.file->releaseVoxel(a, &freed);
    EXPECT_EQ(freed, 0u);
    EXPECT_EQ(f.file->record(1)->useCount, VoxelInfo::kLoaded | 1u);
    // Read before the last release, because that release destroys the voxel.
    const uint64_t expected = a->getMemoryUsage();
    f.file->releaseVoxelByIndex(1, &freed);
    EXPECT_EQ(freed, expected);
    EXPECT_EQ(f.file->record(1)->useCount, 0u);
    // A double release changes nothing.
    f.file->releaseVoxelByIndex(1, &freed);
    EXPECT_EQ(f.file->record(1)->useCount, 0u);
    // A get after the double release counts exactly one use, so the extra release did not push the
    // count below zero or leave a debt.
    MeshVoxel* b = f.file->getVoxelByIndex(1, nullptr);
    ASSERT_TRUE(b);
    EXPECT_EQ(f.file->record(1)->useCount, VoxelInfo::kLoaded | 1u);
    EXPECT_EQ(f.file->getVoxelByIndex(1, nullptr), b);
    f.file->releaseVoxel(b, nullptr);
    EXPECT_EQ(f.file->record(1)->useCount, VoxelInfo::kLoaded | 1u);
    f.file->releaseVoxelByIndex(1, nullptr);
    // One release more than there were gets, which has to be ignored.
    f.file->releaseVoxelByIndex(1, nullptr);
    EXPECT_EQ(f.file->record(1)->useCount, 0u);

    // Indices outside the frame answer as a missing record.
    for (int index : {-1, 2, 1 << 30}) {
        Box box;
        EXPECT_TRUE(f.file->getVoxelBBox(box, index).isEmpty());
        EXPECT_EQ(f.file->getVoxelFlags(index), 0u);
        EXPECT_EQ(f.file->getVoxelByIndex(index, nullptr), nullptr);
        f.file->releaseVoxelByIndex(index, nullptr);
    }
    MeshVoxel stranger;
    // First the frame index is out of range, then the voxel index is; both must be checked before
    // any record is touched.
    stranger.frameIndex = 7;
    f.file->releaseVoxel(&stranger, nullptr);
    stranger.frameIndex = 0;
    stranger.voxelIndex = 9;
    f.file->releaseVoxel(&stranger, nullptr);
    Box whole;
    f.file->getBBox(whole);
    EXPECT_EQ(whole.min[0], 0.0f);
    EXPECT_EQ(whole.max[0], 6.0f);
}

TEST(MeshFileVoxels, FailingVoxelIsRetriedAndReported) {
    Voxel broken = meshVoxel(0);
    // Ten bytes are too few for the voxel's data, so the load fails although the record in the
    // table is sound.
    broken.block.resize(10);
    OpenFile f;
    ASSERT_TRUE(f.open(kvmeshFile({{broken, meshVoxel(1)}}, false)).isSuccess());
    RecordingSink sink;
    f.file->setErrorSink(&sink);
    // A failure is not remembered: each get tries the load again, reports it again and leaves the
    // count at 0, which is why three attempts give three reports.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(f.file->getVoxelByIndex(0, nullptr), nullptr);
        EXPECT_EQ(f.file->record(0)->useCount, 0u);
    }
    ASSERT_EQ(sink.errors.size(), 3u);
    EXPECT_EQ(sink.errors[0].rfind("[DefMeshFile::getVoxel] -1: Error loading voxel 0 for mesh "
                                   "file \"" +
                                       f.path +
                                       "\" | [KUtils::MeshVoxel::load] -1: "
                                       "Error loading mesh voxel | ",
                                   0),
              0u)
        << sink.errors[0];
    MeshVoxel* good = f.file->getVoxelByIndex(1, nullptr);
    EXPECT_TRUE(good);
    f.file->releaseVoxel(good, nullptr);
}

TEST(MeshFileMasks, VisibilityAndPreview) {
    Voxel preview;
    preview.flags = kVoxelPreview;
    preview.block = voxelBlock(
        {points(0, {0, 0, 0, 1, 0, 0, 0, 1, 0}, 1), triangles(1, {0, 1, 2, 1, 2, 0, 2, 0, 1}),
         kvmeshTesting::Channel{6, 0, 8, 12, 3,
                                kvmeshTesting::ints({0, 1, 10, 0, 2, 11, 0, 4, 12})},
         points(14, {0, 0, 0, 0, 0, 1, 1, 0, 0, 1, 0, 1, 1, 0, 2, 5, 5, 5}, 15),
         kvmeshTesting::Channel{15, 0, 2, 4, 3, kvmeshTesting::ints({2, 3, 1})},
         points(30, {1, 1, 1, 2, 2, 2, 3, 3, 3}, 0, 0x2000)});
    // Far outside the other boxes, so that it would show at once if the preview record were
    // counted in the frame's box.
    preview.boxMin[0] = -100;
    Voxel hidden = meshVoxel(50, kVoxelMesh | kVoxelHidden);
    OpenFile f;
    ASSERT_TRUE(f.open(kvmeshFile({{meshVoxel(0), preview, meshVoxel(5), hidden}})).isSuccess());
    Box box;
    f.file->getBBox(box);
    EXPECT_EQ(box.min[0], 0.0f); // neither the preview nor the hidden record
    EXPECT_EQ(box.max[0], 6.0f);

    // A mask with fewer bits than the frame has voxels is ignored as a whole, not applied to the
    // first three.
    f.file->setVisibilityMask(BitArray(3, false)); // shorter than the frame: nothing
    EXPECT_EQ(f.file->getVoxelFlags(0), kVoxelMesh);
    f.file->setVisibilityMask(BitArray(4, false));
    EXPECT_TRUE(f.file->getBBox(box).isEmpty());
    // The mask sets the hidden flag in both directions: voxel 3, hidden in the file, becomes
    // visible, and voxel 2 becomes hidden.
    BitArray some(4, true);
    some.set(2, false);
    f.file->setVisibilityMask(some);
    EXPECT_EQ(f.file->getVoxelFlags(3), kVoxelMesh);
    EXPECT_EQ(f.file->getVoxelFlags(2), kVoxelMesh | kVoxelHidden);

    BitArray mask(3, false);
    mask.set(0);
    mask.set(2);
    // The masks are set before the get because they take effect while a voxel is being loaded.
    f.file->setFaceMask(mask);
    f.file->setStrandMask(mask);
    f.file->setParticleMask(BitArray(2, true)); // shorter than the particles
    MeshVoxel* p = f.file->getVoxelByIndex(1, nullptr);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->getNumFaces(), 2u);
    // Faces 0 and 2 are kept and moved together, so index 3 is the first corner of the old face 2,
    // which is (2,0,1).
    EXPECT_EQ(p->getFaces()[3], 2);
    const MeshChannel* info = p->getChannel(6);
    EXPECT_EQ(info->elementCount, 3u);
    // Channel 6 moves along with the faces: its second element is now (0,4,12), formerly the
    // third, while its elementCount stays at 3.
    EXPECT_EQ(static_cast<const int32_t*>(info->data)[5], 12);
    EXPECT_EQ(p->getNumStrands(), 2u);
    // The strands have 2, 3 and 1 points. Keeping the first and the last leaves 2 + 1 = 3 points,
    // and the last of them is (5,5,5).
    EXPECT_EQ(p->getChannel(14)->elementCount, 3u);
    EXPECT_EQ(static_cast<const Vector*>(p->getChannel(14)->data)[2], Vector(5, 5, 5));
    EXPECT_EQ(p->getChannel(30)->elementCount, 3u);
    f.file->releaseVoxel(p, nullptr);
    MeshVoxel* m = f.file->getVoxelByIndex(0, nullptr);
    EXPECT_EQ(m->getNumFaces(), 1u);
    f.file->releaseVoxel(m, nullptr);
}

TEST(PreviewMasks, Filters) {
    // Loads a voxel straight from its channels, so the filter can be tested without a file or a
    // frame table.
    auto voxel = [](std::vector<Channel> channels) {
        auto v = std::make_unique<MeshVoxel>();
        kvmeshTesting::MemoryStream s(voxelBlock(channels));
        EXPECT_TRUE(v->load(s, 0, 0, 1, 0).isSuccess());
        return v;
    };
    BitArray mask(3, false);
    mask.set(0);
    mask.set(2);
    // Strand counts that do not sum to the vertices change nothing.
    auto v = voxel({points(14, {0, 0, 0, 1, 1, 1}, 15),
                    Channel{15, 0, 2, 4, 3, kvmeshTesting::ints({2, 3, 1})}});
    applyPreviewMasks(v.get(), BitArray(), mask, BitArray());
    EXPECT_EQ(v->getNumStrands(), 3u);
    // Here -1 + 2 + 1 does equal the two vertices, so checking the sum is not enough: a negative
    // count must also leave the strands alone.
    v = voxel({points(14, {0, 0, 0, 1, 1, 1}, 15),
               Channel{15, 0, 2, 4, 3, kvmeshTesting::ints({-1, 2, 1})}});
    applyPreviewMasks(v.get(), BitArray(), mask, BitArray());
    EXPECT_EQ(v->getNumStrands(), 3u);
    // A face mask shorter than the faces; a channel 6 shorter than channel 1.
    v = voxel({triangles(1, {0, 0, 0, 1, 1, 1, 2, 2, 2}),
               Channel{6, 0, 8, 12, 1, kvmeshTesting::ints({7, 7, 7})}});
    // Two bits for three faces change nothing, so the same voxel can be used again below with a
    // mask of full length.
    applyPreviewMasks(v.get(), BitArray(2, true), BitArray(), BitArray());
    EXPECT_EQ(v->getNumFaces(), 3u);
    applyPreviewMasks(v.get(), mask, BitArray(), BitArray());
    EXPECT_EQ(v->getNumFaces(), 2u);
    // There is just one element for three faces, so the filter must not read past it while it
    // moves the faces.
    EXPECT_EQ(v->getChannel(6)->elementCount, 1u);
    // Wrongly laid out faces count as missing.
    v = voxel({Channel{1, 0, 2, 4, 3, kvmeshTesting::ints({0, 1, 2})}});
    applyPreviewMasks(v.get(), mask, BitArray(), BitArray());
    EXPECT_EQ(v->getChannel(1)->elementCount, 3u);
    applyPreviewMasks(nullptr, mask, mask, mask);
}

// A name-table channel for the preview voxel: map names, one data name, ids 0 and 1.
Channel nameTable() {
    DefaultMeshSetsData sets;
    sets.addUVSets(2);
    sets.setCount(1, 1);
    sets.setName(1, 0, "weights");
    sets.addSet(0, "/root/body");
    sets.addSet(1, "/root/hat");
    uint32_t size = 0;
    // The first call, with no buffer, only reports the size; the second fills a buffer of exactly
    // that size.
    sets.serialize(nullptr, size);
    Bytes data(size);
    sets.serialize(data.data(), size);
    return Channel{8, 0, 0x20, size, 1, data};
}

// Returns 100 plus the length of the name, so a value shows which name was resolved, and counts
// its calls to reveal when the reader resolves again.
class CountingResolver : public SetResolver {
public:
    SetEntry resolve(const CharString& name) override {
        ++calls;
        SetEntry e;
        e.value = 100 + int(std::strlen(name.c_str()));
        return e;
    }
    int calls = 0;
};

TEST(MeshFileSets, ValuesSettingsAndDetail) {
    Voxel preview;
    preview.flags = kVoxelPreview;
    preview.block = voxelBlock({points(0, {0, 0, 0}, 1), nameTable(),
                                Channel{45, 0, 4, 4, 1, kvmeshTesting::floats({2.5f})}});
    OpenFile f;
    ASSERT_TRUE(f.open(kvmeshFile({{meshVoxel(0), preview}})).isSuccess());
    EXPECT_EQ(f.file->getSetValue(0, 1).value, 0); // no resolver yet
    CountingResolver resolver;
    f.file->setSetResolver(&resolver);
    EXPECT_EQ(f.file->getSetValue(0, 1).value, 0); // used only after the next frame selection
    f.file->setCurrentFrame(0.0f);
    // "/root/hat" has 9 characters and "/root/body" has 10.
    EXPECT_EQ(f.file->getSetValue(0, 1).value, 100 + 9);
    EXPECT_EQ(f.file->getSetValue(0, 0).value, 100 + 10);
    EXPECT_EQ(f.file->getSetValue(0, 7).value, 0);
    // Both names were resolved by the first lookup. The later ones, including the unknown id 7,
    // made no further calls.
    EXPECT_EQ(resolver.calls, 2);
    EXPECT_EQ(f.file->findSetIndex("weights"), 0);
    EXPECT_EQ(f.file->getSetIndex(0, "uvmap2"), 1);
    f.file->setCurrentFrame(0.0f);
    // Selecting a frame drops the names, even for the same frame, and findSetIndex() does not load
    // them again. The next getSetValue() does, resolving both names anew and bringing the calls to
    // 4.
    EXPECT_EQ(f.file->findSetIndex("weights"), -1);
    f.file->getSetValue(0, 0);
    EXPECT_EQ(resolver.calls, 4);
    EXPECT_EQ(f.file->record(1)->useCount, 0u); // the preview voxel was released

    float out = 0.0f;
    MeshFileSettings settings;
    settings.output = &out;
    f.file->exchangeSettings(&settings);
    // The value comes from channel 45 of the preview voxel, which is loaded for this and released
    // again.
    EXPECT_EQ(out, 2.5f);
    EXPECT_EQ(f.file->record(1)->useCount, 0u);

    class Constant : public DetailProvider {
    public:
        float evaluate(const Vector& p) override { return p.x * 10.0f; }
    } provider;
    f.file->setDetailProvider(&provider);
    // The provider is evaluated at the middle of the record's box: x runs from 0 to 1, so 0.5 * 10
    // = 5. A voxel loaded later takes the value over from its record.
    EXPECT_EQ(f.file->record(0)->detail, 5.0f);
    MeshVoxel* v = f.file->getVoxelByIndex(0, nullptr);
    EXPECT_EQ(v->detail, 5.0f);
    f.file->releaseVoxel(v, nullptr);

    OpenFile plain;
    ASSERT_TRUE(plain.open(kvmeshFile({{meshVoxel(0)}})).isSuccess());
    plain.file->setSetResolver(&resolver);
    plain.file->setCurrentFrame(0.0f);
    // Without a preview voxel there are no names to resolve, so the answer is the default value
    // even with a resolver set.
    EXPECT_EQ(plain.file->getSetValue(0, 0).value, 0);
    plain.file->exchangeSettings(&settings);
}

TEST(MeshFileVoxels, ResolveVoxelReference) {
    std::vector<Voxel> frame;
    for (int i = 0; i < 6; ++i) {
        frame.push_back(meshVoxel(float(i)));
    }
    // Channel 48 holds the index of another voxel in the frame. The three blocks cover a valid
    // index, an empty channel, and an index beyond the six voxels.
    frame[1].block = voxelBlock({Channel{48, 0, 4, 4, 1, kvmeshTesting::ints({5})}});
    frame[2].block = voxelBlock({Channel{48, 0, 4, 4, 0, {}}});
    frame[3].block = voxelBlock({Channel{48, 0, 4, 4, 1, kvmeshTesting::ints({99})}});
    OpenFile f;
    ASSERT_TRUE(f.open(kvmeshFile({frame})).isSuccess());
    MeshVoxel* v = f.file->getVoxelByIndex(1, nullptr);
    // On success the pointer is replaced by the voxel referred to, and the use of the first one is
    // given back. The caller then owes one release, for the new voxel.
    ASSERT_TRUE(resolveVoxelReference(f.file.get(), v, nullptr, nullptr));
    EXPECT_EQ(v->voxelIndex, 5);
    EXPECT_EQ(f.file->record(1)->useCount, 0u);
    f.file->releaseVoxel(v, nullptr);
    MeshVoxel* self = f.file->getVoxelByIndex(2, nullptr);
    MeshVoxel* kept = self;
    EXPECT_TRUE(resolveVoxelReference(f.file.get(), self, nullptr, nullptr));
    EXPECT_EQ(self, kept);
    f.file->releaseVoxel(self, nullptr);
    MeshVoxel* outside = f.file->getVoxelByIndex(3, nullptr);
    EXPECT_FALSE(resolveVoxelReference(f.file.get(), outside, nullptr, nullptr));
    // After a failure the pointer is null, so the caller has nothing left to release.
    EXPECT_EQ(outside, nullptr);
    EXPECT_FALSE(resolveVoxelReference(nullptr, outside, nullptr, nullptr));
}

TEST(MeshFileSettingsHeld, IndexMapAuxAndEntries) {
    DefMeshFile f;
    // Without a map an index stands for itself. Once a map is there, an index outside it gives 0
    // instead.
    EXPECT_EQ(f.mapIndex(7), 7);
    Table<int, 100> map;
    map.append(4);
    map.append(9);
    f.appendIndexMap(map);
    EXPECT_EQ(f.mapIndex(1), 9);
    EXPECT_EQ(f.mapIndex(2), 0);
    EXPECT_EQ(f.mapIndex(-1), 0);
    EXPECT_EQ(*f.getAuxValuePtr(), -1);
    f.setAuxValue(3);
    EXPECT_EQ(*f.getAuxValuePtr(), 3);
    Table<SetEntry, 100> entries;
    entries.append(SetEntry{CharString("a"), 1});
    f.appendSetEntries(entries);
    EXPECT_EQ(f.getNumSetEntries(), 1);
    SetEntry out;
    f.getSetEntry(out, 0);
    EXPECT_STREQ(out.name.c_str(), "a");
    // The table here, the reader's own table and out share one string buffer, which makes three
    // holders and shows that the name was not duplicated.
    EXPECT_EQ(out.name.shareCount(), 3);
}

} // namespace
