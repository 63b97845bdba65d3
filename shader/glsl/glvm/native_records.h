// The records the interpreter fills for builtin-table entries, in the layout the natives read.
#pragma once

#include <cstdint>

namespace glvm_detail {

// Texture lookups (entries 26, 27, 28, 30 and 67). The native writes four floats (r, g, b, a)
// through result.
struct TextureCallRecord {
    float* result;            // the sampler slot's lanes
    uint64_t sampler;         // the host texture map handle, 0 for none
    const float* coordinates; // null for the fixed lookup
    int32_t coordinateCount;
    int32_t dimensionScale;
    float extra;         // lane 0 of the three-operand form's extra operand, else 0.0
    int32_t extraFlag;   // 1 in the three-operand form, else 0
    uint64_t callRecord; // the machine's context word
};
using TextureEntry = void (*)(TextureCallRecord* record);

constexpr int kEntryTexture = 26;
constexpr int kEntryTextureFixed = 27;
constexpr int kEntryTextureProj = 28;
constexpr int kEntryTextureCube = 30;
constexpr int kEntryTextureAux = 67;

} // namespace glvm_detail
