// BitArray: a byte array and a bit count; bit i is bit (i mod 8) of byte (i div 8), least
// significant first. Copied by assignment. Used for visibility, face, strand and particle
// masks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace KUtils {

class BitArray {
public:
    BitArray() = default;
    // n bits, all set to value.
    explicit BitArray(uint32_t n, bool value = false) { resize(n, value); }

    uint32_t bitCount() const { return m_bits; }
    // Resizes to n bits; new bits take value.
    void resize(uint32_t n, bool value = false) {
        const uint32_t old = m_bits;
        m_bytes.resize((size_t(n) + 7) / 8, 0);
        m_bits = n;
        for (uint32_t i = old; i < n; ++i) {
            set(i, value);
        }
        if (n % 8) {
            m_bytes.back() &= uint8_t((1u << (n % 8)) - 1);
        }
    }
    // Bits at or past the count read as clear.
    bool get(uint32_t i) const { return i < m_bits && (m_bytes[i / 8] >> (i % 8)) & 1; }
    // Bits past the count are ignored.
    void set(uint32_t i, bool value = true) {
        if (i >= m_bits) {
            return;
        }
        const uint8_t bit = uint8_t(1u << (i % 8));
        m_bytes[i / 8] = value ? uint8_t(m_bytes[i / 8] | bit) : uint8_t(m_bytes[i / 8] & ~bit);
    }
    const uint8_t* bytes() const { return m_bytes.data(); }
    size_t byteCount() const { return m_bytes.size(); }

private:
    std::vector<uint8_t> m_bytes;
    uint32_t m_bits = 0;
};

} // namespace KUtils
