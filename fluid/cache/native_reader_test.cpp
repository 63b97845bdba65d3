/*
 * Exercises the reader from outside: files are put together in memory, written to a temporary
 * path, read with readIxtaCacheFile and compared with the frame that comes back. demoFile supplies
 * a complete valid file that several tests change or extend, and readBytes does the write, read
 * and removal. Some tests replace process-wide things, namely the file opener, the clock and the
 * allocator's limit, and must put them back before they end or later tests would run with them.
 */
#include "fluid/cache/native_reader.h"

#include "fluid/cache/cache_file_lock.h"
#include "fluid/cache/frame_data.h"
#include "fluid/cache/testing/frame_builder.h"
#include "fluid/cache/testing/ixt_builder.h"
#include "fluid/util/testing/log_capture.h"
#include "platform/kova/valloc_testing.h"
#include "platform/os/clock_testing.h"
#include "platform/os/file_lock.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace cacheTesting;

namespace {

// Gives each cell of the small grid its own value, so a mix-up of axes shows: (2, 1, 1) is 2 + 10
// + 100 = 112, while (1, 2, 1) is 121.
float smoke(int x, int y, int z) {
    return float(x + 10 * y + 100 * z);
}

// A v-version frame of 3 x 2 x 2: mask, transform, a block with smoke, frame number, time
// step, frame time, record 12, a description and a range chunk.
IxtBuilder demoFile(int version) {
    IxtBuilder b(version);
    const int32_t size[3] = {3, 2, 2};
    const std::vector<int32_t> block = blockWords({storedRecord(2, cells(size, smoke))});
    // Bit 31 is set besides bit 2 so that its copy into bit 0 of the frame's flags can be tested.
    b.tag(1).body.i32(int32_t(0x80000004u));
    b.tag(2);
    for (float v : {2.0f, 0.0f, 0.0f, 0.0f, 2.0f, 0.0f, 0.0f, 0.0f, 2.0f, 1.0f, 1.0f, 1.0f}) {
        b.body.f32(v);
    }
    b.tag(3).body.i32(3).i32(2).i32(2).i32(int32_t(block.size()));
    for (int32_t w : block) {
        b.body.i32(w);
    }
    b.tag(4).body.i32(17);
    b.tag(5).body.f32(0.04f);
    b.tag(8).body.f32(2.5f);
    b.tag(9).body.i32(-3).f32(0.01f);
    ByteSink desc;
    IxtBuilder::text(desc, "demo smoke");
    b.chunk(1001, desc.bytes);
    // The range -1 to 250 differs from the real extremes of the smoke values, 0 and 112, so a test
    // can tell the stored range from a computed one.
    b.chunk(1003, ByteSink().i32(1).i32(2).f32(-1.0f).f32(250.0f).bytes);
    return b;
}

int32_t readBytes(const Bytes& bytes, TorvaneFrameData& f, bool headerOnly = false,
                  const char* mapping = nullptr) {
    const std::string path = writeTemp(bytes);
    // Opening is not retried here. The check after it runs for good and broken files alike, so
    // each test that uses this helper also proves that the path was unregistered.
    const int32_t r = readIxtaCacheFile(path.c_str(), &f, true, headerOnly, false, mapping);
    EXPECT_FALSE(isCacheFileOpen(path.c_str()));
    std::remove(path.c_str());
    return r;
}

} // namespace

TEST(NativeReader, ReadsTheFrameOfEveryFooterVersion) {
    // Version 3 has a 4-byte data offset and 4-byte chunk sizes; 4 and 5 have 8-byte ones.
    for (int version : {3, 4, 5}) {
        TorvaneFrameData f;
        ASSERT_EQ(readBytes(demoFile(version).build(), f), 0) << version;
        EXPECT_EQ(f.fileVersion, version);
        EXPECT_EQ(f.channelMask, int32_t(0x80000004u));
        EXPECT_EQ(f.flags & 1u, 1u);
        EXPECT_TRUE(f.flags & TorvaneFrameDataMinimal::kComplete);
        EXPECT_EQ(f.gridSize[0], 3);
        EXPECT_EQ(f.gridSize[2], 2);
        EXPECT_EQ(f.gridTransform[9], 1.0f);
        EXPECT_EQ(f.frameNumber, 17);
        EXPECT_EQ(f.timeStep, 0.04f);
        EXPECT_EQ(f.frameTime(), 2.5);
        EXPECT_EQ(f.infoValue(), -3);
        EXPECT_EQ(f.threshold, 0.01f);
        EXPECT_STREQ(f.cacheDescription.c_str(), "demo smoke");
        // The range chunk is shown before anything is decompressed.
        float lo = 0, hi = 0;
        ASSERT_TRUE(f.channelDisplayInfo(2, lo, hi));
        EXPECT_EQ(lo, -1.0f);
        EXPECT_EQ(hi, 250.0f);
        // Reading leaves the grid compressed; the getChannel call below is what fills the slot.
        EXPECT_FALSE(f.fileSlots[2].present);
        ChannelSlot* s = f.getChannel(2);
        ASSERT_TRUE(s->present) << version;
        // Index 11 is the last of 3 * 2 * 2 cells: 2 + 3 * (1 + 2 * 1) = 11, with the value 112.
        EXPECT_EQ(s->data->values[11], smoke(2, 1, 1));
    }
}

