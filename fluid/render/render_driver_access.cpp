/*
 * Reads the render driver's global context and passes the results on as plain values, so callers
 * need none of the driver's types. The context is looked up on each settings or shutter query, and
 * the answer is a copy that does not follow later changes.
 */
#include "fluid/render/render_driver_access.h"

#include "platform/krender/krender_driver.h"

namespace TrnRender {

// The header spells these codes as literals because it cannot include the driver's; a mismatch
// stops the build here.
static_assert(kNotifyPreRender == KUtils::kNotifyPreRender);
static_assert(kNotifyPostRender == KUtils::kNotifyPostRender);
static_assert(kNotifyRenderPreEval == KUtils::kNotifyRenderPreEval);

DriverSettings driverSettings() {
    DriverSettings d;
    KUtils::RenderGlobalContext* ctx = KUtils::getRenderGlobalContext();
    // Without settings the defaults go back, with valid false and maxTransparencyLevels -1.
    if (!ctx || !ctx->settings) {
        return d;
    }
    const KUtils::HostRenderSettings& s = *ctx->settings;
    d.valid = true;
    d.maxTransparencyLevels = s.maxTransparencyLevels;
    d.gi = s.gi;
    d.motionBlur = s.motionBlur.on;
    d.motionBlurDuration = s.motionBlur.duration;
    d.motionBlurCentre = s.motionBlur.centre;
    return d;
}

bool driverMoblurInterval(INode* node, KUtils::KovaCore* core, double& start, double& end) {
    return KUtils::getMoblurInterval(node, core, start, end) != 0;
}

// On false, open and close are left unwritten.
bool driverFrameShutter(double& open, double& close) {
    KUtils::RenderGlobalContext* ctx = KUtils::getRenderGlobalContext();
    if (!ctx || !ctx->motionBlur || !ctx->motionBlur->enabled) {
        return false;
    }
    open = ctx->motionBlur->open;
    close = ctx->motionBlur->close;
    return true;
}

bool driverNeedsClearGeometry(KUtils::KovaCore* core) {
    return KUtils::needsClearGeometry(core) != 0;
}

} // namespace TrnRender
