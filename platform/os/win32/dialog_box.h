// Modal dialogs from in-memory templates, icons of static controls, and the scripted common
// dialogs beside the open-file dialog of window.h (save-file, colour). A modal loop never
// blocks: with an empty queue the scripted user's next action runs; with none left the loop
// acts as if Escape was pressed, and a dialog that still does not end answers -1.
#pragma once

#include "platform/os/win32/gdi.h"
#include "platform/os/win32/window.h"
#include "platform/os/win32/window_class.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace KovaOS {

using HICON = void*;

constexpr uint32_t DS_SETFONT = 0x40;
constexpr uint32_t DS_SHELLFONT = 0x48;
constexpr uintptr_t IDI_HAND = 32513;
constexpr uintptr_t IDI_QUESTION = 32514;
constexpr uintptr_t IDI_EXCLAMATION = 32515;
constexpr uintptr_t IDI_ASTERISK = 32516;

// One control of a template as parsed: the class is an ordinal (0x80 button, 0x81 edit, 0x82
// static, 0x83 list box, 0x85 combo box) or a name.
struct ParsedControl {
    uint32_t helpId = 0, exStyle = 0, style = 0;
    int x = 0, y = 0, cx = 0, cy = 0; // dialog units
    uint32_t id = 0;
    uint16_t classOrdinal = 0; // 0 when named
    std::u16string className, text;
};
struct ParsedDialog {
    bool extended = false;
    uint32_t style = 0, exStyle = 0;
    int x = 0, y = 0, cx = 0, cy = 0;
    std::u16string title, font;
    int pointSize = 0;
    std::vector<ParsedControl> controls;
};
// Reads a DLGTEMPLATEEX (version 1, signature 0xFFFF) or a classic DLGTEMPLATE of bytes bytes;
// false for a template that is truncated or whose counts or strings run past its end.
bool parseDialogTemplate(const void* data, size_t bytes, ParsedDialog* out);

// Runs the dialog of the template modally: WM_SETFONT and WM_INITDIALOG (lParam param) to proc,
// the parent disabled until it ends; answers endDialog's result. -1 with
// ERROR_INVALID_PARAMETER for a template parseDialogTemplate refuses.
INT_PTR dialogBoxIndirectParam(HINSTANCE instance, const void* data, size_t bytes, HWND parent,
                               DLGPROC proc, LPARAM param);

// The modeless counterpart: a dialog of the template (a child of parent when the template's
// style holds WS_CHILD, else a pop-up), made as createDialogParam makes one of a registered
// template, then WM_INITDIALOG (lParam param). Controls keep the template's positions; a class
// named in the template is one of the layer's controls by its system name ("Button", "Edit",
// "Static", "ListBox", "ComboBox", "RichEdit20W", "tooltips_class32", the host's "CustEdit",
// "SpinnerControl", "ColorSwatch", "CustButton", "CustStatus") or a registered window class.
// Null with ERROR_INVALID_PARAMETER for a template parseDialogTemplate refuses.
HWND createDialogIndirectParam(HINSTANCE instance, const void* data, size_t bytes, HWND parent,
                               DLGPROC proc, LPARAM param);

// At most capacity - 1 units and a terminator; the units copied.
int getDlgItemText(HWND dialog, int id, char16_t* buffer, int capacity);
LRESULT sendDlgItemMessage(HWND dialog, int id, UINT msg, WPARAM wParam, LPARAM lParam);

// The system icons (null instance), or a module's icon resource (window.h's registerIcon, a new
// bitmap object each call); null for any other.
HICON loadIcon(HINSTANCE instance, uintptr_t id);
// "IDI_HAND", ... of the icon a static control keeps from STM_SETICON; "" for none.
std::string iconName(HWND control);

// The save-file dialog: the record and answer rules of getOpenFileName, its own queue and calls.
bool getSaveFileName(OpenFileName* ofn);
void queueSaveFileAnswer(std::optional<std::u16string> answer);
const std::vector<OpenFileCall>& saveFileCalls();

constexpr uint32_t CC_RGBINIT = 1;
constexpr uint32_t CC_FULLOPEN = 2;
struct ChooseColorRecord {
    HWND owner = nullptr;
    COLORREF rgbResult = 0; // in: the initial colour; out: the choice
    uint32_t flags = 0;
};
struct ColourCall {
    HWND owner = nullptr;
    COLORREF initial = 0;
    uint32_t flags = 0;
    std::optional<COLORREF> answer;
};
// Answers from the queue (a colour, or nullopt for cancel); an empty queue cancels.
bool chooseColor(ChooseColorRecord* record);
void queueColourAnswer(std::optional<COLORREF> answer);
const std::vector<ColourCall>& colourCalls();

namespace user {
// On the modal dialog that runs now (the innermost): click its control id, press Escape, press
// Enter. Used inside scripted actions; nothing happens without a modal dialog.
void press(int id);
void pressEscape();
void pressEnter();
// The dialog running now, or null.
HWND modalDialog();

struct DialogCall {
    std::u16string title;
    std::vector<ParsedControl> controls;
    INT_PTR result = 0;
};
// Every modal dialog run, with its result.
const std::vector<DialogCall>& dialogCalls();
} // namespace user

} // namespace KovaOS
