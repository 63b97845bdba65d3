// The pixel sink an image loader writes into.
#pragma once

#include <cstddef>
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
    // `count` pixels of row y from x0 on, as 0xAARRGGBB words. A sink may take the row at once;
    // by default each pixel goes to setPixel.
    virtual void setRow(unsigned x0, unsigned y, const uint32_t* argb, unsigned count) {
        for (unsigned i = 0; i < count; ++i) {
            setPixel(x0 + i, y, argb[i]);
        }
    }
    // The same with four floats a pixel; by default each pixel goes to setPixelFloat.
    virtual void setRowFloat(unsigned x0, unsigned y, const float* rgba, unsigned count) {
        for (unsigned i = 0; i < count; ++i) {
            setPixelFloat(x0 + i, y, rgba + std::size_t(i) * 4);
        }
    }
    // The sink's own storage of `count` float pixels of row y from x0 on, for a loader that
    // would rather convert in place than hand a row over; writing floats there is what
    // setRowFloat with them does. Null (the default) when the sink keeps no such storage or the
    // run does not lie wholly inside the image; the loader then calls setRowFloat.
    virtual float* rowFloatStorage(unsigned x0, unsigned y, unsigned count) { return nullptr; }
};

} // namespace KUtils
