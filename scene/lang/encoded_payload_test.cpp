/*
 * Checks payload decoding against hand-computed values, against slower reference decoders and
 * against zlib's own uncompress. Most tests build a payload text with the payloadTesting helpers,
 * put it in a buffer of exactly that length and decode it in place; later ones also inflate the
 * same text straight into caller storage and demand the same outcome. Failures are pinned by code
 * and mostly by message too, since payloadProblem must give the decoder's own words. Output arrays
 * are often pre-filled or one byte too long, so that an unwritten byte or an overrun shows. Random
 * inputs come from fixed seeds, and the tests that limit allocations lift the limit again before
 * they check anything.
 */
#include "scene/lang/encoded_payload.h"

#include "core/base64.h"
#include "platform/kova/valloc_testing.h"
#include "scene/lang/testing/payload_encoding.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>
#include <zlib.h>

namespace KUtils {
namespace {

using namespace payloadTesting;

// A buffer of exactly the text's length, so that ASan sees any read past it.
RefHandle bufferOf(const std::string& text) {
    // The count must equal the text length, because decodePayload takes it as the length of the
    // text; there is no terminating zero. An empty text skips the copy, as memcpy wants valid
    // pointers even for zero bytes.
    RefHandle buffer = RefHandle::make(int(text.size()));
    if (!text.empty()) {
        std::memcpy(buffer.data(), text.data(), text.size());
    }
    return buffer;
}

// A negative count means the whole buffer. Hex tests pass half the text length instead, because
// hex decoding leaves the buffer's count at the text length and only the first half holds decoded
// bytes.
std::string bytesOf(const RefHandle& buffer, int count = -1) {
    return std::string(reinterpret_cast<const char*>(buffer.data()),
                       size_t(count < 0 ? buffer.count() : count));
}

// Gives 4 * n bytes in the host's byte order. The values climb from -300 in steps of 7 and turn
// positive at i = 43 (301 - 300 = 1), so the upper bytes are long runs of FF and then 00, which
// compress well without being trivial.
std::string intsAsBytes(int n) {
    std::string bytes;
    for (int i = 0; i < n; ++i) {
        const int32_t v = i * 7 - 300;
        bytes.append(reinterpret_cast<const char*>(&v), 4);
    }
    return bytes;
}

// Pins the exact bytes for bad digits too: decoding hexadecimal reports no error, so the value a
// bad character yields is part of the format's behaviour.
TEST(PayloadHex, DecodesInPlaceTwoCharactersAByte) {
    struct Case {
        std::string text;
        std::string bytes; // the first text.size() / 2 bytes afterwards
    };
    // The two digits are combined as high << 4 | low and cut to 8 bits. In "7f" that is 0x70 |
    // 0x2F = 0x7F, right only because the bits overlap; "0a" gives 0x00 | 0x2A = 0x2A. In "ZIP",
    // 'Z' is 35 and 'I' is 18, so 0x230 | 0x12 = 0x232, cut to 0x32. Strings with zero bytes need
    // the explicit length, or they would end at the first one.
    const Case cases[] = {
        {"0100000002000000", std::string("\x01\0\0\0\x02\0\0\0", 8)},
        {"FF7f", "\xFF\x7F"}, // 'f' is no digit: 'f' - 55 = 47, taken in 8 bits
        {"0a", "\x2A"},       // a wrong byte, and no error
        {"ABC", "\xAB"},      // an odd last character is ignored
        {"", ""},
        {"ZIP", "\x32"}, // too short for a marker: hexadecimal
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        RefHandle buffer = bufferOf(c.text);
        EXPECT_TRUE(decodePayload(buffer).isSuccess());
        EXPECT_EQ(buffer.count(), int(c.text.size())); // the buffer keeps its length
        EXPECT_EQ(bytesOf(buffer, int(c.text.size() / 2)), c.bytes);
    }
}

TEST(PayloadHex, MarkerOtherThanZipBOrCIsHexadecimal) {
    // The text is 28 characters, long enough for a complete header, so the direct call below fails
    // on the marker and not on the length check.
    const std::string text = "ZIPX" + headerField(4) + headerField(4) + "00000000";
    RefHandle buffer = bufferOf(text);
    EXPECT_TRUE(decodePayload(buffer).isSuccess());
    EXPECT_EQ(buffer.count(), int(text.size()));

    // decodePayload picks the route by marker and never sends this text to decodeZipBuffer, so the
    // refusal can only be seen by calling that directly, on a fresh buffer. The refused text must
    // come back unchanged.
    RefHandle direct = bufferOf(text);
    const ErrorCode error = decodeZipBuffer(direct);
    EXPECT_EQ(error.getCode(), -1);
    EXPECT_STREQ(error.getText(), "Unsupported buffer format");
    EXPECT_STREQ(error.getFunction(), "KUtils::decodeZipBuffer");
    EXPECT_EQ(bytesOf(direct), text);
}

TEST(PayloadBase41, UnitsOfThreeCharacters) {
    struct Case {
        const char* text;
        unsigned unit;
    };
    // Each place is tried alone with weights 1, 41 and 1681, and each digit range at its first
    // value. "999" is 35 * (1 + 41 + 1681) = 60305 and still fits 16 bits; "zzz" is 61 * 1723 =
    // 105103, which wraps to 39567. Characters outside the alphabet count as 0 and are no error.
    const Case cases[] = {
        {"AAA", 0},  {"BAA", 1},
        {"ABA", 41}, {"AAB", 1681},
        {"0AA", 26}, {"aAA", 36},
        {"zAA", 61}, {"999", 35 * 1723},
        {"+-_", 0},  {"zzz", (61 * 1723) % 65536}, // taken modulo 65536
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Pre-filled with a value other than zero, so that a decoder which wrote nothing would
        // fail even the cases whose unit is 0.
        unsigned char out[2] = {0xEE, 0xEE};
        ASSERT_TRUE(str2hex(c.text, 3, out, 2).isSuccess());
        EXPECT_EQ(unsigned(out[0] | out[1] << 8), c.unit);
    }
}

TEST(PayloadBase41, LengthAndCapacityAreChecked) {
    // 9999 characters are 3333 units, so 6666 bytes is the smallest capacity that is accepted. The
    // last two bytes are checked to show that the final unit is written, low byte first.
    std::string text(9999, 'B');
    std::vector<unsigned char> out(6666);
    EXPECT_TRUE(str2hex(text.c_str(), 9999, out.data(), 6666).isSuccess());
    // "BBB" is 1 + 41 + 1681 = 0x06BB.
    EXPECT_EQ(out[6664], 0xBB);
    EXPECT_EQ(out[6665], 0x06);

    // The length check answers here: 10 characters leave one over after three units, while the
    // capacity is ample.
    const ErrorCode notWhole = str2hex(text.c_str(), 10, out.data(), 6666);
    EXPECT_EQ(notWhole.getCode(), -2);
    EXPECT_STREQ(notWhole.getText(), "String length must be a multiple of 3");
    EXPECT_STREQ(notWhole.getFunction(), "KUtils::str2hex");

    // Nine characters need six bytes, so five is one byte short.
    const ErrorCode small = str2hex(text.c_str(), 9, out.data(), 5);
    EXPECT_EQ(small.getCode(), -1);
    EXPECT_STREQ(small.getText(), "Buffer too small");
}

// In place works because unit k is read from characters 3k to 3k + 2 and written to bytes 2k and
// 2k + 1, so writing never gets ahead of reading. The nine source bytes are odd in number, hence
// only the first bytes.size() bytes are compared.
TEST(PayloadBase41, DecodesInPlace) {
    const std::string bytes = "in place!";
    std::string text = base41Text(bytes);
    ASSERT_TRUE(str2hex(text.data(), int(text.size()), text.data(), int(text.size())).isSuccess());
    EXPECT_EQ(text.substr(0, bytes.size()), bytes);
}

// The payload's table decoder against the library's decodeBase64 over texts of every byte
// value, padded and not, of lengths that are and are not multiples of 4.
TEST(PayloadBase64, TableDecodingMatchesDecodeBase64) {
    std::mt19937 rng(41);
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int round = 0; round < 2000; ++round) {
        const int length = int(rng() % 64);
        std::string text(size_t(length), '\0');
        for (char& c : text) {
            // Every third round draws from all byte values, so characters outside the alphabet
            // must be treated as the library treats them; the other rounds stay within the
            // alphabet.
            c = round % 3 == 0 ? char(rng()) : alphabet[rng() % alphabet.size()];
        }
        // Puts at most one '=' in a text: rounds with round % 5 of 0, 1 or 2 place it last, second
        // from last or third from last. In round 1 a text of 8 gets it at index 6, a place where
        // '=' alone is not proper padding, and both decoders must still agree.
        for (int pad = 0; pad < 3 && pad < length; ++pad) {
            if (round % 5 == pad) {
                text[size_t(length - 1 - pad)] = '=';
            }
        }
        // Both decoders overwrite their input, so each gets its own copy. The whole strings are
        // compared afterwards, which also shows that the characters behind the decoded bytes are
        // left in the same state.
        std::string expected = text, got = text;
        const int want = decodeBase64(reinterpret_cast<unsigned char*>(expected.data()), length,
                                      expected.data(), length, '+', '/', '=');
        const int have = decodePayloadBase64(reinterpret_cast<unsigned char*>(got.data()), length);
        ASSERT_EQ(have, want) << text;
        EXPECT_EQ(got, expected) << text;
    }
    // Goes through every byte value as the first character of one group, so that each entry of the
    // decoding table is reached whatever the random rounds happened to draw.
    for (int c = 0; c < 256; ++c) {
        std::string expected = std::string(1, char(c)) + "AAA", got = expected;
        decodeBase64(reinterpret_cast<unsigned char*>(expected.data()), 4, expected.data(), 4, '+',
                     '/', '=');
        decodePayloadBase64(reinterpret_cast<unsigned char*>(got.data()), 4);
        EXPECT_EQ(got, expected) << c;
    }
}

TEST(PayloadHeader, FieldsAndTextLength) {
    // The bytes are in little-endian order but the digits within a byte are not: "00010000" is the
    // bytes 00 01 00 00, so 256.
    EXPECT_EQ(readPayloadHeaderField("01000000"), 1u);
    EXPECT_EQ(readPayloadHeaderField("00010000"), 256u);
    EXPECT_EQ(readPayloadHeaderField("FFFFFF7F"), 0x7FFFFFFFu);
    struct Case {
        const char* marker;
        uint32_t c;
        int64_t length;
    };
    // Partial groups round up: 7 bytes of ZIPB are 4 units, so 12 characters, and 4 bytes of ZIPC
    // are 2 groups, so 8. For the largest positive C, ZIPB gives 1073741824 * 3 = 3221225472, more
    // than a signed 32-bit number holds. 0xFFFFFFFE is read as -2, one negative unit, so -3.
    const Case cases[] = {
        {"ZIPB", 0, 0},
        {"ZIPB", 1, 3},
        {"ZIPB", 2, 3},
        {"ZIPB", 7, 12},
        {"ZIPC", 0, 0},
        {"ZIPC", 1, 4},
        {"ZIPC", 3, 4},
        {"ZIPC", 4, 8},
        {"ZIPC", 0x7FFFFFFF, 2863311532},
        {"ZIPB", 0x7FFFFFFF, 3221225472}, // no 32-bit wrap
        {"ZIPB", 0xFFFFFFFE, -3},         // C is signed
        {"ZIPC", 0x80000000, -2863311524},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.marker) + " " + std::to_string(c.c));
        // The uncompressed size of 100 is there only to complete the header; the length depends on
        // the marker and C.
        const std::string header = c.marker + headerField(100) + headerField(c.c);
        EXPECT_EQ(compressedPayloadTextLength(header.c_str()), c.length);
    }
}

