// The host-side volume shader of one grid node during one render: the renderer-side
// VolumeShaderKova plus the interface through which the grid object drives it (preparation,
// transforms, node properties, warnings, the binding to the render instance) and the host's
// answers to the volume shader's questions (texture maps, velocities, the host objects).
//
// Threads: the interface's operations run on the thread preparing the render; the queries the
// renderer makes while rendering only read what the preparation made.
#pragma once

#include "fluid/render/grid_services.h"
#include "fluid/render/render_objects.h"
#include "fluid/render/volume_primitive.h"
#include "platform/host/max_math.h"

class TorvaneFrameData;

// The grid object's view of one node's volume shader, in slot order.
class IVolumeShader3dsMax {
public:
    // 0: deletes the whole shader.
    virtual ~IVolumeShader3dsMax() = default;
    // 1
    virtual TrnVolume::VolumeShader* getVolumeShader() = 0;
    // 2
    virtual VolumeShaderHostState& getHostState() = 0;
    // 3: the primitive's world box (min xyz, max xyz).
    virtual void getBoundingBox(float out[6]) = 0;
    // 4
    virtual void optimizeVolumetrics(TimeValue t) = 0;
    // 5
    virtual bool calcMotionBlur(TimeValue t) = 0;
    // 6: the fire-light node of the grid (nothing while the grid makes no fire lights).
    virtual void createFireLightNode(TorvaneParams* params) = 0;
    // 7: true when the fire lights are set up (or none are needed).
    virtual bool setupFireLights(TorvaneParams* params, TimeValue t) = 0;
    // 8
    virtual void forgetFireLightObject() = 0;
    // 9: world bounds, the shade transforms (A at shutter open, B at close, object to world)
    // and the render instance's offsets and scales reset.
    virtual void setTransforms(bool motionBlur, const Matrix3& a, const Matrix3& b) = 0;
    // 10
    virtual void renderWarnings(RendComponentRenderState* component, bool quiet) = 0;
    // 11: the node's object properties into the primitive; answers the caustics multiplier.
    virtual float readNodeProperties(INode* node) = 0;
    // 12
    virtual void bindRender(bool renderStart) = 0;
    // 13: the light instance (kept) in the light mode, else null.
    virtual KUtils::KRenderInstance* newLightInstance() = 0;
    // 14: whether the context's ray is a shadow ray towards this grid's own fire light that
    // does not affect diffuse; flag set to 1 for one that does.
    virtual bool isOwnFireLight(const KUtils::KovaContext* ctx, int* flag) = 0;
    // 15: with a given interval its values (flag false, result its "on"); else hook entry 8.
    virtual bool getMoblurInterval(TimeValue t, INode* node, const Interval* given,
                                   TimeValue* start, TimeValue* end, bool* flag) = 0;
    // 16: hook entry 9.
    virtual Matrix3 getNodeTM(INode* node, TimeValue t) = 0;

    VolumeShaderHostState hostState;
    TrnRender::VolumeShaderKovaInstanceMax* renderInstance = nullptr; // owned
    TrnRender::LightKovaInstanceMax* lightInstance = nullptr;         // owned, may be null
    // The fire-light node's object (a TrnRender::FireLightObjectKovaMax; the host deletes its
    // node).
    void* fireLightObject = nullptr;
    // The grid's parameters (node and component of the host state).
    TorvaneParams* gridParams = nullptr;
};

// Warning texts and ids of renderWarnings.
struct RenderWarningInputs {
    bool haveRenderer = false;
    int maxTransparencyLevels = 50;
    bool gi = false;
    bool maxRayIntensity = false;
    bool progressiveSampler = false;
};

class VolumeShaderKovaMax : public TrnRender::VolumeShaderKova, public IVolumeShader3dsMax {
public:
    VolumeShaderKovaMax(INode* node, TorvaneParams* params);
    ~VolumeShaderKovaMax() override;

    TrnVolume::VolumeShader* getVolumeShader() override { return this; }
    VolumeShaderHostState& getHostState() override { return hostState; }
    void getBoundingBox(float out[6]) override;
    void optimizeVolumetrics(TimeValue t) override;
    bool calcMotionBlur(TimeValue t) override;
    void createFireLightNode(TorvaneParams* params) override;
    bool setupFireLights(TorvaneParams* params, TimeValue t) override;
    void forgetFireLightObject() override { fireLightObject = nullptr; }
    void setTransforms(bool motionBlur, const Matrix3& a, const Matrix3& b) override;
    void renderWarnings(RendComponentRenderState* component, bool quiet) override;
    float readNodeProperties(INode* node) override;
    void bindRender(bool renderStart) override;
    KUtils::KRenderInstance* newLightInstance() override;
    bool isOwnFireLight(const KUtils::KovaContext* ctx, int* flag) override;
    bool getMoblurInterval(TimeValue t, INode* node, const Interval* given, TimeValue* start,
                           TimeValue* end, bool* flag) override;
    Matrix3 getNodeTM(INode* node, TimeValue t) override;

    // renderWarnings over explicit renderer data (what a render's settings say).
    void renderWarningsWith(const RenderWarningInputs& r, RendComponentRenderState* component,
                            bool quiet);

    // The surface mode's shade: the render instance's.
    void fullShade(void* context) override;

    // The volume shader's host questions. Progress goes to the grid's progress window: begun
    // (reset and shown), captioned, advanced (answering its cancel state) and closed; without
    // a window nothing is shown and nothing cancels.
    KUtils::ProgressCallback* getProgress() override;
    void progressTitle(const char* text) override;
    int progressUpdate(int done, int total) override;
    void progressEnd() override;
    // The host map of the channel at the grid point, (0, 0, 0, 0) without one.
    TrnVolume::AColor& evalTexmap(TrnVolume::AColor& out, int map, const TrnVolume::Vector& uvw,
                                  const TrnVolume::Vector& p) const override;
    bool hasTexmap(int map) const override;
    void velocityAt(TrnVolume::Vector& out, const TrnVolume::Vector& p) const override;
    void* hostObject(int which) const override;

    // The render core of the render (set by the render object).
    KUtils::KovaCore* core = nullptr;
    // The frame whose velocities the velocity query reads (the grid object's), and the
    // velocity-time factor.
    TorvaneFrameData* velocityFrame = nullptr;
    float velocityTimeFactor = 1.0f;
    // The progress window between getProgress and progressEnd.
    KUtils::ProgressCallback* progressWindow = nullptr;
    // Set by the preparation when memory ran out.
    bool outOfMemory = false;
    // The big-grid optimisation is on.
    bool bigGridOptimisation = false;
    // Room in the host state's light-node list.
    int lightNodeCapacity = 0;
    // The primitive's object properties (readNodeProperties).
    uint32_t objectFlags = 0x1B;
    float giMultiplier = 1.0f;
    float giFactor() const override { return giMultiplier; }
    float giGenerateMultiplier = 1.0f;
    float causticsMultiplier = 0.0f;
};

namespace TrnRender {
// Hook entries 1 to 3.
IVolumeShader3dsMax* newHostVolumeShader(INode* node, TorvaneParams* params);
void deleteHostVolumeShader(IVolumeShader3dsMax* shader);
void deleteVolumeShader(TrnVolume::VolumeShader* shader);
} // namespace TrnRender
