// The toolkit's back end seen from the front: 93 window-system primitives in slot order. Every
// GenWnd reaches its native window only through the handler that created it, and only on the
// GUI thread: the GenWnd packs each call into a closure and hands it to slot 0 or 1, and the
// closure calls the primitive with the GenWnd as its first argument ("obj").
//
// Slots 53, 78 to 90 and 92 have their implementation here; the others are pure. Every slot
// but 0 to 3, 74, 76, 77 and 90 runs on the GUI thread. Per-window slots other than 5, 20 and
// 53 need obj's window; the GenWnd checks that before it calls.
//
// Implementations: DLLApp (the wx application, fluid/ui/wx) and DLLAppVoid (no window system).
// An implementation is destroyed as itself (DLLApp by wx's clean-up), never through this type.
#pragma once

#include "fluid/ui/gen_wnd.h"

#include <cstddef>
#include <cstdint>

struct HWND__;
struct HINSTANCE__;

namespace TRNGUI {

class PaintStruct;
class Menu;
class Timer;

using NativeHandle = ::HWND__*;
using InstanceHandle = ::HINSTANCE__*;

// A font exchanged by slots 50 and 51. family: 0 default, 1 decorative, 2 roman, 3 script,
// 4 swiss, 5 modern, 6 teletype; style: 0 normal, 1 italic; weight: 0 normal, 1 light, 2 bold.
struct FontDesc {
    int32_t pointSize = 0;
    int32_t family = 0;
    int32_t style = 0;
    int32_t weight = 0;
    char faceName[100] = {}; // NUL-terminated, at most 99 characters
    int32_t color = 0;       // 0xRRGGBB
};

// A callback the calling thread runs while it waits in slot 0 (registered by slot 2); its
// argument is the hidden main frame.
class ThreadCallback {
public:
    virtual void whileWaiting(void* mainFrame) = 0;

protected:
    ~ThreadCallback() = default;
};

// Slot 61's visitor: called once per rectangle of the update region.
class UpdateRectVisitor {
public:
    virtual void visit(const Rect& rect) = 0;

protected:
    ~UpdateRectVisitor() = default;
};

// A plain back-end window bound to a foreign handle (slot 18), freed by slot 16.
class NativeWrapper {
public:
    virtual ~NativeWrapper() = default;
};

// Provider of the file and folder dialogs in place of the back end's (slot 82). Each gets the
// arguments of the slot that calls it, the filter already in the '|' form, and its answer is
// returned unchanged.
class FileDialogDelegate {
public:
    virtual int unusedSlot() { return 0; } // never called by the handler
    virtual int saveFile(GenWnd* owner, char* buf, int size, const char* title, const char* filter,
                         int flags, const char* extra, const char* defaultDir,
                         const char* defaultFile) = 0;
    virtual int openFile(GenWnd* owner, char* buf, int size, const char* title, const char* filter,
                         int flags, const char* defaultExt, const char* defaultDir,
                         const char* defaultFile) = 0;
    virtual int chooseFolder(GenWnd* owner, char* buf, int size, const char* title, int flags,
                             const char* initialDir) = 0;

protected:
    ~FileDialogDelegate() = default;
};

class GUIHandler {
public:
    GUIHandler() = default;
    GUIHandler(const GUIHandler&) = delete;
    GUIHandler& operator=(const GUIHandler&) = delete;

