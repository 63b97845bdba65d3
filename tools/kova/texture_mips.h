// kova texture mips: a generated pattern through an in-memory buffer's level building, every
// level written as a picture.
#pragma once

#include <string>

namespace kovatool {

struct TextureMipsOptions {
    std::string pattern; // "checker", "gradient" or "noise"
    int width = 0;
    int height = 0;
    std::string outPrefix; // level L goes to OUT_PREFIX-L.png (or .exr)
    bool exr = false;
    std::string type;  // a pixel type's class name; empty: the factory's choice
    std::string gamma; // "", "srgb" or a power exponent
};

int textureMips(const TextureMipsOptions& options);

} // namespace kovatool
