// Input state of the window layer: mouse capture, key state, the cursor, and the scripted user's
// mouse and keyboard. Mouse messages go to the capture window when there is one, else to the
// window named; each is preceded by WM_SETCURSOR (HTCLIENT). They are posted and then pumped, so
// a procedure's own filters and nested message loops see them in the Windows order; inside a
// scripted action the running loop pumps them.
#pragma once

#include "platform/os/win32/window_class.h"

#include <cstdint>
#include <string>

namespace KovaOS {

constexpr int VK_LBUTTON = 0x01;
constexpr int VK_RBUTTON = 0x02;
constexpr int VK_MBUTTON = 0x04;
constexpr int VK_BACK = 0x08;
constexpr int VK_TAB = 0x09;
constexpr int VK_SHIFT = 0x10;
constexpr int VK_CONTROL = 0x11;
constexpr int VK_MENU = 0x12;
constexpr WPARAM MK_LBUTTON = 0x0001;
constexpr WPARAM MK_RBUTTON = 0x0002;
constexpr WPARAM MK_SHIFT = 0x0004;
constexpr WPARAM MK_CONTROL = 0x0008;
constexpr WPARAM MK_MBUTTON = 0x0010;
constexpr int WHEEL_DELTA = 120;

// Answers the previous capture; WM_CAPTURECHANGED to a different window losing it.
HWND setCapture(HWND hwnd);
bool releaseCapture();
HWND getCapture();
// The high bit (negative) while the key or button is down.
int16_t getKeyState(int vk);
int16_t getAsyncKeyState(int vk);
bool getCursorPos(POINT* point); // on the screen
bool setCursorPos(int x, int y); // kept inside the confinement
// The cursor's confinement (ClipCursor): a screen rectangle (right and bottom outside it) the
// cursor stays in, or none (null). A back end that moves a real pointer registers a sink and is
// told of every change, on the thread that made it. Any thread.
bool clipCursor(const RECT* rect);
bool getClipCursor(RECT* rect); // false, rect untouched, while the cursor is free
using ClipCursorSink = void (*)(const RECT* rect);
void setClipCursorSink(ClipCursorSink sink);

constexpr uintptr_t IDC_ARROW = 32512;
constexpr uintptr_t IDC_SIZENS = 32645;
constexpr uintptr_t IDC_SIZEWE = 32644;
constexpr uintptr_t IDC_SIZEALL = 32646;
// The system cursors (null instance); null for any other.
HCURSOR loadCursor(HINSTANCE instance, uintptr_t id);
// "IDC_ARROW", ... ; "" for null or an unknown handle.
std::string cursorName(HCURSOR cursor);
HCURSOR setCursor(HCURSOR cursor); // answers the previous one
HCURSOR currentCursor();

namespace user {
enum class Button { Left, Right, Middle };
// Modifier keys held with a mouse action, or by holdKeys.
constexpr uint32_t kShift = 0x4;   // MK_SHIFT
constexpr uint32_t kControl = 0x8; // MK_CONTROL
constexpr uint32_t kAlt = 0x100;   // no MK_ bit: only the key state shows it

// x, y in hwnd's client area. wParam holds the buttons held since their mouseDown and the
// modifiers (those given and those held).
void mouseDown(HWND hwnd, Button button, int x, int y, uint32_t modifiers = 0);
void mouseMove(HWND hwnd, int x, int y, uint32_t modifiers = 0);
void mouseUp(HWND hwnd, Button button, int x, int y, uint32_t modifiers = 0);
// Down, up, WM_xBUTTONDBLCLK, up for a class with CS_DBLCLKS; else down, up, down, up.
void doubleClick(HWND hwnd, Button button, int x, int y, uint32_t modifiers = 0);
// WM_MOUSEWHEEL with the screen point of (x, y).
void wheel(HWND hwnd, int x, int y, int delta, uint32_t modifiers = 0);
// WM_KEYDOWN / WM_KEYUP to the focus window (or the newest visible top-level window);
// VK_SHIFT, VK_CONTROL and VK_MENU also change the held keys.
void keyDown(int vk);
void keyUp(int vk);
// The modifier set that getKeyState reports.
void holdKeys(uint32_t modifiers);
} // namespace user

} // namespace KovaOS
