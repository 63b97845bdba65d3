// The compiler of shader bodies: the tokens the declaration parser collected (the declarations
// before the shader, the formals' initializers and the body) become OSO symbols and code.
#pragma once

#include "platform/osl/oso.h"
#include "platform/osl/preprocessor.h"

#include <string>
#include <vector>

namespace kovaosl {

struct BodyFormal {
    bool output = false;
    OsoType type;
    std::string name;
    bool initExpr = false;     // the default did not fold: its code is compiled
    std::vector<PpToken> init; // the default's tokens
};

struct BodySource {
    std::vector<PpToken> preamble; // everything before the shader: structs and functions
    std::vector<BodyFormal> formals;
    std::vector<PpToken> body; // from '{' to its '}'
};

struct BodyOutput {
    std::string symbols; // the symbol lines after the parameters
    std::string code;    // the code sections, without the final "end"
};

constexpr int kMaxExpressionNesting = 256;
constexpr size_t kMaxInstructions = 1000000;
constexpr size_t kMaxSymbols = 100000;
constexpr int kMaxInlineDepth = 64;

// Throws CompileFault after the diagnostic went to diag.
BodyOutput compileBody(const BodySource& source, Diagnostics& diag);

} // namespace kovaosl
