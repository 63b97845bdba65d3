// The grid object's bridges over the render hook table that carry logic of their own.
#pragma once

#include "platform/host/max_math.h"
#include "platform/host/max_types.h"

class INode;
class TorvaneFrameDataMinimal;

// 0: cells to world (the inverse of the frame's grid transform, then the node transform);
// 1: object to cells' inverse, cells to object; 2: world to cells; 3: the frame's grid
// transform, object to cells.
struct GridTransforms {
    Matrix3 tm[4] = {Matrix3(1), Matrix3(1), Matrix3(1), Matrix3(1)};
};

// Four identities without a node. The node transform comes from the renderer's hook while the
// Kova renderer is current and the hook is set, else from the host (the object transform with
// the node's enabled transform-gizmo modifiers). Without a frame the grid transform is the
// identity.
void gridTransformsHook(GridTransforms& out, INode* node, const TorvaneFrameDataMinimal* frame,
                        TimeValue t);
