// What the front end makes of a source and the compiled program keeps: private to this folder.
#pragma once

#include "platform/kova/glsl/glsl_core.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class TIntermNode; // glslang's, in the global namespace

namespace KUtils::glsl_detail {

struct Uniform {
    std::string name;
    int typeCode = 0;
    std::uint32_t byteSize = 0; // in the layout of the program's kind
    int arrayLength = 0;
    std::uint32_t flags = 0;
    std::array<std::uint8_t, 16> defaultValue{};
    std::size_t storageOffset = 0; // into ProgramData::storage, 16-byte aligned
};

// 16-byte cells, so that every uniform's storage is 16-byte aligned.
struct alignas(16) StorageCell {
    std::uint8_t bytes[16];
};

struct ProgramData {
    int kind = 0;
    std::string prefix;
    std::string source;
    std::vector<Uniform> uniforms;
    std::vector<std::string> structTypes; // the program's type list: struct names by code
    std::vector<std::string> warnings;
    int resultKind = 0;
    std::vector<StorageCell> storage; // every uniform's value, initialised from its default
    // The interpreter's image in one allocation (empty until lowered), with the names of its
    // globals and functions by index and the offset of its global descriptors.
    std::vector<StorageCell> image;
    std::vector<std::string> globalNames;
    std::vector<std::string> functionNames;
    // Per function, where its code's source line changes: (code offset, line).
    std::vector<std::vector<std::pair<std::uint32_t, int>>> functionLines;
    std::size_t globalDescriptors = 0;
};

// Parses and type-checks a fragment shader with glslang and reflects it into out.
GlslResult compileSource(std::string_view source, const GlslCompileOptions& options,
                         ProgramData& out);

// Lowers the parsed tree into out.image and verifies it: code 3 or 5 for what the lowering
// does not take, with the construct and its line.
GlslResult lowerProgram(TIntermNode* root, ProgramData& out);

} // namespace KUtils::glsl_detail
