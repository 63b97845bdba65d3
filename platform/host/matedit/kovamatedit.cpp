// The host's node material editor module: no classes of its own; its string table carries the
// host's words for the material browser's groups, which modules read by string id.
#include "platform/host/classdesc.h"
#include "platform/os/module_handle.h"
#include "platform/os/win32/window.h"

#define MATEDIT_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

KovaOS::HINSTANCE moduleHandle() {
    static const auto handle = static_cast<KovaOS::HINSTANCE>(
        KovaOS::moduleHandleOf(reinterpret_cast<const void*>(&moduleHandle)));
    return handle;
}

struct Resources {
    Resources() { KovaOS::registerStrings(moduleHandle(), {{432, u"Materials"}, {433, u"Maps"}}); }
    ~Resources() { KovaOS::unregisterResources(moduleHandle()); }
};
const Resources resources;

} // namespace

MATEDIT_EXPORT const MCHAR* LibDescription() {
    return u"Material editor";
}
MATEDIT_EXPORT int LibNumberClasses() {
    return 0;
}
MATEDIT_EXPORT ClassDesc* LibClassDesc(int) {
    return nullptr;
}
MATEDIT_EXPORT ULONG LibVersion() {
    return 0x55F03700;
}