TEST(PayloadZip, RoundTripsBothEncodings) {
    for (const char* marker : {"ZIPB", "ZIPC"}) {
        // Zero covers the empty list, whose stream still has zlib's header and checksum.
        for (int n : {0, 1, 3, 250, 10000}) {
            SCOPED_TRACE(std::string(marker) + " " + std::to_string(n));
            std::string bytes = intsAsBytes(n);
            if (n == 1) {
                bytes = "x"; // an odd compressed length is padded to a whole unit
            }
            RefHandle buffer = bufferOf(zipPayload(marker, bytes));
            const ErrorCode error = decodePayload(buffer);
            ASSERT_TRUE(error.isSuccess()) << error.toCharString().c_str();
            // Unlike hexadecimal, a compressed payload replaces the buffer's contents, so its
            // count becomes the uncompressed size.
            EXPECT_EQ(buffer.count(), int(bytes.size()));
            EXPECT_EQ(bytesOf(buffer), bytes);
        }
    }
}

// Valid lists compress up to about 1000:1; the size check must let them through.
TEST(PayloadZip, HighlyCompressibleListsLoad) {
    // 20 MiB of zeros. Deflate reaches a little over 1000:1 here and Base64 then grows the stream
    // by a third, which leaves the text some 770 times shorter than the data; the limit of 700
    // below allows for that.
    const std::string zeros(20 << 20, '\0');
    const std::string text = zipPayload("ZIPC", zeros);
    EXPECT_LT(text.size(), zeros.size() / 700);
    RefHandle buffer = bufferOf(text);
    const ErrorCode error = decodePayload(buffer);
    ASSERT_TRUE(error.isSuccess()) << error.toCharString().c_str();
    EXPECT_EQ(buffer.count(), int(zeros.size()));
}

