/*
 * Checks the Base64 codec from both ends: fixed vectors pin the decoder's refusals, byte counts
 * and custom alphabets, then the encoder's padding and length arithmetic. A last test feeds
 * encoder output back into the decoder, so it relies on both agreeing about alphabet and padding.
 * Most decoder cases go through a small helper that fixes the standard characters; the others call
 * decodeBase64 directly.
 */
#include "core/base64.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

using KUtils::decodeBase64;

namespace {
// The capacity is handed on as given, so a test can claim less room than the buffer really has.
int decode(const std::string& text, unsigned char* out, int capacity) {
    return decodeBase64(reinterpret_cast<const unsigned char*>(text.data()), int(text.size()), out,
                        capacity, '+', '/', '=');
}
} // namespace

TEST(DecodeBase64, RejectsBadLengthsCapacitiesAndNull) {
    unsigned char out[16];
    EXPECT_EQ(decode("QUJD", out, 3), 3);
    EXPECT_EQ(decode("QUJ", out, 16), -1); // not a multiple of 4
    EXPECT_EQ(decode("QUJDRA", out, 16), -1);
    EXPECT_EQ(decode("QUJDREVG", out, 5), -1); // below 8 / 4 * 3
    EXPECT_EQ(decodeBase64(nullptr, 4, out, 16, '+', '/', '='), -1);
    EXPECT_EQ(decode("YWJj", out, 2), -1) << "four characters need room for three bytes";
    EXPECT_EQ(decode("YWJjZ", out, 16), -1) << "length 5";
    // Zero is a multiple of 4 and needs no room, so empty text is a success with 0 bytes, not -1.
    EXPECT_EQ(decode("", out, 0), 0);
}

TEST(DecodeBase64, TrailingPaddingReducesTheCount) {
    struct Case {
        const char* text;
        int count;
        const char* bytes;
    };
    // Eight characters with two pads give 8 / 4 * 3 - 2 = 4 bytes. The decoder still writes the
    // whole last group, six bytes here, so the buffer must hold more than the count.
    const Case cases[] = {
        {"TWFu", 3, "Man"}, {"TWE=", 2, "Ma"}, {"TQ==", 1, "M"}, {"QUJDRA==", 4, "ABCD"}};
    for (const Case& c : cases) {
        unsigned char out[16] = {};
        ASSERT_EQ(decode(c.text, out, sizeof out), c.count) << c.text;
        EXPECT_EQ(std::memcmp(out, c.bytes, size_t(c.count)), 0) << c.text;
    }
}

TEST(DecodeBase64, OwnAlphabetCharactersAndUnknownCharacters) {
    unsigned char out[3];
    // '-' and '_' stand for 62 and 63: "-_-_" is 62,63,62,63.
    ASSERT_EQ(
        decodeBase64(reinterpret_cast<const unsigned char*>("-_-_"), 4, out, 3, '-', '_', '='), 3);
    // The bits 111110 111111 111110 111111 regroup into 11111011 11111111 10111111.
    EXPECT_EQ(out[0], 0xFB);
    EXPECT_EQ(out[1], 0xFF);
    EXPECT_EQ(out[2], 0xBF);
    // Characters outside the alphabet count as 0 and raise no error.
    ASSERT_EQ(decode("A*A*", out, 3), 3);
    // The OR is 0 only if all three bytes are 0.
    EXPECT_EQ(out[0] | out[1] | out[2], 0);
}

TEST(DecodeBase64, DecodesInPlace) {
    char buffer[] = "SGVsbG8sIHdvcmxkIQ==";
    const int n =
        decodeBase64(reinterpret_cast<unsigned char*>(buffer), 20, buffer, 20, '+', '/', '=');
    // Stops here on -1, which would otherwise become a huge size in the string below.
    ASSERT_EQ(n, 13);
    EXPECT_EQ(std::string(buffer, size_t(n)), "Hello, world!");
}

TEST(Base64Encode, GroupsPaddingAndLengths) {
    struct Case {
        std::string bytes;
        const char* text;
    };
    const Case cases[] = {
        {"abc", "YWJj"},
        {"ab", "YWI="},
        {"a", "YQ=="},
        {"abcd", "YWJjZA=="},
        {std::string("\xfb\xff\xbf", 3), "+/+/"}, // both own characters
    };
    for (const Case& c : cases) {
        const auto length = size_t(KUtils::base64Length(int64_t(c.bytes.size())));
        ASSERT_EQ(length, std::strlen(c.text));
        // Exactly the encoded length: the output is not terminated and nothing lies past it.
        auto out = std::make_unique<char[]>(length);
        KUtils::base64Encode(c.bytes.data(), int(c.bytes.size()), out.get(), '+', '/', '=');
        EXPECT_EQ(std::string(out.get(), length), c.text);
    }
    char other[4];
    // A full group of three takes no padding, so '.' must not show up here.
    KUtils::base64Encode("\xfb\xff\xbf", 3, other, '-', '_', '.');
    EXPECT_EQ(std::string(other, 4), "-_-_");
    KUtils::base64Encode("a", 1, other, '-', '_', '.');
    EXPECT_EQ(std::string(other, 4), "YQ..");

    // (5 + 2) / 3 * 4 = 8: a partial group costs as much as a full one.
    EXPECT_EQ(KUtils::base64Length(5), 8);
    EXPECT_EQ(KUtils::base64Length(6), 8);
    EXPECT_EQ(KUtils::base64Length(0), 0);
    EXPECT_EQ(KUtils::base64Length(-3), 0);
    // The result does not fit in 32 bits, so the arithmetic has to stay 64-bit throughout.
    EXPECT_EQ(KUtils::base64Length(3000000000), 4000000000);

    // Each refused call must return before its first write, leaving the marks intact.
    char untouched[4] = {'#', '#', '#', '#'};
    KUtils::base64Encode(nullptr, 3, untouched, '+', '/', '=');
    KUtils::base64Encode("abc", 0, untouched, '+', '/', '=');
    KUtils::base64Encode("abc", -1, untouched, '+', '/', '=');
    EXPECT_EQ(std::string(untouched, 4), "####");
}

TEST(Base64Encode, RoundTripsThroughTheDecoder) {
    // The fixed seed makes a failing length repeat with the same bytes.
    std::mt19937 random(221);
    for (int n = 1; n <= 64; ++n) {
        std::vector<unsigned char> bytes(static_cast<size_t>(n));
        for (unsigned char& b : bytes) {
            b = static_cast<unsigned char>(random());
        }
        std::string text(size_t(KUtils::base64Length(n)), '\0');
        KUtils::base64Encode(bytes.data(), n, text.data(), '-', '_', '=');
        // Room is for whole groups: n = 1 gives 4 characters and needs 3 bytes, and the decoder
        // refuses less.
        std::vector<unsigned char> back(text.size() / 4 * 3);
        ASSERT_EQ(decodeBase64(reinterpret_cast<const unsigned char*>(text.data()),
                               int(text.size()), back.data(), int(back.size()), '-', '_', '='),
                  n);
        // Drops the zero bytes that padding decoded to, which the count leaves out.
        back.resize(size_t(n));
        EXPECT_EQ(back, bytes) << n;
    }
}
