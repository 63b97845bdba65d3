/*
 * Runs a message queue, its timers and a scripted user for window code, on state shared with the
 * window layer. Posting appends to the queue; peekMessage first posts due timers, then takes the
 * oldest match, then makes up a WM_PAINT; getMessage adds the script to this, and dispatchMessage
 * hands the result to the window procedure. Time comes from the replaceable clock, so
 * user::advance can step it from one due timer to the next and pump the queue after each. A
 * timer's pending flag ties it to its queued WM_TIMER: set on posting, cleared when the message is
 * removed.
 */
#include "platform/os/win32/message_queue.h"

#include "platform/os/clock.h"
#include "platform/os/file.h"
#include "platform/os/win32/window_state.h"

#include <algorithm>

namespace KovaOS {

namespace {

using detail::find;
using detail::state;
using detail::Window;

constexpr UINT kTimerMinimum = 10;  // USER_TIMER_MINIMUM
constexpr int kPumpLimit = 1000000; // a runaway of messages that post messages ends here

bool isWithin(HWND h, HWND ancestor) {
    // The depth bound ends the walk should parents form a loop. The handle is compared before it
    // is looked up, so a window counts as within itself.
    for (int depth = 0; h && depth < 1000; ++depth) {
        if (h == ancestor) {
            return true;
        }
        Window* w = find(h);
        h = w ? w->parent : nullptr;
    }
    return false;
}

bool matches(const MSG& m, HWND hwnd, UINT first, UINT last) {
    // Thread messages carry a null window, so a filter by window passes them over, WM_QUIT
    // included.
    if (hwnd && !isWithin(m.hwnd, hwnd)) {
        return false;
    }
    return (first == 0 && last == 0) || (m.message >= first && m.message <= last);
}

MSG makeMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    MSG m;
    m.hwnd = hwnd;
    m.message = msg;
    m.wParam = wParam;
    m.lParam = lParam;
    m.time = getTickCount();
    m.pt = state().cursorPos;
    return m;
}

void timerTaken(const MSG& m) {
    if (m.message != WM_TIMER) {
        return;
    }
    for (auto& t : state().timers) {
        if (t.hwnd == m.hwnd && t.id == m.wParam) {
            t.pending = false;
        }
    }
}

void postDueTimers() {
    auto& s = state();
    const uint32_t now = getTickCount();
    for (auto& t : s.timers) {
        // The signed difference keeps the test right when the 32-bit tick count wraps: due
        // 0xFFFFFFF0 and now 0x10 differ by 32, so the timer is due.
        if (!t.pending && int32_t(now - t.due) >= 0) {
            t.pending = true;
            // Counted from now, so missed periods merge into one tick: a 10 ms timer due at 10 and
            // first looked at when the clock shows 35 posts once and is next due at 45.
            t.due = now + t.interval;
            s.queue.push_back(makeMessage(t.hwnd, WM_TIMER, t.id, 0));
        }
    }
}

} // namespace

namespace detail {

void pumpQueue() {
    MSG m;
    for (int n = 0; n < kPumpLimit; ++n) {
        if (!peekMessage(&m, nullptr, 0, 0, PM_REMOVE)) {
            return;
        }
        if (m.message == WM_QUIT) {
            state().queue.push_back(m); // the loop that asked for it reads it
            return;
        }
        translateMessage(&m);
        dispatchMessage(&m);
    }
    diagnose("message pump: messages keep posting messages; the pump stops");
}

void postFromUser(HWND h, UINT msg, WPARAM wParam, LPARAM lParam) {
    postMessage(h, msg, wParam, lParam);
    // While a scripted action runs, the getMessage loop that started it reads the message
    // afterwards; pumping here would deliver it in the middle of the action.
    if (state().userActing == 0) {
        pumpQueue();
    }
}

} // namespace detail

bool postMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (!detail::onUiThread("postMessage")) {
        return false;
    }
    if (hwnd && !detail::findValid(hwnd)) {
        return false;
    }
    state().queue.push_back(makeMessage(hwnd, msg, wParam, lParam));
    return true;
}

void postQuitMessage(int exitCode) {
    if (detail::onUiThread("postQuitMessage")) {
        state().queue.push_back(makeMessage(nullptr, WM_QUIT, WPARAM(exitCode), 0));
    }
}

bool peekMessage(MSG* msg, HWND hwnd, UINT first, UINT last, UINT remove) {
    if (!msg || !detail::onUiThread("peekMessage")) {
        return false;
    }
    postDueTimers();
    auto& q = state().queue;
    for (auto it = q.begin(); it != q.end(); ++it) {
        if (matches(*it, hwnd, first, last)) {
            *msg = *it;
            if (remove & PM_REMOVE) {
                q.erase(it);
                // Reads the caller's copy, as the erase has just ended the life of the queued one.
                timerTaken(*msg);
            }
            return true;
        }
    }
    // Nothing queued: an invalid window is painted, as Windows makes WM_PAINT when the queue
    // is empty.
    for (auto& [h, w] : state().windows) {
        // PM_REMOVE takes nothing away here: the window stays invalid until it is validated or
        // dispatchMessage clears the flag, so a loop that does not dispatch its WM_PAINT gets it
        // again.
        MSG paint = makeMessage(h, WM_PAINT, 0, 0);
        if (w.invalid && w.visible && w.wndProc && matches(paint, hwnd, first, last)) {
            *msg = paint;
            return true;
        }
    }
    return false;
}

