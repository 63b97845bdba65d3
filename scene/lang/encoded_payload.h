// Encoded list payloads: the string argument of the typed hex lists and of TransformHex. The
// text is plain hexadecimal (two characters a byte, high nibble first), or a 20-character
// header followed by a zlib stream written in a base-41 encoding (marker "ZIPB", three
// characters per 16-bit unit) or in Base64 (marker "ZIPC"):
//
//   0..3   "ZIPB" or "ZIPC"
//   4..11  U, the uncompressed byte count: a little-endian uint32, each byte two hex characters
//   12..19 C, the compressed byte count (the zlib stream's length), the same way
//   20..   the encoded zlib stream
//
// Decoding works in place in the buffer that holds the text, so a payload of many megabytes is
// never copied; only the decompressed bytes get an array of their own.
#pragma once

#include "core/char_string.h"
#include "core/error_code.h"
#include "core/ptr_array.h"

#include <cstdint>

namespace KUtils {

constexpr int kPayloadHeaderLength = 20;

// True when the first four characters are "ZIPB" or "ZIPC"; length is the text's length.
bool isCompressedPayload(const char* text, int length);

// Value of a hexadecimal digit as the payload format takes it: c - 48 up to '9', else c - 55,
// in 8-bit arithmetic. Only '0'..'9' and 'A'..'F' give their digit value.
inline uint8_t payloadHexDigit(char c) {
    const uint8_t u = uint8_t(c);
    return u <= '9' ? uint8_t(u - 48) : uint8_t(u - 55);
}

// The uint32 of a header field: eight hex characters, least significant byte first.
uint32_t readPayloadHeaderField(const char* eightCharacters);

// Length of the encoded stream that follows a complete 20-character header, from its
// compressed byte count C taken as a signed 32-bit number: ZIPB ceil(C / 2) * 3, ZIPC
// 4 * ceil(C / 3). Negative for a negative C; computed in 64 bits, so it never wraps.
int64_t compressedPayloadTextLength(const char* header);

// Decodes a payload held in buffer (its count is the text length) in place. A compressed text
// goes to decodeZipBuffer; any other text is hexadecimal and its first count / 2 bytes are
// overwritten with the decoded bytes (the buffer keeps its count).
ErrorCode decodePayload(RefHandle& buffer);

// Decodes a compressed payload. On success the buffer holds the U decompressed bytes; on
// failure it keeps its text (possibly partly decoded in place). Errors ("KUtils::
// decodeZipBuffer"):
//   -1 "Payload text of %d characters is shorter than its 20-character header"
//   -1 "Specified coded length is larger than given string buffer"
//   -1 "Buffer decoding error" (Base64 text whose length is not a multiple of 4)
//   -1 "Unsupported buffer format" (no ZIPB or ZIPC marker)
//   -6 "Uncompressed size %u is implausible for %u compressed bytes": more than zlib's
//      largest expansion of C, refused before anything is allocated
//   -2 "Zlib error: not enough memory to uncompress buffer" (also when the array for the
//      decompressed bytes cannot be had)
//   -3 "Zlib error: not enough room in output buffer"
//   -4 "Zlib error: data is corrupted"
//   -5 "Incorrect number of bytes uncompressed (%u, expected %u)"
ErrorCode decodeZipBuffer(RefHandle& buffer);

// Base-41 decoding: every three characters c0 c1 c2 are the 16-bit unit d(c0) + 41 d(c1) +
// 1681 d(c2) (mod 65536), d mapping 'A'..'Z' to 0..25, '0'..'9' to 26..35, 'a'..'z' to 36..61
// and anything else to 0; the units are written little-endian. output may be text itself.
// Errors ("KUtils::str2hex"): -2 "String length must be a multiple of 3", -1 "Buffer too
// small" (capacity below length / 3 * 2).
ErrorCode str2hex(const char* text, int length, void* output, int capacity);

// Plain hexadecimal: count bytes from the first 2 * count characters of text, as
// decodePayload gives them; eight bytes at a time. out may be text itself.
void decodeHexBytes(const char* text, size_t count, unsigned char* out);

// The checks decodeZipBuffer makes of a compressed payload before it allocates anything, with
// its errors; on success uncompressed is the size U the header announces.
ErrorCode checkZipHeader(const char* text, int length, uint32_t& uncompressed);

// Decodes the compressed payload text (length characters, header included, as decodeZipBuffer
// takes it, which succeeds exactly when this does) and inflates it straight into out: its first
// outBytes (at most U) of the U decompressed bytes; the rest is checked and dropped. Errors as
// decodeZipBuffer's.
ErrorCode inflatePayload(const char* text, int length, unsigned char* out, uint32_t outBytes);

// The largest uncompressed size decodeZipBuffer accepts for C compressed bytes.
uint64_t maxPlausibleUncompressedSize(uint32_t compressedSize);

// decodeBase64 in place with the payload alphabet ('+', '/', '=' padding), by table: the
// decoded byte count, or -1 for a length that is no multiple of 4.
int decodePayloadBase64(unsigned char* text, int length);
// The same from text into out (which may be text itself), length / 4 * 3 bytes written.
int decodePayloadBase64To(const unsigned char* text, int length, unsigned char* out);

// What can be told, before decoding, of a payload of textLength characters whose first
// heldCount are held: why it cannot give whole elements of elementSize bytes, at least
// minimumBytes of them (the decoder then gives an empty list or fewer elements, or the
// identity transform). The reason is the decoder's own message where the decoder refuses the
// payload; empty when nothing is wrong that the text held shows. A compressed stream that
// turns out corrupt is only found by decoding.
CharString payloadProblem(const char* held, int heldCount, int64_t textLength, int elementSize,
                          int minimumBytes);

} // namespace KUtils
