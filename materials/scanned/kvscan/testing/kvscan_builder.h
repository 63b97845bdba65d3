// Test builder of kvscan files: the layout written out field by field, with its own pixel
// stream and key hash, independent of the reader and of the serial write routines.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace kvscanTesting {

// Builds a scan file as a byte string in memory and saves it on request. The constructor writes
// the marker and version, and later calls append in file order, so the caller's call order is the
// layout. Sized chunks whose length isn't known up front are bracketed by begin() and end(). key()
// seeds a running stream state that later colour writes consume, so images must be appended after
// it, in the order they will be read.
inline constexpr uint32_t kMarker = 0x4353564Bu;    // "KVSC"
inline constexpr uint32_t kCalMarker = 0x4C43564Bu; // "KVCL"
inline constexpr uint8_t kKeyMarker = 0x4B;
constexpr uint32_t sized(uint32_t n) {
    return 0x51FA0000u + n;
}

// The key hash: 32-bit words then the tail bytes, from the fixed start.
inline uint32_t keyHash(const unsigned char* b, size_t n) {
    // The accumulator depends on order: each word or tail byte is folded into h before the next.
    // Six bytes give one word and two tail bytes, mixed by different formulas.
    uint32_t h = 0x4FA7218Au;
    auto mix = [&h](uint32_t m) {
        h ^= m;
        h ^= (((h >> 8) ^ h) >> 15) ^ (((h << 16) ^ h) << 6);
    };
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        // Assembled from single bytes, so the word doesn't depend on the host's byte order or on
        // b's alignment.
        const uint32_t w = uint32_t(b[i]) | uint32_t(b[i + 1]) << 8 | uint32_t(b[i + 2]) << 16 |
                           uint32_t(b[i + 3]) << 24;
        mix(((((w >> 16) ^ w) >> 7) ^ (((w << 3) ^ w) << 10) ^ w) + 0x3453AC46u);
    }
    for (; i < n; ++i) {
        const uint32_t c = b[i];
        mix(((((((c << 7) ^ c) << 3) ^ c) << 10) ^ c) + 0x3453AC46u);
    }
    return ((((h >> 16) ^ h) >> 7) ^ (((h << 3) ^ h) << 10) ^ h) + 7u;
}

struct Rgb {
    float r, g, b;
};

struct Calibration {
    uint32_t version = 11;
    std::vector<Rgb> views{{0, 0, 1}}; // directions (x, y, z); versions 1-5 store x, y
    // Below 40 bytes a record has no room for the direction and is written as zeros.
    uint32_t viewRecordSize = 56;      // versions 2-5
    float scaleBlock[3] = {1.0f / 65000, 1.0f / 65000, 0};
    // Blend tables: (weight, index) entries, then cellStart.
    std::vector<std::pair<uint16_t, uint8_t>> viewEntries{{65000, 0}};
    std::vector<int32_t> viewCells;
    uint32_t hasLightTable = 2;
    std::vector<std::pair<uint16_t, uint8_t>> lightEntries{{65000, 0}};
    std::vector<int32_t> lightCells;
    float Uangle = 0;
    uint32_t azimuthSteps = 1;
    std::vector<int32_t> ringPairs;
    std::vector<float> polarAngles;
    std::vector<float> azimuths;
    float v10Scales[2] = {1.0f / 65000, 1.0f / 65000};
};

class Builder {
public:
    explicit Builder(uint32_t marker = kMarker, uint32_t version = 1) {
        u32(marker);
        u32(version);
    }

    std::string bytes;
    bool scrambling = false;
    // Shared by successive colour writes and not reset per image; only key() reseeds it.
    uint32_t state = 0;

    void u8(uint8_t v) { bytes.push_back(char(v)); }
    void u16(uint16_t v) { raw(&v, 2); }
    void u32(uint32_t v) { raw(&v, 4); }
    void i32(int32_t v) { raw(&v, 4); }
    void f32(float v) { raw(&v, 4); }
    // Copies the in-memory bytes, so numbers come out in the host's byte order.
    void raw(const void* p, size_t n) { bytes.append(static_cast<const char*>(p), n); }
    size_t size() const { return bytes.size(); }

