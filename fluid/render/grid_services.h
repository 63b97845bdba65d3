// What the render integration needs of the volume grid object: its by-name parameters, the curve
// samplers its render component makes for the lookup tables, and the host records it keeps per
// node. The grid object implements these; the tests here use the fakes in testing/.
#pragma once

#include "core/trace_types.h"
#include "fluid/cache/torvane_params.h"

#include <cstdint>

class TorvaneFrameData;

// By-name parameters of a grid's render component: the grid object's TorvaneParams with what
// the render integration reads beyond it. Time arguments are scene times in seconds, rounded by
// the implementation to its nearest tick.
class TorvaneRenderParams : public TorvaneParams {
public:
    // The element count of an array parameter (1 for a plain one, 0 when missing).
    virtual int getCount(const char* name, double time, int tabIndex) = 0;
    // 1 when "alphaunitscale" is off, else 3 / (sum of the lengths of the frame's grid-matrix
    // axes) x "basedensityscale".
    virtual float densityScale(TorvaneFrameData* frame) = 0;
    // The scene's physical light scale.
    virtual float physicalScale(double time) { return 1500.0f; }
};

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
struct FireLightProps;
class IVolumeShader3dsMax;

// What the host-side volume shader of one grid node keeps about its node for a render.
struct VolumeShaderHostState {
    void* node = nullptr;          // the host scene node
    void* gridComponent = nullptr; // the grid's render component
    void* texmaps[16] = {};        // host texture maps by channel index
    float nodeTransforms[2][12] = {{1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0},
                                   {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}};
    void** lightNodes = nullptr; // light nodes made for the render, owned by the scene
    int lightNodeCount = 0;
    FireLightProps* fireLights = nullptr;
    int fireLightCount = 0;
    void* motionBlur = nullptr; // the frame's motion-blur record
};

// The fields of the grid's render component that the render integration touches.
struct RendComponentMaxBase {
    IVolumeShader3dsMax** shaders = nullptr; // the host volume shaders of the render
    int shaderCount = 0;
    void* renderMesh = nullptr;
    void* renderObject = nullptr;
};
