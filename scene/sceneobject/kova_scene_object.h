// KovaSceneGeomObject: the host's geometric object whose content is a kvscene file, with its
// class descriptor and parameter block. Built only into the kovascene2020 module.
#pragma once

#include "core/char_string.h"
#include "platform/host/asset.h"
#include "platform/host/classdesc.h"
#include "platform/host/object.h"
#include "platform/host/paramblock.h"
#include "platform/krender/krender.h"
#include "scene/lang/stateful_parser_plugin.h"
#include "scene/preview/preview_cache.h"

#include <memory>
#include <vector>

class Mtl;

namespace KovaScene {

constexpr Class_ID KOVA_SCENE_CLASS_ID(0x0A4746AE, 0x53C62A88);

// Interface numbers the object answers.
constexpr ULONG RENDER_OBJECT_INTERFACE = 0x20122002;
constexpr ULONG SCENE_NODE_LOADER_PARAMS_INTERFACE = 0x201A1101;

// Asset type of the two file-name parameters: an external link.
constexpr int SCENE_FILE_ASSET_TYPE = 7;

// Parameter ids of "KovaSceneParams"; ids are saved with scenes and addressed by scripts.
enum ParamId : ParamID {
    pb_enabled = 0,
    pb_scenefilePath = 1,
    pb_flipAxis = 2,
    pb_addLights = 3,
    pb_useAnimOverrides = 4,
    pb_animType = 5,
    pb_animSpeed = 6,
    pb_animOffset = 7,
    pb_animStart = 8,
    pb_animLength = 9,
    pb_useSceneOverrides = 10,
    pb_overrideFilePath = 11,
    pb_overrideSnippet = 12,
    pb_drawHair = 13,
    pb_drawLights = 14,
    pb_loadMode = 15,
};

// Playback modes of the animation override.
enum AnimType : int { anim_loop = 0, anim_once = 1, anim_pingPong = 2, anim_still = 3 };

// What an outside loader sets on the object through interface 0x201A1101.
class SceneNodeLoaderParams {
public:
    virtual ~SceneNodeLoaderParams();
    virtual void setFilePath(const KUtils::CharString& path) { filePath = path; }
    virtual const KUtils::CharString& getFilePath() const { return filePath; }
    virtual void setOverrideMaterial(Mtl* material, KUtils::KRenderMtl* renderMaterial) {
        overrideMtl = material;
        overrideRenderMtl = renderMaterial;
    }
    virtual void getOverrideMaterial(Mtl*& material, KUtils::KRenderMtl*& renderMaterial) const {
        material = overrideMtl;
        renderMaterial = overrideRenderMtl;
    }
    virtual void setScale(float value) { scale = value; }
    virtual float getScale() const { return scale; }
    virtual void setOverrideValue(float value) { overrideValue = value; }
    virtual float getOverrideValue() const { return overrideValue; }
    virtual int getOverrideId() const { return overrideId; }
    virtual void setOverrideId(int id) { overrideId = id; }
    virtual void setLoaderFlags(int flags) { loaderFlags = flags; }
    virtual int getLoaderFlags() const { return loaderFlags; }