TEST(NativeReader, FooterChunksAndRecords) {
    {
        fluidTesting::LogCapture log(false);
        Bytes b = demoFile(5).build();
        // The last byte belongs to the magic. Version and offset stay intact, so the magic alone
        // causes the 12.
        b.back() = 'X';
        TorvaneFrameData f;
        EXPECT_EQ(readBytes(b, f), 12);
        EXPECT_EQ(log.occurrences("Failed reading the ixta2 file footer!\nThe file is damaged, "
                                  "incomplete or in unsupported file format.\nIf the file was "
                                  "saved by Torvane 2.2 or older, please simulate the scene "
                                  "again, but note that the results may differ.\n"),
                  1);
    }
    {
        // Version 2 stops after chunk 1000: the description after it is not read.
        IxtBuilder b(2);
        ByteSink list;
        list.i32(1);
        IxtBuilder::text(list, "Liquid");
        // Particle count 4, channel mask 1 and auxValue 9, in the order of chunk 1000.
        list.i32(4).i32(1).i32(9);
        for (float v : {0.0f, 0.0f, 0.0f, 1.0f, 1.0f, 1.0f}) {
            list.f32(v);
        }
        // The word after the box, which the reader consumes without using.
        list.i32(0);
        b.chunk(1234, Bytes(5, 7)); // an unknown chunk is skipped by its size
        b.chunk(1000, list.bytes);
        ByteSink desc;
        IxtBuilder::text(desc, "late");
        b.chunk(1001, desc.bytes);
        TorvaneFrameData f;
        ASSERT_EQ(readBytes(b.build(), f), 0);
        EXPECT_EQ(f.allParticleSystemCount(), 1);
        EXPECT_STREQ(f.particleSystem(0)->systemName.c_str(), "Liquid");
        EXPECT_EQ(f.particleSystem(0)->auxValue, 9);
        EXPECT_EQ(f.particleBox[3], 1.0f);
        EXPECT_STREQ(f.cacheDescription.c_str(), "");
    }
    {
        // The data offset: 3 only for a negative one in an old file; one outside the file
        // otherwise makes the file broken (4).
        struct Case {
            int version;
            int64_t offset;
            int32_t result;
        };
        // An offset of 1 << 20 can be seeked to, but the first read there finds no bytes. In
        // version 4, -8 gives a seek to -4, which fails.
        const Case cases[] = {
            {3, -8, 3}, {3, 1 << 20, 4}, {4, 1 << 20, 4}, {4, -8, 4}, {5, int64_t(1) << 40, 4}};
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.version << " " << c.offset);
            IxtBuilder b(c.version);
            // The builder is given the address, so the value must stay alive until build() has
            // run; c does.
            b.dataOffsetOverride = &c.offset;
            TorvaneFrameData f;
            EXPECT_EQ(readBytes(b.build(), f), c.result);
        }
    }
    {
        // Record 12 keeps 392 of 400 bytes; 100 bytes change only the first 100.
        for (uint32_t n : {400u, 100u}) {
            IxtBuilder b(5);
            b.tag(10).body.f32(0).f32(0).f32(0).f32(0); // two float64 zeros
            b.tag(12).body.u32(n).raw(Bytes(n, 0xAB));
            TorvaneFrameData f;
            ASSERT_EQ(readBytes(b.build(), f), 0) << n;
            EXPECT_EQ(f.cacheInfo[n < 392 ? n - 1 : 391], 0xAB) << n;
            if (n < 392) {
                EXPECT_EQ(f.cacheInfo[n], 0) << n;
            }
        }
        IxtBuilder b(5);
        b.tag(8).body.f32(1.5f);
        b.tag(10).body.raw(ByteSink().f32(0).f32(0).bytes);
        TorvaneFrameData f;
        uint64_t three;
        double d = 3.25;
        std::memcpy(&three, &d, 8);
        // 3.25 is written as two 32-bit halves, low half first. With the 8 zero bytes above they
        // make up the 16 bytes of record 10.
        b.body.u32(uint32_t(three)).u32(uint32_t(three >> 32));
        // Record 10's first float64 replaces record 8's time; its second is frameTimeB.
        ASSERT_EQ(readBytes(b.build(), f), 0);
        EXPECT_EQ(f.frameTime(), 0.0);
        EXPECT_EQ(f.frameTimeB(), 3.25);
    }
    {
        fluidTesting::LogCapture log(false);
        IxtBuilder b(5);
        // A negative word count has a message of its own, followed by the general "broken file"
        // line, hence the two log checks.
        b.tag(3).body.i32(1).i32(1).i32(1).i32(-1);
        TorvaneFrameData f;
        EXPECT_EQ(readBytes(b.build(), f), 4);
        EXPECT_EQ(log.occurrences("ImportIxt bad comprDataSzInts!\n"), 1);
        EXPECT_EQ(log.occurrences("ImportIxt broken file. File is: "), 1);
    }
    {
        // A mapping serves caller id 1 from file channel 2.
        TorvaneFrameData f;
        ASSERT_EQ(readBytes(demoFile(5).build(), f, false, "1,Smoke_trn;"), 0);
        EXPECT_EQ(f.channelRemap[1], 2);
        EXPECT_TRUE(f.getChannel(1)->present);
    }
}

