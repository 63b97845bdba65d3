/*
 * Computes a 64-bit hash of a byte range with plain unsigned arithmetic that wraps modulo 2^64.
 * hashString64 splits on length: below 512 bytes, hashBelow512 picks a routine made for that size
 * range, while longer input goes to hashLong. hashLong folds 256-byte blocks into twelve 128-bit
 * registers, hashes any remainder through hashBelow512, then packs the registers into 128 bytes
 * and sends those through hashBelow512 as well. The short routines are therefore part of long
 * results too. No mutable state is shared between calls, and changing a constant, a rotation or
 * the order of dependent steps changes the hashes produced.
 */
#include "scene/lang/farmhash64.h"

#include <bit>
#include <cstddef>
#include <cstring>
#include <utility>

namespace KUtils {
namespace {

// FarmHash's primes between 2^63 and 2^64.
constexpr uint64_t k0 = 0xc3a5c85c97cb3127ULL;
constexpr uint64_t k1 = 0xb492b66fbe98f273ULL;
constexpr uint64_t k2 = 0x9ae16a3b2f90404fULL;

using Bytes = const unsigned char*;

// The hash reads its input as little-endian words whatever the host's byte order.
uint64_t fetch64(Bytes p) {
    uint64_t v;
    // memcpy permits any alignment of p, which matters because callers read at offsets such as s +
    // len - 8.
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::big) {
        v = __builtin_bswap64(v);
    }
    return v;
}

uint32_t fetch32(Bytes p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::big) {
        v = __builtin_bswap32(v);
    }
    return v;
}

uint64_t rotate(uint64_t v, int shift) {
    return std::rotr(v, shift);
}

// Multiplication carries only upward, so the top 17 bits are folded onto the lowest 17 to let high
// bits influence low ones.
uint64_t shiftMix(uint64_t v) {
    return v ^ (v >> 47);
}

struct Pair {
    uint64_t first;
    uint64_t second;
};

// ---- Strings of up to 64 bytes and from 97 to 256 bytes ----

uint64_t hashLen16(uint64_t u, uint64_t v, uint64_t mul) {
    // v enters twice, here and again in the second round, so swapping u and v generally gives a
    // different result.
    uint64_t a = (u ^ v) * mul;
    a ^= a >> 47;
    uint64_t b = (v ^ a) * mul;
    b ^= b >> 47;
    return b * mul;
}

uint64_t hashLen0to16(Bytes s, size_t len) {
    if (len >= 8) {
        // k2 is odd and len * 2 is even, so the multiplier varies with the length yet stays odd,
        // which keeps multiplication by it reversible modulo 2^64.
        const uint64_t mul = k2 + len * 2;
        const uint64_t a = fetch64(s) + k2;
        // The two reads overlap below 16 bytes: length 10 takes bytes 0..7 and 2..9, covering the
        // input without reading past it.
        const uint64_t b = fetch64(s + len - 8);
        const uint64_t c = rotate(b, 37) * mul + a;
        const uint64_t d = (rotate(a, 25) + b) * mul;
        return hashLen16(c, d, mul);
    }
    if (len >= 4) {
        const uint64_t mul = k2 + len * 2;
        const uint64_t a = fetch32(s);
        // Length is 4 to 7 here and fits the three low bits cleared by the shift, so the sum loses
        // nothing. The second read again ends at the last byte: length 5 takes bytes 0..3 and
        // 1..4.
        return hashLen16(len + (a << 3), fetch32(s + len - 4), mul);
    }
    if (len > 0) {
        // One to three bytes are covered by first, middle and last: length 1 uses index 0 three
        // times, length 2 uses 0, 1, 1 and length 3 uses 0, 1, 2.
        const uint32_t a = s[0];
        const uint32_t b = s[len >> 1];
        const uint32_t c = s[len - 1];
        const uint32_t y = a + (b << 8);
        const uint32_t z = uint32_t(len) + (c << 2);
        return shiftMix(y * k2 ^ z * k0) * k2;
    }
    // Empty input returns a constant without touching s.
    return k2;
}

