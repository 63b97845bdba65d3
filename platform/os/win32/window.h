// The headless window layer: string and dialog resources registered per module handle, windows
// with their controls, dialog procedures, focus, the open-file dialog, and a driver that acts as
// a user. One table per process (this is a shared library): every module and the host see the
// same windows. Nothing is painted and no real keyboard or mouse input exists; the message and
// notification numbers that callers observe are the Windows ones.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct HWND__;
struct HINSTANCE__;
struct HMENU__;
struct HGDIOBJ__;

namespace KovaOS {

using HWND = ::HWND__*;
using HINSTANCE = ::HINSTANCE__*;
using UINT = uint32_t;
using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using INT_PTR = intptr_t;
using DLGPROC = INT_PTR (*)(HWND, UINT, WPARAM, LPARAM);
using HMENU = ::HMENU__*;
using HGDIOBJ = ::HGDIOBJ__*;
using HBITMAP = HGDIOBJ;
using LRESULT = intptr_t;
using WNDPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);

constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_SHOWWINDOW = 0x0018;
constexpr UINT WM_INITDIALOG = 0x0110;
constexpr UINT WM_COMMAND = 0x0111;
constexpr UINT EM_GETSEL = 0x00B0;
constexpr UINT EM_SETSEL = 0x00B1;
constexpr UINT EM_SETREADONLY = 0x00CF;
constexpr UINT BM_GETCHECK = 0x00F0;
constexpr UINT BM_SETCHECK = 0x00F1;
constexpr UINT CB_ADDSTRING = 0x0143;
constexpr UINT CB_GETCURSEL = 0x0147;
constexpr UINT CB_SETCURSEL = 0x014E;
constexpr UINT CB_RESETCONTENT = 0x014B;
constexpr int BN_CLICKED = 0;
constexpr int CBN_SELCHANGE = 1;
constexpr int EN_SETFOCUS = 0x0100;
constexpr int EN_KILLFOCUS = 0x0200;
constexpr int EN_CHANGE = 0x0300;
constexpr int GWLP_USERDATA = -21; // GWL_STYLE, GWL_EXSTYLE and GWLP_ID: window_class.h
constexpr int GWLP_WNDPROC = -4;
constexpr uint32_t WS_GROUP = 0x00020000u;
constexpr uint32_t BS_RADIOBUTTON = 4;
constexpr uint32_t BS_AUTORADIOBUTTON = 9;
constexpr UINT BST_UNCHECKED = 0;
constexpr UINT BST_CHECKED = 1;
constexpr uint32_t ES_MULTILINE = 0x0004;
constexpr uint32_t ES_READONLY = 0x0800;
constexpr uint32_t ES_WANTRETURN = 0x1000;
// The host's colour swatch tells its parent of a new colour with this WM_COMMAND code.
constexpr int CC_COLOR_CHANGE = 0x065B;
constexpr int SW_HIDE = 0;
constexpr int SW_SHOW = 5;
constexpr uint32_t FNERR_BUFFERTOOSMALL = 0x3003;

constexpr WPARAM makeWParam(int low, int high) {
    return WPARAM(uint16_t(low)) | WPARAM(uint16_t(high)) << 16;
}
constexpr int loWord(WPARAM w) {
    return int(w & 0xFFFF);
}
constexpr int hiWord(WPARAM w) {
    return int((w >> 16) & 0xFFFF);
}

enum class ControlKind {
    Static,
    Button,
    CheckBox,
    GroupBox,
    DropDown,
    Edit,
    CustomEdit,
    Spinner,
    ProgressBar,
    Window, // a window of a registered class (window_class.h)
    ListBox,
    Radio,
    ColorSwatch,
    RichEdit, // "RichEdit20W" (rich_edit.h)
    Tooltip,  // "tooltips_class32" (tooltip.h)
    Image,    // the host's image control, template class "CustImage" (its state: platform/host)
};
const char* controlKindName(ControlKind kind);

struct ControlTemplate {
    int id;
    ControlKind kind;
    int x, y, width, height; // dialog units
    std::u16string text;
    bool multiline = false;
    // A window of this registered class in place of a control of kind (window_class.h); it is
    // created with the dialog as parent and id as its control id.
    std::u16string className = {};
    // Styles beside WS_CHILD | WS_VISIBLE: LBS_*, ES_READONLY, BS_AUTORADIOBUTTON, WS_GROUP, ...
    uint32_t style = 0;
};

struct DialogTemplate {
    int id;
    int width, height; // dialog units
    bool child;        // a rollout page; false: a pop-up window
    std::u16string caption;
    std::vector<ControlTemplate> controls;
};

// Resources of a module, registered at its start-up under its handle and dropped at unload.
void registerStrings(HINSTANCE module, const std::vector<std::pair<int, std::u16string>>& table);
void registerDialog(HINSTANCE module, const DialogTemplate& dialog);
void unregisterResources(HINSTANCE module);

