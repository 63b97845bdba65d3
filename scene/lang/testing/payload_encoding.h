// Test helpers that write encoded list payloads: the inverse of the decoders, kept to the
// format's definition (zlib's compress, base-41 units, standard Base64).
#pragma once

#include <cstdint>
#include <string>

namespace KUtils::payloadTesting {

// Two upper-case hexadecimal characters per byte.
std::string hexText(const std::string& bytes);
// A header field: the four bytes of value, least significant first, in hexadecimal.
std::string headerField(uint32_t value);
// Three characters per 16-bit little-endian unit; an odd last byte is padded with 0.
std::string base41Text(const std::string& bytes);
std::string base64Text(const std::string& bytes);
// zlib's compress at the given level.
std::string zlibCompress(const std::string& bytes, int level = 9);

// A whole compressed payload text: marker ("ZIPB" or "ZIPC"), header and encoded stream. The
// header carries the real sizes unless uncompressed or compressed are given (>= 0).
std::string zipPayload(const char* marker, const std::string& bytes, int64_t uncompressed = -1,
                       int64_t compressed = -1);

} // namespace KUtils::payloadTesting