// Reads 16 bytes from the front and 16 from the back, which overlap below 32: length 20 takes
// bytes 0..15 and 4..19. A length under 16 would make the last read start before s.
uint64_t hashLen17to32(Bytes s, size_t len) {
    const uint64_t mul = k2 + len * 2;
    const uint64_t a = fetch64(s) * k1;
    const uint64_t b = fetch64(s + 8);
    const uint64_t c = fetch64(s + len - 8) * mul;
    const uint64_t d = fetch64(s + len - 16) * k2;
    return hashLen16(rotate(a + b, 43) + rotate(c, 30) + d, a + rotate(b + k2, 18) + c, mul);
}

// Stirs four words into two seeds using only additions and rotations; the callers do the
// multiplying. c keeps a as it was before x and y were added, so the two results differ in what
// they carry.
Pair weakHashLen32WithSeeds(uint64_t w, uint64_t x, uint64_t y, uint64_t z, uint64_t a,
                            uint64_t b) {
    a += w;
    b = rotate(b + a + z, 21);
    const uint64_t c = a;
    a += x;
    a += y;
    b += rotate(a, 44);
    return {a + z, b + c};
}

Pair weakHashLen32WithSeeds(Bytes s, uint64_t a, uint64_t b) {
    return weakHashLen32WithSeeds(fetch64(s), fetch64(s + 8), fetch64(s + 16), fetch64(s + 24), a,
                                  b);
}

// Over 64 bytes: 64-byte blocks, the last block ending at the last byte.
uint64_t hashOver64(Bytes s, size_t len) {
    const uint64_t seed = 81;
    uint64_t x = seed;
    uint64_t y = seed * k1 + 113;
    uint64_t z = shiftMix(y * k2 + 113) * k2;
    Pair v = {0, 0};
    Pair w = {0, 0};
    x = x * k2 + fetch64(s);

    // Using len - 1 leaves a full final block to the tail step: length 128 loops once and then
    // reads bytes 64..127, length 130 loops twice and then reads bytes 66..129. With 64 bytes or
    // fewer, end would equal s and the do loop would step past it.
    const Bytes end = s + ((len - 1) / 64) * 64;
    const Bytes last64 = s + len - 64;
    do {
        x = rotate(x + y + v.first + fetch64(s + 8), 37) * k1;
        y = rotate(y + v.second + fetch64(s + 48), 42) * k1;
        x ^= w.second;
        y += v.first + fetch64(s + 40);
        z = rotate(z + w.first, 33) * k1;
        // v takes bytes 0..31 of the block and w bytes 32..63. v must be replaced first because it
        // reads w.first from the previous round.
        v = weakHashLen32WithSeeds(s, v.second * k1, x + w.first);
        w = weakHashLen32WithSeeds(s + 32, z + w.second, y + fetch64(s + 16));
        std::swap(z, x);
        s += 64;
    } while (s != end);
    // From here the multiplier depends on the data through z; the added value is even, so it stays
    // odd.
    const uint64_t mul = k1 + ((z & 0xff) << 1);
    s = last64;
    // Adds the count of bytes beyond end, less one, so the tail step also depends on the length:
    // 130 gives 1, 128 gives 63.
    w.first += (len - 1) & 63;
    v.first += w.first;
    w.first += v.first;
    x = rotate(x + y + v.first + fetch64(s + 8), 37) * mul;
    y = rotate(y + v.second + fetch64(s + 48), 42) * mul;
    x ^= w.second * 9;
    y += v.first * 9 + fetch64(s + 40);
    z = rotate(z + w.first, 33) * mul;
    v = weakHashLen32WithSeeds(s, v.second * mul, x + w.first);
    w = weakHashLen32WithSeeds(s + 32, z + w.second, y + fetch64(s + 16));
    std::swap(z, x);
    return hashLen16(hashLen16(v.first, w.first, mul) + shiftMix(y) * k0 + z,
                     hashLen16(v.second, w.second, mul) + x, mul);
}

// ---- 33 to 96 bytes ----

uint64_t hash32Bytes(Bytes s, uint64_t mul, uint64_t seed0 = 0, uint64_t seed1 = 0) {
    // With zero seeds this is the mixing of hashLen17to32 at length 32, but without the closing
    // multiplication, which the callers apply while combining parts.
    uint64_t a = fetch64(s) * k1;
    uint64_t b = fetch64(s + 8);
    const uint64_t c = fetch64(s + 24) * mul;
    const uint64_t d = fetch64(s + 16) * k2;
    const uint64_t u = rotate(a + b, 43) + rotate(c, 30) + d + seed0;
    const uint64_t v = a + rotate(b + k2, 18) + c + seed1;
    a = shiftMix((u ^ v) * mul);
    b = shiftMix((v ^ a) * mul);
    return b;
}

