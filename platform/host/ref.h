// Animatables, reference makers and reference targets: the host's dependency graph.
//
// A maker holds numbered reference slots to targets; a target keeps the makers that reference it
// (its dependents) in the order they became dependents. ReplaceReference is the one way a slot
// changes: the maker becomes a dependent of the new target and stops being one of the old, and
// an old target left without dependents is deleted (nodes excepted: the scene owns them).
// Deletion is safe under re-entry: a target that must go while it is notifying is deleted when
// its outermost notification returns, and a dependent removed during a notification is not
// called afterwards.
#pragma once

#include "platform/host/host_heap.h"
#include "platform/host/mstr.h"

#include <cstdint>
#include <vector>

class ReferenceMaker;
class ReferenceTarget;
class RemapDir;
class Interface;
class IObjParam;
class ISave;
class ILoad;
class AssetEnumCallback;

// An interface an object answers by Interface_ID.
class BaseInterface {
public:
    virtual ~BaseInterface() = default;
    virtual Interface_ID GetID() = 0;
};
class INode;
using RefTargetHandle = ReferenceTarget*;
using RefMakerHandle = ReferenceMaker*;

// EnumAuxFiles flags: skip makers already carrying A_WORK1 (setting it on the others).
constexpr DWORD FILE_ENUM_CHECK_AWORK1 = 0x00010000;
constexpr DWORD FILE_ENUM_ACCESSOR_INTERFACE = 0x4000;

// A module's data block attached to an animatable, by (class id, super class, sub id).
struct AppDataChunk {
    Class_ID classID;
    SClass_ID superClassID = 0;
    DWORD subID = 0;
    DWORD length = 0;
    void* data = nullptr; // the host's copy
};

class Animatable {
public:
    KOVA_HOST_HEAP_OPERATORS;

    Animatable();
    virtual ~Animatable();

    virtual Class_ID ClassID() { return Class_ID(0, 0); }
    virtual SClass_ID SuperClassID() { return 0; }
    virtual void GetClassName(MSTR& s) { s = u""; }
    // Frees the object; the default deletes it through the host heap.
    virtual void DeleteThis();
    virtual int NumSubs() { return 0; }
    virtual Animatable* SubAnim(int i) { return nullptr; }
    virtual MSTR SubAnimName(int i) { return MSTR(); }
    virtual void* GetInterface(ULONG id) { return nullptr; }
    virtual BaseInterface* GetInterface(Interface_ID id) { return nullptr; }
    virtual void ReleaseInterface(ULONG id, void* i) {}
    virtual void BeginEditParams(IObjParam* ip, ULONG flags, Animatable* prev) {}
    virtual void EndEditParams(IObjParam* ip, ULONG flags, Animatable* next) {}
    virtual void EnumAuxFiles(AssetEnumCallback& assetEnum, DWORD flags) {}
    // Deletes keys of the animatable's tracks (TRACK_DOALL: every key).
    virtual void DeleteKeys(DWORD flags) {}
    // Host-side: true for reference makers, reference targets and nodes.
    virtual bool IsRefMaker() { return false; }
    virtual bool IsRefTarget() { return false; }

    // Application data: AddAppDataChunk copies length bytes (the caller keeps its buffer) in
    // place of a chunk of the same key; a saved scene keeps its targets' chunks.
    void AddAppDataChunk(Class_ID cid, SClass_ID sid, DWORD sbid, DWORD length, const void* data);
    AppDataChunk* GetAppDataChunk(Class_ID cid, SClass_ID sid, DWORD sbid);
    BOOL RemoveAppDataChunk(Class_ID cid, SClass_ID sid, DWORD sbid);
    // Host-side: every chunk, in the order added.
    int NumAppDataChunks() const;
    AppDataChunk* AppDataChunkAt(int i);

    void SetAFlag(DWORD mask) { aflag_ |= mask; }
    void ClearAFlag(DWORD mask) { aflag_ &= ~mask; }
    BOOL TestAFlag(DWORD mask) const { return (aflag_ & mask) != 0; }

private:
    DWORD aflag_ = 0;
    std::vector<AppDataChunk>* appData_ = nullptr; // allocated by the host on first use
};

class ReferenceMaker : public Animatable {
public:
    ReferenceMaker();
    // Leaves every target it still references (their slots are not read: the derived part is
    // gone), deleting targets that are left without dependents.
    ~ReferenceMaker() override;

