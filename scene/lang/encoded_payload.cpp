#include "scene/lang/encoded_payload.h"

#include <bit>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <libdeflate.h>
#include <vector>
#include <zlib.h>

namespace KUtils {

namespace {

constexpr const char* kZipFunction = "KUtils::decodeZipBuffer";

// Deflate never expands more than 1032:1 (a 258-byte match in two bits); the zlib header,
// checksum and block headers only lower the ratio, so the constant covers tiny streams.
constexpr uint64_t kMaxExpansion = 1032;
constexpr uint64_t kExpansionSlack = 1024;

// Decodes a whole zlib stream of a known inflated size at once with libdeflate, several
// times faster than zlib's inflate: true when exactly size bytes came out (the stream's checksum
// verified). Anything else is left to zlib, whose results and errors stand, so a refused or
// odd stream is judged as before.
bool inflateWhole(const unsigned char* in, uint32_t inBytes, unsigned char* out, uint32_t size) {
    struct Decompressor {
        libdeflate_decompressor* d = libdeflate_alloc_decompressor();
        ~Decompressor() {
            if (d) {
                libdeflate_free_decompressor(d);
            }
        }
    };
    if (size == 0) {
        return false;
    }
    thread_local Decompressor decompressor;
    if (!decompressor.d) {
        return false;
    }
    size_t used = 0;
    size_t produced = 0;
    return libdeflate_zlib_decompress_ex(decompressor.d, in, inBytes, out, size, &used,
                                         &produced) == LIBDEFLATE_SUCCESS &&
           produced == size;
}

// Base-41 digits by byte; every character outside the alphabet counts as 0.
struct Base41Digits {
    uint8_t of[256] = {};
    constexpr Base41Digits() {
        for (int c = 0; c < 26; ++c) {
            of['A' + c] = uint8_t(c);
            of['a' + c] = uint8_t(36 + c);
        }
        for (int c = 0; c < 10; ++c) {
            of['0' + c] = uint8_t(26 + c);
        }
    }
};
constexpr Base41Digits kBase41Digits;

unsigned base41Unit(const unsigned char* in) {
    const uint8_t* d = kBase41Digits.of;
    return (d[in[0]] + 41u * d[in[1]] + 1681u * d[in[2]]) & 0xFFFF;
}

// The digit value of every byte of a word of eight characters, c - 48 up to '9' and c - 55
// above, each in 8-bit arithmetic: no lane borrows from another.
uint64_t hexDigitLanes(uint64_t x) {
    constexpr uint64_t kHigh = 0x8080808080808080ull, kLow7 = 0x7F7F7F7F7F7F7F7Full;
    // Bit 7 of a lane is set where its byte is above '9'.
    const uint64_t above = ((((x & kLow7) + 0x4646464646464646ull) | x) & kHigh) >> 7;
    const uint64_t subtrahend = 0x3030303030303030ull + above * 7;
    return ((x | kHigh) - subtrahend) ^ (~x & kHigh);
}

// Four bytes from the eight digit lanes: (even lane << 4 | odd lane), in 8-bit arithmetic.
uint32_t hexPairs(uint64_t lanes) {
    constexpr uint64_t kEven = 0x00FF00FF00FF00FFull;
    uint64_t u = (((lanes & kEven) << 4) | ((lanes >> 8) & kEven)) & kEven;
    u = (u | (u >> 8)) & 0x0000FFFF0000FFFFull;
    return uint32_t(u | (u >> 16));
}

bool hasMarker(const char* text, int length, char last) {
    return length >= 4 && text[0] == 'Z' && text[1] == 'I' && text[2] == 'P' && text[3] == last;
}

} // namespace

bool isCompressedPayload(const char* text, int length) {
    return text && (hasMarker(text, length, 'B') || hasMarker(text, length, 'C'));
}

uint32_t readPayloadHeaderField(const char* p) {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        const uint8_t byte =
            uint8_t(payloadHexDigit(p[2 * i]) * 16 + payloadHexDigit(p[2 * i + 1]));
        value |= uint32_t(byte) << (8 * i);
    }
    return value;
}

int64_t compressedPayloadTextLength(const char* header) {
    const int64_t c = int32_t(readPayloadHeaderField(header + 12));
    if (header[3] == 'B') {
        return (c / 2) * 3 + (c % 2) * 3;
    }
    return 4 * (c / 3 + (c % 3 != 0 ? 1 : 0));
}

