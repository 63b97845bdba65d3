// The host utilities the render integration uses that the liquid mesher's host side builds: the
// transform of a node's transform-gizmo modifiers, the grid's progress window, texture maps
// evaluated in the module's texture-sampling shade context, and the mesher camera made from the
// renderer's settings. The mesher sits above this library, so the module that links both
// installs them (setHostUtilities); without them the gizmos change nothing, there is no
// progress window, maps evaluate black and render hook entry 16 stays empty.
#pragma once

#include "core/trace_types.h"
#include "platform/host/max_math.h"
#include "platform/host/max_types.h"

class INode;
struct RendComponentRenderState;
namespace KUtils {
class ProgressCallback;
}

namespace TrnRender {

// What a texture-map evaluation at a grid point is given: the grid size in cells, the point
// twice (texture coordinate and position, both grid space) and the node's two transforms
// (rows of 3 x 4, shutter open and close), both present.
struct HostTexmapSample {
    int gridSize[3] = {0, 0, 0};
    KUtils::Vector uvw;
    KUtils::Vector point;
    const float (*nodeTransforms)[12] = nullptr;
};

class HostUtilities {
public:
    virtual ~HostUtilities() = default;
    // tm followed by the node's enabled transform-gizmo modifiers at t.
    virtual void applyXFormGizmos(INode* node, TimeValue t, Matrix3& tm) = 0;
    // The progress window of the component's grid; null off the GUI threads, in quiet mode or
    // when it cannot be made.
    virtual KUtils::ProgressCallback* progressWindow(RendComponentRenderState* component) = 0;
    // The colour of a host texture map (a Texmap) at the sample; false when it cannot be
    // evaluated.
    virtual bool evalTexmap(void* texmap, const HostTexmapSample& sample, KUtils::AColor& out) = 0;
    // Render hook entry 16: the mesher camera from the renderer's settings, as an untyped
    // function (its signature is the mesher's).
    virtual void (*mesherCameraHook())() = 0;
};

// Installs the utilities (null removes them); not owned.
void setHostUtilities(HostUtilities* utilities);
HostUtilities* hostUtilities();

} // namespace TrnRender
