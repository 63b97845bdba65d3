#include "core/lookup3.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace KUtils;

TEST(Lookup3, PublishedVectors) {
    struct Case {
        const char* text;
        uint32_t initval;
        uint32_t expected;
    };
    const Case cases[] = {
        {"", 0, 0xdeadbeefu},
        {"", 0xdeadbeefu, 0xbd5b7ddeu},
        {"Four score and seven years ago", 0, 0x17770551u},
        {"Four score and seven years ago", 1, 0xcd628161u},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hashlittle(c.text, std::strlen(c.text), c.initval), c.expected)
            << '"' << c.text << "\" " << c.initval;
    }
    EXPECT_EQ(hashLookup3("Four score and seven years ago", 30), 0x17770551u);
    EXPECT_EQ(hashLookup3("", 0), 0xdeadbeefu);
    EXPECT_EQ(hashword(nullptr, 0, 0), 0xdeadbeefu);
}

TEST(Lookup3, WordAndByteFormsAgreeOnLittleEndianWords) {
    // Every tail length of the word form (0 to 3 words past the 3-word rounds).
    std::vector<uint32_t> words;
    for (uint32_t i = 0; i < 13; ++i) {
        words.push_back(0x01020304u * (i + 1) ^ 0x9e3779b9u);
    }
    for (size_t n = 0; n <= words.size(); ++n) {
        unsigned char bytes[13 * 4] = {};
        for (size_t i = 0; i < n; ++i) {
            for (int b = 0; b < 4; ++b) {
                bytes[i * 4 + b] = static_cast<unsigned char>(words[i] >> (8 * b));
            }
        }
        EXPECT_EQ(hashword(words.data(), n, 7), hashlittle(bytes, n * 4, 7)) << n << " words";
    }
}

TEST(Lookup3, EveryByteCountsAndUnalignedInputReadsTheSame) {
    const std::string text = "The quick brown fox jumps over the lazy dog, twice over.";
    // Changing any one byte of any prefix changes its hash (no byte of a tail is skipped).
    for (size_t n = 1; n <= text.size(); ++n) {
        const uint32_t base = hashLookup3(text.data(), int(n));
        for (size_t i = 0; i < n; ++i) {
            std::string changed = text.substr(0, n);
            changed[i] ^= 0x20;
            ASSERT_NE(hashLookup3(changed.data(), int(n)), base) << n << " " << i;
        }
        char shifted[80];
        std::memcpy(shifted + 1, text.data(), n);
        ASSERT_EQ(hashLookup3(shifted + 1, int(n)), base);
    }
}

TEST(Lookup3, Key64HashesTheHalvesLowFirst) {
    const uint64_t key = 0x1122334455667788ull;
    const uint32_t lowFirst[2] = {0x55667788u, 0x11223344u};
    EXPECT_EQ(hashKey64(key), hashword(lowFirst, 2, 0));
    const uint32_t highFirst[2] = {0x11223344u, 0x55667788u};
    EXPECT_NE(hashKey64(key), hashword(highFirst, 2, 0));
}

// The written-out two-word form equals hashword over the halves: edge keys and random ones.
TEST(Lookup3, Key64EqualsHashwordOverTheHalves) {
    std::vector<uint64_t> keys = {0,
                                  1,
                                  ~0ull,
                                  0xffffffffull,
                                  0xffffffff00000000ull,
                                  0x8000000000000000ull,
                                  0x00000000deadbeefull,
                                  0xdeadbeef00000000ull,
                                  0x0000000100000001ull};
    std::mt19937_64 rng(137);
    for (int i = 0; i < 100000; ++i) {
        keys.push_back(rng());
    }
    for (uint64_t key : keys) {
        const uint32_t halves[2] = {uint32_t(key), uint32_t(key >> 32)};
        ASSERT_EQ(hashKey64(key), hashword(halves, 2, 0)) << std::hex << key;
    }
    static_assert(hashKey64(0x1122334455667788ull) == [] {
        const uint32_t halves[2] = {0x55667788u, 0x11223344u};
        return hashword(halves, 2, 0);
    }());
}

namespace {

// lookup3's byte form taken one byte at a time: byte i of a 12-byte round (or of the last,
// shorter one) is added to a, b or c at bits 8 × (i mod 4).
uint32_t bytewiseLookup3(const unsigned char* k, size_t length, uint32_t initval) {
    auto rot = [](uint32_t x, int r) { return (x << r) | (x >> (32 - r)); };
    uint32_t v[3];
    v[0] = v[1] = v[2] = 0xdeadbeef + uint32_t(length) + initval;
    uint32_t& a = v[0];
    uint32_t& b = v[1];
    uint32_t& c = v[2];
    for (;;) {
        const size_t n = length > 12 ? 12 : length;
        for (size_t i = 0; i < n; ++i) {
            v[i / 4] += uint32_t(k[i]) << (8 * (i % 4));
        }
        if (length <= 12) {
            break;
        }
        a -= c, a ^= rot(c, 4), c += b;
        b -= a, b ^= rot(a, 6), a += c;
        c -= b, c ^= rot(b, 8), b += a;
        a -= c, a ^= rot(c, 16), c += b;
        b -= a, b ^= rot(a, 19), a += c;
        c -= b, c ^= rot(b, 4), b += a;
        length -= 12;
        k += 12;
    }
    if (length == 0) {
        return c;
    }
    c ^= b, c -= rot(b, 14);
    a ^= c, a -= rot(c, 11);
    b ^= a, b -= rot(a, 25);
    c ^= b, c -= rot(b, 16);
    a ^= c, a -= rot(c, 4);
    b ^= a, b -= rot(a, 14);
    c ^= b, c -= rot(b, 24);
    return c;
}

} // namespace

// The tail is read with overlapping word loads: every length and start agrees with the
// byte-at-a-time form, each input sits in a block of exactly its size (an overread shows
// under ASan), and a checksum taken from the byte-by-byte tail pins the values.
TEST(Lookup3, WordLoadsOfTheTailAgreeWithTheBytewiseForm) {
    std::mt19937 random(20261218);
    std::vector<unsigned char> bytes(300);
    for (auto& b : bytes) {
        b = static_cast<unsigned char>(random());
    }
    uint32_t sum = 0;
    for (size_t start = 0; start < 8; ++start) {
        for (size_t n = 0; n <= 64; ++n) {
            const uint32_t h = hashlittle(bytes.data() + start, n, uint32_t(n * 7));
            sum = sum * 31 + h;
            ASSERT_EQ(h, bytewiseLookup3(bytes.data() + start, n, uint32_t(n * 7)))
                << n << " bytes from " << start;
        }
    }
    EXPECT_EQ(sum, 0x94eac068u);
    for (size_t n = 1; n <= 40; ++n) {
        for (const unsigned char fill : {0x00, 0xff, 0x80}) {
            const std::unique_ptr<unsigned char[]> exact(new unsigned char[n]);
            std::memset(exact.get(), fill, n);
            exact[n - 1] = static_cast<unsigned char>(n);
            ASSERT_EQ(hashlittle(exact.get(), n, 0), bytewiseLookup3(exact.get(), n, 0)) << n;
        }
    }
}
