/*
 * Asks the host's current production renderer for its class and for one setting in its parameter
 * block, answering false or 0 when there is nothing to read.
 */
#include "platform/krender/renderer_values.h"

#include "platform/host/host_core.h"
#include "platform/host/paramblock.h"
#include "platform/krender/krender.h"

namespace KUtils {

// Indexed by the kShortcut values, so the order must follow that enum.
const MCHAR* const externShortcutTexts[3] = {u"", u"m", u"M"};

namespace {

Renderer* productionRenderer() {
    return KovaHost::HostCore::instance().GetProductionRenderer();
}

} // namespace

bool isProdRenderKovaGPU() {
    Renderer* r = productionRenderer();
    return r && r->ClassID() == kProductionRendererGPUClassId;
}

int getRendererDMCUseLocalSubdv() {
    Renderer* r = productionRenderer();
    if (!r || (r->ClassID() != kProductionRendererClassId &&
               r->ClassID() != kProductionRendererGPUClassId)) {
        return 0;
    }
    // The super class check is what makes the cast to IParamBlock2 below valid.
    RefTargetHandle ref = r->NumRefs() > 0 ? r->GetReference(0) : nullptr;
    if (!ref || ref->SuperClassID() != PARAMETER_BLOCK2_CLASS_ID) {
        return 0;
    }
    auto* block = static_cast<IParamBlock2*>(ref);
    // GetInt takes an id, not a position, hence the second lookup; a negative index means the
    // block has no such parameter.
    const int index = block->GetDesc()->NameToIndex(u"useLocalSubdivs");
    return index < 0 ? 0 : block->GetInt(block->GetDesc()->IndextoID(index));
}

} // namespace KUtils
