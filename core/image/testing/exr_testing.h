// OpenEXR fixtures of the loader tests, written through the OpenEXR library.
#pragma once

#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfPixelType.h>
#include <OpenEXR/ImfTileDescription.h>

#include <functional>
#include <string>
#include <vector>

namespace KUtils::imageTesting {

struct ExrChannel {
    std::string name;
    Imf::PixelType type = Imf::FLOAT;
};

struct ExrSpec {
    std::vector<ExrChannel> channels;
    int width = 4;
    int height = 3;
    // Data window origin; the display window is (0, 0) .. displayMax.
    int x0 = 0;
    int y0 = 0;
    int displayMaxX = -1; // -1: the data window's corner
    int displayMaxY = -1;
    bool tiled = false;
    int tileWidth = 16;
    int tileHeight = 16;
    Imf::LevelMode levelMode = Imf::ONE_LEVEL;
    Imf::LevelRoundingMode rounding = Imf::ROUND_DOWN;
    std::function<void(Imf::Header&)> attributes;
};

// Sample of the channel with the given index in spec.channels at (x, y) of a level, counted
// from the data window's corner, as written (before any HALF rounding).
float exrSample(int channel, int x, int y, int level = 0);
// The same, as the file stores it for a channel of that type.
float exrStored(Imf::PixelType type, int channel, int x, int y, int level = 0);

// Writes a scan-line file, or a tiled file with every level, of exrSample values.
void writeExr(const std::string& path, const ExrSpec& spec);

} // namespace KUtils::imageTesting
