/*
 * Registers window classes, creates windows of them or of the predefined control kinds, and keeps
 * their geometry in the shared window table. A class record is looked up by name and module, and
 * its procedure, style, brush and cursor are copied into the new window before the window gets its
 * first message. Creation then sends a fixed series of messages, and moving or resizing sends
 * WM_SIZE and WM_MOVE. Since a window procedure may destroy its own window, code here looks the
 * handle up again after such calls instead of trusting an earlier pointer. Window, client and
 * screen coordinates are derived from one frame calculation, so they agree with each other.
 */
#include "platform/os/win32/window_class.h"

#include "platform/os/file.h"
#include "platform/os/win32/window_state.h"

#include <algorithm>
#include <string>

namespace KovaOS {

namespace {

using detail::find;
using detail::state;
using detail::Window;

// A fixed marker value, not a pointer to follow. The functions that accept the desktop compare
// against it before they look a handle up in the table, and createWindowEx turns it into "no
// parent".
const HWND kDesktop = reinterpret_cast<HWND>(uintptr_t(0x10));
constexpr int kMaxWindowSide = 8192; // bounds a window's pixel buffer

// Folds A to Z and nothing else, so class names that differ in the case of an accented letter stay
// different.
char16_t lowerAscii(char16_t c) {
    return c >= u'A' && c <= u'Z' ? char16_t(c - u'A' + u'a') : c;
}

bool sameName(const std::u16string& a, const std::u16string& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [](char16_t x, char16_t y) { return lowerAscii(x) == lowerAscii(y); });
}

using detail::boundedText;

// An exact match of module and name wins. With anyInstance a second pass takes the first class of
// that name from whichever module, which lets one module create windows of a class another
// registered.
detail::ClassRecord* findClass(const std::u16string& name, HINSTANCE instance, bool anyInstance) {
    auto& classes = state().classes;
    for (auto& c : classes) {
        if (c.instance == instance && sameName(c.name, name)) {
            return &c;
        }
    }
    if (anyInstance) {
        for (auto& c : classes) {
            if (sameName(c.name, name)) {
                return &c;
            }
        }
    }
    return nullptr;
}

// The predefined classes and the control kind each makes.
bool predefinedKind(const std::u16string& name, uint32_t style, ControlKind* kind) {
    if (sameName(name, u"STATIC")) {
        *kind = ControlKind::Static;
    } else if (sameName(name, u"EDIT")) {
        *kind = ControlKind::Edit;
    } else if (sameName(name, u"msctls_progress32")) {
        *kind = ControlKind::ProgressBar;
    } else if (sameName(name, u"LISTBOX")) {
        *kind = ControlKind::ListBox;
    } else if (sameName(name, u"COMBOBOX")) {
        *kind = ControlKind::DropDown;
    } else if (sameName(name, u"RichEdit20W")) {
        *kind = ControlKind::RichEdit;
    } else if (sameName(name, u"tooltips_class32")) {
        *kind = ControlKind::Tooltip;
    } else if (sameName(name, u"BUTTON")) {
        // The low four bits of a button's style hold its type, not independent flags, so they are
        // compared as a number: style 0x50000009 gives 9, BS_AUTORADIOBUTTON, and makes a Radio.
        // Types not listed become a plain Button.
        switch (style & 0xF) {
        case BS_CHECKBOX:
        case BS_AUTOCHECKBOX:
            *kind = ControlKind::CheckBox;
            break;
        case BS_RADIOBUTTON:
        case BS_AUTORADIOBUTTON:
            *kind = ControlKind::Radio;
            break;
        case BS_GROUPBOX:
            *kind = ControlKind::GroupBox;
            break;
        default:
            *kind = ControlKind::Button;
        }
    } else {
        // kind is left as the caller set it when the name is unknown.
        return false;
    }
    return true;
}

// Packs two signed 16-bit values as WM_SIZE and WM_MOVE carry them, x in the low word. The casts
// through 16 bits keep a negative x from spilling into y: (-1, 2) gives 0x0002FFFF.
LPARAM pointWords(int x, int y) {
    return LPARAM(uint32_t(uint16_t(int16_t(x))) | uint32_t(uint16_t(int16_t(y))) << 16);
}

// Takes a window that never finished its creation out of the table.
void discard(HWND h) {
    Window* w = find(h);
    if (!w) {
        return;
    }
    // Marked before the procedure runs, so the window already counts as going away while it
    // handles WM_NCDESTROY. This path sends no WM_DESTROY.
    w->destroying = true;
    detail::callWindow(h, WM_NCDESTROY, 0, 0);
    auto& s = state();
    // A child is listed with its parent and any other window in the top-level order. Both lists
    // are cleaned before the record is erased, so neither keeps a dead handle.
    if (Window* p = find(w->parent)) {
        p->children.erase(std::remove(p->children.begin(), p->children.end(), h),
                          p->children.end());
    }
    s.order.erase(std::remove(s.order.begin(), s.order.end(), h), s.order.end());
    if (s.focus == h) {
        s.focus = nullptr;
    }
    s.windows.erase(h);
}

} // namespace