TEST(NativeReader, HeaderOnlyReads) {
    TorvaneFrameData f;
    ASSERT_EQ(readBytes(demoFile(5).build(), f, true), 0);
    // The real block was skipped and replaced by a single word, so the size is 1 and channel 2 has
    // nothing to decompress, while the grid size is still read.
    EXPECT_EQ(f.compressedSize, 1);
    EXPECT_EQ(f.gridSize[1], 2);
    EXPECT_FALSE(f.getChannel(2)->present);
    EXPECT_EQ(f.bboxJob, nullptr) << "no particles, no bounds job";
}

TEST(NativeReader, BodyParticles) {
    // Positions of three particles, the second bad; IDs 5, 3, 9.
    const std::vector<float> data = {1, 2, 3, 1e5f, 0, 0, -1, 0, 4};
    BodySystem liquid{"Liquid", 3, noOffsets(), idSubRecord({5, 3, 9})};
    // Channel 0 starts at word 0 of the data; the reader skips channels whose offset is -1.
    liquid.offsets[0] = 0;
    IxtBuilder b(5);
    b.tag(7).body.raw(particleRecord(data, {liquid}));
    fluidTesting::LogCapture log(false);
    TorvaneFrameData f;
    ASSERT_EQ(readBytes(b.build(), f), 0);
    EXPECT_EQ(log.occurrences("#bad particles found in group Liquid, count:1\n"), 1);
    EXPECT_NE(f.bboxJob, nullptr) << "the bounds job stays with the frame";
    TorvaneFramePartSys* s = f.particleSystem(0);
    ASSERT_NE(s, nullptr);
    // Sorted by id the particles are 3, 5, 9, which stand at positions 1, 0 and 2. Id 9 is
    // therefore found at position 2.
    EXPECT_EQ(std::vector<int32_t>(s->idOrder.begin(), s->idOrder.end()),
              (std::vector<int32_t>{1, 0, 2}));
    EXPECT_EQ(s->findParticleById(9), 2);
    // Both bounds come from the third particle (-1, 0, 4): the smallest x at index 0 and the
    // largest z at index 5.
    EXPECT_EQ(f.particleBox[0], -1.0f);
    EXPECT_EQ(f.particleBox[5], 4.0f);
    auto* p = static_cast<const float*>(s->channelData(0, false));
    // The y of the second particle: a bad particle is counted and logged, but its values stay in
    // the channel.
    EXPECT_EQ(p[4], 0.0f);

    // Tag 13: the stream stores component by component; IDs ascending leave no order.
    const std::vector<float> planes = {1, 4, 2, 5, 3, 6};
    const Bytes stream = storedZone(planes);
    // The record counts its data in 4-byte words, so the stream is rounded up to whole floats and
    // padded with zeros: 10 bytes would take 3 words.
    std::vector<float> block((stream.size() + 3) / 4, 0.0f);
    std::memcpy(block.data(), stream.data(), stream.size());
    BodySystem foam{"Foam", 2, noOffsets(), idSubRecord({1, 2})};
    foam.offsets[0] = 0;
    IxtBuilder c(5);
    c.tag(13).body.raw(particleRecord(block, {foam}));
    TorvaneFrameData g;
    ASSERT_EQ(readBytes(c.build(), g), 0);
    auto* q = static_cast<const float*>(g.particleSystem(0)->channelData(0, false));
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(std::vector<float>(q, q + 6), (std::vector<float>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(g.particleSystem(0)->idOrder.count, 0);
}

namespace {

// The opener is a plain function pointer and cannot carry state, so its counters live here and are
// set again for each case.
int openCalls = 0;
int failFirst = 0;
FILE* einvalOpener(const char* path, const char* mode) {
    if (++openCalls <= failFirst) {
        errno = EINVAL;
        return nullptr;
    }
    return std::fopen(path, mode);
}

} // namespace

TEST(NativeReader, OpeningRetriesAfterEinvalOnly) {
    const std::string path = writeTemp(demoFile(5).build());
    KovaOS::FakeClock clock;
    KovaOS::setClock(&clock);
    setCacheFileOpener(einvalOpener);
    struct Case {
        int failures;
        bool noRetry;
        int32_t result;
        int calls;
        uint64_t slept;
    };
    // 29 failures leave the 30th call to succeed after 29 waits. 30 failures give up after the
    // same 29 waits, as none follows the last try. With noRetry a single failure ends it.
    for (const Case& c : {Case{29, false, 0, 30, 29 * 200}, Case{30, false, 3, 30, 29 * 200},
                          Case{1, true, 3, 1, 0}}) {
        openCalls = 0;
        failFirst = c.failures;
        const uint64_t before = clock.sleptMs();
        TorvaneFrameData f;
        EXPECT_EQ(readIxtaCacheFile(path.c_str(), &f, c.noRetry, false, false, nullptr), c.result);
        EXPECT_EQ(openCalls, c.calls);
        EXPECT_EQ(clock.sleptMs() - before, c.slept);
    }
    // The normal opener must be back before the reads below. A missing file fails with an error
    // other than EINVAL, so it returns 3 at once although retries are allowed and the real clock
    // is running.
    setCacheFileOpener(nullptr);
    KovaOS::setClock(nullptr);
    TorvaneFrameData f;
    EXPECT_EQ(readIxtaCacheFile("", &f, false, false, false, nullptr), 3);
    EXPECT_EQ(readIxtaCacheFile("/nonexistent/x.ixt", &f, false, false, false, nullptr), 3);
    std::remove(path.c_str());
}

TEST(NativeReader, AFileLockedByAnotherProcessGivesThree) {
    const std::string path = writeTemp(demoFile(5).build());
    // ready carries one byte from the child once it has tried to take the lock; done tells the
    // child to finish. Without them the parent could read before the lock is held.
    int ready[2];
    int done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        FILE* f = std::fopen(path.c_str(), "r+b");
        const char ok = f && KovaOS::lockFileEx(f, true, true) ? 1 : 0;
        (void)!write(ready[1], &ok, 1);
        char c;
        (void)!read(done[0], &c, 1);
        // _exit ends the child without running the exit handlers or flushing the stdio buffers it
        // copied from the test process.
        _exit(0);
    }
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 1);
    KovaOS::FakeClock clock;
    KovaOS::setClock(&clock);
    TorvaneFrameData f;
    EXPECT_EQ(readIxtaCacheFile(path.c_str(), &f, true, false, false, nullptr), 3);
    // noOpenRetry covers opening only. Waiting for the lock still takes 30 steps of 200 ms, 6000
    // ms on the fake clock.
    EXPECT_EQ(clock.sleptMs(), 30u * 200u);
    EXPECT_FALSE(isCacheFileOpen(path.c_str()));
    KovaOS::setClock(nullptr);
    (void)!write(done[1], "x", 1);
    // Waiting for the child's end makes sure its lock is gone before the second read.
    waitpid(child, nullptr, 0);
    // Released: the next read succeeds.
    EXPECT_EQ(readIxtaCacheFile(path.c_str(), &f, true, false, false, nullptr), 0);
    std::remove(path.c_str());
}

