// The host's implementation of the core interface: one scene of nodes per session, the current
// time and animation range, the current renderer, and a library that keeps the scene's
// materials alive whether or not a node uses them.
#pragma once

#include "platform/host/interface.h"
#include "platform/host/viewport.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

class Mtl;
class Texmap;

namespace KovaHost {

// The windows Interface::RegisterDlgWnd holds (tab_dialog.h).
const std::vector<HWND>& registeredDialogWindows();

// The renderer the host makes when no other is configured: the render plug-in's production
// renderer, found only once that module is loaded.
constexpr Class_ID DEFAULT_RENDERER_CLASS_ID(0x73BAB286, 0x77F8FD0C);

class HostCore : public IObjParam {
public:
    static HostCore& instance();

    TimeValue GetTime() override { return time_; }
    void SetTime(TimeValue t, BOOL redraw = TRUE) override;
    Interval GetAnimRange() override { return animRange_; }
    INode* GetRootNode() override;
    INode* CreateObjectNode(Object* obj) override;
    INode* GetINodeByHandle(ULONG handle) override;
    INode* GetINodeByName(const MCHAR* name) override;
    void DeleteNode(INode* node, BOOL keepChildPosition = TRUE, BOOL redraw = TRUE) override;
    void* CreateInstance(SClass_ID superID, Class_ID classID) override;
    Renderer* GetCurrentRenderer(bool createRendererIfItDoesntExist = true) override;
    Renderer* GetProductionRenderer() override;
    HWND GetMainWindow() override;
    void DisableAccelerators() override;
    void EnableAccelerators() override;
    BOOL AcceleratorsEnabled() override { return accelerators_; }
    BOOL GetQuietMode() override { return quiet_; }
    void setQuietMode(bool on) { quiet_ = on; }
    // "disable", "enable" per call.
    const std::vector<std::string>& acceleratorCalls() const { return acceleratorCalls_; }
    // The windows RegisterDlgWnd was told of, in order (until the scene is reset).
    const std::vector<HWND>& dialogWindows() const { return KovaHost::registeredDialogWindows(); }
    IRenderElementMgr* GetRenderElementMgr(int renderSettingID) override;
    int NumAtmospheric() override;
    Atmospheric* GetAtmospheric(int i) override;
    void SetAtmospheric(int i, Atmospheric* atmos) override;
    void AddAtmosphere(Atmospheric* atmos) override;
    void DeleteAtmosphere(int i) override;
    void AddLightToScene(INode* node) override;
    IScene* GetScene() override;
    void SetupRendParams(RendParams& rp, ViewExp* vpt, int renderType = 0) override;
    int GetRendWidth() override { return renderWidth_; }
    int GetRendHeight() override { return renderHeight_; }
    float GetRendPixelAspect() override { return pixelAspect_; }
    const MSTR& GetCurFilePath() override { return curFilePath_; }
    const MSTR& GetCurFileName() override { return curFileName_; }
    const MCHAR* GetDir(int which) override;
    int GetSelNodeCount() override;
    INode* GetSelNode(int i) override;
    ViewExp& GetActiveViewExp() override;
    void RegisterTimeChangeCallback(TimeChangeCallback* tc) override;
    void UnRegisterTimeChangeCallback(TimeChangeCallback* tc) override;
    void RedrawViews(TimeValue t, DWORD vpFlags = 0, ReferenceTarget* change = nullptr) override;
    const MCHAR* FormatUniverseValue(float value) override;
    BOOL IsNetServer() override { return FALSE; }
    // Host-side: the scene file (empty: never saved) and the scenes folder.
    void setCurrentFile(const std::u16string& path);
    void setScenesFolder(const std::u16string& folder) { scenesDir_ = folder; }
    // The times RedrawViews ran at (SetTime's redraws included).
    const std::vector<TimeValue>& redraws() const { return redraws_; }
    // Makes node the only selected node.
    void selectOnly(INode* node);
    // The render settings' output (the scene file's "render" size and pixel aspect).
    void setRenderOutput(int width, int height, float pixelAspect);
    // The light nodes modules handed over through AddLightToScene, in order.
    const std::vector<INode*>& addedLights() const { return addedLights_; }
    // Keeps a texture map alive with the scene (the scene file's maps), once.
    void addMap(Texmap* m);
    // The maps the scene keeps, in the order they were added.
    std::vector<Texmap*> maps() const;
    // The scene's viewports (the scene file's views), in order.
    void setViews(std::vector<ViewCamera> views);
    const std::vector<ViewCamera>& views() const { return views_; }

    // Host-side.
    void setAnimRange(Interval range) { animRange_ = range; }
    // Nodes other than the root, in creation order.
    const std::vector<INode*>& nodes() const { return nodes_; }
    // Keeps m alive with the scene.
    void addMaterial(Mtl* m);
    std::vector<Mtl*> materials() const;
    // The class the current renderer is made from when it is missing; a renderer of another
    // class made before is dropped.
    void setRendererClass(Class_ID id);
    Class_ID rendererClass() const { return rendererClass_; }
    // Objects whose parameters are being edited (their rollouts open), in order.
    void beginEditing(Object* obj);
    void endEditing(Object* obj);
    void endAllEditing();
    const std::vector<Object*>& editing() const { return editing_; }
    // Frees every node, object, material and the renderer; the time settings and the renderer
    // class go back to the defaults. Handles are not reused.
    void resetScene();
    // Clears flags on every node and everything it references, as the host does before an
    // asset enumeration that checks A_WORK1.
    void clearAnimatableFlag(DWORD flags);
    // The reason of the last CreateInstance that answered null.
    const std::string& lastError() const { return lastError_; }

private:
    HostCore();
    ~HostCore() override;
    INode* root_ = nullptr;
    std::vector<INode*> nodes_;
    class Holder;
    Holder* materials_ = nullptr;
    Holder* renderer_ = nullptr;
    Holder* atmospherics_ = nullptr;
    Holder* maps_ = nullptr;
    std::vector<INode*> addedLights_;
    std::vector<ViewCamera> views_;
    int renderWidth_ = 640, renderHeight_ = 480;
    float pixelAspect_ = 1.0f;
    IRenderElementMgr* elements_ = nullptr;
    TimeValue time_ = 0;
    Interval animRange_;
    ULONG nextHandle_ = 1;
    Class_ID rendererClass_ = DEFAULT_RENDERER_CLASS_ID;
    std::string lastError_;
    HWND mainWindow_ = nullptr;
    std::vector<Object*> editing_;
    bool accelerators_ = true;
    bool quiet_ = false;
    std::vector<std::string> acceleratorCalls_;
    MSTR curFilePath_, curFileName_;
    std::u16string scenesDir_;
    std::vector<TimeChangeCallback*> timeCallbacks_;
    std::vector<TimeValue> redraws_;
    std::unique_ptr<ViewExp> activeView_;
    std::u16string formatted_;
};

} // namespace KovaHost
