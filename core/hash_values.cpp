/*
 * Hashes a buffer in 32-bit rounds and leaves the result in the caller's state, which seeds the
 * next unfixed call.
 */
#include "core/hash_values.h"

namespace KUtils {

// state is written even when fixed is set, so it must not be null.
uint32_t hashValues(uint32_t* state, const void* data, size_t n, bool fixed) {
    uint32_t h;
    if (fixed) {
        h = 0x4FA7218Au;
    } else {
        // The seed joins the upper halves of two steps, as this generator's low bits repeat
        // quickly.
        const uint32_t s1 = *state * 1103515245u + 12345u;
        const uint32_t s2 = s1 * 1103515245u + 12345u;
        *state = s2;
        h = (s2 & 0xFFFF0000u) + (s1 >> 16);
    }
    auto mixIn = [&h](uint32_t m) {
        h ^= m;
        h ^= (((h >> 8) ^ h) >> 15) ^ (((h << 16) ^ h) << 6);
    };
    const auto* b = static_cast<const unsigned char*>(data);
    const size_t words = n / 4;
    for (size_t i = 0; i < words; ++i, b += 4) {
        // Assembled bytewise, so alignment and host byte order don't matter.
        const uint32_t w =
            uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
        mixIn(((((w >> 16) ^ w) >> 7) ^ (((w << 3) ^ w) << 10) ^ w) + 0x3453AC46u);
    }
    // Six bytes make one word round, then two single-byte rounds.
    for (size_t i = 0; i < n % 4; ++i) {
        const uint32_t c = b[i];
        mixIn(((((((c << 7) ^ c) << 3) ^ c) << 10) ^ c) + 0x3453AC46u);
    }
    const uint32_t result = ((((h >> 16) ^ h) >> 7) ^ (((h << 3) ^ h) << 10) ^ h) + 7u;
    *state = result;
    return result;
}

} // namespace KUtils
