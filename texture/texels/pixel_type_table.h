// The pixel types by name, for code that picks one at run time (tools, tests): each row holds
// the type's names, its texel size and its codecs over untyped texel memory.
#pragma once

#include <cstddef>
#include <cstdint>

namespace KUtils {

struct PixelTypeInfo {
    const char* className; // "RGBE32Bmp" for RGBE32Bmp<0>, "RGBE32BmpMaya" for RGBE32Bmp<1>
    const char* typeName;  // the buffers' text: "RBG32Bmp" for RGB32Bmp
    size_t size;           // bytes of one texel
    float* (*getColor)(float* out, const void* texel);
    void (*setColor)(void* texel, const float* rgba);
    // Stores a packed 0xAARRGGBB word; rgbaOut receives its unpacked colour.
    void (*setColorPacked)(void* texel, uint32_t argb, float* rgbaOut);
};

// The twenty rows, in the order of AllPixelTypes.
const PixelTypeInfo* pixelTypes(int* count);
// The row of a class name, or null.
const PixelTypeInfo* findPixelType(const char* className);

} // namespace KUtils