// Each case breaks one thing in an otherwise sound payload and goes in through decodePayload, yet
// the error must name decodeZipBuffer, which does the work.
TEST(PayloadZip, Failures) {
    const std::string bytes = intsAsBytes(24); // 96 bytes
    const std::string stream = zlibCompress(bytes);
    const uint32_t c = uint32_t(stream.size());
    struct Case {
        const char* name;
        std::string text;
        int code;
        std::string message;
    };
    // The last two arguments of zipPayload replace U and C in the header, -1 keeping the true
    // value. A C of 4c or 2c exceeds even the number of encoded characters, roughly 4c / 3 and 3c
    // / 2. A stray character fails differently by encoding: Base64 has its own error, while
    // base-41 reports corrupt data and not str2hex's message. U of 0xFFFFFFF0 must be printed
    // unsigned, and for c = 50 the size 1032 * 50 + 1025 = 52625 is already refused.
    const Case cases[] = {
        {"U larger than the stream", zipPayload("ZIPC", bytes, 100), -5,
         "Incorrect number of bytes uncompressed (96, expected 100)"},
        {"U smaller than the stream", zipPayload("ZIPB", bytes, 90), -3,
         "Zlib error: not enough room in output buffer"},
        {"ZIPC C beyond the text", zipPayload("ZIPC", bytes, -1, 4 * c), -1,
         "Specified coded length is larger than given string buffer"},
        {"ZIPB C beyond the text", zipPayload("ZIPB", bytes, -1, 2 * c), -1,
         "Specified coded length is larger than given string buffer"},
        {"ZIPB C negative", zipPayload("ZIPB", bytes, -1, 0xFFFFFFF0), -1,
         "Specified coded length is larger than given string buffer"},
        {"Base64 not whole groups", zipPayload("ZIPC", bytes) + "A", -1, "Buffer decoding error"},
        {"base-41 not whole units", zipPayload("ZIPB", bytes) + "A", -4,
         "Zlib error: data is corrupted"},
        {"corrupt stream", "ZIPC" + headerField(96) + headerField(6) + base64Text("garbag"), -4,
         "Zlib error: data is corrupted"},
        {"truncated stream",
         "ZIPC" + headerField(96) + headerField(c / 2) + base64Text(stream.substr(0, c / 2)), -4,
         "Zlib error: data is corrupted"},
        {"implausible U", "ZIPC" + headerField(0xFFFFFFF0) + headerField(c) + base64Text(stream),
         -6,
         "Uncompressed size 4294967280 is implausible for " + std::to_string(c) +
             " compressed bytes"},
        {"U just past the bound",
         "ZIPC" + headerField(1032 * c + 1025) + headerField(c) + base64Text(stream), -6,
         "Uncompressed size " + std::to_string(1032 * c + 1025) + " is implausible for " +
             std::to_string(c) + " compressed bytes"},
        {"shorter than the header", "ZIPC0000", -1,
         "Payload text of 8 characters is shorter than its 20-character header"},
        {"header only, one short", "ZIPB" + headerField(0) + headerField(0).substr(0, 7), -1,
         "Payload text of 19 characters is shorter than its 20-character header"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        RefHandle buffer = bufferOf(k.text);
        const ErrorCode error = decodePayload(buffer);
        EXPECT_EQ(error.getCode(), k.code);
        // The null check lets an unexpected success show up as a failed comparison: a std::string
        // must not be built from a null pointer.
        EXPECT_EQ(error.getText() ? std::string(error.getText()) : "", k.message);
        EXPECT_STREQ(error.getFunction(), "KUtils::decodeZipBuffer");
        // The buffer keeps its text's length on failure.
        EXPECT_EQ(buffer.count(), int(k.text.size()));
    }
}

// Before decoding, from the text the lexer holds: the payloads that cannot give whole elements.
// Where the decoder itself refuses the payload, the reason is its message.
TEST(PayloadProblems, WhatTheTextTellsBeforeDecoding) {
    // Twelve bytes, a whole number of 4-byte elements but not of 8-byte ones; the two cases using
    // good rely on this.
    const std::string ints = intsAsBytes(3);
    const std::string stream = zlibCompress(ints);
    const std::string good = zipPayload("ZIPC", ints);
    // Announces 2147483632 bytes for a stream of a few dozen at most, so the header alone is
    // enough to refuse it.
    const std::string bomb = "ZIPC" + headerField(0x7FFFFFF0) +
                             headerField(uint32_t(stream.size())) + base64Text(stream);
    char implausible[128];
    std::snprintf(implausible, sizeof implausible,
                  "Uncompressed size 2147483632 is implausible for %u compressed bytes",
                  unsigned(stream.size()));
    // decoderRefuses separates two kinds of problem. Where it is false but a reason is given,
    // decoding would still run and merely give too few or incomplete elements: "010" decodes to
    // one byte and drops a character. 128 zeros make exactly 64 bytes, which shows that the
    // minimum itself is enough.
    const struct {
        std::string text;
        int elementSize, minimumBytes;
        std::string problem;
        bool decoderRefuses;
    } cases[] = {
        {"", 4, 0, "", false},
        {"0100000002000000", 4, 0, "", false},
        {"01000000020000", 4, 0, "7 payload bytes are no whole number of 4-byte elements", false},
        {"010", 1, 0, "Hex payload of 3 characters has a character left over", false},
        {"00", 1, 64, "1 payload bytes are fewer than the 64 needed", false},
        {std::string(128, '0'), 1, 64, "", false},
        {good, 4, 0, "", false},
        {good, 8, 0, "12 payload bytes are no whole number of 8-byte elements", false},
        {bomb, 4, 0, implausible, true},
        {"ZIPC0000", 4, 0, "Payload text of 8 characters is shorter than its 20-character header",
         true},
        {"ZIPC" + headerField(12) + headerField(1000) + "AAAA", 4, 0,
         "Specified coded length is larger than given string buffer", true},
    };
    for (const auto& c : cases) {
        const CharString problem =
            payloadProblem(c.text.data(), int(c.text.size()), int64_t(c.text.size()), c.elementSize,
                           c.minimumBytes);
        EXPECT_EQ(std::string(problem.c_str()), c.problem) << c.text.substr(0, 40);
        // Runs the same text through the real decoder, so the early reason and the later error
        // cannot drift apart in wording.
        if (c.decoderRefuses) {
            RefHandle buffer = bufferOf(c.text);
            const ErrorCode error = decodePayload(buffer);
            EXPECT_STREQ(error.getText(), c.problem.c_str());
        }
    }
    // Only the header of a compressed payload need be held.
    EXPECT_STREQ(
        payloadProblem(bomb.data(), kPayloadHeaderLength, int64_t(bomb.size()), 4, 0).c_str(),
        implausible);
}

TEST(PayloadZip, ImplausibleSizeIsRefusedBeforeAllocating) {
    const std::string stream = zlibCompress("tiny");
    const std::string text = "ZIPC" + headerField(0x7FFFFFF0) +
                             headerField(uint32_t(stream.size())) + base64Text(stream);
    // Made before the limit is set, so that the limit only bears on what decoding allocates.
    RefHandle buffer = bufferOf(text);
    // With requests above 1 MiB made to fail, an attempt to get the announced 2 GiB would raise
    // the failure count. The unchanged count, together with code -6 in place of -2, shows that the
    // size check came first.
    vallocTesting::failAbove(1 << 20);
    const int64_t failedBefore = vallocTesting::figures().failedAllocations;
    const ErrorCode error = decodePayload(buffer);
    // Read before the reset, and the reset comes before the expectations, so that the limit is
    // gone whatever they find.
    const int64_t failedAfter = vallocTesting::figures().failedAllocations;
    vallocTesting::reset();
    EXPECT_EQ(error.getCode(), -6);
    EXPECT_EQ(failedAfter, failedBefore);
}

TEST(PayloadZip, AllocationFailureIsReported) {
    // 8000 bytes, twice the limit set below, so the array for the decompressed bytes cannot be
    // had. The payload's buffer already exists by then and is not affected.
    const std::string bytes = intsAsBytes(2000);
    RefHandle buffer = bufferOf(zipPayload("ZIPB", bytes));
    vallocTesting::failAbove(4000);
    const ErrorCode error = decodePayload(buffer);
    vallocTesting::reset();
    EXPECT_EQ(error.getCode(), -2);
    EXPECT_STREQ(error.getText(), "Zlib error: not enough memory to uncompress buffer");
}

// The count must drop from the text's length to 0; a caller that sees the old count would take the
// payload text for list data.
TEST(PayloadZip, EmptyListDecodesToNothing) {
    RefHandle buffer = bufferOf(zipPayload("ZIPC", ""));
    EXPECT_TRUE(decodePayload(buffer).isSuccess());
    EXPECT_EQ(buffer.count(), 0);
}

// Truncated and mutated payloads of every kind: each decode either succeeds with the size
// its header announces or fails with an error; ASan and UBSan watch every access.
TEST(PayloadFuzz, TruncatedAndMutatedPayloadsAreHandled) {
    const std::string bytes = intsAsBytes(300);
    const std::vector<std::string> seeds = {zipPayload("ZIPB", bytes), zipPayload("ZIPC", bytes),
                                            hexText(bytes.substr(0, 200)),
                                            zipPayload("ZIPC", std::string(5000, 'z'))};
    std::mt19937 random(1234);
    int decoded = 0;
    // Decodes one text and checks what holds for any input: a compressed success has the announced
    // size, while a hexadecimal success or any failure keeps the text's length. The announced size
    // stays 0 for an incomplete header, where decoding has to fail.
    auto check = [&](const std::string& text) {
        RefHandle buffer = bufferOf(text);
        const bool compressed = isCompressedPayload(text.data(), int(text.size()));
        const uint32_t announced =
            compressed && text.size() >= 20 ? readPayloadHeaderField(text.data() + 4) : 0;
        const ErrorCode error = decodePayload(buffer);
        if (error.isSuccess()) {
            ++decoded;
            EXPECT_EQ(buffer.count(), compressed ? int(announced) : int(text.size()));
        } else {
            EXPECT_EQ(buffer.count(), int(text.size()));
        }
    };
    for (const std::string& seed : seeds) {
        // The step grows with n: prefixes 0 to 16 are all tried, then 18, 20 and so on with gaps
        // of about a sixteenth of the length. This is dense around the header and still cheap for
        // long seeds.
        for (size_t n = 0; n <= seed.size(); n += 1 + n / 16) {
            check(seed.substr(0, n));
        }
        for (int round = 0; round < 400; ++round) {
            std::string text = seed;
            const int edits = 1 + int(random() % 4);
            // Erasing can leave nothing, and taking a remainder by a size of zero is undefined, so
            // the edits stop once the text is empty.
            for (int e = 0; e < edits && !text.empty(); ++e) {
                const size_t at = random() % text.size();
                // Overwrites a character, removes up to eight, inserts up to three copies of one,
                // or puts a hex digit among the first twenty characters. The last can also hit the
                // marker, which turns the payload into a hexadecimal one. Removing near the end is
                // fine, as erase stops at the end of the string.
                switch (random() % 4) {
                case 0:
                    text[at] = char(random());
                    break;
                case 1:
                    text.erase(at, 1 + random() % 8);
                    break;
                case 2:
                    text.insert(at, 1 + random() % 3, char(random()));
                    break;
                default:
                    // Header digits are where lengths live.
                    text[random() % (text.size() < 20 ? text.size() : 20)] =
                        "0123456789ABCDEF"[random() % 16];
                    break;
                }
            }
            check(text);
        }
    }
    // Guards the test itself: if every text were refused, the checks on successful decodes would
    // never have run.
    EXPECT_GT(decoded, 0);
}

} // namespace
} // namespace KUtils