namespace detail {

// The widths of the non-client area on each side, not a rectangle. A sizing border replaces the
// thin one, the caption adds to the top, and a client edge adds 2 all round. WS_CAPTION |
// WS_THICKFRAME gives left 8, top 8 + 23 = 31, right 8, bottom 8.
RECT frameOf(uint32_t style, uint32_t exStyle) {
    int border = 0;
    if (style & WS_THICKFRAME) {
        border = 8;
    } else if (style & (WS_BORDER | WS_DLGFRAME)) {
        border = 1;
    }
    // WS_CAPTION is made of two bits, WS_BORDER and WS_DLGFRAME, so both must be set; a window
    // with just one of them has a border but no caption.
    const int caption =
        (style & WS_CAPTION) == WS_CAPTION ? (exStyle & WS_EX_TOOLWINDOW ? 17 : 23) : 0;
    const int edge = exStyle & WS_EX_CLIENTEDGE ? 2 : 0;
    return {border + edge, border + caption + edge, border + edge, border + edge};
}

// The screen position of the client area's top left corner. A child's x and y count from its
// parent's client area, so the parents are added up until a window without WS_CHILD. A top-level
// window at (100, 100) with a caption and sizing border has its origin at (108, 131), and a
// frameless child at (10, 20) in it has (118, 151).
POINT clientOrigin(HWND h) {
    Window* w = find(h);
    if (!w) {
        return {0, 0};
    }
    POINT base{0, 0};
    if ((w->style & WS_CHILD) && find(w->parent)) {
        base = clientOrigin(w->parent);
    }
    const RECT f = frameOf(w->style, w->exStyle);
    return {base.x + w->x + f.left, base.y + w->y + f.top};
}

// Common to creation, moveWindow and setWindowPos. Creation passes notify as false, because the
// window must not see WM_SIZE before WM_NCCREATE.
void placeWindow(HWND h, int x, int y, int width, int height, bool notify) {
    Window* w = find(h);
    if (!w) {
        return;
    }
    // Taken before x and y change; it is compared below to decide whether WM_MOVE is due.
    const POINT oldOrigin = clientOrigin(h);
    const RECT f = frameOf(w->style, w->exStyle);
    w->x = x;
    w->y = y;
    w->width = std::clamp(width, 0, kMaxWindowSide);
    w->height = std::clamp(height, 0, kMaxWindowSide);
    // The client area is what the frame leaves, not below zero: a 640 x 480 window with a caption
    // and sizing border has 640 - 16 = 624 by 480 - 39 = 441.
    const int cw = std::max(0, w->width - f.left - f.right);
    const int ch = std::max(0, w->height - f.top - f.bottom);
    const bool resized = cw != w->clientWidth || ch != w->clientHeight;
    // The pixel buffer must match the client size, so it is reallocated and zeroed here. A change
    // that leaves the client size alone keeps the pixels and sends no WM_SIZE.
    if (resized) {
        w->clientWidth = cw;
        w->clientHeight = ch;
        w->pixels.assign(size_t(cw) * size_t(ch), 0);
        w->invalid = false;
        if (w->classStyle & (CS_HREDRAW | CS_VREDRAW)) {
            invalidateRect(h, nullptr, true);
        }
    }
    if (!notify || !w->wndProc) {
        return;
    }
    if (resized) {
        callWindow(h, WM_SIZE, SIZE_RESTORED, pointWords(cw, ch));
    }
    // The WM_SIZE handler may have moved or destroyed the window, so the origin and the handle are
    // read afresh and w is no longer used.
    const POINT origin = clientOrigin(h);
    if (find(h) && (origin.x != oldOrigin.x || origin.y != oldOrigin.y)) {
        // WM_MOVE carries the client area's corner, in screen coordinates for a top-level window
        // and in the parent's client coordinates for a child.
        POINT local = origin;
        if (Window* p = find(h); p && (p->style & WS_CHILD)) {
            screenToClient(p->parent, &local);
        }
        callWindow(h, WM_MOVE, 0, pointWords(local.x, local.y));
    }
}

} // namespace detail

