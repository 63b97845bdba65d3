/*
 * Keeps the registered view windows, the redraw callbacks, the open extended views and a text
 * record of view requests, in four process-wide lists. A view is opened by finding a registered
 * kind by name, making a parent window and letting the kind create its own window inside. Reading
 * its pixels paints the window tree first and then copies each visible descendant over the
 * parent's image. Kinds and callbacks are held as plain pointers, so a kind has to outlive the
 * views opened from it.
 */
#include "platform/host/view_window.h"

#include "platform/host/mstr.h"
#include "platform/os/win32/gdi.h"
#include "platform/os/win32/window.h"
#include "platform/os/win32/window_class.h"

#include <algorithm>

using namespace KovaOS;

namespace {

constexpr const char16_t* kParentClass = u"KovaHostExtendedView";

// The lists are function-local statics, so each is constructed on first use, even when that
// happens during static initialisation elsewhere.
std::vector<ViewWindow*>& kinds() {
    static std::vector<ViewWindow*> list;
    return list;
}
std::vector<RedrawViewsCallback*>& callbacks() {
    static std::vector<RedrawViewsCallback*> list;
    return list;
}
std::vector<std::string>& calls() {
    static std::vector<std::string> list;
    return list;
}
std::vector<KovaHost::ExtendedView>& open() {
    static std::vector<KovaHost::ExtendedView> list;
    return list;
}

std::string nameOf(ViewWindow* vw) {
    const MCHAR* n = vw->GetName();
    return n ? KovaHost::utf16ToUtf8(n) : std::string();
}

// With several open views of one name, the one opened first is found. The pointer refers into the
// list and holds only until a view is opened or closed.
const KovaHost::ExtendedView* findOpen(const std::string& name) {
    for (const KovaHost::ExtendedView& v : open()) {
        if (v.name == name) {
            return &v;
        }
    }
    return nullptr;
}

// Paints hwnd and its descendants (erase first), so that their pixels show what they draw now.
void paintTree(HWND hwnd) {
    invalidateRect(hwnd, nullptr, true);
    updateWindow(hwnd);
    for (HWND c : children(hwnd)) {
        paintTree(c);
    }
}

// Copies the visible descendants of hwnd over out (the client area of top), each at its place.
void composite(HWND top, HWND hwnd, KovaHost::ViewPixels& out) {
    for (HWND c : children(hwnd)) {
        if (!isWindowVisible(c)) {
            continue;
        }
        // These are the pixels the window last painted, which is why paintTree has to run before
        // this.
        const WindowPixels px = windowPixels(c);
        POINT origin{0, 0};
        // Going through screen coordinates gives the place in top's client area at any nesting
        // depth.
        clientToScreen(c, &origin);
        screenToClient(top, &origin);
        for (int y = 0; y < px.height; ++y) {
            const int ty = origin.y + y;
            if (ty < 0 || ty >= out.height) {
                continue;
            }
            for (int x = 0; x < px.width; ++x) {
                const int tx = origin.x + x;
                // Pixels outside out are dropped. A child 4 wide at x = 6 in an image 8 wide keeps
                // its columns 0 and 1, which land at 6 and 7.
                if (tx >= 0 && tx < out.width) {
                    out.pixels[size_t(ty) * size_t(out.width) + size_t(tx)] =
                        px.pixels[size_t(y) * size_t(px.width) + size_t(x)];
                }
            }
        }
        // Recursing after the copy puts nested windows on top of the window that holds them.
        composite(top, c, out);
    }
}

} // namespace

void Interface::RegisterViewWindow(ViewWindow* vw) {
    if (vw && std::find(kinds().begin(), kinds().end(), vw) == kinds().end()) {
        kinds().push_back(vw);
    }
}

void Interface::UnRegisterViewWindow(ViewWindow* vw) {
    std::erase(kinds(), vw);
}

void Interface::RegisterRedrawViewsCallback(RedrawViewsCallback* cb) {
    if (cb && std::find(callbacks().begin(), callbacks().end(), cb) == callbacks().end()) {
        callbacks().push_back(cb);
    }
}

