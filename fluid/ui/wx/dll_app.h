// The toolkit's wxWidgets back end: DLLApp, the module's wx application and GUI handler, with
// the GUI thread (mode 1: wx runs its own loop on "KovaGUIThread"), the hidden MainFrame that
// receives the cross-thread requests, and the modal-dialog tracker.
//
// Threads: only the GUI thread touches wx objects. Other threads reach it through slots 0 and 1
// (execCallback waits, execCallbackAsync posts). `lock` serialises the synchronous calls of
// other threads (held for the whole wait), OnInit, OnExit and the quit posting; the tracker's
// list has a lock of its own, so a closure that opens a modal dialog cannot deadlock with it.
// GTK is driven from the one thread that initialised it, so a process uses one mode for its
// life.
#pragma once

#include "fluid/ui/gui_handler.h"
#include "fluid/ui/handler_tables.h"

#include <wx/app.h>
#include <wx/frame.h>
#include <wx/modalhook.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

class wxDialog;

namespace KovaOS {
class Event;
}

namespace TRNGUI {

class DLLApp;

// Request ids of the hidden main frame (all wxEVT_MENU).
enum MainFrameRequest : int {
    kRequestRunAndWait = 100000,
    kRequestStarted = 100001,
    kRequestDestroyWindow = 100002,
    kRequestQuit = 100003,
    kRequestCancelDialogsThenQuit = 100004,
    kRequestRunAsync = 100005,
};

// The open modal dialogs, newest last. Enter and Exit run on the GUI thread; shutdown reads the
// list from another thread, hence the lock.
class CGGenModalDialogHook final : public wxModalDialogHook {
public:
    CGGenModalDialogHook();

    bool quitPending() const { return m_quitPending.load(); }
    void setQuitPending() { m_quitPending = true; }
    void setQuitTarget(wxEvtHandler* target) { m_quitTarget = target; }
    // wx asserts on unregistering a hook it never had (an application that never started).
    void attach() {
        Register();
        m_attached = true;
    }
    void detach() {
        if (m_attached) {
            Unregister();
            m_attached = false;
        }
    }
    int openCount() const;
    wxDialog* newest() const;
    // Every Enter and Exit as "enter TITLE" / "exit TITLE", for tests.
    std::vector<std::string> history() const;

protected:
    int Enter(wxDialog* dialog) override;
    void Exit(wxDialog* dialog) override;

private:
    bool m_attached = false;
    std::atomic<bool> m_quitPending{false};
    mutable std::mutex m_lock;
    std::vector<wxDialog*> m_dialogs;
    std::vector<std::string> m_history;
    wxEvtHandler* m_quitTarget = nullptr;
};

// The hidden main frame: the target of the cross-thread requests, and the per-thread callback
// registry of slots 2 and 3.
class MainFrame final : public wxFrame {
public:
    MainFrame(DLLApp* owner, const wxString& title, const wxPoint& pos, const wxSize& size);
    ~MainFrame() override;

    // Runs the calling thread's registered callbacks, newest first (a reader of the registry).
    void runThreadCallbacks();
    void addThreadCallback(ThreadCallback* callback);
    void removeThreadCallback(ThreadCallback* callback);

    // The application is active when one of its top-level windows is: a top-level window's
    // activation or deactivation, or wx's application activation when it comes. Each change of
    // state (never the same state twice) goes to the application object with the focused window.
    void noteActivation(wxWindow* window, bool active);
    void noteApplicationActivation(bool active);
    // A top-level window going away counts as deactivated.
    void forgetWindow(wxWindow* window);
    // The states reported so far, in order.
    std::vector<bool> activationReports() const;

private:
    void onMenu(wxCommandEvent& event);
    void onClose(wxCloseEvent& event);
    void lockAsWriter();
    void unlockAsWriter();

    struct Entry {
        std::thread::id thread;
        ThreadCallback* callback;
    };

    DLLApp* m_owner;
    bool m_closing = false;
    std::mutex m_registryLock;
    int m_dispatchers = 0;
    int m_nesting = 0;
    std::thread::id m_registryOwner;
    std::vector<Entry> m_registry;
    void report(bool active);

