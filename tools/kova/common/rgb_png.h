// An 8-bit RGB PNG of a pixel buffer, rows from the top; for the pictures the tool draws.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kovatool {

// rgb holds width * height * 3 bytes. Empty on success, else what failed.
std::string writeRgbPng(const std::string& path, int width, int height,
                        const std::vector<uint8_t>& rgb);

} // namespace kovatool
