/*
 * Checks the stream classes against exact results: bytes moved, positions, error texts and, for
 * the buffered stream, the calls that reach the stream beneath it. Memory tests run over local
 * arrays, file tests inside a temporary directory that a fixture makes and removes, and most
 * buffer tests over an in-memory stream that logs its reads and seeks and can be told to fail.
 * Data comes from a repeating alphabet, so a misplaced byte shows up as a wrong letter. In each
 * test the wrapped stream is declared before the buffer over it, because the buffer's destructor
 * may still write to it.
 */
#include "core/pstream.h"

#include "platform/kova/valloc.h"
#include "platform/kova/valloc_testing.h"
#include "platform/os/debug_output.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

using namespace KUtils;

namespace {

// Flattens an error into one comparable string: each record reads "[function] code: text", records
// are joined by " | ", and the one added last comes first. The text is copied into the result
// before the temporary from toCharString ends.
std::string printed(const ErrorCode& e) {
    return e.toCharString().c_str();
}

// Gives n letters of a repeating A to Z, starting first letters in, so pieces join up: bytes(10)
// followed by bytes(6, 10) equals bytes(16). Tests use this to write a run in parts and compare
// the whole.
std::string bytes(int n, int first = 0) {
    std::string s;
    for (int i = 0; i < n; ++i) {
        s += char('A' + (first + i) % 26);
    }
    return s;
}

// A growable in-memory stream with file-like seeking that records what reaches it and can be
// told to fail writes.
class RecordingStream : public PStream {
public:
    using PStream::WriteBuffer;

    std::string data;
    int64_t position = 0;
    int reads = 0;
    int writes = 0;
    int closes = 0;
    int flushes = 0;
    // The position at the start of each Read, logged even when the read then finds no bytes, so
    // calls made at the end of the data show up too.
    std::vector<int64_t> readStarts;
    // The absolute target of each seek, logged before it is checked, so refused seeks appear as
    // well. SeekOff and SeekEnd go through Seek and are logged as the position they work out to.
    std::vector<int64_t> seeks;
    int failingWrites = 0;      // the next n writes fail
    int acceptOnFailure = 0;    // bytes a failing write still takes
    bool refusePastEnd = false; // seeks beyond the data fail, as over a fixed block of memory

