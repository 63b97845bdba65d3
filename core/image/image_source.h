// The byte source of the readers that parse a format themselves: a C runtime file or a block
// of memory, with a read position. A read succeeds only when every byte asked for arrives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace KUtils {

class ImageSource {
public:
    // Reads from the file's current position; the file stays the caller's.
    explicit ImageSource(FILE* file);
    ImageSource(const void* data, size_t size);

    // All n bytes, or false (the position is then unspecified).
    bool read(void* out, size_t n);
    // Absolute and relative moves; a position past the end is allowed (reads then fail), one
    // before the start is not.
    bool seek(int64_t offset);
    bool skip(int64_t n);
    // Bytes from the position to the end (0 when past it).
    uint64_t remaining() const;

private:
    FILE* m_file = nullptr;
    const uint8_t* m_data = nullptr;
    uint64_t m_size = 0;
    int64_t m_position = 0;
};

inline uint16_t readLE16(const uint8_t* p) {
    return uint16_t(p[0] | p[1] << 8);
}
inline uint32_t readLE32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

} // namespace KUtils
