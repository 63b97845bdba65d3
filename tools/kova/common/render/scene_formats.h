// `kova render scene` reads its own "kova-render-scene" files and the host's "kova-host-scene"
// files; the host command group renders the latter and installs its renderer here at start-up,
// so neither group includes the other's code.
#pragma once

#include <string>
#include <vector>

namespace kovatool {

struct HostSceneRenderRequest {
    std::string scene;
    std::vector<std::string> outputs; // each by its extension: .png, .exr, .pfm
    std::vector<std::string> moduleDirs;
    int threads = 0, spp = 0; // 0: the scene file's
    std::string size;         // "WxH", or empty
    bool photons = false;     // print the photons the module lights started
};

// Answers the exit status; messages on stderr as "kova render: ...".
using HostSceneRenderer = int (*)(const HostSceneRenderRequest& request);
void setHostSceneRenderer(HostSceneRenderer renderer);
// Null when the host group is not linked in.
HostSceneRenderer hostSceneRenderer();

// The "format" of a JSON scene text, or empty when the text names none at its top level.
std::string sceneFormatOf(const std::string& text);

} // namespace kovatool