    ErrorCode Open() override {
        ++m_openCount;
        return ErrorCode();
    }
    ErrorCode Close() override {
        ++closes;
        --m_openCount;
        return ErrorCode();
    }
    ErrorCode Flush() override {
        ++flushes;
        return ErrorCode();
    }
    // Overwrites at the current position and grows the data when needed. A failing write uses up
    // one of failingWrites, yet still stores up to acceptOnFailure bytes and moves the position by
    // that many, like a disk that fills up halfway; the caller has to cope with the moved
    // position.
    ErrorCode Write(const void* buffer, int size, int& written) override {
        ++writes;
        int n = size;
        const bool failing = failingWrites > 0;
        if (failing) {
            --failingWrites;
            n = std::min(size, acceptOnFailure);
        }
        // Growing to position + n also fills a gap with zero bytes when an earlier seek went past
        // the end, so the replace below starts inside the string.
        if (position + n > int64_t(data.size())) {
            data.resize(size_t(position + n));
        }
        data.replace(size_t(position), size_t(n), static_cast<const char*>(buffer), size_t(n));
        position += n;
        written = n;
        return failing ? ErrorCode("RecordingStream::Write", 112, "disk full") : ErrorCode();
    }
    ErrorCode WriteBuffer(const char* text) override {
        return WriteBuffer(text, int(std::strlen(text)));
    }
    // Delivers what is left, which may be less than size, and reports success. The lower limit of
    // 0 matters after a seek past the end: with 57 bytes of data and position 100 the remainder is
    // -43, and the count becomes 0.
    ErrorCode Read(void* buffer, int size, int& read) override {
        ++reads;
        readStarts.push_back(position);
        const int64_t n =
            std::max<int64_t>(0, std::min<int64_t>(size, int64_t(data.size()) - position));
        std::memcpy(buffer, data.data() + position, size_t(n));
        position += n;
        read = int(n);
        return ErrorCode();
    }
    // A position past the end is accepted by default, as with a file, and refused with code 132
    // when refusePastEnd is set. A refusal returns before position is assigned, so the old
    // position stays.
    ErrorCode Seek(int64_t p) override {
        seeks.push_back(p);
        if (p < 0) {
            return ErrorCode("RecordingStream::Seek", 131, "negative");
        }
        if (refusePastEnd && p > int64_t(data.size())) {
            return ErrorCode("RecordingStream::Seek", 132, "past the end");
        }
        position = p;
        return ErrorCode();
    }
    ErrorCode SeekOff(int64_t d) override { return Seek(position + d); }
    ErrorCode SeekEnd(int64_t d) override { return Seek(int64_t(data.size()) + d); }
    int64_t GetSize() override { return int64_t(data.size()); }
    int64_t Tell() override { return position; }
    bool IsEof() override { return position >= int64_t(data.size()); }
    int GetOpenCount() override { return m_openCount; }
};

// Gives each file test a directory of its own, removed with its contents afterwards, so names such
// as "a" or "data.bin" can't collide between tests.
class TempDir : public ::testing::Test {
protected:
    // mkdtemp replaces the X characters in place, so pattern holds the real directory name only
    // after the call; that is why m_dir is assigned last.
    void SetUp() override {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "kova-stream-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }
    std::string path(const char* name) const { return m_dir + "/" + name; }
    // Reads the file back through the standard library in binary mode, so the check doesn't depend
    // on the stream class under test.
    std::string contents(const char* name) const {
        std::ifstream in(path(name), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Counts the entries of /proc/self/fd, which exists on Linux. Listing the directory takes a
    // descriptor itself, so the absolute figure is one too high; compare two results with each
    // other, as the reopen test does.
    static int openDescriptors() {
        return int(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                 std::filesystem::directory_iterator()));
    }
    std::string m_dir;
};

} // namespace

// ------------------------------------------------------------------ PStream's own operations

TEST(PascalString, WriteAndReadBack) {
    struct Case {
        std::string text;
        int streamBytes;
    };
    // streamBytes is the text plus the two prefix bytes. The 300-character row needs both of them:
    // 300 is 0x012C, so the first stored byte is 44 and the second 1. A text below 256 characters
    // would leave the high byte untested.
    const Case cases[] = {{"hello", 7}, {"", 2}, {std::string(300, 'p'), 302}};
    for (const Case& c : cases) {
        char storage[512] = {};
        PBufStream stream;
        stream.SetBuffer(storage, sizeof storage);
        int written = -1;
        ASSERT_TRUE(stream.WritePascalStr(c.text.data(), int(c.text.size()), written).isSuccess());
        EXPECT_EQ(written, c.streamBytes);
        EXPECT_EQ(stream.Tell(), c.streamBytes);
        EXPECT_EQ(uint8_t(storage[0]), c.text.size() & 0xFF) << "little-endian prefix";
        EXPECT_EQ(uint8_t(storage[1]), c.text.size() >> 8);

        // Both readers must give the same result from the same stored bytes, so each pass rewinds
        // first and starts with a freshly filled buffer.
        for (bool first : {true, false}) {
            ASSERT_TRUE(stream.Seek(0).isSuccess());
            char out[400];
            // With '#' everywhere, a reader that left out the terminator would be caught: the
            // string built from out would run on past the text.
            std::memset(out, '#', sizeof out);
            // length goes in as the capacity, 400 here, and comes out as the text length, so it
            // has to be set again before each call.
            unsigned short length = sizeof out;
            int read = -1;
            const ErrorCode e = first ? stream.ReadPascalStr(out, length, read)
                                      : stream.ReadPascalStr1(out, length, read);
            ASSERT_TRUE(e.isSuccess()) << printed(e);
            EXPECT_EQ(length, c.text.size()) << "an empty string reads back as length 0";
            EXPECT_EQ(read, c.streamBytes);
            EXPECT_EQ(std::string(out), c.text) << "terminated";
        }
    }
}

TEST(PascalString, LengthsBeyondSixteenBitsAreRefusedWithNothingWritten) {
    struct Case {
        int length;
        bool accepted;
    };
    // 65535 is the largest value two bytes can hold and 65536 the first that needs a third. The
    // source text is 70000 bytes long, so the positive lengths have real characters behind them.
    const Case cases[] = {{65535, true}, {65536, false}, {70000, false}, {-1, false}};
    const std::string text(70000, 't');
    for (const Case& c : cases) {
        RecordingStream stream;
        int written = -1;
        const ErrorCode e = stream.WritePascalStr(text.data(), c.length, written);
        if (c.accepted) {
            ASSERT_TRUE(e.isSuccess()) << printed(e);
            EXPECT_EQ(written, c.length + 2);
            // 65535 is 0xFFFF, so both prefix bytes are 0xFF. This row shows the limit itself
            // still belongs to the accepted range.
            EXPECT_EQ(stream.data.substr(0, 2), "\xff\xff");
            EXPECT_EQ(stream.data.size(), size_t(c.length) + 2);
        } else {
            EXPECT_EQ(printed(e), "[PStream::WritePascalStr] -1: " + std::to_string(c.length) +
                                      " bytes do not fit a 16-bit length");
            EXPECT_EQ(written, 0);
            EXPECT_EQ(stream.writes, 0) << "not even the prefix";
            EXPECT_TRUE(stream.data.empty());
        }
    }
}

TEST(PascalString, LengthFromTheDataIsCheckedAgainstTheBuffer) {
    struct Case {
        bool first; // ReadPascalStr, else ReadPascalStr1
        std::string stored;
        unsigned short capacity;
        const char* error; // null: succeeds
    };
    // The explicit count of 2 is needed because the prefix contains a zero byte; building the
    // string from the literal alone would stop there and lose half the prefix.
    const std::string five = std::string("\x05\x00", 2) + "abcde";
    const std::string four = std::string("\x04\x00", 2) + "abcd";
    const std::string hostile = std::string("\xFF\xFF", 2) + "abc";
    // The terminator counts against the capacity: five characters need 6 bytes and fail with 5,
    // while four need exactly 5 and pass. The function named in the error tells which step failed:
    // a cut-off prefix or a text too long is reported by the reader itself, but a text shorter
    // than its prefix claims is reported by ReadBuffer.
    const Case cases[] = {
        {false, five, 5,
         "[PStream::ReadPascalStr1] -1: Buffer length = 5 too short for 5 characters"},
        {false, four, 5, nullptr},
        {true, five, 5,
         "[PStream::ReadPascalStr] -1: Buffer length = 5 too short for 5 characters"},
        {true, hostile, 64,
         "[PStream::ReadPascalStr] -1: Buffer length = 64 too short for 65535 characters"},
        {true, std::string("\x01", 1), 64, "[PStream::ReadPascalStr] -1: expected 2 bytes, got 1"},
        {false, "", 64, "[PStream::ReadPascalStr1] -1: expected 2 bytes, got 0"},
        {false, std::string("\x09\x00", 2) + "abc", 64,
         "[PStream::ReadBuffer] -1: Expected 9 bytes, got 3"},
    };
    for (const Case& c : cases) {
        // A copy is needed because the table row is const while SetBuffer takes a writable
        // pointer. It lives as long as the stream that refers to it.
        std::string storage = c.stored;
        PBufStream stream;
        stream.SetBuffer(storage.data(), int(storage.size()));
        char out[64];
        std::memset(out, '#', sizeof out);
        unsigned short length = c.capacity;
        int read = 0;
        const ErrorCode e = c.first ? stream.ReadPascalStr(out, length, read)
                                    : stream.ReadPascalStr1(out, length, read);
        if (!c.error) {
            ASSERT_TRUE(e.isSuccess()) << printed(e);
            EXPECT_STREQ(out, "abcd");
            EXPECT_EQ(length, 4);
            EXPECT_EQ(read, 6);
            continue;
        }
        EXPECT_EQ(printed(e), c.error);
        // No row has reason to touch the last of the 64 bytes, so a reader that trusted the stored
        // length, 65535 in one row, would show up here.
        EXPECT_EQ(out[sizeof out - 1], '#') << "nothing written past the capacity";
    }
}

TEST(PStreamBuffers, ShortTransfersAreFailures) {
    char storage[16] = {};
    PBufStream stream;
    stream.SetBuffer(storage, 16);
    ASSERT_TRUE(stream.Seek(10).isSuccess());
    char out[16];
    // From position 10 of 16 only 6 bytes remain. Read would report that as a success with a
    // smaller count; ReadBuffer turns the shortfall into an error.
    const ErrorCode read = stream.ReadBuffer(out, 10);
    EXPECT_EQ(printed(read), "[PStream::ReadBuffer] -1: Expected 10 bytes, got 6");
    ASSERT_TRUE(stream.Seek(13).isSuccess());
    // Three bytes fit from 13 and are stored before the failure is reported, so a failed
    // WriteBuffer can leave part of its data behind. The next write starts at 14 and stores "xy"
    // over the "bc", which leaves "axy" in the last three bytes.
    EXPECT_EQ(printed(stream.WriteBuffer("abcde", 5)),
              "[PStream::WriteBuffer] -1: 3 of 5 bytes written");
    ASSERT_TRUE(stream.Seek(14).isSuccess());
    EXPECT_EQ(printed(stream.WriteBuffer("xyz")),
              "[PStream::WriteBuffer] -1: 2 of 3 bytes written");
    EXPECT_EQ(std::string(storage + 13, 3), "axy");
    // PBufStream doesn't override Truncate, so the refusal comes from the base class and carries
    // its name.
    EXPECT_EQ(printed(stream.Truncate()), "[PStream::Truncate] -1: Not implemented");
    // The position is at the end of the block by now. Asking for 0 bytes and getting 0 is a full
    // transfer, so there is no error even there.
    EXPECT_TRUE(stream.ReadBuffer(out, 0).isSuccess());
}

// ------------------------------------------------------------------------------- PBufStream

TEST(PBufStream, AttachAdoptReadWriteAndSeekRules) {
    char block[10];
    std::memcpy(block, "0123456789", 10);
    PBufStream s;
    EXPECT_TRUE(s.ownsData()) << "a new stream owns (no block)";
    s.attach(block, 10);
    EXPECT_FALSE(s.ownsData());
    EXPECT_TRUE(s.Open().isSuccess());
    EXPECT_EQ(s.GetOpenCount(), 1);
    ASSERT_TRUE(s.Seek(6).isSuccess());
    char out[10];
    int n = -1;
    ASSERT_TRUE(s.Read(out, 10, n).isSuccess());
    EXPECT_EQ(n, 4) << "a read of 10 at 4 before the end";
    EXPECT_TRUE(s.IsEof());
    ASSERT_TRUE(s.Read(out, 10, n).isSuccess());
    EXPECT_EQ(n, 0);
    // Two bytes remain from position 8, so "ab" replaces "89" and "cd" is dropped. The call still
    // succeeds; the written count is the sole sign of the shortfall.
    ASSERT_TRUE(s.Seek(8).isSuccess());
    ASSERT_TRUE(s.Write("abcd", 4, n).isSuccess());
    EXPECT_EQ(n, 2) << "a write past the end copies what fits";
    EXPECT_EQ(std::string(block, 10), "01234567ab");
    EXPECT_TRUE(s.Seek(10).isSuccess()) << "the end itself";
    for (int64_t bad : {int64_t(11), int64_t(-1)}) {
        EXPECT_EQ(printed(s.Seek(bad)), "[PBufStream::Seek] -1: Seek position=" +
                                            std::to_string(bad) + ", buffer size=10");
        EXPECT_EQ(s.Tell(), 10) << "the position stays";
    }
    // SeekEnd counts back from the last byte (the rule of the stream family's own tests).
    ASSERT_TRUE(s.SeekEnd(0).isSuccess());
    EXPECT_EQ(s.Tell(), 9);
    EXPECT_TRUE(s.Close().isSuccess());
    EXPECT_EQ(s.GetOpenCount(), 0);

    // An owned block is freed by the next attach and by the destructor; a caller's never.
    const auto before = vallocTesting::figures();
    {
        PBufStream owner;
        owner.adopt(static_cast<char*>(vmalloc(16)), 16);
        EXPECT_TRUE(owner.ownsData());
        // Compared with the figure taken before the scope rather than with a fixed number, so
        // blocks already allocated elsewhere don't disturb the check.
        EXPECT_EQ(vallocTesting::figures().liveBlocks, before.liveBlocks + 1);
        owner.attach(block, 10);
        EXPECT_EQ(vallocTesting::figures().liveBlocks, before.liveBlocks) << "freed by attach";
        // The attach above turned ownership off; adopt turns it on again, so the destructor has a
        // block to free here and the live count returns to its starting value.
        owner.adopt(static_cast<char*>(vmalloc(8)), 8);
    } // frees the adopted block
    EXPECT_EQ(vallocTesting::figures().liveBlocks, before.liveBlocks);
    {
        PBufStream borrower;
        borrower.attach(block, 10);
    }
    EXPECT_EQ(block[0], '0') << "the caller's block is left alone";
}

TEST(PBufStream, SeekLimitsAndEnd) {
    char storage[10];
    std::memcpy(storage, "0123456789", 10);
    PBufStream stream;
    stream.SetBuffer(storage, 10);
    ASSERT_TRUE(stream.Seek(10).isSuccess());
    EXPECT_TRUE(stream.IsEof());
    int n = -1;
    char c;
    // Reading at the end succeeds with a count of 0, so a read loop has to stop on the count and
    // not on an error.
    EXPECT_TRUE(stream.Read(&c, 1, n).isSuccess());
    EXPECT_EQ(n, 0);
    EXPECT_EQ(printed(stream.Seek(11)), "[PBufStream::Seek] -1: Seek position=11, buffer size=10");
    EXPECT_EQ(printed(stream.Seek(-1)), "[PBufStream::Seek] -1: Seek position=-1, buffer size=10");
    EXPECT_EQ(stream.Tell(), 10) << "a refused seek leaves the position";

    ASSERT_TRUE(stream.SeekEnd(0).isSuccess());
    EXPECT_EQ(stream.Tell(), 9) << "0 counts back from the last byte";
    // With 10 bytes the target is 10 - 1 - offset: offset 0 gives 9, offset 9 gives 0, and offset
    // 10 would give -1 and is refused. The error text prints the offset that was passed in, not
    // the position it leads to.
    ASSERT_TRUE(stream.SeekEnd(9).isSuccess());
    EXPECT_EQ(stream.Tell(), 0);
    EXPECT_EQ(printed(stream.SeekEnd(10)),
              "[PBufStream::SeekEnd] -1: Seek position=10, buffer size=10");
    // Offset -1 would lead to position 10. Seek accepts that position as the end, but SeekEnd
    // refuses to reach it.
    EXPECT_TRUE(stream.SeekEnd(-1).isError());
    ASSERT_TRUE(stream.SeekOff(4).isSuccess());
    // The target would be 4 - 5 = -1, so the move is refused and the position stays at 4.
    EXPECT_TRUE(stream.SeekOff(-5).isError());
    EXPECT_EQ(stream.Tell(), 4);
}

TEST(PBufStream, WritesNeverGrowTheData) {
    char storage[8] = {};
    PBufStream stream;
    stream.SetBuffer(storage, 8);
    ASSERT_TRUE(stream.Seek(5).isSuccess());
    int written = -1;
    // Only 8 - 5 = 3 of the 6 bytes fit. The next write, at the very end, stores nothing and still
    // succeeds, so callers that need everything stored must check the count or use WriteBuffer.
    ASSERT_TRUE(stream.Write("abcdef", 6, written).isSuccess());
    EXPECT_EQ(written, 3);
    EXPECT_EQ(stream.GetSize(), 8);
    EXPECT_EQ(std::string(storage + 5, 3), "abc");
    ASSERT_TRUE(stream.Write("z", 1, written).isSuccess());
    EXPECT_EQ(written, 0);
    ASSERT_TRUE(stream.Seek(0).isSuccess());
    char out[4];
    int read = -1;
    EXPECT_TRUE(stream.Read(out, -4, read).isSuccess());
    EXPECT_EQ(read, 0) << "a negative count reads nothing";
    EXPECT_TRUE(stream.Write(out, -4, written).isSuccess());
    EXPECT_EQ(written, 0);
}

TEST(PBufStream, OpenCloseAndSetBuffer) {
    char a[4] = {'a', 'b', 'c', 'd'};
    PBufStream stream;
    EXPECT_TRUE(stream.IsEof()) << "empty at construction";
    stream.SetBuffer(a, 4);
    ASSERT_TRUE(stream.Seek(3).isSuccess());
    char b[8] = {'1', '2', '3', '4', '5', '6', '7', '8'};
    // Swapping the block keeps the old position, 3, which now refers to the new block. Open is
    // what sets it back to 0, so call Open or Seek after a swap to begin at the start.
    stream.SetBuffer(b, 8);
    EXPECT_EQ(stream.Tell(), 3) << "the position is kept";
    ASSERT_TRUE(stream.Open().isSuccess());
    EXPECT_EQ(stream.Tell(), 0);
    EXPECT_EQ(stream.GetOpenCount(), 1);
    ASSERT_TRUE(stream.Close().isSuccess());
    EXPECT_EQ(stream.GetOpenCount(), 0);
    EXPECT_TRUE(stream.Flush().isSuccess());
}

// ------------------------------------------------------------------------------ PFileStream

TEST_F(TempDir, FileStreamOpenFailures) {
    PFileStream stream;
    EXPECT_EQ(printed(stream.Open()), "[PFileStream::Open] -1: Empty file name");
    EXPECT_EQ(printed(stream.Open("", KovaOS::GENERIC_READ, 1, 0)),
              "[PFileStream::Open] -1: Empty file name");
    // A null name means "use the stored one", and nothing usable has been stored so far, so this
    // fails just like the empty name does.
    EXPECT_EQ(printed(stream.Create(nullptr, 0)), "[PFileStream::Create] -1: Empty file name");

    const std::string missing = path("missing.hdr");
    const ErrorCode e =
        stream.Open(missing.c_str(), KovaOS::GENERIC_READ, 1, PFileStream::kModeRead);
    ASSERT_EQ(e.count(), 1);
    EXPECT_STREQ(e.getFunction(), "PFileStream::Open");
    // Failures carry Windows error numbers and message texts, including the closing "\r\n", so
    // comparisons must contain those characters as well.
    EXPECT_EQ(e.getCode(), 2);
    EXPECT_STREQ(e.getText(), "(2) The system cannot find the file specified.\r\n");
    EXPECT_FALSE(stream.IsOpen());
    EXPECT_EQ(stream.GetOpenCount(), 0);

    // Works on a copy, so e keeps its single record. The record added by the caller is printed in
    // front of the one from Open, so the text reads from the outer failure to its cause.
    ErrorCode loader = e;
    loader.addError("LoadHDRFile", 1, "Failed to open file %s", missing.c_str());
    EXPECT_EQ(printed(loader), "[LoadHDRFile] 1: Failed to open file " + missing +
                                   " | [PFileStream::Open] 2: (2) The system cannot find the "
                                   "file specified.\r\n");

    const std::string noFolder = path("none/x.bin");
    // A missing folder gives 3, unlike a missing file in an existing folder, which gives 2 above.
    EXPECT_EQ(stream.Create(noFolder.c_str(), 0).getCode(), 3);
    std::ofstream(path("exists")) << "x";
    EXPECT_EQ(printed(stream.Create(path("exists").c_str(), PFileStream::kCreateNew)),
              "[PFileStream::Create] 80: (80) The file exists.\r\n");
    // kCreateNew has the same effect through Open, even with the two mode bits at 0: an existing
    // file is refused with 80.
    EXPECT_EQ(stream.Open(path("exists").c_str(), KovaOS::GENERIC_READ, 1, PFileStream::kCreateNew)
                  .getCode(),
              80);
    EXPECT_EQ(stream.Open(m_dir.c_str(), KovaOS::GENERIC_READ, 1, PFileStream::kModeRead).getCode(),
              5)
        << "a folder";
}

TEST_F(TempDir, FileStreamSetupAndOpenModeZero) {
    PFileStream stream;
    const std::string missing = path("missing.bin");
    // setup stores the name and settings and touches no file, so it succeeds even though the file
    // is missing. The failure appears when Open runs.
    ASSERT_TRUE(stream.setup(missing.c_str(), KovaOS::GENERIC_READ, 1, 0).isSuccess());
    EXPECT_STREQ(stream.GetFileName(), missing.c_str());
    const ErrorCode e = stream.Open();
    EXPECT_EQ(e.getCode(), 2) << "mode 0 opens an existing file only";
    EXPECT_STREQ(e.getFunction(), "PFileStream::Open");
    EXPECT_EQ(std::string(e.getText()).substr(0, 4), "(2) ");
    // The failed open must not leave an empty file behind; the second half relies on the file
    // still being missing when mode 2 creates it.
    EXPECT_FALSE(std::filesystem::exists(missing));

    ASSERT_TRUE(stream
                    .setup(missing.c_str(), KovaOS::GENERIC_READ | KovaOS::GENERIC_WRITE, 1,
                           PFileStream::kModeReadWrite)
                    .isSuccess());
    ASSERT_TRUE(stream.Open().isSuccess());
    EXPECT_EQ(stream.GetOpenCount(), 1);
    ASSERT_TRUE(stream.Close().isSuccess());
    EXPECT_EQ(stream.GetOpenCount(), 0);
}

TEST_F(TempDir, FileStreamReadWriteSeek) {
    const std::string name = path("data.bin");
    PFileStream stream;
    ASSERT_TRUE(stream.Create(name.c_str(), 0).isSuccess());
    EXPECT_STREQ(stream.GetFileName(), name.c_str());
    EXPECT_EQ(stream.GetOpenCount(), 1);
    int n = 0;
    ASSERT_TRUE(stream.Write("0123456789", 10, n).isSuccess());
    EXPECT_EQ(n, 10);
    ASSERT_TRUE(stream.WriteBuffer("ab").isSuccess());
    EXPECT_EQ(stream.GetSize(), 12);
    EXPECT_TRUE(stream.IsEof());
    // The target is 12 - 4 = 8. Offsets here are relative to the size, so stepping back takes a
    // negative value, whereas PBufStream counts back with positive ones from the last byte.
    ASSERT_TRUE(stream.SeekEnd(-4).isSuccess());
    EXPECT_EQ(stream.Tell(), 8) << "size + offset";
    ASSERT_TRUE(stream.SeekOff(-2).isSuccess());
    char out[16] = {};
    // Stepping back 2 from 8 leaves the position at 6, so 6 of the requested 16 bytes arrive. out
    // was cleared beforehand, which terminates the text for the comparison.
    ASSERT_TRUE(stream.Read(out, sizeof out, n).isSuccess());
    EXPECT_EQ(n, 6) << "the end of the file is no failure";
    EXPECT_STREQ(out, "6789ab");
    EXPECT_EQ(printed(stream.ReadBuffer(out, 1)),
              "[PStream::ReadBuffer] -1: Expected 1 bytes, got 0");
    // Each of the three seeks would end before the start of the file: -1, 12 - 100 and again 12 -
    // 100. Code 131 is expected whichever method is used.
    const ErrorCode bad = stream.Seek(-1);
    EXPECT_STREQ(bad.getFunction(), "PFileStream::Seek");
    EXPECT_EQ(bad.getCode(), 131);
    EXPECT_EQ(stream.SeekOff(-100).getCode(), 131);
    EXPECT_EQ(stream.SeekEnd(-100).getCode(), 131);
    ASSERT_TRUE(stream.Seek(5).isSuccess());
    // Truncate cuts at the current position, so the Seek before it decides what survives: bytes 0
    // to 4.
    ASSERT_TRUE(stream.Truncate().isSuccess());
    ASSERT_TRUE(stream.Flush().isSuccess());
    EXPECT_EQ(stream.GetSize(), 5);
    // A negative count is an error here, code 87, while PBufStream accepts one and moves nothing.
    EXPECT_EQ(stream.Read(out, -1, n).getCode(), 87);
    ASSERT_TRUE(stream.Close().isSuccess());
    EXPECT_EQ(stream.GetOpenCount(), 0);
    EXPECT_EQ(contents("data.bin"), "01234");
    EXPECT_EQ(stream.GetFileSize(name.c_str()), 5);
    EXPECT_EQ(stream.GetFileSize(path("none").c_str()), -1);

    // A closed stream's operations fail with the handle error; its parameters survive.
    EXPECT_EQ(printed(stream.Read(out, 1, n)),
              "[PFileStream::Read] 6: (6) The handle is invalid.\r\n");
    // Closing a stream that is already closed fails and must leave the open count at 0; counting
    // failed closes would drive it below zero.
    EXPECT_EQ(stream.Close().getCode(), 6);
    EXPECT_EQ(stream.GetOpenCount(), 0);
    EXPECT_EQ(stream.GetSize(), -1);
    EXPECT_EQ(stream.Tell(), -1);
    ASSERT_TRUE(stream.Open().isSuccess()) << "the stored name and mode 2 reopen the file";
    EXPECT_EQ(stream.GetSize(), 5);
}

TEST_F(TempDir, FileStreamModesAndRights) {
    const std::string name = path("modes.txt");
    {
        PFileStream s;
        ASSERT_TRUE(s.Create(name.c_str(), 0).isSuccess());
        ASSERT_TRUE(s.WriteBuffer("first").isSuccess());
    } // the destructor closes
    {
        PFileStream s;
        // In Create, mode 1 means append, unlike in Open, where it opens an existing file. The new
        // text therefore lands behind "first" without a seek.
        ASSERT_TRUE(s.Create(name.c_str(), PFileStream::kModeRead).isSuccess()) << "appends";
        ASSERT_TRUE(s.WriteBuffer("+more").isSuccess());
    }
    EXPECT_EQ(contents("modes.txt"), "first+more");
    {
        PFileStream s;
        // The mode sits in the two low bits, so other flags can be added: 1 | 4 is 5, and its low
        // bits still give mode 1.
        ASSERT_TRUE(s.Open(name.c_str(), KovaOS::GENERIC_READ, KovaOS::FILE_SHARE_READ,
                           PFileStream::kModeRead | PFileStream::kSequentialScan)
                        .isSuccess());
        // The error names Write, not WriteBuffer, because the text goes through Write and that
        // error is passed along unchanged. Flush and Truncate also need write access and fail with
        // the same code.
        EXPECT_EQ(printed(s.WriteBuffer("x")), "[PFileStream::Write] 5: (5) Access is denied.\r\n");
        EXPECT_EQ(s.Flush().getCode(), 5);
        EXPECT_EQ(s.Truncate().getCode(), 5);
    }
    {
        PFileStream s;
        // 3 | 8 is 11, whose two low bits are still 3, so the file of 10 bytes is emptied as it is
        // opened.
        ASSERT_TRUE(s.Open(name.c_str(), KovaOS::GENERIC_READ | KovaOS::GENERIC_WRITE, 1,
                           PFileStream::kModeCreate | PFileStream::kWriteThrough)
                        .isSuccess());
        EXPECT_EQ(s.GetSize(), 0) << "mode 3 overwrites";
    }
    {
        PFileStream s;
        ASSERT_TRUE(s.Open(path("fresh.txt").c_str(), KovaOS::GENERIC_READ | KovaOS::GENERIC_WRITE,
                           1, PFileStream::kModeReadWrite)
                        .isSuccess())
            << "mode 2 creates a missing file";
    }
    EXPECT_TRUE(std::filesystem::exists(path("fresh.txt")));
}

TEST_F(TempDir, FileStreamReopenClosesTheHeldHandle) {
    std::ofstream(path("a")) << "aaa";
    std::ofstream(path("b")) << "bbbbb";
    // Taken after both files are written: each temporary ofstream closes at the end of its
    // statement and so isn't counted.
    const int before = openDescriptors();
    PFileStream stream;
    ASSERT_TRUE(stream.Open(path("a").c_str(), KovaOS::GENERIC_READ, 1, 1).isSuccess());
    ASSERT_TRUE(stream.Open(path("b").c_str(), KovaOS::GENERIC_READ, 1, 1).isSuccess());
    // Opening again closes the first handle and counts that close, so the count is 1 and not 2.
    // Create follows the same rule, and the descriptor count below shows that no handle was left
    // open along the way.
    EXPECT_EQ(stream.GetOpenCount(), 1);
    EXPECT_EQ(stream.GetSize(), 5);
    ASSERT_TRUE(stream.Create(path("c").c_str(), 0).isSuccess());
    EXPECT_EQ(stream.GetOpenCount(), 1);
    EXPECT_EQ(openDescriptors(), before + 1);
    ASSERT_TRUE(stream.Close().isSuccess());
    EXPECT_EQ(openDescriptors(), before);
    // A refused name leaves the open file alone.
    ASSERT_TRUE(stream.Open(path("a").c_str(), KovaOS::GENERIC_READ, 1, 1).isSuccess());
    // The name is checked before the held handle is closed, so a refused call costs nothing. With
    // the order reversed the stream would end up closed here.
    EXPECT_TRUE(stream.Open("", KovaOS::GENERIC_READ, 1, 1).isError());
    EXPECT_TRUE(stream.IsOpen());
}

// ------------------------------------------------------------------------- PBufferedStream

TEST(PBufferedStream, ReadsAlignedBlocks) {
    RecordingStream inner;
    inner.data = bytes(40);
    PBufferedStream buffered(PBufferedStream::kRead, &inner, 16);
    char out[64] = {};
    int read = 0;
    // 40 bytes through a 16-byte buffer take three refills, at 0, 16 and 32; the last one finds
    // just 8 bytes.
    ASSERT_TRUE(buffered.Read(out, 40, read).isSuccess());
    EXPECT_EQ(read, 40);
    EXPECT_EQ(std::string(out, 40), inner.data);
    EXPECT_EQ(inner.reads, 3);
    EXPECT_EQ(inner.readStarts, (std::vector<int64_t>{0, 16, 32}));
    EXPECT_TRUE(buffered.IsEof());

    inner.readStarts.clear();
    inner.seeks.clear();
    // Refills start at a multiple of the buffer size: 20 rounds down to 16, so bytes 16 to 31 are
    // loaded and the read begins 4 bytes into the block.
    ASSERT_TRUE(buffered.Seek(20).isSuccess());
    ASSERT_TRUE(buffered.Read(out, 4, read).isSuccess());
    EXPECT_EQ(std::string(out, 4), inner.data.substr(20, 4));
    EXPECT_EQ(inner.readStarts, (std::vector<int64_t>{16})) << "one refill of bytes 16 to 31";
    EXPECT_EQ(inner.seeks.back(), 16);
    EXPECT_EQ(buffered.Tell(), 24);
    EXPECT_FALSE(buffered.IsEof());

    // Seeks inside the loaded block cost nothing.
    ASSERT_TRUE(buffered.Seek(17).isSuccess());
    // 17 and 17 + 2 = 19 both lie in the loaded block of 16 to 31, as do the three bytes read from
    // there, so the log of reads keeps its single entry.
    ASSERT_TRUE(buffered.SeekOff(2).isSuccess());
    ASSERT_TRUE(buffered.Read(out, 3, read).isSuccess());
    EXPECT_EQ(std::string(out, 3), inner.data.substr(19, 3));
    EXPECT_EQ(inner.readStarts.size(), 1u);

    // 40 - 3 is 37. The offset is relative to the size of the wrapped stream, as in PFileStream.
    ASSERT_TRUE(buffered.SeekEnd(-3).isSuccess());
    EXPECT_EQ(buffered.Tell(), 37);
    ASSERT_TRUE(buffered.Read(out, 10, read).isSuccess());
    EXPECT_EQ(read, 3);
    EXPECT_EQ(std::string(out, 3), inner.data.substr(37));
    EXPECT_EQ(buffered.GetSize(), 40);
    EXPECT_EQ(printed(buffered.Truncate()), "[PStream::Truncate] -1: Not implemented");
}

// A sequential read asks the wrapped stream for each block once and moves it only at the start.
TEST(PBufferedStream, SequentialReadsCostOneCallABlock) {
    RecordingStream inner;
    inner.data = bytes(100);
    PBufferedStream buffered(PBufferedStream::kRead, &inner, 16);
    std::string out;
    // 7 doesn't divide 16, so some reads cross from one block into the next and have to join two
    // refills.
    char chunk[7];
    int read = 0;
    // Fourteen reads deliver 98 bytes, the fifteenth the last 2, and the sixteenth none, which
    // ends the loop. Those last two calls each ask the wrapped stream once more at 100, hence the
    // pair of 100s in the expected list.
    while (buffered.Read(chunk, 7, read).isSuccess() && read > 0) {
        out.append(chunk, size_t(read));
    }
    EXPECT_EQ(out, inner.data);
    EXPECT_EQ(inner.seeks, (std::vector<int64_t>{0}));
    // At the end the short last block is continued from where the stream stands.
    EXPECT_EQ(inner.readStarts, (std::vector<int64_t>{0, 16, 32, 48, 64, 80, 96, 100, 100}));
    EXPECT_TRUE(buffered.IsEof());
}

// Random reads, seeks and end tests through the buffer give what the same calls give on the
// unbuffered stream, with buffer sizes that divide the data, exceed it or leave a tail.
TEST(PBufferedStream, RandomOperationsMatchTheUnbufferedStream) {
    // A fixed seed gives the same sequence of operations on each run, so a failure can be
    // reproduced from the buffer size and step number in its message.
    std::mt19937 random(66);
    for (const unsigned bufferSize : {1u, 7u, 16u, 64u, 300u}) {
        // The unbuffered stream with equal data serves as the reference: each operation goes to
        // both, and results and positions must agree.
        RecordingStream inner, plain;
        inner.data = plain.data = bytes(200, 3);
        PBufferedStream buffered(PBufferedStream::kRead, &inner, bufferSize);
        for (int step = 0; step < 3000; ++step) {
            const std::string what = std::to_string(bufferSize) + " step " + std::to_string(step);
            switch (random() % 6) {
            case 0:
            case 1: {
                const int size = int(random() % 40);
                char a[40], b[40];
                int readA = -1, readB = -1;
                ASSERT_EQ(buffered.Read(a, size, readA).isError(),
                          plain.Read(b, size, readB).isError())
                    << what;
                ASSERT_EQ(readA, readB) << what;
                ASSERT_EQ(std::string(a, size_t(readA)), std::string(b, size_t(readB))) << what;
                break;
            }
            // Positions stay within the data: past its end a refill clamps the position to
            // the bytes it found, which the plain stream does not.
            case 2: {
                // Covers -20 to 200. Negative targets must be refused by both streams, and 200 is
                // the end itself.
                const int64_t to = int64_t(random() % 221) - 20;
                ASSERT_EQ(buffered.Seek(to).isError(), plain.Seek(to).isError()) << what;
                break;
            }
            case 3: {
                // The step is between -40 and 40 but is capped at the distance to the end: at
                // position 190 it can be at most 10.
                const int64_t by =
                    std::min<int64_t>(int64_t(random() % 81) - 40, 200 - plain.Tell());
                ASSERT_EQ(buffered.SeekOff(by).isError(), plain.SeekOff(by).isError()) << what;
                break;
            }
            case 4: {
                // Covers 0 down to -209. Offsets below -200 point before the start, so refused
                // seeks are part of the comparison too.
                const int64_t by = -int64_t(random() % 210);
                ASSERT_EQ(buffered.SeekEnd(by).isError(), plain.SeekEnd(by).isError()) << what;
                break;
            }
            default:
                ASSERT_EQ(buffered.IsEof(), plain.IsEof()) << what;
            }
            // Checked after every step, including refused ones, so a seek that fails but still
            // moves the position is caught at once.
            ASSERT_EQ(buffered.Tell(), plain.Tell()) << what;
        }
    }
}

TEST(PBufferedStream, RefusedReadSeeksLeavePositionAndBuffer) {
    const struct {
        const char* what;
        int64_t start; // position before the seek (by a read from 0)
        std::function<ErrorCode(PBufferedStream&)> seek;
        bool refused;
        int64_t tell;   // after the seek
        // Shows whether the loaded block survived. A refused seek from 10 keeps the first block,
        // so the next read needs no refill; Seek(37) needs the block at 37 / 16 * 16 = 32.
        int64_t refill; // where the next read's refill starts, -1 for none
    } cases[] = {
        {"Seek(-5) before any read", 0, [](PBufferedStream& b) { return b.Seek(-5); }, true, 0, 0},
        {"SeekOff(-100) from 10", 10, [](PBufferedStream& b) { return b.SeekOff(-100); }, true, 10,
         -1},
        // The block start rounds down to a multiple of the buffer size.
        {"Seek(37)", 0, [](PBufferedStream& b) { return b.Seek(37); }, false, 37, 32},
        {"SeekOff(27) from 10", 10, [](PBufferedStream& b) { return b.SeekOff(27); }, false, 37,
         32},
    };
    for (const auto& c : cases) {
        RecordingStream inner;
        inner.data = bytes(40);
        PBufferedStream buffered(PBufferedStream::kRead, &inner, 16);
        char out[16] = {};
        int read = 0;
        // With a start of 0 this reads nothing and loads no block, which is why the first row
        // still expects a refill at 0. With 10 it loads the block of 0 to 15.
        ASSERT_TRUE(buffered.Read(out, int(c.start), read).isSuccess()) << c.what;
        inner.readStarts.clear();
        const int64_t innerBefore = inner.position;
        EXPECT_EQ(c.seek(buffered).isError(), c.refused) << c.what;
        EXPECT_EQ(buffered.Tell(), c.tell) << c.what;
        if (c.refused) {
            // A refused read seek must leave the wrapped stream where it was, since the next
            // refill may continue from there.
            EXPECT_EQ(inner.position, innerBefore) << c.what;
        }
        ASSERT_TRUE(buffered.Read(out, 3, read).isSuccess()) << c.what;
        ASSERT_EQ(read, 3) << c.what;
        EXPECT_EQ(std::string(out, 3), inner.data.substr(size_t(c.tell), 3)) << c.what;
        EXPECT_EQ(inner.readStarts,
                  c.refill < 0 ? std::vector<int64_t>{} : std::vector<int64_t>{c.refill})
            << c.what;
        EXPECT_EQ(buffered.Tell(), c.tell + 3) << c.what;
    }
}

TEST(PBufferedStream, RefusedWriteSeekKeepsThePositionAndReportsTheFailure) {
    RecordingStream inner;
    // The data has a fixed 40 bytes and refuses seeks beyond them, so the buffered stream meets a
    // refusal it can't foresee from its own state.
    inner.data = std::string(40, '.');
    inner.refusePastEnd = true;
    PBufferedStream buffered(PBufferedStream::kWrite, &inner, 16);
    int written = 0;
    ASSERT_TRUE(buffered.Write("0123456789", 10, written).isSuccess());
    // The ten pending bytes go out first and then the wrapped stream refuses 100. The write has
    // taken effect, but the position stays at 10, so the next write continues at the right place.
    const ErrorCode refused = buffered.Seek(100);
    EXPECT_TRUE(refused.isError());
    EXPECT_EQ(refused.getCode(0), 132);
    EXPECT_EQ(buffered.Tell(), 10);
    EXPECT_EQ(inner.data.substr(0, 10), "0123456789") << "the buffer was passed on first";
    EXPECT_EQ(inner.position, 10);

    EXPECT_TRUE(buffered.Seek(-1).isError());
    EXPECT_EQ(buffered.Tell(), 10);

    ASSERT_TRUE(buffered.Write("ab", 2, written).isSuccess());
    EXPECT_EQ(buffered.Tell(), 12);
    ASSERT_TRUE(buffered.Flush().isSuccess());
    EXPECT_EQ(inner.data.substr(0, 14), "0123456789ab..");
    EXPECT_EQ(inner.position, 12);
    EXPECT_EQ(buffered.Tell(), 12);

    // A refusal after a seek back inside the buffer keeps that position too.
    ASSERT_TRUE(buffered.Write("cdef", 4, written).isSuccess());
    ASSERT_TRUE(buffered.Seek(13).isSuccess());
    // The target is 40 + 5 = 45 and is refused. Passing on the buffer moves the wrapped stream to
    // 16, the end of the pending bytes, yet the position must stay at 13, so that "X" replaces the
    // "d" written there.
    EXPECT_TRUE(buffered.SeekEnd(5).isError());
    EXPECT_EQ(buffered.Tell(), 13);
    ASSERT_TRUE(buffered.Write("X", 1, written).isSuccess());
    ASSERT_TRUE(buffered.Flush().isSuccess());
    EXPECT_EQ(inner.data.substr(0, 18), "0123456789abcXef..");
}

TEST(PBufferedStream, WritesStayBufferedUntilFullFlushedSoughtClosedOrDestroyed) {
    RecordingStream inner;
    {
        PBufferedStream buffered(PBufferedStream::kWrite, &inner, 16);
        int written = 0;
        ASSERT_TRUE(buffered.Write(bytes(10).data(), 10, written).isSuccess());
        ASSERT_TRUE(buffered.Write(bytes(6, 10).data(), 6, written).isSuccess());
        EXPECT_EQ(inner.writes, 0) << "a full buffer waits for the next byte";
        // Filling the buffer exactly, 10 + 6 = 16, sends nothing. The 17th byte finds no room, so
        // the full block goes out and that byte starts the next one.
        ASSERT_TRUE(buffered.Write(bytes(1, 16).data(), 1, written).isSuccess());
        EXPECT_EQ(inner.data, bytes(16)) << "full: passed on";
        EXPECT_EQ(buffered.Tell(), 17);

        ASSERT_TRUE(buffered.Flush().isSuccess());
        EXPECT_EQ(inner.data, bytes(17));
        EXPECT_EQ(inner.flushes, 1);

        // One large write: two full blocks are passed on, the rest waits.
        ASSERT_TRUE(buffered.Write(bytes(40, 17).data(), 40, written).isSuccess());
        EXPECT_EQ(written, 40);
        // The flush left the next block starting at 17. Two blocks of 16 reach the wrapped stream,
        // 17 + 32 = 49, and the remaining 8 of the 40 bytes stay in the buffer.
        EXPECT_EQ(inner.data, bytes(49));
        EXPECT_TRUE(buffered.hasPendingWrites());

        // A seek outside the buffer passes it on.
        ASSERT_TRUE(buffered.Seek(100).isSuccess());
        EXPECT_EQ(inner.data, bytes(57));
        EXPECT_FALSE(buffered.hasPendingWrites());
        ASSERT_TRUE(buffered.Seek(2).isSuccess());
        ASSERT_TRUE(buffered.WriteBuffer("xy").isSuccess());
        EXPECT_EQ(inner.data.substr(2, 2), bytes(2, 2)) << "still buffered";

        ASSERT_TRUE(buffered.Close().isSuccess());
        // Only the two bytes written at 2 were replaced; the letters around them must survive when
        // a buffer holding less than a block is passed on.
        EXPECT_EQ(inner.data.substr(0, 5), "ABxyE");
        EXPECT_EQ(inner.closes, 1);

        // Close leaves the buffer bound to the wrapped stream, and this one accepts calls after
        // closing, so writing goes on at the end, 57.
        ASSERT_TRUE(buffered.SeekEnd(0).isSuccess());
        EXPECT_EQ(buffered.Tell(), 57);
        ASSERT_TRUE(buffered.WriteBuffer("tail").isSuccess());
        EXPECT_EQ(inner.data.size(), 57u);
    } // destruction passes the rest on
    EXPECT_EQ(inner.data.substr(57), "tail");
}

TEST(PBufferedStream, SeekInsideTheWriteBufferOverwrites) {
    RecordingStream inner;
    PBufferedStream buffered(PBufferedStream::kWrite, &inner, 16);
    int written = 0;
    ASSERT_TRUE(buffered.Write("abcdefgh", 8, written).isSuccess());
    ASSERT_TRUE(buffered.Seek(2).isSuccess());
    ASSERT_TRUE(buffered.Write("XY", 2, written).isSuccess());
    EXPECT_EQ(buffered.Tell(), 4);
    // The position is 4 but 8 bytes are pending, and all 8 must go out; stopping at the position
    // would lose "efgh". The end can be worked out only after that, because the wrapped stream was
    // empty until then.
    ASSERT_TRUE(buffered.SeekEnd(0).isSuccess());
    EXPECT_EQ(inner.data, "abXYefgh");
    EXPECT_EQ(buffered.Tell(), 8);
    EXPECT_EQ(inner.seeks, (std::vector<int64_t>{8})) << "only SeekEnd moved the wrapped stream";
}

TEST(PBufferedStream, UnattachedOperationsFail) {
    PBufferedStream unbound;
    PBufferedStream zeroSize;
    RecordingStream inner;
    // A stream is given, but a buffer size of 0 leaves the object just as unbound as one that was
    // never attached.
    zeroSize.attach(PBufferedStream::kRead, &inner, 0);
    for (PBufferedStream* s : {&unbound, &zeroSize}) {
        char c = 0;
        int n = -1;
        // The names show which method does the check: SeekOff reports as Seek, and the two buffer
        // helpers pass on the error of Write or Read unchanged.
        const std::pair<ErrorCode, const char*> cases[] = {
            {s->Open(), "PBufferedStream::Open"},
            {s->Close(), "PBufferedStream::Close"},
            {s->Flush(), "PBufferedStream::Flush"},
            {s->Read(&c, 1, n), "PBufferedStream::Read"},
            {s->Write(&c, 1, n), "PBufferedStream::Write"},
            {s->Seek(0), "PBufferedStream::Seek"},
            {s->SeekOff(1), "PBufferedStream::Seek"},
            {s->SeekEnd(0), "PBufferedStream::SeekEnd"},
            {s->WriteBuffer("x"), "PBufferedStream::Write"},
            {s->ReadBuffer(&c, 1), "PBufferedStream::Read"},
        };
        for (const auto& [e, function] : cases) {
            EXPECT_EQ(printed(e), std::string("[") + function + "] -1: Not initialized");
        }
        // The methods that return no ErrorCode answer like an empty stream, so a loop that runs
        // until IsEof ends at once.
        EXPECT_EQ(s->GetSize(), 0);
        EXPECT_EQ(s->GetOpenCount(), 0);
        EXPECT_TRUE(s->IsEof());
    }
    EXPECT_EQ(inner.reads + inner.writes, 0);
}

TEST(PBufferedStream, FailedWriteBackKeepsTheData) {
    RecordingStream inner;
    PBufferedStream buffered(PBufferedStream::kWrite, &inner, 16);
    int written = 0;
    ASSERT_TRUE(buffered.Write(bytes(10).data(), 10, written).isSuccess());

    // The disk takes 4 bytes, then fails; every operation that passes the buffer on reports it.
    inner.failingWrites = 3;
    // Each failing write takes 4 bytes and moves the wrapped stream. The three failures are used
    // up by the Seek, Flush and SeekEnd below, so the writes after them succeed.
    inner.acceptOnFailure = 4;
    const ErrorCode sought = buffered.Seek(50);
    EXPECT_EQ(printed(sought), "[RecordingStream::Write] 112: disk full");
    EXPECT_EQ(buffered.Tell(), 10) << "the buffer is left as it was";
    EXPECT_TRUE(buffered.hasPendingWrites());
    EXPECT_EQ(buffered.Flush().getCode(), 112);
    // Flush stops at the failed write and doesn't go on to flush the wrapped stream.
    EXPECT_EQ(inner.flushes, 0);
    EXPECT_EQ(buffered.SeekEnd(0).getCode(), 112);
    EXPECT_EQ(buffered.Tell(), 10);
    // Without this step back, each retry would start 4 bytes further on and the data would end up
    // shifted and partly doubled.
    EXPECT_EQ(inner.position, 0) << "the wrapped stream went back over the partial write";

    // Once the disk recovers the same bytes land where they belong.
    ASSERT_TRUE(buffered.Write(bytes(6, 10).data(), 6, written).isSuccess());
    ASSERT_TRUE(buffered.Flush().isSuccess());
    EXPECT_EQ(inner.data, bytes(16));
}

TEST(PBufferedStream, FailedWriteBackWhenFullStopsTheWrite) {
    RecordingStream inner;
    PBufferedStream buffered(PBufferedStream::kWrite, &inner, 8);
    int written = 0;
    inner.failingWrites = 1;
    // The first 8 bytes fill the buffer and the ninth forces it out, which fails. written counts
    // the bytes accepted into the buffer, so the caller can resume with the other 4, as the next
    // write does with bytes(4, 8).
    const ErrorCode e = buffered.Write(bytes(12).data(), 12, written);
    EXPECT_EQ(e.getCode(), 112);
    EXPECT_EQ(written, 8) << "the bytes that reached the buffer";
    ASSERT_TRUE(buffered.Write(bytes(4, 8).data(), 4, written).isSuccess());
    ASSERT_TRUE(buffered.Flush().isSuccess());
    EXPECT_EQ(inner.data, bytes(12));
}

TEST(PBufferedStream, CloseAndDestructionReportAFailedWriteBack) {
    RecordingStream inner;
    {
        PBufferedStream buffered(PBufferedStream::kWrite, &inner, 16);
        int written = 0;
        ASSERT_TRUE(buffered.Write("abc", 3, written).isSuccess());
        inner.failingWrites = 1;
        const ErrorCode e = buffered.Close();
        EXPECT_EQ(printed(e), "[RecordingStream::Write] 112: disk full");
        // A failed write must not leave the wrapped stream open, so Close goes on to close it and
        // still returns the write error.
        EXPECT_EQ(inner.closes, 1) << "the wrapped stream is closed all the same";
    }

    std::string seen;
    // A destructor can't return an error, so the report goes to the debug output, collected here.
    // The user pointer carries the target string, as the lambda captures nothing.
    KovaOS::setDebugSink(
        [](const char* text, void* user) { *static_cast<std::string*>(user) += text; }, &seen);
    {
        PBufferedStream buffered(PBufferedStream::kWrite, &inner, 16);
        int written = 0;
        ASSERT_TRUE(buffered.Write("lost", 4, written).isSuccess());
        // Set just before the scope ends, so it is the destructor's own write that fails.
        inner.failingWrites = 1;
    }
    // Removed after the scope, so the destructor's message is caught, and before seen is
    // destroyed, so later output isn't written to a dead string.
    KovaOS::setDebugSink(nullptr, nullptr);
    EXPECT_NE(seen.find("4 buffered bytes were not written"), std::string::npos) << seen;
    EXPECT_NE(seen.find("disk full"), std::string::npos) << seen;
}

TEST(PBufferedStream, ReattachPassesPendingBytesToTheOldStream) {
    RecordingStream first;
    RecordingStream second;
    second.data = bytes(20);
    PBufferedStream buffered(PBufferedStream::kWrite, &first, 16);
    int n = 0;
    ASSERT_TRUE(buffered.Write("pending", 7, n).isSuccess());
    // The pending bytes belong to the first stream and must be written there before mode and
    // stream change. Reading then starts at position 0 of the second stream.
    buffered.attach(PBufferedStream::kRead, &second, 16);
    EXPECT_EQ(first.data, "pending");
    EXPECT_EQ(buffered.getMode(), PBufferedStream::kRead);
    EXPECT_EQ(buffered.Tell(), 0);
    char out[4];
    ASSERT_TRUE(buffered.Read(out, 4, n).isSuccess());
    EXPECT_EQ(std::string(out, 4), bytes(4));
    buffered.attach(PBufferedStream::kRead, &second, 32);
    EXPECT_EQ(buffered.getBufferSize(), 32u);
    // Attaching doesn't open anything; the count rises to 1 only with the explicit Open.
    EXPECT_EQ(buffered.GetOpenCount(), 0);
    ASSERT_TRUE(buffered.Open().isSuccess());
    EXPECT_EQ(buffered.GetOpenCount(), 1);
}

TEST_F(TempDir, BufferedFileRoundTrip) {
    const std::string name = path("buffered.bin");
    std::string expected;
    {
        PFileStream file;
        ASSERT_TRUE(file.Create(name.c_str(), 0).isSuccess());
        PBufferedStream out(PBufferedStream::kWrite, &file, 64);
        for (int i = 0; i < 50; ++i) {
            // Pieces differ in length, from "0:;" with 3 bytes to 10 bytes, so they cross the
            // 64-byte buffer limits at changing places.
            const std::string piece = std::to_string(i) + ":" + bytes(i % 7, i) + ";";
            expected += piece;
            int written = 0;
            ASSERT_TRUE(out.Write(piece.data(), int(piece.size()), written).isSuccess());
        }
        int written = 0;
        ASSERT_TRUE(out.WritePascalStr("pascal", 6, written).isSuccess());
        expected += std::string("\x06\x00", 2) + "pascal";
        // Close writes out the rest of the buffer and then closes the file, so the contents can be
        // compared from here on. The open count of 0 confirms that the file itself was closed.
        ASSERT_TRUE(out.Close().isSuccess());
        EXPECT_EQ(file.GetOpenCount(), 0);
    }
    EXPECT_EQ(contents("buffered.bin"), expected);

    PFileStream file;
    ASSERT_TRUE(
        file.Open(name.c_str(), KovaOS::GENERIC_READ, KovaOS::FILE_SHARE_READ, 0).isSuccess());
    PBufferedStream in(PBufferedStream::kRead, &file, 32);
    std::string back(expected.size(), 0);
    int read = 0;
    ASSERT_TRUE(in.Read(back.data(), int(back.size()), read).isSuccess());
    EXPECT_EQ(back, expected);
    EXPECT_TRUE(in.IsEof());
    // The last record is 2 prefix bytes plus the 6 letters of "pascal", so 8 bytes before the end
    // is exactly where its prefix starts.
    ASSERT_TRUE(in.SeekEnd(-8).isSuccess());
    char text[16];
    unsigned short length = sizeof text;
    ASSERT_TRUE(in.ReadPascalStr1(text, length, read).isSuccess());
    EXPECT_STREQ(text, "pascal");
}
