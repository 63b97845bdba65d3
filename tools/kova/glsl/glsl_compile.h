// What the glsl commands share: one compile of a file for a back-end kind, its errors printed
// as "FILE: MESSAGE", and the default value of a uniform as text.
#pragma once

#include "platform/kova/glsl/glsl_core.h"

#include <CLI/CLI.hpp>

#include <memory>
#include <string>
#include <vector>

namespace kovatool::glsl {

struct ProgramRelease {
    void operator()(KUtils::GlslProgram* p) const { p->release(); }
};
using Program = std::unique_ptr<KUtils::GlslProgram, ProgramRelease>;

// Compiles FILE for the kind; on failure prints "FILE: MESSAGE" on stderr and answers null.
Program compileFile(const std::string& file, int kind);

// Adds --kind K (0 interpreter, 1 compiled x86, 2 compiled PTX; default 1).
void addKindOption(CLI::App& app, int& kind);

// The default's components as the type shows them: floats "%.9g", ints and bools as integers.
std::vector<std::string> defaultComponents(int typeCode, int arrayLength,
                                           const std::uint8_t* value);

} // namespace kovatool::glsl
