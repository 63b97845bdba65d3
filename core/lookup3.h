// Bob Jenkins' lookup3 hash (public domain): hashword over 32-bit words and hashlittle over
// bytes. The byte form reads the input little-endian a byte at a time where needed, never past
// its end, and gives the published little-endian results.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace KUtils {

namespace lookup3Detail {

constexpr uint32_t rot(uint32_t x, int k) {
    return (x << k) | (x >> (32 - k));
}

constexpr void mix(uint32_t& a, uint32_t& b, uint32_t& c) {
    a -= c;
    a ^= rot(c, 4);
    c += b;
    b -= a;
    b ^= rot(a, 6);
    a += c;
    c -= b;
    c ^= rot(b, 8);
    b += a;
    a -= c;
    a ^= rot(c, 16);
    c += b;
    b -= a;
    b ^= rot(a, 19);
    a += c;
    c -= b;
    c ^= rot(b, 4);
    b += a;
}

constexpr void finalMix(uint32_t& a, uint32_t& b, uint32_t& c) {
    c ^= b;
    c -= rot(b, 14);
    a ^= c;
    a -= rot(c, 11);
    b ^= a;
    b -= rot(a, 25);
    c ^= b;
    c -= rot(b, 16);
    a ^= c;
    a -= rot(c, 4);
    b ^= a;
    b -= rot(a, 14);
    c ^= b;
    c -= rot(b, 24);
}

inline uint32_t load32(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline uint64_t load64(const unsigned char* p) {
    return uint64_t(load32(p)) | uint64_t(load32(p + 4)) << 32;
}

} // namespace lookup3Detail

// lookup3 over length 32-bit words.
constexpr uint32_t hashword(const uint32_t* k, size_t length, uint32_t initval) {
    using namespace lookup3Detail;
    uint32_t a = 0xdeadbeef + (uint32_t(length) << 2) + initval;
    uint32_t b = a;
    uint32_t c = a;
    while (length > 3) {
        a += k[0];
        b += k[1];
        c += k[2];
        mix(a, b, c);
        length -= 3;
        k += 3;
    }
    switch (length) {
    case 3:
        c += k[2];
        [[fallthrough]];
    case 2:
        b += k[1];
        [[fallthrough]];
    case 1:
        a += k[0];
        finalMix(a, b, c);
        break;
    default: // nothing left to add
        break;
    }
    return c;
}

// lookup3 over length bytes, as the little-endian form of the original computes it.
inline uint32_t hashlittle(const void* key, size_t length, uint32_t initval) {
    using namespace lookup3Detail;
    const auto* k = static_cast<const unsigned char*>(key);
    uint32_t a = 0xdeadbeef + uint32_t(length) + initval;
    uint32_t b = a;
    uint32_t c = a;
    while (length > 12) {
        a += load32(k);
        b += load32(k + 4);
        c += load32(k + 8);
        mix(a, b, c);
        length -= 12;
        k += 12;
    }
    if (length == 0) { // zero length needs no mixing
        return c;
    }
    // The last 1 to 12 bytes, zero-padded into a (bytes 0-3), b (4-7) and c (8-11). Each
    // group is read as two loads that may overlap: the overlapping bytes sit at the same
    // places in both, so OR joins them, and no byte past the end is read.
    uint64_t low = 0;
    uint32_t high = 0;
    if (length > 8) {
        low = load64(k);
        high = load32(k + length - 4) >> (8 * (12 - length));
    } else if (length >= 4) {
        low = uint64_t(load32(k)) | uint64_t(load32(k + length - 4)) << (8 * (length - 4));
    } else {
        low = uint64_t(k[0]) | uint64_t(k[length / 2]) << (8 * (length / 2)) |
              uint64_t(k[length - 1]) << (8 * (length - 1));
    }
    a += uint32_t(low);
    b += uint32_t(low >> 32);
    c += high;
    finalMix(a, b, c);
    return c;
}

// hashlittle of length bytes with initial value 0.
inline uint32_t hashLookup3(const void* bytes, int length) {
    return hashlittle(bytes, length > 0 ? size_t(length) : 0, 0);
}

// The hash of a 64-bit key: hashword over its two 32-bit halves, low half first. Written out
// for the two words (hashword's length 2 path, initial value 0), so that a map's probe inlines
// it rather than calling the general loop with the key spilled to memory.
constexpr uint32_t hashKey64(uint64_t key) {
    using namespace lookup3Detail;
    uint32_t a = 0xdeadbeef + (2u << 2);
    uint32_t b = a + uint32_t(key >> 32);
    uint32_t c = a;
    a += uint32_t(key);
    finalMix(a, b, c);
    return c;
}

} // namespace KUtils
