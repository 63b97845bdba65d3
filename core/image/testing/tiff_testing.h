// TIFF files written through libtiff for the TIFF reader tests.
#pragma once

#include <tiffio.h>

#include <cstdint>
#include <string>
#include <vector>

namespace KUtils::imageTesting {

// One directory. Tags left at 0 (or empty) are not written.
struct TiffDirectory {
    uint32_t width = 1;
    uint32_t height = 1;
    uint16_t bitsPerSample = 8;
    uint16_t samplesPerPixel = 3;
    bool writeSamplesPerPixel = true;
    uint16_t photometric = PHOTOMETRIC_RGB;
    bool writePhotometric = true;
    uint16_t sampleFormat = 0;
    uint16_t planar = PLANARCONFIG_CONTIG;
    uint16_t orientation = 0;
    uint16_t compression = COMPRESSION_NONE;
    uint32_t rowsPerStrip = 0; // 0: one strip
    uint32_t tileWidth = 0;    // tiled when both are set
    uint32_t tileHeight = 0;
    std::vector<uint16_t> extraSamples;
    std::vector<uint16_t> colourMap; // red, green, blue: 2^bits entries each
    std::string description;
    std::string textureFormat;  // tag 33302
    bool logFloatInput = false; // LogL/LogLuv: `samples` are 32-bit floats (X, Y, Z or Y)
    // Samples as the decoder sees them: rows from the top, each row packed to a whole byte;
    // for separate planes one plane after the other. Tiled directories are cut into tiles
    // here (byte-sized samples only), padded with zeros.
    std::vector<uint8_t> samples;
};

// Writes the directories to path ("w", or "wb" for a big-endian file); throws on failure.
void writeTiff(const std::string& path, const std::vector<TiffDirectory>& directories,
               const char* mode = "w");

// Bytes of native 16-bit, 32-bit float or 64-bit values.
std::vector<uint8_t> bytesOf16(const std::vector<uint16_t>& values);
std::vector<uint8_t> bytesOfFloat(const std::vector<float>& values);
std::vector<uint8_t> bytesOfDouble(const std::vector<double>& values);

} // namespace KUtils::imageTesting
