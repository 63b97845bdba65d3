/*
 * Assembles kvmesh files in memory and offers places to keep them. The small helpers make channel
 * payloads, voxelBlock wraps channels with headers and checksums, and kvmeshFile strings blocks
 * together and appends the table that locates them. The resulting bytes go to disk through TempDir
 * or into a MemoryStream, which can cut a write short or refuse a seek on request.
 */
#include "scene/proxymesh/testing/kvmesh_bytes.h"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <unistd.h>

namespace kvmeshTesting {

Bytes floats(std::initializer_list<float> values) {
    ByteWriter w;
    for (float v : values) {
        w.f32(v);
    }
    return w.bytes;
}

Bytes ints(std::initializer_list<int32_t> values) {
    ByteWriter w;
    for (int32_t v : values) {
        w.u32(uint32_t(v));
    }
    return w.bytes;
}

Bytes pattern(size_t n, uint32_t seed) {
    Bytes b(n);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        b[i] = uint8_t((x >> 16) % 7); // compressible but not constant
    }
    return b;
}

// The count is rounded down to whole points while every float is stored: 7 floats give a count of
// 2 and 28 bytes of data.
Channel points(uint16_t id, std::vector<float> xyz, uint16_t related, uint32_t flags) {
    Channel c{id, related, flags, 12, uint32_t(xyz.size() / 3), {}, false};
    ByteWriter w;
    for (float v : xyz) {
        w.f32(v);
    }
    c.data = w.bytes;
    return c;
}

Channel triangles(uint16_t id, std::vector<int32_t> abc, uint16_t related, uint32_t flags) {
    Channel c{id, related, flags, 12, uint32_t(abc.size() / 3), {}, false};
    ByteWriter w;
    for (int32_t v : abc) {
        w.u32(uint32_t(v));
    }
    c.data = w.bytes;
    return c;
}

// Sums the header fields and the uncompressed data modulo 2^32. The 0x10 bit has to be added
// exactly as voxelBlock writes it into the header, or the two would disagree for compressed
// channels.
uint32_t checksum(const Channel& c) {
    uint32_t flags = c.flags | (c.compress ? 0x10u : 0u);
    uint32_t sum = uint32_t(c.id) + c.related + flags + c.elementSize + c.count;
    const size_t n = c.data.size();
    for (size_t i = 0; i + 4 <= n; i += 4) {
        sum += uint32_t(c.data[i]) | uint32_t(c.data[i + 1]) << 8 | uint32_t(c.data[i + 2]) << 16 |
               uint32_t(c.data[i + 3]) << 24;
    }
    // Bytes left after the last whole word are added singly: 1 0 0 0 2 3 gives the word 1, then 2
    // and 3, so 6 in all.
    for (size_t i = n - n % 4; i < n; ++i) {
        sum += c.data[i];
    }
    return sum;
}

std::vector<size_t> BlockFields::all() const {
    std::vector<size_t> out{channelCount};
    out.insert(out.end(), elementSizes.begin(), elementSizes.end());
    out.insert(out.end(), elementCounts.begin(), elementCounts.end());
    out.insert(out.end(), lengths.begin(), lengths.end());
    return out;
}

Bytes deflate(const Bytes& data) {
    uLongf n = compressBound(uLong(data.size()));
    Bytes out(n);
    // An empty vector's data() may be null, so zlib gets a real address to read zero bytes from.
    static const Bytef kNothing = 0;
    if (compress(out.data(), &n, data.empty() ? &kNothing : data.data(), uLong(data.size())) !=
        Z_OK) {
        throw std::runtime_error("compress failed");
    }
    out.resize(n);
    return out;
}

Bytes voxelBlock(const std::vector<Channel>& input, BlockFields* fields, bool autoCompress) {
    std::vector<Channel> channels = input;
    if (autoCompress) {
        for (Channel& c : channels) {
            // Goes by the size the header declares, in 64 bits so that the product cannot wrap.
            // One 12-byte point stays raw, two (24 bytes) are compressed; a mark the caller set is
            // kept.
            c.compress = c.compress || uint64_t(c.elementSize) * c.count > 16;
        }
    }
    ByteWriter w;
    BlockFields f;
    f.channelCount = w.u32(uint32_t(channels.size()));
    for (const Channel& c : channels) {
        f.elementSizes.push_back(w.u32(c.elementSize));
        f.elementCounts.push_back(w.u32(c.count));
        w.u16(c.id);
        w.u16(c.related);
        w.u32(c.flags | (c.compress ? 0x10u : 0u));
    }
    for (const Channel& c : channels) {
        // Only compressed payloads carry a length. The extent of a raw one follows from element
        // size times count in its header.
        if (c.compress) {
            const Bytes packed = deflate(c.data);
            f.lengths.push_back(w.u32(uint32_t(packed.size())));
            w.raw(packed.data(), packed.size());
        } else {
            w.raw(c.data.data(), c.data.size());
        }
    }
    for (const Channel& c : channels) {
        w.u32(checksum(c));
    }
    if (fields) {
        *fields = f;
    }
    return w.bytes;
}

