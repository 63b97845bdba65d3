// The module's random streams: the linear congruential recurrence, its unit numbers, the seed
// mix M and the pair key. Every lookup, tile shuffle, zone choice and flake noise steps these.
#pragma once

#include <cstdint>

namespace KovaScan {

// next(s) = s × 1103515245 + 12345 modulo 2^32.
constexpr uint32_t lcgNext(uint32_t s) {
    return s * 1103515245u + 12345u;
}
// A state as a number in [0, 1).
constexpr float lcgUnit(uint32_t s) {
    return float(double(s) / 4294967296.0);
}
constexpr double lcgUnitD(uint32_t s) {
    return double(s) / 4294967296.0;
}
// M(v): an integer turned into a start state.
constexpr uint32_t seedMix(uint32_t v) {
    return ((((v >> 16) ^ v) >> 7) ^ (((v << 3) ^ v) << 10) ^ v) + 7u;
}
// (s1 >> 16) + (s2 AND 0xFFFF0000) of the next two states; the state is left at s2.
constexpr uint32_t pairKey(uint32_t& state) {
    const uint32_t s1 = lcgNext(state);
    const uint32_t s2 = lcgNext(s1);
    state = s2;
    return (s1 >> 16) + (s2 & 0xFFFF0000u);
}

} // namespace KovaScan
