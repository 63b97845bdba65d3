// The tool's PNG writer, shared by the commands that draw pictures: one libpng path for 8-bit
// RGB and RGBA rows, and the float forms that clamp and round into it.
#pragma once

#include <cstdint>
#include <string>

namespace KUtils {
class FloatImageBuffer;
}

namespace kovatool {

// Writes height rows of width * channels bytes (1: grey, 3: RGB, 4: RGBA), from the top. Empty
// on success, else why not: the system's reason for a file that cannot be opened or closed,
// libpng's own message else. opened, when given, tells whether the file could be opened.
std::string writePngBytes(const char* path, int width, int height, int channels,
                          const uint8_t* bytes, bool* opened = nullptr);

// width * height float RGBA samples, rows from the top, as 8-bit RGBA: each sample clamped to
// 0..1 and rounded, NaN as 0. Answers as writePngBytes.
std::string writePngFloatRgba(const char* path, int width, int height, const float* rgba,
                              bool* opened = nullptr);

// The image as 8-bit RGBA, by the rule of writePngFloatRgba.
std::string writePng8(const char* path, const KUtils::FloatImageBuffer& image);

} // namespace kovatool
