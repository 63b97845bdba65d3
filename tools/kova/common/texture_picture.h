// Pictures the texture subcommands write: float RGBA texels as an 8-bit RGBA PNG (each value
// clamped to [0, 1], times 255, rounded) or as an OpenEXR file of float R, G, B, A channels.
#pragma once

#include <string>
#include <vector>

namespace kovatool {

struct RgbaPicture {
    int width = 0;
    int height = 0;
    std::vector<float> rgba; // width * height * 4, rows from the top

    float* texel(int x, int y) { return rgba.data() + 4 * (size_t(y) * size_t(width) + size_t(x)); }
};

// Both answer false with a message in error when the file cannot be written.
bool writePicturePng(const std::string& path, const RgbaPicture& picture, std::string& error);
bool writePictureExr(const std::string& path, const RgbaPicture& picture, std::string& error);

} // namespace kovatool