    virtual int NumRefs() { return 0; }
    virtual RefTargetHandle GetReference(int i) { return nullptr; }
    // Stores the pointer in slot i; called by the host only, from ReplaceReference and when a
    // referenced target is deleted.
    virtual void SetReference(int i, RefTargetHandle rtarg) {}
    RefResult ReplaceReference(int which, RefTargetHandle newtarg, BOOL delOld = TRUE);
    // Drops every reference slot.
    RefResult DeleteAllRefs();
    virtual RefResult NotifyRefChanged(const Interval& changeInt, RefTargetHandle hTarget,
                                       PartID& partID, RefMessage message, BOOL propagate) {
        return REF_SUCCEED;
    }
    // The maker's own data in a saved scene (its references are the host's to save).
    virtual IOResult Save(ISave* isave) { return IO_OK; }
    virtual IOResult Load(ILoad* iload) { return IO_OK; }
    // Clones every reference of from into to's slots through remap.
    virtual void BaseClone(ReferenceTarget* from, ReferenceTarget* to, RemapDir& remap);
    // Records each file this maker names, then asks every target it references.
    void EnumAuxFiles(AssetEnumCallback& assetEnum, DWORD flags) override;
    bool IsRefMaker() override { return true; }

    // Host-side: a serial number that tells a maker from a later one at the same address.
    uint64_t HostSerial() const { return serial_; }

private:
    friend class ReferenceTarget;
    std::vector<ReferenceTarget*> targets_; // one entry per slot that points at a target
    uint64_t serial_;
};

class ReferenceTarget : public ReferenceMaker {
public:
    ReferenceTarget();
    // Clears every slot that still points here (the host's part of a deletion).
    ~ReferenceTarget() override;

    // Calls NotifyRefChanged of every dependent of a matching super class in the order they
    // became dependents; a dependent that answers REF_SUCCEED and is a target passes the
    // message to its own dependents when propagate is set; REF_STOP ends that branch.
    virtual RefResult NotifyDependents(const Interval& changeInt, PartID partID, RefMessage message,
                                       SClass_ID sclass = NOTIFY_ALL, BOOL propagate = TRUE,
                                       RefTargetHandle hTarget = nullptr);
    // Calls proc for each dependent until it answers nonzero; answers that value.
    virtual int DoEnumDependents(class DependentEnumProc* proc);
    virtual RefTargetHandle Clone(RemapDir& remap);
    bool IsRefTarget() override { return true; }

    // Host-side.
    const std::vector<ReferenceMaker*>& Dependents() const { return dependents_; }
    int NumDependents() const { return int(dependents_.size()); }
    // Nodes are owned by the scene and stay when their last dependent goes.
    virtual bool DeletedWithLastDependent() { return true; }
    // Tells every dependent, clears their slots, drops this target's own references and frees
    // it; while the target is notifying, all that happens when its notification returns.
    void DeleteMe();

private:
    friend class ReferenceMaker;
    void addDependent(ReferenceMaker* maker);
    void removeDependent(ReferenceMaker* maker);
    bool hasDependent(const ReferenceMaker* maker, uint64_t serial) const;
    void releaseIfOrphan();
    void finishDeletion();

    std::vector<ReferenceMaker*> dependents_;
    int notifyDepth_ = 0;
    bool pendingDelete_ = false; // DeleteMe asked while notifying
    bool pendingOrphan_ = false; // last dependent left while notifying
    bool deleting_ = false;
};

class DependentEnumProc {
public:
    virtual ~DependentEnumProc() = default;
    virtual int proc(ReferenceMaker* rmaker) = 0;
};

// Clones targets once per clone operation: a target referenced twice is cloned once.
class RemapDir {
public:
    virtual ~RemapDir() = default;
    // The clone of from within this operation, made by from->Clone on first use.
    virtual RefTargetHandle CloneRef(RefTargetHandle from);
    virtual RefTargetHandle FindMapping(RefTargetHandle from);
    virtual void AddEntry(RefTargetHandle hfrom, RefTargetHandle hto);

private:
    std::vector<std::pair<RefTargetHandle, RefTargetHandle>> map_;
};

namespace KovaHost {

// Called for every NotifyRefChanged the host delivers (kova host run --trace messages).
using MessageTrace = void (*)(void* context, ReferenceTarget* from, ReferenceMaker* to,
                              RefMessage message);
void setMessageTrace(MessageTrace trace, void* context);

} // namespace KovaHost
