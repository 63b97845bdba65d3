/*
 * Keeps each class's published interfaces and parameter block descriptors, runs the parameter maps
 * while an object is edited, and holds the directory in which classes are looked up. The
 * descriptor lists hold plain pointers and do not delete them. A dialog procedure is referred to
 * both by its map spec and by an open map, so SetUserDlgProc and EndEditParams must keep the two
 * in step. BeginEditParams opens the maps and EndEditParams deletes them. Directory lookups scan
 * in registration order and answer the first match.
 */
#include "platform/host/classdesc.h"

#include "platform/host/builtin_classes.h"
#include "platform/host/function_publishing.h"
#include "platform/host/paramblock.h"

#include <algorithm>
#include <exception>

ClassDesc::~ClassDesc() = default;

int ClassDesc::NumInterfaces() {
    return int(interfaces_.size());
}

FPInterface* ClassDesc::GetInterfaceAt(int i) {
    return i >= 0 && size_t(i) < interfaces_.size() ? interfaces_[size_t(i)] : nullptr;
}

FPInterface* ClassDesc::GetInterface(Interface_ID id) {
    for (FPInterfaceDesc* d : interfaces_) {
        if (d->ID() == id) {
            return d;
        }
    }
    return nullptr;
}

FPInterface* ClassDesc::GetInterface(const MCHAR* name) {
    for (FPInterfaceDesc* d : interfaces_) {
        // The null test must come first, because comparing a string with a null pointer is
        // undefined.
        if (name && d->internal_name() == name) {
            return d;
        }
    }
    return nullptr;
}

void ClassDesc::AddInterface(FPInterfaceDesc* desc) {
    interfaces_.push_back(desc);
}

void ClassDesc::RemoveInterface(FPInterfaceDesc* desc) {
    std::erase(interfaces_, desc);
}
ClassDesc2::~ClassDesc2() = default;

ParamBlockDesc2* ClassDesc2::GetParamBlockDesc(int i) {
    return i >= 0 && size_t(i) < pbDescs_.size() ? pbDescs_[size_t(i)] : nullptr;
}

ParamBlockDesc2* ClassDesc2::GetParamBlockDescByID(short id) {
    for (ParamBlockDesc2* d : pbDescs_) {
        if (id >= 0 && d->ID == id) {
            return d;
        }
    }
    return nullptr;
}

void ClassDesc2::AddParamBlockDesc(ParamBlockDesc2* pbd) {
    // A descriptor listed twice would have its block constructed twice and its maps opened twice.
    if (pbd && std::find(pbDescs_.begin(), pbDescs_.end(), pbd) == pbDescs_.end()) {
        pbDescs_.push_back(pbd);
    }
}

void ClassDesc2::RemoveParamBlockDesc(ParamBlockDesc2* pbd) {
    std::erase(pbDescs_, pbd);
}

void ClassDesc2::Reset(ReferenceMaker* obj, BOOL updateUI, BOOL callSetHandlers) {
    // A null obj has nothing to reset. The walk goes over the object's references, so blocks made
    // from another class's descriptors are passed over.
    for (int i = 0; obj && i < obj->NumRefs(); ++i) {
        ReferenceTarget* r = obj->GetReference(i);
        if (!r || r->SuperClassID() != PARAMETER_BLOCK2_CLASS_ID) {
            continue;
        }
        auto* block = static_cast<IParamBlock2*>(r);
        if (std::find(pbDescs_.begin(), pbDescs_.end(), block->GetDesc()) != pbDescs_.end()) {
            block->ResetAll(updateUI, callSetHandlers);
        }
    }
}

void ClassDesc2::MakeAutoParamBlocks(ReferenceMaker* owner) {
    for (ParamBlockDesc2* d : pbDescs_) {
        if (d->flags & P_AUTO_CONSTRUCT) {
            // The descriptor's ref_no picks the slot, so owner must accept a reference at that
            // index.
            owner->ReplaceReference(d->ref_no, CreateParameterBlock2(d, owner));
        }
    }
}

void ClassDesc2::SetUserDlgProc(ParamBlockDesc2* pbd, ParamMap2UserDlgProc* proc) {
    SetUserDlgProc(pbd, 0, proc);
}

void ClassDesc2::SetUserDlgProc(ParamBlockDesc2* pbd, short mapId, ParamMap2UserDlgProc* proc) {
    for (ParamMapSpec& m : pbd->maps) {
        if (m.id != mapId) {
            continue;
        }
        bool open = false;
        for (IParamMap2* map : openMaps_) {
            if (map->GetParamBlock()->GetDesc() == pbd && map->GetMapID() == mapId) {
                map->SetUserDlgProc(proc); // deletes the one before
                open = true;
            }
        }
        // With a map open, the map has already deleted the old procedure, and deleting it here too
        // would be a second delete. Attaching the same procedure again must not delete it either.
        if (!open && m.proc && m.proc != proc) {
            m.proc->DeleteThis();
        }
        // The spec keeps the procedure so that the next BeginEditParams can hand it to a new map.
        m.proc = proc;
    }
}

