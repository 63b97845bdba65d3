// The interpreter's values: type codes with their sizes, and the 72-byte slot that holds one
// value inline (16 lanes of 4 bytes) or a view of a shared buffer.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace glvm_detail {

// Type codes: -100 bool, -99 int, -98 float, -97..-95 vec2..vec4, -94..-92 ivec2..ivec4,
// -91..-89 bvec2..bvec4, -88..-86 mat2..mat4, -85..-78 the samplers; 0 and above a struct, an
// index into the image's type table.
enum TypeCode : int16_t {
    kTypeBool = -100,
    kTypeInt = -99,
    kTypeFloat = -98,
    kTypeVec2 = -97,
    kTypeVec3 = -96,
    kTypeVec4 = -95,
    kTypeIvec2 = -94,
    kTypeIvec3 = -93,
    kTypeIvec4 = -92,
    kTypeBvec2 = -91,
    kTypeBvec3 = -90,
    kTypeBvec4 = -89,
    kTypeMat2 = -88,
    kTypeMat3 = -87,
    kTypeMat4 = -86,
    kTypeFirstSampler = -85,
    kTypeLastSampler = -78,
};

// Bytes of a value of a built-in type code; 0 for a struct code or any other negative code.
uint32_t typeValueSize(int code);
// Bytes of one element (a component, a matrix column); 0 where valueSize is 0.
uint32_t typeElementSize(int code);
// The type of one element: vec to float, ivec to int, bvec to bool, matN to vecN; the code
// itself for a scalar; 0 for what has no element type (structs, samplers, other codes).
int typeElementCode(int code);
inline bool isStructCode(int code) {
    return code >= 0;
}

constexpr int kSlotLanes = 16;
constexpr int kSlotCapacity = 2000;

// One operand or variable cell. Extension natives receive slot pointers, so the layout is part
// of their interface: the buffer pointer at byte 0, the value area at byte 8, 72 bytes a slot.
// With a buffer pointer set, the slot holds a view: the pointer addresses the view's first
// byte, lane 0 holds its length and lane 1 its offset in the buffer's data.
struct Slot {
    unsigned char* buffer;
    uint32_t lanes[kSlotLanes];
};
static_assert(sizeof(Slot) == 72);
static_assert(offsetof(Slot, buffer) == 0);
static_assert(offsetof(Slot, lanes) == 8);

inline float laneFloat(const Slot& s, int i) {
    return std::bit_cast<float>(s.lanes[i]);
}
inline void setLaneFloat(Slot& s, int i, float v) {
    s.lanes[i] = std::bit_cast<uint32_t>(v);
}
inline int32_t laneInt(const Slot& s, int i) {
    return std::bit_cast<int32_t>(s.lanes[i]);
}
inline void setLaneInt(Slot& s, int i, int32_t v) {
    s.lanes[i] = std::bit_cast<uint32_t>(v);
}
inline unsigned char* valueArea(Slot& s) {
    return reinterpret_cast<unsigned char*>(s.lanes);
}
inline const unsigned char* valueArea(const Slot& s) {
    return reinterpret_cast<const unsigned char*>(s.lanes);
}

} // namespace glvm_detail