uint64_t maxPlausibleUncompressedSize(uint32_t compressedSize) {
    return uint64_t(compressedSize) * kMaxExpansion + kExpansionSlack;
}

ErrorCode str2hex(const char* text, int length, void* output, int capacity) {
    if (length % 3 != 0) {
        return ErrorCode("KUtils::str2hex", -2, "String length must be a multiple of 3");
    }
    const int units = length / 3;
    if (capacity < units * 2) {
        return ErrorCode("KUtils::str2hex", -1, "Buffer too small");
    }
    const auto* in = reinterpret_cast<const unsigned char*>(text);
    auto* out = static_cast<unsigned char*>(output);
    // In place, unit i is written to bytes 2i and 2i + 1, behind the characters 3i .. 3i + 2
    // already read; four units (eight bytes) are read before they are written.
    int i = 0;
    if constexpr (std::endian::native == std::endian::little) {
        for (; i + 4 <= units; i += 4) {
            const uint64_t word = uint64_t(base41Unit(in + 3 * i)) |
                                  uint64_t(base41Unit(in + 3 * i + 3)) << 16 |
                                  uint64_t(base41Unit(in + 3 * i + 6)) << 32 |
                                  uint64_t(base41Unit(in + 3 * i + 9)) << 48;
            std::memcpy(out + 2 * i, &word, 8);
        }
    }
    for (; i < units; ++i) {
        const unsigned value = base41Unit(in + 3 * i);
        out[2 * i] = static_cast<unsigned char>(value);
        out[2 * i + 1] = static_cast<unsigned char>(value >> 8);
    }
    return ErrorCode();
}

void decodeHexBytes(const char* text, size_t count, unsigned char* out) {
    size_t i = 0;
#if defined(__SSE2__)
    // Thirty-two characters a step: c - 48, less 7 more where c is above '9' (unsigned), then
    // each pair as (first << 4 | second) in 8 bits. Read before written, so in place works.
    const __m128i zero = _mm_set1_epi8('0'), colon = _mm_set1_epi8(':'), seven = _mm_set1_epi8(7);
    const __m128i low = _mm_set1_epi16(0x00FF);
    auto pairs = [&](__m128i c) {
        const __m128i above = _mm_cmpeq_epi8(_mm_max_epu8(c, colon), c);
        const __m128i digits = _mm_sub_epi8(_mm_sub_epi8(c, zero), _mm_and_si128(above, seven));
        const __m128i first = _mm_slli_epi16(_mm_and_si128(digits, low), 4);
        const __m128i second = _mm_srli_epi16(digits, 8);
        return _mm_and_si128(_mm_or_si128(first, second), low);
    };
    for (; i + 16 <= count; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + 2 * i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + 2 * i + 16));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(pairs(a), pairs(b)));
    }
#endif
    if constexpr (std::endian::native == std::endian::little) {
        // Sixteen characters are read before their eight bytes are written, so in place works.
        for (; i + 8 <= count; i += 8) {
            uint64_t a, b;
            std::memcpy(&a, text + 2 * i, 8);
            std::memcpy(&b, text + 2 * i + 8, 8);
            const uint64_t bytes =
                uint64_t(hexPairs(hexDigitLanes(a))) | uint64_t(hexPairs(hexDigitLanes(b))) << 32;
            std::memcpy(out + i, &bytes, 8);
        }
    }
    for (; i < count; ++i) {
        out[i] = uint8_t(payloadHexDigit(text[2 * i]) << 4 | payloadHexDigit(text[2 * i + 1]));
    }
}

