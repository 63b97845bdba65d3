#include "core/base64.h"

namespace KUtils {

namespace {
unsigned sextet(unsigned char c, char c62, char c63) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == static_cast<unsigned char>(c62)) {
        return 62;
    }
    if (c == static_cast<unsigned char>(c63)) {
        return 63;
    }
    return 0;
}
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
static_assert(sizeof kAlphabet == 63);

} // namespace

int64_t base64Length(int64_t n) {
    return n > 0 ? (n + 2) / 3 * 4 : 0;
}

void base64Encode(const void* data, int length, char* out, char char62, char char63, char pad) {
    if (!data || !out || length <= 0) {
        return;
    }
    // A table per call: a shared one whose last entries each call rewrites would race.
    char table[64];
    for (int i = 0; i < 62; ++i) {
        table[i] = kAlphabet[i];
    }
    table[62] = char62;
    table[63] = char63;
    const auto* in = static_cast<const unsigned char*>(data);
    int i = 0;
    for (; i + 3 <= length; i += 3) {
        const unsigned v = unsigned(in[i]) << 16 | unsigned(in[i + 1]) << 8 | in[i + 2];
        *out++ = table[v >> 18];
        *out++ = table[(v >> 12) & 63];
        *out++ = table[(v >> 6) & 63];
        *out++ = table[v & 63];
    }
    const int rest = length - i;
    if (rest > 0) {
        const unsigned v = unsigned(in[i]) << 16 | (rest == 2 ? unsigned(in[i + 1]) << 8 : 0u);
        *out++ = table[v >> 18];
        *out++ = table[(v >> 12) & 63];
        *out++ = rest == 2 ? table[(v >> 6) & 63] : pad;
        *out++ = pad;
    }
}

int decodeBase64(const unsigned char* text, int length, void* out, int capacity, char c62, char c63,
                 char padding) {
    if (!text || length < 0 || length % 4 != 0 || capacity < length / 4 * 3) {
        return -1;
    }
    // Padding is counted before decoding, since decoding in place overwrites it.
    int count = length / 4 * 3;
    for (int i = length - 1; i >= 0 && count > 0 && text[i] == static_cast<unsigned char>(padding);
         --i) {
        --count;
    }
    auto* dst = static_cast<unsigned char*>(out);
    // Decoding in place is safe: each group of four is read before its three bytes are
    // written, and the write position never passes the read position.
    for (int i = 0, o = 0; i < length; i += 4, o += 3) {
        unsigned v = sextet(text[i], c62, c63) << 18 | sextet(text[i + 1], c62, c63) << 12 |
                     sextet(text[i + 2], c62, c63) << 6 | sextet(text[i + 3], c62, c63);
        dst[o] = static_cast<unsigned char>(v >> 16);
        dst[o + 1] = static_cast<unsigned char>(v >> 8);
        dst[o + 2] = static_cast<unsigned char>(v);
    }
    return count;
}

} // namespace KUtils
