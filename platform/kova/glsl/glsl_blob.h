// The serialised form of a compiled program (a .pfrag file): its source and the options it was
// compiled with, never code. Layout (little-endian): magic "KVGLSL01"; u32 format version 1;
// u32 flags (bit 0: compressed); i32 back-end kind; u32 prefix length and the prefix bytes;
// u64 source length; u32 CRC-32 of the source; then the source, or when compressed a u64 stored
// length and the zlib stream of that many bytes. Nothing may follow.
#pragma once

#include "platform/kova/glsl/glsl_core.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace KUtils {

constexpr std::string_view kGlslBlobMagic = "KVGLSL01";
constexpr std::uint32_t kGlslBlobVersion = 1;
constexpr std::uint32_t kGlslBlobCompressed = 0x1;
// A prefix longer than this is not a native-name prefix.
constexpr std::uint32_t kGlslBlobMaxPrefix = 4096;

struct GlslBlobContents {
    int kind = 0;
    std::string prefix;
    std::string source;
};

// Whether a file's bytes are meant as a precompiled program: they start with the magic's first
// six bytes, or are a part of them.
bool looksLikeGlslBlob(std::string_view bytes);

// The serialised bytes of a source; fails (code 5) for a source above the limit.
GlslResult writeGlslBlob(const GlslBlobContents& contents, bool compress,
                         std::vector<std::uint8_t>& out);

// Checks every field and length and answers the contents; code 4 naming the field otherwise.
GlslResult readGlslBlob(std::string_view bytes, GlslBlobContents& out);

} // namespace KUtils
