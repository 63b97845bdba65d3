// The JSON host scene that `kova host run` builds (format in platform/host/README.md): modules by
// stem, time settings, materials and nodes, read in file order.
#pragma once

#include "platform/host/viewport.h"
#include "platform/kova/render/kova_core.h"

#include <string>
#include <vector>

namespace kovahost {

struct HostSceneOptions {
    std::vector<std::string> moduleFolders; // searched in order for STEM.so
    bool loadModules = true;                // false: "modules" is checked but nothing is loaded
};

struct HostSceneInfo {
    double timeFrames = 0; // the file's "time"
    std::vector<ViewCamera> views;
    // The "render" section: the core's configuration and the frames (default the current one).
    KUtils::KovaCoreConfig render;
    bool renderFrames = false;
    int firstFrame = 0, lastFrame = 0;
};

// Builds the scene of text (named fileName in messages) into the host's core. On failure answers
// false with one message ("FILE: byte N: ...", or naming the node and key at fault) and leaves
// the scene empty.
bool buildHostScene(const std::string& text, const std::string& fileName,
                    const HostSceneOptions& options, HostSceneInfo& info, std::string& error);

} // namespace kovahost
