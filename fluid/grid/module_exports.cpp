// kovavolumegrid2020: the volume grid module's entry points, and nothing else exported.
#include "fluid/grid/grid_params.h"
#include "fluid/grid/grid_strings.h"
#include "fluid/render/atmos.h"
#include "fluid/render/fire_light_object.h"
#include "platform/krender/krender.h"
#include "platform/os/module_handle.h"
#include "platform/os/win32/window.h"

#define KVG_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

KovaOS::HINSTANCE moduleHandle() {
    return static_cast<KovaOS::HINSTANCE>(
        KovaOS::moduleHandleOf(reinterpret_cast<const void*>(&moduleHandle)));
}

// The string table lives under the module's handle while the module is loaded.
struct Resources {
    Resources() { KovaOS::registerStrings(moduleHandle(), GridStrings::table()); }
    ~Resources() { KovaOS::unregisterResources(moduleHandle()); }
} resources;

} // namespace

KVG_EXPORT const MCHAR* LibDescription() {
    return u"KovaVolumeGrid";
}

KVG_EXPORT int LibNumberClasses() {
    return 3;
}

// The grid, its atmosphere and its fire light.
KVG_EXPORT ClassDesc* LibClassDesc(int i) {
    switch (i) {
    case 0:
        return getVolumeGridClassDesc();
    case 1:
        return TrnRender::atmosClassDesc();
    case 2:
        return TrnRender::fireLightObjectClassDesc();
    default:
        return nullptr;
    }
}

KVG_EXPORT ULONG LibVersion() {
    return 0x55F03700;
}

KVG_EXPORT ULONG CanAutoDefer() {
    return krenderCanAutoDefer();
}
