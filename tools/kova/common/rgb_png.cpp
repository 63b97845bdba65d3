/*
 * Checks that the buffer covers the picture, then hands it to writePngBytes and puts the path
 * before a failure.
 */
#include "tools/kova/common/rgb_png.h"

#include "tools/kova/common/png_writer.h"

namespace kovatool {

std::string writeRgbPng(const std::string& path, int width, int height,
                        const std::vector<uint8_t>& rgb) {
    // The casts avoid int overflow: 30000 by 30000 by 3 is 2,700,000,000.
    if (width <= 0 || height <= 0 || rgb.size() < size_t(width) * size_t(height) * 3) {
        return "no pixels to write";
    }
    bool opened = false;
    const std::string failure = writePngBytes(path.c_str(), width, height, 3, rgb.data(), &opened);
    if (failure.empty()) {
        return failure;
    }
    return path + ": " + (opened ? "cannot write the PNG file" : failure);
}

} // namespace kovatool