TEST(NativeReader, HostileFilesEndInAKnownResult) {
    BodySystem liquid{"Liquid", 3, noOffsets(), idSubRecord({5, 3, 9})};
    liquid.offsets[0] = 0;
    liquid.offsets[3] = 1;
    IxtBuilder b = demoFile(5);
    b.tag(7).body.raw(particleRecord({1, 2, 3, 4, 5, 6, 7, 8, 9}, {liquid}));
    ByteSink list;
    list.i32(1);
    IxtBuilder::text(list, "Liquid");
    // Count 3, mask 1 and auxValue 0, then 28 zero bytes: six box floats (24) and the word that
    // follows them (4).
    list.i32(3).i32(1).i32(0).raw(Bytes(28, 0));
    b.chunk(1000, list.bytes);
    b.chunk(1004, ByteSink().i32(1).i32(3).u32(7).u32(0).bytes);
    const Bytes good = b.build();
    fluidTesting::LogCapture log(false);
    auto check = [&](const Bytes& bytes, const std::string& what) {
        TorvaneFrameData f;
        const int32_t r = readBytes(bytes, f);
        EXPECT_TRUE(r == 0 || r == 3 || r == 4 || r == 12) << what << " " << r;
        // Grid channels stay compressed during the read, so damage inside them is met when they
        // are requested. A file that gives 0 is therefore used in full, including an id search.
        if (r == 0) {
            for (int id = 1; id <= 25; ++id) {
                f.getChannel(id);
            }
            for (int32_t s = 0; s < f.allParticleSystemCount(); ++s) {
                for (int c = 0; c < 32; ++c) {
                    f.particleSystem(s)->channelData(c, false);
                }
                f.particleSystem(s)->findParticleById(3);
            }
        }
    };
    // Taken before the loops, so memory kept by any of the many reads adds up in the final
    // comparison.
    const int64_t live = KUtils::vallocTesting::figures().liveBytes;
    for (size_t cut = 0; cut < good.size(); cut += 3) {
        check(Bytes(good.begin(), good.begin() + long(cut)), "cut " + std::to_string(cut));
    }
    // Every 4-byte field replaced in turn by hostile sizes.
    for (size_t at = 4; at + 4 <= good.size(); at += 4) {
        // Read as signed numbers these are -1, the largest 32-bit value and -12.
        for (uint32_t v : {0xFFFFFFFFu, 0x7FFFFFFFu, 0xFFFFFFF4u}) {
            Bytes bad = good;
            std::memcpy(bad.data() + at, &v, 4);
            // Requests above 64 MiB fail, so a huge size ends as an allocation failure instead of
            // taking the memory. The limit is lifted after each file.
            KUtils::vallocTesting::failAbove(size_t(64) << 20);
            check(bad, "field " + std::to_string(at));
            KUtils::vallocTesting::reset();
        }
    }
    // 65536 bytes are allowed for all reads together, so even a small leak per file would exceed
    // it.
    EXPECT_LE(KUtils::vallocTesting::figures().liveBytes - live, 1 << 16);
}

