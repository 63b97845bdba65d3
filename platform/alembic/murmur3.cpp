/*
 * Hashes a byte range to 128 bits: whole 16-byte blocks are mixed into two 64-bit lanes, the 0 to
 * 15 leftover bytes follow, and the length and a final mix finish the digest. Input is assembled
 * and output split with shifts, so the result does not depend on the host's byte order.
 */
#include "platform/alembic/murmur3.h"

#include <cstring>

namespace Alembic::Util {
namespace {

// r must stay within 1 to 63, since 0 would shift right by 64, which is undefined.
uint64_t rotl(uint64_t x, int r) {
    return (x << r) | (x >> (64 - r));
}

uint64_t fmix(uint64_t k) {
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdULL;
    k ^= k >> 33;
    k *= 0xc4ceb9fe1a85ec53ULL;
    k ^= k >> 33;
    return k;
}

uint64_t load64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) {
        v = (v << 8) | p[i];
    }
    return v;
}

} // namespace

Digest murmur3_x64_128(const void* data, size_t size, uint64_t seed) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    const uint64_t c1 = 0x87c37b91114253d5ULL;
    const uint64_t c2 = 0x4cf5ad432745937fULL;
    uint64_t h1 = seed;
    uint64_t h2 = seed;
    size_t blocks = size / 16;
    for (size_t i = 0; i < blocks; ++i) {
        uint64_t k1 = load64(bytes + i * 16);
        uint64_t k2 = load64(bytes + i * 16 + 8);
        k1 *= c1;
        k1 = rotl(k1, 31);
        k1 *= c2;
        h1 ^= k1;
        h1 = rotl(h1, 27);
        h1 += h2;
        h1 = h1 * 5 + 0x52dce729;
        k2 *= c2;
        k2 = rotl(k2, 33);
        k2 *= c1;
        h2 ^= k2;
        h2 = rotl(h2, 31);
        h2 += h1;
        h2 = h2 * 5 + 0x38495ab5;
    }
    const uint8_t* tail = bytes + blocks * 16;
    size_t rest = size & 15;
    uint64_t k1 = 0;
    uint64_t k2 = 0;
    // Bytes from tail[8] up fill k2 from its low end: with rest 11, i goes 11, 10, 9 and the
    // shifts are 16, 8, 0.
    for (size_t i = rest; i > 8; --i) {
        k2 ^= static_cast<uint64_t>(tail[i - 1]) << (8 * (i - 9));
    }
    if (rest > 8) {
        k2 *= c2;
        k2 = rotl(k2, 33);
        k2 *= c1;
        h2 ^= k2;
    }
    // The cap at 8 leaves the later bytes to k2.
    for (size_t i = std::min<size_t>(rest, 8); i > 0; --i) {
        k1 ^= static_cast<uint64_t>(tail[i - 1]) << (8 * (i - 1));
    }
    if (rest > 0) {
        k1 *= c1;
        k1 = rotl(k1, 31);
        k1 *= c2;
        h1 ^= k1;
    }
    h1 ^= size;
    h2 ^= size;
    h1 += h2;
    h2 += h1;
    h1 = fmix(h1);
    h2 = fmix(h2);
    h1 += h2;
    h2 += h1;
    Digest out;
    for (int i = 0; i < 8; ++i) {
        out.d[i] = static_cast<uint8_t>(h1 >> (8 * i));
        out.d[8 + i] = static_cast<uint8_t>(h2 >> (8 * i));
    }
    return out;
}

} // namespace Alembic::Util
