#pragma once

#include <cstdint>

namespace KUtils {

// Encodes length bytes as Base64 (A-Z, a-z, 0-9, then char62 and char63), three bytes to four
// characters, a last group of one or two bytes padded with two or one pad characters. Writes
// base64Length(length) characters to out, without a terminator; nothing for null data or
// length <= 0. The alphabet is taken per call, so callers with different alphabets may encode
// at the same time.
void base64Encode(const void* data, int length, char* out, char char62, char char63, char pad);

// The bytes decodeBase64 needs room for from n characters: n / 4 * 3.
inline int64_t base64DecodedSize(int64_t n) {
    return n / 4 * 3;
}

// The characters base64Encode writes for n bytes: 4 * ceil(n / 3); 0 for n <= 0.
int64_t base64Length(int64_t n);

// Decodes Base64 (A-Z, a-z, 0-9, then c62 and c63), four characters to three bytes. Answers
// the byte count (minus one per trailing padding character), or -1 for a null text, a length
// that is not a multiple of 4 or a capacity below length / 4 * 3. Characters outside the
// alphabet decode as 0. The output may be the input buffer.
int decodeBase64(const unsigned char* text, int length, void* out, int capacity, char c62, char c63,
                 char padding);

} // namespace KUtils
