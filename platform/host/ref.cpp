/*
 * Keeps the graph of makers and targets consistent in both directions. A maker's targets_ has one
 * entry for each reference it holds, while a target's dependents_ lists each maker once.
 * ReplaceReference is the way to change a link, as it updates both lists around the virtual
 * SetReference. Messages travel from a target to its dependents and on upwards, and any deletion
 * asked for meanwhile waits until that target's outermost notification ends. The file also stores
 * application data chunks and the source-to-clone map used when copying.
 */
#include "platform/host/ref.h"

#include <cstring>
#include <new>

#include <algorithm>
#include <atomic>

namespace {
// Gives each maker a number of its own, so that a new maker built at the address of a freed one
// can be told apart from it.
std::atomic<uint64_t> nextSerial{1};
KovaHost::MessageTrace messageTrace = nullptr;
void* messageTraceContext = nullptr;
} // namespace

namespace KovaHost {
// A null trace switches tracing off. The context is handed back unchanged on each call.
void setMessageTrace(MessageTrace trace, void* context) {
    messageTrace = trace;
    messageTraceContext = context;
}
} // namespace KovaHost

KOVA_HOST_HEAP_OPERATORS_DEFINE(Animatable)

Animatable::Animatable() = default;

Animatable::~Animatable() {
    if (appData_) {
        for (AppDataChunk& c : *appData_) {
            KovaHost::hostHeapFree(c.data);
        }
        delete appData_;
    }
}

void Animatable::AddAppDataChunk(Class_ID cid, SClass_ID sid, DWORD sbid, DWORD length,
                                 const void* data) {
    // The copy is made before the old chunk is removed, so a failed allocation leaves the old data
    // in place and data may even point into the old chunk.
    void* copy = KovaHost::hostHeapAlloc(length);
    if (!copy) {
        throw std::bad_alloc();
    }
    if (length && data) {
        std::memcpy(copy, data, length);
    }
    RemoveAppDataChunk(cid, sid, sbid);
    if (!appData_) {
        appData_ = new std::vector<AppDataChunk>;
    }
    AppDataChunk c;
    c.classID = cid;
    c.superClassID = sid;
    c.subID = sbid;
    c.length = length;
    c.data = copy;
    appData_->push_back(c);
}

// The pointer refers into a vector, so adding or removing a chunk can make it invalid.
AppDataChunk* Animatable::GetAppDataChunk(Class_ID cid, SClass_ID sid, DWORD sbid) {
    if (appData_) {
        for (AppDataChunk& c : *appData_) {
            if (c.classID == cid && c.superClassID == sid && c.subID == sbid) {
                return &c;
            }
        }
    }
    return nullptr;
}

BOOL Animatable::RemoveAppDataChunk(Class_ID cid, SClass_ID sid, DWORD sbid) {
    AppDataChunk* c = GetAppDataChunk(cid, sid, sbid);
    if (!c) {
        return FALSE;
    }
    KovaHost::hostHeapFree(c->data);
    // Turns the chunk's address into an index, since erase needs an iterator.
    appData_->erase(appData_->begin() + (c - appData_->data()));
    return TRUE;
}

int Animatable::NumAppDataChunks() const {
    return appData_ ? int(appData_->size()) : 0;
}

AppDataChunk* Animatable::AppDataChunkAt(int i) {
    return i >= 0 && i < NumAppDataChunks() ? &(*appData_)[size_t(i)] : nullptr;
}

void Animatable::DeleteThis() {
    delete this;
}

ReferenceMaker::ReferenceMaker() : serial_(nextSerial++) {}

// Works from targets_ because the derived class is already gone and its GetReference can no longer
// be called. Duplicates are dropped since a target held through several references lists this
// maker once.
ReferenceMaker::~ReferenceMaker() {
    std::vector<ReferenceTarget*> held;
    held.swap(targets_);
    std::sort(held.begin(), held.end());
    held.erase(std::unique(held.begin(), held.end()), held.end());
    for (ReferenceTarget* t : held) {
        t->removeDependent(this);
    }
    for (ReferenceTarget* t : held) {
        t->releaseIfOrphan();
    }
}