namespace KUtils {
namespace {

using namespace payloadTesting;

// Hexadecimal sixteen or eight bytes a step gives what the format's per-character rule gives,
// for every byte value in every lane of a step (lower case and garbage included), at every
// length around a step, in place and not.
TEST(PayloadHex, EightBytesAStepMatchTheCharacterRule) {
    // The reference: one byte at a time by payloadHexDigit. Bad digits can exceed four bits, so
    // the nibbles are joined as int and only then cut to 8 bits, which the wide steps must
    // reproduce.
    auto byCharacter = [](const std::string& text, size_t count) {
        std::string out(count, '\0');
        for (size_t i = 0; i < count; ++i) {
            out[i] =
                char(uint8_t(payloadHexDigit(text[2 * i]) << 4 | payloadHexDigit(text[2 * i + 1])));
        }
        return out;
    };
    // One 32-character step, enough for sixteen bytes, for each pair of lane and byte value. The
    // other lanes hold '7', so a value that spills into a neighbouring byte changes a known 0x77.
    // Only the count of text.size() / 2 runs through all of these steps.
    std::string every;
    for (int lane = 0; lane < 32; ++lane) {
        for (int c = 0; c < 256; ++c) {
            std::string step(32, '7');
            step[size_t(lane)] = char(c);
            every += step;
        }
    }
    std::mt19937 random(41);
    std::uniform_int_distribution<int> anyByte(0, 255);
    // Valid digits of both cases, with an extra random character after every seventh. Each extra
    // one shifts what follows by one place, so digits move between the high and low half of a
    // byte.
    std::string mixed;
    for (int i = 0; i < 999; ++i) {
        mixed += "0123456789ABCDEFabcdef"[anyByte(random) % 22];
        if (i % 7 == 0) {
            mixed += char(anyByte(random));
        }
    }
    for (const std::string& text : {every, mixed}) {
        for (const size_t count :
             {size_t(0), size_t(1), size_t(7), size_t(8), size_t(9), size_t(15), size_t(16),
              size_t(17), size_t(31), size_t(32), size_t(33), size_t(40), text.size() / 2}) {
            SCOPED_TRACE(count);
            // One byte more than asked for, as a guard; a wide last step that writes beyond count
            // would change it.
            std::vector<unsigned char> out(count + 1, 0xAB);
            decodeHexBytes(text.data(), count, out.data());
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data()), count),
                      byCharacter(text, count));
            EXPECT_EQ(out[count], 0xAB); // nothing past count
            std::string inPlace = text;
            decodeHexBytes(inPlace.data(), count, reinterpret_cast<unsigned char*>(inPlace.data()));
            EXPECT_EQ(inPlace.substr(0, count), byCharacter(text, count));
        }
    }
}

