// The header record an image loader reports.
#pragma once

#include <cstdint>

namespace KUtils {

// What a loader reports about an image. The tile-loader parameters derive from it, so header
// readers of tiled textures fill it in place.
struct IMGINFO {
    int32_t width = 0;
    int32_t height = 0;
    uint32_t bitsPerPixel = 0;
    uint32_t channels = 0;
    int32_t bytesPerPixel = 0;
    // Data and display windows: filled by the OpenEXR readers only.
    int32_t dataWindowX = 0;
    int32_t dataWindowY = 0;
    int32_t dataWindowWidth = 0;
    int32_t dataWindowHeight = 0;
    uint32_t displayWindowX = 0;
    uint32_t displayWindowY = 0;
    uint32_t displayWindowWidth = 0;
    uint32_t displayWindowHeight = 0;
    // 1 in a default record; no loader sets or reads it.
    int32_t reserved = 1;
    // 0 unsigned integer samples, 1 signed integer, 2 floating point (set by the TIFF readers).
    uint32_t sampleFormat = 0;

    // Every field 0, the reserved one included (what LoadImageFile and the BMP loaders start
    // from).
    void setAllZero() {
        *this = IMGINFO{};
        reserved = 0;
    }
};

} // namespace KUtils
