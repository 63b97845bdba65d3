// A sink that keeps an image as rows of RGBA floats, top row first.
#pragma once

#include "core/image/img_buffer.h"

#include <cstddef>
#include <cstdint>

namespace KUtils {

class FloatImageBuffer : public ImgBuffer {
public:
    // Images above this many pixels are refused by allocMem (4 GiB of samples).
    static constexpr uint64_t kDefaultMaxPixels = uint64_t(1) << 28;

    FloatImageBuffer() = default;
    ~FloatImageBuffer() override;
    FloatImageBuffer(const FloatImageBuffer&) = delete;
    FloatImageBuffer& operator=(const FloatImageBuffer&) = delete;

    void setSize(int width, int height) override;
    // 0 for a negative size, one above the pixel limit, or when memory runs out. Storage of the
    // same pixel count is kept; it is not cleared (the loaders write every pixel).
    int allocMem() override;
    void freeMem() override;
    // Pixels outside the size are ignored.
    void setPixel(unsigned x, unsigned y, uint32_t argb) override;
    void setPixelFloat(unsigned x, unsigned y, const float* rgba) override;
    // Whole rows at once, with the same values as pixel by pixel; the part outside the size is
    // ignored.
    void setRow(unsigned x0, unsigned y, const uint32_t* argb, unsigned count) override;
    void setRowFloat(unsigned x0, unsigned y, const float* rgba, unsigned count) override;
    // Rows are stored as setRowFloat stores them: floats written here are the pixels. (A
    // subclass that watches setRowFloat must answer null here, or loaders write past it.)
    float* rowFloatStorage(unsigned x0, unsigned y, unsigned count) override;

    int width() const { return m_width; }
    int height() const { return m_height; }
    // Null until allocMem succeeded.
    const float* pixels() const { return m_pixels; }
    const float* pixel(unsigned x, unsigned y) const {
        return m_pixels + (size_t(y) * size_t(m_width) + x) * 4;
    }
    void setMaxPixels(uint64_t pixels) { m_maxPixels = pixels; }

private:
    unsigned rowRun(unsigned x0, unsigned y, unsigned count) const;

    int m_width = 0;
    int m_height = 0;
    float* m_pixels = nullptr;
    uint64_t m_capacity = 0; // pixels of m_pixels
    uint64_t m_maxPixels = kDefaultMaxPixels;
};

} // namespace KUtils
