/*
 * Answers identity questions by asking the class descriptor on each call, with a fallback when
 * there is none, and routes dialog messages to the owning component. Cloning uses the same
 * descriptor to have the host create the new object.
 */
#include "fluid/grid/base_component.h"

#include "platform/host/interface.h"
#include "platform/os/win32/window.h"

INT_PTR CBaseComponent::DefaultDlgProc::DlgProc(TimeValue t, IParamMap2* m, HWND hWnd, UINT msg,
                                                WPARAM wParam, LPARAM lParam) {
    if (!object) {
        return FALSE;
    }
    // The low 16 bits of wParam hold the control id. A command message goes on to OnMessage as
    // well, after OnCommand.
    if (msg == KovaOS::WM_COMMAND) {
        object->OnCommand(int(wParam & 0xFFFF));
    }
    object->OnMessage(t, m, hWnd, msg, wParam, lParam);
    return FALSE;
}

Class_ID CBaseComponent::ClassID() {
    ClassDesc2* d = GetClassDesc();
    return d ? d->ClassID() : Class_ID(0, 0);
}

SClass_ID CBaseComponent::SuperClassID() {
    ClassDesc2* d = GetClassDesc();
    return d ? d->SuperClassID() : SimpleObject2::SuperClassID();
}

void CBaseComponent::GetClassName(MSTR& s) {
    s = defaultNodeName();
}

MSTR CBaseComponent::defaultNodeName() {
    ClassDesc2* d = GetClassDesc();
    const MCHAR* name = d ? d->ClassName() : nullptr;
    return MSTR(name ? name : u"");
}

RefTargetHandle CBaseComponent::Clone(RemapDir& remap) {
    ClassDesc2* d = GetClassDesc();
    if (!d) {
        return nullptr;
    }
    auto* made = static_cast<ReferenceTarget*>(
        GetCOREInterface()->CreateInstance(d->SuperClassID(), d->ClassID()));
    if (!made) {
        return nullptr;
    }
    // Replaces whatever references the new instance made for itself; an empty slot of ours is
    // emptied there too.
    for (int i = 0; i < NumRefs(); ++i) {
        RefTargetHandle ours = GetReference(i);
        made->ReplaceReference(i, ours ? remap.CloneRef(ours) : nullptr);
    }
    BaseClone(this, made, remap);
    return made;
}
