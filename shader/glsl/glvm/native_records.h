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

// Built-in state and derivatives: out, the room for count elements, the element wanted (-1 the
// whole variable), the context word.
using StateEntry = void (*)(void* out, int32_t count, int32_t index, uint64_t context);

struct TextureInfoRecord {
    uint64_t sampler;
    int32_t count; // 1 or 2
    float* result; // room for four floats
    uint64_t callRecord;
};
struct TraceRecord {
    int32_t rayType;
    int32_t mode; // 22 the plain mode
    const float* normal;
    const float* direction; // the zero vector: the ray type's own direction
    float ior;
    const float* weight;
    float* result;
    uint64_t callRecord;
};
struct LightEvalRecord {
    const float* position;
    const float* normal;
    int32_t lightIndex;
    void* result;
    uint64_t callRecord;
};
struct IrradianceRecord {
    const float* normal;
    float weight;
    float* result;
    uint64_t callRecord;
};
using RecordEntry = void (*)(void* record);
using ClosureEntry = void (*)(void* block, uint64_t context);
using OcclusionEntry = float (*)(void* block, uint64_t context);
using IntersectEntry = int32_t (*)(const float* direction, void* data, uint64_t context);

constexpr int kEntryTexture = 26;
constexpr int kEntryTextureFixed = 27;
constexpr int kEntryTextureProj = 28;
constexpr int kEntryTextureCube = 30;
constexpr int kEntryTextureAux = 67;

} // namespace glvm_detail
