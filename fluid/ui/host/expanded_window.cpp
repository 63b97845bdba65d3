/*
 * Keeps the large copy of a curve control in a native top-level window. A successful create stores
 * the object in the window's user data, wraps the window as a toolkit container and builds the
 * copy inside it; procedure then finds the object through that slot for each message. Clearing the
 * slot cuts the link, after which messages get default handling, so teardown clears it before
 * anything can free the object. A close by the user and destroy both end in WM_DESTROY, where the
 * copy's window goes first and the small control then releases this object.
 */
#include "fluid/ui/host/expanded_window.h"

#include "core/text_encoding.h"
#include "fluid/ui/host/global_gui_holder.h"
#include "platform/host/interface.h"
#include "platform/os/module_handle.h"
#include "platform/os/win32/dialog_box.h"
#include "platform/os/win32/gdi.h"
#include "platform/os/win32/input.h"
#include "platform/os/win32/window.h"
#include "platform/os/win32/window_class.h"

#include <new>
#include <vector>

namespace TRNGUI {

namespace {

using namespace KovaOS;

// Has no minimise or maximise box, unlike the standard overlapped style; the user can still drag
// the border to resize.
constexpr uint32_t WS_OVERLAPPEDWINDOW_STYLE = WS_CAPTION | WS_SYSMENU | WS_THICKFRAME;

constexpr int kWindowIcon = 140;

// The code's own module: its icon resource 140, registered with the module's first window as
// a resource script would hold it (an orange square).
HINSTANCE iconModule() {
    // A function-local static, so the icon is registered once however many windows are opened.
    static const HINSTANCE module = [] {
        // The address of a constant compiled into this module identifies the module, so no handle
        // has to be passed in from the entry point.
        auto* m = static_cast<HINSTANCE>(
            moduleHandleOf(reinterpret_cast<const void*>(&kExpandedWindowClass)));
        registerIcon(m, kWindowIcon, 16, 16, std::vector<uint32_t>(16 * 16, 0x1E7BF0u));
        return m;
    }();
    return module;
}

// Null text counts as empty. UTF-8 never needs more UTF-16 units than it has bytes (two bytes for
// é give one unit, a four-byte character gives two), so the byte length plus a terminator is
// enough room.
std::u16string wide(const char* text) {
    const char* t = text ? text : "";
    std::vector<char16_t> buf(std::char_traits<char>::length(t) + 1);
    KUtils::utf8ToWide(t, buf.data(), int(buf.size()));
    return buf.data();
}

} // namespace

// When the release comes from inside WM_DESTROY, m_destroying is set and the window is left alone,
// since it is already going away.
TorvaneCurveControlExpand3dsMax::~TorvaneCurveControlExpand3dsMax() {
    if (hwnd && !m_destroying) {
        // Must precede destroyWindow: WM_DESTROY arrives during that call and would otherwise run
        // on a half-destroyed object.
        setWindowLongPtr(hwnd, GWLP_USERDATA, 0);
        destroyWindow(hwnd);
    }
    hwnd = nullptr;
    delete m_control;
}

intptr_t TorvaneCurveControlExpand3dsMax::procedure(HWND__* h, uint32_t msg, uintptr_t wParam,
                                                    intptr_t lParam) {
    auto* self =
        reinterpret_cast<TorvaneCurveControlExpand3dsMax*>(getWindowLongPtr(h, GWLP_USERDATA));
    // True for messages sent while createWindowEx is still running, and for those after the slot
    // is cleared.
    if (!self) {
        return defWindowProc(h, msg, wParam, lParam);
    }
    switch (msg) {
    case WM_DESTROY: {
        // hwnd stays readable for the copy's last geometry save; self may be gone afterwards.
        setWindowLongPtr(h, GWLP_USERDATA, 0);
        // Stops destroy and the destructor from destroying the same window again while this
        // message is handled.
        self->m_destroying = true;
        self->m_container.DestroyWnd();
        TorvaneCurveControl* c = self->m_control;
        if (c && c->window) {
            c->DestroyWnd(); // the copy gives its data back; the small control releases self
        } else {
            // Without a live copy nobody releases the object here, so the handle is dropped at
            // once to keep it from naming a dead window.
            self->hwnd = nullptr;
        }
        return defWindowProc(h, msg, wParam, lParam);
    }
    // Saved on each move, so the position is already recorded when the window closes.
    case WM_MOVE:
        if (self->m_control) {
            self->m_control->saveExpandedGeometry();
        }
        break;
    case WM_SIZE:
        if (self->m_control) {
            // The client width is in the low word and the height in the high word: 0x01900280
            // gives 640 by 400.
            self->m_control->SizeMove(0, 0, int(lParam & 0xFFFF), int((lParam >> 16) & 0xFFFF), 0);
        }
        break;
    case WM_CLOSE:
        // WM_DESTROY is handled inside this call and may free self, so nothing may touch self
        // after it.
        destroyWindow(h);
        return 0;
    case WM_GETMINMAXINFO: {
        auto* info = reinterpret_cast<MinMaxInfo*>(lParam);
        info->ptMinTrackSize = {150, 150};
        return 0;
    }
    default:
        break;
    }
    return defWindowProc(h, msg, wParam, lParam);
}

// On false the window and copy are gone, both pointers are null and the caller still owns this
// object.
bool TorvaneCurveControlExpand3dsMax::create(GUIHandler* guiHandler, const char* title, int x,
                                             int y, int width, int height, bool hasCurve,
                                             bool hasGradient, TorvaneCurveControl* smallControl) {
    WndClass wc;
    wc.style = 0x23; // redraw on width and height changes, double clicks
    wc.lpfnWndProc = reinterpret_cast<WNDPROC>(&procedure);
    wc.cbWndExtra = 8;
    wc.hIcon = loadIcon(iconModule(), kWindowIcon);
    wc.hIconSm = loadIcon(iconModule(), kWindowIcon);
    wc.hCursor = loadCursor(nullptr, IDC_ARROW);
    wc.lpszClassName = kExpandedWindowClass;
    // A repeated registration fails and the first one stands; its icons are not kept.
    if (!registerClass(&wc)) {
        for (void* icon : {wc.hIcon, wc.hIconSm}) {
            if (icon) {
                deleteObject(static_cast<HGDIOBJ>(icon));
            }
        }
    }
    const float s = TorvaneCurveControl::uiScale();
    HWND owner = nullptr;
    if (Interface* core = GetCOREInterface()) {
        owner = reinterpret_cast<HWND>(core->GetMainWindow());
    }
    // Only the size is scaled, not the position: width 640 at a scale of 1.5 opens 960 pixels
    // wide.
    hwnd = createWindowEx(0, kExpandedWindowClass, wide(title).c_str(), WS_OVERLAPPEDWINDOW_STYLE,
                          x, y, int(float(width) * s), int(float(height) * s), owner, nullptr,
                          nullptr, nullptr);
    if (!hwnd) {
        return false;
    }
    if (Interface* core = GetCOREInterface()) {
        core->RegisterDlgWnd(reinterpret_cast<HWND>(hwnd));
    }
    // From here on messages reach this object while m_control is still null, which is why the move
    // and size handlers test it.
    setWindowLongPtr(hwnd, GWLP_USERDATA, reinterpret_cast<LPARAM>(this));
    GUIHandler* h = guiHandler ? guiHandler : GlobalGUIHolder::getGlobalGUIHandler();
    m_container.kind = kKindNative;
    h->attachNative(&m_container, reinterpret_cast<NativeHandle>(hwnd));
    if (!m_container.handler) {
        m_container.handler = h;
    }
    RECT client{};
    getClientRect(hwnd, &client);
    m_control = new (std::nothrow) TorvaneCurveControl;
    // The copy gets no allocator of its own, only the small control it belongs to.
    if (!m_control || !m_control->create(h, DiagramSettings{}, title, &m_container, 0, 0,
                                         client.right - client.left, client.bottom - client.top,
                                         hasCurve, hasGradient, nullptr, smallControl)) {
        delete m_control;
        m_control = nullptr;
        // Detached first, so that WM_DESTROY does not run the normal release path on an object the
        // caller still holds.
        setWindowLongPtr(hwnd, GWLP_USERDATA, 0);
        destroyWindow(hwnd);
        hwnd = nullptr;
        return false;
    }
    showWindow(hwnd, SW_SHOW);
    m_container.Show(1);
    h->bringToFront(&m_container);
    return true;
}

void TorvaneCurveControlExpand3dsMax::destroy() {
    if (hwnd && !m_destroying) {
        destroyWindow(hwnd); // releases this object through the small control
    }
}

// Gives the outer frame in screen pixels, without dividing out the scale that create applied. The
// outputs stay untouched on false.
bool TorvaneCurveControlExpand3dsMax::windowRect(int& x, int& y, int& width, int& height) {
    RECT r{};
    if (!hwnd || !isWindow(hwnd) || !getWindowRect(hwnd, &r)) {
        return false;
    }
    x = r.left;
    y = r.top;
    width = r.right - r.left;
    height = r.bottom - r.top;
    return true;
}

IxtRamps::RampUiExpandInterface* TorvaneCurveControlExpandAllocator3dsMax::allocate() {
    // Yields null when memory runs out, so the caller has to test the result.
    return new (std::nothrow) TorvaneCurveControlExpand3dsMax;
}

void TorvaneCurveControlExpandAllocator3dsMax::release(IxtRamps::RampUiExpandInterface* e) {
    delete e;
}

} // namespace TRNGUI
