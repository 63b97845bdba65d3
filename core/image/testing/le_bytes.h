// Little-endian byte writers of the image tests (BMP, TGA and DDS files are little-endian).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace KUtils::imageTesting {

// Appends little-endian values.
struct LEBytes {
    std::vector<uint8_t> data;
    LEBytes& u8(uint32_t v) {
        data.push_back(uint8_t(v));
        return *this;
    }
    LEBytes& u16(uint32_t v) { return u8(v).u8(v >> 8); }
    LEBytes& u32(uint32_t v) { return u16(v).u16(v >> 16); }
    LEBytes& f32(float v) {
        uint32_t bits;
        std::memcpy(&bits, &v, 4);
        return u32(bits);
    }
    LEBytes& bytes(const std::vector<uint8_t>& b) {
        data.insert(data.end(), b.begin(), b.end());
        return *this;
    }
};

// Overwrites the bytes at `at` (which must exist) with a little-endian value.
inline void putLE16(std::vector<uint8_t>& v, size_t at, uint32_t x) {
    v.at(at) = uint8_t(x);
    v.at(at + 1) = uint8_t(x >> 8);
}
inline void putLE32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
    putLE16(v, at, x & 0xFFFF);
    putLE16(v, at + 2, x >> 16);
}

} // namespace KUtils::imageTesting
