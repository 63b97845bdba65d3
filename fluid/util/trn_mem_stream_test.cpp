/*
 * Exercises the chunked in-memory stream through its public calls and, for layout, its chunk list
 * and current chunk index. Each test makes its own stream, which must be opened with Open or Reset
 * before data can move. Data goes in through Write, the position is moved back with Seek, and the
 * bytes read back are compared with the source. Failures are checked by their returned error code,
 * and by what they leave unchanged in size, position or contents.
 */
#include "fluid/util/trn_mem_stream.h"

#include "fluid/util/testing/log_capture.h"
#include "platform/kova/valloc_testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using TRNUtils::TrnMemStream;
namespace vt = KUtils::vallocTesting;

namespace {

// Neighbouring bytes differ by 7 modulo 256, so a read shifted by one byte shows up. With seed 2,
// the first bytes are 2, 9, 16.
std::vector<unsigned char> pattern(int n, int seed) {
    std::vector<unsigned char> v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        v[size_t(i)] = uint8_t((i * 7 + seed) & 0xFF);
    }
    return v;
}

} // namespace

TEST(TrnMemStream, ClosedStream) {
    TrnMemStream s;
    EXPECT_EQ(s.GetOpenCount(), 0);
    EXPECT_EQ(s.Tell(), -1);
    char b[4];
    // Starts nonzero so that the final check for 0 proves the refused calls wrote to it.
    int n = 5;
    struct Case {
        KUtils::ErrorCode e;
        const char* function;
    };
    // The braced list makes these calls in order while the stream is still closed; the loop below
    // only inspects the saved errors.
    const Case cases[] = {
        {s.Read(b, 4, n), "TRNUtils::TrnMemStream::Read"},
        {s.Write(b, 4, n), "TRNUtils::TrnMemStream::Write"},
        {s.Close(), "TRNUtils::TrnMemStream::Close"},
        {s.Seek(0), "TRNUtils::TrnMemStream::Seek"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(c.e.isError()) << c.function;
        EXPECT_STREQ(c.e.getFunction(), c.function);
        EXPECT_STREQ(c.e.getText(), "Stream not opened");
        EXPECT_EQ(c.e.getCode(), -1);
    }
    EXPECT_EQ(n, 0);
    EXPECT_TRUE(s.Open().isSuccess());
    EXPECT_EQ(s.GetOpenCount(), 1);
    EXPECT_EQ(s.Tell(), 0);
    EXPECT_EQ(s.GetSize(), 0);
}

TEST(TrnMemStream, OpenTwiceKeepsDataAndResetDiscards) {
    TrnMemStream s;
    // Reset opens the stream as well as emptying it, which is why the Open below is refused.
    s.Reset();
    int n = 0;
    s.Write("abc", 3, n);
    const KUtils::ErrorCode e = s.Open();
    ASSERT_TRUE(e.isError());
    EXPECT_STREQ(e.getFunction(), "TRNUtils::TrnMemStream::Open");
    EXPECT_STREQ(e.getText(), "Stream already opened");
    EXPECT_EQ(s.GetSize(), 3);
    s.Reset();
    EXPECT_EQ(s.GetSize(), 0);
    EXPECT_EQ(s.Tell(), 0);
    EXPECT_EQ(s.chunks.count, 0);
}

TEST(TrnMemStream, ChunksSeeksAndOverwrites) {
    TrnMemStream s;
    s.Reset();
    int n = 0;
    // Exactly one chunk's worth: the second chunk must appear only with the next byte, and start
    // at 65536.
    const auto a = pattern(65536, 1);
    ASSERT_TRUE(s.Write(a.data(), 65536, n).isSuccess());
    EXPECT_EQ(s.chunks.count, 1);
    ASSERT_TRUE(s.Write("x", 1, n).isSuccess());
    ASSERT_EQ(s.chunks.count, 2);
    EXPECT_EQ(s.chunks[1]->start, 65536);

    // 100,000 bytes, then 70,000 written from 65,536.
    s.Reset();
    const auto base = pattern(100000, 2);
    const auto over = pattern(70000, 3);
    s.Write(base.data(), 100000, n);
    ASSERT_TRUE(s.Seek(65536).isSuccess());
    ASSERT_TRUE(s.Write(over.data(), 70000, n).isSuccess());
    EXPECT_EQ(n, 70000);
    // The write replaces the last 34,464 old bytes and appends 35,536: 65,536 + 70,000 = 135,536.
    EXPECT_EQ(s.GetSize(), 135536);
    std::vector<unsigned char> back(135536);
    ASSERT_TRUE(s.Seek(0).isSuccess());
    ASSERT_TRUE(s.ReadBuffer(back.data(), 135536).isSuccess());
    EXPECT_TRUE(std::equal(base.begin(), base.begin() + 65536, back.begin()));
    EXPECT_TRUE(std::equal(over.begin(), over.end(), back.begin() + 65536));

    EXPECT_TRUE(s.Seek(s.GetSize()).isSuccess());
    EXPECT_TRUE(s.IsEof());
    // One past the end, below zero, and 2^40, whose low 32 bits are zero and would pass as
    // position 0 if the offset were narrowed.
    for (int64_t bad : {int64_t(135537), int64_t(-1), int64_t(1) << 40}) {
        const KUtils::ErrorCode e = s.Seek(bad);
        ASSERT_TRUE(e.isError());
        EXPECT_EQ(std::string(e.getText()),
                  "Seek error: position=" + std::to_string(bad) + ", size=135536");
        // A refused seek leaves the position where it was, here at the end.
        EXPECT_EQ(s.Tell(), 135536);
    }
    ASSERT_TRUE(s.Seek(s.GetSize() - 4).isSuccess());
    unsigned char ten[10];
    ASSERT_TRUE(s.Read(ten, 10, n).isSuccess());
    EXPECT_EQ(n, 4);
    // Read took the last four bytes and counts a short read as success; ReadBuffer must fail on
    // the same four.
    s.Seek(s.GetSize() - 4);
    const KUtils::ErrorCode e = s.ReadBuffer(ten, 10);
    ASSERT_TRUE(e.isError());
    EXPECT_STREQ(e.getText(), "Expected 10 bytes, got 4");
    EXPECT_TRUE(s.Flush().isSuccess());
    EXPECT_STREQ(s.Truncate().getText(), "Not implemented");
    EXPECT_TRUE(s.Write(ten, -1, n).isError());
    EXPECT_TRUE(s.Read(ten, -1, n).isError());
}

TEST(TrnMemStream, SeeksToEveryChunkBoundaryLandInAChunkHoldingThePosition) {
    TrnMemStream s;
    s.Reset();
    const auto bytes = pattern(40 * 65536, 4);
    int n = 0;
    s.Write(bytes.data(), int(bytes.size()), n);
    ASSERT_EQ(s.chunks.count, 40);
    // Starting in the first chunk, the last and the middle makes the seeks run both forwards and
    // backwards.
    for (int from : {0, 39 * 65536, 20 * 65536 + 5}) {
        for (int c = 0; c <= 40; ++c) {
            for (int delta : {-1, 0, 1}) {
                const int64_t p = int64_t(c) * 65536 + delta;
                // Drops only -1 and 2,621,441; the end itself, 40 * 65536, stays a valid target.
                if (p < 0 || p > s.GetSize()) {
                    continue;
                }
                s.Seek(from);
                ASSERT_TRUE(s.Seek(p).isSuccess());
                const TrnMemStream::Chunk* chunk = s.chunks[s.chunkIndex];
                EXPECT_LE(chunk->start, p) << p << " from " << from;
                // The upper bound is inclusive: a boundary position may sit at the end of one
                // chunk or the start of the next, and the end of the stream has no next chunk.
                EXPECT_LE(p, chunk->start + chunk->size) << p << " from " << from;
                unsigned char b = 0;
                if (p < s.GetSize()) {
                    s.Read(&b, 1, n);
                    EXPECT_EQ(b, bytes[size_t(p)]);
                }
            }
        }
    }
}

TEST(TrnMemStream, WriteBufferAndStrings) {
    TrnMemStream s;
    s.Reset();
    ASSERT_TRUE(s.WriteBuffer("abc").isSuccess());
    unsigned char back[7];
    s.Seek(0);
    ASSERT_TRUE(s.ReadBuffer(back, 7).isSuccess());
    // A four-byte length, low byte first, then the text without a terminator.
    const unsigned char expected[7] = {3, 0, 0, 0, 'a', 'b', 'c'};
    EXPECT_EQ(std::memcmp(back, expected, 7), 0);
    int written = 9;
    EXPECT_TRUE(s.WritePascalStr("xyz", 3, written).isSuccess());
    // The call reports success yet stores nothing, so the count drops from 9 to 0 and the size
    // stays 7.
    EXPECT_EQ(written, 0);
    EXPECT_EQ(s.GetSize(), 7);
}

TEST(TrnMemStream, AChunkThatCannotBeHadIsReported) {
    fluidTesting::LogCapture log(false);
    TrnMemStream s;
    s.Reset();
    const auto bytes = pattern(3 * 65536, 5);
    vt::reset();
    // Chunk one: list buffer, block, record; chunk two: block, record; chunk three's block.
    int n = 0;
    s.Write(bytes.data(), 2 * 65536, n);
    // Armed only after two full chunks are stored, so the failure hits the third.
    vt::failNext(1);
    const KUtils::ErrorCode e = s.Write(bytes.data() + 2 * 65536, 65536, n);
    vt::reset();
    ASSERT_TRUE(e.isError());
    EXPECT_STREQ(e.getFunction(), "TRNUtils::TrnMemStream::Write");
    EXPECT_STREQ(e.getText(), "Out of memory");
    // The earlier write left 131072 here, so 0 comes from the failed call.
    EXPECT_EQ(n, 0);
    EXPECT_EQ(s.GetSize(), 131072);
    std::vector<unsigned char> back(131072);
    s.Seek(0);
    ASSERT_TRUE(s.ReadBuffer(back.data(), 131072).isSuccess());
    EXPECT_TRUE(std::equal(back.begin(), back.end(), bytes.begin()));
    // The stream goes on once memory is there.
    ASSERT_TRUE(s.Write(bytes.data() + 2 * 65536, 65536, n).isSuccess());
    // Reading everything back left the position at 131072, so the retry appends the third chunk.
    EXPECT_EQ(s.GetSize(), 3 * 65536);
}
