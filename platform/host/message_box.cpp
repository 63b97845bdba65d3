/*
 * Forwards the host's message box to the window layer, recasting the owner handle.
 */
#include "platform/host/message_box.h"

#include "platform/os/win32/message_box.h"

int MessageBox(HWND owner, const MCHAR* text, const MCHAR* caption, UINT type) {
    return KovaOS::messageBoxW(reinterpret_cast<KovaOS::HWND>(owner), text, caption, type);
}
