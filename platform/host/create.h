// Creation by mouse: the host makes an object through its class descriptor and feeds its
// create callback the scripted mouse events.
#pragma once

#include "platform/host/classdesc.h"
#include "platform/host/inode.h"
#include "platform/host/viewport.h"

#include <string>
#include <vector>

namespace KovaHost {

struct MouseEvent {
    int msg; // MOUSE_POINT, MOUSE_MOVE, MOUSE_FREEMOVE or MOUSE_ABORT
    IPoint2 at;
};

// Create(FALSE), GetCreateMouseCallBack, then the events in order, the point index counting the
// MOUSE_POINTs so far. CREATE_STOP makes a node named name (or the class name and a three-digit
// counter) with the creation matrix as its transform; CREATE_ABORT, or running out of events,
// deletes the object and makes no node. Answers the node or null, with the reason in error.
INode* createByMouse(ClassDesc* desc, ViewExp* view, const std::vector<MouseEvent>& events,
                     const std::string& name, std::string& error);

} // namespace KovaHost