    // A sized chunk: tag, length placeholder; end() patches the body length.
    size_t begin(uint32_t n) {
        u32(sized(n));
        u32(0);
        // The offset just past the length word. For a chunk begun at offset 8 the tag is at 8, the
        // length at 12 and this returns 16; if the data then grows to 36, end(16) stores 20 at
        // offset 12.
        return bytes.size();
    }
    void end(size_t start) {
        const uint32_t length = uint32_t(bytes.size() - start);
        std::memcpy(&bytes[start - 4], &length, 4);
    }

    // The key block (plain tag 2 or sized), switching the stream on.
    void key(const std::string& key, bool sizedForm = true) {
        if (sizedForm) {
            u32(sized(2));
            u32(uint32_t(key.size()));
        } else {
            u32(2);
            u32(uint32_t(key.size()));
        }
        bytes += key;
        std::vector<unsigned char> k(key.begin(), key.end());
        // The marker byte is hashed but not written. A three-byte key is stored with length 3 yet
        // hashed as four bytes, one full word without a tail.
        k.push_back(kKeyMarker);
        state = keyHash(k.data(), k.size());
        scrambling = true;
    }

    // Colours through the stream (when on).
    void colours(const std::vector<Rgb>& c, bool scramble) {
        // Each colour is 12 bytes, hence six 16-bit words, and the stream advances once per word.
        std::vector<uint16_t> words(c.size() * 6);
        std::memcpy(words.data(), c.data(), c.size() * 12);
        if (scramble && scrambling) {
            for (uint16_t& w : words) {
                // Advanced before use, with unsigned wraparound; the upper half of the new state
                // is the mask. Unscrambled colours leave the state untouched.
                state = state * 1103515245u + 12345u;
                w = uint16_t(w ^ (state >> 16));
            }
        }
        raw(words.data(), words.size() * 2);
    }

    void floatImage(uint32_t w, uint32_t h, const std::vector<Rgb>& pixels, bool scramble = true) {
        u32(2);
        u32(w);
        u32(h);
        u8(0);
        colours(pixels, scramble);
    }
    void paletteImage(uint32_t w, uint32_t h, const std::vector<Rgb>& palette,
                      const std::vector<uint8_t>& indices, bool scramble = true) {
        u32(2);
        u32(w);
        u32(h);
        u8(1);
        std::vector<Rgb> p = palette;
        // The palette is written with exactly 256 colours, padded with black or cut. The padding
        // is scrambled too, so a scrambled palette advances the stream 1536 steps whatever its
        // given size; the indices stay plain.
        p.resize(256, Rgb{0, 0, 0});
        colours(p, scramble);
        raw(indices.data(), indices.size());
    }
    // A shot of `images` w × h float images of one colour each.
    void shot(const std::vector<Rgb>& perImage, uint32_t w = 1, uint32_t h = 1) {
        u32(2);
        u32(0);
        u32(0);
        u32(uint32_t(perImage.size()));
        for (const Rgb& c : perImage) {
            floatImage(w, h, std::vector<Rgb>(size_t(w) * h, c));
        }
    }
    // Chunk 6 with one shot per entry.
    void shots(const std::vector<std::vector<Rgb>>& s, uint32_t w = 1, uint32_t h = 1) {
        const size_t at = begin(6);
        u32(uint32_t(s.size()));
        for (const auto& one : s) {
            shot(one, w, h);
        }
        end(at);
    }

