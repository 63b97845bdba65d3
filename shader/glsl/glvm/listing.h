// The listing assembler: a program image built in one allocation from a text listing of our
// own (README.md beside this file writes the format down). The interpreter's tests and the
// `kova glsl asm` command make their images with it.
#pragma once

#include "shader/glsl/glvm/image.h"

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace glvm_detail {

class AssembledImage {
public:
    AssembledImage(std::unique_ptr<unsigned char[]> bytes, size_t size)
        : bytes_(std::move(bytes)), size_(size) {}

    const ProgramImage* image() const {
        return reinterpret_cast<const ProgramImage*>(bytes_.get());
    }
    const unsigned char* bytes() const { return bytes_.get(); }
    size_t size() const { return size_; }

    // The names of the listing, by index (the image itself holds none).
    std::vector<std::string> globalNames;
    std::vector<std::string> functionNames;
    std::vector<std::string> typeNames;

private:
    std::unique_ptr<unsigned char[]> bytes_;
    size_t size_;
};

struct ListingResult {
    std::unique_ptr<AssembledImage> image; // null on an error
    std::string error;                     // "line N: what is wrong"
};

ListingResult assembleListing(std::string_view text);

// The image's special fields a listing names ("fragcolor" and the rest) with their offsets.
struct ListingSpecial {
    const char* name;
    uint32_t offset;
};
std::span<const ListingSpecial> listingSpecials();

// The type code of a GLSL type name (bool, int, float, vec2 ... mat4, the eight samplers), or
// 0 when it names none; typeName answers the name of a built-in code, or null.
int builtinTypeCode(std::string_view name);
const char* builtinTypeName(int code);

} // namespace glvm_detail
