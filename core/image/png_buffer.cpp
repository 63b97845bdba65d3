/*
 * Holds a picture as one zeroed block of packed ARGB words. setSize only records the dimensions,
 * so allocMem has to follow it before pixels are stored: setPixel takes its bounds and row stride
 * from the recorded size. Float pixels are converted by toByte and then go through the same bounds
 * check.
 */
#include "core/image/png_buffer.h"

#include "platform/kova/valloc.h"

#include <cmath>
#include <cstring>

namespace KUtils {

PngBuffer::~PngBuffer() {
    freeMem();
}

void PngBuffer::setSize(int width, int height) {
    m_width = width;
    m_height = height;
}

int PngBuffer::allocMem() {
    freeMem();
    // Widening to 64 bits before multiplying keeps a size such as 100000 x 100000 from overflowing
    // int and passing the limit.
    if (m_width <= 0 || m_height <= 0 || int64_t(m_width) * m_height > kMaxPixels) {
        return 0;
    }
    const size_t bytes = size_t(m_width) * size_t(m_height) * sizeof(uint32_t);
    // The sink answers 0 instead of throwing: it is called from inside libpng's call chain.
    m_pixels = static_cast<uint32_t*>(vmalloc(bytes));
    if (!m_pixels) {
        return 0;
    }
    std::memset(m_pixels, 0, bytes);
    return 1;
}

void PngBuffer::freeMem() {
    vfree(m_pixels);
    m_pixels = nullptr;
}

void PngBuffer::setPixel(unsigned x, unsigned y, uint32_t argb) {
    if (m_pixels && x < unsigned(m_width) && y < unsigned(m_height)) {
        m_pixels[size_t(y) * size_t(m_width) + x] = argb;
    }
}

uint32_t PngBuffer::toByte(float value) {
    const float scaled = value * 256.0f;
    if (!(scaled > 0.0f)) { // also NaN
        return 0;
    }
    if (scaled >= 255.0f) {
        return 255;
    }
    return uint32_t(std::floor(scaled));
}

void PngBuffer::setPixelFloat(unsigned x, unsigned y, const float* rgba) {
    setPixel(x, y,
             toByte(rgba[3]) << 24 | toByte(rgba[0]) << 16 | toByte(rgba[1]) << 8 |
                 toByte(rgba[2]));
}

} // namespace KUtils
