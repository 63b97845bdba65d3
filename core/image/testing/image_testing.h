// Helpers of the image loader tests: a recording sink, temporary files, and PNG and JPEG files
// written through libpng and libjpeg.
#pragma once

#include "core/image/img_buffer.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace KUtils::imageTesting {

// Keeps every pixel it is given, as 8-bit ARGB words and as floats, and counts the calls.
class RecordingSink : public ImgBuffer {
public:
    void setSize(int width, int height) override;
    int allocMem() override;
    void freeMem() override { ++freeCalls; }
    void setPixel(unsigned x, unsigned y, uint32_t argb) override;
    void setPixelFloat(unsigned x, unsigned y, const float* rgba) override;

    uint32_t at(unsigned x, unsigned y) const { return argb[size_t(y) * unsigned(width) + x]; }
    std::array<float, 4> floatAt(unsigned x, unsigned y) const {
        return floats[size_t(y) * unsigned(width) + x];
    }
    // Every pixel was written exactly once.
    bool allWrittenOnce() const;

    int width = 0;
    int height = 0;
    bool refuseAlloc = false;
    // allocMem refuses images above this many pixels, as a real sink runs out of memory.
    uint64_t maxPixels = uint64_t(1) << 26;
    // Accepts any size without storing pixels (for sizes a test cannot hold).
    bool countOnly = false;
    int setSizeCalls = 0;
    int allocCalls = 0;
    int freeCalls = 0;
    int pixelCalls = 0;
    int floatCalls = 0;
    int outsideWrites = 0; // pixels given outside the size
    std::vector<uint32_t> argb;
    std::vector<std::array<float, 4>> floats;
    std::vector<int> writes;
};

// A fresh folder, removed with its files at the end of the scope.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string path(const std::string& name) const { return m_path + "/" + name; }
    // Writes the bytes to name and answers the full path.
    std::string write(const std::string& name, const std::vector<uint8_t>& bytes) const;

private:
    std::string m_path;
};

std::vector<uint8_t> readBytes(const std::string& path);
// A committed fixture of core/image/testdata.
std::string fixturePath(const std::string& name);

// Open file descriptors of the process (to see that loaders close their files).
int openDescriptorCount();

struct PngSpec {
    int width = 1;
    int height = 1;
    int colourType = 2; // PNG_COLOR_TYPE_*
    int bitDepth = 8;
    bool interlaced = false;
    std::vector<uint8_t> samples; // rows from the top, packed as the format stores them
    std::vector<std::array<uint8_t, 3>> palette;
    std::vector<uint8_t> transparency; // tRNS entries of a palette image
};
std::vector<uint8_t> encodePng(const PngSpec& spec);

// components 1 (grey), 3 (RGB, stored as YCbCr) or 4 (CMYK, stored as is).
std::vector<uint8_t> encodeJpeg(int width, int height, int components,
                                const std::vector<uint8_t>& samples, int quality = 95);

} // namespace KUtils::imageTesting
