// The render driver: a host scene rendered by the renderer core. In order: the render global
// context is made and the pre-render notification (20, with RendParams) sent; the core is made;
// the nodes are walked in creation order (hidden and non-renderable ones skipped): objects that
// answer a render object take that road (init once per object, an instance per node), other
// geometry becomes core meshes, lights core lights, the render camera the core camera. Per
// frame: the time is set, notifications 57 (the render time) and 22 (the host's render global
// context) are sent, objects' and instances' frameBegin, every instance's compileGeometry, the
// scene committed and rendered, instances' and objects' frameEnd, notification 23. At the end
// every instance's renderEnd and deletion, objects' renderEnd and notification 21, also after an
// abort. The calls to render objects follow the recording driver's order.
//
// Light units: a host light's colour times multiplier is the core light's radiant intensity
// (omni, spot), irradiance (direct) or radiance (area, dome); position and -z axis from the node.
// A light object that answers KRenderLight is the core's module light instead.
//
// Progress: the render job reports to getKovaProgressCallback(), which passes it on to the
// caller's callback; either one's abort stops the render (after the frame's ends are called).
#pragma once

#include "platform/host/shade_context.h"
#include "platform/kova/render/frame_buffer.h"
#include "platform/kova/render/light_interface.h"
#include "platform/kova/render/render_job.h"
#include "platform/kova/render/sequence_data.h"
#include "platform/krender/krender.h"

#include <memory>
#include <string>
#include <vector>

namespace KUtils {

struct HostRenderSettings {
    int width = 320, height = 240;
    float pixelAspect = 1.0f;
    int spp = 4;
    int threads = 1;
    bool gi = false;
    int giDepth = 3;
    int maxDepth = 5;
    int maxTransparencyLevels = 50;
    struct MotionBlur {
        bool on = false;
        float duration = 0.5f; // frames
        float centre = 0.0f;   // frames from the frame time
    } motionBlur;
    int geometrySamples = 2;
    int firstFrame = 0, lastFrame = 0;
    INode* camera = nullptr; // null: the first camera node, else view
    // Without a camera node: this view (eye, target, up, horizontal fov, ortho width).
    struct View {
        bool perspective = true;
        float eye[3] = {0, -10, 5}, target[3] = {0, 0, 0}, up[3] = {0, 0, 1};
        float fov = 45.0f, orthoWidth = 10.0f;
    } view;
    std::vector<std::string> lightSelect; // light nodes, each with a plane "ls_NODE"
    // Before each frame's image: the photon pass of the module lights (kMaxPhotonsPerLight a
    // light), its log kept with the frame.
    bool photons = false;
    KovaCoreConfig core;
    // What the render's sequence data starts with (switches, depth mode, GI cache, colour
    // space); the driver fills its threads, thread manager and frame.
    KUtils::KovaSequenceData sequence;
    bool oldBumpReflection = false;
};

constexpr int kMaxPhotonsPerLight = 1 << 16;

struct HostRenderFrame {
    int frame;
    std::unique_ptr<FrameBuffer> image;
    std::vector<PhotonRecord> photons; // with settings.photons
    uint64_t photonsDropped = 0;       // not logged: a power that was not finite
};

struct HostRenderResult {
    std::vector<HostRenderFrame> frames;
    bool aborted = false;
    std::vector<std::string> warnings;
    // The render's log (renderlog lines, in order), as the core's recording sink keeps it.
    std::vector<std::string> log;
};

// The motion-blur record the host's render global context answers for kMotionBlurQuery: the
// shutter's open and close times in ticks.
struct MotionBlurRecord {
    int32_t enabled = 0;
    int32_t open = 0;
    int32_t close = 0;
};
constexpr int kMotionBlurQuery = 0x4DDC8F23;

// Notification codes the driver sends.
constexpr int kNotifyPreRender = 0x14;
constexpr int kNotifyPostRender = 0x15;
constexpr int kNotifyPreRenderFrame = 0x16;
constexpr int kNotifyPostRenderFrame = 0x17;
constexpr int kNotifyRenderPreEval = 0x39;

HostRenderResult renderHostScene(const HostRenderSettings& settings,
                                 ProgressCallback* progress = nullptr);

// The node's motion-blur interval in ticks for the render in progress; 0 when motion blur is
// off or no render runs.
int getMoblurInterval(INode* node, KovaCore* core, double& start, double& end);
// Non-zero: frame end unregisters the geometry generators.
int needsClearGeometry(KovaCore* core);

} // namespace KUtils