uint64_t hashLen33to64(Bytes s, size_t len) {
    const uint64_t mul0 = k2 - 30;
    const uint64_t mul1 = k2 - 30 + 2 * len;
    const uint64_t h0 = hash32Bytes(s, mul0);
    // The second 32 bytes end at the last byte and may overlap the first: length 40 reads bytes
    // 0..31 and 8..39.
    const uint64_t h1 = hash32Bytes(s + len - 32, mul1);
    return (h1 * mul1 + h0) * mul1;
}

uint64_t hashLen65to96(Bytes s, size_t len) {
    const uint64_t mul0 = k2 - 114;
    const uint64_t mul1 = k2 - 114 + 2 * len;
    const uint64_t h0 = hash32Bytes(s, mul0);
    const uint64_t h1 = hash32Bytes(s + 32, mul1);
    // The first two hashes seed the third, chaining the parts together. At length 70 this part
    // covers bytes 38..69, overlapping the second part.
    const uint64_t h2 = hash32Bytes(s + len - 32, mul1, h0, h1);
    return (h2 * 9 + (h0 >> 17) + (h1 >> 21)) * mul1;
}

// ---- 257 to 511 bytes ----

uint64_t mixRotate(uint64_t x, uint64_t y, uint64_t mul, int r) {
    // Follows hashLen16 but replaces its second shift-and-xor with a rotation by r, so the two
    // closing calls can differ in r.
    uint64_t a = (x ^ y) * mul;
    a ^= a >> 47;
    const uint64_t b = (y ^ a) * mul;
    return rotate(b, r) * mul;
}

uint64_t hashOver256(Bytes s, size_t len) {
    const uint64_t seed0 = 81;
    const uint64_t seed1 = 0;
    uint64_t x = seed0;
    uint64_t y = seed1 * k2 + 113;
    uint64_t z = shiftMix(y * k2) * k2;
    Pair v = {seed0, seed1};
    Pair w = {0, 0};
    // u must be taken before x is multiplied. Everything up to the loop comes from constants
    // alone, so u and mul are the same for every input.
    uint64_t u = x - z;
    x *= k2;
    // The mask keeps two bits above bit 0, so only an even amount is added and mul stays odd.
    const uint64_t mul = k2 + (u & 0x82);

    const Bytes end = s + ((len - 1) / 64) * 64;
    const Bytes last64 = s + len - 64;
    do {
        const uint64_t a0 = fetch64(s);
        const uint64_t a1 = fetch64(s + 8);
        const uint64_t a2 = fetch64(s + 16);
        const uint64_t a3 = fetch64(s + 24);
        const uint64_t a4 = fetch64(s + 32);
        const uint64_t a5 = fetch64(s + 40);
        const uint64_t a6 = fetch64(s + 48);
        const uint64_t a7 = fetch64(s + 56);
        x += a0 + a1;
        y += a2;
        z += a3;
        v.first += a4;
        v.second += a5 + a1;
        w.first += a6;
        w.second += a7;

        x = rotate(x, 26);
        x *= 9;
        y = rotate(y, 29);
        z *= mul;
        v.first = rotate(v.first, 33);
        v.second = rotate(v.second, 30);
        w.first ^= x;
        w.first *= 9;
        z = rotate(z, 32);
        z += w.second;
        w.second += z;
        z *= 9;
        // Together with the later swap of u and z, this passes values among u, y and z, so a name
        // holds a different running value from one half of the round to the next.
        std::swap(u, y);

        z += a0 + a6;
        v.first += a2;
        v.second += a3;
        w.first += a4;
        w.second += a5 + a6;
        x += a1;
        y += a7;

        y += v.first;
        v.first += x - y;
        v.second += w.first;
        w.first += v.second;
        w.second += x - y;
        x += w.second;
        w.second = rotate(w.second, 34);
        std::swap(u, z);
        s += 64;
    } while (s != end);
    // The final 64 bytes are read again from last64, overlapping the last looped block unless the
    // length is a multiple of 64.
    s = last64;
    u *= 9;
    v.second = rotate(v.second, 28);
    v.first = rotate(v.first, 20);
    w.first += (len - 1) & 63;
    u += y;
    y += u;
    x = rotate(y - x + v.first + fetch64(s + 8), 37) * mul;
    y = rotate(y ^ v.second ^ fetch64(s + 48), 42) * mul;
    x ^= w.second * 9;
    y += v.first + fetch64(s + 40);
    z = rotate(z + w.first, 33) * mul;
    v = weakHashLen32WithSeeds(s, v.second * mul, x + w.first);
    w = weakHashLen32WithSeeds(s + 32, z + w.second, y + fetch64(s + 16));
    return mixRotate(hashLen16(v.first + x, w.first ^ y, mul) + z - u,
                     mixRotate(v.second + y, w.second + z, k2, 30) ^ x, k2, 31);
}

