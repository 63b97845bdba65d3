/*
 * Turns WM_COMMAND and WM_NOTIFY messages into notices in one shared list and passes each to an
 * optional test hook after it is stored, so the hook can already find it there.
 */
#include "platform/os/win32/testing/dialog_recorder.h"

namespace KovaOS::testing {

std::vector<Notice>& notices() {
    static std::vector<Notice> n;
    return n;
}

std::function<void(HWND, const Notice&)>& onNotice() {
    static std::function<void(HWND, const Notice&)> f;
    return f;
}

void clearNotices() {
    notices().clear();
    onNotice() = nullptr;
}

INT_PTR recordingDialogProc(HWND dialog, UINT msg, WPARAM wParam, LPARAM lParam) {
    Notice n{msg, 0, 0, lParam};
    if (msg == WM_COMMAND) {
        n.id = loWord(wParam);
        n.code = hiWord(wParam);
    } else if (msg == WM_NOTIFY && lParam) {
        const auto* hdr = reinterpret_cast<const NMHDR*>(lParam);
        n.id = int(hdr->idFrom);
        n.code = int(hdr->code);
    } else {
        // A WM_NOTIFY with a null lParam also lands here and goes unrecorded.
        return msg == WM_INITDIALOG ? 1 : 0;
    }
    notices().push_back(n);
    if (onNotice()) {
        onNotice()(dialog, n);
    }
    return 0;
}

} // namespace KovaOS::testing
