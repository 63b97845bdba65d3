/*
 * Decides from a renderer's class id, and for one class from a digit in its class name, how the
 * renderer counts. Both entry points use the renderer they are given or else the host's production
 * renderer. The digit's result stays in the caller's RendererInfo, so a record that is already
 * checked answers for a different renderer too until update runs again.
 */
#include "fluid/mesher/host/renderer_info.h"

#include "platform/host/interface.h"

namespace {

Renderer* productionRenderer(Renderer* given) {
    if (given) {
        return given;
    }
    Interface* core = GetCOREInterface();
    return core ? core->GetProductionRenderer() : nullptr;
}

} // namespace

void RendererInfo::update(RendererInfo& info, Renderer* production) {
    info.isKovaV2OrNewer = false;
    Renderer* r = productionRenderer(production);
    if (r && r->ClassID() == Class_ID(0x62a85dcc, 0x523c3604)) {
        MSTR name;
        r->GetClassName(name);
        const std::u16string& s = name.str();
        if (s.size() > 7 && s[7] >= u'0' && s[7] <= u'9') {
            info.isKovaV2OrNewer = (s[7] - u'0') >= 2;
        }
    }
    info.isChecked = true;
}

bool isKovaRendererActive(RendererInfo& info, Renderer* production) {
    Renderer* r = productionRenderer(production);
    if (!r) {
        return false;
    }
    const Class_ID id = r->ClassID();
    if (id == Class_ID(0x698a4b98, 0x4edd05f5)) {
        return false;
    }
    if (id == Class_ID(0x73bab286, 0x77f8fd0c)) {
        return true;
    }
    if (!info.isChecked) {
        RendererInfo::update(info, r);
    }
    return info.isKovaV2OrNewer;
}