Bytes kvmeshFile(const std::vector<std::vector<Voxel>>& frames, bool endMarker, bool oldHeader,
                 uint32_t version) {
    ByteWriter w;
    if (oldHeader) {
        w.text("kova");
    } else {
        // Seven bytes take in the literal's terminating zero, so the version starts at offset 7
        // and the table offset at 11. The old header has no version and puts the table offset at
        // 4.
        w.raw("kvmesh", 7);
        w.u32(version);
    }
    // A placeholder, patched once the blocks are written and the table's position is known.
    const size_t tableField = w.u64(0);
    std::vector<std::vector<uint64_t>> offsets;
    for (const auto& frame : frames) {
        offsets.emplace_back();
        for (const Voxel& v : frame) {
            offsets.back().push_back(w.size());
            w.raw(v.block.data(), v.block.size());
        }
    }
    w.patch64(tableField, w.size());
    for (size_t f = 0; f < frames.size(); ++f) {
        w.u32(uint32_t(frames[f].size()));
        for (size_t i = 0; i < frames[f].size(); ++i) {
            const Voxel& v = frames[f][i];
            w.u64(offsets[f][i]);
            for (float x : v.boxMin) {
                w.f32(x);
            }
            for (float x : v.boxMax) {
                w.f32(x);
            }
            w.u32(v.flags);
        }
    }
    if (endMarker) {
        // An empty frame writes the same zero count as this marker.
        w.u32(0);
    }
    return w.bytes;
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kvmesh_test_XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern holds the real folder name
    // afterwards.
    if (!mkdtemp(pattern.data())) {
        throw std::runtime_error("mkdtemp failed");
    }
    m_path = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The overload with an error code does not throw on a failed removal, which matters inside a
    // destructor.
    std::filesystem::remove_all(m_path, ignored);
}

std::string TempDir::write(const char* name, const Bytes& bytes) const {
    const std::string p = path(name);
    FILE* f = std::fopen(p.c_str(), "wb");
    if (!f || (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size())) {
        throw std::runtime_error("cannot write " + p);
    }
    std::fclose(f);
    return p;
}

KUtils::ErrorCode MemoryStream::Write(const void* buffer, int size, int& written) {
    written = 0;
    if (size <= 0) {
        ++m_writes;
        return {};
    }
    // The short write reports no error: 7 bytes become 3, and only written tells the caller.
    if (++m_writes == m_failAt) {
        size /= 2;
    }
    const size_t end = size_t(m_position) + size_t(size);
    if (end > m_data.size()) {
        // After a seek past the end, the gap before the new bytes is filled with zeros.
        m_data.resize(end);
    }
    std::memcpy(m_data.data() + m_position, buffer, size_t(size));
    m_position = int64_t(end);
    written = size;
    return {};
}

KUtils::ErrorCode MemoryStream::WriteBuffer(const char* text) {
    return KUtils::PStream::WriteBuffer(text, int(std::strlen(text)));
}

KUtils::ErrorCode MemoryStream::Read(void* buffer, int size, int& read) {
    read = 0;
    // Reading at or past the end is no error; it yields 0 bytes.
    if (size <= 0 || m_position >= int64_t(m_data.size())) {
        return {};
    }
    const int64_t n = std::min<int64_t>(size, int64_t(m_data.size()) - m_position);
    std::memcpy(buffer, m_data.data() + m_position, size_t(n));
    m_position += n;
    read = int(n);
    return {};
}

KUtils::ErrorCode MemoryStream::Seek(int64_t position) {
    // SeekOff and SeekEnd come through here too and count as seeks. A refused seek leaves the
    // position unchanged.
    if (++m_seeks == m_failSeekAt) {
        return KUtils::ErrorCode("MemoryStream::Seek", -1, "Seek %d refused", m_seeks);
    }
    if (position < 0) {
        return KUtils::ErrorCode("MemoryStream::Seek", -1, "Negative position %lld",
                                 (long long)position);
    }
    m_position = position;
    return {};
}

} // namespace kvmeshTesting
