// Test fixtures for kvmesh files, built byte by byte: little-endian fields and zlib's compress
// called directly, never the library's writer, so that a fault shared by the writer and the
// reader cannot hide. Also a growable in-memory stream that can refuse its k-th write.
#pragma once

#include "core/pstream.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace kvmeshTesting {

using Bytes = std::vector<uint8_t>;

struct ByteWriter {
    Bytes bytes;

    size_t u8(uint8_t v) { return put(&v, 1); }
    size_t u16(uint16_t v) { return put(&v, 2); }
    size_t u32(uint32_t v) { return put(&v, 4); }
    size_t u64(uint64_t v) { return put(&v, 8); }
    size_t f32(float v) { return put(&v, 4); }
    size_t raw(const void* data, size_t n) { return put(data, n); }
    size_t text(const char* s) { return put(s, std::strlen(s)); }
    size_t size() const { return bytes.size(); }
    void patch32(size_t at, uint32_t v) { std::memcpy(bytes.data() + at, &v, 4); }
    void patch64(size_t at, uint64_t v) { std::memcpy(bytes.data() + at, &v, 8); }

private:
    size_t put(const void* data, size_t n) {
        const size_t at = bytes.size();
        if (n == 0) {
            return at;
        }
        const auto* p = static_cast<const uint8_t*>(data);
        bytes.insert(bytes.end(), p, p + n);
        return at;
    }
};

struct Channel {
    uint16_t id = 0;
    uint16_t related = 0;
    uint32_t flags = 0;
    uint32_t elementSize = 0;
    uint32_t count = 0;
    Bytes data;            // elementSize * count bytes (or fewer, for broken fixtures)
    bool compress = false; // store as a zlib stream with its length, setting 0x10
};

// Data of floats / ints / a repeated byte.
Bytes floats(std::initializer_list<float> values);
Bytes ints(std::initializer_list<int32_t> values);
Bytes pattern(size_t n, uint32_t seed = 1);
// A channel of 12-byte points (or triangles) from floats (ints).
Channel points(uint16_t id, std::vector<float> xyz, uint16_t related = 0, uint32_t flags = 1);
Channel triangles(uint16_t id, std::vector<int32_t> abc, uint16_t related = 0, uint32_t flags = 2);

// The checksum of a channel as a file stores it (header fields as written, data as given).
uint32_t checksum(const Channel& c);

// Offsets of the 32-bit size fields of a block, for hostile edits.
struct BlockFields {
    size_t channelCount = 0;
    std::vector<size_t> elementSizes, elementCounts, lengths;
    std::vector<size_t> all() const;
};

// A voxel block: the count, the headers, the payloads and the checksums. autoCompress marks
// and compresses exactly the payloads above 16 bytes.
Bytes voxelBlock(const std::vector<Channel>& channels, BlockFields* fields = nullptr,
                 bool autoCompress = false);
// zlib's compress at the default level.
Bytes deflate(const Bytes& data);

struct Voxel {
    Bytes block;
    uint32_t flags = 1;
    float boxMin[3] = {0, 0, 0};
    float boxMax[3] = {1, 1, 1};
};

// A whole file: header, table offset, blocks, then the table of frames, ended with a zero
// count when endMarker is set.
Bytes kvmeshFile(const std::vector<std::vector<Voxel>>& frames, bool endMarker = true,
                 bool oldHeader = false, uint32_t version = 4096);

// A folder of its own under the system's temporary folder, removed with its files.
class TempDir {
public:
    TempDir();
    ~TempDir();
    // The path of name inside the folder, after writing bytes there.
    std::string write(const char* name, const Bytes& bytes) const;
    std::string path(const char* name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// A growable stream over memory. failWrite(k) makes the k-th Write from now (1-based) write
// half its bytes (rounded down); writes after it go through again. failSeek(k) makes the k-th
// Seek fail.
class MemoryStream : public KUtils::PStream {
public:
    MemoryStream() = default;
    explicit MemoryStream(Bytes initial) : m_data(std::move(initial)) {}

    Bytes& data() { return m_data; }
    void failWrite(int k) { m_failAt = k; }
    void failSeek(int k) { m_failSeekAt = k; }
    int writes() const { return m_writes; }

    KUtils::ErrorCode Open() override { return {}; }
    KUtils::ErrorCode Close() override { return {}; }
    KUtils::ErrorCode Flush() override { return {}; }
    KUtils::ErrorCode Write(const void* buffer, int size, int& written) override;
    KUtils::ErrorCode WriteBuffer(const char* text) override;
    KUtils::ErrorCode Read(void* buffer, int size, int& read) override;
    KUtils::ErrorCode Seek(int64_t position) override;
    KUtils::ErrorCode SeekOff(int64_t offset) override { return Seek(m_position + offset); }
    KUtils::ErrorCode SeekEnd(int64_t offset) override {
        return Seek(int64_t(m_data.size()) + offset);
    }
    int64_t GetSize() override { return m_reportSize ? int64_t(m_data.size()) : -1; }
    int64_t Tell() override { return m_position; }
    bool IsEof() override { return m_position >= int64_t(m_data.size()); }
    int GetOpenCount() override { return 1; }
    using KUtils::PStream::WriteBuffer;

    // A stream that cannot tell its size (GetSize answers -1).
    void hideSize() { m_reportSize = false; }

private:
    Bytes m_data;
    int64_t m_position = 0;
    int m_writes = 0;
    int m_failAt = 0;
    int m_seeks = 0;
    int m_failSeekAt = 0;
    bool m_reportSize = true;
};

} // namespace kvmeshTesting
