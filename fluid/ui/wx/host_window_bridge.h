// Host windows in wx: a host window here is a headless kovawin HWND, while wx on GTK wants a
// GtkWidget or an X11 window to wrap. The bridge gives each HWND one real wx window: a top-level
// HWND a wxFrame with the window's title and client size, a child HWND a wxPanel at the child's
// rectangle inside its top-level's frame. The frame reflects the user's moves, sizes and close
// into the HWND (kovawin then sends WM_MOVE, WM_SIZE and WM_CLOSE to its procedure) and keeps
// the minimum size the HWND's procedure answers to WM_GETMINMAXINFO. A wx window is dropped when
// its HWND is gone (checked whenever the bridge is used and on a timer).
//
// GUI thread only.
#pragma once

#include "fluid/ui/gui_handler.h"

#include <cstddef>

class wxWindow;
struct HWND__;

namespace TRNGUI {

class HostWindowBridge {
public:
    // The wx window bound to hwnd, made on the first call; null for a handle that is not a
    // kovawin window.
    static wxWindow* bind(HWND__* hwnd);
    // The bound wx window, or null.
    static wxWindow* find(HWND__* hwnd);
    // Drops the wx windows whose HWND is gone; the number dropped.
    static int sweep();
    static size_t count();
};

// What slot 18 answers: the bridged wx window of a host handle; deleting it leaves the window
// (the HWND owns it).
class BridgedNativeWrapper final : public NativeWrapper {
public:
    explicit BridgedNativeWrapper(wxWindow* w) : window(w) {}
    wxWindow* const window;
};

} // namespace TRNGUI