CharString payloadProblem(const char* held, int heldCount, int64_t textLength, int elementSize,
                          int minimumBytes) {
    char reason[160];
    uint64_t bytes;
    if (heldCount >= 4 && isCompressedPayload(held, heldCount)) {
        // The checks of decodeZipBuffer that the header alone decides, with its messages.
        if (textLength < kPayloadHeaderLength || heldCount < kPayloadHeaderLength) {
            std::snprintf(reason, sizeof reason,
                          "Payload text of %lld characters is shorter than its 20-character "
                          "header",
                          (long long)textLength);
            return CharString(reason);
        }
        const uint32_t uncompressed = readPayloadHeaderField(held + 4);
        const uint32_t compressed = readPayloadHeaderField(held + 12);
        if (uint64_t(textLength - kPayloadHeaderLength) < compressed) {
            return CharString("Specified coded length is larger than given string buffer");
        }
        if (uint64_t(uncompressed) > maxPlausibleUncompressedSize(compressed) ||
            uncompressed > uint32_t(INT_MAX)) {
            std::snprintf(reason, sizeof reason,
                          "Uncompressed size %u is implausible for %u compressed bytes",
                          uncompressed, compressed);
            return CharString(reason);
        }
        bytes = uncompressed;
    } else {
        bytes = uint64_t(textLength / 2);
        if (textLength % 2) {
            std::snprintf(reason, sizeof reason,
                          "Hex payload of %lld characters has a character left over",
                          (long long)textLength);
            return CharString(reason);
        }
    }
    if (elementSize > 1 && bytes % uint64_t(elementSize)) {
        std::snprintf(reason, sizeof reason,
                      "%llu payload bytes are no whole number of %d-byte elements",
                      (unsigned long long)bytes, elementSize);
        return CharString(reason);
    }
    if (bytes < uint64_t(minimumBytes)) {
        std::snprintf(reason, sizeof reason, "%llu payload bytes are fewer than the %d needed",
                      (unsigned long long)bytes, minimumBytes);
        return CharString(reason);
    }
    return CharString();
}

ErrorCode decodeZipBuffer(RefHandle& buffer) {
    const int length = buffer.count();
    char* text = reinterpret_cast<char*>(buffer.data());
    if (!text || length < kPayloadHeaderLength) {
        return ErrorCode(kZipFunction, -1,
                         "Payload text of %d characters is shorter than its 20-character header",
                         length);
    }
    const uint32_t uncompressed = readPayloadHeaderField(text + 4);
    const uint32_t compressed = readPayloadHeaderField(text + 12);
    const uint32_t available = uint32_t(length - kPayloadHeaderLength);
    unsigned char* payload = buffer.data() + kPayloadHeaderLength;

    const bool base41 = hasMarker(text, length, 'B');
    if (!base41 && !hasMarker(text, length, 'C')) {
        return ErrorCode(kZipFunction, -1, "Unsupported buffer format");
    }
    if (available < compressed) {
        return ErrorCode(kZipFunction, -1,
                         "Specified coded length is larger than given string buffer");
    }
    // The header is outside input: an uncompressed size no zlib stream of C bytes can reach
    // would only make us allocate for nothing.
    if (uint64_t(uncompressed) > maxPlausibleUncompressedSize(compressed) ||
        uncompressed > uint32_t(INT_MAX)) {
        return ErrorCode(kZipFunction, -6,
                         "Uncompressed size %u is implausible for %u compressed bytes",
                         uncompressed, compressed);
    }
    if (base41) {
        // A text that is no whole number of units stays undecoded; inflating it then fails.
        (void)str2hex(reinterpret_cast<const char*>(payload), int(available), payload,
                      int(available));
    } else if (decodePayloadBase64(payload, int(available)) < 0) {
        return ErrorCode(kZipFunction, -1, "Buffer decoding error");
    }

    RefHandle decoded = RefHandle::make(int(uncompressed));
    if (uncompressed > 0 && decoded.count() != int(uncompressed)) {
        return ErrorCode(kZipFunction, -2, "Zlib error: not enough memory to uncompress buffer");
    }
    if (inflateWhole(payload, compressed, decoded.data(), uncompressed)) {
        buffer = std::move(decoded);
        return ErrorCode();
    }
    // zlib wants somewhere to write even when nothing is expected.
    unsigned char scratch = 0;
    uLongf destLength = uncompressed;
    const int result = uncompress(uncompressed > 0 ? decoded.data() : &scratch, &destLength,
                                  payload, uLong(compressed));
    switch (result) {
    case Z_MEM_ERROR:
        return ErrorCode(kZipFunction, -2, "Zlib error: not enough memory to uncompress buffer");
    case Z_BUF_ERROR:
        return ErrorCode(kZipFunction, -3, "Zlib error: not enough room in output buffer");
    case Z_DATA_ERROR:
        return ErrorCode(kZipFunction, -4, "Zlib error: data is corrupted");
    default:
        break;
    }
    if (destLength != uncompressed) {
        return ErrorCode(kZipFunction, -5,
                         "Incorrect number of bytes uncompressed (%u, expected %u)",
                         unsigned(destLength), uncompressed);
    }
    buffer = std::move(decoded);
    return ErrorCode();
}

