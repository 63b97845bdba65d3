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
    virtual BaseInterface* GetInterface(Interface_ID id) { return nullptr; }
};

class ClassDesc2 : public ClassDesc {
public:
    ~ClassDesc2() override;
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
