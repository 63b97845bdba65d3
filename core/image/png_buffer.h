// PngBuffer: an image sink that keeps a picture as packed 32-bit 0xAARRGGBB pixels, the layout
// of a 32-bit Windows bitmap, for thumbnails decoded from memory (LoadPNGArray).
#pragma once

#include "core/image/img_buffer.h"

#include <cstdint>

namespace KUtils {

class PngBuffer : public ImgBuffer {
public:
    // The most pixels allocMem takes: a 4096 x 4096 picture (thumbnails are 128 x 128).
    static constexpr int64_t kMaxPixels = int64_t(1) << 24;

    PngBuffer() = default;
    ~PngBuffer() override;
    PngBuffer(const PngBuffer&) = delete;
    PngBuffer& operator=(const PngBuffer&) = delete;

    // Records the size; allocates nothing.
    void setSize(int width, int height) override;
    // width x height pixels from the renderer core's allocator, zeroed, replacing those held.
    // 0 (nothing held) for a size that is not positive, more than kMaxPixels pixels or a
    // failed allocation.
    int allocMem() override;
    void freeMem() override;
    // Stores the value unchanged; a pixel outside the picture is ignored.
    void setPixel(unsigned x, unsigned y, uint32_t argb) override;
    // Stores each of red, green, blue and alpha as floor(clamp(value x 256, 0, 255)) (NaN
    // gives 0) in the 0xAARRGGBB layout.
    void setPixelFloat(unsigned x, unsigned y, const float* rgba) override;

    int width() const { return m_width; }
    int height() const { return m_height; }
    // Rows from the top, width() pixels each; null before a successful allocMem.
    const uint32_t* pixels() const { return m_pixels; }

    // One float component as setPixelFloat stores it.
    static uint32_t toByte(float value);

private:
    int m_width = 0;
    int m_height = 0;
    uint32_t* m_pixels = nullptr;
};

} // namespace KUtils