bool getMessage(MSG* msg, HWND hwnd, UINT first, UINT last) {
    if (!msg || !detail::onUiThread("getMessage")) {
        return false;
    }
    auto& s = state();
    for (;;) {
        if (peekMessage(msg, hwnd, first, last, PM_REMOVE)) {
            return msg->message != WM_QUIT;
        }
        if (s.script.empty()) {
            *msg = makeMessage(nullptr, WM_QUIT, 0, 0);
            return false;
        }
        // Taken off the script before it runs, because the action may itself enter a message loop,
        // which must go on with the next action and not repeat this one.
        std::function<void()> action = std::move(s.script.front());
        s.script.pop_front();
        ++s.userActing;
        action();
        --s.userActing;
    }
}

bool translateMessage(const MSG*) {
    return false;
}

LRESULT dispatchMessage(const MSG* msg) {
    if (!msg || !detail::onUiThread("dispatchMessage")) {
        return 0;
    }
    if (!detail::findValid(msg->hwnd)) {
        return 0;
    }
    const LRESULT r = detail::callWindow(msg->hwnd, msg->message, msg->wParam, msg->lParam);
    // A procedure that does not validate is painted once, not forever.
    if (msg->message == WM_PAINT) {
        // Looked up afresh, since the procedure may have destroyed its window.
        if (Window* w = find(msg->hwnd)) {
            w->invalid = false;
            w->eraseWanted = false;
        }
    }
    return r;
}

bool isDialogMessage(HWND dialog, MSG* msg) {
    Window* d = find(dialog);
    if (!d || !msg || !isWithin(msg->hwnd, dialog)) {
        return false;
    }
    if (msg->message == WM_KEYDOWN && (msg->wParam == VK_ESCAPE || msg->wParam == VK_RETURN)) {
        // The command goes straight to the dialog's procedure and not through the queue, so it has
        // been handled when this returns.
        const int id = msg->wParam == VK_ESCAPE ? IDCANCEL : d->defaultId;
        detail::callWindow(dialog, WM_COMMAND, makeWParam(id, BN_CLICKED),
                           LPARAM(getDlgItem(dialog, id)));
        return true;
    }
    dispatchMessage(msg);
    return true;
}

size_t queuedMessageCount() {
    return state().queue.size();
}

uintptr_t setTimer(HWND hwnd, uintptr_t id, UINT ms) {
    if (!detail::onUiThread("setTimer") || !detail::findValid(hwnd)) {
        return 0;
    }
    if (id == 0) {
        setLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const uint32_t interval = std::max(ms, kTimerMinimum);
    const uint32_t due = getTickCount() + interval;
    for (auto& t : state().timers) {
        if (t.hwnd == hwnd && t.id == id) {
            // A tick already in the queue stays there and pending stays set, so peekMessage posts
            // no second one for the restarted timer until that tick is taken.
            t.interval = interval;
            t.due = due;
            return id;
        }
    }
    state().timers.push_back({hwnd, id, interval, due, false});
    return id;
}

bool killTimer(HWND hwnd, uintptr_t id) {
    if (!detail::onUiThread("killTimer")) {
        return false;
    }
    auto& s = state();
    const auto before = s.timers.size();
    s.timers.erase(
        std::remove_if(s.timers.begin(), s.timers.end(),
                       [&](const detail::Timer& t) { return t.hwnd == hwnd && t.id == id; }),
        s.timers.end());
    // A WM_TIMER already queued for it is withdrawn: nothing fires after killTimer.
    s.queue.erase(std::remove_if(s.queue.begin(), s.queue.end(),
                                 [&](const MSG& m) {
                                     return m.message == WM_TIMER && m.hwnd == hwnd &&
                                            m.wParam == id;
                                 }),
                  s.queue.end());
    if (s.timers.size() == before) {
        setLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    return true;
}

namespace detail {

void forgetWindowInput(HWND h) {
    auto& s = state();
    s.timers.erase(std::remove_if(s.timers.begin(), s.timers.end(),
                                  [&](const Timer& t) { return t.hwnd == h; }),
                   s.timers.end());
    if (s.capture == h) {
        s.capture = nullptr;
    }
}

} // namespace detail

namespace user {

void script(std::function<void()> action) {
    if (action) {
        state().script.push_back(std::move(action));
    }
}

size_t scriptLength() {
    return state().script.size();
}

void advance(uint32_t ms) {
    if (!detail::onUiThread("user::advance")) {
        return;
    }
    auto& s = state();
    uint32_t remaining = ms;
    for (;;) {
        const uint32_t now = getTickCount();
        const detail::Timer* next = nullptr;
        uint32_t wait = 0;
        for (const auto& t : s.timers) {
            const int32_t d = int32_t(t.due - now);
            const uint32_t w = d < 0 ? 0 : uint32_t(d);
            // An overdue timer waits 0; on a tie the strict comparison keeps the earlier entry.
            if (w <= remaining && (!next || w < wait)) {
                next = &t;
                wait = w;
            }
        }
        if (!next) {
            if (remaining) {
                clock().sleep(remaining);
            }
            return;
        }
        const HWND h = next->hwnd;
        const uintptr_t id = next->id;
        if (wait) {
            clock().sleep(wait);
        }
        remaining -= wait;
        for (auto& t : s.timers) {
            if (t.hwnd == h && t.id == id) {
                // Counted from the old due time and not from now, so the beat does not drift: a 20
                // ms timer set at 0 and advanced by 100 fires at 20, 40, 60, 80 and 100.
                t.due += t.interval;
                t.pending = true;
            }
        }
        s.queue.push_back(makeMessage(h, WM_TIMER, id, 0));
        detail::pumpQueue();
    }
}

} // namespace user

} // namespace KovaOS
