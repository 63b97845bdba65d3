// Test helper: native cache files written byte by byte from the file tables: the body ("IXTA"
// and tagged records), the chunk list at the data offset and the footer of the chosen version.
#pragma once

#include "fluid/cache/testing/stream_builder.h"

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

namespace cacheTesting {

class IxtBuilder {
public:
    explicit IxtBuilder(int version = 5) : version(version) { body.raw({'I', 'X', 'T', 'A'}); }

    // A length-prefixed string.
    static void text(ByteSink& s, const std::string& t) {
        s.i32(int32_t(t.size()));
        s.raw(Bytes(t.begin(), t.end()));
    }
    IxtBuilder& tag(int32_t t) {
        body.i32(t);
        return *this;
    }
    // A chunk with its size field (int64 from version 4, int32 below).
    IxtBuilder& chunk(int32_t id, const Bytes& payload, int64_t size = -1) {
        chunks.i32(id);
        const int64_t n = size >= 0 ? size : int64_t(payload.size());
        if (version >= 4) {
            chunks.u32(uint32_t(n)).u32(uint32_t(uint64_t(n) >> 32));
        } else {
            chunks.i32(int32_t(n));
        }
        chunks.raw(payload);
        return *this;
    }
    Bytes build() const {
        Bytes out = body.bytes;
        out.push_back(0); // a body tag outside 1..13 ends the records
        out.push_back(0);
        out.push_back(0);
        out.push_back(0);
        const int64_t offset = int64_t(out.size());
        ByteSink tail;
        tail.raw({'C', 'H', 'N', 'K'}).raw(chunks.bytes).i32(9999999);
        if (version >= 4) {
            const int64_t o = dataOffsetOverride ? *dataOffsetOverride : offset;
            tail.u32(uint32_t(o)).u32(uint32_t(uint64_t(o) >> 32));
        } else {
            tail.i32(int32_t(dataOffsetOverride ? *dataOffsetOverride : offset));
        }
        tail.i32(version).raw({'I', 'X', 'T', 'A', '2', 'T', 'R', 'N'});
        out.insert(out.end(), tail.bytes.begin(), tail.bytes.end());
        return out;
    }

    int version;
    ByteSink body;
    ByteSink chunks;
    const int64_t* dataOffsetOverride = nullptr;
};

// A particle system of a body particle record: name, count, channel offsets (-1 absent) and
// the sub-record bytes (without the closing 0).
struct BodySystem {
    std::string name;
    int32_t count;
    std::vector<int32_t> offsets; // 32 entries
    Bytes subRecords;
};

// A particle record (tag 7 or 13) over a data block of floats.
inline Bytes particleRecord(const std::vector<float>& data,
                            const std::vector<BodySystem>& systems) {
    ByteSink s;
    s.i32(int32_t(data.size()));
    for (float v : data) {
        s.f32(v);
    }
    s.i32(int32_t(systems.size()));
    for (const BodySystem& sys : systems) {
        IxtBuilder::text(s, sys.name);
        s.i32(sys.count);
        for (int32_t o : sys.offsets) {
            s.i32(o);
        }
        s.raw(sys.subRecords);
        s.i32(0);
    }
    return s.bytes;
}

// Sub-record 2: the IDs as int64 deltas, two raw 32-bit symbols each (low half first).
inline Bytes idSubRecord(const std::vector<int64_t>& ids) {
    std::vector<int32_t> symbols;
    int64_t previous = 0;
    for (size_t p = 0; p < ids.size(); ++p) {
        const uint64_t delta = uint64_t(p == 0 ? ids[p] : ids[p] - previous);
        previous = ids[p];
        symbols.push_back(int32_t(uint32_t(delta)));
        symbols.push_back(int32_t(uint32_t(delta >> 32)));
    }
    const Bytes stream = rawSymbols(32, 0, symbols);
    ByteSink s;
    s.i32(2).i32(int32_t(stream.size())).raw(stream);
    return s.bytes;
}

inline std::vector<int32_t> noOffsets() {
    return std::vector<int32_t>(32, -1);
}

inline std::string writeTemp(const Bytes& b, const char* name = "frame") {
    char path[] = "/tmp/ixt_test_XXXXXX";
    const int fd = mkstemp(path);
    std::string p = std::string(path) + "_" + name + ".ixt";
    if (fd >= 0) {
        close(fd);
        std::remove(path);
    }
    FILE* f = std::fopen(p.c_str(), "wb");
    if (f) {
        if (!b.empty()) {
            std::fwrite(b.data(), 1, b.size(), f);
        }
        std::fclose(f);
    }
    return p;
}

} // namespace cacheTesting
