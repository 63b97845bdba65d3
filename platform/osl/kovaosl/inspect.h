// What the stand-in tells of a group's symbols beyond OSL's own calls: a symbol's OSO type and
// its value as text, and a closure tree as one line.
#pragma once

#include "OSL/oslexec.h"

#include <string>

namespace kovaosl {

// "color", "float[3]", "closure color"; empty for a null symbol.
std::string symbolTypeName(const OSL::ShaderSymbol* sym);
bool symbolIsClosure(const OSL::ShaderSymbol* sym);

// The symbol's value in ctx: numbers separated by blanks ("%.9g"), strings quoted, a closure as
// closureText; "null" when the symbol has no address in ctx.
std::string symbolValueText(const OSL::ShadingSystem& ss, const OSL::ShadingContext& ctx,
                            const OSL::ShaderSymbol* sym);

// add(A, B), mul(R G B, X), NAME#ID(w R G B; p1 ...; key v ...) or null.
std::string closureText(const OSL::ClosureColor* closure);

} // namespace kovaosl
