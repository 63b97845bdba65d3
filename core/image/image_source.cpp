/*
 * Reads bytes from a C file or a memory block through one position. m_position has to match the
 * file's own position, because skip and remaining are worked out from it. The memory block isn't
 * copied and has to outlive the source.
 */
#include "core/image/image_source.h"

#include <cstring>

namespace KUtils {

ImageSource::ImageSource(FILE* file) : m_file(file) {
    const long start = std::ftell(file);
    // A file that can't seek keeps m_size 0, so remaining() gives 0 although reads can still work.
    if (start >= 0 && std::fseek(file, 0, SEEK_END) == 0) {
        const long end = std::ftell(file);
        m_size = end > 0 ? uint64_t(end) : 0;
        std::fseek(file, start, SEEK_SET);
    }
    m_position = start > 0 ? start : 0;
}

ImageSource::ImageSource(const void* data, size_t size)
    : m_data(static_cast<const uint8_t*>(data)), m_size(size) {}

bool ImageSource::read(void* out, size_t n) {
    if (n == 0) {
        return true;
    }
    if (m_file) {
        const size_t got = std::fread(out, 1, n, m_file);
        m_position += int64_t(got);
        return got == n;
    }
    // Testing the position first keeps the subtraction from wrapping: size 10 and position 8 leave
    // 2, so n = 3 fails.
    if (uint64_t(m_position) > m_size || n > m_size - uint64_t(m_position)) {
        return false;
    }
    std::memcpy(out, m_data + m_position, n);
    m_position += int64_t(n);
    return true;
}

bool ImageSource::seek(int64_t offset) {
    if (offset < 0) {
        return false;
    }
    if (m_file && std::fseek(m_file, long(offset), SEEK_SET) != 0) {
        return false;
    }
    m_position = offset;
    return true;
}

bool ImageSource::skip(int64_t n) {
    if (n < 0 && -n > m_position) {
        return false;
    }
    return seek(m_position + n);
}

uint64_t ImageSource::remaining() const {
    return uint64_t(m_position) < m_size ? m_size - uint64_t(m_position) : 0;
}

} // namespace KUtils
