/*
 * Looks up function and struct type records through the image's pointer tables and sizes values by
 * type code.
 */
#include "shader/glsl/glvm/image.h"

#include "shader/glsl/glvm/values.h"

namespace glvm_detail {

const FunctionRecord* imageFunction(const ProgramImage* im, uint32_t i) {
    const auto* table = readField<const unsigned char*>(im, layout::kFunctions);
    // With 2 functions, index 2 already gives null.
    if (!table || i >= imageFunctionCount(im)) {
        return nullptr;
    }
    return readField<const FunctionRecord*>(table, i * sizeof(void*));
}

const TypeRecord* imageType(const ProgramImage* im, uint32_t code) {
    const auto* table = readField<const unsigned char*>(im, layout::kTypes);
    if (!table) {
        return nullptr;
    }
    return readField<const TypeRecord*>(table, code * uint32_t(sizeof(void*)));
}

uint32_t valueSizeIn(const ProgramImage* im, int code) {
    // Negative codes are built-in types, sized without the image; codes from 0 up index the type
    // table.
    if (code < 0) {
        return typeValueSize(code);
    }
    const TypeRecord* t = imageType(im, uint32_t(code));
    return t ? typeByteSize(t) : 0;
}

} // namespace glvm_detail
