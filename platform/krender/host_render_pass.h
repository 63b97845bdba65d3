// The host's own renderer pass: one ray per pixel cast through the core's TraceScene, every hit
// shaded by its node's material (Mtl::Shade) under a HostShadeContext whose lights are the
// scene's light descriptors (each asked for once per render and kept), and every active
// atmospheric's Shade called along the ray: from the eye to the first hit, between hits behind
// transparent surfaces, and from the last hit out to the background (isBG). No global
// illumination; shadows are opaque except for casters a light's list excludes.
//
// The pre-render (20, with the RendParams), render pre-evaluation (57, the time) and
// post-render (21) notifications are sent as around any render.
#pragma once

#include "platform/kova/render/frame_buffer.h"
#include "platform/krender/krender_driver.h"

#include <memory>
#include <string>
#include <vector>

namespace KUtils {

struct HostPassResult {
    std::unique_ptr<FrameBuffer> image;
    std::vector<std::string> warnings;
    long long atmosphereSegments = 0; // Shade calls of the atmospherics
    bool ok = false;
};

// Renders frame settings.firstFrame at settings.width x settings.height with settings.threads
// workers, from settings.camera (or the first camera node, else settings.view).
HostPassResult renderHostPass(const HostRenderSettings& settings);

} // namespace KUtils
