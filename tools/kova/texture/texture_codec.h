// kova texture codec: one colour through a pixel type's codecs and texel converter.
#pragma once

#include <cstdint>
#include <string>

namespace kovatool {

struct TextureCodecOptions {
    std::string type;    // a pixel type's class name
    bool packed = false; // write packedValue instead of colour
    uint32_t packedValue = 0;
    float colour[4] = {0, 0, 0, 0};
    std::string gamma; // "", "srgb" or a power exponent
};

// Prints the stored bytes, the colour range and the three decodes; answers the exit code.
int textureCodec(const TextureCodecOptions& options);

} // namespace kovatool
