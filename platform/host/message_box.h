// The host's message box: a modal dialog of the window layer with the text, an icon and its
// buttons, answering the id of the button that ended it (Escape: IDCANCEL, or IDNO for Yes/No
// boxes without a cancel button). Scripted answers reach it as they reach any modal dialog.
#pragma once

#include "platform/host/max_types.h"
#include "platform/os/win32/message_box.h"

// The window layer's box types, answers and template ids, under the host SDK's names.
using KovaOS::IDNO;
using KovaOS::IDYES;
using KovaOS::MB_ICONERROR;
using KovaOS::MB_ICONINFORMATION;
using KovaOS::MB_ICONQUESTION;
using KovaOS::MB_ICONWARNING;
using KovaOS::MB_OK;
using KovaOS::MB_OKCANCEL;
using KovaOS::MB_YESNO;
using KovaOS::MB_YESNOCANCEL;
using KovaOS::MESSAGE_BOX_ICON_ID;
using KovaOS::MESSAGE_BOX_TEXT_ID;

int MessageBox(HWND owner, const MCHAR* text, const MCHAR* caption, UINT type);