void Interface::UnRegisterRedrawViewsCallback(RedrawViewsCallback* cb) {
    std::erase(callbacks(), cb);
}

void Interface::MakeExtendedViewActive(HWND) {
    calls().push_back("MakeExtendedViewActive");
}

void Interface::PutUpViewMenu(HWND, IPoint2 pt) {
    calls().push_back("PutUpViewMenu " + std::to_string(pt.x) + "," + std::to_string(pt.y));
}

namespace KovaHost {

const std::vector<ViewWindow*>& registeredViewWindows() {
    return kinds();
}

void callRedrawViewsCallbacks(Interface* ip) {
    // Callbacks may change the list while they run. The copy keeps this loop valid, and the search
    // in the live list skips those already unregistered.
    const std::vector<RedrawViewsCallback*> round = callbacks();
    for (RedrawViewsCallback* cb : round) {
        if (std::find(callbacks().begin(), callbacks().end(), cb) != callbacks().end()) {
            cb->proc(ip);
        }
    }
}

const std::vector<std::string>& extendedViewCalls() {
    return calls();
}

bool openExtendedView(const std::string& name, int width, int height, std::string& error) {
    const std::string where = "extended view \"" + name + "\"";
    if (width < 1 || height < 1 || width > kMaxExtendedViewSide || height > kMaxExtendedViewSide) {
        error = where + ": the size must be 1 to 8192 a side";
        return false;
    }
    ViewWindow* kind = nullptr;
    for (ViewWindow* vw : kinds()) {
        // The first registered kind wins if two share a name.
        if (nameOf(vw) == name) {
            kind = vw;
            break;
        }
    }
    if (!kind) {
        error = where + ": no view window of this name is registered";
        return false;
    }
    if (!kind->CanCreate()) {
        error = where + ": the view window cannot make another view";
        return false;
    }
    // The class is registered once per process, on the first call that gets this far. A failure is
    // remembered too, and later calls then end with "no parent window".
    static const bool registered = [] {
        WndClass wc;
        wc.lpfnWndProc = defWindowProc;
        wc.hbrBackground = reinterpret_cast<HBRUSH>(intptr_t(COLOR_BTNFACE + 1));
        wc.lpszClassName = kParentClass;
        return registerClass(&wc) != 0;
    }();
    const HWND parent = registered ? createWindowEx(0, kParentClass, u"", WS_VISIBLE, 0, 0, width,
                                                    height, nullptr, nullptr, nullptr, nullptr)
                                   : nullptr;
    if (!parent) {
        error = where + ": no parent window";
        return false;
    }
    const HWND window = kind->CreateViewWindow(parent, 0, 0, width, height);
    if (!window || !isWindow(window)) {
        // The parent was made for this view alone, so it goes when the kind delivers no window.
        destroyWindow(parent);
        error = where + ": CreateViewWindow made no window";
        return false;
    }
    // WM_SIZE carries the width in the low word and the height in the high word: 8 x 6 is
    // 0x00060008. The limit of 8192 a side fits 16 bits.
    sendMessage(window, WM_SIZE, SIZE_RESTORED, LPARAM(makeWParam(width, height)));
    open().push_back({name, kind, parent, window});
    return true;
}

const std::vector<ExtendedView>& extendedViews() {
    return open();
}

bool extendedViewPixels(const std::string& name, ViewPixels& out) {
    const ExtendedView* v = findOpen(name);
    if (!v) {
        return false;
    }
    paintTree(v->parent);
    const WindowPixels base = windowPixels(v->parent);
    out.width = base.width;
    out.height = base.height;
    out.pixels = base.pixels;
    composite(v->parent, v->parent, out);
    return true;
}

void closeExtendedViews() {
    while (!open().empty()) {
        // The entry is copied and taken off the list before any window is destroyed, so code run
        // by the destruction no longer finds this view.
        const ExtendedView v = open().back();
        open().pop_back();
        // The module may have destroyed its window itself, so each handle is checked before use.
        if (isWindow(v.window)) {
            v.kind->DestroyViewWindow(v.window);
        }
        if (isWindow(v.parent)) {
            destroyWindow(v.parent);
        }
    }
    calls().clear();
}

} // namespace KovaHost
