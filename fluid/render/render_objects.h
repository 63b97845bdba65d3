// The render objects of a volume grid: the grid's render object (one per grid component), the
// render instance of each grid node (it sizes and clears the volume's RayData stores and
// registers its geometry with the core), the light instance that hands a node's light list to
// the renderer, the progress helper over the renderer's progress callback, and the render-time
// questions the grid object asks through the hook table.
//
// Threads: newRenderInstance may run on several renderer threads; its creation path holds the
// render object's lock, which also guards the component's shader list, the atmosphere's shader
// list and the warning bits. The other operations run on the thread driving the render.
#pragma once

#include "fluid/render/grid_services.h"
#include "fluid/render/volume_primitive.h"
#include "platform/kova/render/shade_data.h"
#include "platform/krender/krender.h"

#include <mutex>

class VolumeShaderKovaMax;

namespace TrnRender {

// Ids of the render core's extension interfaces, asked in this order.
constexpr int64_t kRenderCoreExtensionIds[4] = {0x2018191203, 0x2018310523, 0x2016020123,
                                                0x2014071721};

// Warning bits of a render object.
constexpr uint32_t kWarnedFireLights = 1;
constexpr uint32_t kWarnedLightCache = 2;
constexpr uint32_t kWarnedBigGrid = 4;

class VolumeShaderKovaObjectMax : public KUtils::KRenderObject {
public:
    explicit VolumeShaderKovaObjectMax(RendComponentRenderState* component)
        : component(component) {}
    int init(const ObjectState& objectState, INode* node, KUtils::KovaCore* core) override;
    KUtils::KRenderInstance* newRenderInstance(INode* node, KUtils::KovaCore* core,
                                               int index) override;
    // The instances belong to their host volume shaders.
    void deleteRenderInstance(KUtils::KRenderInstance*) override {}
    void reserved() override {}

    RendComponentRenderState* component;
    uint32_t warnings = 0;
    std::mutex lock;
};

// Hook entries 4 and 5: the component's render object, made on first use; its deletion.
KUtils::KRenderObject* getRenderObject(RendComponentRenderState* component);
void freeRenderObject(RendComponentRenderState* component);

// Appends shader to the component's list, growing it by count + 1 + max(8, (count + 1) /
// divisor). When the growth fails the list is kept as it was and false is answered (the caller
// deletes the shader): freeing the old array would lose every shader listed so far.
using ShaderListGrow = void* (*)(void* block, size_t bytes);
bool appendHostShader(RendComponentRenderState& component, IVolumeShader3dsMax* shader,
                      ShaderListGrow grow = nullptr);

// The render instance of one grid node, owned by its host volume shader.
class TorvaneKovaInstanceMax : public KUtils::KRenderInstance {
public:
    explicit TorvaneKovaInstanceMax(VolumeShaderKova* volume) : volume(volume) {}
    void renderBegin(TimeValue t, KUtils::KovaCore* core) override;
    void frameBegin(TimeValue t, KUtils::KovaCore* core) override;
    void compileGeometry(KUtils::KovaCore* core) override;
    void frameEnd(KUtils::KovaCore* core) override;
    void renderEnd(KUtils::KovaCore* core) override;
    // The node's shading of a surface hit: the renderer's default material (the host's
    // materials do not shade on the renderer side yet).
    void fullShade(void* context) override;

    // What texture lookups ask of a shading point on the volume: its texture coordinate is
    // its grid position (pulled back along the normal by the grid's bias), with zero
    // derivatives and the unit basis; the default part answers the instance's ids.
    class InstanceShadeData : public KUtils::ShadeData {
    public:
        explicit InstanceShadeData(TorvaneKovaInstanceMax& owner) : owner(owner) {}
        KUtils::PluginInterface* getInterface(int64_t id) override;
        KUtils::Vector getUVW(const KUtils::KovaContext& ctx, int channel) override;
        void getUVWBases(const KUtils::KovaContext& ctx, int channel, KUtils::Vector out[3],
                         int extra) override;
        // The unit basis with the context's normal (negated on a back face) as its third
        // vector.
        void getNormalBasis(const KUtils::KovaContext& ctx, int channel, KUtils::Vector out[3]);
        TorvaneKovaInstanceMax& owner;

