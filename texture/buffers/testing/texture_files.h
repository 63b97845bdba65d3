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
