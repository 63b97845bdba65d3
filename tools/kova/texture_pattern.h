// The generated textures of the texture subcommands: a pattern written into an in-memory
// buffer the way the car-paint flake map fills its buffer (factory, setSize, texels in bands
// of rows on the pool, buildMipmaps).
#pragma once

#include "core/gamma_converter.h"
#include "core/thread_manager.h"
#include "texture/buffers/bmp_float_buf.h"

#include <memory>
#include <string>

namespace kovatool {

struct PatternSpec {
    std::string pattern; // "checker" (squares of 8 texels), "gradient" or "noise"
    int width = 0;
    int height = 0;
    std::string type;  // a pixel type's class name; empty: the factory's choice
    std::string gamma; // "", "srgb" or a power exponent
};

struct PatternBuffer {
    // Declared first, destroyed last: the buffer uses both.
    std::unique_ptr<KUtils::ThreadManager, void (*)(KUtils::ThreadManager*)> manager{
        nullptr, KUtils::deleteThreadManager};
    std::unique_ptr<KUtils::GammaConverter> gamma;
    std::unique_ptr<KUtils::MipMapBmpFloatBuf> buffer;
};

// Builds the buffer with its level layout (no level built); answers 0. A wrong pattern, type
// or transfer is a usage error (kovatool::usageError).
int makePatternBuffer(const PatternSpec& spec, PatternBuffer& out);

// "WxH" with both sides 1 to 32768.
bool parseSize(const char* text, int* width, int* height);

} // namespace kovatool
