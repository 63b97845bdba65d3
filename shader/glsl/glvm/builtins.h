// The built-in variable and function tables: which builtin-table entry serves each id, in
// which calling form, and the operand slots a function reads and leaves.
#pragma once

#include <cstdint>

namespace glvm_detail {

// A: entry(value area, 1, -1, ctx); B: the index-stack top as the index; C: a global array
// retained into the slot, its element chosen by the index stack (checked); C1: a global struct
// retained; Direct: a startup field in lane 0.
enum class VariableForm : uint8_t { A, B, C, C1, Direct };

struct VariableRow {
    uint16_t id;
    VariableForm form;
    uint8_t entry;
    // C and C1: the image field holding the global's index; Direct: 0 light count, 1 ray
    // depth, 2 diffuse ray depth, 3 ray flags.
    uint32_t source;
};

struct FunctionRow {
    uint16_t id;
    uint8_t entry;
    int8_t need; // operand slots read
    int8_t net;  // the change of the stack depth
};

// Below version 4, variable ids above 381 are raised by 100.
uint32_t effectiveVariableId(uint16_t version, uint32_t id);
// The row of an id, or null.
const VariableRow* findVariableRow(uint32_t id);
const FunctionRow* findFunctionRow(uint32_t id);

} // namespace glvm_detail