    std::vector<wxWindow*> m_activeWindows;
    bool m_appActive = false;
    std::vector<bool> m_reports;
};

class DLLApp final : public wxApp, public GUIHandler {
public:
    DLLApp();
    ~DLLApp() override;

    bool OnInit() override;
    // Keeps the real pointer inside the window layer's cursor confinement while one is set.
    int FilterEvent(wxEvent& event) override;
    int OnExit() override;

    // The handler every GenWnd of the module uses, or null before the start.
    static DLLApp* instance();

    // Slots, in order (gui_handler.h says what each does).
    int execCallback(ExecuteCallback* cb, int wait) override;
    int execCallbackAsync(ExecuteCallback* cb) override;
    int addThreadCallback(ThreadCallback* callback) override;
    int removeThreadCallback(ThreadCallback* callback) override;
    int Create(GenWnd* obj, GenWnd* parent, const char* text, unsigned long style,
               unsigned long exStyle, int id, int x, int y, int width, int height, int minWidth,
               int minHeight) override;
    int DestroyWnd(GenWnd* obj) override;
    int Show(GenWnd* obj) override;
    int hide(GenWnd* obj) override;
    int Enable(GenWnd* obj, bool enable) override;
    int Close(GenWnd* obj, bool force) override;
    int scrollWindow(GenWnd* obj, int dx, int dy) override;
    int IsEnabled(GenWnd* obj) override;
    int isShown(GenWnd* obj) override;
    int IsChecked(GenWnd* obj) override;
    int SetChecked(GenWnd* obj, int value) override;
    int trySetIcon(GenWnd* obj, const char* const* xpm) override;
    int deleteNativeWrapper(NativeWrapper* wrapper) override;
    NativeHandle getNativeHandle(GenWnd* obj) override;
    NativeWrapper* wrapNativeHandle(NativeHandle handle) override;
    int Reparent(GenWnd* obj, GenWnd* newParent) override;
    int attachNative(GenWnd* obj, NativeHandle handle) override;
    int getId(GenWnd* obj) override;
    int CaptureMouse(GenWnd* obj) override;
    int ReleaseMouse(GenWnd* obj) override;
    int bringToFront(GenWnd* obj) override;
    int SetCursor(GenWnd* obj, CursorType cursor) override;
    int setToolTip(GenWnd* obj, const char* text) override;
    int ClientToScreen(GenWnd* obj, int* x, int* y) override;
    int screenToClient(GenWnd* obj, int* x, int* y) override;
    int warpPointer(GenWnd* obj, int x, int y) override;
    int GetCursorPos(GenWnd* obj, int* x, int* y) override;
    int setWindowText(GenWnd* obj, const char* text) override;
    int getWindowText(GenWnd* obj, char* buf, int size) override;
    int Resize(GenWnd* obj, int width, int height) override;
    int SetClientSize(GenWnd* obj, int width, int height) override;
    int setMinSize(GenWnd* obj, int width, int height) override;
    int setMaxSize(GenWnd* obj, int width, int height) override;
    int Move(GenWnd* obj, int x, int y) override;
    int SizeMove(GenWnd* obj, int x, int y, int width, int height) override;
    int GetClientSize(GenWnd* obj, int* width, int* height) override;
    int GetSize(GenWnd* obj, int* width, int* height) override;
    int getWindowRect(GenWnd* obj, int* x, int* y, int* width, int* height) override;
    int chooseColor(GenWnd* obj, int* color) override;
    int SetBackgroundColor(GenWnd* obj, int color) override;
    int SetForegroundColor(GenWnd* obj, int color) override;
    int messageBox(GenWnd* owner, const char* message, const char* caption,
                   unsigned flags) override;
    int InvalidateRect(GenWnd* obj, Rect* rect, int erase) override;
    int Redraw(GenWnd* obj, Rect* rect) override;
    int getSysColor(int type, int* color) override;
    int getSysMetric(int type) override;
    int getDefaultFont(FontDesc* out) override;
    int chooseFont(GenWnd* owner, FontDesc* desc) override;
    int getGeometry(GenWnd* obj, int* width, int* height) override;
    int setStayOnTop(GenWnd* obj, int mode) override;
    int openFileDialog(GenWnd* owner, char* buf, int size, const char* title, const char* filter,
                       size_t filterBytes, int flags, const char* defaultExt,
                       const char* defaultDir, const char* defaultFile) override;
    int saveFileDialog(GenWnd* owner, char* buf, int size, const char* title, const char* filter,
                       size_t filterBytes, int flags, const char* extra, const char* defaultDir,
                       const char* defaultFile) override;
    int chooseFolder(GenWnd* owner, char* buf, int size, const char* title, int flags,
                     const char* initialDir) override;
    uint8_t* loadImageRGB(const char* path, int* width, int* height) override;
    PaintStruct* newMemoryPaintStruct(int width, int height) override;
    void deleteMemoryPaintStruct(PaintStruct* context) override;
    int getUpdateRect(GenWnd* obj, Rect* out) override;
    int forEachUpdateRect(GenWnd* obj, UpdateRectVisitor* visitor) override;
    Menu* newMenu() override;
    void deleteMenu(Menu* menu) override;
    void PopupMenu(GenWnd* obj, Menu* menu, int x, int y) override;
    int setScrollBar(GenWnd* obj, int bar, int pos, int thumb, int range, int redraw) override;
    int getScrollBar(GenWnd* obj, int bar, int* pos, int* thumb, int* range) override;
    int showModal(GenWnd* obj) override;
    int endModal(GenWnd* obj, int code) override;
    Timer* newTimer(GenWnd* obj, int id) override;
    void deleteTimer(Timer* timer) override;
    bool startTimer(Timer* timer, int ms, bool oneShot) override;
    void stopTimer(Timer* timer) override;
    int64_t Exec(GenWnd* obj, unsigned op, int64_t a, int64_t b) override;
    void shutdown() override;
    bool startLoop(InstanceHandle instance) override;
    bool setExiting(bool exiting) override;
    bool isExiting() override;
    int setSysColorOverride(int type, int color) override;
    void processEvents_All(int ms) override;
    void processPendingEvents() override;
    void processPendingEventsAgain() override;
    void setFileDialogDelegate(FileDialogDelegate* delegate) override;
    void setIconFromPixels(GenWnd* obj, const uint8_t* rgba, int width, int height) override;
    bool isGuiThread() override;
    NativeHandle getNativeHandle2(GenWnd* obj) override;

