// What the render objects read of the render driver. The driver's header brings the render
// job's progress type, which shares its name with the core library's progress callback that the
// volume code uses, so only this file's source includes it.
#pragma once

class INode;
namespace KUtils {
class KovaCore;
}

namespace TrnRender {

// The driver's notification codes.
constexpr int kNotifyPreRender = 0x14;
constexpr int kNotifyPostRender = 0x15;
constexpr int kNotifyRenderPreEval = 0x39;

// The settings of the render in progress that the volume code reads; valid false outside one.
struct DriverSettings {
    bool valid = false;
    int maxTransparencyLevels = -1;
    bool gi = false;
    bool motionBlur = false;
    float motionBlurDuration = 0.5f; // frames
    float motionBlurCentre = 0.0f;   // frames
};
DriverSettings driverSettings();

// The node's motion-blur interval in frames from the driver; false when it gives none.
bool driverMoblurInterval(INode* node, KUtils::KovaCore* core, double& start, double& end);
// The frame record's shutter (frames); false without one or with motion blur off.
bool driverFrameShutter(double& open, double& close);
bool driverNeedsClearGeometry(KUtils::KovaCore* core);

} // namespace TrnRender
