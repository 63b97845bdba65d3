// kova texture mips: a texture through an in-memory buffer's level building, every level
// written as a picture.
#pragma once

#include "tools/kova/texture/texture_source.h"

#include <string>

namespace kovatool {

struct TextureMipsOptions {
    SourceSpec source;
    OutputFile outPrefix; // level L goes to OUT_PREFIX-L.png (or .exr)
    bool exr = false;
};

int textureMips(const TextureMipsOptions& options);

} // namespace kovatool
