/*
 * Turns a scripted user's mouse and key actions into posted window messages, and answers for
 * capture, key state, the cursor and its confinement. An action first updates the shared window
 * state, then posts, so the message words are built from the new state. Mouse points go from the
 * named window's client area to the screen, and from there to the client area of whichever window
 * receives the message. The confinement stands apart under its own mutex because any thread may
 * change it.
 */
#include "platform/os/win32/input.h"

#include "platform/os/file.h"
#include "platform/os/win32/window_state.h"

#include <algorithm>
#include <array>
#include <mutex>

namespace KovaOS {

namespace {

using detail::find;
using detail::state;
using detail::Window;

// One flag for each key code 0 to 255, written by user::keyDown and user::keyUp. For Shift,
// Control, Alt and the mouse buttons getKeyState reads the held bits of the window state instead,
// so holdKeys and mouse actions show there too.
std::array<bool, 256>& keysDown() {
    static std::array<bool, 256> keys{};
    return keys;
}

// A cursor handle is this base plus the cursor's id, not a pointer: IDC_ARROW, 32512 or 0x7F00,
// becomes 0x7A7F00. cursorName finds the name by the same sum.
constexpr uintptr_t kCursorBase = 0x7A0000;
constexpr struct {
    uintptr_t id;
    const char* name;
} kCursors[] = {{IDC_ARROW, "IDC_ARROW"},
                {IDC_SIZEALL, "IDC_SIZEALL"},
                {IDC_SIZENS, "IDC_SIZENS"},
                {IDC_SIZEWE, "IDC_SIZEWE"}};

WPARAM buttonBit(user::Button b) {
    switch (b) {
    case user::Button::Left:
        return MK_LBUTTON;
    case user::Button::Right:
        return MK_RBUTTON;
    case user::Button::Middle:
        return MK_MBUTTON;
    }
    return 0;
}

UINT downMessage(user::Button b) {
    return b == user::Button::Left    ? WM_LBUTTONDOWN
           : b == user::Button::Right ? WM_RBUTTONDOWN
                                      : WM_MBUTTONDOWN;
}
UINT upMessage(user::Button b) {
    // Windows numbers a button's down, up and double-click messages consecutively, so the left
    // button's 0x201 leads to 0x202 here and 0x203 in doubleMessage.
    return downMessage(b) + 1;
}
UINT doubleMessage(user::Button b) {
    return downMessage(b) + 2;
}

LPARAM pointWords(int x, int y) {
    // Each coordinate is cut to 16 bits before widening, or the sign bits of a negative x would
    // overwrite y. The point (-50, -5) packs to 0xFFFBFFCE.
    return LPARAM(uint32_t(uint16_t(int16_t(x))) | uint32_t(uint16_t(int16_t(y))) << 16);
}

WPARAM keyWord(uint32_t modifiers) {
    const auto& s = state();
    // kShift and kControl have the values of MK_SHIFT and MK_CONTROL, so they pass straight into
    // the word; the mask drops kAlt, which has no place in it.
    return WPARAM(s.heldButtons) | WPARAM((modifiers | s.heldKeys) & (MK_SHIFT | MK_CONTROL));
}

// The window that receives the mouse: the capture window while there is one.
HWND mouseTarget(HWND named) {
    const HWND c = state().capture;
    // The stored capture handle can outlive its window, so it counts only while find still knows
    // it.
    return c && find(c) ? c : named;
}

// WM_SETCURSOR, then the mouse message with the point in the receiver's client area.
void sendMouse(HWND named, UINT msg, POINT screen, uint32_t modifiers) {
    const HWND target = mouseTarget(named);
    POINT p = screen;
    screenToClient(target, &p);
    // wParam names the window under the cursor even when the capture window receives the message;
    // the high word of lParam says which mouse message follows.
    postMessage(target, WM_SETCURSOR, WPARAM(named), pointWords(HTCLIENT, int(msg)));
    detail::postFromUser(target, msg, keyWord(modifiers), pointWords(p.x, p.y));
}

// Moves the cursor to a client point of hwnd; false for a stale window.
bool moveCursorTo(HWND hwnd, int x, int y, uint32_t modifiers, POINT* screen) {
    if (!detail::onUiThread("user mouse") || !detail::findValid(hwnd)) {
        return false;
    }
    POINT p{x, y};
    clientToScreen(hwnd, &p);
    state().cursorPos = p;
    // Alt stays held after the action, until keyUp(VK_MENU) or holdKeys clears it. Shift and
    // Control given with an action go into that one message's word and are not stored.
    if (modifiers & user::kAlt) {
        state().heldKeys |= user::kAlt;
    }
    *screen = p;
    return true;
}

HWND keyTarget() {
    auto& s = state();
    if (s.focus && find(s.focus)) {
        return s.focus;
    }
    // Without a live focus window, searches from the back of the order and passes over stale and
    // hidden windows. When none is left the answer is null, and a key then changes the key state
    // but posts nothing.
    for (auto it = s.order.rbegin(); it != s.order.rend(); ++it) {
        if (Window* w = find(*it); w && w->visible) {
            return *it;
        }
    }
    return nullptr;
}

void setModifierKey(int vk, bool down) {
    // Any other key gives 0, which makes both branches below leave the held keys unchanged.
    uint32_t bit = vk == VK_SHIFT     ? user::kShift
                   : vk == VK_CONTROL ? user::kControl
                   : vk == VK_MENU    ? user::kAlt
                                      : 0;
    if (down) {
        state().heldKeys |= bit;
    } else {
        state().heldKeys &= ~bit;
    }
}

} // namespace

namespace detail {

// Drops the capture without sending WM_CAPTURECHANGED. The confinement and its sink are not part
// of this reset.
void resetInput() {
    auto& s = state();
    s.capture = nullptr;
    s.heldKeys = 0;
    s.heldButtons = 0;
    s.cursorPos = {0, 0};
    s.cursor = nullptr;
    keysDown().fill(false);
}

} // namespace detail

HWND setCapture(HWND hwnd) {
    if (!detail::onUiThread("setCapture") || !detail::findValid(hwnd)) {
        return nullptr;
    }
    const HWND previous = state().capture;
    // Stored before the old owner is told, so a procedure that calls getCapture while handling
    // WM_CAPTURECHANGED finds the new window.
    state().capture = hwnd;
    if (previous && previous != hwnd && find(previous)) {
        detail::callWindow(previous, WM_CAPTURECHANGED, 0, LPARAM(hwnd));
    }
    return previous;
}

bool releaseCapture() {
    if (!detail::onUiThread("releaseCapture")) {
        return false;
    }
    const HWND previous = state().capture;
    // Cleared before the notification for the same reason as in setCapture. With no capture to
    // release the answer is still true.
    state().capture = nullptr;
    if (previous && find(previous)) {
        detail::callWindow(previous, WM_CAPTURECHANGED, 0, 0);
    }
    return true;
}

HWND getCapture() {
    return state().capture;
}

int16_t getKeyState(int vk) {
    const auto& s = state();
    bool down = false;
    switch (vk) {
    case VK_SHIFT:
        down = s.heldKeys & user::kShift;
        break;
    case VK_CONTROL:
        down = s.heldKeys & user::kControl;
        break;
    case VK_MENU:
        down = s.heldKeys & user::kAlt;
        break;
    case VK_LBUTTON:
        down = s.heldButtons & MK_LBUTTON;
        break;
    case VK_RBUTTON:
        down = s.heldButtons & MK_RBUTTON;
        break;
    case VK_MBUTTON:
        down = s.heldButtons & MK_MBUTTON;
        break;
    default:
        down = vk >= 0 && vk < 256 && keysDown()[size_t(vk)];
    }
    // -32768 is 0x8000, the high bit alone; the low toggle bit that Windows also defines is not
    // reported.
    return down ? int16_t(-32768) : int16_t(0);
}

int16_t getAsyncKeyState(int vk) {
    return getKeyState(vk);
}

bool getCursorPos(POINT* point) {
    if (!point) {
        return false;
    }
    *point = state().cursorPos;
    return true;
}

namespace {

// The lock guards the other three fields, and rect has a meaning only while on is true.
struct Confinement {
    std::mutex lock;
    bool on = false;
    RECT rect{};
    ClipCursorSink sink = nullptr;
};

Confinement& confinement() {
    static Confinement c;
    return c;
}

} // namespace

bool setCursorPos(int x, int y) {
    RECT r{};
    // Works on a copy taken under the lock. The inner max keeps each upper bound from falling
    // below the lower one, which std::clamp requires. With left 0 and right 100, an x of 150
    // becomes 99.
    if (getClipCursor(&r)) {
        x = std::clamp(x, r.left, std::max(r.left, r.right - 1));
        y = std::clamp(y, r.top, std::max(r.top, r.bottom - 1));
    }
    state().cursorPos = {x, y};
    return true;
}

bool clipCursor(const RECT* rect) {
    Confinement& c = confinement();
    ClipCursorSink sink = nullptr;
    RECT r{};
    {
        std::lock_guard<std::mutex> hold(c.lock);
        c.on = rect != nullptr;
        if (rect) {
            // An empty or inverted rectangle confines to its corner, as one pixel.
            r = {rect->left, rect->top, std::max(rect->right, rect->left + 1),
                 std::max(rect->bottom, rect->top + 1)};
            c.rect = r;
        }
        // Copied under the lock but called after it is released: the mutex is not recursive, so a
        // sink that calls getClipCursor would otherwise deadlock.
        sink = c.sink;
    }
    if (sink) {
        sink(rect ? &r : nullptr);
    }
    return true;
}

bool getClipCursor(RECT* rect) {
    Confinement& c = confinement();
    std::lock_guard<std::mutex> hold(c.lock);
    if (!c.on || !rect) {
        return false;
    }
    *rect = c.rect;
    return true;
}

void setClipCursorSink(ClipCursorSink sink) {
    Confinement& c = confinement();
    std::lock_guard<std::mutex> hold(c.lock);
    c.sink = sink;
}

HCURSOR loadCursor(HINSTANCE instance, uintptr_t id) {
    if (instance) {
        return nullptr;
    }
    for (const auto& c : kCursors) {
        if (c.id == id) {
            return reinterpret_cast<HCURSOR>(kCursorBase + id);
        }
    }
    return nullptr;
}

std::string cursorName(HCURSOR cursor) {
    for (const auto& c : kCursors) {
        if (reinterpret_cast<uintptr_t>(cursor) == kCursorBase + c.id) {
            return c.name;
        }
    }
    return "";
}

HCURSOR setCursor(HCURSOR cursor) {
    const HCURSOR previous = state().cursor;
    state().cursor = cursor;
    return previous;
}

HCURSOR currentCursor() {
    return state().cursor;
}

namespace user {

void mouseDown(HWND hwnd, Button button, int x, int y, uint32_t modifiers) {
    POINT p;
    if (moveCursorTo(hwnd, x, y, modifiers, &p)) {
        // Set before sending so that the down message's own wParam includes this button; mouseUp
        // likewise clears the bit first, so the up message leaves it out.
        state().heldButtons |= uint32_t(buttonBit(button));
        sendMouse(hwnd, downMessage(button), p, modifiers);
    }
}

void mouseMove(HWND hwnd, int x, int y, uint32_t modifiers) {
    POINT p;
    if (moveCursorTo(hwnd, x, y, modifiers, &p)) {
        sendMouse(hwnd, WM_MOUSEMOVE, p, modifiers);
    }
}

void mouseUp(HWND hwnd, Button button, int x, int y, uint32_t modifiers) {
    POINT p;
    if (moveCursorTo(hwnd, x, y, modifiers, &p)) {
        state().heldButtons &= ~uint32_t(buttonBit(button));
        sendMouse(hwnd, upMessage(button), p, modifiers);
    }
}

void doubleClick(HWND hwnd, Button button, int x, int y, uint32_t modifiers) {
    Window* w = detail::findValid(hwnd);
    if (!w) {
        return;
    }
    // Read before the clicks, since the window's procedure may destroy the window while handling
    // them and w would then dangle.
    const bool dblClks = (w->classStyle & CS_DBLCLKS) != 0;
    mouseDown(hwnd, button, x, y, modifiers);
    mouseUp(hwnd, button, x, y, modifiers);
    // Looks the window up again after the first click. If it is gone, the remaining calls are
    // refused by moveCursorTo.
    if (dblClks && find(hwnd)) {
        POINT p;
        if (moveCursorTo(hwnd, x, y, modifiers, &p)) {
            state().heldButtons |= uint32_t(buttonBit(button));
            sendMouse(hwnd, doubleMessage(button), p, modifiers);
        }
    } else {
        mouseDown(hwnd, button, x, y, modifiers);
    }
    mouseUp(hwnd, button, x, y, modifiers);
}

void wheel(HWND hwnd, int x, int y, int delta, uint32_t modifiers) {
    POINT p;
    if (!moveCursorTo(hwnd, x, y, modifiers, &p)) {
        return;
    }
    const HWND target = mouseTarget(hwnd);
    postMessage(target, WM_SETCURSOR, WPARAM(hwnd), pointWords(HTCLIENT, int(WM_MOUSEWHEEL)));
    // Unlike sendMouse, keeps the point in screen coordinates. The delta fills the high word and
    // the keys the low one: -120 with Control gives 0xFF88 and 0x0008.
    detail::postFromUser(target, WM_MOUSEWHEEL, makeWParam(int(keyWord(modifiers)), delta),
                         pointWords(p.x, p.y));
}

void keyDown(int vk) {
    if (!detail::onUiThread("user::keyDown")) {
        return;
    }
    setModifierKey(vk, true);
    if (vk >= 0 && vk < 256) {
        keysDown()[size_t(vk)] = true;
    }
    if (const HWND target = keyTarget()) {
        detail::postFromUser(target, WM_KEYDOWN, WPARAM(vk), 1);
    }
}

void keyUp(int vk) {
    if (!detail::onUiThread("user::keyUp")) {
        return;
    }
    setModifierKey(vk, false);
    if (vk >= 0 && vk < 256) {
        keysDown()[size_t(vk)] = false;
    }
    if (const HWND target = keyTarget()) {
        // The Windows form of a key release: repeat count 1, with bit 30 (the key was down) and
        // bit 31 (it is going up) set.
        detail::postFromUser(target, WM_KEYUP, WPARAM(vk), LPARAM(0xC0000001u));
    }
}

void holdKeys(uint32_t modifiers) {
    // Replaces the whole set, so 0 releases all three modifiers. Flags in keysDown are left alone.
    state().heldKeys = modifiers & (kShift | kControl | kAlt);
}

} // namespace user

} // namespace KovaOS
