// What the render commands share: the --size reader, the output kind by extension and the
// writers of grey PNG and PFM pictures.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kovatool {

// "WxH" with each side in 1..16384.
bool parseSize(const std::string& text, int& width, int& height);

enum class OutputKind { kUnknown, kPng, kExr, kPfm };
// By the path's extension (case-insensitive).
OutputKind outputKind(const std::string& path);

// width * height bytes, rows from the top. Empty on success, else why not.
std::string writeGreyPng(const std::string& path, int width, int height,
                         const std::vector<uint8_t>& grey);
// A one-channel PFM ("Pf"): little-endian floats, bottom row first. values rows from the top.
std::string writePfmGrey(const std::string& path, int width, int height,
                         const std::vector<float>& values);

} // namespace kovatool
