// The window layer's one table, shared by its source files (not a public header): the window
// records, the message queue, timers, input state, menus and the shell's record.
#pragma once

#include "platform/os/win32/dialog_box.h"
#include "platform/os/win32/gdi.h"
#include "platform/os/win32/input.h"
#include "platform/os/win32/menu.h"
#include "platform/os/win32/message_queue.h"
#include "platform/os/win32/shell.h"
#include "platform/os/win32/window.h"
#include "platform/os/win32/window_class.h"

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace KovaOS::detail {

struct Window {
    bool dialog = false;
    bool child = false;
    ControlKind kind = ControlKind::Static;
    int id = 0;
    int templateId = 0;
    HWND parent = nullptr;
    std::vector<HWND> children;
    bool enabled = true;
    bool visible = false;
    bool multiline = false;
    std::u16string text;
    LPARAM userData = 0;
    bool checked = false;
    std::vector<std::u16string> items;
    int selection = -1;
    DLGPROC proc = nullptr;
    int inProc = 0;      // depth of calls into proc
    bool ending = false; // endDialog called: destroy when proc returns

    // Windows of a class: the procedure, the class's look and the geometry.
    WNDPROC wndProc = nullptr;
    bool destroying = false; // WM_DESTROY sent: nothing recreates or re-destroys it
    std::u16string className;
    uint32_t classStyle = 0;
    HBRUSH classBrush = nullptr;
    HCURSOR classCursor = nullptr;
    HINSTANCE instance = nullptr;
    uint32_t style = 0;
    uint32_t exStyle = 0;
    int x = 0, y = 0, width = 0, height = 0; // in the parent's client area (child) or the screen
    RECT templateRect{0, 0, 0, 0};           // a dialog control's as its template gave it (DLUs)
    bool fromTemplate = false;
    int clientWidth = 0, clientHeight = 0;
    std::vector<uint32_t> pixels; // the client area, rows top to bottom
    bool invalid = false;
    bool eraseWanted = false;
    RECT invalidRect{0, 0, 0, 0};
    int rangeMin = 0, rangeMax = 100, position = 0; // progress bar
    int defaultId = 1;                              // DM_SETDEFID
    uintptr_t icon = 0;                             // STM_SETICON

    // Built-in controls: a procedure put in front by GWLP_WNDPROC, the window's properties, the
    // font of WM_SETFONT, and the pressed state of a button between its button messages.
    WNDPROC subclass = nullptr;
    std::map<std::u16string, void*> props;
    HFONT font = nullptr;
    bool pressed = false;
    // List and combo boxes: item data and selection flags beside items, one per item.
    std::vector<LPARAM> itemData;
    std::vector<char> itemSelected;
    int caretItem = -1, anchorItem = -1;
    int columnWidth = 0, horizontalExtent = 0, droppedWidth = 0;
    std::vector<int> tabStops;
    // The colour swatch.
    float colour[3] = {0, 0, 0};
    // Edits and the rich edit: the selection, the limit, undo and redo, the event mask.
    int selStart = 0, selEnd = 0;
    int textLimit = 32767;
    uint32_t eventMask = 0;
    uint32_t textMode = 0;
    COLORREF background = 0;
    std::vector<uint8_t> charFormat; // the last EM_SETCHARFORMAT record's bytes
    struct EditStep {
        std::u16string before, after;
        int beforeStart, beforeEnd, afterStart, afterEnd;
        bool typing;
    };
    std::vector<EditStep> undo, redo;
    // Tooltips.
    struct Tool {
        uint32_t flags;
        HWND hwnd;
        uintptr_t id;
        std::u16string text;
    };
    std::vector<Tool> tools;
    int maxTipWidth = -1;
    // The explorer-style open dialog's current selection (CDM_GETFILEPATH), when it is one.
    bool fileDialog = false;
    std::u16string fileDialogPath;
};

struct ClassRecord {
    UINT atom = 0;
    std::u16string name;
    HINSTANCE instance = nullptr;
    uint32_t style = 0;
    WNDPROC proc = nullptr;
    HCURSOR cursor = nullptr;
    HBRUSH brush = nullptr;
    void* icon = nullptr;
    void* smallIcon = nullptr;
};

struct Timer {
    HWND hwnd;
    uintptr_t id;
    uint32_t interval;
    uint32_t due;
    bool pending = false; // a WM_TIMER of it waits in the queue
};

struct MenuRecord {
    std::vector<MenuEntry> entries;
    uint32_t style = 0; // MENUINFO's dwStyle
};

struct PixelResource {
    int width = 0, height = 0;
    std::vector<uint32_t> pixels;
};

struct Resources {
    std::map<int, std::u16string> strings;
    std::map<int, DialogTemplate> dialogs;
    std::map<int, std::vector<MenuItemTemplate>> menus;
    std::map<int, PixelResource> bitmaps, icons;
    std::vector<std::pair<int, int>> missed; // (kind, id) diagnosed once
};

struct FileAnswer {
    std::optional<std::u16string> path; // empty: cancel
    std::vector<std::u16string> selections;
};

struct ModalFrame {
    HWND dialog = nullptr;
    bool ended = false;
    INT_PTR result = 0;
};

struct State {
    std::map<HWND, Window> windows;
    std::vector<HWND> order; // top-level windows in creation order
    uintptr_t next = 0x1000;
    std::map<HINSTANCE, Resources> resources;
    HWND focus = nullptr;
    std::deque<FileAnswer> answers;
    std::vector<OpenFileCall> calls;
    uint32_t dialogError = 0;

    std::vector<ClassRecord> classes;
    UINT nextAtom = 0xC000;
    std::deque<MSG> queue;
    std::vector<Timer> timers;
    std::deque<std::function<void()>> script;
    int userActing = 0; // a scripted action runs inside a message loop: it posts, the loop pumps
    HWND capture = nullptr;
    uint32_t heldKeys = 0;    // user::kShift, kControl, kAlt
    uint32_t heldButtons = 0; // MK_LBUTTON, MK_RBUTTON, MK_MBUTTON
    POINT cursorPos{0, 0};
    HCURSOR cursor = nullptr;
    std::map<HMENU, MenuRecord> menus;
    uintptr_t nextMenu = 0x70000;
    std::deque<int> menuAnswers;
    std::vector<MenuCall> menuCalls;
    std::vector<ShellCall> shellCalls;
    std::vector<ModalFrame*> modal; // the running modal dialogs, innermost last
    std::vector<user::DialogCall> dialogCalls;
    std::deque<FileAnswer> saveAnswers;
    std::vector<OpenFileCall> saveCalls;
    std::deque<std::optional<COLORREF>> colourAnswers;
    std::vector<ColourCall> colourCalls;
};

State& state();
Window* find(HWND h);
HWND newHandle();
void diagnose(const std::string& message);
// False, with ERROR_ACCESS_DENIED and a diagnostic, on a thread other than the one that first
// used the window layer: the table has no locks.
bool onUiThread(const char* call);
extern std::atomic<std::thread::id> uiThread;
extern DiagnosticSink diagnostics;
void stderrSink(const std::string& m);
void destroyWindowNow(HWND h);
// A window of the table or, for anything else, false with ERROR_INVALID_WINDOW_HANDLE.
Window* findValid(HWND h);

// Calls the window's procedure (a class procedure or a dialog procedure); 0 for neither.
LRESULT callWindow(HWND h, UINT msg, WPARAM wParam, LPARAM lParam);
// The window's client area's origin on the screen.
POINT clientOrigin(HWND h);
// Frame widths of a style: left, top, right, bottom.
RECT frameOf(uint32_t style, uint32_t exStyle);
// Sets the window rectangle; the client size and pixel buffer follow. Sends WM_SIZE and WM_MOVE
// when asked and when they changed.
void placeWindow(HWND h, int x, int y, int width, int height, bool notify);
// Moves the focus; WM_KILLFOCUS / WM_SETFOCUS to class windows, EN_ notifications for edits.
void moveFocus(HWND to);
// Posts, then pumps unless a message loop runs the scripted user (it pumps itself).
void postFromUser(HWND h, UINT msg, WPARAM wParam, LPARAM lParam);
// A modeless dialog of the template (createDialogParam's work; templateId is recorded, 0 for a
// template in memory); where names it in diagnostics. Null when its procedure destroyed it.
HWND createDialogFrom(const DialogTemplate& t, int templateId, HINSTANCE module, HWND parent,
                      DLGPROC proc, LPARAM param, const std::string& where);
void pumpQueue();
// The open and save dialogs: the record's rules over a queue of answers and a list of calls.
bool fileDialog(OpenFileName* ofn, std::deque<FileAnswer>& answers,
                std::vector<OpenFileCall>& calls);
// The built-in procedure of the controls (no class procedure, no dialog).
LRESULT controlProc(HWND h, UINT msg, WPARAM wParam, LPARAM lParam);
// Sends a control's notification code to the window that hears of it (WM_COMMAND).
void notifyOwner(HWND control, int code);
// The window that hears of a control's notifications, or null.
HWND notifiedOwner(HWND h);
// The kinds' own message handlers: true when they answered msg.
bool listBoxMessage(HWND h, Window& w, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* out);
bool comboMessage(HWND h, Window& w, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* out);
bool richEditMessage(HWND h, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* out);
bool tooltipMessage(HWND h, Window& w, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* out);
// Items of a list or combo box with their data and selection flags kept beside them.
void insertItem(Window& w, int index, const std::u16string& text);
void eraseItem(Window& w, int index);
void clearItems(Window& w);
// Text of a caller, bounded so that a missing terminator cannot run away.
std::u16string boundedText(const char16_t* text, size_t limit = 32768);
// Rich edit: typed text replacing the whole text as one step; drop handles; resources.
void richEditType(HWND h, const std::u16string& text);
void resetDrops();
void resetShell();
// A module's icon resource as a new bitmap object, or null with a diagnostic once.
HICON loadModuleIcon(HINSTANCE module, int id);
// A bitmap object over a copy of pixels (rows top to bottom).
HBITMAP bitmapFromPixels(int width, int height, const std::vector<uint32_t>& pixels);
void forgetWindowInput(HWND h); // timers, capture: the window is going

// GDI state that window destruction and reset touch.
void resetGdi();
void resetInput();

} // namespace KovaOS::detail