UINT registerClass(const WndClass* wc) {
    if (!detail::onUiThread("registerClass")) {
        return 0;
    }
    if (!wc || !wc->lpszClassName || !wc->lpfnWndProc || !wc->lpszClassName[0]) {
        setLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const std::u16string name = boundedText(wc->lpszClassName);
    // A name must be unique within one module, ignoring ASCII case; another module may register
    // the same name.
    if (findClass(name, wc->hInstance, false)) {
        setLastError(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
    }
    auto& s = state();
    detail::ClassRecord c;
    c.atom = s.nextAtom++;
    c.name = name;
    c.instance = wc->hInstance;
    c.style = wc->style;
    c.proc = wc->lpfnWndProc;
    c.cursor = wc->hCursor;
    c.brush = wc->hbrBackground;
    c.icon = wc->hIcon;
    c.smallIcon = wc->hIconSm;
    s.classes.push_back(c);
    return c.atom;
}

// Removes the record of exactly this module. Windows already made keep working with the procedure,
// style, brush and cursor they copied at creation.
bool unregisterClass(const char16_t* name, HINSTANCE instance) {
    if (!detail::onUiThread("unregisterClass")) {
        return false;
    }
    auto& classes = state().classes;
    const std::u16string n = boundedText(name);
    for (auto it = classes.begin(); it != classes.end(); ++it) {
        if (it->instance == instance && sameName(it->name, n)) {
            classes.erase(it);
            return true;
        }
    }
    setLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return false;
}

// Searches the given module alone, unlike createWindowEx. The class name field of out is not
// written, and out stays untouched on failure.
bool getClassInfo(HINSTANCE instance, const char16_t* name, WndClass* out) {
    if (!detail::onUiThread("getClassInfo")) {
        return false;
    }
    const detail::ClassRecord* c =
        name && out ? findClass(boundedText(name), instance, false) : nullptr;
    if (!c) {
        setLastError(ERROR_CLASS_DOES_NOT_EXIST);
        return false;
    }
    out->style = c->style;
    out->lpfnWndProc = c->proc;
    out->hInstance = c->instance;
    out->hIcon = c->icon;
    out->hIconSm = c->smallIcon;
    out->hCursor = c->cursor;
    out->hbrBackground = c->brush;
    return true;
}

int getClassName(HWND hwnd, char16_t* buffer, int capacity) {
    Window* w = detail::findValid(hwnd);
    if (!w || !buffer || capacity <= 0) {
        return 0;
    }
    std::u16string name = w->className;
    if (name.empty()) {
        name = w->dialog ? u"#32770" : u"STATIC";
    }
    // One unit is kept for the terminator: capacity 4 with "STATIC" stores "STA" and answers 3.
    const int n = std::min(int(name.size()), capacity - 1);
    std::copy(name.begin(), name.begin() + n, buffer);
    buffer[n] = 0;
    return n;
}

WNDPROC windowProcOf(HWND hwnd) {
    Window* w = detail::findValid(hwnd);
    return w ? w->wndProc : nullptr;
}

// Answers null when the class or parent is unknown, or when the procedure refuses or destroys the
// window on the way. A window of a registered class gets WM_GETMINMAXINFO, WM_NCCREATE,
// WM_NCCALCSIZE, WM_CREATE, WM_SIZE and WM_MOVE in that order; a predefined control gets none of
// them.
HWND createWindowEx(uint32_t exStyle, const char16_t* className, const char16_t* title,
                    uint32_t style, int x, int y, int width, int height, HWND parent,
                    HMENU menuOrId, HINSTANCE instance, void* param) {
    if (!detail::onUiThread("createWindowEx")) {
        return nullptr;
    }
    if (parent == kDesktop) {
        parent = nullptr;
    }
    if (parent && !find(parent)) {
        setLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    if ((style & WS_CHILD) && !parent) {
        setLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const std::u16string name = boundedText(className);
    const detail::ClassRecord* cls = findClass(name, instance, true);
    ControlKind kind = ControlKind::Window;
    // A registered class takes precedence over a predefined one of the same name, since the
    // predefined names are tried only when findClass found nothing.
    if (!cls && !predefinedKind(name, style, &kind)) {
        setLastError(ERROR_CANNOT_FIND_WND_CLASS);
        return nullptr;
    }
    // The default marker in x also replaces y, and the one in width also replaces height, whatever
    // those arguments hold.
    if (x == CW_USEDEFAULT) {
        x = y = 100;
    }
    if (width == CW_USEDEFAULT) {
        width = 640;
        height = 480;
    }
    auto& s = state();
    const HWND h = detail::newHandle();
    Window& w = s.windows[h];
    w.kind = kind;
    w.className = cls ? cls->name : name;
    if (cls) {
        w.wndProc = cls->proc;
        w.classStyle = cls->style;
        w.classBrush = cls->brush;
        w.classCursor = cls->cursor;
    }
    w.instance = instance;
    w.style = style;
    w.exStyle = exStyle;
    w.parent = parent;
    w.text = boundedText(title);
    w.visible = (style & WS_VISIBLE) != 0;
    w.enabled = (style & WS_DISABLED) == 0;
    w.multiline = kind == ControlKind::RichEdit && (style & ES_MULTILINE);
    // For a child the menu argument is its control id. A pop-up with an owner keeps it in parent,
    // but is listed in the top-level order and not among the owner's children.
    if (style & WS_CHILD) {
        w.id = int(reinterpret_cast<intptr_t>(menuOrId));
        w.child = true;
        find(parent)->children.push_back(h);
    } else {
        s.order.push_back(h);
    }
    detail::placeWindow(h, x, y, width, height, false);
    if (!cls) {
        return h;
    }
    MinMaxInfo mmi{};
    mmi.ptMaxSize = {kDesktopWidth, kDesktopHeight};
    mmi.ptMaxTrackSize = {kDesktopWidth, kDesktopHeight};
    detail::callWindow(h, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&mmi));
    // A copy, because cs points into it through both WM_NCCREATE and WM_CREATE, and the procedure
    // may change the window's own text meanwhile.
    const std::u16string titleText = find(h) ? find(h)->text : std::u16string();
    CreateStruct cs{param, instance, menuOrId,          parent,       height, width, y,
                    x,     style,    titleText.c_str(), name.c_str(), exStyle};
    if (!find(h)) {
        return nullptr;
    }
    // An answer of 0 refuses the window. It was not yet created for its procedure, so it is
    // discarded without WM_DESTROY.
    if (!detail::callWindow(h, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&cs))) {
        discard(h);
        return nullptr;
    }
    if (!find(h)) {
        return nullptr;
    }
    RECT r{0, 0, 0, 0};
    getWindowRect(h, &r);
    detail::callWindow(h, WM_NCCALCSIZE, 0, reinterpret_cast<LPARAM>(&r));
    if (!find(h)) {
        return nullptr;
    }
    // By now the procedure may hold data and children, so a refusal with -1 goes through the
    // regular destruction instead of discard.
    if (detail::callWindow(h, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
        detail::destroyWindowNow(h);
        return nullptr;
    }
    Window* made = find(h);
    if (!made) {
        return nullptr;
    }
    // Uses the client size as it is after WM_CREATE, which may have resized the window.
    detail::callWindow(h, WM_SIZE, SIZE_RESTORED,
                       pointWords(made->clientWidth, made->clientHeight));
    if (find(h)) {
        POINT local{made->x, made->y};
        const RECT f = detail::frameOf(style, exStyle);
        local.x += f.left;
        local.y += f.top;
        detail::callWindow(h, WM_MOVE, 0, pointWords(local.x, local.y));
    }
    if (Window* v = find(h); v && v->visible) {
        invalidateRect(h, nullptr, true);
    }
    return find(h) ? h : nullptr;
}

// The fallback for messages a class procedure doesn't handle. Its answers matter to
// createWindowEx: 1 for WM_NCCREATE lets creation go on, and the default 0 for WM_CREATE is not
// the refusing -1.
LRESULT defWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    Window* w = detail::findValid(hwnd);
    if (!w) {
        return 0;
    }
    switch (msg) {
    case WM_NCCREATE:
        return 1;
    case WM_ERASEBKGND: {
        // Without a class brush the answer 0 says the background was not erased.
        if (!w->classBrush) {
            return 0;
        }
        const RECT r{0, 0, w->clientWidth, w->clientHeight};
        fillRect(reinterpret_cast<HDC>(wParam), &r, w->classBrush);
        return 1;
    }
    case WM_SETCURSOR:
        if (w->classCursor) {
            setCursor(w->classCursor);
        }
        return 0;
    case WM_CLOSE:
        // The window may be gone after this call, so w must not be used again.
        destroyWindow(hwnd);
        return 0;
    case WM_GETTEXT: {
        auto* buffer = reinterpret_cast<char16_t*>(lParam);
        if (!buffer || wParam == 0) {
            return 0;
        }
        // wParam counts the terminator, so at most wParam - 1 units are copied; zero was turned
        // away above to keep this subtraction from wrapping round.
        const size_t n = std::min(w->text.size(), size_t(wParam) - 1);
        std::copy(w->text.begin(), w->text.begin() + n, buffer);
        buffer[n] = 0;
        return LRESULT(n);
    }
    case WM_SETTEXT:
        w->text = boundedText(reinterpret_cast<const char16_t*>(lParam));
        return 1;
    case WM_GETTEXTLENGTH:
        return LRESULT(w->text.size());
    case WM_PAINT: {
        PAINTSTRUCT ps;
        beginPaint(hwnd, &ps);
        endPaint(hwnd, &ps);
        return 0;
    }
    default:
        return 0;
    }
}

bool adjustWindowRectEx(RECT* rect, uint32_t style, bool menu, uint32_t exStyle) {
    if (!rect) {
        setLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    // Grows a wanted client rectangle to the window rectangle around it. With a caption and sizing
    // border and no menu, (0, 0, 624, 441) becomes (-8, -31, 632, 449), which is 640 x 480.
    const RECT f = detail::frameOf(style, exStyle);
    rect->left -= f.left;
    rect->top -= f.top + (menu ? 20 : 0);
    rect->right += f.right;
    rect->bottom += f.bottom;
    return true;
}

bool getClientRect(HWND hwnd, RECT* rect) {
    if (!rect) {
        return false;
    }
    if (hwnd == kDesktop) {
        *rect = {0, 0, kDesktopWidth, kDesktopHeight};
        return true;
    }
    Window* w = detail::findValid(hwnd);
    if (!w) {
        return false;
    }
    *rect = {0, 0, w->clientWidth, w->clientHeight};
    return true;
}

bool getWindowRect(HWND hwnd, RECT* rect) {
    if (!rect) {
        return false;
    }
    if (hwnd == kDesktop) {
        *rect = {0, 0, kDesktopWidth, kDesktopHeight};
        return true;
    }
    Window* w = detail::findValid(hwnd);
    if (!w) {
        return false;
    }
    // Steps back from the client origin by the frame, which gives screen coordinates for children
    // too, as clientOrigin has already added their parents.
    const POINT c = detail::clientOrigin(hwnd);
    const RECT f = detail::frameOf(w->style, w->exStyle);
    *rect = {c.x - f.left, c.y - f.top, c.x - f.left + w->width, c.y - f.top + w->height};
    return true;
}

bool moveWindow(HWND hwnd, int x, int y, int width, int height, bool repaint) {
    if (!detail::findValid(hwnd) || !detail::onUiThread("moveWindow")) {
        return false;
    }
    detail::placeWindow(hwnd, x, y, width, height, true);
    if (repaint && find(hwnd)) {
        invalidateRect(hwnd, nullptr, true);
    }
    // The handlers run by placeWindow may have destroyed the window; that is reported as failure.
    return find(hwnd) != nullptr;
}

// The unnamed second handle, the place in the stacking order, is ignored.
bool setWindowPos(HWND hwnd, HWND, int x, int y, int width, int height, UINT flags) {
    Window* w = detail::findValid(hwnd);
    if (!w || !detail::onUiThread("setWindowPos")) {
        return false;
    }
    // The current values stand in for the arguments a flag switches off, so placeWindow sees no
    // change in them.
    if (flags & SWP_NOMOVE) {
        x = w->x;
        y = w->y;
    }
    if (flags & SWP_NOSIZE) {
        width = w->width;
        height = w->height;
    }
    detail::placeWindow(hwnd, x, y, width, height, true);
    // Shown or hidden after the move, so a procedure learns its new size first. When both flags
    // are set, showing wins.
    if (find(hwnd) && (flags & SWP_SHOWWINDOW)) {
        showWindow(hwnd, SW_SHOW);
    } else if (find(hwnd) && (flags & SWP_HIDEWINDOW)) {
        showWindow(hwnd, SW_HIDE);
    }
    return find(hwnd) != nullptr;
}

bool clientToScreen(HWND hwnd, POINT* point) {
    if (!point) {
        return false;
    }
    if (hwnd == kDesktop) {
        return true;
    }
    if (!detail::findValid(hwnd)) {
        return false;
    }
    const POINT o = detail::clientOrigin(hwnd);
    point->x += o.x;
    point->y += o.y;
    return true;
}

bool screenToClient(HWND hwnd, POINT* point) {
    if (!point) {
        return false;
    }
    // The desktop's client area starts at (0, 0) of the screen, so the point needs no change.
    if (hwnd == kDesktop) {
        return true;
    }
    if (!detail::findValid(hwnd)) {
        return false;
    }
    const POINT o = detail::clientOrigin(hwnd);
    point->x -= o.x;
    point->y -= o.y;
    return true;
}

HWND getDesktopWindow() {
    return kDesktop;
}

} // namespace KovaOS
