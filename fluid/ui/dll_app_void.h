// The handler without a window system: closures run at once on the calling thread, Create gives
// the window a placeholder (a small box holding the object's address, so that code testing
// `window` proceeds), and every other primitive changes nothing.
//
// The placeholder boxes are freed when DestroyWnd reaches slot 5 (the window's `window` is then
// cleared) and at the handler's destruction for boxes still alive. Thread-safe: the box list has
// its own lock; nothing else is shared.
#pragma once

#include "fluid/ui/gui_handler.h"

#include <mutex>

namespace TRNGUI {

// Holds no window state beyond the box list: setters drop their arguments, so a later getter does
// not reflect them. The many zero returns are therefore not answers about a window, and methods
// with out parameters leave them unwritten; callers must initialise those first.
class DLLAppVoid final : public GUIHandler {
public:
    DLLAppVoid() = default;
    ~DLLAppVoid();

    // Boxes currently alive (placeholders not yet freed).
    int liveBoxes() const;

    // wait has no effect, as the closure has finished on return either way. The caller keeps
    // ownership of cb.
    int execCallback(ExecuteCallback* cb, int wait) override;
    // Despite the name, cb has already run and been deleted on return, so the caller must not
    // touch it again.
    int execCallbackAsync(ExecuteCallback* cb) override;
    // The callback is neither stored nor run, so removing it has nothing to undo.
    int addThreadCallback(ThreadCallback*) override { return 0; }
    int removeThreadCallback(ThreadCallback*) override { return 0; }
    // Returns 0, or -1 when the box cannot be allocated; obj must not be null. Text, style, id and
    // geometry are ignored.
    int Create(GenWnd* obj, GenWnd* parent, const char* text, unsigned long style,
               unsigned long exStyle, int id, int x, int y, int width, int height, int minWidth,
               int minHeight) override;
    // Returns 0 whether or not a box was freed, so the result does not tell the cases apart.
    int DestroyWnd(GenWnd* obj) override;
    int Show(GenWnd*) override { return 0; }
    int hide(GenWnd*) override { return 0; }
    int Enable(GenWnd*, bool) override { return 0; }
    int Close(GenWnd* obj, bool force) override;
    int scrollWindow(GenWnd*, int, int) override { return 0; }
    // Gives 0 even after Enable(obj, true), since Enable stores nothing.
    int IsEnabled(GenWnd*) override { return 0; }
    int isShown(GenWnd*) override { return 0; }
    int IsChecked(GenWnd*) override { return 0; }
    int SetChecked(GenWnd*, int) override { return 0; }
    int trySetIcon(GenWnd*, const char* const*) override { return 0; }
    int deleteNativeWrapper(NativeWrapper*) override { return 0; }
    NativeHandle getNativeHandle(GenWnd*) override { return nullptr; }
    NativeWrapper* wrapNativeHandle(NativeHandle) override { return nullptr; }
    int Reparent(GenWnd*, GenWnd*) override { return 0; }
    int attachNative(GenWnd*, NativeHandle) override { return 0; }
    int getId(GenWnd*) override { return 0; }
    int CaptureMouse(GenWnd*) override { return 0; }
    int ReleaseMouse(GenWnd*) override { return 0; }
    int bringToFront(GenWnd*) override { return 0; }
    int SetCursor(GenWnd*, CursorType) override { return 0; }
    int setToolTip(GenWnd*, const char*) override { return 0; }
    int ClientToScreen(GenWnd*, int*, int*) override { return 0; }
    int screenToClient(GenWnd*, int*, int*) override { return 0; }
    int warpPointer(GenWnd*, int, int) override { return 0; }
    int GetCursorPos(GenWnd*, int*, int*) override { return 0; }
    int setWindowText(GenWnd*, const char*) override { return 0; }
    // The buffer gets no terminator either, so it must already hold a valid string if it is read
    // afterwards.
    int getWindowText(GenWnd*, char*, int) override { return 0; }
    int Resize(GenWnd*, int, int) override { return 0; }
    int SetClientSize(GenWnd*, int, int) override { return 0; }
    int setMinSize(GenWnd*, int, int) override { return 0; }
    int setMaxSize(GenWnd*, int, int) override { return 0; }
    int Move(GenWnd*, int, int) override { return 0; }
    int SizeMove(GenWnd*, int, int, int, int) override { return 0; }
    // Width and height keep whatever the caller put there; 0 is the return value, not the size.
    int GetClientSize(GenWnd*, int*, int*) override { return 0; }
    int GetSize(GenWnd*, int*, int*) override { return 0; }
    int getWindowRect(GenWnd*, int*, int*, int*, int*) override { return 0; }
    int chooseColor(GenWnd*, int*) override { return 0; }
    int SetBackgroundColor(GenWnd*, int) override { return 0; }
    int SetForegroundColor(GenWnd*, int) override { return 0; }
    int messageBox(GenWnd*, const char*, const char*, unsigned) override { return 0; }
    int InvalidateRect(GenWnd*, Rect*, int) override { return 0; }
    int Redraw(GenWnd*, Rect*) override { return 0; }
    int getSysColor(int, int*) override { return 0; }
    int getSysMetric(int) override { return 0; }
    int getDefaultFont(FontDesc*) override { return 0; }
    int chooseFont(GenWnd*, FontDesc*) override { return 0; }
    int getGeometry(GenWnd*, int*, int*) override { return 0; }
    int openFileDialog(GenWnd*, char*, int, const char*, const char*, size_t, int, const char*,
                       const char*, const char*) override {
        return 0;
    }
    int saveFileDialog(GenWnd*, char*, int, const char*, const char*, size_t, int, const char*,
                       const char*, const char*) override {
        return 0;
    }
    int chooseFolder(GenWnd*, char*, int, const char*, int, const char*) override { return 0; }
    uint8_t* loadImageRGB(const char*, int*, int*) override { return nullptr; }
    // Callers must check for null before drawing. The matching delete ignores its argument.
    PaintStruct* newMemoryPaintStruct(int, int) override { return nullptr; }
    void deleteMemoryPaintStruct(PaintStruct*) override {}
    int getUpdateRect(GenWnd*, Rect*) override { return 0; }
    int forEachUpdateRect(GenWnd*, UpdateRectVisitor*) override { return 0; }
    Menu* newMenu() override { return nullptr; }
    void deleteMenu(Menu*) override {}
    void PopupMenu(GenWnd*, Menu*, int, int) override {}
    int setScrollBar(GenWnd*, int, int, int, int, int) override { return 0; }
    int getScrollBar(GenWnd*, int, int*, int*, int*) override { return 0; }
    // Returns at once, without waiting for endModal.
    int showModal(GenWnd*) override { return 0; }
    int endModal(GenWnd*, int) override { return 0; }
    // No timer object is made, yet startTimer returns true, so success there does not mean that a
    // tick will come.
    Timer* newTimer(GenWnd*, int) override { return nullptr; }
    void deleteTimer(Timer*) override {}
    bool startTimer(Timer*, int, bool) override { return true; }
    void stopTimer(Timer*) override {}
    int64_t Exec(GenWnd*, unsigned, int64_t, int64_t) override { return 0; }
    void shutdown() override {}
    // Returns without running a loop, so the code after the call continues immediately.
    bool startLoop(InstanceHandle) override { return true; }
    bool setExiting(bool) override { return false; }
    // Fixed at true, whatever setExiting was given: a loop that runs until this is true ends at
    // its first check.
    bool isExiting() override { return true; }
    int setSysColorOverride(int, int) override { return -1; }
    // False on every thread, even though closures run on the caller's.
    bool isGuiThread() override { return false; }
    NativeHandle getNativeHandle2(GenWnd*) override { return nullptr; }

private:
    // A node of the live list. prev is null for the head, which is how DestroyWnd knows to move
    // m_boxes instead of a neighbour's link.
    struct Box {
        GenWnd* owner;
        Box* prev;
        Box* next;
    };

    // Mutable so that the const liveBoxes can lock it. Guards the two members below and the boxes'
    // links.
    mutable std::mutex m_lock;
    Box* m_boxes = nullptr;
    // Equals the length of the list whenever m_lock is free.
    int m_live = 0;
};

// The module's one void handler.
DLLAppVoid& voidHandler();

} // namespace TRNGUI
