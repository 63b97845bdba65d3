// krender2020 stand-in: the host-side render plug-in's bases through which objects take part in
// a render (render objects and their per-node instances), the render global context, and the
// recording render driver that stands in for the real one.
#pragma once

#include "core/char_string.h"
#include "core/progress_callback.h"
#include "platform/host/interface.h"
#include "platform/host/object.h"
#include "platform/host/paramblock.h"
#include "platform/kova/render/kova_core.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

struct RendParams;

namespace KUtils {

// The module's classes: the production renderer and the light-select render element, whose
// block 0 holds the node table and the mode.
constexpr Class_ID kProductionRendererClassId(0x73BAB286, 0x77F8FD0C);
constexpr Class_ID kLightSelectElementClassId(0x651a2649, 0x32332f01);
constexpr ParamID kLightSelectNodesParam = 34;
constexpr ParamID kLightSelectModeParam = 40;

// The interface number an object answers with its render object.
constexpr ULONG kRenderObjectInterfaceId = 0x20122002;

class KRenderInstance;

class KRenderObject {
public:
    KRenderObject();
    virtual ~KRenderObject();
    // Keeps the node and answers 1; 0 tells the driver the object takes no part.
    virtual int init(const ObjectState& objectState, INode* node, KovaCore* core);
    virtual KRenderInstance* newRenderInstance(INode* node, KovaCore* core, int renderId);
    virtual void deleteRenderInstance(KRenderInstance* instance);
    virtual void renderBegin(TimeValue t, KovaCore* core) {}
    virtual void renderEnd(KovaCore* core) {}
    virtual void frameBegin(TimeValue t, KovaCore* core) {}
    virtual void frameEnd(KovaCore* core) {}
    virtual void reserved() {}

    void setDoesSceneOffset(int on) { sceneOffset_ = on; }
    int getDoesSceneOffset() const { return sceneOffset_; }
    INode* getNode() const { return node_; }

private:
    INode* node_ = nullptr;
    int sceneOffset_ = 0;
};

class KRenderInstance {
public:
    KRenderInstance();
    virtual ~KRenderInstance();
    int init(KRenderObject* renderObject, INode* node, KovaCore* core, int renderId);

    virtual KRenderInstance* Next() { return nullptr; }
    virtual Interval MeshValidity() { return FOREVER; }
    virtual int NumLights() { return 0; }
    virtual void* Light(int n) { return nullptr; }
    virtual BOOL CastsShadowsFrom(void* light) { return FALSE; }
    virtual INode* GetINode() { return node; }
    virtual Object* GetEvalObject() { return nullptr; }
    virtual ULONG MtlRequirements(int mtlNum, int faceNum) { return 0; }
    virtual Point3 GetFaceNormal(int faceNum) { return Point3(0, 0, 1); }
    virtual Point3 GetFaceVertNormal(int faceNum, int vertNum) { return Point3(0, 0, 1); }
    virtual void GetFaceVertNormals(int faceNum, Point3 n[3]) {}
    virtual Point3 GetCamVert(int vertNum) { return Point3(); }
    virtual void GetObjVerts(int fnum, Point3 obp[3]) {}
    virtual void GetCamVerts(int fnum, Point3 cp[3]) {}
    virtual int Execute(int cmd, ULONG_PTR arg1 = 0, ULONG_PTR arg2 = 0) { return 0; }
    virtual Mtl* GetMtl(int faceNum) { return nullptr; }
    virtual void renderBegin(TimeValue t, KovaCore* core) {}
    virtual void frameBegin(TimeValue t, KovaCore* core) {}
    virtual void compileGeometry(KovaCore* core) {}
    virtual void frameEnd(KovaCore* core) {}
    virtual void renderEnd(KovaCore* core) {}
    virtual void sampleDisplacementMap(KovaCore* core) {}
    virtual void compileDisplacementMap(KovaCore* core) {}
    virtual void updateIPRState(KovaCore* core) {}
    virtual void fullShade(void* context) {}
    virtual int getNumGeometrySamples() { return 1; }
    virtual void addInterface(void* iface) {}

