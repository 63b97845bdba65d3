// The toolkit's generic window. A GenWnd holds no native resource: it names a back-end window
// that its GUIHandler creates, owns and destroys on the GUI thread. Calls into the window are
// the non-virtual operations below (each packed into a closure that the handler runs on the GUI
// thread); events from the back end arrive as calls of the virtual hooks, on the GUI thread.
//
// Ownership: the owner allocates a GenWnd with new and calls Create. From then on the back-end
// window owns it: when that window goes, its wrapper clears `window`, calls OnDestroy, clears
// `handler` and calls Release, whose default deletes the object. A GenWnd never created, or
// whose Create failed, stays the owner's to delete. The destructor releases nothing.
//
// No-window rule: every operation answers 0 at once and reaches no handler while `window` is
// null; otherwise it answers -1 (dispatched) or the result read back. With a window but no
// handler, closures are built and not run: operations answer -1, the getters 0 with their
// outputs untouched, SetChecked its argument.
//
// Not locked: the owner writes the fields before Create, afterwards only the GUI thread does,
// except bgColor and fgColor, which the colour setters write on the calling thread.
#pragma once

#include <cstdint>

namespace TRNGUI {

class GUIHandler;
class PaintStruct;
class Menu;

struct Point {
    int x = 0;
    int y = 0;
};

// Handed unchanged to the back end's rectangle.
struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// 2 wait, 3 cross, 4 hand, 5 move (four-way sizing), 6 north-south, 7 west-east; every other
// value the arrow.
using CursorType = int;

// A closure the handler runs on the GUI thread. Synchronous closures live in the caller's frame;
// the asynchronous ones are deleted by the handler after they ran.
class ExecuteCallback {
public:
    virtual ~ExecuteCallback() = default;
    virtual void execute(GUIHandler* handler) = 0;
};

// What the host side hands to the GUI start so that typed keys reach toolkit windows rather
// than the host's shortcuts. No destructor slot: the owner keeps it alive for the handler's
// life.
class GUIKeyboardCallback {
public:
    virtual void focusGained() = 0; // the host turns its keyboard shortcuts off
    virtual void focusLost() = 0;   // and on again

protected:
    ~GUIKeyboardCallback() = default;
};

// Window kinds, written by the handler at Create.
enum WindowKind : int {
    kKindFrame = 0,
    kKindPanel = 1,
    kKindComboBox = 2,
    kKindEditBox = 3,
    kKindCheckBox = 4,
    kKindReportView = 5,
    kKindGridView = 6,
    kKindButton = 7,
    kKindNative = 8, // a window owned elsewhere, attached rather than created
    kKindNone = 10,
    kKindStatic = 11,
    kKindDialog = 12,
    kKindDestroyed = 1000,
};

// The menu command that reaches OnCreate.
constexpr int kCreateCommandId = 200000000;

class GenWnd {
public:
    GenWnd() = default;
    GenWnd(const GenWnd&) = delete;
    GenWnd& operator=(const GenWnd&) = delete;

    // Builds the back-end window for className through `handler` (the field is not read yet).
    // A parent's colours are copied first; afterwards the background -1 (the window paints its
    // own background) goes to every kind but 2 to 5, then bgColor and fgColor to every kind but
    // 7 and 2. x, y, width or height -1: the back end's default; minWidth or minHeight -1: no
    // minimum. 0 when a window exists afterwards, else -1.
    int Create(GUIHandler* handler, GenWnd* parent, const char* text, unsigned long style,
               unsigned long exStyle, int id, int x, int y, int width, int height, int minWidth,
               int minHeight);
    // Kind 8: clears `window` and calls Release without the handler. Otherwise the handler
    // destroys the back-end window, whose wrapper runs the destruction sequence before this
    // returns: the caller must not touch the object afterwards unless it overrides Release.
    int DestroyWnd();
    int Close(); // not forced
    // Kinds 0 and 1 with an icon only.
    void trySetIcon();
    int CaptureMouse(); // nested; counted in captureDepth by the handler
    int ReleaseMouse();
    int SetCursor(CursorType cursor);
    int ClientToScreen(Point& point);    // in place
    int GetCursorPos(Point& point);      // screen coordinates
    int setWindowText(const char* text); // 0 in every case
    // Null buf: the handler's answer (the text's length for an edit box); with a buffer: 0.
    int getWindowText(char* buf, int size);
    int Resize(int width, int height);
    int SetClientSize(int width, int height);
    int Move(int x, int y, int unused);
    int SizeMove(int x, int y, int width, int height, int unused);
    int GetClientSize(int& width, int& height);
    int GetSize(int& width, int& height);
    // Asynchronous; a null rect is the whole window. 0 in every case.
    int InvalidateRect(Rect* rect, int erase);
    int Redraw(Rect* rect);
    // bgColor := color unless negative (stored even without a window), then sent.
    int SetBackgroundColor(int color);
    // fgColor := color (always), then sent.
    int SetForegroundColor(int color);
    // At most 49 characters and the NUL; no handler call.
    void setClassName(const char* name);