namespace {

// Sextets of the payload alphabet; any other character counts as 0, as decodeBase64 has it.
struct Base64Sextets {
    uint8_t of[256] = {};
    constexpr Base64Sextets() {
        for (int c = 0; c < 26; ++c) {
            of['A' + c] = uint8_t(c);
            of['a' + c] = uint8_t(26 + c);
        }
        for (int c = 0; c < 10; ++c) {
            of['0' + c] = uint8_t(52 + c);
        }
        of[int('+')] = 62;
        of[int('/')] = 63;
    }
};
constexpr Base64Sextets kBase64Sextets;

} // namespace

int decodePayloadBase64(unsigned char* text, int length) {
    return decodePayloadBase64To(text, length, text);
}

int decodePayloadBase64To(const unsigned char* text, int length, unsigned char* out) {
    if (!text || length < 0 || length % 4 != 0) {
        return -1;
    }
    // Padding is counted first: decoding in place overwrites it.
    int count = length / 4 * 3;
    for (int i = length - 1; i >= 0 && count > 0 && text[i] == '='; --i) {
        --count;
    }
    // Each group of four is read before its three bytes are written behind it.
    const uint8_t* of = kBase64Sextets.of;
    for (int i = 0, o = 0; i < length; i += 4, o += 3) {
        const uint32_t v = uint32_t(of[text[i]]) << 18 | uint32_t(of[text[i + 1]]) << 12 |
                           uint32_t(of[text[i + 2]]) << 6 | uint32_t(of[text[i + 3]]);
        out[o] = uint8_t(v >> 16);
        out[o + 1] = uint8_t(v >> 8);
        out[o + 2] = uint8_t(v);
    }
    return count;
}

ErrorCode checkZipHeader(const char* text, int length, uint32_t& uncompressed) {
    if (!text || length < kPayloadHeaderLength) {
        return ErrorCode(kZipFunction, -1,
                         "Payload text of %d characters is shorter than its 20-character header",
                         length);
    }
    uncompressed = readPayloadHeaderField(text + 4);
    const uint32_t compressed = readPayloadHeaderField(text + 12);
    if (!hasMarker(text, length, 'B') && !hasMarker(text, length, 'C')) {
        return ErrorCode(kZipFunction, -1, "Unsupported buffer format");
    }
    if (uint32_t(length - kPayloadHeaderLength) < compressed) {
        return ErrorCode(kZipFunction, -1,
                         "Specified coded length is larger than given string buffer");
    }
    if (uint64_t(uncompressed) > maxPlausibleUncompressedSize(compressed) ||
        uncompressed > uint32_t(INT_MAX)) {
        return ErrorCode(kZipFunction, -6,
                         "Uncompressed size %u is implausible for %u compressed bytes",
                         uncompressed, compressed);
    }
    return ErrorCode();
}

