// The MD5 digest of RFC 1321: the OSL integrator names a compiled shader by the digest of its
// source text.
#pragma once

#include <cstdint>

namespace KUtils {

// The working state of one digest: the four chaining words, the message length in bits (low
// word first) and the block buffer.
struct Md5Context {
    uint32_t state[4];
    uint32_t bits[2];
    uint8_t buffer[64];

    Md5Context() { start(); }
    void start();
    // Adds count bytes.
    void update(const void* data, uint32_t count);
    // Pads, writes the 16 digest bytes (each chaining word least significant byte first) and
    // wipes the context.
    void final(uint8_t digest[16]);
};

void md5Digest(const void* data, uint32_t count, uint8_t digest[16]);

} // namespace KUtils