// Links the new target before letting go of the old one. With delOld false, an old target that has
// lost its last dependent stays alive for the caller to deal with.
RefResult ReferenceMaker::ReplaceReference(int which, RefTargetHandle newtarg, BOOL delOld) {
    if (which < 0 || which >= NumRefs()) {
        return REF_FAIL;
    }
    ReferenceTarget* old = GetReference(which);
    if (old == newtarg) {
        return REF_SUCCEED;
    }
    if (newtarg) {
        try {
            // Reserving first means the push_back below can't fail after the dependent has been
            // added, which would leave the two lists disagreeing.
            targets_.reserve(targets_.size() + 1);
            newtarg->addDependent(this);
        } catch (...) {
            // Out of memory: nothing changed here, and a target handed over that nothing else
            // holds would be lost.
            newtarg->releaseIfOrphan();
            throw;
        }
        targets_.push_back(newtarg);
    }
    SetReference(which, newtarg);
    if (old) {
        auto it = std::find(targets_.begin(), targets_.end(), old);
        if (it != targets_.end()) {
            targets_.erase(it);
        }
        // If two references point to the same target and one is replaced, an entry remains here
        // and the target must keep this maker as a dependent.
        if (std::find(targets_.begin(), targets_.end(), old) == targets_.end()) {
            old->removeDependent(this);
        }
        if (delOld) {
            old->releaseIfOrphan();
        }
    }
    return REF_SUCCEED;
}

RefResult ReferenceMaker::DeleteAllRefs() {
    for (int i = 0, n = NumRefs(); i < n; ++i) {
        if (GetReference(i)) {
            ReplaceReference(i, nullptr);
        }
    }
    return REF_SUCCEED;
}

void ReferenceMaker::BaseClone(ReferenceTarget* from, ReferenceTarget* to, RemapDir& remap) {
    // The first mapping wins, so a clone entered earlier is not replaced.
    if (from && to && !remap.FindMapping(from)) {
        remap.AddEntry(from, to);
    }
}

void ReferenceMaker::EnumAuxFiles(AssetEnumCallback& assetEnum, DWORD flags) {
    // With this flag an object is visited once, which also ends the walk in a cycle of references.
    // The mark stays set here, so it has to be cleared before another such walk.
    if (flags & FILE_ENUM_CHECK_AWORK1) {
        if (TestAFlag(A_WORK1)) {
            return;
        }
        SetAFlag(A_WORK1);
    }
    for (int i = 0, n = NumRefs(); i < n; ++i) {
        if (ReferenceTarget* r = GetReference(i)) {
            r->EnumAuxFiles(assetEnum, flags);
        }
    }
}

ReferenceTarget::ReferenceTarget() = default;

// Handles a target destroyed without DeleteMe. After DeleteMe the dependents have already been
// taken out, and the loop has nothing to do.
ReferenceTarget::~ReferenceTarget() {
    std::vector<ReferenceMaker*> deps;
    deps.swap(dependents_);
    for (ReferenceMaker* d : deps) {
        for (int i = 0, n = d->NumRefs(); i < n; ++i) {
            if (d->GetReference(i) == this) {
                d->SetReference(i, nullptr);
            }
        }
        d->targets_.erase(std::remove(d->targets_.begin(), d->targets_.end(), this),
                          d->targets_.end());
    }
}

void ReferenceTarget::addDependent(ReferenceMaker* maker) {
    if (std::find(dependents_.begin(), dependents_.end(), maker) == dependents_.end()) {
        dependents_.push_back(maker);
    }
}

void ReferenceTarget::removeDependent(ReferenceMaker* maker) {
    auto it = std::find(dependents_.begin(), dependents_.end(), maker);
    if (it != dependents_.end()) {
        dependents_.erase(it);
    }
}

bool ReferenceTarget::hasDependent(const ReferenceMaker* maker, uint64_t serial) const {
    // Only a maker still in the list is alive, so its serial may be read.
    return std::find(dependents_.begin(), dependents_.end(), maker) != dependents_.end() &&
           maker->serial_ == serial;
}

// Deletes the target only when nobody depends on it, it isn't being deleted already and its class
// allows it. During a notification the wish is only noted, since the loop there still uses this
// object.
void ReferenceTarget::releaseIfOrphan() {
    if (!dependents_.empty() || deleting_ || !DeletedWithLastDependent()) {
        return;
    }
    if (notifyDepth_ > 0) {
        pendingOrphan_ = true;
        return;
    }
    DeleteMe();
}