ErrorCode inflatePayload(const char* text, int length, unsigned char* out, uint32_t outBytes) {
    uint32_t uncompressed = 0;
    if (ErrorCode error = checkZipHeader(text, length, uncompressed); error.isError()) {
        return error;
    }
    const uint32_t compressed = readPayloadHeaderField(text + 12);
    const int available = length - kPayloadHeaderLength;
    if (outBytes > uncompressed) {
        outBytes = uncompressed;
    }
    // The stream is decoded into a block of the thread's own, to the bytes decodeZipBuffer's
    // decoding in place leaves: the decoded bytes, then the text's own characters where the
    // decoding wrote nothing; a text that does not decode is inflated as it stands, and fails
    // there.
    const auto* encoded = reinterpret_cast<const unsigned char*>(text) + kPayloadHeaderLength;
    const unsigned char* input = encoded;
    thread_local std::vector<unsigned char> work;
    struct Trim {
        ~Trim() {
            // A block beyond 1 MiB is not kept for the next payload.
            if (work.capacity() > (size_t(1) << 20)) {
                std::vector<unsigned char>().swap(work);
            }
        }
    } trim;
    int decoded = 0;
    if (hasMarker(text, length, 'B')) {
        if (available % 3 == 0) {
            work.resize(size_t(available > 0 ? available : 1));
            (void)str2hex(reinterpret_cast<const char*>(encoded), available, work.data(),
                          available);
            decoded = available / 3 * 2;
            input = work.data();
        }
    } else {
        if (available % 4 != 0) {
            return ErrorCode(kZipFunction, -1, "Buffer decoding error");
        }
        work.resize(size_t(available > 0 ? available : 1));
        (void)decodePayloadBase64To(encoded, available, work.data());
        decoded = available / 4 * 3;
        input = work.data();
    }
    if (input != encoded && uint32_t(decoded) < compressed) {
        std::memcpy(work.data() + decoded, encoded + decoded, size_t(compressed) - size_t(decoded));
    }

    if (outBytes == uncompressed && inflateWhole(input, compressed, out, uncompressed)) {
        return ErrorCode();
    }

    // One inflater per thread, reset for each payload: its state is not allocated anew.
    struct Inflater {
        z_stream z{};
        bool ready = false;
        ~Inflater() {
            if (ready) {
                inflateEnd(&z);
            }
        }
    };
    thread_local Inflater inflater;
    z_stream& z = inflater.z;
    if (!inflater.ready) {
        if (inflateInit(&z) != Z_OK) {
            return ErrorCode(kZipFunction, -2,
                             "Zlib error: not enough memory to uncompress buffer");
        }
        inflater.ready = true;
    } else if (inflateReset(&z) != Z_OK) {
        return ErrorCode(kZipFunction, -2, "Zlib error: not enough memory to uncompress buffer");
    }
    z.next_in = const_cast<unsigned char*>(input);
    z.avail_in = compressed;
    uint64_t produced = 0;
    int result;
    // zlib's fast loop runs only while 258 bytes of room are left, so a small list is inflated
    // into a block with that much to spare and copied: the last bytes of an exact block would
    // all take the slow way. A stream that goes on past U fills the spare room and fails.
    constexpr uint32_t kSpare = 258;
    constexpr uint32_t kCopiedUpTo = 64 << 10; // beyond it the slow tail hardly counts
    if (uncompressed <= kCopiedUpTo) {
        thread_local std::vector<unsigned char> inflated;
        inflated.resize(size_t(uncompressed) + kSpare);
        z.next_out = inflated.data();
        z.avail_out = uncompressed + kSpare;
        result = inflate(&z, Z_FINISH);
        produced = uint64_t(uncompressed + kSpare - z.avail_out);
        if (produced > uncompressed) {
            result = Z_BUF_ERROR;
        } else if (result == Z_STREAM_END && produced == uncompressed && outBytes > 0) {
            std::memcpy(out, inflated.data(), outBytes);
        }
    } else if (outBytes == uncompressed) {
        // Everything fits: one call, and zlib keeps no window of its own.
        unsigned char none = 0;
        z.next_out = uncompressed ? out : &none;
        z.avail_out = uncompressed;
        result = inflate(&z, Z_FINISH);
        produced = uncompressed - z.avail_out;
    } else {
        // Bytes past outBytes go through a scratch block; one past U means the stream is
        // longer.
        unsigned char scratch[64];
        for (;;) {
            if (produced < outBytes) {
                z.next_out = out + produced;
                z.avail_out = uInt(outBytes - produced);
            } else {
                const uint64_t left = uncompressed - produced;
                z.next_out = scratch;
                z.avail_out = uInt(left == 0 ? 1 : left < sizeof scratch ? left : sizeof scratch);
            }
            const uInt room = z.avail_out;
            result = inflate(&z, Z_NO_FLUSH);
            produced += room - z.avail_out;
            if (produced > uncompressed) {
                result = Z_BUF_ERROR;
                break;
            }
            if (result != Z_OK) {
                break;
            }
        }
    }
    z.next_in = nullptr;
    z.next_out = nullptr;
    // As uncompress has it: a stream cut short while room was left is corrupt data.
    if (result == Z_BUF_ERROR && (produced < uncompressed || uncompressed == 0)) {
        result = Z_DATA_ERROR;
    }
    switch (result) {
    case Z_STREAM_END:
        break;
    case Z_MEM_ERROR:
        return ErrorCode(kZipFunction, -2, "Zlib error: not enough memory to uncompress buffer");
    case Z_DATA_ERROR:
    case Z_NEED_DICT:
        return ErrorCode(kZipFunction, -4, "Zlib error: data is corrupted");
    default:
        return ErrorCode(kZipFunction, -3, "Zlib error: not enough room in output buffer");
    }
    if (produced != uncompressed) {
        return ErrorCode(kZipFunction, -5,
                         "Incorrect number of bytes uncompressed (%u, expected %u)",
                         unsigned(produced), uncompressed);
    }
    return ErrorCode();
}

ErrorCode decodePayload(RefHandle& buffer) {
    const int length = buffer.count();
    char* text = reinterpret_cast<char*>(buffer.data());
    if (isCompressedPayload(text, length)) {
        return decodeZipBuffer(buffer);
    }
    if (length > 1) {
        decodeHexBytes(text, size_t(length / 2), buffer.data());
    }
    return ErrorCode();
}

} // namespace KUtils