    private:
        struct Defaults final : KUtils::DefaultKovaShadeData {
            explicit Defaults(InstanceShadeData& d) : data(d) {}
            KUtils::PluginBase* getPlugin() const override { return &data; }
            int getObjectId(const KUtils::KovaContext&) override { return data.owner.objectId; }
            int getRenderId(const KUtils::KovaContext&) override { return data.owner.renderId; }
            InstanceShadeData& data;
        } m_defaults{*this};
    } shadeData{*this};

    VolumeShaderKova* volume;
    // Offsets and scales the host shader resets with its transforms.
    float offsets[2] = {0, 0};
    float scales[3] = {1, 1, 1};
    // The registry the geometry went to this frame.
    KUtils::GeometryRegistry* registry = nullptr;
    bool storesFailed = false;
    // The render id the render object gave the instance.
    int renderId = 0;
};

class VolumeShaderKovaInstanceMax : public TorvaneKovaInstanceMax {
public:
    VolumeShaderKovaInstanceMax(VolumeShaderKova* volume, VolumeShaderKovaMax* host)
        : TorvaneKovaInstanceMax(volume), host(host) {}
    void frameBegin(TimeValue t, KUtils::KovaCore* core) override;
    VolumeShaderKovaMax* host;
    // The value the node's material answers for the core object's handle (interface
    // 0x13072005).
    int materialValue = 0;
};

// A node's light list handed to the renderer (the light mode of the volume shader). The list
// is the one the render global context filled into the base instance, taken over: only this
// instance frees its array.
class LightKovaInstanceMax : public KUtils::KRenderInstance {
public:
    ~LightKovaInstanceMax() override;
    void compileGeometry(KUtils::KovaCore*) override {}
    void GetFaceVertNormals(int, Point3 n[3]) override { n[0] = n[1] = n[2] = Point3(0, 0, 1); }
    void GetObjVerts(int, Point3 p[3]) override { p[0] = p[1] = p[2] = Point3(0, 0, 0); }
    void GetCamVerts(int, Point3 p[3]) override { p[0] = p[1] = p[2] = Point3(0, 0, 0); }
    int NumLights() override { return lightCount; }
    void* Light(int n) override { return n >= 0 && n < lightCount ? lightArray[n] : nullptr; }

    int lightCount = 0;
    int lightGrowth = 100;
    int lightCapacity = 0;
    INode** lightArray = nullptr; // from the core's allocator
};

// The light instance of a node, or null: flag clear, another renderer, a node missing, not
// renderable or hidden, or no render global context (found by its decorated name in the render
// plug-in) to fill it.
LightKovaInstanceMax* newLightInstance(bool lightMode, INode* node);

// The renderer's progress callback, found once and kept.
class RenderProgressHelperKova {
public:
    virtual ~RenderProgressHelperKova() = default;
    virtual bool isAborted();
    virtual void setProgress(unsigned value);
    // On a GUI thread a message box with the error icon, else the callback's message.
    virtual void report(const char* text);
};
RenderProgressHelperKova* getProgressHelper();
// The renderer's progress callback, or null (cached once found).
KUtils::ProgressCallback* kovaProgressCallback();
void resetProgressCallbackCache();

// Hook entry 8: the node's motion-blur interval (ticks) for the render; flag says the render
// has the velocity channel (113). The result is whether motion blur is on.
bool getNodeMoblurInterval(TimeValue t, INode* node, TimeValue* start, TimeValue* end, bool* flag);
// Hook entry 9: the node's render-time transform.
void getRenderNodeTM(INode* node, TimeValue t, Matrix3* out);
// Hook entry 10.
void warnTransparencyLevels(RendComponentRenderState* component);
// The transparency-warning value: 0 when no warning is due, else M x 128 / c.
int transparencyWarningValue(int maxLevels, int shaderCount, int largestDiagonal);

} // namespace TrnRender
