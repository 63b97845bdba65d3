// The mesher camera of a host scene, made as the bridge makes it: the renderer's factory while
// the render plug-in is the production renderer, the host's otherwise. Shared by
// `kova fluid camera scene` and `kova fluid mesh --camera-scene`.
#pragma once

#include "fluid/mesher/camera/mesher_camera.h"
#include "fluid/mesher/mesher_params.h"

#include <memory>
#include <optional>
#include <string>

namespace kovatool {

struct SceneCameraRequest {
    std::string scene;           // the host scene file
    std::string node;            // a camera node; empty: a view
    size_t viewIndex = 0;        // the view when no node is named
    bool full = false;           // the output's full resolution, else 100 pixels wide
    std::optional<double> frame; // the scene's time when empty
};

// Loads the scene into the stand-in host, in place of its scene; false with a message.
bool loadCameraScene(const std::string& path, std::string& error);

// The camera of the loaded scene; null with a message on error (a missing node or view, a node
// holding no camera, a failed make). Nodes added after the load do not matter.
std::unique_ptr<MesherCamera> makeSceneCamera(const SceneCameraRequest& request,
                                              const MesherParams& params, std::string& error);

} // namespace kovatool