    // Elements are copied as they lie in memory, so T must be trivially copyable and free of
    // padding. An empty vector still writes the form and a zero count.
    template <class T>
    void array1(const std::vector<T>& v) {
        u32(1);
        u32(uint32_t(v.size()));
        raw(v.data(), v.size() * sizeof(T));
    }
    // Written field by field, because the pair's in-memory layout isn't guaranteed. The closing
    // zero byte makes each entry four bytes.
    void entries(const std::vector<std::pair<uint16_t, uint8_t>>& e) {
        u32(1);
        u32(uint32_t(e.size()));
        for (auto [w, i] : e) {
            u16(w);
            u8(i);
            u8(0);
        }
    }

    // The version checks are cumulative: version 3 gets the scale block and view tables but no
    // light table word. Only the last block is tied to a single version.
    void calibration(const Calibration& c) {
        const size_t at = begin(1);
        u32(kCalMarker);
        u32(c.version);
        if (c.version <= 5) {
            u32(uint32_t(c.views.size()));
            // Version 1 stores no record size, so its records are fixed at 56 bytes.
            const uint32_t record = c.version >= 2 ? c.viewRecordSize : 56;
            if (c.version >= 2) {
                u32(record);
            }
            for (const Rgb& v : c.views) {
                std::string r(record, '\0');
                if (record >= 40) {
                    std::memcpy(&r[32], &v.r, 4);
                    std::memcpy(&r[36], &v.g, 4);
                }
                bytes += r;
            }
        } else {
            array1(c.views);
        }
        if (c.version >= 2) {
            raw(c.scaleBlock, 12);
        }
        if (c.version >= 3) {
            entries(c.viewEntries);
            array1(c.viewCells);
        }
        if (c.version >= 4) {
            u32(c.hasLightTable);
            // Any other value is written alone, with no table or angle after it.
            if (c.hasLightTable == 2) {
                entries(c.lightEntries);
                array1(c.lightCells);
                f32(c.Uangle);
            }
        }
        if (c.version >= 5) {
            u32(c.azimuthSteps);
            array1(c.ringPairs);
            array1(c.polarAngles);
            array1(c.azimuths);
        }
        if (c.version == 10) {
            raw(c.v10Scales, 8);
        }
        end(at);
    }

    // A sized settings chunk of the given words (120 bytes) or the first `length` bytes.
    void settings(const std::vector<uint32_t>& words, int length = -1) {
        std::vector<uint32_t> all = words;
        all.resize(30, 0);
        const uint32_t n = length < 0 ? 120u : uint32_t(length);
        u32(sized(12));
        u32(n);
        std::string body(reinterpret_cast<const char*>(all.data()), 120);
        // A length of 8 keeps the first two words; one above 120 pads with zeros. The stored
        // length matches the body either way.
        body.resize(n, '\0');
        bytes += body;
    }
    void endTag() { u32(0); }

    // The file written to path.
    bool write(const std::string& path) const {
        FILE* f = std::fopen(path.c_str(), "wb");
        if (!f) {
            return false;
        }
        const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
        // fclose comes first so the file is closed even after a short write; its result counts
        // because buffered data may fail only on flushing.
        return std::fclose(f) == 0 && ok;
    }
};

// The default settings words (f32 bits or integers) of the layout's table.
inline std::vector<uint32_t> defaultSettings() {
    // Words not set below stay zero. Word 16 is a plain integer, the others set here are float
    // bits.
    std::vector<uint32_t> w(30, 0);
    auto f = [&](int i, float v) { std::memcpy(&w[size_t(i)], &v, 4); };
    f(0, 1.0f);
    f(3, 0.5f);
    f(4, 1.0f);
    f(12, 1.0f);
    w[16] = 1;
    f(17, 400.0f);
    f(18, 1.0f);
    f(22, 1.0f);
    f(25, 1.0f);
    f(29, 0.5f);
    return w;
}

// Copies the representation instead of converting the value: 1.0f gives 0x3F800000, where a cast
// would give 1.
inline uint32_t floatBits(float v) {
    uint32_t b;
    std::memcpy(&b, &v, 4);
    return b;
}

} // namespace kvscanTesting