    SysColorOverrides colorOverrides; // slot 78: the mask and the 11 colours
    FileDialogDelegate* fileDialogDelegate = nullptr;
    std::recursive_mutex lock;
    uint8_t wxExited = 0;
    std::atomic<int32_t> exiting{0};
    CGGenModalDialogHook modalHook;
    void* hookLoop = nullptr; // mode 0's loop (a HostPumpEventLoop), null otherwise
    MainFrame* eventTarget = nullptr;
    GenWnd* mainWindow = nullptr;
    std::atomic<std::thread::id> guiThreadId{};

    // Set after each synchronous call the GUI thread ran.
    KovaOS::Event* callDone = nullptr;
};

// Mode 1: starts wx on its own thread "KovaGUIThread" and waits until it runs; the running
// handler when it already does; null when wx cannot start (no display).
GUIHandler* startGuiThread(InstanceHandle instance);
// The start: mode 1 as startGuiThread. Mode 0 initialises wx on the calling thread, which must be
// the host's UI thread (KovaHost::UiPump); null without a pump there or when wx cannot start.
// The caller then calls startLoop, which hooks the toolkit into the pump.
GUIHandler* startGui(InstanceHandle instance, int mode, GUIKeyboardCallback* keyboard);

// The keyboard callback given to the mode-0 start; null in mode 1.
GUIKeyboardCallback* keyboardCallback();

// The content-scale source, replaceable for tests: answers the vertical DPI of a window.
using DpiSource = int (*)(wxWindow* window);
void setDpiSource(DpiSource source); // null: wxWindow::GetDPI
// Forgets the cached content scale.
void resetContentScaleCache();

} // namespace TRNGUI
