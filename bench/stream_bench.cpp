// Throughput of the byte streams and the text converter: a sequential read of a 256 MiB file
// through PBufferedStream over PFileStream beside fread with a stdio buffer of the same size,
// and UTF-8 to UTF-16 conversion of 64 MiB of mixed text.
#include "core/pstream.h"
#include "core/text_encoding.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

using namespace KUtils;

namespace {

// Compares ways of moving the same bytes in 4 KiB chunks, and separately times the text
// conversion. The two file readers share one temporary file, which is created when its path is
// first asked for, before their timed loops begin. Each reader opens the file anew per iteration,
// adds up the bytes it received and rejects the run if the total differs from the file size. The
// memory copy uses an identical byte pattern, and the conversion works on a text built once.
constexpr int64_t kFileSize = int64_t(256) << 20;
constexpr int kChunk = 4096; // what the caller asks for per read

// The test file, written once in its own temporary folder and removed at exit.
class TestFile {
public:
    // The first call creates and fills the file; later calls return the same path. The static
    // object's destructor removes the folder at normal program exit.
    static const std::string& path() {
        static TestFile file;
        return file.m_path;
    }
    ~TestFile() {
        if (!m_dir.empty()) {
            std::filesystem::remove_all(m_dir);
        }
    }

private:
    TestFile() {
        // mkdtemp replaces the six X characters in place, so the pattern has to be a writable
        // string, and afterwards it holds the real folder name.
        std::string pattern =
            (std::filesystem::temp_directory_path() / "kova-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        m_dir = pattern;
        m_path = m_dir + "/stream.bin";
        FILE* f = std::fopen(m_path.c_str(), "wb");
        std::vector<char> block(1 << 20);
        for (size_t i = 0; i < block.size(); ++i) {
            // The shifted term moves each run of 256 bytes by 2, so the pattern repeats after
            // 32768 bytes instead of 256. For example, byte 0 is 0 and byte 256 is 2.
            block[i] = char(i * 131 + (i >> 7));
        }
        // With a 1 MiB block this makes 256 writes. A failed open skips the loop and is reported
        // by the check below, which also keeps fclose from getting a null pointer.
        for (int64_t written = 0; f && written < kFileSize; written += int64_t(block.size())) {
            std::fwrite(block.data(), 1, block.size(), f);
        }
        if (!f || std::fclose(f) != 0) {
            std::perror("writing the test file");
            std::exit(1);
        }
    }

    std::string m_dir;
    std::string m_path;
};

void BM_BufferedStreamRead(benchmark::State& state) {
    const unsigned bufferSize = unsigned(state.range(0));
    const std::string& path = TestFile::path();
    std::vector<char> chunk(kChunk);
    for (auto _ : state) {
        PFileStream file;
        if (file.Open(path.c_str(), KovaOS::GENERIC_READ, KovaOS::FILE_SHARE_READ,
                      PFileStream::kModeRead | PFileStream::kSequentialScan)
                .isError()) {
            state.SkipWithError("open failed");
            return;
        }
        // Declared after the file, the buffered stream is destroyed first, while the file object
        // it points to still exists.
        PBufferedStream in(PBufferedStream::kRead, &file, bufferSize);
        int64_t total = 0;
        uint64_t sum = 0;
        for (;;) {
            int read = 0;
            // An error and the end of the file both leave the loop. The total tells them apart
            // afterwards, since an early stop leaves it below kFileSize.
            if (in.Read(chunk.data(), kChunk, read).isError() || read == 0) {
                break;
            }
            total += read;
            // One byte of each chunk goes into the sum, so the data is used at almost no cost.
            sum += uint8_t(chunk[0]);
        }
        benchmark::DoNotOptimize(sum);
        if (total != kFileSize) {
            state.SkipWithError("short read");
            return;
        }
    }
    state.SetBytesProcessed(state.iterations() * kFileSize);
}

void BM_FreadSameBuffer(benchmark::State& state) {
    const size_t bufferSize = size_t(state.range(0));
    const std::string& path = TestFile::path();
    std::vector<char> chunk(kChunk);
    std::vector<char> stdioBuffer(bufferSize);
    for (auto _ : state) {
        FILE* f = std::fopen(path.c_str(), "rb");
        if (!f) {
            state.SkipWithError("open failed");
            return;
        }
        // setvbuf has to come after the open and before the first read. The buffer is declared
        // outside the loop, so it is still alive when fclose runs.
        std::setvbuf(f, stdioBuffer.data(), _IOFBF, bufferSize);
        int64_t total = 0;
        uint64_t sum = 0;
        size_t n;
        while ((n = std::fread(chunk.data(), 1, kChunk, f)) > 0) {
            total += int64_t(n);
            sum += uint8_t(chunk[0]);
        }
        std::fclose(f);
        benchmark::DoNotOptimize(sum);
        if (total != kFileSize) {
            state.SkipWithError("short read");
            return;
        }
    }
    state.SetBytesProcessed(state.iterations() * kFileSize);
}

// The floor: the same bytes copied from memory in the same chunks, as a read from the page cache
// at best would deliver them.
void BM_MemcpyChunks(benchmark::State& state) {
    static const std::vector<char> source = [] {
        std::vector<char> b(static_cast<size_t>(kFileSize));
        for (size_t i = 0; i < b.size(); ++i) {
            // The same formula as in the file. Its period of 32768 divides the file's 1 MiB block,
            // so both hold the same bytes throughout.
            b[i] = char(i * 131 + (i >> 7));
        }
        return b;
    }();
    std::vector<char> chunk(kChunk);
    for (auto _ : state) {
        uint64_t sum = 0;
        for (int64_t at = 0; at < kFileSize; at += kChunk) {
            // The file size is a multiple of the chunk, so this is 4096 in all 65536 steps; the
            // minimum matters only if one of the constants changes.
            const size_t n = size_t(std::min<int64_t>(kChunk, kFileSize - at));
            std::memcpy(chunk.data(), source.data() + at, n);
            sum += uint8_t(chunk[0]);
            // Without this barrier the compiler could merge or drop copies whose results are
            // overwritten by the next chunk.
            benchmark::ClobberMemory();
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(state.iterations() * kFileSize);
}

// Both readers get the same two buffer sizes, 64 KiB (16 chunks) and 1 MiB (256 chunks), so their
// rows can be compared pair by pair.
BENCHMARK(BM_BufferedStreamRead)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpyChunks)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FreadSameBuffer)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

// 64 MiB of text mixing ASCII, two-, three- and four-byte forms and a few invalid bytes that
// travel escaped.
const std::string& mixedText() {
    static const std::string text = [] {
        // Some literals are split because a hex escape takes in all hex digits that follow: the e
        // after \x9F and the 42 after \xAC would otherwise become part of the escape.
        const std::string pieces[] = {"plain ascii words, ",
                                      "gr\xC3\xBC\xC3\x9F"
                                      "e ",
                                      "\xE2\x82\xAC"
                                      "42 ",
                                      "\xF0\x9F\x98\x80 ",
                                      "bad\xFF\xC0 ",
                                      "\xE6\x97\xA5\xE6\x9C\xAC "};
        std::string t;
        t.reserve(size_t(64) << 20);
        // The longest piece has 19 bytes, so stopping 32 bytes early keeps the text within the
        // reserved size.
        for (size_t i = 0; t.size() < (size_t(64) << 20) - 32; ++i) {
            // The i / 3 term breaks up a plain cycle: the first seven picks are 0, 1, 2, 4, 5, 0,
            // 2.
            t += pieces[(i * 7 + i / 3) % 6];
        }
        return t;
    }();
    return text;
}

void BM_Utf8ToWide(benchmark::State& state) {
    const std::string& text = mixedText();
    // The first call has no output buffer and only yields the number of units. The vector gets one
    // more, and the timed call is told about that extra room.
    const int count = utf8ToWide(text.c_str(), nullptr, 0);
    std::vector<char16_t> out(size_t(count) + 1);
    for (auto _ : state) {
        const int n = utf8ToWide(text.c_str(), out.data(), count + 1);
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
    // Throughput counts the UTF-8 bytes read, not the UTF-16 units written.
    state.SetBytesProcessed(state.iterations() * int64_t(text.size()));
    state.counters["units"] = count;
}

BENCHMARK(BM_Utf8ToWide)->Unit(benchmark::kMillisecond);

} // namespace
