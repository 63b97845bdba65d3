/*
 * Lets grid code reach parameters by name and move or strip their animation. The lookups walk an
 * object's references, keep those that are parameter blocks and ask each block's descriptor for
 * the name; findParamByName only turns that result into a yes or no. The copy and the key removal
 * work on what a caller has already found and share no state with the lookups.
 */
#include "fluid/grid/param_utils.h"

#include "platform/host/control.h"
#include "platform/host/interface.h"

#include <vector>

namespace {

// The superclass test comes before the cast, so an empty slot or a reference of another kind
// yields null and callers need no check of their own.
IParamBlock2* asBlock(RefTargetHandle r) {
    return r && r->SuperClassID() == PARAMETER_BLOCK2_CLASS_ID ? static_cast<IParamBlock2*>(r)
                                                               : nullptr;
}

} // namespace

int objectParamBlockCount(ReferenceMaker* object) {
    int n = 0;
    for (int i = 0; object && i < object->NumRefs(); ++i) {
        n += asBlock(object->GetReference(i)) ? 1 : 0;
    }
    return n;
}

IParamBlock2* objectParamBlock(ReferenceMaker* object, int index) {
    for (int i = 0, k = 0; object && index >= 0 && i < object->NumRefs(); ++i) {
        if (IParamBlock2* b = asBlock(object->GetReference(i))) {
            // k counts blocks, not slots: with blocks in slots 1 and 3, index 1 passes over slot 1
            // and returns slot 3.
            if (k++ == index) {
                return b;
            }
        }
    }
    return nullptr;
}

ParamID findParamInObjectBlocks(ReferenceMaker* object, const MCHAR* wideName,
                                IParamBlock2*& outBlock) {
    outBlock = nullptr;
    if (!object || !wideName) {
        return -1;
    }
    for (int i = 0; i < object->NumRefs(); ++i) {
        IParamBlock2* block = asBlock(object->GetReference(i));
        ParamBlockDesc2* desc = block ? block->GetDesc() : nullptr;
        if (!desc) {
            continue;
        }
        const int index = desc->NameToIndex(wideName);
        // A descriptor index beyond the block's own parameter count is no match, and the search
        // moves on to the next block.
        if (index >= 0 && index < block->NumParams()) {
            outBlock = block;
            return desc->IndextoID(index);
        }
    }
    return -1;
}

bool findParamByName(const MCHAR* wideName, ReferenceMaker* object, IParamBlock2*& outBlock,
                     ParamID& outId) {
    outId = findParamInObjectBlocks(object, wideName, outBlock);
    return outId >= 0 && outBlock;
}

void copyFloatParam(IParamBlock2* target, IParamBlock2* source, ParamID targetId, ParamID sourceId,
                    int targetTab, int sourceTab) {
    if (!target || !source) {
        return;
    }
    Control* from = source->GetController(sourceId, sourceTab);
    if (from && from->IsAnimated()) {
        Control* copy = NewDefaultFloatController();
        copy->Copy(from);
        target->SetController(targetId, targetTab, copy);
        copy->DeleteMe(); // the block took its value and keys
        return;
    }
    target->SetValue(targetId, 0, source->GetFloat(sourceId, 0, sourceTab), targetTab);
}

void clearAnimationRecursive(Animatable* a) {
    // An explicit stack, children in order: each leaf of the tree is visited once.
    std::vector<Animatable*> pending;
    if (a) {
        pending.push_back(a);
    }
    while (!pending.empty()) {
        Animatable* n = pending.back();
        pending.pop_back();
        const int subs = n->NumSubs();
        if (subs <= 0) {
            n->DeleteKeys(TRACK_DOALL);
            continue;
        }
        // Pushed last to first, so the stack hands back child 0 first.
        for (int i = subs - 1; i >= 0; --i) {
            if (Animatable* s = n->SubAnim(i)) {
                pending.push_back(s);
            }
        }
    }
}

MSTR formatUniverseValue(float value) {
    const MCHAR* text = GetCOREInterface()->FormatUniverseValue(value);
    return MSTR(text ? text : u"");
}