    KUtils::CharString filePath;
    Mtl* overrideMtl = nullptr;
    int overrideId = -1;
    float scale = 1.0f;
    KUtils::KRenderMtl* overrideRenderMtl = nullptr;
    float overrideValue = 1.0f;
    int loaderFlags = 0;
};

// The host object; its render-object part is what the render plug-in drives (one instance per
// node), its loader part what an outside loader presets.
class KovaSceneGeomObject : public SimpleObject2,
                            public KUtils::KRenderObject,
                            public SceneNodeLoaderParams {
public:
    KovaSceneGeomObject();
    // Also the render-object part's: deleting through that part deletes the whole object.
    ~KovaSceneGeomObject() override;

    void GetClassName(MSTR& s) override { s = u"KovaScene"; }
    SClass_ID SuperClassID() override { return GEOMOBJECT_CLASS_ID; }
    Class_ID ClassID() override { return KOVA_SCENE_CLASS_ID; }
    void BeginEditParams(IObjParam* ip, ULONG flags, Animatable* prev) override;
    void EndEditParams(IObjParam* ip, ULONG flags, Animatable* next) override;
    void* GetInterface(ULONG id) override;
    using SimpleObject2::GetInterface;
    void ReleaseInterface(ULONG id, void* i) override;
    int NumSubs() override { return 1; }
    Animatable* SubAnim(int i) override;
    MSTR SubAnimName(int i) override;
    void EnumAuxFiles(AssetEnumCallback& assetEnum, DWORD flags) override;
    virtual int NumParamBlocks() { return 1; }
    virtual IParamBlock2* GetParamBlock(int) { return pblock2; }
    virtual IParamBlock2* GetParamBlockByID(BlockID id);
    int NumRefs() override { return 1; }
    RefTargetHandle GetReference(int i) override;
    void SetReference(int i, RefTargetHandle rtarg) override;
    RefResult NotifyRefChanged(const Interval& changeInt, RefTargetHandle hTarget, PartID& partID,
                               RefMessage message, BOOL propagate) override;
    RefTargetHandle Clone(RemapDir& remap) override;
    int GetObjectDisplayRequirement() const override { return 1; }
    // The viewport (kova_scene_display.cpp): the host mesh as render items, lights and hair as
    // lines over the preview, hit tests of both.
    bool PrepareDisplay(const DisplayContext& context) override;
    bool UpdatePerNodeItems(const DisplayContext& context, NodeContext& nodeContext,
                            RenderItemContainer& targetRenderItemContainer) override;
    int Display(TimeValue t, INode* inode, ViewExp* vpt, int flags) override;
    int HitTest(TimeValue t, INode* inode, int type, int crossing, int flags, IPoint2* p,
                ViewExp* vpt) override;
    // Lights and hair of the preview at t in the node's colours; nothing without a preview.
    void drawPreview(GraphicsWindow* gw, INode* node, TimeValue t);
    CreateMouseCallBack* GetCreateMouseCallBack() override;
    void Snap(TimeValue, INode*, SnapInfo*, IPoint2*, ViewExp*) override {}
    void GetWorldBoundBox(TimeValue t, INode* inode, ViewExp* vpt, Box3& box) override;
    void GetLocalBoundBox(TimeValue t, INode* inode, ViewExp* vpt, Box3& box) override;
    void GetDeformBBox(TimeValue t, Box3& box, Matrix3* tm = nullptr, BOOL useSel = FALSE) override;
    ObjectState Eval(TimeValue) override { return ObjectState(this); }
    int CanConvertToType(Class_ID) override { return 0; }
    Object* ConvertToType(TimeValue, Class_ID) override { return nullptr; }
    Interval ObjectValidity(TimeValue) override { return FOREVER; }
    BOOL IsInstanceDependent() override;
    Mesh* GetRenderMesh(TimeValue t, INode* inode, View& view, BOOL& needDelete) override;
    int NumberOfRenderMeshes() override { return 0; }
    void BuildMesh(TimeValue t) override;
    void UpdateMesh(TimeValue t) override;
    BOOL OKtoDisplay(TimeValue) override { return TRUE; }
    void InvalidateUI() override;

    // The render-object part.
    int init(const ObjectState& objectState, INode* node, KUtils::KovaCore* core) override;
    // The node's instance, its plug-ins made in the core; null (the error reported to the render
    // host's sink) when the core cannot make the scene plug-in.
    KUtils::KRenderInstance* newRenderInstance(INode* node, KUtils::KovaCore* core,
                                               int renderId) override;
    void deleteRenderInstance(KUtils::KRenderInstance* instance) override;
    void reserved() override {}

    // The parameter's text as UTF-8; for scenefilePath an outside loader's non-empty filePath
    // comes first.
    KUtils::CharString getPathParam(ParamID id);
    // The file the parameter names at t: found by the host's file resolution, frame fields
    // expanded at the scene frame. Null when the parameter is empty.
    KUtils::CharString resolveScenePath(ParamID id, TimeValue t);
    // The scene file to preview at t: for a frame pattern, the sequence's file nearest to frame
    // 0 when one exists.
    KUtils::CharString getScenePathAtTime(TimeValue t);
    // The scene frame that host time t shows, through the animation override when it is on.
    double getAnimFrame(TimeValue t);
    // The preview scene of the file at t, through the module's cache; null without one.
    KUtils::Kvscene::Preview::KvsceneDesc* getPreview(TimeValue t);
    // Whether the preview's axes are converted: flipAxis 2 always, 1 when the scene declares an
    // up axis (flipAxis read at time 0).
    bool isAxisFlipped(const KUtils::Kvscene::Preview::KvsceneDesc* preview);
    static double computeAnimFrame(double frame, int type, int start, int length, double offset,
                                   double speed, double* outSpeed = nullptr);

    bool meshDirty() const { return meshDirty_; }
    void setMeshDirty(bool dirty) { meshDirty_ = dirty; }
    const Box3& localBox() const { return localBox_; }
    KUtils::StatefulParserPlugin* parserPlugin() { return parserPlugin_.get(); }

    // The snippet editors open on this object: their windows go with it.
    std::vector<HWND>& snippetEditors() { return snippetEditors_; }

private:
    std::vector<HWND> snippetEditors_;
    Box3 localBox_;
    bool meshDirty_ = true;
    std::unique_ptr<KUtils::StatefulParserPlugin> parserPlugin_;
};

// A host text as UTF-8; an absent or empty text gives a string without text.
KUtils::CharString hostTextToUtf8(const MCHAR* text);

// The frame to expand a pattern with: floor(frame), saturated to the int range (0 for NaN).
int saturatedFrame(double frame);

class KovaSceneClassDesc : public ClassDesc2 {
public:
    int IsPublic() override { return 1; }
    void* Create(BOOL loading = FALSE) override;
    const MCHAR* ClassName() override { return u"KovaScene"; }
    SClass_ID SuperClassID() override { return GEOMOBJECT_CLASS_ID; }
    Class_ID ClassID() override { return KOVA_SCENE_CLASS_ID; }
    const MCHAR* Category() override { return u"Kova"; }
    int BeginCreate(Interface*) override { return 0; }
    int EndCreate(Interface*) override { return 0; }
    BOOL OkToCreate(Interface*) override { return TRUE; }
    BOOL HasClassParams() override { return FALSE; }
    void EditClassParams(HWND) override {}
    BOOL NeedsToSave() override { return FALSE; }
    DWORD InitialRollupPageState() override { return 0x7FFFFFFF; }
    const MCHAR* InternalName() override { return u"KovaScene"; }
    HINSTANCE HInstance() override;
    using ClassDesc2::SetUserDlgProc;
    void SetUserDlgProc(ParamBlockDesc2* pbd, ParamMap2UserDlgProc* proc) override;
};

// The settings of every preview the object asks for, for the mesh and the drawing alike, so
// that both share one cache entry.
const KUtils::Kvscene::Preview::PreviewSettings& scenePreviewSettings();

// The module-wide state, made by the module's start-up: the preview cache, the axis-flip
// matrix ((x, y, z) becomes (x, -z, y)) and the descriptors.
KUtils::Kvscene::Preview::KvscenePreviewCache& previewCache();
const Matrix3& axisFlipMatrix();
KovaSceneClassDesc& kovaSceneClassDesc();
ParamBlockDesc2& kovaSceneParamsDesc();
HINSTANCE moduleHandle();

} // namespace KovaScene
