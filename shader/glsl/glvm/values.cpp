/*
 * Answers size and element questions about built-in type codes from one constant table, so the
 * three queries cannot disagree about which codes exist.
 */
#include "shader/glsl/glvm/values.h"

namespace glvm_detail {

namespace {

struct TypeSizes {
    uint32_t value, element;
    int elementCode;
};

// Indexed by code + 100, for -100..-78.
constexpr TypeSizes kSizes[] = {
    {4, 4, kTypeBool},   {4, 4, kTypeInt},    {4, 4, kTypeFloat},  {8, 4, kTypeFloat},
    {12, 4, kTypeFloat}, {16, 4, kTypeFloat}, {8, 4, kTypeInt},    {12, 4, kTypeInt},
    {16, 4, kTypeInt},   {8, 4, kTypeBool},   {12, 4, kTypeBool},  {16, 4, kTypeBool},
    {16, 8, kTypeVec2},  {36, 12, kTypeVec3}, {64, 16, kTypeVec4}, {8, 8, 0},
    {8, 8, 0},           {8, 8, 0},           {8, 8, 0},           {8, 8, 0},
    {8, 8, 0},           {8, 8, 0},           {8, 8, 0},
};
// The range -100..-78 has 23 codes; a row added or lost would shift the lookup for the codes after
// it.
static_assert(sizeof(kSizes) / sizeof(kSizes[0]) == 23);

// Struct codes (0 and above) and codes below -100 get null, which the callers turn into 0. For
// vec2, -97 - -100 gives row 3: 8 bytes in elements of 4.
const TypeSizes* sizesOf(int code) {
    if (code < kTypeBool || code > kTypeLastSampler) {
        return nullptr;
    }
    return &kSizes[code - kTypeBool];
}

} // namespace

uint32_t typeValueSize(int code) {
    const TypeSizes* s = sizesOf(code);
    return s ? s->value : 0;
}

uint32_t typeElementSize(int code) {
    const TypeSizes* s = sizesOf(code);
    return s ? s->element : 0;
}

int typeElementCode(int code) {
    const TypeSizes* s = sizesOf(code);
    return s ? s->elementCode : 0;
}

} // namespace glvm_detail
