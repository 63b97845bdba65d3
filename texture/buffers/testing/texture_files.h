// Test fixtures written through the outside libraries themselves (libtiff, libpng), never
// through this system's code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace KUtils::texture_testing {

// A tiled, mip-mapped 8-bit RGBA TIFF: one directory a level from width x height down to
// 1 x 1 (sizes (x + 1) / 2), tiles of tile x tile texels, the texture-format tag 33302 set.
// Texel (x, y) of level l is tiledTiffTexel(x, y, l). Answers false when libtiff fails.
bool writeTiledTiff(const std::string& path, int width, int height, int tile);
uint32_t tiledTiffTexel(int x, int y, int level); // 0xAABBGGRR as stored R, G, B, A bytes

// The samples of one level, row by row, channel by channel, as codes of the file's sample
// type (integers for integer samples).
struct LevelSamples {
    int width = 0;
    int height = 0;
    std::vector<double> samples;
};

// The sample type of a fixture file.
enum class Samples { UInt8, UInt16, Int8, Float32, Half };

// A tiled TIFF with one directory a level (tag 33302 set, the deeper levels marked reduced):
// channels 1 (minimum is black) or 4 (RGB with associated alpha). Answers false when libtiff
// fails.
bool writeTiledTiffLevels(const std::string& path, Samples type, int channels, int tile,
                          const std::vector<LevelSamples>& levels);
// One directory of a TIFF as libtiff reads it, tile by tile; an empty result on failure.
LevelSamples readTiledTiffLevel(const std::string& path, int level);

// A tiled OpenEXR file with MIPMAP_LEVELS, ROUND_UP: channels R, G, B, A or the one channel Y.
// levels must hold the whole chain of OpenEXR's level sizes. The data window starts at
// (dataX, dataY); the display window is (0, 0) to the data window grown by the margin.
bool writeTiledExrLevels(const std::string& path, Samples type, int channels, int tile,
                         const std::vector<LevelSamples>& levels, int dataX = 0, int dataY = 0,
                         int displayMargin = 0);
// One level of such a file as OpenEXR reads it.
LevelSamples readTiledExrLevel(const std::string& path, int channels, int level);

// An 8-bit RGBA PNG of the given size.
bool writeRgbaPng(const std::string& path, int width, int height);

// A fresh empty folder, removed with the object.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::string& path() const { return m_path; }
    std::string file(const char* name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

} // namespace KUtils::texture_testing