uint64_t hashBelow512(Bytes s, size_t len) {
    // The tests must stay in ascending order, since each routine relies on the earlier ones having
    // taken the lengths too short for its fixed offsets.
    if (len <= 16) {
        return hashLen0to16(s, len);
    }
    if (len <= 32) {
        return hashLen17to32(s, len);
    }
    if (len <= 64) {
        return hashLen33to64(s, len);
    }
    if (len <= 96) {
        return hashLen65to96(s, len);
    }
    if (len <= 256) {
        return hashOver64(s, len);
    }
    return hashOver256(s, len);
}

// ---- 512 bytes and more: the SSE4.1 loop over 256-byte blocks ----

// One 128-bit register: byte i of the register is bits 8i..8i+7 of lo (i < 8) or of hi.
struct Reg {
    uint64_t lo;
    uint64_t hi;
};

uint32_t lane32(const Reg& r, int i) {
    const uint64_t q = i < 2 ? r.lo : r.hi;
    return uint32_t(q >> (32 * (i & 1)));
}

Reg fromLanes32(uint32_t l0, uint32_t l1, uint32_t l2, uint32_t l3) {
    return {uint64_t(l0) | uint64_t(l1) << 32, uint64_t(l2) | uint64_t(l3) << 32};
}

Reg load(Bytes s) {
    return {fetch64(s), fetch64(s + 8)};
}
Reg fromU64(uint64_t v) {
    return {v, 0};
}
Reg splat32(uint32_t v) {
    return fromLanes32(v, v, v, v);
}

// Two 64-bit additions.
Reg add(const Reg& a, const Reg& b) {
    // No carry passes from lo to hi; the halves are independent lanes.
    return {a.lo + b.lo, a.hi + b.hi};
}
Reg xor_(const Reg& a, const Reg& b) {
    return {a.lo ^ b.lo, a.hi ^ b.hi};
}

// Four 32-bit multiplies keeping the low halves.
Reg mul(const Reg& a, const Reg& b) {
    return fromLanes32(lane32(a, 0) * lane32(b, 0), lane32(a, 1) * lane32(b, 1),
                       lane32(a, 2) * lane32(b, 2), lane32(a, 3) * lane32(b, 3));
}

// The fixed byte permutation: result byte i is source byte kShuffle[i].
constexpr unsigned char kShuffle[16] = {1, 3, 7, 0, 13, 14, 2, 12, 9, 6, 15, 8, 5, 10, 11, 4};

// Each source index occurs once in the table, so bytes only move and none is lost. For example,
// result byte 4 comes from source byte 13, which is bits 40..47 of hi.
Reg shuf(const Reg& x) {
    Reg r = {0, 0};
    for (int i = 0; i < 16; ++i) {
        const int from = kShuffle[i];
        const uint64_t byte = ((from < 8 ? x.lo : x.hi) >> (8 * (from & 7))) & 0xff;
        if (i < 8) {
            r.lo |= byte << (8 * i);
        } else {
            r.hi |= byte << (8 * (i - 8));
        }
    }
    return r;
}

// 32-bit lanes moved down by one, the lowest becoming the highest.
Reg rotateLanes(const Reg& x) {
    // Lanes (l0, l1, l2, l3) become (l1, l2, l3, l0).
    return {x.lo >> 32 | x.hi << 32, x.hi >> 32 | x.lo << 32};
}

