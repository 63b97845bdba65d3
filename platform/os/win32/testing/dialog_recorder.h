// A dialog procedure that records the notifications its controls send (WM_COMMAND and
// WM_NOTIFY), with a hook a test can set to act on them as they arrive.
#pragma once

#include "platform/os/win32/window_class.h"

#include <functional>
#include <vector>

namespace KovaOS::testing {

struct Notice {
    UINT msg;
    int id;
    int code;
    LPARAM lParam;
};

std::vector<Notice>& notices();
// Called with each notice as it arrives (cleared by clearNotices).
std::function<void(HWND dialog, const Notice&)>& onNotice();
void clearNotices();
INT_PTR recordingDialogProc(HWND dialog, UINT msg, WPARAM wParam, LPARAM lParam);

} // namespace KovaOS::testing
