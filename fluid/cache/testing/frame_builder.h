// Test helper: cache frames made in memory. Compressed grid blocks from records (channel
// streams written by the stream builder, packed colour deflated with zlib), dense channels
// filled from a function of the cell, and particle systems with channels of a chosen method.
#pragma once

#include "fluid/cache/frame_data.h"
#include "fluid/cache/testing/stream_builder.h"
#include "platform/kova/valloc.h"

#include <cstring>
#include <functional>
#include <stdexcept>
#include <vector>
#include <zlib.h>

namespace cacheTesting {

using CellFunction = std::function<float(int x, int y, int z)>;

// One record of a compressed grid block: the channel id and its payload words.
struct Record {
    int32_t channel;
    std::vector<int32_t> payload;
};

inline std::vector<int32_t> wordsOf(const Bytes& b) {
    std::vector<int32_t> w((b.size() + 3) / 4, 0);
    if (!b.empty()) {
        std::memcpy(w.data(), b.data(), b.size());
    }
    return w;
}

// The cells of a grid in storage order (x fastest).
inline std::vector<float> cells(const int32_t size[3], const CellFunction& f) {
    std::vector<float> v;
    v.reserve(size_t(size[0]) * size[1] * size[2]);
    for (int z = 0; z < size[2]; ++z)
        for (int y = 0; y < size[1]; ++y)
            for (int x = 0; x < size[0]; ++x)
                v.push_back(f(x, y, z));
    return v;
}

inline Bytes deflate(const void* data, size_t bytes) {
    uLongf out = compressBound(uLong(bytes));
    Bytes z(out);
    if (compress2(z.data(), &out, static_cast<const Bytef*>(data), uLong(bytes), 6) != Z_OK) {
        throw std::runtime_error("compress2 failed");
    }
    z.resize(out);
    return z;
}

// A grid channel stored raw (one 0xFC01 stored zone).
inline Record storedRecord(int32_t channel, const std::vector<float>& values) {
    return Record{channel, wordsOf(storedZone(values))};
}
inline Record streamRecord(int32_t channel, const Bytes& stream) {
    return Record{channel, wordsOf(stream)};
}
// Packed colour: an int64 byte count, then the zlib bytes of the 0x00RRGGBB words.
inline Record packedColourRecord(const std::vector<uint32_t>& words) {
    const Bytes z = deflate(words.data(), words.size() * 4);
    Bytes payload(8);
    const int64_t n = int64_t(z.size());
    std::memcpy(payload.data(), &n, 8);
    payload.insert(payload.end(), z.begin(), z.end());
    return Record{18, wordsOf(payload)};
}

inline std::vector<int32_t> blockWords(const std::vector<Record>& records) {
    std::vector<int32_t> w;
    for (const Record& r : records) {
        w.push_back(r.channel);
        w.push_back(int32_t(r.payload.size()));
        w.insert(w.end(), r.payload.begin(), r.payload.end());
    }
    return w;
}

// Gives the frame a compressed block of these words (replacing any) and declares the records'
// channels in its mask.
inline void setBlock(TorvaneFrameData& frame, const std::vector<int32_t>& words) {
    KUtils::vfree(frame.compressedBlock);
    frame.compressedBlock = static_cast<int32_t*>(KUtils::vmalloc(words.size() * 4 + 4));
    if (!words.empty()) {
        std::memcpy(frame.compressedBlock, words.data(), words.size() * 4);
    }
    frame.compressedSize = int32_t(words.size());
}
inline void setBlock(TorvaneFrameData& frame, const std::vector<Record>& records) {
    setBlock(frame, blockWords(records));
    for (const Record& r : records) {
        if (r.channel >= 0 && r.channel < 31) {
            frame.channelMask |= 1 << r.channel;
        }
    }
}

// A frame of the given size (version INT_MAX unless given) with a block of records.
inline void setSize(TorvaneFrameData& frame, int nx, int ny, int nz) {
    frame.gridSize[0] = nx;
    frame.gridSize[1] = ny;
    frame.gridSize[2] = nz;
}

// A dense channel filled from f, in file slot id and its caller slot, declared in the mask: a
// frame as the readers leave it after loading the channel.
inline void setDenseChannel(TorvaneFrameData& frame, int32_t id, const CellFunction& f) {
    ChannelSlot& file = frame.fileSlots[id];
    if (!file.allocate(frame.gridSize)) {
        throw std::runtime_error("no memory for a channel");
    }
    const std::vector<float> v = cells(frame.gridSize, f);
    if (!v.empty()) {
        std::memcpy(file.data->values.data, v.data(), v.size() * 4);
    }
    frame.slots[id].share(file);
    if (id < 31) {
        frame.channelMask |= 1 << id;
    }
}

// A new system at the end of the frame's list.
inline TorvaneFramePartSys* addParticleSystem(TorvaneFrameData& frame, const char* name,
                                              int32_t count) {
    frame.resizeParticleSystems(frame.allParticleSystemCount() + 1);
    TorvaneFramePartSys* s = frame.particleSystem(frame.allParticleSystemCount() - 1);
    s->systemName.assign(name);
    s->count = count;
    return s;
}

// The channel's stored bytes with their method, as a reader leaves them.
inline void setParticleChannel(TorvaneFramePartSys& s, int32_t channel, int32_t method,
                               const Bytes& bytes) {
    ParticleChannel& ch = s.channels[channel];
    ch.method = method;
    ch.compressed.setSize(int64_t(bytes.size()));
    if (!bytes.empty()) {
        std::memcpy(ch.compressed.data, bytes.data(), bytes.size());
    }
    s.channelMask |= 1 << channel;
}
inline Bytes bytesOf(const void* data, size_t n) {
    Bytes bytes(n);
    if (n != 0) {
        std::memcpy(bytes.data(), data, n);
    }
    return bytes;
}

} // namespace cacheTesting
