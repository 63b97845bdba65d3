/*
 * Loads a host scene through a replaceable hook, then builds a mesher camera from a named camera
 * node or, with no name given, from one of the scene's views. The two steps share the HostCore
 * singleton, so the load has to come first; the request's scene path only labels error messages.
 */
#include "tools/kova/fluid/fluid_scene_camera.h"

#include "fluid/mesher/host/camera_factories.h"
#include "fluid/mesher/host/renderer_info.h"
#include "platform/host/host_core.h"
#include "platform/host/mstr.h"
#include "platform/host/render_objects.h"
#include "tools/kova/common/host_scene_hook.h"

#include <cmath>

namespace kovatool {

bool loadCameraScene(const std::string& path, std::string& error) {
    const HostSceneLoader load = hostSceneLoader();
    if (!load) {
        error = "this build reads no host scenes";
        return false;
    }
    return load(path, error);
}

std::unique_ptr<MesherCamera> makeSceneCamera(const SceneCameraRequest& request,
                                              const MesherParams& params, std::string& error) {
    const std::string& path = request.scene;
    KovaHost::HostCore& core = KovaHost::HostCore::instance();
    // A fractional frame is rounded to the nearest tick: at 160 ticks per frame, frame 2.5 is tick
    // 400.
    const TimeValue t = request.frame ? TimeValue(std::llround(*request.frame * GetTicksPerFrame()))
                                      : core.GetTime();
    INode* node = nullptr;
    std::unique_ptr<ViewExp> view;
    if (!request.node.empty()) {
        node = core.GetINodeByName(KovaHost::utf8ToUtf16(request.node).c_str());
        if (!node) {
            error = path + ": no node \"" + request.node + "\"";
            return nullptr;
        }
        // The cast also gives null for a node without any object, so that case gets the same
        // message.
        if (!dynamic_cast<CameraObject*>(node->GetObjectRef())) {
            error = path + ": node \"" + request.node + "\" holds no camera object";
            return nullptr;
        }
    } else {
        if (request.viewIndex >= core.views().size()) {
            error = path + ": no view " + std::to_string(request.viewIndex) + " (the scene has " +
                    std::to_string(core.views().size()) + ")";
            return nullptr;
        }
        view = std::make_unique<ViewExp>(core.views()[request.viewIndex]);
    }
    RendererInfo info;
    // Exactly one of node and view is set by now, and the null one tells the factory which source
    // to use.
    std::unique_ptr<MesherCamera> cam(
        isKovaRendererActive(info)
            ? createMesherCameraFromRenderer(node, view.get(), t, params, request.full, true)
            : createMesherCamera(node, view.get(), t, params, request.full, true));
    if (!cam) {
        error = path + ": no camera could be made of the view";
    }
    return cam;
}

} // namespace kovatool