// All four multipliers are odd, so multiplying a register by them can be undone lane by lane and
// discards no state.
const Reg kMult = fromLanes32(0xcc9e2d51, 0x343e33ed, 0x4554fa03, 0xbdd63339);

Reg mulMult(const Reg& x) {
    return mul(kMult, x);
}

// Needs at least 256 bytes, because the block loop runs before it tests; hashString64 sends only
// 512 or more.
uint64_t hashLong(Bytes s, size_t n, uint64_t seed0, uint64_t seed1) {
    const uint64_t seed2 = (seed0 + 113) * (seed1 + 9);
    const uint64_t seed3 = (rotate(seed0, 23) + 27) * (rotate(seed1, 30) + 111);
    Reg d0 = fromU64(seed0);
    Reg d1 = fromU64(seed1);
    Reg d2 = shuf(d0);
    Reg d3 = shuf(d1);
    Reg d4 = xor_(d0, d1);
    Reg d5 = xor_(d1, d2);
    Reg d6 = xor_(d2, d4);
    // The derived seeds are spread in 32-bit halves: seed2 goes to d7 and d11, seed3 to d9 and
    // d10.
    Reg d7 = splat32(uint32_t(seed2 >> 32));
    Reg d8 = mulMult(d2);
    Reg d9 = splat32(uint32_t(seed3 >> 32));
    Reg d10 = splat32(uint32_t(seed3));
    Reg d11 = add(d2, splat32(uint32_t(seed2)));
    // Rounds n down to whole blocks: 600 gives 512, so two rounds run and s is left at the 88
    // remaining bytes.
    const Bytes end = s + (n & ~size_t(255));
    do {
        // z is reused for sixteen 16-byte loads, so each must be folded in before the next
        // replaces it. The swaps exchange running values between names, which makes the statement
        // order part of the result.
        Reg z = load(s);
        d0 = add(d0, z);
        d1 = shuf(d1);
        d2 = xor_(d2, d0);
        d4 = xor_(d4, z);
        d4 = xor_(d4, d1);
        std::swap(d0, d6);
        z = load(s + 16);
        d5 = add(d5, z);
        d6 = shuf(d6);
        d8 = shuf(d8);
        d7 = xor_(d7, d5);
        d0 = xor_(d0, z);
        d0 = xor_(d0, d6);
        std::swap(d5, d11);
        z = load(s + 32);
        d1 = add(d1, z);
        d2 = shuf(d2);
        d4 = shuf(d4);
        d5 = xor_(d5, z);
        d5 = xor_(d5, d2);
        std::swap(d10, d4);
        z = load(s + 48);
        d6 = add(d6, z);
        d7 = shuf(d7);
        d0 = shuf(d0);
        d8 = xor_(d8, d6);
        d1 = xor_(d1, z);
        d1 = add(d1, d7);
        z = load(s + 64);
        d2 = add(d2, z);
        d5 = shuf(d5);
        d4 = add(d4, d2);
        d6 = xor_(d6, z);
        // d11 holds the value d5 had after absorbing bytes 16..31, set aside by the earlier swap.
        d6 = xor_(d6, d11);
        std::swap(d8, d2);
        z = load(s + 80);
        d7 = xor_(d7, z);
        d8 = shuf(d8);
        d1 = shuf(d1);
        d0 = add(d0, d7);
        d2 = add(d2, z);
        d2 = add(d2, d8);
        std::swap(d1, d7);
        z = load(s + 96);
        d4 = shuf(d4);
        d6 = shuf(d6);
        d8 = mulMult(d8);
        d5 = xor_(d5, d11);
        d7 = xor_(d7, z);
        d7 = add(d7, d4);
        std::swap(d6, d0);
        z = load(s + 112);
        d8 = add(d8, z);
        d0 = shuf(d0);
        d2 = shuf(d2);
        d1 = xor_(d1, d8);
        d10 = xor_(d10, z);
        d10 = xor_(d10, d0);
        std::swap(d11, d5);
        z = load(s + 128);
        d4 = add(d4, z);
        d5 = shuf(d5);
        d7 = shuf(d7);
        d6 = add(d6, d4);
        d8 = xor_(d8, z);
        d8 = xor_(d8, d5);
        std::swap(d4, d10);
        z = load(s + 144);
        d0 = add(d0, z);
        d1 = shuf(d1);
        d2 = add(d2, d0);
        d4 = xor_(d4, z);
        d4 = xor_(d4, d1);
        z = load(s + 160);
        d5 = add(d5, z);
        d6 = shuf(d6);
        d8 = shuf(d8);
        d7 = xor_(d7, d5);
        d0 = xor_(d0, z);
        d0 = xor_(d0, d6);
        std::swap(d2, d8);
        z = load(s + 176);
        d1 = add(d1, z);
        d2 = shuf(d2);
        d4 = shuf(d4);
        d5 = mulMult(d5);
        d5 = xor_(d5, z);
        d5 = xor_(d5, d2);
        std::swap(d7, d1);
        z = load(s + 192);
        d6 = add(d6, z);
        d7 = shuf(d7);
        d0 = shuf(d0);
        d8 = add(d8, d6);
        d1 = xor_(d1, z);
        d1 = xor_(d1, d7);
        std::swap(d0, d6);
        z = load(s + 208);
        d2 = add(d2, z);
        d5 = shuf(d5);
        d4 = xor_(d4, d2);
        d6 = xor_(d6, z);
        d6 = xor_(d6, d9);
        std::swap(d5, d11);
        z = load(s + 224);
        d7 = add(d7, z);
        d8 = shuf(d8);
        d1 = shuf(d1);
        d0 = xor_(d0, d7);
        d2 = xor_(d2, z);
        d2 = xor_(d2, d8);
        std::swap(d10, d4);
        z = load(s + 240);
        // Only this step changes d3, and the swap below trades it with d9, so each of the two
        // values absorbs the last 16 bytes of every second block.
        d3 = add(d3, z);
        d4 = shuf(d4);
        d6 = shuf(d6);
        d7 = mulMult(d7);
        d5 = add(d5, d3);
        d7 = xor_(d7, z);
        d7 = xor_(d7, d4);
        std::swap(d3, d9);
        s += 256;
    } while (s != end);
    // Adding n makes the total length count even when there is no remainder.
    d6 = add(mulMult(d6), fromU64(n));
    if (n % 256 != 0) {
        // d7 must take the rotated d8 before the next line overwrites d8. The remainder is 1 to
        // 255 bytes; for n = 600, 88 bytes go to hashLen65to96.
        d7 = add(rotateLanes(d8), d7);
        d8 = add(mulMult(d8), fromU64(hashBelow512(s, n % 256)));
    }
    // A lane multiplication never crosses 32 bits, so the shuffle between the two multiplications
    // carries bytes into other lanes.
    d0 = mulMult(shuf(mulMult(d0)));
    d3 = mulMult(shuf(mulMult(d3)));
    d9 = mulMult(shuf(mulMult(d9)));
    d1 = mulMult(shuf(mulMult(d1)));
    d0 = add(d11, d0);
    d3 = xor_(d7, d3);
    d9 = add(d8, d9);
    d1 = add(d10, d1);
    // These four sums use the d3, d9, d1 and d0 just updated above, so they have to come after
    // them.
    d4 = add(d3, d4);
    d5 = add(d9, d5);
    d6 = xor_(d1, d6);
    d2 = add(d0, d2);

    // The eight registers as they would lie in memory, hashed as a 128-byte string.
    const Reg t[8] = {d0, d3, d9, d1, d4, d5, d6, d2};
    unsigned char bytes[sizeof t];
    for (int i = 0; i < 8; ++i) {
        for (int b = 0; b < 8; ++b) {
            // Writing bytes by shifting gives the same layout on any host byte order. Bits 8..15
            // of t[2].hi, for instance, land at offset 41.
            bytes[16 * i + b] = (unsigned char)(t[i].lo >> (8 * b));
            bytes[16 * i + 8 + b] = (unsigned char)(t[i].hi >> (8 * b));
        }
    }
    // The size is 128 bytes, so this always ends in hashOver64 and cannot recurse into hashLong.
    return hashBelow512(bytes, sizeof bytes);
}

} // namespace

// data may have any alignment and is not read when length is 0. The seeds for long input are
// fixed, so equal bytes of equal length give equal hashes.
uint64_t hashString64(const void* data, uint64_t length) {
    const Bytes s = static_cast<Bytes>(data);
    return length >= 512 ? hashLong(s, size_t(length), k2, k1) : hashBelow512(s, size_t(length));
}

} // namespace KUtils
