// kova texture info FILE...: which texture buffer the factory makes for each file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kovatool {

struct TextureInfoOptions {
    std::vector<std::string> files;
    bool dataWindow = false;  // load with the files' data windows
    int64_t cacheKb = 262144; // the tile cache's budget for tiled files
    bool readAll = false;     // read every texel of a tiled file through its tiles
    int threads = 1;          // threads of the read
};

int textureInfo(const TextureInfoOptions& options);

} // namespace kovatool
