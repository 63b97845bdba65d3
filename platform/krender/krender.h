// krender2020 stand-in: the host-side render plug-in's bases through which objects take part in
// a render (render objects and their per-node instances), the render global context, and the
// recording render driver that stands in for the real one.
#pragma once

#include "core/char_string.h"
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

    INode* node = nullptr;
    DWORD flags = 0;
    Mesh* mesh = nullptr;
    KRenderObject* renderObject = nullptr;
};

// The render side of a material: what a material answers for kRenderMtlInterfaceId. Its
// shading comes with the shading stand-ins.
constexpr ULONG kRenderMtlInterfaceId = 0x13072005;
class KRenderMtl {
public:
    virtual ~KRenderMtl();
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
    Renderer* renderer = nullptr;
    KovaCore* core = nullptr;
    // While the render driver runs (krender_driver.h): the frame's renderer and geometry
    // registry, the render's settings, parameters and motion-blur record.
    KovaRenderer* kova = nullptr;
    GeometryRegistry* geometry = nullptr;
    const HostRenderSettings* settings = nullptr;
    ::RendParams* rendParams = nullptr;
    MotionBlurRecord* motionBlur = nullptr;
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

} // namespace KUtils
