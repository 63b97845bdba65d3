// Message boxes: a modal dialog of the window layer with the text, an icon and the buttons of
// its type, answering the id of the button that ended it (Escape: IDCANCEL, or IDNO for Yes/No,
// IDOK for OK alone). Scripted answers reach it as they reach any modal dialog.
#pragma once

#include "platform/os/win32/window_class.h"

namespace KovaOS {

constexpr UINT MB_OK = 0x0;
constexpr UINT MB_OKCANCEL = 0x1;
constexpr UINT MB_YESNOCANCEL = 0x3;
constexpr UINT MB_YESNO = 0x4;
constexpr UINT MB_ICONERROR = 0x10;
constexpr UINT MB_ICONQUESTION = 0x20;
constexpr UINT MB_ICONWARNING = 0x30;
constexpr UINT MB_ICONINFORMATION = 0x40;
constexpr int IDYES = 6;
constexpr int IDNO = 7;

// Control ids of the box's template: the text, the icon, then the buttons by their answers.
constexpr int MESSAGE_BOX_TEXT_ID = 0xFFFF;
constexpr int MESSAGE_BOX_ICON_ID = 0xFFFE;

int messageBoxW(HWND owner, const char16_t* text, const char16_t* caption, UINT type);

} // namespace KovaOS
