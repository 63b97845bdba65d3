// The component framework of the grid's host objects: CBaseComponent takes an object's identity
// (class id, super class, class name, default node name) from its class descriptor and clones
// through the host; Versionable adds a saved version word and a post-load migration.
#pragma once

#include "platform/host/chunkio.h"
#include "platform/host/classdesc.h"
#include "platform/host/object.h"
#include "platform/host/paramblock.h"

#include <cstdint>

class CBaseComponent : public SimpleObject2 {
public:
    // The rollout procedure the framework attaches: command messages go to the component's
    // command handler, every message to its message handler.
    class DefaultDlgProc : public ParamMap2UserDlgProc {
    public:
        explicit DefaultDlgProc(CBaseComponent* owner) : object(owner) {}
        INT_PTR DlgProc(TimeValue t, IParamMap2* map, HWND hWnd, UINT msg, WPARAM wParam,
                        LPARAM lParam) override;
        void DeleteThis() override {} // embedded in the component

        CBaseComponent* object;
        IParamMap2* map = nullptr;
    };

    CBaseComponent() : defaultDlgProc(this) {}

    Class_ID ClassID() override;
    SClass_ID SuperClassID() override;
    void GetClassName(MSTR& s) override;
    // A new instance of this class through the host, each reference the remap's clone of ours.
    RefTargetHandle Clone(RemapDir& remap) override;

    // Slots the framework adds.
    virtual ClassDesc2* GetClassDesc() { return nullptr; }
    virtual int GetCreationMode() { return 0; }
    virtual void OnCommand(int controlId) {}
    virtual void OnMessage(TimeValue t, IParamMap2* map, HWND hWnd, UINT msg, WPARAM wParam,
                           LPARAM lParam) {}
    virtual void reserved5() {}
    virtual void reserved6() {}

    // The name a new node of this object gets: the descriptor's class name (empty without one).
    MSTR defaultNodeName();

    DefaultDlgProc defaultDlgProc;
};

// A saved version word (its own chunk) and a post-load pass: the hook, then the migration.
template <class Base>
class Versionable : public Base {
public:
    // Registered by Load; runs the object's post-load hook, then updateNodeVersion, then deletes
    // itself.
    class PostLoad : public PostLoadCallback {
    public:
        explicit PostLoad(Versionable* owner) : object(owner) {}
        void proc(ILoad*) override {
            object->postLoadHook();
            object->updateNodeVersion();
            delete this;
        }
        int Priority() override { return 5; }
        Versionable* object;
    };

    IOResult Save(ISave* isave) override {
        isave->BeginChunk(versionChunkId());
        isave->WriteValue(version);
        isave->EndChunk();
        return IO_OK;
    }
    // The version of the file (0 when it has no version chunk); other chunks are skipped.
    IOResult Load(ILoad* iload) override {
        version = 0;
        while (iload->OpenChunk() == IO_OK) {
            if (iload->CurChunkID() == versionChunkId()) {
                int32_t v = 0;
                if (iload->ReadValue(v) == IO_OK) {
                    version = v;
                }
            }
            iload->CloseChunk();
        }
        iload->RegisterPostLoadCallback(new PostLoad(this), 5);
        return IO_OK;
    }

    virtual void postLoadHook() {}
    virtual void updateNodeVersion() = 0;
    virtual USHORT versionChunkId() = 0;

    int32_t version = 0;
};
