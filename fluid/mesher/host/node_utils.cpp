/*
 * Answers questions about host nodes by walking their structure: validity is gathered down the
 * child hierarchy, the gizmo transform down the chain of derived objects. The progress window
 * helper is separate and fills a slot that its caller owns.
 */
#include "fluid/mesher/host/node_utils.h"

#include "fluid/util/gui_threads.h"
#include "fluid/util/progress_wnd.h"
#include "platform/host/interface.h"
#include "platform/host/modifier.h"

#include <new>

Interval getNodeValidity(INode* node, TimeValue t) {
    Interval valid = FOREVER;
    if (!node) {
        return valid;
    }
    // Evaluated before the object's validity is asked for. A node without an object still
    // contributes its transform and its children.
    const ObjectState& os = node->EvalWorldState(t);
    node->GetObjectTM(t, &valid);
    if (os.obj) {
        valid &= os.obj->ObjectValidity(t);
    }
    for (int i = 0, n = node->NumberOfChildren(); i < n; ++i) {
        if (INode* child = node->GetChildNode(i)) {
            valid &= getNodeValidity(child, t);
        }
    }
    return valid;
}

Matrix3& getXFormGizmoTM(INode* node, TimeValue t, Matrix3& tm) {
    Object* obj = node ? node->GetObjectRef() : nullptr;
    // The super class id check is what makes the static_cast below valid. The walk ends at the
    // first object that is not a derived one, or at null.
    while (obj && obj->SuperClassID() == GEN_DERIVOB_CLASS_ID) {
        auto* derived = static_cast<IDerivedObject*>(obj);
        for (int i = 0, n = derived->NumModifiers(); i < n; ++i) {
            Modifier* mod = derived->GetModifier(i);
            if (!mod || mod->ClassID() != XFORM_MODIFIER_CLASS_ID || !mod->IsEnabled()) {
                continue;
            }
            // Both start as identity because CTRL_RELATIVE applies a controller's value on top of
            // the matrix passed in.
            Matrix3 a, b;
            Interval valid = FOREVER;
            if (auto* second = static_cast<Control*>(mod->GetReference(1))) {
                second->GetValue(t, &a, valid, CTRL_RELATIVE);
            }
            valid = FOREVER;
            if (auto* first = static_cast<Control*>(mod->GetReference(0))) {
                first->GetValue(t, &b, valid, CTRL_RELATIVE);
            }
            // Points multiply from the left, so a acts first, then b, then all that was gathered
            // before. Modifiers found later in the walk therefore act on a point earlier.
            tm = a * b * tm;
        }
        obj = derived->GetObjRef();
    }
    return tm;
}

TRNUtils::TorvaneProgressWnd* getProgressWindow(TRNUtils::TorvaneProgressWnd*& slot) {
    if (!TRNUtils::isGuiThread()) {
        return nullptr;
    }
    Interface* ip = GetCOREInterface();
    // Quiet mode only prevents creation; a window already in the slot is still answered. If
    // allocation fails the slot stays null and a later call tries again.
    if (!slot && ip && !ip->GetQuietMode()) {
        slot = new (std::nothrow) TRNUtils::TorvaneProgressWnd(ip->GetMainWindow());
    }
    return slot;
}