// Base-41 four units a step gives what one unit at a time gives, every digit in every place.
TEST(PayloadBase41, FourUnitsAStepMatchTheUnitRule) {
    const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdefghijklmnopqrstuvwxyz+/=#\x80\xFF";
    std::string text;
    // The strides 1, 7 and 13 share no factor with the alphabet's 68 characters, so within 68
    // units each character appears in each of the three places, in varying company.
    for (size_t i = 0; i < alphabet.size() * 3; ++i) {
        text += alphabet[i % alphabet.size()];
        text += alphabet[(i * 7) % alphabet.size()];
        text += alphabet[(i * 13 + 5) % alphabet.size()];
    }
    for (const size_t units :
         {size_t(1), size_t(3), size_t(4), size_t(5), size_t(8), text.size() / 3}) {
        SCOPED_TRACE(units);
        std::vector<unsigned char> out(units * 2);
        ASSERT_TRUE(str2hex(text.data(), int(units * 3), out.data(), int(out.size())).isSuccess());
        for (size_t u = 0; u < units; ++u) {
            // str2hex fills only two of this variable's bytes, so it must start at zero; reading
            // them back as the low 16 bits assumes a little-endian host.
            unsigned unit = 0;
            ASSERT_TRUE(str2hex(text.data() + 3 * u, 3, &unit, 2).isSuccess());
            EXPECT_EQ(out[2 * u] | out[2 * u + 1] << 8, int(unit & 0xFFFF)) << u;
        }
    }
}

