// The core interface: the host application as a module sees it, through GetCOREInterface().
#pragma once

#include "platform/host/inode.h"
#include "platform/host/ref.h"

class Atmospheric;
class IScene;
class ViewExp;
class TimeChangeCallback;
class ViewWindow;
class RedrawViewsCallback;
struct RendParams;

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
    // Modeless dialog windows the host is told of (tab_dialog.h), so that they get the host's
    // keyboard messages; registering one twice keeps it once. Both answer TRUE.
    virtual int RegisterDlgWnd(HWND hDlg);
    virtual int UnRegisterDlgWnd(HWND hDlg);
    // Extended viewports (view_window.h): kinds of view window modules offer, registered once
    // each; callbacks RedrawViews calls in registration order; the two requests a view's window
    // makes of the host when clicked, both recorded.
    virtual void RegisterViewWindow(ViewWindow* vw);
    virtual void UnRegisterViewWindow(ViewWindow* vw);
    virtual void RegisterRedrawViewsCallback(RedrawViewsCallback* cb);
    virtual void UnRegisterRedrawViewsCallback(RedrawViewsCallback* cb);
    virtual void MakeExtendedViewActive(HWND hWnd);
    virtual void PutUpViewMenu(HWND hWnd, IPoint2 pt);
    // Quiet mode: no progress windows or other pop-ups.
    virtual BOOL GetQuietMode() = 0;
    // The scene's atmospheric effects in order, each a reference of the scene: an index
    // outside the list answers null and changes nothing; null is never added.
    virtual int NumAtmospheric() = 0;
    virtual Atmospheric* GetAtmospheric(int i) = 0;
    virtual void SetAtmospheric(int i, Atmospheric* atmos) = 0;
    virtual void AddAtmosphere(Atmospheric* atmos) = 0;
    virtual void DeleteAtmosphere(int i) = 0;
    // Makes a node a light of the scene's renders (a node of the scene holding a light object).
    virtual void AddLightToScene(INode* node) = 0;
    // The scene's node walk.
    virtual IScene* GetScene() = 0;
    // The render settings' output: rp gets the width, height and pixel aspect (its other fields
    // keep their defaults) and renderType as its render type; vpt is not read.
    virtual void SetupRendParams(RendParams& rp, ViewExp* vpt, int renderType = 0) = 0;
    virtual int GetRendWidth() = 0;
    virtual int GetRendHeight() = 0;
    virtual float GetRendPixelAspect() = 0;
    // The current scene file: its full path and its name (empty for a scene never saved).
    virtual const MSTR& GetCurFilePath() = 0;
    virtual const MSTR& GetCurFileName() = 0;
    // A host folder (APP_SCENE_DIR: the scenes folder).
    virtual const MCHAR* GetDir(int which) = 0;
    // The selected nodes, in creation order.
    virtual int GetSelNodeCount() = 0;
    virtual INode* GetSelNode(int i) = 0;
    // The active view (the scene's first).
    virtual ViewExp& GetActiveViewExp() = 0;
    // SetTime calls each callback's TimeChanged in registration order, then redraws.
    virtual void RegisterTimeChangeCallback(TimeChangeCallback* tc) = 0;
    virtual void UnRegisterTimeChangeCallback(TimeChangeCallback* tc) = 0;
    // Asks every node's world bounding box at t, as a redraw does; every call is recorded.
    virtual void RedrawViews(TimeValue t, DWORD vpFlags = 0, ReferenceTarget* change = nullptr) = 0;
    // A length in system units (inches) as the display units show it; the text lives until the
    // next call.
    virtual const MCHAR* FormatUniverseValue(float value) = 0;
    // Whether the host renders for a network manager (never).
    virtual BOOL IsNetServer() = 0;
};

// A node walk's callback: TREE_CONTINUE goes on, TREE_IGNORECHILDREN skips the node's
// children, TREE_ABORT ends the walk.
constexpr int TREE_CONTINUE = 0;
constexpr int TREE_IGNORECHILDREN = 1;
constexpr int TREE_ABORT = 2;
class ITreeEnumProc {
public:
    virtual ~ITreeEnumProc() = default;
    virtual int callback(INode* node) = 0;
};

class IScene {
public:
    virtual ~IScene() = default;
    // Every node below the root, depth first in child order, each before its children; answers
    // 1 when the walk ran to its end, 0 when a callback aborted it.
    virtual int EnumTree(ITreeEnumProc* proc) = 0;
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
