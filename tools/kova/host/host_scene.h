// The JSON host scene that `kova host run` builds (format in platform/host/README.md): modules by
// stem, time settings, materials and nodes, read in file order.
#pragma once

#include "platform/host/inode.h"
#include "platform/host/viewport.h"
#include "platform/kova/render/kova_core.h"

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace kovahost {

struct HostSceneOptions {
    std::vector<std::string> moduleFolders; // searched in order for STEM.so
    bool loadModules = true;                // false: "modules" is checked but nothing is loaded
    FILE* actionOut = nullptr;              // the lines actions print as they run (call)
    // --host-folder ID=DIR: winning over the scene file's "hostFolders".
    std::vector<std::pair<int, std::string>> hostFolders;
};

struct HostSceneInfo {
    double timeFrames = 0; // the file's "time"
    std::vector<ViewCamera> views;
    // The "render" section: the core's configuration and the frames (default the current one).
    KUtils::KovaCoreConfig render;
    bool renderFrames = false;
    int firstFrame = 0, lastFrame = 0;
    // The render driver's keys of "render"; what is not given keeps the driver's default.
    struct RenderKeys {
        INode* camera = nullptr;
        std::optional<int> width, height; // "size"
        float pixelAspect = 1.0f;
        std::optional<int> spp, threads, giDepth, maxDepth, geometrySamples;
        std::optional<bool> gi;
        bool motionBlur = false;
        float motionBlurDuration = 0.5f, motionBlurCentre = 0.0f; // frames
        std::vector<std::string> lightSelect;                     // light node names
        // What the render's sequence data starts with.
        std::optional<bool> flakes, oldBumpReflection, giCache;
        std::optional<int> colorSpace, depthMode;
    } renderKeys;
};

// Builds the scene of text (named fileName in messages) into the host's core. On failure answers
// false with one message ("FILE: byte N: ...", or naming the node and key at fault) and leaves
// the scene empty.
bool buildHostScene(const std::string& text, const std::string& fileName,
                    const HostSceneOptions& options, HostSceneInfo& info, std::string& error);

} // namespace kovahost
