// Host-node services of the mesher and the grid object: a node's validity over its hierarchy,
// the combined transform of its transform-gizmo modifiers, and the shared progress window.
#pragma once

#include "platform/host/inode.h"

namespace TRNUtils {
class TorvaneProgressWnd;
}

// The node evaluated at t; the interval, from unbounded, narrowed by the node's transform and
// object at t, then intersected with each child's (recursively).
Interval getNodeValidity(INode* node, TimeValue t);

// Walks the node's derived objects from its object reference down: for each enabled
// transform-gizmo modifier in stack order, tm = A * B * tm with A the matrix of the controller
// the modifier keeps second and B of the first (identity for a missing one). Answers tm.
Matrix3& getXFormGizmoTM(INode* node, TimeValue t, Matrix3& tm);

// Null off the GUI threads. An empty slot gets a progress window under the host's main window
// unless the host is in quiet mode; answers the slot's content.
TRNUtils::TorvaneProgressWnd* getProgressWindow(TRNUtils::TorvaneProgressWnd*& slot);
