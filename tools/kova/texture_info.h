// kova texture info FILE...: which texture buffer the factory makes for each file.
#pragma once

#include <string>
#include <vector>

namespace kovatool {

struct TextureInfoOptions {
    std::vector<std::string> files;
    bool dataWindow = false; // load with the files' data windows
};

int textureInfo(const TextureInfoOptions& options);

} // namespace kovatool
