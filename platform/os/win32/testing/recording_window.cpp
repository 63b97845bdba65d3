/*
 * Logs each message a test window receives into one shared Recorder, then answers WM_NCCREATE and
 * WM_CREATE from its settings or hands the message to defWindowProc. recordingModule registers the
 * window classes that feed the log, so it must run before such a window is created.
 */
#include "platform/os/win32/testing/recording_window.h"

#include "platform/os/win32/gdi.h"

namespace KovaOS::testing {

std::vector<UINT> Recorder::numbers(HWND only) const {
    std::vector<UINT> out;
    for (const auto& m : messages) {
        if (!only || m.hwnd == only) {
            out.push_back(m.msg);
        }
    }
    return out;
}

std::vector<Recorded> Recorder::of(UINT msg) const {
    std::vector<Recorded> out;
    for (const auto& m : messages) {
        if (m.msg == msg) {
            out.push_back(m);
        }
    }
    return out;
}

Recorder& recorder() {
    static Recorder r;
    return r;
}

LRESULT recordingProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
    Recorder& r = recorder();
    // Recorded before any answer is chosen, so a window whose creation is refused still leaves its
    // messages here.
    r.messages.push_back({h, msg, w, l});
    if (msg == WM_NCCREATE) {
        r.createParam = reinterpret_cast<CreateStruct*>(l)->lpCreateParams;
        // Any value but -2, 0 included, is the answer itself; -2 falls through to defWindowProc.
        if (r.ncCreateAnswer != -2) {
            return r.ncCreateAnswer;
        }
    }
    if (msg == WM_CREATE) {
        return r.createAnswer;
    }
    return defWindowProc(h, msg, w, l);
}

HINSTANCE recordingModule() {
    static const HINSTANCE module = [] {
        const HINSTANCE m = reinterpret_cast<HINSTANCE>(uintptr_t(0x6100));
        WndClass wc;
        wc.lpfnWndProc = recordingProc;
        wc.hInstance = m;
        wc.hbrBackground = reinterpret_cast<HBRUSH>(uintptr_t(COLOR_WINDOW + 1));
        wc.lpszClassName = u"Recorder";
        registerClass(&wc);
        // The same record is reused, so the second class differs only in style and name.
        wc.style = CS_DBLCLKS;
        wc.lpszClassName = u"RecorderDbl";
        registerClass(&wc);
        return m;
    }();
    return module;
}

} // namespace KovaOS::testing