// Inflating straight into a list's storage succeeds exactly where decodeZipBuffer does and
// gives its bytes; what does not fit the storage is checked and dropped.
TEST(PayloadZip, InflatingIntoStorageAgreesWithDecodeZipBuffer) {
    const std::string bytes = intsAsBytes(700) + "tail";
    const std::string stream = zlibCompress(bytes);
    struct Case {
        const char* name;
        std::string text;
    };
    std::string corrupt = zipPayload("ZIPB", bytes);
    // Character 40 is the 21st of the stream, the last digit of unit 6, so the damage falls on
    // bytes 12 and 13 of the compressed stream, behind zlib's two-byte header.
    corrupt[40] = corrupt[40] == 'A' ? 'B' : 'A';
    std::string large;
    for (int i = 0; large.size() < (size_t(2) << 20) + 5; ++i) {
        // The product is taken in 64 bits because i goes past 400000 before the text reaches 2
        // MiB, and times 7919 that no longer fits an int.
        large += std::to_string(int64_t(i) * 7919 % 100003);
    }
    const std::string largeStream = zlibCompress(large);
    const std::string header =
        headerField(uint32_t(bytes.size())) + headerField(uint32_t(stream.size()));
    // A compressed count that reaches past the decoded bytes into the text's own characters.
    const int64_t textB = int64_t(zipPayload("ZIPB", bytes).size()) - 20;
    const int64_t textC = int64_t(zipPayload("ZIPC", bytes).size()) - 20;
    // No outcome is listed: decodeZipBuffer's result for the same text is the expectation, so the
    // table only has to cover different kinds of payload.
    const Case cases[] = {
        {"ZIPB", zipPayload("ZIPB", bytes)},
        {"ZIPB, C to the text's end", zipPayload("ZIPB", bytes, -1, textB)},
        {"ZIPC, C to the text's end", zipPayload("ZIPC", bytes, -1, textC)},
        {"ZIPC", zipPayload("ZIPC", bytes)},
        {"empty", zipPayload("ZIPC", "")},
        {"U too large", zipPayload("ZIPC", bytes, int64_t(bytes.size()) + 4)},
        {"U too small", zipPayload("ZIPB", bytes, int64_t(bytes.size()) - 1)},
        {"C too short", zipPayload("ZIPC", bytes, -1, int64_t(stream.size()) - 9)},
        {"C past the text", zipPayload("ZIPC", bytes, -1, int64_t(stream.size()) * 4)},
        {"corrupt", corrupt},
        {"implausible U", zipPayload("ZIPC", "abc", 100000000)},
        {"not units of three", zipPayload("ZIPB", bytes) + "A"},
        {"base64 length", zipPayload("ZIPC", bytes) + "AB"},
        {"trailing text", zipPayload("ZIPC", bytes) + "QUJD"},
        {"short header", "ZIPC0000"},
        {"other marker", "ZIPX" + header + base64Text(stream)},
        // Past the size inflated through a spare block: straight into the storage.
        {"large", zipPayload("ZIPC", large)},
        {"large, U too small", zipPayload("ZIPB", large, int64_t(large.size()) - 1)},
        {"large, cut short", zipPayload("ZIPC", large, -1, int64_t(largeStream.size()) - 5)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RefHandle buffer = bufferOf(c.text);
        const ErrorCode expected = decodeZipBuffer(buffer);
        // U ends at character 12, so a shorter text such as "ZIPC0000" has none to read and is
        // tried with no room at all.
        const uint32_t announced =
            c.text.size() >= 12 ? readPayloadHeaderField(c.text.data() + 4) : 0;
        // Room for everything, for whole 12-byte elements only, and for nothing. With 2804 bytes
        // the second is 233 * 12 = 2796, so the last 8 must be dropped and still be checked.
        for (const uint32_t room : {announced, announced / 12 * 12, uint32_t(0)}) {
            // Avoids allocating what an implausible header announces. Such a payload is still
            // tried with a room of 0, which must give the same error.
            if (room > 4u << 20) {
                continue;
            }
            std::vector<unsigned char> out(room + 1, 0xCD);
            const ErrorCode got =
                inflatePayload(c.text.data(), int(c.text.size()), out.data(), room);
            EXPECT_EQ(got.isSuccess(), expected.isSuccess()) << got.toCharString().c_str();
            EXPECT_EQ(got.getCode(), expected.getCode());
            // Bytes are compared only after a success; after a failure the output may be partly
            // written, but the guard byte must be intact either way.
            if (expected.isSuccess()) {
                EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data()), room),
                          bytesOf(buffer, int(room)));
            }
            EXPECT_EQ(out[room], 0xCD); // nothing past the room given
        }
    }
}

