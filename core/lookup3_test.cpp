#include "core/lookup3.h"

#include <gtest/gtest.h>

#include <cstring>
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
