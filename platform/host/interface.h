// The core interface: the host application as a module sees it, through GetCOREInterface().
#pragma once

#include "platform/host/inode.h"
#include "platform/host/ref.h"

class Renderer : public ReferenceTarget {
public:
    SClass_ID SuperClassID() override { return RENDERER_CLASS_ID; }
};

class Interface {
public:
    virtual ~Interface();
    virtual TimeValue GetTime() = 0;
    virtual void SetTime(TimeValue t, BOOL redraw = TRUE) = 0;
    virtual Interval GetAnimRange() = 0;
    virtual INode* GetRootNode() = 0;
    // A new node under the root holding obj.
    virtual INode* CreateObjectNode(Object* obj) = 0;
    virtual INode* GetINodeByHandle(ULONG handle) = 0;
    virtual INode* GetINodeByName(const MCHAR* name) = 0;
    // Removes the node from the scene and frees it; its children move to its parent.
    virtual void DeleteNode(INode* node, BOOL keepChildPosition = TRUE, BOOL redraw = TRUE) = 0;
    // A new instance through the class directory, or null.
    virtual void* CreateInstance(SClass_ID superID, Class_ID classID) = 0;
    virtual Renderer* GetCurrentRenderer(bool createRendererIfItDoesntExist = true) = 0;
    virtual Renderer* GetProductionRenderer() = 0;
    virtual HWND GetMainWindow() = 0;
    // One on/off state, the last call winning; every call is recorded.
    virtual void DisableAccelerators() = 0;
    virtual void EnableAccelerators() = 0;
    virtual BOOL AcceleratorsEnabled() = 0;
    // Quiet mode: no progress windows or other pop-ups.
    virtual BOOL GetQuietMode() = 0;
};

class IRenderElementMgr;

class IObjParam : public Interface {
public:
    // The render elements of the production (or the draft) render.
    virtual IRenderElementMgr* GetRenderElementMgr(int renderSettingID) = 0;
};

constexpr int RS_Production = 0;
constexpr int RS_Draft = 1;

Interface* GetCOREInterface();
