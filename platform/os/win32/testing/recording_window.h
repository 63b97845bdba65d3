// A window class whose procedure records every message and hands it to defWindowProc, with
// answers a test can change for WM_NCCREATE and WM_CREATE.
#pragma once

#include "platform/os/win32/window_class.h"

#include <vector>

namespace KovaOS::testing {

struct Recorded {
    HWND hwnd;
    UINT msg;
    WPARAM wParam;
    LPARAM lParam;
};

struct Recorder {
    std::vector<Recorded> messages;
    LRESULT ncCreateAnswer = -2; // -2: defWindowProc's
    LRESULT createAnswer = 0;
    void* createParam = nullptr;

    std::vector<UINT> numbers(HWND only = nullptr) const;
    std::vector<Recorded> of(UINT msg) const;
    void clear() { messages.clear(); }
};

Recorder& recorder();
// Registers "Recorder" (and "RecorderDbl" with CS_DBLCLKS) for the test module once.
HINSTANCE recordingModule();
LRESULT recordingProc(HWND h, UINT msg, WPARAM w, LPARAM l);

} // namespace KovaOS::testing
