/*
 * Shows the progress of a long operation in a small window and lets the user cancel it. begin()
 * shows the window and disables the owner, the operation then stores its text, total and value,
 * and update() draws them and pumps messages. The pump is what delivers a click on Cancel: it sets
 * the aborted flag, which ends the pump, hides the window and enables the owner again. The
 * operation itself must poll that flag to stop, and call end() when it finishes.
 */
#include "fluid/util/progress_wnd.h"

#include "fluid/util/host_answers.h"
#include "fluid/util/param_logger.h"
#include "fluid/util/trn_dlg_ctor.h"
#include "platform/os/clock.h"
#include "platform/os/win32/message_queue.h"

#include <algorithm>
#include <cstdio>

namespace TRNUtils {

namespace K = KovaOS;

TorvaneProgressWnd::TorvaneProgressWnd(HWND ownerWindow) : owner(ownerWindow) {
    if (const HostColors* c = hostColors()) {
        brush = K::createSolidBrush(c->background);
        // Only a brush created here may be deleted later; the system colour brush belongs to the
        // system.
        m_ownBrush = true;
    } else {
        brush = K::getSysColorBrush(K::COLOR_WINDOW);
    }
    if (!create(400, 130, u"Kova Operation", owner, K::WS_CAPTION | K::WS_SYSMENU,
                K::WS_EX_TOOLWINDOW | K::WS_EX_COMPOSITED, brush)) {
        // Without a window the font and the controls stay null, and begin(), update() and end() do
        // nothing.
        return;
    }
    m_font = K::createFont(-11, 0, 0, 0, 400, false, false, false, 0, 0, 0, 4 /* antialiased */,
                           0x20 /* Swiss */, u"Arial");
    K::RECT rc{0, 0, 0, 0};
    K::getClientRect(hwnd, &rc);
    const uint32_t child = K::WS_CHILD | K::WS_VISIBLE;
    line1 = K::createWindowEx(0, u"STATIC", u"", child, 2, 7, rc.right - 4, 20, hwnd, nullptr,
                              nullptr, nullptr);
    line2 = K::createWindowEx(0, u"STATIC", u"", child, 2, 27, rc.right - 4, 20, hwnd, nullptr,
                              nullptr, nullptr);
    K::sendMessage(line1, K::WM_SETFONT, K::WPARAM(m_font), 0);
    K::sendMessage(line2, K::WM_SETFONT, K::WPARAM(m_font), 0);
    bar = K::createWindowEx(0, u"msctls_progress32", u"Progress", child, 2, 47, rc.right - 4, 15,
                            hwnd, nullptr, nullptr, nullptr);
    // The range matches the 65535 by which update() scales the fraction done.
    K::sendMessage(bar, K::PBM_SETRANGE32, 0, 65535);
    K::sendMessage(bar, K::PBM_SETPOS, 0, 0);
    // The control id 2 is what onCommand() tests for.
    K::createWindowEx(0, u"BUTTON", u"Cancel", child, rc.right / 2 - 50, rc.bottom - 25, 100, 20,
                      hwnd, reinterpret_cast<K::HMENU>(intptr_t(2)), nullptr, nullptr);
}

TorvaneProgressWnd::~TorvaneProgressWnd() {
    // The window goes first, because its controls still use the font and the brush.
    if (hwnd) {
        K::destroyWindow(hwnd);
    }
    if (m_font) {
        K::deleteObject(m_font);
    }
    if (m_ownBrush) {
        K::deleteObject(brush);
    }
}

void TorvaneProgressWnd::begin() {
    if (!hwnd) {
        return;
    }
    value = 0;
    aborted = 0;
    startTime = K::getTickCount();
    // A last update of 0 lets the first refresh through without the 100 ms wait, once the tick
    // count itself is above 100.
    lastUpdate = 0;
    K::showWindow(hwnd, K::SW_SHOW);
    if (owner) {
        K::enableWindow(owner, false);
    }
    update();
}

void TorvaneProgressWnd::stop() {
    // The owner is enabled before the window is hidden. With the owner still disabled, Windows
    // would hand the activation to some other window.
    if (owner) {
        K::enableWindow(owner, true);
    }
    if (hwnd) {
        K::showWindow(hwnd, K::SW_HIDE);
    }
}

void TorvaneProgressWnd::end() {
    if (hwnd) {
        stop();
    }
}

void TorvaneProgressWnd::setText(const char* utf8) {
    char16_t text[512];
    copyWideText(text, 512, utf8 ? utf8 : "");
    K::setWindowText(line1, text);
}

// Returns the previous total, so a caller can put it back afterwards.
int32_t TorvaneProgressWnd::setTotal(int32_t n) {
    const int32_t old = total;
    total = n;
    return old;
}

void TorvaneProgressWnd::reportProgress(int32_t v) {
    // Only stored; the display follows at the next update().
    value = v;
}

void TorvaneProgressWnd::update() {
    if (!hwnd || aborted) {
        return;
    }
    const uint32_t now = K::getTickCount();
    // The test of total also guards the division below. Unsigned subtraction gives the right
    // interval even when the tick count wraps.
    if (total > 0 && now - lastUpdate > 100) {
        lastUpdate = now;
        const uint32_t elapsed = now - startTime;
        // 64 bits: elapsed x total overflows 32 bits on long runs with large totals.
        uint64_t estimate = 0;
        if (value > 0) {
            // After 300 ms with 50 of 200 done this is 300 * 200 / 50 = 1200 ms for the whole run.
            estimate = uint64_t(elapsed) * uint64_t(uint32_t(total)) / uint64_t(uint32_t(value));
            estimate = std::min<uint64_t>(estimate, 0xFFFFFFFFu);
        }
        const TrnString a = formatDuration(elapsed);
        const TrnString b = formatDuration(uint32_t(estimate));
        char text[128];
        std::snprintf(text, sizeof text, "[%s] [%s est]", a.c_str(), b.c_str());
        char16_t wide[128];
        copyWideText(wide, 128, text);
        K::setWindowText(line2, wide);
        const double fraction = double(value) / double(total);
        K::sendMessage(bar, K::PBM_SETPOS, K::WPARAM(int(fraction * 65535.0)), 0);
    }
    K::MSG m;
    while (!aborted && K::peekMessage(&m, nullptr, 0, 0, K::PM_REMOVE)) {
        if (m.message == K::WM_CLOSE || m.message == K::WM_SYSKEYDOWN) {
            continue;
        }
        if (m.message == K::WM_QUIT) {
            // The quit message is posted again for the outer message loop. Leaving at once
            // matters, as this loop would otherwise fetch it over and over.
            K::postQuitMessage(int(m.wParam));
            break;
        }
        K::translateMessage(&m);
        K::dispatchMessage(&m);
    }
    if (aborted) {
        stop();
    }
}

void TorvaneProgressWnd::onCommand(int id) {
    if (id == 2) {
        // Only the flag is set here; update() hides the window after the dispatch returns.
        aborted = 1;
    }
}

K::LRESULT TorvaneProgressWnd::onCtlColorStatic(HWND, K::HDC dc) {
    const HostColors* c = hostColors();
    if (!c) {
        return 0;
    }
    K::setTextColor(dc, c->text);
    K::setBkColor(dc, c->background);
    return K::LRESULT(brush);
}

} // namespace TRNUtils
