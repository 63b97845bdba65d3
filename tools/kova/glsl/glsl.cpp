// kova glsl: the renderer core's GLSL compiler, each command in its own file (glsl_NAME.cpp).
#include "tools/kova/glsl/glsl_compile.h"

#include "tools/kova/command.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>

namespace kovatool::glsl {

namespace {

const kovatool::Group kGroup{
    "glsl", "compile GLSL shaders and reflect them (check, uniforms, export), their interpreter "
            "images (dump, run), and the GLSL interpreter's tables and listings (codes, asm)"};

// Components a type code shows, and whether they are integers.
int componentCount(int code, bool& integer) {
    // Tested as a range, so the integer and boolean vector codes must stay contiguous from ivec2
    // to bvec4.
    integer = code == KUtils::kGlslBool || code == KUtils::kGlslInt ||
              (code >= KUtils::kGlslIvec2 && code <= KUtils::kGlslBvec4);
    if (code == KUtils::kGlslBool || code == KUtils::kGlslInt || code == KUtils::kGlslFloat)
        return 1;
    // Vector codes come in runs of three widths, so the offset from vec2 modulo 3 gives the width:
    // vec4 lies 2 past vec2 and gives 4, ivec2 lies 3 past and gives 2 again.
    if (code >= KUtils::kGlslVec2 && code <= KUtils::kGlslBvec4)
        return 2 + (code - KUtils::kGlslVec2) % 3;
    if (code >= KUtils::kGlslMat2 && code <= KUtils::kGlslMat4)
        return 4; // the floats of the first 16 bytes
    return 0;     // samplers and structs show none
}

} // namespace

Program compileFile(const std::string& file, int kind) {
    KUtils::GlslCore* core = KUtils::queryGlslCore();
    KUtils::GlslCompileOptions options;
    options.backendKind = kind;
    const KUtils::GlslCompileResult result = core->compileFromFile(file.c_str(), options);
    // The core is released on success and failure alike, before the result is looked at; the
    // program is held separately and passes to the returned pointer, which releases it.
    core->release();
    if (!result.success) {
        std::cerr << file << ": " << result.error.what() << "\n";
        return nullptr;
    }
    return Program(result.program);
}

void addKindOption(CLI::App& app, int& kind) {
    app.add_option("--kind", kind,
                   "the back-end kind: 0 interpreter, 1 compiled x86 (default), 2 compiled PTX")
        ->check(CLI::Range(0, 2))
        ->type_name("K");
}

// Reads at most four lanes of 4 bytes, so value must hold 16 bytes at most. It is not touched for
// samplers and structs, whose list stays empty.
std::vector<std::string> defaultComponents(int typeCode, int arrayLength,
                                           const std::uint8_t* value) {
    bool integer = false;
    int count = componentCount(typeCode, integer);
    const bool matrix = typeCode >= KUtils::kGlslMat2 && typeCode <= KUtils::kGlslMat4;
    // A float[3] shows 3 values, while a vec3[2] would have 6 and is cut to 4. Matrices are left
    // out because their count is already 4.
    if (arrayLength > 0 && !matrix)
        count = std::min(4, count * arrayLength); // the elements of the first 16 bytes
    std::vector<std::string> out;
    for (int k = 0; k < count; ++k) {
        char text[32];
        if (integer) {
            std::int32_t v;
            // Copied rather than cast, because a byte pointer promises no alignment for a 4-byte
            // read.
            std::memcpy(&v, value + 4 * k, 4);
            std::snprintf(text, sizeof text, "%d", v);
        } else {
            float v;
            std::memcpy(&v, value + 4 * k, 4);
            std::snprintf(text, sizeof text, "%.9g", static_cast<double>(v));
        }
        out.emplace_back(text);
    }
    return out;
}

} // namespace kovatool::glsl
