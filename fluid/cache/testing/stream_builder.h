// Test helper: compressed channel streams and symbol streams written byte by byte from the
// stream layout (little-endian fields, bits least significant first), with a Fano code build of
// its own, and a plain reader of the same layout. Independent of the library's coder.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <stdexcept>
#include <utility>
#include <vector>

namespace cacheTesting {

using Bytes = std::vector<uint8_t>;

// Bits packed from the least significant end of each byte.
class BitSink {
public:
    void put(uint64_t value, int k) {
        for (int i = 0; i < k; ++i) {
            if (m_bit == 0) {
                bytes.push_back(0);
            }
            if ((value >> i) & 1u) {
                bytes.back() |= uint8_t(1u << m_bit);
            }
            m_bit = (m_bit + 1) % 8;
        }
    }
    Bytes bytes;

private:
    int m_bit = 0;
};

class BitSource {
public:
    BitSource(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    uint64_t get(int k) {
        uint64_t v = 0;
        for (int i = 0; i < k; ++i) {
            if (m_pos / 8 >= m_size) {
                throw std::runtime_error("read past the end");
            }
            v |= uint64_t((m_data[m_pos / 8] >> (m_pos % 8)) & 1u) << i;
            ++m_pos;
        }
        return v;
    }
    size_t bitsRead() const { return m_pos; }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
};

struct TableEntry {
    int32_t value;
    uint32_t weight;
};
struct CodeWord {
    uint32_t bits = 0;
    int length = 0;
};

// Fano codes: split at the first entry count whose running weight reaches w / 2, one earlier
// when the weight before it is closer; each side keeps one entry at least.
inline void fanoCodes(const std::vector<TableEntry>& t, size_t first, size_t m, uint64_t w,
                      uint32_t bits, int depth, std::map<int32_t, CodeWord>& codes) {
    if (m == 1) {
        codes[t[first].value] = CodeWord{bits, depth};
        return;
    }
    const uint64_t half = w / 2;
    uint64_t acc = 0;
    size_t f = 0;
    uint64_t before = 0;
    while (f < m) {
        before = acc;
        acc += t[first + f].weight;
        ++f;
        if (acc >= half) {
            break;
        }
    }
    if (int64_t(half) - int64_t(before) < int64_t(acc) - int64_t(half)) {
        --f;
        acc = before;
    }
    if (f < 1) {
        f = 1;
        acc = t[first].weight;
    }
    if (f > m - 1) {
        f = m - 1;
        acc = 0;
        for (size_t i = 0; i < f; ++i) {
            acc += t[first + i].weight;
        }
    }
    fanoCodes(t, first, f, acc, bits, depth + 1, codes);
    fanoCodes(t, first + f, m - f, w - acc, bits | (depth < 32 ? 1u << depth : 0u), depth + 1,
              codes);
}

inline std::map<int32_t, CodeWord> fanoCodes(const std::vector<TableEntry>& t) {
    std::map<int32_t, CodeWord> codes;
    uint64_t w = 0;
    for (const TableEntry& e : t) {
        w += e.weight;
    }
    if (!t.empty()) {
        fanoCodes(t, 0, t.size(), w, 0, 0, codes);
    }
    return codes;
}

// A raw symbol stream: width a, base, then (value - base) in a bits each.
inline Bytes rawSymbols(int width, int32_t base, const std::vector<int32_t>& values) {
    BitSink s;
    s.put(uint32_t(width), 8);
    s.put(uint32_t(base), 32);
    for (int32_t v : values) {
        s.put(uint32_t(v - base), width);
    }
    return s.bytes;
}

// A table symbol stream over the entries in their order (weights repeated with flag 0 where
// an entry's weight equals the previous one), then the codes of `values` (table values, without
// base).
inline Bytes tableSymbols(int32_t base, int weightWidth, int valueWidth,
                          const std::vector<TableEntry>& table, const std::vector<int32_t>& values,
                          bool repeatFlags = true) {
    BitSink s;
    s.put(0, 8);
    s.put(uint32_t(table.size()), 32);
    s.put(uint32_t(base), 32);
    s.put(uint32_t(weightWidth), 6);
    s.put(uint32_t(valueWidth), 6);
    uint32_t previous = 0;
    for (size_t i = 0; i < table.size(); ++i) {
        const bool fresh = !repeatFlags || table[i].weight != previous;
        s.put(fresh ? 1 : 0, 1);
        if (fresh) {
            s.put(table[i].weight, weightWidth);
        }
        previous = table[i].weight;
        s.put(uint32_t(table[i].value), valueWidth);
    }
    const auto codes = fanoCodes(table);
    for (int32_t v : values) {
        const CodeWord c = codes.at(v);
        s.put(c.bits, c.length);
    }
    return s.bytes;
}

// The values of a symbol stream (base included), read plainly.
inline std::vector<int32_t> readSymbols(const uint8_t* data, size_t size, size_t count,
                                        bool* tableForm = nullptr) {
    BitSource in(data, size);
    const int a = int(in.get(8));
    const int32_t word = int32_t(uint32_t(in.get(32)));
    std::vector<int32_t> out;
    if (tableForm) {
        *tableForm = a == 0;
    }
    if (a != 0) {
        for (size_t i = 0; i < count; ++i) {
            out.push_back(int32_t(uint32_t(in.get(a)) + uint32_t(word)));
        }
        return out;
    }
    const int32_t base = int32_t(uint32_t(in.get(32)));
    const int c = int(in.get(6));
    const int v = int(in.get(6));
    std::vector<TableEntry> table;
    uint32_t weight = 0;
    for (int32_t i = 0; i < word; ++i) {
        if (in.get(1)) {
            weight = uint32_t(in.get(c));
        }
        table.push_back(TableEntry{int32_t(uint32_t(in.get(v))), weight});
    }
    std::map<std::pair<uint32_t, int>, int32_t> byCode;
    for (const auto& [value, code] : fanoCodes(table)) {
        byCode[{code.bits, code.length}] = value;
    }
    for (size_t i = 0; i < count; ++i) {
        uint32_t bits = 0;
        int length = 0;
        for (;;) {
            auto it = byCode.find({bits, length});
            if (it != byCode.end()) {
                out.push_back(int32_t(uint32_t(it->second) + uint32_t(base)));
                break;
            }
            if (length >= 40) {
                throw std::runtime_error("no such code");
            }
            bits |= uint32_t(in.get(1)) << length;
            ++length;
        }
    }
    return out;
}

// Little-endian field writer.
class ByteSink {
public:
    ByteSink& u8(uint8_t v) {
        bytes.push_back(v);
        return *this;
    }
    ByteSink& u16(uint16_t v) { return u8(uint8_t(v)).u8(uint8_t(v >> 8)); }
    ByteSink& u32(uint32_t v) { return u16(uint16_t(v)).u16(uint16_t(v >> 16)); }
    ByteSink& i32(int32_t v) { return u32(uint32_t(v)); }
    ByteSink& f32(float v) {
        uint32_t b;
        std::memcpy(&b, &v, 4);
        return u32(b);
    }
    ByteSink& raw(const Bytes& b) {
        bytes.insert(bytes.end(), b.begin(), b.end());
        return *this;
    }
    Bytes bytes;
};

// Zones (each starting with the 0xFC01 marker).
inline Bytes constantZone(int32_t count, float value) {
    return ByteSink().u16(0xFC01).u8(1).i32(count).f32(value).bytes;
}
inline Bytes storedZone(const std::vector<float>& values) {
    ByteSink s;
    s.u16(0xFC01).u8(0).i32(int32_t(values.size()));
    for (float v : values) {
        s.f32(v);
    }
    return s.bytes;
}
inline Bytes quantisedZone1(uint32_t n, float scale, float offset, int32_t zoneBase, uint8_t levels,
                            const Bytes& symbols) {
    return ByteSink()
        .u16(0xFC01)
        .u8(2)
        .u32(n)
        .f32(scale)
        .f32(offset)
        .i32(zoneBase)
        .u8(levels)
        .raw(symbols)
        .bytes;
}
inline Bytes quantisedZone3(int32_t dx, int32_t dy, int32_t dz, float scale, float offset,
                            int32_t zoneBase, uint8_t levels, const Bytes& symbols) {
    return ByteSink()
        .u16(0xFC01)
        .u8(2)
        .i32(dx)
        .i32(dy)
        .i32(dz)
        .f32(scale)
        .f32(offset)
        .i32(zoneBase)
        .u8(levels)
        .raw(symbols)
        .bytes;
}

// A zoned stream: the marker, the zone count, outStart[], inStart[] (offsets of the zones'
// bytes as they follow each other) and the zones.
inline Bytes zonedStream(const std::vector<Bytes>& zones, const std::vector<int32_t>& outStarts,
                         uint16_t marker = 0xFC02) {
    ByteSink s;
    s.u16(marker).u16(uint16_t(zones.size()));
    for (int32_t o : outStarts) {
        s.i32(o);
    }
    int32_t at = 0;
    for (const Bytes& z : zones) {
        s.i32(at);
        at += int32_t(z.size());
    }
    for (const Bytes& z : zones) {
        s.raw(z);
    }
    return s.bytes;
}

// One zone as read back: its mode, header fields and the symbol values (run marks kept).
struct ZoneContents {
    int mode = -1;
    int32_t count = 0;
    float value = 0.0f; // mode 1
    std::vector<float> stored;
    float scale = 0.0f;
    float offset = 0.0f;
    int32_t zoneBase = 0;
    int levels = 0;
    bool tableForm = false;
    std::vector<int32_t> symbols; // as many as the stream holds before its padding
};

inline int32_t readI32(const uint8_t* p) {
    return int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
                   uint32_t(p[3]) << 24);
}
inline float readF32(const uint8_t* p) {
    const int32_t b = readI32(p);
    float f;
    std::memcpy(&f, &b, 4);
    return f;
}

// Reads a one-dimensional zone (marker first); symbolCount symbols are decoded.
inline ZoneContents readZone1(const Bytes& z, size_t symbolCount) {
    ZoneContents c;
    if (z.size() < 3 || z[0] != 0x01 || z[1] != 0xFC) {
        throw std::runtime_error("no zone marker");
    }
    c.mode = z[2];
    const uint8_t* p = z.data() + 3;
    c.count = readI32(p);
    if (c.mode == 1) {
        c.value = readF32(p + 4);
    } else if (c.mode == 0) {
        for (int32_t i = 0; i < c.count; ++i) {
            c.stored.push_back(readF32(p + 4 + 4 * i));
        }
    } else if (c.mode == 2) {
        c.scale = readF32(p + 4);
        c.offset = readF32(p + 8);
        c.zoneBase = readI32(p + 12);
        c.levels = p[16];
        c.symbols = readSymbols(p + 17, z.size() - 20, symbolCount, &c.tableForm);
    }
    return c;
}

} // namespace cacheTesting