void ClassDesc2::BeginEditParams(IObjParam* ip, ReferenceMaker* obj, ULONG flags,
                                 Animatable* prev) {
    for (ParamBlockDesc2* d : pbDescs_) {
        if (!(d->flags & P_AUTO_UI)) {
            continue;
        }
        // A ref_no outside the object's references counts as no block, and the descriptor is
        // skipped.
        RefTargetHandle r =
            d->ref_no >= 0 && d->ref_no < obj->NumRefs() ? obj->GetReference(d->ref_no) : nullptr;
        if (!r || r->SuperClassID() != PARAMETER_BLOCK2_CLASS_ID) {
            continue;
        }
        auto* block = static_cast<IParamBlock2*>(r);
        // The slot may hold a block made from another descriptor, whose parameters d's maps would
        // not describe.
        if (block->GetDesc() != d) {
            continue;
        }
        for (const ParamMapSpec& m : d->maps) {
            auto* map = new IParamMap2(block, m);
            // The block and this class both list the map; EndEditParams must take it out of both
            // before deleting it.
            block->addMap(map);
            openMaps_.push_back(map);
            if (m.proc) {
                map->SetUserDlgProc(m.proc);
            }
        }
    }
}

void ClassDesc2::EndEditParams(IObjParam* ip, ReferenceMaker* obj, ULONG flags, Animatable* next) {
    std::vector<IParamMap2*> closing;
    // openMaps_ is already empty while maps are being deleted, so an InvalidateUI call made
    // meanwhile does not reach a dying map.
    closing.swap(openMaps_);
    for (IParamMap2* map : closing) {
        IParamBlock2* block = map->GetParamBlock();
        for (ParamMapSpec& m : block->GetDesc()->maps) {
            // Without this, the next BeginEditParams would attach a deleted procedure. A spec that
            // holds a different procedure keeps it.
            if (m.id == map->GetMapID() && m.proc == map->GetUserDlgProc()) {
                m.proc = nullptr; // deleted with the map
            }
        }
        block->removeMap(map);
        delete map;
    }
}

void ClassDesc2::InvalidateUI(ParamBlockDesc2* pbd, short id, int tabIndex) {
    for (IParamMap2* map : openMaps_) {
        if (map->GetParamBlock()->GetDesc() == pbd) {
            // A negative id refreshes the whole map, and tabIndex is then ignored.
            if (id < 0) {
                map->Invalidate();
            } else {
                map->Invalidate(id, tabIndex);
            }
        }
    }
}

namespace KovaHost {

namespace {
std::u16string textOf(const MCHAR* s) {
    // A descriptor may answer null, as InternalName does by default, and a string cannot be built
    // from a null pointer.
    return s ? s : u"";
}
} // namespace

ClassDirectory::ClassDirectory() {
    for (ClassDesc* d : builtinClassDescs()) {
        // A null module marks the host's own classes, which removeModule relies on.
        entries_.push_back({d, nullptr, 0});
    }
}

ClassDirectory& ClassDirectory::instance() {
    static ClassDirectory directory;
    return directory;
}

bool ClassDirectory::add(ClassDesc* desc, HostModule* module, int index) {
    // The key is the pair: the same class id under another super class is accepted, and findById
    // then answers whichever was registered first.
    if (find(desc->SuperClassID(), desc->ClassID())) {
        return false;
    }
    entries_.push_back({desc, module, index});
    return true;
}

void ClassDirectory::removeModule(HostModule* module) {
    // The test for a null module keeps such a call from erasing the host's own entries.
    std::erase_if(entries_, [&](const ClassEntry& e) { return module && e.module == module; });
}

// The answer points into entries_, so a later add or removeModule can leave it dangling; use it at
// once or copy the entry.
const ClassEntry* ClassDirectory::find(SClass_ID superClass, Class_ID id) const {
    for (const ClassEntry& e : entries_) {
        if (e.desc->SuperClassID() == superClass && e.desc->ClassID() == id) {
            return &e;
        }
    }
    return nullptr;
}

const ClassEntry* ClassDirectory::findById(Class_ID id) const {
    for (const ClassEntry& e : entries_) {
        if (e.desc->ClassID() == id) {
            return &e;
        }
    }
    return nullptr;
}

const ClassEntry* ClassDirectory::findByName(const std::u16string& className) const {
    for (const ClassEntry& e : entries_) {
        if (textOf(e.desc->ClassName()) == className) {
            return &e;
        }
    }
    return nullptr;
}

const ClassEntry* ClassDirectory::findByInternalName(const std::u16string& internalName) const {
    for (const ClassEntry& e : entries_) {
        if (textOf(e.desc->InternalName()) == internalName) {
            return &e;
        }
    }
    return nullptr;
}

// error is written on failure alone, so callers should test the result rather than the text.
Animatable* createFromDesc(ClassDesc* desc, BOOL loading, std::string& error) {
    try {
        void* made = desc->Create(loading);
        if (!made) {
            error = "Create answered null";
        }
        return static_cast<Animatable*>(made);
    } catch (const std::exception& e) {
        error = std::string("Create threw: ") + e.what();
    } catch (...) {
        error = "Create threw";
    }
    return nullptr;
}

} // namespace KovaHost
