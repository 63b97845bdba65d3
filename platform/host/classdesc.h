// Class descriptors and the host's class directory.
//
// A module hands the host one descriptor per class (LibClassDesc); the host makes instances
// through Create. Create answers the object as void*: the host reads it as the Animatable at the
// start of the object, which the single-inheritance chain of every host base guarantees.
#pragma once

#include "platform/host/ref.h"

#include <string>
#include <vector>

class Interface;
class FPInterface;
class FPInterfaceDesc;

class ClassDesc {
public:
    virtual ~ClassDesc();
    virtual int IsPublic() = 0;
    // A new instance made with the host's heap operators; loading is TRUE when the host is about
    // to load the object's data from a file.
    virtual void* Create(BOOL loading = FALSE) = 0;
    virtual const MCHAR* ClassName() = 0;
    virtual SClass_ID SuperClassID() = 0;
    virtual Class_ID ClassID() = 0;
    virtual const MCHAR* Category() = 0;
    virtual const MCHAR* InternalName() { return nullptr; }
    virtual HINSTANCE HInstance() { return nullptr; }
    virtual int BeginCreate(Interface* i) { return 0; }
    virtual int EndCreate(Interface* i) { return 0; }
    virtual BOOL OkToCreate(Interface* i) { return TRUE; }
    virtual BOOL HasClassParams() { return FALSE; }
    virtual void EditClassParams(HWND hParent) {}
    virtual BOOL NeedsToSave() { return FALSE; }
    virtual IOResult Save(ISave* isave) { return IO_OK; }
    virtual IOResult Load(ILoad* iload) { return IO_OK; }
    virtual DWORD InitialRollupPageState() { return 0x7FFFFFFF; }
    // The published interfaces whose descriptors name this class descriptor, in the order they
    // were built; by id and by internal name (null when absent).
    virtual int NumInterfaces();
    virtual FPInterface* GetInterfaceAt(int i);
    virtual FPInterface* GetInterface(Interface_ID id);
    virtual FPInterface* GetInterface(const MCHAR* name);

    // Host-side: a descriptor appends itself when it is built and leaves when it goes.
    void AddInterface(FPInterfaceDesc* desc);
    void RemoveInterface(FPInterfaceDesc* desc);

private:
    std::vector<FPInterfaceDesc*> interfaces_;
};

class ParamBlockDesc2;
class ParamMap2UserDlgProc;
class IObjParam;
class IParamMap2;

// A class descriptor with parameter blocks: its block descriptors register with it, it makes
// the auto-constructed blocks of a new object and opens and closes the maps of the auto-UI
// blocks while the object is edited.
class ClassDesc2 : public ClassDesc {
public:
    ~ClassDesc2() override;
    virtual int NumParamBlockDescs() { return int(pbDescs_.size()); }
    virtual ParamBlockDesc2* GetParamBlockDesc(int i);
    // Null for a negative id: a descriptor whose id is negated is hidden from lookups.
    virtual ParamBlockDesc2* GetParamBlockDescByID(short id);
    virtual void AddParamBlockDesc(ParamBlockDesc2* pbd);
    // Each auto-construct descriptor gets a new block with its defaults, which becomes
    // reference ref_no of owner.
    virtual void MakeAutoParamBlocks(ReferenceMaker* owner);
    // Attaches proc to map 0 (or mapId) of the descriptor, deleting the procedure before.
    virtual void SetUserDlgProc(ParamBlockDesc2* pbd, ParamMap2UserDlgProc* proc);
    virtual void SetUserDlgProc(ParamBlockDesc2* pbd, short mapId, ParamMap2UserDlgProc* proc);
    // Opens every map of obj's auto-UI blocks; EndEditParams closes them, deleting their
    // procedures.
    virtual void BeginEditParams(IObjParam* ip, ReferenceMaker* obj, ULONG flags, Animatable* prev);
    virtual void EndEditParams(IObjParam* ip, ReferenceMaker* obj, ULONG flags, Animatable* next);
    // Refreshes parameter id (every parameter for -1) on every open map of the descriptor.
    virtual void InvalidateUI(ParamBlockDesc2* pbd, short id = -1, int tabIndex = -1);
    // Every block of obj made from this class's descriptors back to its defaults.
    virtual void Reset(ReferenceMaker* obj, BOOL updateUI = TRUE, BOOL callSetHandlers = TRUE);
    // Forgets a descriptor (a run-time one, before its owner deletes it).
    virtual void RemoveParamBlockDesc(ParamBlockDesc2* pbd);

    // Host-side: the maps open now.
    const std::vector<IParamMap2*>& openMaps() const { return openMaps_; }

private:
    std::vector<ParamBlockDesc2*> pbDescs_;
    std::vector<IParamMap2*> openMaps_;
};

namespace KovaHost {

class HostModule;

struct ClassEntry {
    ClassDesc* desc;
    HostModule* module; // null for the host's own classes
    int index;          // LibClassDesc index
};

// Every class the host knows, in registration order.
class ClassDirectory {
public:
    static ClassDirectory& instance();
    // False (nothing registered) when a class of that super class and id is already known.
    bool add(ClassDesc* desc, HostModule* module, int index);
    void removeModule(HostModule* module);
    const ClassEntry* find(SClass_ID superClass, Class_ID id) const;
    // Any super class.
    const ClassEntry* findById(Class_ID id) const;
    const ClassEntry* findByName(const std::u16string& className) const;
    const ClassEntry* findByInternalName(const std::u16string& internalName) const;
    const std::vector<ClassEntry>& entries() const { return entries_; }

private:
    ClassDirectory();
    std::vector<ClassEntry> entries_;
};

// Calls desc->Create, catching what it throws: null with the reason in error.
Animatable* createFromDesc(ClassDesc* desc, BOOL loading, std::string& error);

} // namespace KovaHost