// Menu resources: a menu bar whose entries are items or pop-ups (items of their own).
struct MenuItemTemplate {
    int id = 0;
    std::u16string text = {};
    bool separator = false;
    UINT flags = 0;                           // MF_GRAYED, MF_CHECKED, ...
    std::vector<MenuItemTemplate> popup = {}; // non-empty: a pop-up
};
void registerMenu(HINSTANCE module, int id, const std::vector<MenuItemTemplate>& items);
// Bitmap and icon resources: width x height pixels, rows top to bottom, red in the low byte.
void registerBitmap(HINSTANCE module, int id, int width, int height,
                    const std::vector<uint32_t>& pixels);
void registerIcon(HINSTANCE module, int id, int width, int height,
                  const std::vector<uint32_t>& pixels);
// A new menu (pop-ups as MF_POPUP entries), bitmap or icon of the module's resource each call;
// null for an unknown id or module, with a diagnostic once per id. The caller destroys it
// (destroyMenu, deleteObject).
HMENU loadMenu(HINSTANCE module, int id);
HBITMAP loadBitmap(HINSTANCE module, int id);
constexpr UINT IMAGE_BITMAP = 0;
constexpr UINT IMAGE_ICON = 1;
// IMAGE_BITMAP or IMAGE_ICON of the module at its own size (cx, cy and flags are accepted).
void* loadImage(HINSTANCE module, int id, UINT type, int cx, int cy, UINT flags);
const DialogTemplate* findDialog(HINSTANCE module, int id);

// As LoadStringW: at most capacity - 1 units and a terminator; the units copied, 0 for an unknown
// id or module (and for capacity 0; capacity 1 gives an empty text).
int loadString(HINSTANCE module, UINT id, char16_t* buffer, int capacity);

// Where the layer's complaints go (a missing dialog, a repeated control id); stderr by default.
using DiagnosticSink = void (*)(const std::string& message);
void setDiagnosticSink(DiagnosticSink sink);