// What decoding a stream of announced size gives, told by zlib's uncompress over it as the
// decoder's errors name zlib's results.
struct ZlibOutcome {
    // 0 when the stream is sound and has the announced size; then bytes is filled and text is
    // empty. Otherwise this is the decoder's code, and text its message.
    int code;
    std::string text;
    std::string bytes;
};
ZlibOutcome zlibOutcome(const std::string& stream, uint32_t announced) {
    // At least one byte, so that zlib gets a real output pointer even when nothing is announced.
    std::string out(announced > 0 ? announced : 1, '\0');
    // Goes in as the room available and comes back as the number of bytes written, which is
    // compared with the announced size below.
    uLongf length = announced;
    switch (uncompress(reinterpret_cast<Bytef*>(out.data()), &length,
                       reinterpret_cast<const Bytef*>(stream.data()), uLong(stream.size()))) {
    case Z_OK:
        break;
    case Z_BUF_ERROR:
        return {-3, "Zlib error: not enough room in output buffer", {}};
    case Z_DATA_ERROR:
        return {-4, "Zlib error: data is corrupted", {}};
    default:
        return {-2, "Zlib error: not enough memory to uncompress buffer", {}};
    }
    // zlib counts a stream that ends early in the output as a success, so the shortfall has to be
    // found here. Too long a stream has already been reported as Z_BUF_ERROR.
    if (length != announced) {
        char text[100];
        std::snprintf(text, sizeof text, "Incorrect number of bytes uncompressed (%u, expected %u)",
                      unsigned(length), announced);
        return {-5, text, {}};
    }
    out.resize(announced);
    return {0, {}, out};
}