RefResult ReferenceTarget::NotifyDependents(const Interval& changeInt, PartID partID,
                                            RefMessage message, SClass_ID sclass, BOOL propagate,
                                            RefTargetHandle hTarget) {
    if (!hTarget) {
        hTarget = this;
    }
    // Works on a copy because a dependent may add or remove links while it is being notified.
    // Dependents added meanwhile don't get this message.
    std::vector<std::pair<ReferenceMaker*, uint64_t>> snapshot;
    snapshot.reserve(dependents_.size());
    for (ReferenceMaker* d : dependents_) {
        snapshot.emplace_back(d, d->serial_);
    }
    ++notifyDepth_;
    for (const auto& [d, serial] : snapshot) {
        if (!hasDependent(d, serial)) {
            continue; // removed (or freed) by an earlier dependent
        }
        // Skipping a dependent here also keeps the message from travelling further up through it.
        if (sclass != NOTIFY_ALL && d->SuperClassID() != sclass) {
            continue;
        }
        if (messageTrace) {
            messageTrace(messageTraceContext, this, d, message);
        }
        // A fresh copy for each dependent, so that a change one of them makes to it reaches
        // neither the next dependent nor the levels above.
        PartID part = partID;
        const RefResult r = d->NotifyRefChanged(changeInt, hTarget, part, message, propagate);
        // A deletion concerns the deleted target's own dependents only.
        if (r != REF_SUCCEED || !propagate || message == REFMSG_TARGET_DELETED ||
            !hasDependent(d, serial) || !d->IsRefTarget()) {
            continue;
        }
        auto* next = static_cast<ReferenceTarget*>(d);
        // A target already notifying is on the current path: passing the message on would
        // loop around a cycle of references.
        if (next->notifyDepth_ == 0) {
            // The null target makes the next level report itself as the sender, so its dependents
            // see the object they refer to directly.
            next->NotifyDependents(changeInt, partID, message, sclass, propagate, nullptr);
        }
    }
    // Only the outermost call acts on postponed requests. A requested deletion takes precedence
    // over the orphan check, and as the object may be gone afterwards, nothing below may touch a
    // member.
    if (--notifyDepth_ == 0) {
        if (pendingDelete_) {
            pendingDelete_ = false;
            pendingOrphan_ = false;
            DeleteMe();
        } else if (pendingOrphan_) {
            pendingOrphan_ = false;
            releaseIfOrphan();
        }
    }
    return REF_SUCCEED;
}

// Visits direct dependents only. The first nonzero result ends the walk and is returned.
int ReferenceTarget::DoEnumDependents(DependentEnumProc* proc) {
    std::vector<std::pair<ReferenceMaker*, uint64_t>> snapshot;
    for (ReferenceMaker* d : dependents_) {
        snapshot.emplace_back(d, d->serial_);
    }
    for (const auto& [d, serial] : snapshot) {
        if (hasDependent(d, serial)) {
            if (int r = proc->proc(d)) {
                return r;
            }
        }
    }
    return 0;
}

// The base class can't copy itself. CloneRef then returns null and records no mapping.
RefTargetHandle ReferenceTarget::Clone(RemapDir& remap) {
    return nullptr;
}

void ReferenceTarget::DeleteMe() {
    if (deleting_) {
        return;
    }
    if (notifyDepth_ > 0) {
        pendingDelete_ = true;
        return;
    }
    // Set before the message goes out, so that a dependent calling DeleteMe or dropping its
    // reference in response doesn't start the deletion a second time.
    deleting_ = true;
    NotifyDependents(FOREVER, PART_ALL, REFMSG_TARGET_DELETED);
    std::vector<ReferenceMaker*> deps;
    deps.swap(dependents_);
    for (ReferenceMaker* d : deps) {
        for (int i = 0, n = d->NumRefs(); i < n; ++i) {
            if (d->GetReference(i) == this) {
                d->SetReference(i, nullptr);
            }
        }
        d->targets_.erase(std::remove(d->targets_.begin(), d->targets_.end(), this),
                          d->targets_.end());
    }
    // Done while the object is still complete, because it needs the derived class's NumRefs and
    // SetReference.
    DeleteAllRefs();
    DeleteThis();
}

// Two references to the same source get the same clone, so sharing survives the copy.
RefTargetHandle RemapDir::CloneRef(RefTargetHandle from) {
    if (!from) {
        return nullptr;
    }
    if (RefTargetHandle to = FindMapping(from)) {
        return to;
    }
    RefTargetHandle to = from->Clone(*this);
    // Clone may already have entered the pair through BaseClone, hence the second lookup.
    if (to && !FindMapping(from)) {
        AddEntry(from, to);
    }
    return to;
}

RefTargetHandle RemapDir::FindMapping(RefTargetHandle from) {
    for (const auto& [f, t] : map_) {
        if (f == from) {
            return t;
        }
    }
    return nullptr;
}

// Doesn't look for an existing entry. With duplicates, FindMapping returns the one added first.
void RemapDir::AddEntry(RefTargetHandle hfrom, RefTargetHandle hto) {
    map_.emplace_back(hfrom, hto);
}