    // Base fields a render object sets or reads by hand; registerInstance fills them for a
    // node. Transforms at shutter open and close.
    Matrix3 objToWorld, objToCam, objToWorldClose, objToCamClose;
    Box3 box;
    float shadeMult = 1.0f, shadeMult2 = 0.5f;
    Interval validity = FOREVER;
    std::string objectName;
    int visibility = 1;
    // The lights that reach the node: their nodes, in an array from the core's vmalloc that
    // whoever takes the list over frees with vfree.
    struct LightList {
        int count = 0;
        INode** array = nullptr;
    } lights;
    INode* node = nullptr;
    DWORD flags = 0;
    Mesh* mesh = nullptr;
    float offsets[2] = {0, 0};
    float scales[3] = {1, 1, 1};
    void* coreRecord = nullptr;
    int objectId = 0;
    KRenderObject* renderObject = nullptr;
};

// The render side of a module light: the render channels it writes and the core it renders
// into. A light object answers it through GetInterface(kRenderLightInterfaceId); the driver
// hands the core its light view.
constexpr Interface_ID kRenderLightInterfaceId(0xFFFF, 0x12122005);
class LightInterface;
class KRenderLight : public BaseInterface {
public:
    ~KRenderLight() override;
    Interface_ID GetID() override { return kRenderLightInterfaceId; }
    // Called once per render, before the first frame.
    virtual void renderBegin(KovaCore* core) {}
    // What the core evaluates at each shading point; null: the light takes no part.
    virtual LightInterface* getLightInterface() { return nullptr; }
    void addRenderChannel(int channel) { channels_.push_back(channel); }
    int getRenderChannelsCount() const { return int(channels_.size()); }
    // -1 outside the list.
    int getRenderChannel(int i) const {
        return i >= 0 && i < int(channels_.size()) ? channels_[size_t(i)] : -1;
    }

private:
    std::vector<int> channels_;
};

// The render side of a material: what a material answers for kRenderMtlInterfaceId. The render
// driver makes the render-time calls for every render material of the rendered nodes (once
// per render and once per frame) and shades their hits with the BSDFs of slots 5 and 6.
constexpr ULONG kRenderMtlInterfaceId = 0x13072005;
class BSDFSampler;
class KovaContext;
class KovaInterface;
class KRenderMtl {
public:
    virtual ~KRenderMtl();
    // 1-4
    virtual void renderBegin(TimeValue t, KovaCore* core) {}
    virtual void renderEnd(KovaCore* core) {}
    virtual void frameBegin(TimeValue t, KovaCore* core) {}
    virtual void frameEnd(KovaCore* core) {}
    // 5: the BSDF of ctx's shading point, or null (the point shades black); called from the
    // render threads. 6: gives it back.
    virtual BSDFSampler* newBSDF(const KovaContext& ctx, int flags) { return nullptr; }
    virtual void deleteBSDF(const KovaContext& ctx, BSDFSampler* bsdf) {}
    // 7, 8: kept at the base's defaults.
    virtual void reserved7() {}
    virtual int reserved8() { return 0; }
    // 9: shades the interface's own core context as the core's shade loop shades a mesh's
    // material (slot 5, the core's lighting and forward tracing, slot 6), leaving
    // resultColor and resultTransparency there, the same in the host part's out.c and out.t,
    // and gbufId as its G-buffer id.
    virtual void shade(KovaInterface& ki, int gbufId);
};

// Extra shading data of a node, one per node and render.
class KVSceneExtraShadingData {
public:
    KVSceneExtraShadingData(INode* node, int value) : node(node), value(value) {}
    INode* node;
    int value;
};

// The material-wrapper plug-in (type 0x2015011056): a host material with its render material,
// extra shading data and three override fields. A caller holding only the plug-in finds it
// through kBRDFWrapperInterfaceId.
constexpr int64_t kBRDFWrapperType = 0x2015011056;
constexpr int64_t kBRDFWrapperInterfaceId = 0x4B564257;
class BRDFWrapper : public PluginBase {
public:
    BRDFWrapper();
    PluginInterface* getInterface(int64_t id) override;
    // The wrapper a plug-in carries, or null.
    static BRDFWrapper* of(PluginBase* plugin);
    static void setMaxMtl(PluginBase* plugin, Mtl* material, KRenderMtl* renderMaterial,
                          KVSceneExtraShadingData* extraShadingData);
    Mtl* material = nullptr;
    KRenderMtl* renderMaterial = nullptr;
    KVSceneExtraShadingData* extraShadingData = nullptr;
    float overrideValue = 1.0f;
    int overrideId = -1;
    int overrideActive = 0;

private:
    struct Finder : PluginInterface {
        explicit Finder(BRDFWrapper* w) : wrapper(w) {}
        int getInterfaceID() const override { return int(kBRDFWrapperInterfaceId); }
        PluginBase* getPlugin() const override { return wrapper; }
        BRDFWrapper* wrapper;
    } finder_{this};
};
extern const PluginDesc wrapperMaterialDesc;

// The render in progress: the host's production renderer, the render's core and the default
// render materials made for it.
class KovaRenderer;
class GeometryRegistry;
struct HostRenderSettings;
struct MotionBlurRecord;
struct RenderGlobalContext {
    virtual ~RenderGlobalContext() = default;
    // 19: fills instance's base fields for node (name, transforms at shutter open and close, its
    // box, visibility, object id) and its light list with the render's lights that reach the
    // node. Answers 0 without a node or instance.
    virtual int registerInstance(KRenderInstance* instance, INode* node);
    Renderer* renderer = nullptr;
    KovaCore* core = nullptr;
    // While the render driver runs (krender_driver.h): the frame's renderer and geometry
    // registry, the render's settings, parameters and motion-blur record.
    KovaRenderer* kova = nullptr;
    GeometryRegistry* geometry = nullptr;
    const HostRenderSettings* settings = nullptr;
    ::RendParams* rendParams = nullptr;
    MotionBlurRecord* motionBlur = nullptr;
    // The render's light nodes, in creation order, and its progress callback (or null).
    std::vector<INode*> lightNodes;
    ProgressCallback* progress = nullptr;
    std::vector<std::pair<Mtl*, std::unique_ptr<KRenderMtl>>> defaultMaterials;
    std::vector<std::unique_ptr<KVSceneExtraShadingData>> extraShadingData;
};

// The material's own render material when it answers kRenderMtlInterfaceId; for the host's
// material one default render material per material and render (none when the scene file
// said so); else null.
KRenderMtl* getKRenderMtl(Mtl* material, KovaCore* core);
// Extra shading data of node for the render in progress, kept until the render ends.
KVSceneExtraShadingData* newExtraShadingData(INode* node, int value);
// Null outside a render.
RenderGlobalContext* getRenderGlobalContext(int serverType = 0);
// The same context, for callers that find it by its decorated name at run time.
RenderGlobalContext* getRenderGlobalContext2(int serverType = 0);
// The render plug-in's progress callback, one for the process (callers may keep it): during a
// render it passes progress and messages to the render's callback and answers its abort; its own
// abort latch (setAborted) stops the render in progress and is cleared when the next begins.
ProgressCallback* getKovaProgressCallback();
// A line the progress callback took outside a render (level as ProgressCallback gives it: 9998
// an error, 19998 a warning, 20000 information), at most kMaxProgressLogLines of them kept and
// each cut at 4,095 bytes.
struct ProgressLogLine {
    int level = 0;
    std::string text;
};
constexpr size_t kMaxProgressLogLines = 100000;
// The lines kept since the last call, in order; the log is empty afterwards.
std::vector<ProgressLogLine> takeProgressLog();

// Finds an export of a loaded module by its decorated name: module name + symbol -> address.
// "krender2020.dlr" (the name the callers know) and "krender2020" name this library; other names
// are looked up among the loaded shared libraries. dlsym by default; tests inject their own.
using ExportResolver = void* (*)(const char* module, const char* symbol);
void* resolveExport(const char* module, const char* symbol);
void setExportResolver(ExportResolver resolver); // null restores dlsym
// The decorated names of the two run-time exports.
constexpr const char* kRenderGlobalContext2Symbol = "_ZN6KUtils23getRenderGlobalContext2Ei";
constexpr const char* kKovaProgressCallbackSymbol = "_ZN6KUtils23getKovaProgressCallbackEv";

// The render plug-in's proxy-mesh services.
class MeshProxy {
public:
    // The path with the render plug-in's per-node tags resolved for node (which may be null).
    // The stand-in knows no tags: the path comes back as given unless a test installed a
    // resolver (krender_testing.h).
    static CharString resolveTags(const CharString& path, INode* node);
};

// The stand-in render driver: every node in creation order whose object answers a render
// object takes part; init once per render object, an instance per node, then renderBegin,
// per frame frameBegin / compileGeometry / frameEnd, and renderEnd; the driver's calls and the
// core's record go to out.
struct RecordingRenderOptions {
    KovaCoreConfig core;
    int firstFrame = 0, lastFrame = 0;
};
void runRecordingRender(const RecordingRenderOptions& options, FILE* out);

// Lets the renderer add what it keeps per parameter block descriptor of a plug-in's run-time
// blocks (called once per class and process); the stand-in records each descriptor and takes
// nothing back.
void initPBlockDesc(ParamBlockDesc2* desc);

// The renderer's plug-ins folders, a ';'-separated list: KOVA_PLUGINS_PATH when it is set,
// else the folder "plugins" beside the modules folder that holds krender2020.so.
CharString getKovaPluginsPath();

} // namespace KUtils

// The deferred-load answer of the modules that link the render plug-in (0: never deferred).
extern "C" ULONG krenderCanAutoDefer();