// Whole streams go through a faster inflater than zlib's; every stream, sound, cut short,
// damaged or announced with the wrong size, must decode to the bytes zlib gives or fail with
// the error zlib's result names, through both decoders, for stored, fixed and dynamic blocks,
// below and above the size that is inflated through a spare block.
TEST(PayloadZip, WholeStreamsDecodeAsZlibHasThem) {
    std::mt19937 random(9090);
    auto randomBytes = [&](size_t n) {
        std::string b(n, '\0');
        for (char& c : b) {
            c = char(random());
        }
        return b;
    };
    std::string words;
    while (words.size() < 90000) {
        words += "vertex " + std::to_string(random() % 1000) + " ";
    }
    struct Source {
        const char* name;
        std::string bytes;
        int level;
    };
    // The level steers the kind of deflate block: 0 only stores, and a few repeated letters are
    // too short to pay for a code table of their own. The sizes run from 1 to over 90000 bytes.
    const Source sources[] = {
        {"one byte", "x", 9},
        {"random, small", randomBytes(300), 6},
        {"integers", intsAsBytes(2000), 9},
        {"stored blocks", randomBytes(3000), 0},
        {"fixed codes", "abcabcabcabcabd", 1},
        {"words, large", words, 6},
        {"random, large", randomBytes(70000), 1},
    };
    int succeeded = 0;
    int failed = 0;
    for (const Source& source : sources) {
        SCOPED_TRACE(source.name);
        const std::string stream = zlibCompress(source.bytes, source.level);
        const uint32_t size = uint32_t(source.bytes.size());
        struct Variant {
            std::string stream;
            uint32_t announced;
        };
        // The right size, then announced sizes too small and too large, then bytes after the
        // stream's end, which zlib's uncompress ignores. For the one-byte source, size - 1 and
        // size / 2 are 0 and are passed over further down.
        std::vector<Variant> variants = {{stream, size},     {stream, size - 1},
                                         {stream, size + 1}, {stream, size / 2},
                                         {stream, size * 2}, {stream + "trailing", size}};
        // The first cuts fall in and just after the two-byte zlib header. The stream ends in a
        // four-byte checksum, so size - 4 removes exactly that, size - 5 also one byte of data,
        // and the last two leave it incomplete.
        for (size_t cut :
             {size_t(0), size_t(1), size_t(2), size_t(3), stream.size() / 2, stream.size() - 5,
              stream.size() - 4, stream.size() - 2, stream.size() - 1}) {
            variants.push_back({stream.substr(0, cut), size});
        }
        std::string preset = stream; // a preset dictionary asked for, the check bits kept right
        // Sets the preset dictionary flag and clears the five check bits; the next statement picks
        // them so that the two header bytes, read big-endian, divide by 31 again. For 78 9C this
        // gives A0 first; 0x78A0 leaves 4, so 27 is added and the header is 78 BB. With a wrong
        // check the stream would be refused before the flag mattered.
        preset[1] = char((uint8_t(preset[1]) | 0x20) & 0xE0);
        preset[1] = char(uint8_t(preset[1]) +
                         (31 - (uint8_t(preset[0]) * 256 + uint8_t(preset[1])) % 31) % 31);
        variants.push_back({preset, size});
        for (int flip = 0; flip < 40; ++flip) {
            std::string damaged = stream;
            // Flips a single bit anywhere in the stream, header and checksum included.
            damaged[random() % damaged.size()] ^= char(1 << (random() % 8));
            variants.push_back({damaged, size});
        }
        for (const Variant& v : variants) {
            // Refused by the header check before any inflating; an empty list is never
            // inflated whole.
            if (v.announced > maxPlausibleUncompressedSize(uint32_t(v.stream.size())) ||
                v.announced == 0) {
                continue;
            }
            // zlib decides what each variant should give, so a damaged stream that still happens
            // to decode is held to zlib's bytes as well.
            const ZlibOutcome expected = zlibOutcome(v.stream, v.announced);
            const std::string text = "ZIPC" + headerField(v.announced) +
                                     headerField(uint32_t(v.stream.size())) + base64Text(v.stream);
            std::vector<unsigned char> out(v.announced + 1, 0xCD);
            const ErrorCode inflated =
                inflatePayload(text.data(), int(text.size()), out.data(), v.announced);
            RefHandle buffer = bufferOf(text);
            const ErrorCode decoded = decodeZipBuffer(buffer);
            // Both decoders must match zlib's result and, when it is a failure, its message. The
            // assertion ends the test at the first wrong code, since the byte comparisons below
            // would mean nothing after it.
            for (const ErrorCode* got : {&inflated, &decoded}) {
                ASSERT_EQ(got->getCode(), expected.code)
                    << got->toCharString().c_str() << ", " << v.stream.size()
                    << " bytes announcing " << v.announced;
                if (expected.code != 0) {
                    EXPECT_STREQ(got->getText(), expected.text.c_str());
                }
            }
            EXPECT_EQ(out[v.announced], 0xCD);
            if (expected.code == 0) {
                ++succeeded;
                EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data()), v.announced),
                          expected.bytes);
                EXPECT_EQ(bytesOf(buffer), expected.bytes);
            } else {
                ++failed;
            }
        }
    }
    // Seven sources have one exact stream each, so more than seven successes means that some
    // altered variant, such as one with trailing bytes, decoded too. The second bound makes sure
    // that the error paths were really taken.
    EXPECT_GT(succeeded, 7);
    EXPECT_GT(failed, 100);
}

} // namespace
} // namespace KUtils
