/*
 * Stores an image as one block of RGBA floats, four to a pixel, rows from the top without padding.
 * setSize only records the size; allocMem must follow it before pixels are written, because the
 * bounds checks use the new size at once. Writers then go by pixel, by row, or straight into
 * memory borrowed from rowFloatStorage, and the row calls share rowRun for clipping. Packed ARGB
 * words become floats by division by 255, with SSE2 or from a table.
 */
#include "core/image/float_image_buffer.h"

#include "platform/kova/valloc.h"

#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace KUtils {

namespace {

// 51 gives 0.2 and 255 exactly 1. An SSE2 build divides directly and leaves the table unread,
// hence maybe_unused.
[[maybe_unused]] constexpr std::array<float, 256> makeByteTable() {
    std::array<float, 256> t{};
    for (int i = 0; i < 256; ++i) {
        t[size_t(i)] = float(i) / 255.0f;
    }
    return t;
}
[[maybe_unused]] constexpr std::array<float, 256> kByteToFloat = makeByteTable();

} // namespace

FloatImageBuffer::~FloatImageBuffer() {
    freeMem();
}

void FloatImageBuffer::setSize(int width, int height) {
    m_width = width;
    m_height = height;
}

int FloatImageBuffer::allocMem() {
    // Cast to unsigned, a negative size would look huge to the bounds checks. Dropping the storage
    // makes the writers ignore their pixels instead.
    if (m_width < 0 || m_height < 0) {
        freeMem();
        return 0;
    }
    // Widened before multiplying: 65536 x 65536 would overflow an int.
    const uint64_t pixels = uint64_t(m_width) * uint64_t(m_height);
    // Only the count has to match, so 2 x 3 can become 3 x 2 in the same block.
    if (m_pixels && pixels == m_capacity) {
        return 1;
    }
    freeMem();
    if (pixels > m_maxPixels) {
        return 0;
    }
    // An empty image still gets room for one pixel, so that success always means a non-null
    // pointer.
    m_pixels = static_cast<float*>(vmalloc(size_t(pixels ? pixels : 1) * 4 * sizeof(float)));
    if (!m_pixels) {
        return 0;
    }
    m_capacity = pixels;
    return 1;
}

void FloatImageBuffer::freeMem() {
    if (m_pixels) {
        vfree(m_pixels);
        m_pixels = nullptr;
    }
    m_capacity = 0;
}

void FloatImageBuffer::setPixel(unsigned x, unsigned y, uint32_t argb) {
    if (!m_pixels || x >= unsigned(m_width) || y >= unsigned(m_height)) {
        return;
    }
    float* p = m_pixels + (size_t(y) * size_t(m_width) + x) * 4;
#if defined(__SSE2__)
    // The four bytes widened at once; the division is exact, as in the table below.
    const __m128i zero = _mm_setzero_si128();
    __m128i v = _mm_cvtsi32_si128(int(argb));
    v = _mm_unpacklo_epi16(_mm_unpacklo_epi8(v, zero), zero); // blue, green, red, alpha
    __m128 f = _mm_div_ps(_mm_cvtepi32_ps(v), _mm_set1_ps(255.0f));
    // Swaps blue and red: 0x80FF0033 arrives as 51, 0, 255, 128 and is stored as 1, 0, 0.2,
    // 128/255.
    _mm_storeu_ps(p, _mm_shuffle_ps(f, f, _MM_SHUFFLE(3, 0, 1, 2)));
#else
    p[0] = kByteToFloat[argb >> 16 & 0xFF];
    p[1] = kByteToFloat[argb >> 8 & 0xFF];
    p[2] = kByteToFloat[argb & 0xFF];
    p[3] = kByteToFloat[argb >> 24];
#endif
}

void FloatImageBuffer::setPixelFloat(unsigned x, unsigned y, const float* rgba) {
    if (!m_pixels || x >= unsigned(m_width) || y >= unsigned(m_height)) {
        return;
    }
    std::memcpy(m_pixels + (size_t(y) * size_t(m_width) + x) * 4, rgba, 4 * sizeof(float));
}

// The pixels of [x0, x0 + count) that lie inside the image, or 0.
unsigned FloatImageBuffer::rowRun(unsigned x0, unsigned y, unsigned count) const {
    if (!m_pixels || y >= unsigned(m_height) || x0 >= unsigned(m_width)) {
        return 0;
    }
    // Compares with the room left instead of adding x0 and count, which could wrap. At width 300,
    // x0 = 290 and count = 20 give 10.
    return count < unsigned(m_width) - x0 ? count : unsigned(m_width) - x0;
}

void FloatImageBuffer::setRow(unsigned x0, unsigned y, const uint32_t* argb, unsigned count) {
    const unsigned n = rowRun(x0, y, count);
    float* p = m_pixels + (size_t(y) * size_t(m_width) + x0) * 4;
#if defined(__SSE2__)
    // As the pixel call converts, without its call and bounds check per pixel.
    const __m128i zero = _mm_setzero_si128();
    const __m128 scale = _mm_set1_ps(255.0f);
    for (unsigned i = 0; i < n; ++i, p += 4) {
        __m128i v = _mm_cvtsi32_si128(int(argb[i]));
        v = _mm_unpacklo_epi16(_mm_unpacklo_epi8(v, zero), zero); // blue, green, red, alpha
        const __m128 f = _mm_div_ps(_mm_cvtepi32_ps(v), scale);
        _mm_storeu_ps(p, _mm_shuffle_ps(f, f, _MM_SHUFFLE(3, 0, 1, 2)));
    }
#else
    // byte / 255 from the table: exactly what the pixel call stores.
    for (unsigned i = 0; i < n; ++i, p += 4) {
        const uint32_t v = argb[i];
        p[0] = kByteToFloat[v >> 16 & 0xFF];
        p[1] = kByteToFloat[v >> 8 & 0xFF];
        p[2] = kByteToFloat[v & 0xFF];
        p[3] = kByteToFloat[v >> 24];
    }
#endif
}

void FloatImageBuffer::setRowFloat(unsigned x0, unsigned y, const float* rgba, unsigned count) {
    const unsigned n = rowRun(x0, y, count);
    if (n) {
        std::memcpy(m_pixels + (size_t(y) * size_t(m_width) + x0) * 4, rgba,
                    size_t(n) * 4 * sizeof(float));
    }
}

float* FloatImageBuffer::rowFloatStorage(unsigned x0, unsigned y, unsigned count) {
    // A zero count needs its own test, since rowRun would answer 0 and seem to match. A run that
    // is cut at the edge is refused whole, as the caller would write all of it.
    if (count == 0 || rowRun(x0, y, count) != count) {
        return nullptr;
    }
    return m_pixels + (size_t(y) * size_t(m_width) + x0) * 4;
}

} // namespace KUtils
