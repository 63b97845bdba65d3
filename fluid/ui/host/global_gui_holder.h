// The module's GUI handler for controls inside host windows: the toolkit in mode 0, wx on the
// host's UI thread, whose keyboard callback turns the host's shortcuts off while a toolkit
// window has the focus. Without a window system (wx cannot start, or no UI pump on this thread)
// it is the do-nothing handler, so the module still loads and runs.
#pragma once

#include "fluid/ui/gui_handler.h"

namespace TRNGUI {

class GlobalGUIHolder {
public:
    // Started on the first call (on the host's UI thread); the same handler afterwards.
    static GUIHandler* getGlobalGUIHandler(InstanceHandle instance = nullptr);
    // Whether the handler is the wx one (false: the do-nothing fallback).
    static bool windowed();
};

} // namespace TRNGUI
