// What the render integration needs of the volume grid object: its by-name parameters, the curve
// samplers its render component makes for the lookup tables, and the host records it keeps per
// node. The grid object implements these; the tests here use the fakes in testing/.
#pragma once

#include "core/trace_types.h"
#include "fluid/cache/torvane_params.h"

#include <cstdint>

class TorvaneFrameData;

// Parameter lookup over the host's parameter blocks.
class ParamLookup {
public:
    virtual ~ParamLookup() = default;
    // True when the object's blocks hold a parameter of that name; block and index out.
    virtual bool findParamByName(const char* name, void* object, void** block, int* index) = 0;
    // The parameter's id in the block, -1 when absent.
    virtual int getParamIdByName(void* block, const char* name) = 0;
};

// A curve of the render rollouts made ready for the power and opacity tables.
class IRenderDiagramSampler {
public:
    // Slot 0: reads and rebuilds the curve; false when its parameters are missing or broken.
    virtual bool prepare() = 0;
    // Slot 1: the curve at x; edge mode 2 holds the first and last key values outside the keys.
    virtual float evaluate(float x, int edgeMode) = 0;
    virtual ~IRenderDiagramSampler() = default;

    int source = 0; // the source selector the sampler was made for ("earg", "targ" value)
};

// A gradient of the render rollouts made ready for the colour tables.
class IRenderGradientSampler {
public:
    virtual bool prepare() = 0;
    virtual KUtils::Color evaluate(float x) = 0;
    virtual ~IRenderGradientSampler() = default;

    int source = 0;
};

namespace TrnRender {
class VolumeShaderKova;
}
namespace TrnVolume {
struct FireLightProps;
}
class INode;
class IVolumeShader3dsMax;
class IAtmosphereMax;

// What the host-side volume shader of one grid node keeps about its node for a render.
struct VolumeShaderHostState {
    INode* node = nullptr;
    void* gridComponent = nullptr; // the grid's render component (RendComponentRenderState)
    void* texmaps[16] = {};        // host texture maps by channel index
    float nodeTransforms[2][12] = {{1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0},
                                   {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}};
    INode** lightNodes = nullptr; // light nodes made for the render, owned by the scene
    int lightNodeCount = 0;
    TrnVolume::FireLightProps* fireLights = nullptr;
    int fireLightCount = 0;
    void* motionBlur = nullptr; // the frame's motion-blur record
};

// The fields of the grid's render component that the render integration touches; the grid's
// own component derives from it.
struct RendComponentRenderState {
    // The host volume shaders of the render: count, capacity and growth divisor.
    IVolumeShader3dsMax** shaders = nullptr;
    int shaderCount = 0;
    int shaderCapacity = 0;
    int shaderGrowth = 4;
    void* renderMesh = nullptr;
    void* renderObject = nullptr;    // the component's VolumeShaderKovaObjectMax
    TorvaneParams* params = nullptr; // the grid's parameters by name
};

// The grid object's services to the render integration. The grid object installs one
// (setGridRenderServices) when the module is attached; without one every call below answers
// its "nothing there" value.
class GridRenderServices {
public:
    virtual ~GridRenderServices() = default;
    // The grid's parameters of the node's object, or null.
    virtual TorvaneParams* getGridParamsFromNode(INode* node) = 0;
    // Prepares one grid for one frame; sets the shader's out-of-memory flag on failure. flags:
    // kPrepareAtmosphereActive or kPrepareAtmosphereInactive.
    virtual void prepareRenderData(RendComponentRenderState* component, IVolumeShader3dsMax* shader,
                                   double time, bool surface, uint32_t flags) = 0;
    // The scene's atmospheric effect of class (0x4a722caf, 0x9f0fa035), or null.
    virtual IAtmosphereMax* findVolumeGridAtmosphere() = 0;
    // True when render-time fire lights are wanted.
    virtual bool needsFireLights(VolumeShaderHostState& state,
                                 RendComponentRenderState* component) = 0;
    // A message box the user can mute per id; a muted message is only logged.
    virtual void showMutableMessage(RendComponentRenderState* component, const char* text, int id,
                                    int type) = 0;
    // Copies the atmosphere's settings into the grid and 1 / gamma into every shader.
    virtual void syncAtmosphereSettings(RendComponentRenderState* component) = 0;
    // "Out of memory during volumetric rendering initialization. ..." on the renderer's
    // warning channel.
    virtual void reportRenderInitOutOfMemory() = 0;
};
constexpr uint32_t kPrepareAtmosphereActive = 0x105;
constexpr uint32_t kPrepareAtmosphereInactive = 0x225;

void setGridRenderServices(GridRenderServices* services);
GridRenderServices* gridRenderServices();

// Module attach: makes the global RenderProgressHelperKova (and installs the hook table);
// detach frees it.
void renderModuleAttach();
void renderModuleDetach();
