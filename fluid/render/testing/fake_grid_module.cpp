// volgridtest: the test volume grid as a module, so scene files and the demonstration can render
// it through the host (never part of the volume-grid module itself).
#include "fluid/render/atmos.h"
#include "fluid/render/fire_light_object.h"
#include "fluid/render/testing/fake_grid_object.h"

#define VOLGRID_EXPORT extern "C" __attribute__((visibility("default")))

VOLGRID_EXPORT const MCHAR* LibDescription() {
    return u"Test volume grid for the render integration";
}
VOLGRID_EXPORT int LibNumberClasses() {
    return 3;
}
// The grid, its atmosphere and its fire light, in that order.
VOLGRID_EXPORT ClassDesc* LibClassDesc(int i) {
    switch (i) {
    case 0:
        return renderTesting::fakeGridClassDesc();
    case 1:
        return TrnRender::atmosClassDesc();
    case 2:
        return TrnRender::fireLightObjectClassDesc();
    default:
        return nullptr;
    }
}
VOLGRID_EXPORT ULONG LibVersion() {
    return 0x55F03700;
}
VOLGRID_EXPORT int LibInitialize() {
    renderTesting::FakeGridServices::instance().attach();
    return 1;
}
VOLGRID_EXPORT int LibShutdown() {
    renderTesting::FakeGridServices::instance().detach();
    return 1;
}