// The cell count of a grid block is checked as a product that cannot wrap: 2^21 x 2^21 x 2^22
// is 2^64, which a 64-bit product takes for 0. Such a file is broken, not an empty grid.
TEST(NativeReader, GridSizesWhoseProductWrapsAreRefused) {
    // Each row fails differently. In the first, 2^42 * 2^22 overflows; in the second the plane of
    // about 2^62 still fits and the last factor overflows; in the third the 2^48 cells fit in 64
    // bits but exceed the limit of 2^31.
    const int32_t sizes[][3] = {{1 << 21, 1 << 21, 1 << 22},
                                {INT32_MAX, INT32_MAX, INT32_MAX},
                                {1 << 16, 1 << 16, 1 << 16}};
    for (const auto& size : sizes) {
        SCOPED_TRACE(size[2]);
        IxtBuilder b(5);
        b.tag(3).body.i32(size[0]).i32(size[1]).i32(size[2]).i32(0);
        fluidTesting::LogCapture log(false);
        TorvaneFrameData f;
        EXPECT_NE(readBytes(b.build(), f), 0);
        // The block itself is empty and valid, so the message shows that the refusal came from the
        // size check and not from a later step.
        EXPECT_NE(log.text().find("[ERROR] Cache file field out of range: grid size\n"),
                  std::string::npos)
            << log.text();
    }
}
