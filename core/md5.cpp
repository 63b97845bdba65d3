/*
 * Computes an MD5 digest incrementally. start() sets the chaining words, update() counts the bits
 * and compresses each full 64-byte block, and final() pads through update() itself, writes the
 * digest and wipes the context. Between calls the buffer holds only the bytes of an unfinished
 * block, and their number is derived from the bit count, so the two must stay in step.
 */
#include "core/md5.h"

#include <cstring>

namespace KUtils {

namespace {

constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
constexpr int kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                            5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                            4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                            6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

// The shifts used are 4 to 23; n = 0 would make the right shift 32, which is undefined.
inline uint32_t rotl(uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}

// The compression function of RFC 1321 on one 64-byte block.
void transform(uint32_t state[4], const uint8_t block[64]) {
    uint32_t m[16];
    // Assembling the words byte by byte makes the result independent of the host's byte order and
    // of the block's alignment.
    for (int i = 0; i < 16; ++i)
        m[i] = uint32_t(block[4 * i]) | uint32_t(block[4 * i + 1]) << 8 |
               uint32_t(block[4 * i + 2]) << 16 | uint32_t(block[4 * i + 3]) << 24;
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    // The four rounds of sixteen steps, each with its own function and message order.
    auto step = [&](uint32_t f, int i, int g) {
        // The four words change roles after each step, so d is saved before it is overwritten, and
        // f was computed by the caller from the old values.
        const uint32_t t = d;
        d = c;
        c = b;
        b = b + rotl(a + f + kSine[i] + m[g], kShift[i]);
        a = t;
    };
    for (int i = 0; i < 16; ++i)
        step((b & c) | (~b & d), i, i);
    // The mask takes the index modulo 16: i = 16 gives 81 & 15 = 1, and i = 17 gives 86 & 15 = 6.
    for (int i = 16; i < 32; ++i)
        step((d & b) | (~d & c), i, (5 * i + 1) & 15);
    for (int i = 32; i < 48; ++i)
        step(b ^ c ^ d, i, (3 * i + 5) & 15);
    for (int i = 48; i < 64; ++i)
        step(c ^ (b | ~d), i, (7 * i) & 15);
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

} // namespace

void Md5Context::start() {
    state[0] = 0x67452301;
    state[1] = 0xefcdab89;
    state[2] = 0x98badcfe;
    state[3] = 0x10325476;
    bits[0] = bits[1] = 0;
}

void Md5Context::update(const void* data, uint32_t count) {
    const auto* in = static_cast<const uint8_t*>(data);
    uint32_t at = (bits[0] >> 3) & 63;
    const uint32_t low = bits[0] + (count << 3);
    // A sum smaller than the old low word has wrapped, so one is carried into the high word.
    if (low < bits[0])
        ++bits[1];
    bits[0] = low;
    // These are the bits that count << 3 loses: 2^29 bytes add 0 to the low word and 1 to the high
    // word.
    bits[1] += count >> 29;
    if (at) {
        const uint32_t room = 64 - at;
        if (count < room) {
            std::memcpy(buffer + at, in, count);
            return;
        }
        std::memcpy(buffer + at, in, room);
        transform(state, buffer);
        in += room;
        count -= room;
    }
    for (; count >= 64; in += 64, count -= 64)
        transform(state, in);
    std::memcpy(buffer, in, count);
}

void Md5Context::final(uint8_t digest[16]) {
    uint8_t length[8];
    // The length is saved before padding, because update() counts the padding bytes as well.
    for (int i = 0; i < 4; ++i) {
        length[i] = uint8_t(bits[0] >> (8 * i));
        length[4 + i] = uint8_t(bits[1] >> (8 * i));
    }
    const uint32_t at = (bits[0] >> 3) & 63;
    static const uint8_t kPadding[64] = {0x80};
    // Pads to 56 modulo 64, leaving 8 bytes for the length: at = 55 adds 1 byte, at = 56 adds 64,
    // the whole of kPadding.
    update(kPadding, at < 56 ? 56 - at : 120 - at);
    // Completes the last block, so state is final after this call.
    update(length, 8);
    for (int i = 0; i < 4; ++i)
        for (int k = 0; k < 4; ++k)
            digest[4 * i + k] = uint8_t(state[i] >> (8 * k));
    // Volatile writes keep the compiler from dropping the wipe as dead stores. The context needs
    // start() before it is used again.
    volatile uint8_t* wipe = reinterpret_cast<volatile uint8_t*>(this);
    for (size_t i = 0; i < sizeof *this; ++i)
        wipe[i] = 0;
}

void md5Digest(const void* data, uint32_t count, uint8_t digest[16]) {
    Md5Context context;
    // With no bytes to add, final() pads the empty message.
    if (data && count)
        context.update(data, count);
    context.final(digest);
}

} // namespace KUtils
