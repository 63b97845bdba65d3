// The program image as the interpreter reads it: a header, function records, variable
// descriptors and struct type records, all bytes at fixed offsets, read through the accessors
// below with memcpy (an image is not assumed aligned, and is never written here).
#pragma once

#include <cstdint>
#include <cstring>

namespace glvm_detail {

struct ProgramImage {
    unsigned char bytes[0x88];
};
struct FunctionRecord {
    unsigned char bytes[0x28];
};
struct VariableDesc {
    unsigned char bytes[112];
};
struct TypeRecord {
    unsigned char bytes[0x18];
};
static_assert(sizeof(VariableDesc) == 112);

// The offsets, for the accessors and for the listing assembler, which writes images.
namespace layout {
// Header.
constexpr uint32_t kVersion = 0x00;       // u16
constexpr uint32_t kEntry = 0x02;         // i16
constexpr uint32_t kFunctionCount = 0x04; // u16
constexpr uint32_t kFunctions = 0x08;     // pointer to function record pointers
constexpr uint32_t kTypes = 0x18;         // pointer to type record pointers
constexpr uint32_t kCodeBase = 0x28;      // pointer
constexpr uint32_t kGlobalCount = 0x30;   // u16
constexpr uint32_t kGlobals = 0x38;       // pointer to 112-byte descriptors
// i32 global indices (-1 none) of 0x48..0x74 and 0x84; i32 counts at 0x7C and 0x80.
constexpr uint32_t kDepthRange = 0x48; // built-in 497
constexpr uint32_t kClipPlane = 0x4C;  // built-in array 536
constexpr uint32_t kTexMatrix0 = 0x50; // built-in arrays 532..535 at 0x50..0x5C
constexpr uint32_t kTexCoord = 0x60;   // built-in array 550
constexpr uint32_t kFragColor = 0x64;
constexpr uint32_t kFragDepth = 0x68;
constexpr uint32_t kFrameData = 0x6C; // built-in 306
constexpr uint32_t kTexDu = 0x70;     // built-in 309
constexpr uint32_t kTexDv = 0x74;     // built-in 310
constexpr uint32_t kWrittenOutputCount = 0x7C;
constexpr uint32_t kResetCapacity = 0x80;
constexpr uint32_t kVertexData = 0x84; // built-in 381
constexpr uint32_t kHeaderSize = 0x88;
// Function record.
constexpr uint32_t kFnParamCount = 0x02;  // u16
constexpr uint32_t kFnLocalCount = 0x04;  // u16, parameters included
constexpr uint32_t kFnLocals = 0x08;      // pointer to 112-byte descriptors
constexpr uint32_t kFnCodeOffset = 0x18;  // u32
constexpr uint32_t kFnCodeSize = 0x1C;    // u32, 0: no bytecode
constexpr uint32_t kFnNativeIndex = 0x24; // u16, 0xFFFF: a bytecode function
constexpr uint32_t kFnResultType = 0x26;  // i16, -1: nothing
constexpr uint32_t kFunctionRecordSize = 0x28;
// Variable descriptor.
constexpr uint32_t kVarType = 0x00;         // i16
constexpr uint32_t kVarFlags = 0x04;        // u32
constexpr uint32_t kVarArrayLength = 0x08;  // u32, 0: not an array
constexpr uint32_t kVarByteSize = 0x0C;     // u32
constexpr uint32_t kVarOffset = 0x10;       // u32, a struct member's offset
constexpr uint32_t kVarInitial = 0x20;      // pointer, or null
constexpr uint32_t kVarOutputIndex = 0x28;  // i16, -1: none
constexpr uint32_t kVarUniformValue = 0x2C; // 68 bytes
constexpr uint32_t kUniformValueSize = 68;
constexpr uint32_t kVariableDescSize = 112;
// Type record.
constexpr uint32_t kTypeByteSize = 0x08;    // u32
constexpr uint32_t kTypeMemberCount = 0x0C; // u32
constexpr uint32_t kTypeMembers = 0x10;     // pointer to 112-byte descriptors
constexpr uint32_t kTypeRecordSize = 0x18;
} // namespace layout

constexpr uint16_t kBytecodeFunction = 0xFFFF;
constexpr uint16_t kCurrentBytecodeVersion = 4;

template <class T>
T readField(const void* base, uint32_t offset) {
    T v;
    std::memcpy(&v, static_cast<const unsigned char*>(base) + offset, sizeof v);
    return v;
}

// Header.
inline uint16_t imageVersion(const ProgramImage* im) {
    return readField<uint16_t>(im, layout::kVersion);
}
inline int16_t imageEntry(const ProgramImage* im) {
    return readField<int16_t>(im, layout::kEntry);
}
inline uint16_t imageFunctionCount(const ProgramImage* im) {
    return readField<uint16_t>(im, layout::kFunctionCount);
}
// Function i's record; null for an index at or past the count or a null table.
const FunctionRecord* imageFunction(const ProgramImage* im, uint32_t i);
// Struct type code's record; null without a type table (the image holds no type count).
const TypeRecord* imageType(const ProgramImage* im, uint32_t code);
inline bool imageHasTypeTable(const ProgramImage* im) {
    return readField<const void*>(im, layout::kTypes) != nullptr;
}
inline const unsigned char* imageCodeBase(const ProgramImage* im) {
    return readField<const unsigned char*>(im, layout::kCodeBase);
}
inline uint16_t imageGlobalCount(const ProgramImage* im) {
    return readField<uint16_t>(im, layout::kGlobalCount);
}
inline const VariableDesc* imageGlobals(const ProgramImage* im) {
    return readField<const VariableDesc*>(im, layout::kGlobals);
}
// One of the i32 fields 0x48..0x84: a global index (-1 none), or a count at 0x7C and 0x80.
inline int32_t imageField(const ProgramImage* im, uint32_t offset) {
    return readField<int32_t>(im, offset);
}

// Function record.
inline uint16_t functionParamCount(const FunctionRecord* f) {
    return readField<uint16_t>(f, layout::kFnParamCount);
}
inline uint16_t functionLocalCount(const FunctionRecord* f) {
    return readField<uint16_t>(f, layout::kFnLocalCount);
}
inline const VariableDesc* functionLocals(const FunctionRecord* f) {
    return readField<const VariableDesc*>(f, layout::kFnLocals);
}
inline uint32_t functionCodeOffset(const FunctionRecord* f) {
    return readField<uint32_t>(f, layout::kFnCodeOffset);
}
inline uint32_t functionCodeSize(const FunctionRecord* f) {
    return readField<uint32_t>(f, layout::kFnCodeSize);
}
inline uint16_t functionNativeIndex(const FunctionRecord* f) {
    return readField<uint16_t>(f, layout::kFnNativeIndex);
}
inline int16_t functionResultType(const FunctionRecord* f) {
    return readField<int16_t>(f, layout::kFnResultType);
}

// Variable descriptor.
inline int16_t variableType(const VariableDesc* v) {
    return readField<int16_t>(v, layout::kVarType);
}
inline uint32_t variableFlags(const VariableDesc* v) {
    return readField<uint32_t>(v, layout::kVarFlags);
}
inline uint32_t variableArrayLength(const VariableDesc* v) {
    return readField<uint32_t>(v, layout::kVarArrayLength);
}
inline uint32_t variableByteSize(const VariableDesc* v) {
    return readField<uint32_t>(v, layout::kVarByteSize);
}
inline uint32_t variableOffset(const VariableDesc* v) {
    return readField<uint32_t>(v, layout::kVarOffset);
}
inline const unsigned char* variableInitial(const VariableDesc* v) {
    return readField<const unsigned char*>(v, layout::kVarInitial);
}
inline int16_t variableOutputIndex(const VariableDesc* v) {
    return readField<int16_t>(v, layout::kVarOutputIndex);
}
inline const unsigned char* variableUniformValue(const VariableDesc* v) {
    return v->bytes + layout::kVarUniformValue;
}
// Flags: a uniform is bit 3 with bits 0-1 not both clear; bit 3 alone (bit 6 clear) puts a
// global on the reset list; bit 7 delivers an output even when the fragment is discarded.
inline bool isUniformFlags(uint32_t flags) {
    return (flags & 8u) && (flags & 3u);
}
inline bool isResetFlags(uint32_t flags) {
    return (flags & 8u) && !(flags & 3u) && !(flags & 0x40u);
}
inline bool isDiscardOutputFlags(uint32_t flags) {
    return flags & 0x80u;
}
// Arrays and structs live in shared buffers.
inline bool variableInBuffer(const VariableDesc* v) {
    return variableType(v) >= 0 || variableArrayLength(v) > 0;
}

// Type record.
inline uint32_t typeByteSize(const TypeRecord* t) {
    return readField<uint32_t>(t, layout::kTypeByteSize);
}
inline uint32_t typeMemberCount(const TypeRecord* t) {
    return readField<uint32_t>(t, layout::kTypeMemberCount);
}
inline const VariableDesc* typeMembers(const TypeRecord* t) {
    return readField<const VariableDesc*>(t, layout::kTypeMembers);
}

// Bytes of a value of type code `code`: built-in sizes, a struct's record size (0 when the
// image has no record for it).
uint32_t valueSizeIn(const ProgramImage* im, int code);

} // namespace glvm_detail