// A dialog made from a template of module: its procedure gets WM_INITDIALOG with param. Null
// (with a diagnostic) when the module registered no such dialog; a control whose id repeats an
// earlier one is left out, with a diagnostic.
HWND createDialogParam(HINSTANCE module, int templateId, HWND parent, DLGPROC proc, LPARAM param);
// A dialog control's place in dialog units as its template gave it; false (all zero) for a
// window no template made.
bool dialogUnitRect(HWND control, int& x, int& y, int& width, int& height);
// A top-level window without a procedure (the host's main window).
HWND createMainWindow(const std::u16string& caption);
bool isWindow(HWND hwnd);
HWND getParent(HWND hwnd);
HWND getDlgItem(HWND dialog, int id);
int getDlgCtrlID(HWND control);
ControlKind controlKind(HWND control);
// The window's dialog template id, or 0.
int dialogTemplateId(HWND dialog);
// Children in template order.
std::vector<HWND> children(HWND dialog);
bool enableWindow(HWND hwnd, bool enable); // answers whether it was disabled before
bool isWindowEnabled(HWND hwnd);
bool isWindowVisible(HWND hwnd);
void setWindowText(HWND hwnd, const std::u16string& text);
std::u16string getWindowText(HWND hwnd);
int getWindowTextLength(HWND hwnd);
void setDlgItemText(HWND dialog, int id, const std::u16string& text);
LPARAM setWindowLongPtr(HWND hwnd, int index, LPARAM value); // answers the old value
LPARAM getWindowLongPtr(HWND hwnd, int index);
void setCheck(HWND control, bool checked);
bool getCheck(HWND control);
void setItems(HWND dropDown, const std::vector<std::u16string>& items);
const std::vector<std::u16string>& getItems(HWND dropDown);
void setSelection(HWND dropDown, int index);
int getSelection(HWND dropDown);
// Calls the window's class procedure or its dialog's procedure with the message; a control
// answers through the procedure GWLP_WNDPROC put in front of it, else through its built-in one
// (check state, selection, text, list items, progress range and position, icon, ...); 0 for
// anything else.
INT_PTR sendMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
// Calls proc with the message; a null proc is the control's built-in procedure. The procedure
// GWLP_WNDPROC answers for a control that has none of its own is its built-in one.
LRESULT callWindowProc(WNDPROC proc, HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

// Properties of a window, gone with it. A name is a text (or an atom below 0x10000).
bool setProp(HWND hwnd, const char16_t* name, void* data);
void* getProp(HWND hwnd, const char16_t* name);
void* removeProp(HWND hwnd, const char16_t* name); // answers the data it took

// Radio buttons and check boxes of a dialog. checkRadioButton checks id and clears every other
// button whose id lies in [first, last].
bool checkRadioButton(HWND dialog, int first, int last, int id);
UINT isDlgButtonChecked(HWND dialog, int id);
bool checkDlgButton(HWND dialog, int id, UINT check);

// The colour swatch: red, green and blue in 0..1.
void setSwatchColor(HWND swatch, float r, float g, float b);
bool getSwatchColor(HWND swatch, float rgb[3]);
// Sends WM_SHOWWINDOW.
void showWindow(HWND hwnd, int command);
// WM_DESTROY to the dialog's procedure after its children are gone; a focused edit inside loses
// its focus first. A window of a class gets WM_DESTROY, then WM_NCDESTROY, after its children,
// at once even from inside its own procedure.
void destroyWindow(HWND hwnd);
// A modeless dialog is hidden at once (a focused edit inside loses its focus now, while the
// procedure's data still lives) and destroyed when its procedure returns from the message it is
// handling, or at once when called from outside it.
void endDialog(HWND dialog, INT_PTR result);
HWND getFocus();
// Moves the focus: EN_KILLFOCUS to the owner of the edit that had it, EN_SETFOCUS for the new;
// WM_KILLFOCUS and WM_SETFOCUS to windows of a class.
void setFocus(HWND control);
// Every window of the table: the open top-level and pop-up dialogs, in creation order.
std::vector<HWND> topLevelWindows();

// The open-file dialog. With OFN_ENABLEHOOK and OFN_ENABLETEMPLATE the template dialog of
// instance is made a child of the (headless) explorer dialog with hook as its procedure: it gets
// WM_INITDIALOG with the record, then WM_NOTIFY CDN_SELCHANGE for each path of the answer's
// selections, during which the explorer dialog answers CDM_GETFILEPATH.
constexpr uint32_t OFN_ENABLEHOOK = 0x20;
constexpr uint32_t OFN_ENABLETEMPLATE = 0x40;
constexpr uint32_t OFN_ALLOWMULTISELECT = 0x200;
constexpr uint32_t OFN_FILEMUSTEXIST = 0x1000;
constexpr uint32_t OFN_EXPLORER = 0x80000;
constexpr UINT CDM_GETFILEPATH = 0x0465;
constexpr int CDN_SELCHANGE = -602;
using LPOFNHOOKPROC = uintptr_t (*)(HWND, UINT, WPARAM, LPARAM);
struct OpenFileName {
    HWND owner = nullptr;
    const char16_t* filter = nullptr; // pairs of name and pattern, each ended by 0, then a 0
    uint32_t filterIndex = 0;
    char16_t* file = nullptr; // in: the initial name; out: the answer
    uint32_t maxFile = 0;     // units of file, terminator included
    const char16_t* title = nullptr;
    const char16_t* defExt = nullptr;
    uint32_t flags = 0;
    HINSTANCE instance = nullptr; // the template's module
    int templateId = 0;
    LPOFNHOOKPROC hook = nullptr;
    LPARAM custData = 0;
};
struct OpenFileCall {
    std::u16string title, filter, defExt, initial;
    uint32_t filterIndex = 0, flags = 0;
    std::optional<std::u16string> answer; // empty: cancelled
    // What the template snapshot answered for the call's template window (empty without one).
    std::string templateControls;
};
// Called with the template's window just before a hooked open-file dialog with a template
// closes, so a listing can show the template as the user last saw it; null: none.
using FileDialogTemplateSnapshot = std::string (*)(HWND templateWindow);
void setFileDialogTemplateSnapshot(FileDialogTemplateSnapshot snapshot);
// Answers come from the queue: a path, or nullopt for cancel; an empty queue cancels. An
// answer that does not fit the buffer with its terminator answers false, leaves the buffer as
// it was and sets FNERR_BUFFERTOOSMALL.
bool getOpenFileName(OpenFileName* ofn);
uint32_t commDlgExtendedError();
void queueOpenFileAnswer(std::optional<std::u16string> answer);
// An answer whose dialog first moves its selection over each of selections (the hook's
// CDN_SELCHANGE notifications).
void queueOpenFileAnswer(std::optional<std::u16string> answer,
                         std::vector<std::u16string> selections);
const std::vector<OpenFileCall>& openFileCalls();

// The user, acting on controls as a real window would report it.
namespace user {
void click(HWND control);                         // a button, or a check box (toggled)
void select(HWND dropDown, int index);            // CBN_SELCHANGE after the selection
void type(HWND edit, const std::u16string& text); // the whole text, then EN_CHANGE
void focus(HWND edit);
void blur(HWND edit);
void close(HWND dialog); // WM_CLOSE
// A right button press and release on the control, through its procedure.
void rightClick(HWND control);
// An auto radio button checks itself and clears the rest of its group, then BN_CLICKED.
void clickRadio(HWND radio);
// A new colour, then CC_COLOR_CHANGE.
void pickColor(HWND swatch, float r, float g, float b);
// WM_KEYDOWN (WM_CHAR for a printable key without Ctrl) and WM_KEYUP to the control's
// procedure, with the modifiers (kShift, kControl of input.h) held meanwhile.
void typeKey(HWND control, int vk, uint32_t modifiers = 0);
} // namespace user

// Destroys every window and forgets the dialog answers, queued messages, timers, scripted
// actions, menus, input state and shell calls (between runs and tests). Registered classes
// stay: modules register them once.
void resetWindows();

} // namespace KovaOS
