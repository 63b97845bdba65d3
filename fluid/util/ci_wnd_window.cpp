// CIWnd's window half: the shared window procedure, the window list, the class table, creation,
// the text prompt, text on the surface and the utility calls.
#include "fluid/util/ci_wnd.h"

#include "fluid/util/trn_array.h"
#include "platform/os/win32/input.h"
#include "platform/os/win32/message_queue.h"
#include "platform/os/win32/registry.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

namespace TRNUtils {

namespace K = KovaOS;

namespace {

constexpr char16_t kInstantable[] = u"CIWndInstantable";
constexpr int kEditId = 254;

// The module's instance for the classes it registers.
K::HINSTANCE moduleInstance() {
    // The address of a static serves as the instance handle: non-null and the same on each call.
    static int anchor;
    return reinterpret_cast<K::HINSTANCE>(&anchor);
}

CIWnd::WLIST& windowList() {
    // Built on first use, so the list exists however early the first window is made.
    static CIWnd::WLIST list;
    return list;
}

TrnArray<CIWnd::ClsCouple>& classTable() {
    static TrnArray<CIWnd::ClsCouple> table;
    return table;
}

// The first index whose handle is not below h.
int lowerBound(HWND h) {
    auto& list = windowList();
    int lo = 0, hi = list.size();
    while (lo < hi) {
        const int mid = (lo + hi) / 2;
        // std::less gives a total order over unrelated pointers, which the bisection needs. With
        // handles 10, 20, 30 and h = 20, hi drops to 1, lo rises to 1, and index 1 is returned. A
        // listed object's hwnd must not change, or the order breaks.
        if (std::less<HWND>()(list[mid]->hwnd, h)) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

void listInsert(CIWnd* w) {
    const int i = lowerBound(w->hwnd);
    windowList().insert(i, &w);
}

void listRemove(CIWnd* w) {
    auto& list = windowList();
    // Finds the slot through w->hwnd, so callers must clear that field only afterwards. Comparing
    // the object as well makes removing an unlisted one do nothing.
    const int i = lowerBound(w->hwnd);
    if (i < list.size() && list[i] == w) {
        list.erase(i, 1, true);
    }
}

// Messages of a window being handled, outermost first: an object deleted inside one of its own
// handlers has its window destroyed once the outermost message returns.
struct Depth {
    HWND hwnd;
    int depth;
    bool destroyPending;
};
std::vector<Depth>& depths() {
    static std::vector<Depth> d;
    return d;
}

Depth* depthOf(HWND h) {
    for (auto& d : depths()) {
        if (d.hwnd == h) {
            return &d;
        }
    }
    return nullptr;
}

class DepthGuard {
public:
    // A message sent from inside a handler of the same window raises the existing count instead of
    // adding a record, so only the outermost guard reaches zero.
    explicit DepthGuard(HWND h) : m_hwnd(h) {
        if (Depth* d = depthOf(h)) {
            ++d->depth;
        } else {
            depths().push_back({h, 1, false});
        }
    }
    ~DepthGuard() {
        Depth* d = depthOf(m_hwnd);
        if (!d || --d->depth > 0) {
            return;
        }
        // The flag is copied because the erase ends the record. The record goes before
        // destroyWindow, which can send further messages and change the vector.
        const bool destroy = d->destroyPending;
        depths().erase(depths().begin() + (d - depths().data()));
        if (destroy) {
            K::destroyWindow(m_hwnd);
        }
    }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;

private:
    // A handle rather than a Depth pointer, since nested messages of other windows add and erase
    // records and so move them.
    HWND m_hwnd;
};

CIWnd* makePlain() {
    return new CIWnd();
}

bool nameFits(const char16_t* name, size_t* length) {
    size_t n = 0;
    while (name && name[n]) {
        // 63 units pass and the 64th fails, leaving room for the terminator in ClsCouple::name.
        // Null and empty names are refused at the end.
        if (++n > 63) {
            return false;
        }
    }
    *length = n;
    return name && n > 0;
}

bool sameName(const char16_t* a, const char16_t* b) {
    // Folds ASCII letters only, as window class names are matched without regard to case.
    auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c; };
    for (; *a && *b; ++a, ++b) {
        if (lower(*a) != lower(*b)) {
            return false;
        }
    }
    // Equal only when both strings ended together, so a prefix does not match.
    return *a == *b;
}

int signedLow(K::LPARAM l) {
    // Coordinates are signed 16-bit values: 0xFFFF is -1, a point just left of or above the
    // origin.
    return int16_t(uint16_t(l & 0xFFFF));
}
int signedHigh(K::LPARAM l) {
    return int16_t(uint16_t((l >> 16) & 0xFFFF));
}

// Where a new window of width x height goes: centred on the parent's client area (in screen
// coordinates unless it is a child of it) or on the desktop's.
K::POINT centred(HWND parent, int w, int h, bool child) {
    K::RECT pc{0, 0, K::kDesktopWidth, K::kDesktopHeight};
    if (parent) {
        K::getClientRect(parent, &pc);
    }
    // A client area starts at 0, so right and bottom are its size. For a parent of 800 x 600, a
    // 300 x 50 window goes to 400 - 150 = 250 and 300 - 25 = 275.
    K::POINT p{pc.right / 2 - w / 2, pc.bottom / 2 - h / 2};
    // A child's position is relative to its parent's client area, so only other windows need
    // screen coordinates.
    if (parent && !child) {
        K::clientToScreen(parent, &p);
    }
    return p;
}

std::u16string widen(const char* utf8) {
    std::u16string out;
    for (size_t i = 0; utf8 && utf8[i] && out.size() < size_t(K::kMaxTextUnits);) {
        const uint8_t b = uint8_t(utf8[i]);
        uint32_t cp = b;
        size_t len = 1;
        // Testing the following bytes for zero keeps the step from passing the terminator. The
        // bytes C3 A9 give (3 << 6) | 0x29 = 0xE9.
        if (b >= 0xC0 && b < 0xE0 && utf8[i + 1]) {
            cp = ((b & 0x1F) << 6) | (uint8_t(utf8[i + 1]) & 0x3F);
            len = 2;
        } else if (b >= 0xE0 && b < 0xF0 && utf8[i + 1] && utf8[i + 2]) {
            cp = ((b & 0x0F) << 12) | ((uint8_t(utf8[i + 1]) & 0x3F) << 6) |
                 (uint8_t(utf8[i + 2]) & 0x3F);
            len = 3;
        } else if (b >= 0x80) {
            // Stray or cut-off bytes and four-byte leads become U+FFFD one byte at a time, so a
            // four-byte character yields four of them.
            cp = 0xFFFD;
        }
        out += char16_t(cp);
        i += len;
    }
    return out;
}

} // namespace

CIWnd::~CIWnd() {
    // Unlisting comes first, so the messages that destroyWindow sends find no object and get
    // default handling instead of reaching one that is half destroyed. An object whose window is
    // already gone has a null hwnd and skips this.
    if (hwnd && fromHandle(hwnd) == this) {
        listRemove(this);
        const HWND h = hwnd;
        hwnd = nullptr;
        if (Depth* d = depthOf(h)) {
            d->destroyPending = true; // after the outermost message of h returns
        } else {
            K::destroyWindow(h);
        }
    }
    // The order matters: the bitmap leaves the DC, then the DC goes, and the array under the
    // bitmap is freed last.
    releaseBitmap();
    if (memoryDc) {
        K::deleteDC(memoryDc);
        memoryDc = nullptr;
    }
    freeArray(pixels);
}

void CIWnd::releaseBitmap() {
    if (!bitmap) {
        return;
    }
    if (memoryDc && m_firstBitmap) {
        // A bitmap cannot be deleted while it is selected into a DC, so the DC's own one is put
        // back first.
        K::selectObject(memoryDc, m_firstBitmap);
    }
    K::deleteObject(bitmap);
    bitmap = nullptr;
}

// Makes the DC on first need, from WM_CREATE or a text call. Pixels that already exist are wrapped
// here; otherwise resizeSurface attaches the bitmap once it has allocated them.
bool CIWnd::ensureMemoryDc() {
    if (memoryDc) {
        return true;
    }
    memoryDc = K::createCompatibleDC(nullptr);
    if (!memoryDc) {
        return false;
    }
    K::setBkMode(memoryDc, K::TRANSPARENT);
    if (pixels) {
        K::BITMAPINFO bi;
        bi.bmiHeader.biWidth = width;
        bi.bmiHeader.biHeight = -height;
        bitmap = K::createDIBSectionOver(&bi, pixels);
        if (bitmap) {
            m_firstBitmap = K::selectObject(memoryDc, bitmap);
        }
    }
    return true;
}

CIWnd* CIWnd::fromHandle(HWND h) {
    auto& list = windowList();
    const int i = lowerBound(h);
    // lowerBound may return the end or the next higher handle, so both checks are needed.
    return i < list.size() && list[i]->hwnd == h ? list[i] : nullptr;
}

int CIWnd::listedCount() {
    return windowList().size();
}

CIWnd::Factory CIWnd::factoryOf(const char16_t* name) {
    for (const ClsCouple& c : classTable()) {
        if (sameName(c.name, name)) {
            return c.factory;
        }
    }
    return nullptr;
}

bool CIWnd::registerClass(K::HINSTANCE instance, const char16_t* name, Factory factory,
                          K::HBRUSH brush) {
    size_t n = 0;
    if (!nameFits(name, &n)) {
        return false; // a cut name would let one class's factory answer for another
    }
    // A name already in the table answers true and keeps its first factory and brush; the new ones
    // are ignored.
    if (factoryOf(name)) {
        return true;
    }
    K::WndClass wc;
    wc.style = 11; // CS_VREDRAW | CS_HREDRAW | CS_DBLCLKS
    wc.lpfnWndProc = windowProc;
    wc.hInstance = instance;
    wc.hCursor = K::loadCursor(nullptr, K::IDC_ARROW);
    wc.hbrBackground = brush;
    wc.lpszClassName = name;
    if (!K::registerClass(&wc)) {
        return false;
    }
    // Zero-filling terminates the name, as at most 63 of its 64 units are copied.
    ClsCouple c{};
    std::copy(name, name + n, c.name);
    c.factory = factory;
    return classTable().append(c);
}

bool CIWnd::create(int w, int h, const char16_t* title, HWND parent, uint32_t style,
                   uint32_t exStyle, K::HBRUSH brush) {
    const K::POINT p = centred(parent, w, h, (style & K::WS_CHILD) != 0);
    if (hwnd) {
        return false;
    }
    // The brush counts only on the first registration of this shared class. A failed registration
    // shows up as a failed createWindowEx below.
    registerClass(moduleInstance(), kInstantable, makePlain, brush);
    K::RECT r{p.x, p.y, p.x + w, p.y + h};
    if (style) {
        // The rectangle so far is the wanted client area; growing it by the frame moves the left
        // and top edges outwards and keeps the client area centred.
        K::adjustWindowRectEx(&r, style, false, exStyle);
    }
    // WM_NCCREATE arrives during this call and binds the object, so hwnd is already set when it
    // returns.
    return K::createWindowEx(exStyle, kInstantable, title, style, r.left, r.top, r.right - r.left,
                             r.bottom - r.top, parent, nullptr, moduleInstance(), this) != nullptr;
}

// WM_NCCREATE ties an object to the handle; later messages look it up, offer themselves to
// preTranslate and go to one handler. A handler may delete its object, so code after a handler
// call must check alive before touching obj; defWindowProc with the handle and parameters alone
// needs no object.
K::LRESULT CIWnd::windowProc(HWND h, K::UINT m, K::WPARAM w, K::LPARAM l) {
    if (m == K::WM_NCCREATE) {
        auto* cs = reinterpret_cast<K::CreateStruct*>(l);
        CIWnd* obj = cs ? static_cast<CIWnd*>(cs->lpCreateParams) : nullptr;
        if (obj) {
            // Decides who deletes: an object passed in belongs to its creator, while one made by a
            // class factory is deleted in WM_DESTROY.
            obj->stateFlags |= kOwnedByCreator;
        } else {
            char16_t name[64] = {};
            K::getClassName(h, name, 64);
            if (Factory f = factoryOf(name)) {
                obj = f();
            }
        }
        if (!obj) {
            return K::defWindowProc(h, m, w, l);
        }
        // The handle is set before listing because listInsert sorts by it.
        obj->hwnd = h;
        listInsert(obj);
        obj->onNcCreate(cs);
        return K::defWindowProc(h, m, w, l);
    }
    CIWnd* obj = fromHandle(h);
    if (!obj) {
        return K::defWindowProc(h, m, w, l);
    }
    // Lives until the switch has returned, so a deletion inside a handler destroys the window only
    // after the last use of h here.
    DepthGuard guard(h);
    // After a handler the object may be gone (deleted by its creator from inside it).
    auto alive = [&] { return fromHandle(h) == obj; };
    if (obj->preTranslate(&m, &w, &l)) {
        return 0;
    }
    if (!alive()) {
        return K::defWindowProc(h, m, w, l);
    }
    int x = signedLow(l), y = signedHigh(l);
    // The wheel message carries screen coordinates, unlike the other mouse messages, so they are
    // converted before the y turn.
    if (m == K::WM_MOUSEWHEEL) {
        K::POINT p{x, y};
        K::screenToClient(h, &p);
        x = p.x;
        y = p.y;
    }
    if (obj->pixels && (obj->surfaceFlags & kYUp)) {
        y = obj->height - y - 1;
    }
    const uint32_t keys = uint32_t(w);
    switch (m) {
    case K::WM_CREATE: {
        auto* cs = reinterpret_cast<K::CreateStruct*>(l);
        // The DC comes before the resize so that resizeSurface can attach its bitmap. Without a
        // surface no DC is made here.
        if (obj->usesSurface() && alive() && obj->ensureMemoryDc()) {
            K::RECT rc{0, 0, 0, 0};
            K::getClientRect(h, &rc);
            obj->resizeSurface(rc.right, rc.bottom);
        }
        if (alive()) {
            obj->onCreate(cs);
        }
        return K::defWindowProc(h, m, w, l);
    }
    case K::WM_DESTROY: {
        // Unlisted while hwnd is still set, which listRemove needs; onDestroy can still read the
        // handle. hwnd is then cleared so that the destructor does not destroy the window a second
        // time.
        listRemove(obj);
        obj->onDestroy();
        obj->hwnd = nullptr;
        if (!(obj->stateFlags & kOwnedByCreator)) {
            delete obj;
        }
        return K::defWindowProc(h, m, w, l);
    }
    case K::WM_SIZE:
        // A minimised window reports 0 x 0, which resizeSurface turns into 1 x 1.
        if (obj->memoryDc) {
            obj->resizeSurface(K::loWord(K::WPARAM(l)), K::hiWord(K::WPARAM(l)));
        }
        obj->onSize(K::loWord(K::WPARAM(l)), K::hiWord(K::WPARAM(l)), int(w));
        return alive() ? K::defWindowProc(h, m, w, l) : 0;
    case K::WM_SETFOCUS:
    case K::WM_KILLFOCUS:
        if (obj->hasFocusFrame()) {
            // Repaints the frame at once; the WM_NCPAINT case then decides from getFocus whether
            // to draw the focus rectangle.
            K::sendMessage(h, K::WM_NCPAINT, 1, 0);
        }
        return K::defWindowProc(h, m, w, l);
    case K::WM_PAINT: {
        K::PAINTSTRUCT ps;
        const K::HDC dc = K::beginPaint(h, &ps);
        if (obj->pixels) {
            // A clean surface is simply copied again, without asking onPaint to redraw it.
            if (obj->surfaceFlags & kDirty) {
                obj->onPaint(&ps);
            }
            if (alive() && obj->target && obj->memoryDc) {
                CIWnd* t = obj->target;
                const bool own = t == obj;
                // Its own window uses the DC from beginPaint; another target needs a DC of its
                // own, released after the copy.
                const K::HDC to = own ? dc : K::getDC(t->hwnd);
                K::bitBlt(to, 0, 0, obj->width, obj->height, obj->memoryDc, 0, 0, K::SRCCOPY);
                if (!own) {
                    K::releaseDC(t->hwnd, to);
                }
                // Cleared after the copy, so setting kDirty inside onPaint does not ask for
                // another redraw. With no target or DC the surface stays dirty.
                obj->surfaceFlags &= ~kDirty;
            }
        } else {
            obj->onPaint(&ps);
        }
        // Pairs with beginPaint on this path even when the handler deleted the object.
        K::endPaint(h, &ps);
        return 0;
    }
    case K::WM_ERASEBKGND:
        // With a surface the paint copy covers the background, so erasing first would only cause
        // flicker.
        if (obj->pixels || obj->onEraseBackground()) {
            return 1;
        }
        return alive() ? K::defWindowProc(h, m, w, l) : 0;
    case K::WM_SETCURSOR:
        if (obj->onSetCursor(reinterpret_cast<HWND>(w), signedLow(l), K::hiWord(K::WPARAM(l)))) {
            return 1;
        }
        return alive() ? K::defWindowProc(h, m, w, l) : 0;
    case K::WM_NCPAINT: {
        const HWND parent = K::getParent(h);
        if (obj->hasFocusFrame() && K::getFocus() == h && parent) {
            // The default frame is painted first, with 1 for the whole frame, so the focus
            // rectangle ends up on top. It is drawn on the parent's DC, hence the conversion to
            // the parent's client coordinates.
            K::defWindowProc(h, m, 1, l);
            K::RECT r{0, 0, 0, 0};
            K::getWindowRect(h, &r);
            K::POINT a{r.left, r.top}, b{r.right, r.bottom};
            K::screenToClient(parent, &a);
            K::screenToClient(parent, &b);
            const K::RECT local{a.x, a.y, b.x, b.y};
            const K::HDC dc = K::getDC(parent);
            K::drawFocusRect(dc, &local);
            K::releaseDC(parent, dc);
            return 0;
        }
        return K::defWindowProc(h, m, w, l);
    }
    case K::WM_KEYDOWN:
        obj->onKeyDown(int(w), uint32_t(l));
        return K::defWindowProc(h, m, w, l);
    case K::WM_KEYUP:
        obj->onKeyUp(int(w), uint32_t(l));
        return K::defWindowProc(h, m, w, l);
    case K::WM_CHAR:
        obj->onChar(int(w), uint32_t(l));
        return K::defWindowProc(h, m, w, l);
    case K::WM_COMMAND:
        obj->onCommand(K::loWord(w));
        return K::defWindowProc(h, m, w, l);
    case K::WM_TIMER:
        obj->onTimer(uintptr_t(w));
        return K::defWindowProc(h, m, w, l);
    case K::WM_CTLCOLORSTATIC:
        return obj->onCtlColorStatic(reinterpret_cast<HWND>(l), reinterpret_cast<K::HDC>(w));
    case K::WM_MOUSEMOVE:
        // A release outside the window may never arrive here, so the held-button flags are
        // corrected from the key state before the handler sees them.
        if (!(keys & K::MK_LBUTTON)) {
            obj->stateFlags &= ~kLeftDown;
        }
        if (!(keys & K::MK_MBUTTON)) {
            obj->stateFlags &= ~kMiddleDown;
        }
        if (!(keys & K::MK_RBUTTON)) {
            obj->stateFlags &= ~kRightDown;
        }
        obj->onMouseMove(x, y, keys);
        return 0;
    case K::WM_LBUTTONDOWN:
    case K::WM_MBUTTONDOWN:
    case K::WM_RBUTTONDOWN: {
        // Focus messages are sent during this call and can run handlers that delete the object, so
        // it is checked before its flags are touched.
        K::setFocus(h);
        if (!alive()) {
            return 0;
        }
        const int32_t flag = m == K::WM_LBUTTONDOWN   ? kLeftDown
                             : m == K::WM_MBUTTONDOWN ? kMiddleDown
                                                      : kRightDown;
        obj->stateFlags |= flag;
        if (m == K::WM_LBUTTONDOWN) {
            obj->onLButtonDown(x, y, keys);
        } else if (m == K::WM_MBUTTONDOWN) {
            obj->onMButtonDown(x, y, keys);
        } else {
            obj->onRButtonDown(x, y, keys);
        }
        return 0;
    }
    case K::WM_LBUTTONUP:
        // Cleared before the handler, so the handler already sees the button as up.
        obj->stateFlags &= ~kLeftDown;
        obj->onLButtonUp(x, y, keys);
        return 0;
    case K::WM_MBUTTONUP:
        obj->stateFlags &= ~kMiddleDown;
        obj->onMButtonUp(x, y, keys);
        return 0;
    case K::WM_RBUTTONUP:
        obj->stateFlags &= ~kRightDown;
        obj->onRButtonUp(x, y, keys);
        return 0;
    case K::WM_LBUTTONDBLCLK:
        // With CS_DBLCLKS this message replaces the second button-down, and it leaves the button
        // counted as not held.
        obj->stateFlags &= ~kLeftDown;
        obj->onLButtonDblClk(x, y, keys);
        return 0;
    case K::WM_MOUSEWHEEL:
        // The high word is signed: 0xFF88 is -120, one notch towards the user.
        obj->onMouseWheel(x, y, uint32_t(K::loWord(w)), int16_t(K::hiWord(w)));
        return 0;
    default:
        return K::defWindowProc(h, m, w, l);
    }
}

namespace {

// The prompt of Input: no surface, OK sets the prompt flag, Escape closes it.
class Prompt : public CIWnd {
public:
    bool usesSurface() override { return false; }
    void onCommand(int id) override {
        if (id == 1) {
            stateFlags |= kPromptOk;
        }
    }
    void onKeyDown(int key, uint32_t) override {
        // Serves an Escape sent to the prompt window itself; Input's loop catches the one typed in
        // the edit.
        if (key == K::VK_ESCAPE && hwnd) {
            K::destroyWindow(hwnd);
        }
    }
};

} // namespace

// Runs its own message loop until OK, Escape, a closed window or the end of the queue. The prompt
// lives on the stack and is passed as creation parameter, so WM_DESTROY does not delete it.
int CIWnd::Input(const char16_t* title, char16_t* buffer, int size, HWND parent) {
    constexpr uint32_t style = K::WS_CAPTION | K::WS_SYSMENU;
    Prompt prompt;
    const K::POINT p = centred(parent, 300, 50, false);
    registerClass(moduleInstance(), kInstantable, makePlain,
                  reinterpret_cast<K::HBRUSH>(uintptr_t(6)));
    K::RECT r{p.x, p.y, p.x + 300, p.y + 50};
    K::adjustWindowRectEx(&r, style, false, K::WS_EX_TOOLWINDOW);
    const HWND h = K::createWindowEx(K::WS_EX_TOOLWINDOW, kInstantable, title, style, r.left, r.top,
                                     r.right - r.left, r.bottom - r.top, parent, nullptr,
                                     moduleInstance(), &prompt);
    if (!h) {
        return 1;
    }
    K::RECT cr{0, 0, 0, 0};
    K::getClientRect(h, &cr);
    // For a child window the menu argument carries the control id; 1 is what Prompt::onCommand
    // waits for. A 300 x 50 client area puts the button at (100, 25).
    K::createWindowEx(0, u"BUTTON", u"OK", K::WS_CHILD | K::WS_VISIBLE, cr.right / 2 - 50,
                      cr.bottom - 25, 100, 20, h, reinterpret_cast<K::HMENU>(intptr_t(1)),
                      moduleInstance(), nullptr);
    std::u16string initial;
    // Stops at size or at the terminator, so a full buffer without one is not read past its end.
    for (int i = 0; buffer && i < size && buffer[i]; ++i) {
        initial += buffer[i];
    }
    const HWND edit = K::createWindowEx(
        K::WS_EX_CLIENTEDGE, u"EDIT", initial.c_str(),
        K::WS_CHILD | K::WS_VISIBLE | K::ES_AUTOHSCROLL, 2, 2, cr.right - 4, 20, h,
        reinterpret_cast<K::HMENU>(intptr_t(kEditId)), moduleInstance(), nullptr);
    K::setFocus(edit);
    K::showWindow(h, K::SW_SHOW);
    // A command that arrived while the controls were being made must not count as OK.
    prompt.stateFlags &= ~kPromptOk;
    K::MSG m;
    while (K::isWindow(h)) {
        const bool got = K::getMessage(&m, nullptr, 0, 0);
        if (got) {
            // Caught before isDialogMessage, because the key is addressed to the focused edit and
            // not to the prompt.
            if (m.message == K::WM_KEYDOWN && m.wParam == K::WPARAM(K::VK_ESCAPE)) {
                K::destroyWindow(h);
                break;
            }
            if (!K::isDialogMessage(h, &m)) {
                K::translateMessage(&m);
                K::dispatchMessage(&m);
            }
        }
        if (prompt.stateFlags & kPromptOk) {
            if (buffer && size > 0) {
                // Read while the edit still exists; leaving the function destroys it with the
                // prompt.
                const std::u16string text = K::getWindowText(edit);
                // A size of 8 takes at most 7 units and the terminator.
                const size_t n = std::min(text.size(), size_t(size) - 1);
                std::copy(text.begin(), text.begin() + n, buffer);
                buffer[n] = 0;
            }
            break;
        }
        if (!got) {
            break; // nobody left to answer: cancelled
        }
    }
    return 1; // the prompt's destructor destroys its window
}

void CIWnd::drawText(float x, float y, const char16_t* text, uint32_t colour) {
    // map turns x and y into surface pixels and refuses when there are none, so a DC is made only
    // for text that can be drawn.
    if (!map(x, y) || !text || !ensureMemoryDc()) {
        return;
    }
    // The surface and the text colour both keep red in the lowest byte, so only the top byte has
    // to be masked off.
    K::setTextColor(memoryDc, colour & 0xFFFFFF);
    K::textOut(memoryDc, int(std::floor(x)), int(std::floor(y)), text, -1);
}

void CIWnd::drawText(float x, float y, const char* utf8, uint32_t colour) {
    const std::u16string text = widen(utf8);
    drawText(x, y, text.c_str(), colour);
}

K::SIZE CIWnd::measureText(const char* format, ...) {
    char narrow[K::kMaxTextUnits + 1];
    va_list args;
    va_start(args, format);
    // Longer output is cut to the buffer and stays terminated.
    std::vsnprintf(narrow, sizeof narrow, format, args);
    va_end(args);
    const std::u16string text = widen(narrow);
    K::SIZE s{0, 0};
    // Without a DC the extent stays 0 x 0.
    if (ensureMemoryDc()) {
        K::getTextExtentPoint32W(memoryDc, text.c_str(), int(text.size()), &s);
    }
    return s;
}

K::POINT CIWnd::getCursorPos() {
    K::POINT p{0, 0};
    K::getCursorPos(&p);
    K::screenToClient(hwnd, &p);
    if (pixels && (surfaceFlags & kYUp)) {
        p.y = height - p.y - 1;
    }
    return p;
}

int64_t CIWnd::notifyParent(uint32_t code, int64_t value) {
    CIWndNotify n{{hwnd, uintptr_t(K::getDlgCtrlID(hwnd)), code}, value};
    // sendMessage returns only after the parent has handled it, so a record on the stack is enough
    // and the parent can write its answer into value.
    K::sendMessage(K::getParent(hwnd), K::WM_NOTIFY, K::WPARAM(n.hdr.idFrom),
                   reinterpret_cast<K::LPARAM>(&n));
    return n.value;
}

void CIWnd::addStyle(bool extended, uint32_t bits) {
    const int index = extended ? K::GWL_EXSTYLE : K::GWL_STYLE;
    K::setWindowLongPtr(hwnd, index, K::getWindowLongPtr(hwnd, index) | K::LPARAM(bits));
}

int CIWnd::popupMenu(int x, int y, K::HMENU menu, HWND owner) {
    if (pixels && (surfaceFlags & kYUp)) {
        // The turn is its own inverse: with height 100, row 10 becomes 89 and 89 becomes 10, so a
        // y from a mouse handler can be passed straight in.
        y = height - y - 1;
    }
    K::POINT p{x, y};
    K::clientToScreen(hwnd, &p);
    return K::trackPopupMenu(menu, 0, p.x, p.y, 0, owner ? owner : hwnd, nullptr);
}

int CIWnd::readRegistryInt(const char16_t* keyPath, const char16_t* name, int fallback) {
    K::HKEY key = nullptr;
    if (K::regOpenKeyEx(K::HKEY_LOCAL_MACHINE, keyPath, 0, K::KEY_READ, &key) != 0) {
        return fallback;
    }
    uint32_t value = 0, type = 0, size = sizeof value;
    const long r =
        K::regQueryValueEx(key, name, nullptr, &type, reinterpret_cast<uint8_t*>(&value), &size);
    K::regCloseKey(key);
    // A value of another type or length gives the fallback instead of a partly filled number.
    return r == 0 && type == K::REG_DWORD && size == 4 ? int(value) : fallback;
}

bool CIWnd::writeRegistryInt(const char16_t* keyPath, const char16_t* name, int value) {
    K::HKEY key = nullptr;
    // Opens the key or creates a missing one; a refusal, such as missing rights to the
    // machine-wide hive, answers false.
    if (K::regCreateKeyEx(K::HKEY_LOCAL_MACHINE, keyPath, 0, nullptr, 0, K::KEY_WRITE, nullptr,
                          &key, nullptr) != 0) {
        return false;
    }
    // The bits are stored unchanged, so -1 is written as 0xFFFFFFFF and readRegistryInt returns -1
    // again.
    const uint32_t v = uint32_t(value);
    const long r = K::regSetValueEx(key, name, 0, K::REG_DWORD,
                                    reinterpret_cast<const uint8_t*>(&v), sizeof v);
    K::regCloseKey(key);
    return r == 0;
}

} // namespace TRNUtils
