// The user-interface thread's message queue and timers. Messages posted here are read with
// peekMessage / getMessage and handed to window procedures with dispatchMessage. getMessage never
// blocks: with an empty queue it lets the scripted user take its next action, and with nothing
// left to do it answers WM_QUIT. Timers run on the replaceable clock of platform/os/clock.h: a
// timer fires only when the clock has passed it.
#pragma once

#include "platform/os/win32/window_class.h"

#include <cstdint>
#include <functional>

namespace KovaOS {

struct MSG {
    HWND hwnd = nullptr;
    UINT message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    uint32_t time = 0; // the clock's tick count when posted
    POINT pt{0, 0};    // the cursor on the screen when posted
};

constexpr UINT PM_NOREMOVE = 0;
constexpr UINT PM_REMOVE = 1;
constexpr int VK_RETURN = 0x0D;
constexpr int VK_ESCAPE = 0x1B;

// False for a stale window (a null window posts a thread message).
bool postMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
void postQuitMessage(int exitCode);
// The oldest message for hwnd (null: any) whose number lies in [first, last] (both 0: any).
// Due timers post their WM_TIMER first; with nothing queued, an invalid window gets WM_PAINT.
bool peekMessage(MSG* msg, HWND hwnd, UINT first, UINT last, UINT remove);
// As peekMessage with PM_REMOVE, running the scripted user when nothing is queued; FALSE for
// WM_QUIT (posted when the script is empty too).
bool getMessage(MSG* msg, HWND hwnd, UINT first, UINT last);
bool translateMessage(const MSG* msg); // nothing to translate: false
LRESULT dispatchMessage(const MSG* msg);
// For messages of the dialog or its children: Escape as a key-down sends WM_COMMAND IDCANCEL to
// it, Enter its default button's id (IDOK unless DM_SETDEFID changed it); other messages of it
// are dispatched. Answers whether it took the message.
bool isDialogMessage(HWND dialog, MSG* msg);
size_t queuedMessageCount();

// Timers of a window: WM_TIMER with the id every ms milliseconds. Setting an id again restarts
// it. setTimer answers the id, 0 for a stale window or an id of 0.
uintptr_t setTimer(HWND hwnd, uintptr_t id, UINT ms);
bool killTimer(HWND hwnd, uintptr_t id);

namespace user {
// The scripted user's next actions, taken in order by message loops whose queue ran empty.
void script(std::function<void()> action);
size_t scriptLength();
// Moves the clock forward by ms (with the test clock of clock_testing.h: no real wait) and
// delivers every timer that falls due, in order of due time, each as often as it falls due.
void advance(uint32_t ms);
} // namespace user

} // namespace KovaOS