    // Direct handler calls, without a closure. getSysColor, newMemoryPaintStruct, newMenu and
    // deleteMenu are meant for created windows; they answer 0 or null without a handler.
    int getSysColor(int type);
    PaintStruct* newMemoryPaintStruct(int width, int height);
    void deleteMemoryPaintStruct(PaintStruct* context);
    Menu* newMenu();
    void deleteMenu(Menu* menu);
    void PopupMenu(Menu* menu, int x, int y); // GUI thread; the choice comes as OnCommand

    // Virtual operations, in slot order. A hook's -1 means accepted or not handled further.
    virtual ~GenWnd() = default;
    virtual void OnDestroy() {}
    virtual void Release() { delete this; }
    // CanShow(value), then the show (there is no hide through this) and OnShown.
    virtual int Show(int value);
    virtual int Enable(bool enable);
    virtual int IsEnabled();
    virtual int IsChecked();           // kind 4 only
    virtual int SetChecked(int value); // kind 4 only: answers value
    virtual int Reparent(GenWnd* newParent);
    virtual int OnCreate() { return -1; }
    virtual int spareHook1() { return -1; }
    virtual int OnClose() { return -1; } // nonzero: destroyed through DestroyWnd
    virtual int OnMove(int, int) { return -1; }
    virtual int OnSize(int, int) { return -1; }
    virtual int OnMouseMove(int, int, int, int) { return -1; }
    virtual int OnMouseEnter(int, int, int, int) { return -1; }
    virtual int OnMouseLeave(int, int, int, int) { return -1; }
    virtual int OnLButtonDown(int, int, int, int) { return -1; }
    virtual int OnLButtonUp(int, int, int, int) { return -1; }
    virtual int OnMButtonDown(int, int, int, int) { return -1; }
    virtual int OnMButtonUp(int, int, int, int) { return -1; }
    virtual int OnRButtonDown(int, int, int, int) { return -1; }
    virtual int OnRButtonUp(int, int, int, int) { return -1; }
    virtual int OnMouseWheel(int, int, int) { return -1; }
    virtual int OnLButtonDblClk(int, int, int, int) { return -1; }
    virtual int spareHook2() { return -1; }
    virtual int OnRButtonDblClk(int, int, int, int) { return -1; }
    virtual int OnCommand(int, int) { return -1; }
    // Forwarded to the parent; -1 without one.
    virtual int OnKeyDown(int key);
    virtual int OnKeyUp(int) { return -1; }
    virtual int OnChar(int) { return -1; }
    virtual int OnScroll(bool, int) { return -1; } // nonzero: the bar moves to pos
    virtual int OnCaptureChanged() { return -1; }
    virtual int GetScrollPage(bool) { return 0; }
    virtual int GetScrollLine(bool) { return 0; }
    virtual int WantsPaint() { return -1; } // 0 skips OnPaint
    // Fills the client area with bgColor (brush and pen, width 1).
    virtual int OnPaint(PaintStruct* context);
    virtual int spareHook3() { return -1; }
    virtual int OnKillFocus() { return -1; }
    virtual int OnActivate(bool) { return -1; }
    virtual int spareHook4() { return -1; }
    virtual int CanShow(int) { return -1; } // 0 cancels the show
    virtual void OnShown() {}
    virtual int AdjustInvalidRect(Rect*) { return -1; }
    virtual int OnTimer(int) { return -1; }
    // The handler's control operation, run on the GUI thread; 0 without a window.
    virtual int64_t Exec(unsigned msg, int64_t wparam, int64_t lparam);

    int kind = kKindNone;
    char className[52] = {};
    void* window = nullptr; // the back-end window, opaque here
    GenWnd* parent = nullptr;
    GUIHandler* handler = nullptr;
    const char* const* icon = nullptr; // XPM data, set by the owner
    intptr_t iconState = 0;            // written by the back end
    int captureDepth = 0;
    int bgColor = 0x404040;
    int fgColor = 0xB8B8B8;

private:
    template <class F>
    int runSync(F&& call);
};

} // namespace TRNGUI
