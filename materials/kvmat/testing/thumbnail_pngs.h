// PNG thumbnails for the browse tests, written with libpng itself so that the code under test
// decodes pictures it did not make.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kvmatTesting {

// An RGBA picture, rows from the top, each sample 8 or 16 bits.
struct RgbaPicture {
    int width = 0, height = 0;
    int bitDepth = 8;
    std::vector<uint16_t> samples; // width * height * 4
};
// A picture whose samples vary over x, y and the channel, so a swap or a shift shows.
RgbaPicture patternPicture(int width, int height, int bitDepth);
// Writes it as a PNG file; false when the file cannot be written.
bool writePng(const std::string& path, const RgbaPicture& picture);
// Its pixels as the window layer keeps them (red in the low byte), a 16-bit sample s as
// floor(min(s / 65535 * 256, 255)).
std::vector<uint32_t> expectedPixels(const RgbaPicture& picture);

} // namespace kvmatTesting
