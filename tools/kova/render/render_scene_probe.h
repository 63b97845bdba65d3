// Reads and builds a "kova-render-scene" file as `kova render scene` does, then hands the built
// renderer, camera and scene description to a probe in place of the render.
#pragma once

#include "platform/kova/render/render_camera.h"
#include "platform/kova/render/renderer.h"
#include "tools/kova/render/render_scene.h"

#include <functional>
#include <string>

namespace kovatool {

// Answers the tool's exit status; errors go to stderr.
using SceneProbe =
    std::function<int(KUtils::KovaRenderer&, const KUtils::RenderCamera&, const RenderSceneDesc&)>;

// The probe's answer, or 1 with the reason on stderr when the scene cannot be read or built.
int probeRenderScene(const std::string& scene, const SceneProbe& probe);

} // namespace kovatool
