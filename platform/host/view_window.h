// Extended viewports: a module's window shown in a view of its own, and callbacks the host calls
// whenever it redraws the views.
#pragma once

#include "platform/host/interface.h"

#include <cstdint>
#include <string>
#include <vector>

class BaseInterface;

// A kind of window a module offers as a view. Slots: destructor, GetInterface, GetName,
// CreateViewWindow, DestroyViewWindow, CanCreate, NumberCanCreate, GetViewID, GetClassID.
class ViewWindow {
public:
    virtual ~ViewWindow() = default;
    virtual BaseInterface* GetInterface(Interface_ID id) { return nullptr; }
    virtual const MCHAR* GetName() = 0;
    // A child window of parent at x, y (in its client area) of w x h.
    virtual HWND CreateViewWindow(HWND parent, int x, int y, int w, int h) = 0;
    virtual void DestroyViewWindow(HWND window) = 0;
    virtual BOOL CanCreate() { return TRUE; }
    // How many views of this kind may exist at once; -1: any number.
    virtual int NumberCanCreate() { return -1; }
    virtual int GetViewID() { return -1; }
    virtual Class_ID GetClassID() { return Class_ID(0, 0); }
};

class RedrawViewsCallback {
public:
    virtual ~RedrawViewsCallback() = default;
    virtual void proc(Interface* ip) = 0;
};

namespace KovaHost {

// The registered view windows, in registration order.
const std::vector<ViewWindow*>& registeredViewWindows();
// Calls each registered redraw callback in registration order; one unregistered by an earlier
// call of this round is skipped.
void callRedrawViewsCallbacks(Interface* ip);
// "MakeExtendedViewActive" and "PutUpViewMenu X,Y" per call, in order.
const std::vector<std::string>& extendedViewCalls();

// An extended view of the scene: a parent window of w x h holding the window the registered
// view window of that name made.
struct ExtendedView {
    std::string name;
    ViewWindow* kind = nullptr;
    HWND parent = nullptr;
    HWND window = nullptr;
};
constexpr int kMaxExtendedViewSide = 8192;
// Makes the parent, calls CreateViewWindow and sends it WM_SIZE; false with a message naming the
// view for an unknown name, a CanCreate of false, a size outside 1 to 8192 or no window.
bool openExtendedView(const std::string& name, int width, int height, std::string& error);
const std::vector<ExtendedView>& extendedViews();
// The parent's client pixels after every window of the view is painted, its child windows
// composited at their places (rows top to bottom, red in the low byte); false for an unknown
// name.
struct ViewPixels {
    int width = 0, height = 0;
    std::vector<uint32_t> pixels;
};
bool extendedViewPixels(const std::string& name, ViewPixels& out);
// DestroyViewWindow for every open view, newest first, then the parents; the call record is
// cleared.
void closeExtendedViews();

} // namespace KovaHost