    // 0: runs cb on the GUI thread and waits for it (callers pass 1 as the int; nothing reads it).
    virtual int execCallback(ExecuteCallback* cb, int wait) = 0;
    // 1: posts cb to the GUI thread, which runs and deletes it.
    virtual int execCallbackAsync(ExecuteCallback* cb) = 0;
    virtual int addThreadCallback(ThreadCallback* callback) = 0;    // 2
    virtual int removeThreadCallback(ThreadCallback* callback) = 0; // 3
    // 4: builds the wrapper className asks for; 0, or -1 (and obj's handler null).
    virtual int Create(GenWnd* obj, GenWnd* parent, const char* text, unsigned long style,
                       unsigned long exStyle, int id, int x, int y, int width, int height,
                       int minWidth, int minHeight) = 0;
    virtual int DestroyWnd(GenWnd* obj) = 0;                           // 5: kind := 1000, destroy
    virtual int Show(GenWnd* obj) = 0;                                 // 6
    virtual int hide(GenWnd* obj) = 0;                                 // 7
    virtual int Enable(GenWnd* obj, bool enable) = 0;                  // 8
    virtual int Close(GenWnd* obj, bool force) = 0;                    // 9
    virtual int scrollWindow(GenWnd* obj, int dx, int dy) = 0;         // 10
    virtual int IsEnabled(GenWnd* obj) = 0;                            // 11: 1 or 0
    virtual int isShown(GenWnd* obj) = 0;                              // 12
    virtual int IsChecked(GenWnd* obj) = 0;                            // 13
    virtual int SetChecked(GenWnd* obj, int value) = 0;                // 14
    virtual int trySetIcon(GenWnd* obj, const char* const* xpm) = 0;   // 15
    virtual int deleteNativeWrapper(NativeWrapper* wrapper) = 0;       // 16
    virtual NativeHandle getNativeHandle(GenWnd* obj) = 0;             // 17
    virtual NativeWrapper* wrapNativeHandle(NativeHandle handle) = 0;  // 18
    virtual int Reparent(GenWnd* obj, GenWnd* newParent) = 0;          // 19
    virtual int attachNative(GenWnd* obj, NativeHandle handle) = 0;    // 20: kind 8
    virtual int getId(GenWnd* obj) = 0;                                // 21
    virtual int CaptureMouse(GenWnd* obj) = 0;                         // 22
    virtual int ReleaseMouse(GenWnd* obj) = 0;                         // 23
    virtual int bringToFront(GenWnd* obj) = 0;                         // 24
    virtual int SetCursor(GenWnd* obj, CursorType cursor) = 0;         // 25
    virtual int setToolTip(GenWnd* obj, const char* text) = 0;         // 26: null removes it
    virtual int ClientToScreen(GenWnd* obj, int* x, int* y) = 0;       // 27
    virtual int screenToClient(GenWnd* obj, int* x, int* y) = 0;       // 28
    virtual int warpPointer(GenWnd* obj, int x, int y) = 0;            // 29
    virtual int GetCursorPos(GenWnd* obj, int* x, int* y) = 0;         // 30: obj not used
    virtual int setWindowText(GenWnd* obj, const char* text) = 0;      // 31: UTF-8
    virtual int getWindowText(GenWnd* obj, char* buf, int size) = 0;   // 32: UTF-8, cut to size
    virtual int Resize(GenWnd* obj, int width, int height) = 0;        // 33
    virtual int SetClientSize(GenWnd* obj, int width, int height) = 0; // 34
    virtual int setMinSize(GenWnd* obj, int width, int height) = 0;    // 35
    virtual int setMaxSize(GenWnd* obj, int width, int height) = 0;    // 36
    virtual int Move(GenWnd* obj, int x, int y) = 0;                   // 37
    virtual int SizeMove(GenWnd* obj, int x, int y, int width, int height) = 0;          // 38
    virtual int GetClientSize(GenWnd* obj, int* width, int* height) = 0;                 // 39
    virtual int GetSize(GenWnd* obj, int* width, int* height) = 0;                       // 40
    virtual int getWindowRect(GenWnd* obj, int* x, int* y, int* width, int* height) = 0; // 41
    virtual int chooseColor(GenWnd* obj, int* color) = 0;                                // 42
    virtual int SetBackgroundColor(GenWnd* obj, int color) = 0; // 43: -1 paints its own
    virtual int SetForegroundColor(GenWnd* obj, int color) = 0; // 44
    // 45: obj is the owner; 1 (Yes, OK), 0 (No, Cancel) or -1.
    virtual int messageBox(GenWnd* owner, const char* message, const char* caption,
                           unsigned flags) = 0;
    virtual int InvalidateRect(GenWnd* obj, Rect* rect, int erase) = 0; // 46
    virtual int Redraw(GenWnd* obj, Rect* rect) = 0;                    // 47
    virtual int getSysColor(int type, int* color) = 0;                  // 48
    virtual int getSysMetric(int type) = 0;                             // 49
    virtual int getDefaultFont(FontDesc* out) = 0;                      // 50
    virtual int chooseFont(GenWnd* owner, FontDesc* desc) = 0;          // 51: 1 on OK
    virtual int getGeometry(GenWnd* obj, int* width, int* height) = 0;  // 52: the client size
    // 53: mode 1 sets stay-on-top, 2 clears it, 0 nothing. The base does nothing.
    virtual int setStayOnTop(GenWnd* obj, int mode);
    // 54, 55: filter is NUL-separated description/pattern pairs ended by two NULs, read at most
    // filterBytes bytes; 1 and the UTF-8 path in buf, or 0.
    virtual int openFileDialog(GenWnd* owner, char* buf, int size, const char* title,
                               const char* filter, size_t filterBytes, int flags,
                               const char* defaultExt, const char* defaultDir,
                               const char* defaultFile) = 0;
    virtual int saveFileDialog(GenWnd* owner, char* buf, int size, const char* title,
                               const char* filter, size_t filterBytes, int flags, const char* extra,
                               const char* defaultDir, const char* defaultFile) = 0;
    virtual int chooseFolder(GenWnd* owner, char* buf, int size, const char* title, int flags,
                             const char* initialDir) = 0;                         // 56
    virtual uint8_t* loadImageRGB(const char* path, int* width, int* height) = 0; // 57
    virtual PaintStruct* newMemoryPaintStruct(int width, int height) = 0;         // 58
    virtual void deleteMemoryPaintStruct(PaintStruct* context) = 0;               // 59
    virtual int getUpdateRect(GenWnd* obj, Rect* out) = 0;                        // 60
    virtual int forEachUpdateRect(GenWnd* obj, UpdateRectVisitor* visitor) = 0;   // 61
    virtual Menu* newMenu() = 0;                                                  // 62
    virtual void deleteMenu(Menu* menu) = 0;                                      // 63
    virtual void PopupMenu(GenWnd* obj, Menu* menu, int x, int y) = 0;            // 64
    virtual int setScrollBar(GenWnd* obj, int bar, int pos, int thumb, int range,
                             int redraw) = 0; // 65: bar 1 horizontal
    virtual int getScrollBar(GenWnd* obj, int bar, int* pos, int* thumb, int* range) = 0; // 66
    virtual int showModal(GenWnd* obj) = 0;                                               // 67
    virtual int endModal(GenWnd* obj, int code) = 0;                                      // 68
    virtual Timer* newTimer(GenWnd* obj, int id) = 0;                                     // 69
    virtual void deleteTimer(Timer* timer) = 0;                                           // 70
    virtual bool startTimer(Timer* timer, int ms, bool oneShot) = 0;                      // 71
    virtual void stopTimer(Timer* timer) = 0;                                             // 72
    virtual int64_t Exec(GenWnd* obj, unsigned op, int64_t a, int64_t b) = 0;             // 73
    virtual void shutdown() = 0;                                                          // 74
    virtual bool startLoop(InstanceHandle instance) = 0; // 75: true when running
    virtual bool setExiting(bool exiting) = 0;           // 76: the previous value
    virtual bool isExiting() = 0;                        // 77
    // 78: types 0 to 10 store the COLORREF 0x00BBGGRR as 0xRRGGBB (0); others 1. Base: -1.
    virtual int setSysColorOverride(int type, int color);
    virtual void processEvents_All(int ms);                           // 79: base nothing
    virtual void processPendingEvents();                              // 80
    virtual void processPendingEventsAgain();                         // 81
    virtual void setFileDialogDelegate(FileDialogDelegate* delegate); // 82
    virtual void unnamedSlot83();                                     // 83
    virtual void setIconFromPixels(GenWnd* obj, const uint8_t* rgba, int width, int height); // 84
    virtual int getSizeMode();                 // 85: sizeMode, 0 reads as 1
    virtual void setSizeMode(const int* mode); // 86
    virtual void setUiScale(float scale);      // 87: max(scale, 1) into the UI-scale record
    virtual void setUiFontSize(int size);      // 88
    virtual int takeUiFontSizeFromSystem();    // 89: slot 50's point size; its answer
    virtual bool isGuiThread();                // 90: base false
    virtual NativeHandle getNativeHandle2(GenWnd* obj) = 0; // 91
    virtual void unnamedSlot92();                           // 92

    int sizeMode = 0;

protected:
    ~GUIHandler() = default;
};

} // namespace TRNGUI
