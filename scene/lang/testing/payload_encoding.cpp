/*
 * Builds encoded payload texts for tests. A payload is compressed with zlib, turned into
 * characters in base 41 or Base64, and put behind a marker and two hexadecimal size fields.
 */
#include "scene/lang/testing/payload_encoding.h"

#include <zlib.h>

namespace KUtils::payloadTesting {

std::string hexText(const std::string& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::string headerField(uint32_t value) {
    std::string bytes;
    // The lowest byte comes first: 258 is 0x0102 and gives "02010000".
    for (int i = 0; i < 4; ++i) {
        bytes += char(value >> (8 * i));
    }
    return hexText(bytes);
}

std::string base41Text(const std::string& bytes) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdefghijklmnopqrstuvwxyz";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 2) {
        unsigned unit = (unsigned char)bytes[i];
        if (i + 1 < bytes.size()) {
            unit |= unsigned((unsigned char)bytes[i + 1]) << 8;
        }
        // The lowest base-41 digit comes first. A lone byte 65 is 1 * 41 + 24 and gives "YBA". The
        // largest unit, 65535, has the top digit 38, so three digits are enough and the alphabet
        // is used up to index 40.
        out += alphabet[unit % 41];
        out += alphabet[unit / 41 % 41];
        out += alphabet[unit / 1681];
    }
    return out;
}

std::string base64Text(const std::string& bytes) {
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        const size_t n = bytes.size() - i < 3 ? bytes.size() - i : 3;
        uint32_t v = 0;
        for (size_t k = 0; k < 3; ++k) {
            // Missing bytes count as 0 and their characters become '=' below: a lone "A" gives
            // "QQ==".
            v = v << 8 | (k < n ? (unsigned char)bytes[i + k] : 0u);
        }
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        out += n > 1 ? alphabet[v >> 6 & 63] : '=';
        out += n > 2 ? alphabet[v & 63] : '=';
    }
    return out;
}

std::string zlibCompress(const std::string& bytes, int level) {
    // Starts as the upper bound for the buffer; compress2 replaces it with the real length, to
    // which the text is then cut.
    uLongf size = compressBound(uLong(bytes.size()));
    std::string out(size, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &size,
              reinterpret_cast<const Bytef*>(bytes.data()), uLong(bytes.size()), level);
    out.resize(size);
    return out;
}

std::string zipPayload(const char* marker, const std::string& bytes, int64_t uncompressed,
                       int64_t compressed) {
    const std::string stream = zlibCompress(bytes);
    // A negative argument selects the real size; any other value goes in as given, so a test can
    // write a header that disagrees with the stream.
    const uint32_t u = uncompressed >= 0 ? uint32_t(uncompressed) : uint32_t(bytes.size());
    // Counts the bytes of the zlib stream, before they become characters.
    const uint32_t c = compressed >= 0 ? uint32_t(compressed) : uint32_t(stream.size());
    const bool base41 = std::string(marker) == "ZIPB";
    return marker + headerField(u) + headerField(c) +
           (base41 ? base41Text(stream) : base64Text(stream));
}

} // namespace KUtils::payloadTesting
