// The pixel sink an image loader writes into.
#pragma once

#include <cstdint>

namespace KUtils {

// The sink a loader writes an image into. Loaders call setSize, then allocMem, then the pixel
// operations; coordinates count from the top-left pixel and the loader does every flip.
struct ImgBuffer {
    virtual ~ImgBuffer() = default;
    // Records the size; allocates nothing.
    virtual void setSize(int width, int height) = 0;
    // Storage for width x height pixels, releasing what was held; nonzero on success.
    virtual int allocMem() = 0;
    virtual void freeMem() = 0;
    // One pixel as 0xAARRGGBB.
    virtual void setPixel(unsigned x, unsigned y, uint32_t argb) = 0;
    // One pixel as four floats red, green, blue, alpha.
    virtual void setPixelFloat(unsigned x, unsigned y, const float* rgba) = 0;
};

} // namespace KUtils
