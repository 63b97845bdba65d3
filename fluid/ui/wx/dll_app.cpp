/*
 * Starts wxWidgets in one of two modes, carries closures to its thread and turns requests on
 * GenWnd objects into calls on the wx window held in obj->window. In mode 1 startGuiThread runs
 * wxEntry on a thread of its own and waits until the main frame handles the started request; in
 * mode 0 startGui initialises wx on the host's UI thread, and startLoop then ties it to the host's
 * UI pump. OnInit creates the MainFrame, whose event queue is the way in for other threads:
 * execCallback posts a closure and waits for its completion record, while execCallbackAsync posts
 * and returns. Create and the window calls after it act on wx directly and do not change threads.
 * shutdown ends either mode, and the DLLApp object is gone once wx has cleaned up.
 */
#include "fluid/ui/wx/dll_app.h"

#include "core/thread_manager.h"
#include "fluid/ui/wx/host_window_bridge.h"
#include "fluid/ui/wx/paint_wx.h"
#include "fluid/ui/wx/wrappers.h"
#include "platform/host/ui_pump.h"
#include "platform/os/event.h"
#include "platform/os/win32/input.h"

#include <wx/colordlg.h>
#include <wx/cursor.h>
#include <wx/dcclient.h>
#include <wx/dirdlg.h>
#include <wx/evtloop.h>
#include <wx/filedlg.h>
#include <wx/fontdlg.h>
#include <wx/image.h>
#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/settings.h>
#include <wx/statusbr.h>
#include <wx/tooltip.h>
#include <wx/utils.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>

namespace TRNGUI {

// The numbers of the handler tables, checked against the wx headers.
static_assert(wxDEFAULT_DIALOG_STYLE == 0x20001800);
static_assert(wxDEFAULT_FRAME_STYLE == 0x20401E40);
static_assert(wxSTB_DEFAULT_STYLE == 0x10130);
static_assert(wxALIGN_RIGHT == 0x200 && wxBORDER_NONE == 0x200000 && wxTAB_TRAVERSAL == 0x80000);
static_assert(wxLC_REPORT == 0x20 && wxLC_NO_HEADER == 0x800 &&
              (wxLC_HRULES | wxLC_VRULES) == 0x3 && wxLC_SORT_ASCENDING == 0x4000 &&
              wxLC_SORT_DESCENDING == 0x8000);
static_assert(wxTE_READONLY == 0x10 && wxTE_PROCESS_ENTER == 0x400 && wxTE_MULTILINE == 0x20);
static_assert(wxCB_DROPDOWN == 0x20 && wxCB_READONLY == 0x10);
// wxVSCROLL is the top bit of 32, so it is compared as an unsigned value, where sign extension
// plays no part.
static_assert((wxSYSTEM_MENU | wxCLOSE_BOX) == 0x1800 && wxBORDER_SIMPLE == 0x2000000 &&
              wxHSCROLL == 0x40000000 && uint32_t(wxVSCROLL) == 0x80000000u &&
              wxCAPTION == 0x20000000 && wxMAXIMIZE_BOX == 0x200 && wxMINIMIZE_BOX == 0x400 &&
              wxRESIZE_BORDER == 0x40 && wxCLIP_CHILDREN == 0x400000 &&
              wxFRAME_FLOAT_ON_PARENT == 0x8 && wxFULL_REPAINT_ON_RESIZE == 0x10000 &&
              wxSTAY_ON_TOP == 0x8000 && wxBORDER_SUNKEN == 0x8000000 &&
              wxFRAME_TOOL_WINDOW == 0x4);
// wxYES_NO is the two bits 0x2 and 0x8 together, hence 0xA.
static_assert(wxICON_QUESTION == 0x400 && wxYES_NO == 0xA && wxCANCEL == 0x10);
// Pinning both ends of the keypad digits, 333 - 324 = 9, fixes the ten codes as one unbroken run.
static_assert(WXK_PAGEUP == 366 && WXK_PAGEDOWN == 367 && WXK_NUMPAD0 == 324 && WXK_NUMPAD9 == 333);
static_assert(wxFONTFAMILY_DEFAULT == 70 && wxFONTFAMILY_DECORATIVE == 71 &&
              wxFONTFAMILY_ROMAN == 72 && wxFONTFAMILY_SCRIPT == 73 && wxFONTFAMILY_SWISS == 74 &&
              wxFONTFAMILY_MODERN == 75 && wxFONTFAMILY_TELETYPE == 76);
static_assert(wxFONTSTYLE_NORMAL == 90 && wxFONTSTYLE_ITALIC == 93 && wxFONTSTYLE_SLANT == 94);
static_assert(wxFONTWEIGHT_LIGHT == 300 && wxFONTWEIGHT_NORMAL == 400 && wxFONTWEIGHT_BOLD == 700);
static_assert(wxFD_OPEN == 0x1 && wxFD_SAVE == 0x2 && wxFD_OVERWRITE_PROMPT == 0x4 &&
              wxFD_FILE_MUST_EXIST == 0x10 && wxFD_MULTIPLE == 0x20 * 0x10);
static_assert(wxID_OK == 5100 && wxID_CANCEL == 5101 && wxID_EXIT == 5006 && wxID_NONE == -3);

namespace {

// Set by the application's constructor and cleared by its destructor, so it is null whenever wx
// has no DLLApp alive.
DLLApp* g_app = nullptr;
GUIKeyboardCallback* g_keyboard = nullptr;
// 1 means wx has a thread of its own, 0 that it shares the host's. startLoop and shutdown branch
// on it, and a failed mode 0 start puts it back to 1.
int g_mode = 1;
// Set when the main frame handles the started request; reset by the application's constructor.
KovaOS::Event g_guiStarted(KovaOS::Event::Reset::Manual);

// Whether wx's application object may still be woken from another thread: cleared on the GUI
// thread before wx's clean-up deletes it, so a thread waiting for the GUI thread to end never
// calls into an application being destroyed.
std::mutex g_wakeLock;
bool g_appAwake = false;

void setAppAwake(bool awake) {
    std::lock_guard<std::mutex> hold(g_wakeLock);
    g_appAwake = awake;
}

void wakeAppIfAwake() {
    // The lock stays held during the wake-up itself, so setAppAwake(false) cannot return while
    // another thread is still inside a call on the application.
    std::lock_guard<std::mutex> hold(g_wakeLock);
    if (g_appAwake) {
        wxWakeUpIdle();
    }
}

// A synchronous call's completion record, shared by the caller and every copy of its event.
struct CompletionRecord {
    // Both sides leave 0 by compare-exchange: the GUI thread to 1 when it takes the closure, an
    // exiting caller to 3. Only one of them can win, so an abandoned closure is not run.
    std::atomic<int> state{0}; // 0 pending, 1 running, 2 done, 3 abandoned
    // Starts at 1 for the caller. With the local event and its queued clone the count reaches 3,
    // and whoever drops last frees the record.
    std::atomic<int> refCount{1};

    void addRef() { refCount.fetch_add(1); }
    void drop() {
        // fetch_sub answers the value before the subtraction, so 1 means this was the last
        // reference.
        if (refCount.fetch_sub(1) == 1) {
            delete this;
        }
    }
};

// AddPendingEvent queues a clone, so the copy constructor takes its own reference to the record.
// The closure stays the caller's: it is not deleted here or by the handler, and must live until
// the state is 2 or 3.
class ExecEvent final : public wxCommandEvent {
public:
    ExecEvent(ExecuteCallback* cb, CompletionRecord* rec)
        : wxCommandEvent(wxEVT_MENU, kRequestRunAndWait), record(rec) {
        SetClientData(cb);
        record->addRef();
    }
    ExecEvent(const ExecEvent& other) : wxCommandEvent(other), record(other.record) {
        record->addRef();
    }
    ~ExecEvent() override { record->drop(); }
    wxEvent* Clone() const override { return new ExecEvent(*this); }

    CompletionRecord* record;
};

// Clones share one plain pointer to the closure and the event has no destructor for it;
// MainFrame::onMenu deletes the closure after running it.
class ExecAsyncEvent final : public wxCommandEvent {
public:
    explicit ExecAsyncEvent(ExecuteCallback* cb) : wxCommandEvent(wxEVT_MENU, kRequestRunAsync) {
        SetClientData(cb);
    }
    wxEvent* Clone() const override { return new ExecAsyncEvent(*this); }
};

// Mode 1's GUI thread.
class WindowThread final : public KUtils::ThreadProcedure {
public:
    void run(void*) override {
        try {
            // A null handler turns wx's assertion reports off, so none opens a dialog on this
            // thread.
            wxSetAssertHandler(nullptr);
            wxLog::SetLogLevel(wxLOG_Info);
            int argc = 0;
            char* argv[] = {nullptr};
            // Creates the application, runs OnInit and the main loop, and returns after wx's
            // clean-up has deleted the application object.
            wxEntry(argc, argv);
        } catch (...) {
            std::fputs("Exception in GUI thread.\n", stdout);
            std::fflush(stdout);
        }
        // wx may not have started (no display): the waiting start must not hang.
        g_guiStarted.set();
        // Set last, after wx has been left: shutdown polls this flag and deletes the thread object
        // once it reads 1.
        std::lock_guard<std::mutex> hold(lock);
        finished = 1;
    }
    const char* threadName() override { return "KovaGUIThread"; }

    int isFinished() {
        std::lock_guard<std::mutex> hold(lock);
        return finished;
    }

    int finished = 0;
    std::mutex lock;
};

// Non-null from the start of mode 1 until shutdown, which is how the start functions know not to
// make a second thread.
WindowThread* g_guiThread = nullptr;
KUtils::ThreadManager* g_threadManager = nullptr;

// Mode 0's loop: wx sees an active loop while the host's thread runs the host's own; the host's
// UI pump calls its idle handler whenever the host waits, which dispatches what GTK has pending,
// then the application's queued events (the posted closures among them) and its idle work.
// It stands where a Windows build hooks the thread's message loop (WH_GETMESSAGE): GTK has no
// such hook, and the host's UI pump (platform/host/ui_pump.h) is how a module shares the host's
// thread instead.
class HostPumpEventLoop final : public wxGUIEventLoop, public KovaHost::UiPump::IdleHandler {
public:
    HostPumpEventLoop() = default;
    ~HostPumpEventLoop() override {
        // A loop that was not installed has neither a pump entry to remove nor a previous loop to
        // restore.
        if (m_installed) {
            KovaHost::UiPump::removeIdleHandler(this);
            wxEventLoopBase::SetActive(m_previous);
        }
    }
    // The first loop only: becomes the active wx loop and the pump's idle handler.
    void install() {
        m_previous = wxEventLoopBase::GetActive();
        wxEventLoopBase::SetActive(this);
        KovaHost::UiPump::addIdleHandler(this);
        m_installed = true;
    }
    void onIdle() override {
        // The limit of 1000 events hands the thread back to the host even when GTK events keep
        // arriving; what remains waits for the next idle call.
        for (int i = 0; i < 1000 && Pending(); ++i) {
            Dispatch();
        }
        // Checked after the dispatching, and needed because the pump calls in from outside wx's
        // own loop.
        if (wxTheApp) {
            wxTheApp->ProcessPendingEvents();
            wxTheApp->ProcessIdle();
        }
    }

private:
    wxEventLoopBase* m_previous = nullptr;
    bool m_installed = false;
};

bool g_hookInstalled = false;

// A null object and an object without a window both give null. Several methods below use the
// result without testing it, so their callers must pass an object whose window exists.
wxWindow* wxOf(GenWnd* obj) {
    return obj ? static_cast<wxWindow*>(obj->window) : nullptr;
}

// One -1 is enough to give up both coordinates: (-1, 60) becomes the default position, not a
// default x with y at 60.
wxPoint positionOf(int x, int y) {
    return x == -1 || y == -1 ? wxDefaultPosition : wxPoint(x, y);
}

// As with positions, -1 in either dimension leaves both to wx.
wxSize sizeOf(int w, int h) {
    return w == -1 || h == -1 ? wxDefaultSize : wxSize(w, h);
}

// Copies s as UTF-8 into buf of size bytes, cut at a character boundary; answers the bytes
// written (without the NUL).
int copyOut(const wxString& s, char* buf, int size) {
    if (!buf || size <= 0) {
        return 0;
    }
    const wxScopedCharBuffer utf8 = s.ToUTF8();
    // One byte is kept back for the NUL.
    size_t n = std::min(utf8.length(), size_t(size - 1));
    // Steps back while the first byte left out is a continuation byte (10xxxxxx). For the two
    // bytes C3 A9 and a size of 2, n starts at 1, byte 1 is A9, so n becomes 0 and the result is
    // an empty string instead of half a character.
    while (n > 0 && n < utf8.length() && (uint8_t(utf8.data()[n]) & 0xC0) == 0x80) {
        --n; // not inside a multi-byte character
    }
    std::memcpy(buf, utf8.data(), n);
    buf[n] = '\0';
    return int(n);
}

wxString fromUtf8(const char* s) {
    return s ? wxString::FromUTF8(s) : wxString();
}

bool bothStartsAllowed() {
    // wxTheApp is one per process, so a second start has to be refused while it exists.
    return wxTheApp == nullptr;
}

} // namespace

// --- CGGenModalDialogHook

CGGenModalDialogHook::CGGenModalDialogHook() {
    m_dialogs.reserve(10);
}

int CGGenModalDialogHook::openCount() const {
    // shutdown asks from outside the GUI thread while dialogs open and close on it, hence the
    // lock.
    std::lock_guard<std::mutex> hold(m_lock);
    return int(m_dialogs.size());
}

wxDialog* CGGenModalDialogHook::newest() const {
    std::lock_guard<std::mutex> hold(m_lock);
    // Dialogs are appended as they open, so the last one is the innermost, whose modal loop has to
    // end first.
    return m_dialogs.empty() ? nullptr : m_dialogs.back();
}

std::vector<std::string> CGGenModalDialogHook::history() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_history;
}

// wx calls this before a dialog goes modal. wxID_NONE lets it open as usual; another value would
// be taken as the dialog's answer without showing it.
int CGGenModalDialogHook::Enter(wxDialog* dialog) {
    std::lock_guard<std::mutex> hold(m_lock);
    // A dialog already in the list is not added twice, so openCount counts distinct dialogs, while
    // the history still gets a line for each entry.
    if (std::find(m_dialogs.begin(), m_dialogs.end(), dialog) == m_dialogs.end()) {
        m_dialogs.push_back(dialog);
    }
    m_history.push_back("enter " + std::string(dialog->GetTitle().ToUTF8()));
    return wxID_NONE;
}

// Once a quit is pending, this unwinds the open dialogs one by one. With A open and B on top of
// it, ending B comes here and ends A; ending A comes here again, finds the list empty and posts
// the quit request.
void CGGenModalDialogHook::Exit(wxDialog* dialog) {
    wxDialog* next = nullptr;
    bool postQuit = false;
    {
        // The choice is made under the lock and acted on after it is released, because ending the
        // next dialog can come back into this hook and the mutex is not recursive.
        std::lock_guard<std::mutex> hold(m_lock);
        m_dialogs.erase(std::remove(m_dialogs.begin(), m_dialogs.end(), dialog), m_dialogs.end());
        m_history.push_back("exit " + std::string(dialog->GetTitle().ToUTF8()));
        if (m_quitPending) {
            next = m_dialogs.empty() ? nullptr : m_dialogs.back();
            postQuit = m_dialogs.empty() && m_quitTarget;
        }
    }
    if (!m_quitPending) {
        return;
    }
    dialog->Destroy();
    if (next) {
        next->EndModal(wxID_CANCEL);
    } else if (postQuit) {
        // Posted and not run directly, so the quit is handled from the event queue after this
        // dialog's modal call has unwound.
        wxCommandEvent quit(wxEVT_MENU, kRequestQuit);
        m_quitTarget->AddPendingEvent(quit);
    }
}

// --- MainFrame

MainFrame::MainFrame(DLLApp* owner, const wxString& title, const wxPoint& pos, const wxSize& size)
    : wxFrame(nullptr, wxID_ANY, title, pos, size, wxDEFAULT_FRAME_STYLE, "frame"), m_owner(owner) {
    SetMenuBar(new wxMenuBar);
    wxStatusBar* status = CreateStatusBar(1, wxSTB_DEFAULT_STYLE, 0, "status_line");
    status->SetStatusText("Welcome to wxWidgets!");
    Bind(wxEVT_MENU, &MainFrame::onMenu, this);
    Bind(wxEVT_CLOSE_WINDOW, &MainFrame::onClose, this);
    Bind(wxEVT_IDLE, [](wxIdleEvent&) {});
    // Skip lets wx go on with its own handling of the activation after it has been noted.
    Bind(wxEVT_ACTIVATE_APP, [this](wxActivateEvent& e) {
        noteApplicationActivation(e.GetActive());
        e.Skip();
    });
}

MainFrame::~MainFrame() {
    std::lock_guard<std::mutex> hold(m_registryLock);
    m_registry.clear();
}

// Passes on changes only. If two windows become active in turn and then both lose activation, the
// application hears one true and one false.
void MainFrame::report(bool active) {
    if (active == m_appActive) {
        return;
    }
    m_appActive = active;
    m_reports.push_back(active);
    wxTheApp->SetActive(active, wxWindow::FindFocus());
}

// Keeps the set of active windows; a repeated activation, or a deactivation of a window not in the
// set, leaves it as it was. The application counts as active while the set is not empty.
void MainFrame::noteActivation(wxWindow* window, bool active) {
    auto it = std::find(m_activeWindows.begin(), m_activeWindows.end(), window);
    if (active && it == m_activeWindows.end()) {
        m_activeWindows.push_back(window);
    } else if (!active && it != m_activeWindows.end()) {
        m_activeWindows.erase(it);
    }
    report(!m_activeWindows.empty());
}

// For a window that goes away while still listed: its pointer must leave the set, or the
// application would stay active on behalf of a window that no longer exists.
void MainFrame::forgetWindow(wxWindow* window) {
    auto it = std::find(m_activeWindows.begin(), m_activeWindows.end(), window);
    if (it != m_activeWindows.end()) {
        m_activeWindows.erase(it);
        report(!m_activeWindows.empty());
    }
}

void MainFrame::noteApplicationActivation(bool active) {
    report(active);
}

std::vector<bool> MainFrame::activationReports() const {
    return m_reports;
}

// The requests from other threads arrive as menu events and are told apart by id, next to the
// frame's own wxID_EXIT.
void MainFrame::onMenu(wxCommandEvent& event) {
    if (event.GetEventType() != wxEVT_MENU) {
        return;
    }
    switch (event.GetId()) {
    case kRequestRunAndWait: {
        auto* e = dynamic_cast<ExecEvent*>(&event);
        // The completion record exists only in ExecEvent, so a plain menu event with the same id
        // is ignored.
        if (!e) {
            return;
        }
        int expected = 0;
        // Claims the closure by moving 0 to 1. If the caller gave up first the state is 3, and the
        // closure, which may have lived on the caller's stack, is not touched.
        if (e->record->state.compare_exchange_strong(expected, 1)) {
            static_cast<ExecuteCallback*>(e->GetClientData())->execute(m_owner);
            // The state goes to 2 before the event is set, because the woken caller believes the
            // state and not the signal.
            e->record->state.exchange(2);
            m_owner->callDone->set();
        }
        return;
    }
    case kRequestRunAsync:
        if (auto* cb = static_cast<ExecuteCallback*>(event.GetClientData())) {
            // The pointer is cleared before the closure runs, so the event no longer refers to an
            // object that is about to be deleted.
            event.SetClientData(nullptr);
            cb->execute(m_owner);
            delete cb;
        }
        return;
    case kRequestStarted:
        g_guiStarted.set();
        return;
    case kRequestDestroyWindow:
        if (auto* w = static_cast<wxWindow*>(event.GetClientData())) {
            w->Destroy();
        }
        return;
    case kRequestQuit:
        // 0x8 is wxFRAME_FLOAT_ON_PARENT, as the checks at the top confirm; the other style bits
        // are kept.
        SetWindowStyleFlag(GetWindowStyleFlag() & ~0x8L);
        // wx puts off deleting a top-level window, so this handler can still finish and end the
        // main loop.
        Destroy();
        wxTheApp->ExitMainLoop();
        return;
    case kRequestCancelDialogsThenQuit:
        // Has to come before EndModal: the hook's Exit reads this mark to decide whether to go on
        // to the next dialog and finally post the quit.
        m_owner->modalHook.setQuitPending();
        if (wxDialog* d = m_owner->modalHook.newest()) {
            d->EndModal(wxID_CANCEL);
        }
        return;
    case wxID_EXIT:
        // Goes through onClose, which passes the request to the main window and vetoes the closing
        // of this frame.
        Close(false);
        return;
    default:
        event.Skip();
        return;
    }
}

void MainFrame::onClose(wxCloseEvent& event) {
    // m_closing lets the sequence through once, so a close that arrives while it runs, or later,
    // is just vetoed.
    if (m_owner->mainWindow && !m_closing) {
        m_closing = true;
        m_owner->mainWindow->Close();
        // From here on, closures sent from other threads are no longer posted: execCallback
        // returns at once and execCallbackAsync deletes them.
        m_owner->setExiting(true);
        m_owner->mainWindow->OnCommand(6, 0);
    }
    event.Veto(); // the frame itself stays until the quit request
}

// Takes write access to the callback registry. The mutex guards the counters only for a moment;
// exclusive access itself is expressed by m_nesting and m_registryOwner and lasts until
// unlockAsWriter.
void MainFrame::lockAsWriter() {
    const std::thread::id me = std::this_thread::get_id();
    for (;;) {
        std::unique_lock<std::mutex> hold(m_registryLock);
        // The owning thread may enter again. Another thread gets in only when no callbacks are
        // being run and no writer is inside; otherwise it lets go of the mutex, yields and tries
        // again.
        if (m_registryOwner == me || (m_dispatchers == 0 && m_nesting == 0)) {
            ++m_nesting;
            m_registryOwner = me;
            return;
        }
        hold.unlock();
        std::this_thread::yield();
    }
}

void MainFrame::unlockAsWriter() {
    std::lock_guard<std::mutex> hold(m_registryLock);
    // The owner is cleared only at the outermost unlock, so calls must pair with lockAsWriter.
    if (--m_nesting == 0) {
        m_registryOwner = std::thread::id();
    }
}

void MainFrame::addThreadCallback(ThreadCallback* callback) {
    lockAsWriter();
    {
        std::lock_guard<std::mutex> hold(m_registryLock);
        // The registering thread's id is stored because runThreadCallbacks runs just the entries
        // of the thread that is waiting.
        m_registry.push_back({std::this_thread::get_id(), callback});
    }
    unlockAsWriter();
}

void MainFrame::removeThreadCallback(ThreadCallback* callback) {
    lockAsWriter();
    {
        std::lock_guard<std::mutex> hold(m_registryLock);
        // Searches from the end and removes one entry, so a callback registered twice needs two
        // removals.
        for (size_t i = m_registry.size(); i-- > 0;) {
            if (m_registry[i].callback == callback) {
                // The last entry fills the gap, which makes removal cheap but does not keep the
                // order of registration.
                m_registry[i] = m_registry.back();
                m_registry.pop_back();
                break;
            }
        }
    }
    unlockAsWriter();
}

// Runs the calling thread's callbacks while it waits in execCallback. They are copied first so the
// mutex is free while they run, and m_dispatchers keeps writers out meanwhile. A callback must
// therefore not add or remove registrations on its own thread, since it would wait for this very
// call to end.
void MainFrame::runThreadCallbacks() {
    std::vector<ThreadCallback*> mine;
    {
        std::lock_guard<std::mutex> hold(m_registryLock);
        ++m_dispatchers;
        const std::thread::id me = std::this_thread::get_id();
        // Counting down puts the latest entries first in the copy.
        for (size_t i = m_registry.size(); i-- > 0;) {
            if (m_registry[i].thread == me) {
                mine.push_back(m_registry[i].callback);
            }
        }
    }
    for (ThreadCallback* cb : mine) {
        cb->whileWaiting(this);
    }
    std::lock_guard<std::mutex> hold(m_registryLock);
    --m_dispatchers;
}

// --- DLLApp

DLLApp::DLLApp() {
    SetAppName("kova");
    g_guiStarted.reset();
    // Auto-reset: a successful wait uses up the signal, so it cannot satisfy a second wait.
    callDone = new KovaOS::Event(KovaOS::Event::Reset::Auto, false);
    g_app = this;
    setAppAwake(true);
}

DLLApp::~DLLApp() {
    // Done here as well as in OnExit, since wx does not call OnExit when the start fails.
    setAppAwake(false);
    modalHook.detach();
    delete callDone;
    callDone = nullptr;
    // Cleared only if it still points here, so a newer application's pointer would survive.
    if (g_app == this) {
        g_app = nullptr;
    }
}

DLLApp* DLLApp::instance() {
    return g_app;
}

namespace {

// The window layer's cursor confinement, as the GUI thread last heard of it.
struct PointerClip {
    std::mutex lock;
    bool on = false;
    KovaOS::RECT rect{};
};

PointerClip& pointerClip() {
    // Built on first use, so it does not depend on the order in which globals are constructed.
    static PointerClip c;
    return c;
}

void clipChanged(const KovaOS::RECT* r) {
    PointerClip& c = pointerClip();
    std::lock_guard<std::mutex> hold(c.lock);
    // A null rectangle lifts the confinement. The old rectangle stays stored but is not read while
    // on is false.
    c.on = r != nullptr;
    if (r) {
        c.rect = *r;
    }
}

} // namespace

// Sees events before their normal handling and answers -1 on every path, so wx handles them as
// usual; the filter's one effect is to move the pointer.
int DLLApp::FilterEvent(wxEvent& event) {
    if (event.GetEventType() != wxEVT_MOTION) {
        return -1;
    }
    KovaOS::RECT r{};
    {
        PointerClip& c = pointerClip();
        std::lock_guard<std::mutex> hold(c.lock);
        if (!c.on) {
            return -1;
        }
        r = c.rect;
    }
    // X has no confinement to a rectangle of a window: a pointer that left is put back.
    const wxPoint p = wxGetMousePosition();
    // Right and bottom are exclusive: with left 100 and right 558, a pointer at 758 goes back to
    // 557. The inner max keeps the upper bound from falling below the lower one for an empty
    // rectangle, which std::clamp requires.
    const wxPoint inside(std::clamp(p.x, int(r.left), int(std::max(r.left, r.right - 1))),
                         std::clamp(p.y, int(r.top), int(std::max(r.top, r.bottom - 1))));
    auto* w = dynamic_cast<wxWindow*>(event.GetEventObject());
    if (inside != p && w) {
        // WarpPointer takes coordinates relative to the window's client area, so the screen point
        // is converted first.
        const wxPoint q = w->ScreenToClient(inside);
        w->WarpPointer(q.x, q.y);
    }
    return -1;
}

bool DLLApp::OnInit() {
    std::lock_guard<std::recursive_mutex> hold(lock);
    // OnInit runs on the thread that starts wx, and isGuiThread compares against this id from now
    // on.
    guiThreadId = std::this_thread::get_id();
    KovaOS::setClipCursorSink(&clipChanged);
    // loadImageRGB accepts whatever type the file has, which depends on the image handlers being
    // registered.
    wxInitAllImageHandlers();
    eventTarget = new MainFrame(this, "Kova", wxPoint(50, 50), wxSize(450, 340));
    SetTopWindow(eventTarget);
    // The hook posts the final quit request to this frame, so it gets its target before it is
    // attached.
    modalHook.setQuitTarget(eventTarget);
    modalHook.attach();
    // Queued, not handled here: it is reached when events are first processed, so startGuiThread
    // stops waiting once the loop really runs.
    wxCommandEvent started(wxEVT_MENU, kRequestStarted);
    eventTarget->GetEventHandler()->AddPendingEvent(started);
    takeUiFontSizeFromSystem();
    return true;
}

int DLLApp::OnExit() {
    // Comes before wx's clean-up deletes the application, so that a thread waiting in shutdown
    // stops waking it.
    setAppAwake(false);
    std::lock_guard<std::recursive_mutex> hold(lock);
    wxExited = 1;
    return 0;
}

bool DLLApp::isGuiThread() {
    return std::this_thread::get_id() == guiThreadId.load();
}

// Runs the closure on the GUI thread and returns when it has finished; the closure remains the
// caller's. It also returns, without running it, when the application is exiting or has no frame,
// so results written by the closure need a starting value.
int DLLApp::execCallback(ExecuteCallback* cb, int) {
    if (!cb) {
        return 0;
    }
    // Posting to its own queue and waiting would block the GUI thread for good, so there the
    // closure runs directly.
    if (isGuiThread()) {
        cb->execute(this);
        return 0;
    }
    if (exiting.load()) {
        return 0;
    }
    // Held for the whole wait: synchronous calls share the single callDone event, so they go one
    // at a time. The mutex is recursive, so a callback run by runThreadCallbacks below may make a
    // call of its own.
    std::lock_guard<std::recursive_mutex> hold(lock);
    // Nothing could ever run the closure without a target: return at once.
    MainFrame* target = eventTarget;
    if (!target) {
        return 0;
    }
    auto* record = new CompletionRecord;
    {
        // The inner block drops this event's reference as soon as its clone is queued, leaving one
        // for the queue and one for this call.
        ExecEvent event(cb, record);
        // Reset before posting, so a signal left from an earlier call is discarded and the new one
        // cannot be lost.
        callDone->reset();
        target->GetEventHandler()->AddPendingEvent(event);
    }
    wxWakeUpIdle();
    std::this_thread::yield();
    // The state alone decides when the wait is over; the event merely shortens it. A signal that
    // belongs to another call finds the state unchanged, and the loop goes round again.
    while (record->state.load() != 2) {
        wxWakeUpIdle();
        // Waits at most a millisecond at a time, so the thread's own callbacks and the exit check
        // below get their turn.
        if (callDone->wait(1) == KovaOS::WaitResult::Signalled && record->state.load() == 2) {
            break;
        }
        target->runThreadCallbacks();
        int expected = 0;
        // On exit the call is given up only if the closure has not started. If it is already
        // running the exchange fails and the wait goes on, because the closure may use variables
        // on this stack.
        if (exiting.load() && record->state.compare_exchange_strong(expected, 3)) {
            break;
        }
    }
    record->drop();
    return 0;
}

// Takes ownership of the closure: it is deleted after running, or at once when it cannot be posted
// because the application is exiting or has no frame.
int DLLApp::execCallbackAsync(ExecuteCallback* cb) {
    if (!cb) {
        return 0;
    }
    if (isGuiThread()) {
        cb->execute(this);
        delete cb;
        return 0;
    }
    if (exiting.load()) {
        delete cb;
        return 0;
    }
    MainFrame* target = nullptr;
    {
        // Held just long enough to read the target, so unlike execCallback nothing is held while
        // the closure waits in the queue.
        std::lock_guard<std::recursive_mutex> hold(lock);
        target = eventTarget;
    }
    if (!target) {
        delete cb;
        return 0;
    }
    ExecAsyncEvent event(cb);
    target->GetEventHandler()->AddPendingEvent(event);
    return 0;
}

int DLLApp::addThreadCallback(ThreadCallback* callback) {
    if (MainFrame* target = eventTarget) {
        target->addThreadCallback(callback);
    }
    return 0;
}

int DLLApp::removeThreadCallback(ThreadCallback* callback) {
    if (MainFrame* target = eventTarget) {
        target->removeThreadCallback(callback);
    }
    return 0;
}

// Chooses a wrapper from the object's class name and style, builds the wx window and links it with
// the GenWnd in both directions. Answers 0, or -1 if the wrapper could not be allocated.
int DLLApp::Create(GenWnd* obj, GenWnd* parent, const char* text, unsigned long style,
                   unsigned long exStyle, int id, int x, int y, int width, int height, int minWidth,
                   int minHeight) {
    obj->handler = this;
    obj->captureDepth = 0;
    const wxPoint pos = positionOf(x, y);
    const wxSize size = sizeOf(width, height);
    // A minimum size needs both values; it is applied further down to frames and panels only.
    const bool minimum = minWidth != -1 && minHeight != -1;
    wxWindow* parentWindow = wxOf(parent);
    const WindowClass cls = wrapperForClass(obj->className, style);
    const long wx = long(translateStyle(cls.kind, style, exStyle));
    const int buffered = (style & kBufferedPaintStyle) ? 1 : 0;
    const wxString label = fromUtf8(text);
    wxWindow* w = nullptr;
    switch (cls.kind) {
    case kKindDialog:
        w = new (std::nothrow) DialogWindow(parentWindow, label, pos, size, obj);
        break;
    case kKindStatic:
        w = new (std::nothrow) StaticWnd(parentWindow, id, label, pos, size, wx, obj);
        break;
    case kKindButton:
        w = new (std::nothrow) ButtonWnd(parentWindow, id, label, pos, size, wx, obj);
        break;
    case kKindReportView:
        w = new (std::nothrow) ListViewWnd(parentWindow, id, pos, size, wx, obj);
        break;
    case kKindGridView:
        w = new (std::nothrow) GridViewWnd(parentWindow, id, pos, size, wx, obj);
        break;
    case kKindEditBox:
        w = new (std::nothrow) EditBoxWnd(parentWindow, id, pos, size, wx, obj);
        break;
    case kKindCheckBox:
        w = new (std::nothrow) CheckBoxWnd(parentWindow, id, label, pos, size, wx, obj);
        break;
    case kKindComboBox:
        w = new (std::nothrow) ComboBoxWnd(parentWindow, id, pos, size, wx, obj);
        break;
    case kKindFrame:
        w = new (std::nothrow) OverlappedWindow(parentWindow, label, pos, size, wx, buffered, obj);
        // Remembers the object as the main window, the one MainFrame::onClose closes and sends its
        // command to.
        if (w && cls.mainWindow) {
            mainWindow = obj;
        }
        break;
    default:
        w = new (std::nothrow) ChildWindow(parentWindow, text, pos, size, wx, buffered, obj);
        break;
    }
    if (!w) {
        // Undoes the assignment at the top, so an object without a window does not look attached.
        obj->handler = nullptr;
        return -1;
    }
    if (minimum && (cls.kind == kKindFrame || cls.kind == kKindPanel)) {
        w->SetMinSize(wxSize(minWidth, minHeight));
    }
    // Kind, window and parent are filled in before OnCreate, so code in that call can already use
    // the new window.
    obj->kind = cls.kind;
    obj->window = w;
    obj->parent = parent;
    obj->handler = this;
    obj->OnCreate();
    obj->trySetIcon();
    return 0;
}

int DLLApp::DestroyWnd(GenWnd* obj) {
    // Marked before Destroy, so code that runs during the destruction already sees the object as
    // destroyed. The object itself is not deleted.
    obj->kind = kKindDestroyed;
    if (wxWindow* w = wxOf(obj)) {
        w->Destroy();
    }
    return 0;
}

// Like most of the short forwarding methods that follow, this uses the window unchecked; the
// object must have been created first.
int DLLApp::Show(GenWnd* obj) {
    wxOf(obj)->Show(true);
    return 0;
}

int DLLApp::hide(GenWnd* obj) {
    wxOf(obj)->Show(false);
    return 0;
}

int DLLApp::Enable(GenWnd* obj, bool enable) {
    wxOf(obj)->Enable(enable);
    return 0;
}

// With force true wx does not let the window's handler veto the closing.
int DLLApp::Close(GenWnd* obj, bool force) {
    wxOf(obj)->Close(force);
    return 0;
}

int DLLApp::scrollWindow(GenWnd* obj, int dx, int dy) {
    wxOf(obj)->ScrollWindow(dx, dy, nullptr);
    return 0;
}

int DLLApp::IsEnabled(GenWnd* obj) {
    return wxOf(obj)->IsEnabled() ? 1 : 0;
}

int DLLApp::isShown(GenWnd* obj) {
    return wxOf(obj)->IsShown() ? 1 : 0;
}

int DLLApp::IsChecked(GenWnd* obj) {
    // An object that is not a check box answers 0 and is left alone by SetChecked.
    auto* c = dynamic_cast<wxCheckBox*>(wxOf(obj));
    return c && c->GetValue() ? 1 : 0;
}

int DLLApp::SetChecked(GenWnd* obj, int value) {
    if (auto* c = dynamic_cast<wxCheckBox*>(wxOf(obj))) {
        c->SetValue(value != 0);
    }
    return 0;
}

int DLLApp::trySetIcon(GenWnd* obj, const char* const* xpm) {
    // An icon belongs to a top-level window, so for a child the enclosing frame or dialog gets it.
    auto* tlw = dynamic_cast<wxTopLevelWindow*>(wxGetTopLevelParent(wxOf(obj)));
    if (!tlw || !xpm) {
        return 0;
    }
    const wxBitmap bmp(xpm);
    if (bmp.IsOk()) {
        wxIcon icon;
        icon.CopyFromBitmap(bmp);
        tlw->SetIcon(icon);
    }
    obj->iconState = 0;
    return 0;
}

int DLLApp::deleteNativeWrapper(NativeWrapper* wrapper) {
    delete wrapper;
    return 0;
}

NativeHandle DLLApp::getNativeHandle(GenWnd* obj) {
    wxWindow* w = wxOf(obj);
    return w ? reinterpret_cast<NativeHandle>(w->GetHandle()) : nullptr;
}

NativeWrapper* DLLApp::wrapNativeHandle(NativeHandle handle) {
    wxWindow* w = HostWindowBridge::bind(handle);
    // Null when no window could be bound to the handle or the wrapper could not be allocated.
    return w ? new (std::nothrow) BridgedNativeWrapper(w) : nullptr;
}

int DLLApp::Reparent(GenWnd* obj, GenWnd* newParent) {
    // A new parent without a window leaves the object where it is.
    if (wxWindow* p = wxOf(newParent)) {
        wxOf(obj)->Reparent(p);
    }
    return 0;
}

int DLLApp::attachNative(GenWnd* obj, NativeHandle handle) {
    wxWindow* w = HostWindowBridge::bind(handle);
    // A handle that cannot be bound changes nothing in the object; the return value is 0 either
    // way.
    if (!w) {
        return 0;
    }
    // A window already there only takes the new handle's window.
    if (!obj->window) {
        obj->kind = kKindNative;
    }
    obj->window = w;
    if (!obj->handler) {
        obj->handler = this;
    }
    return 0;
}

int DLLApp::getId(GenWnd* obj) {
    return wxOf(obj)->GetId();
}

int DLLApp::CaptureMouse(GenWnd* obj) {
    // Captures nest. Two captures and two releases take the depth through 1, 2, 1, 0, and wx hears
    // of the first and the last only.
    if (obj->captureDepth == 0) {
        wxOf(obj)->CaptureMouse();
    }
    obj->captureDepth += 1;
    return 0;
}

int DLLApp::ReleaseMouse(GenWnd* obj) {
    if (obj->captureDepth > 0) {
        obj->captureDepth -= 1;
        wxWindow* w = wxOf(obj);
        // The capture may have been lost in the meantime, and wx does not allow releasing one the
        // window does not hold.
        if (obj->captureDepth == 0 && w->HasCapture()) {
            w->ReleaseMouse();
        }
    }
    return 0;
}

int DLLApp::bringToFront(GenWnd* obj) {
    wxWindow* w = wxOf(obj);
    w->Show(true);
    w->SetFocus();
    return 0;
}

int DLLApp::SetCursor(GenWnd* obj, CursorType cursor) {
    // Numbers outside 2 to 7 keep the arrow.
    wxStockCursor id = wxCURSOR_ARROW;
    switch (cursor) {
    case 2:
        id = wxCURSOR_WAIT;
        break;
    case 3:
        id = wxCURSOR_CROSS;
        break;
    case 4:
        id = wxCURSOR_HAND;
        break;
    case 5:
        id = wxCURSOR_SIZING;
        break;
    case 6:
        id = wxCURSOR_SIZENS;
        break;
    case 7:
        id = wxCURSOR_SIZEWE;
        break;
    default:
        break;
    }
    wxOf(obj)->SetCursor(wxCursor(id));
    return 0;
}

int DLLApp::setToolTip(GenWnd* obj, const char* text) {
    // Null takes the tip away, while an empty string is still passed to wx as a text.
    if (text) {
        wxOf(obj)->SetToolTip(wxString::FromUTF8(text));
    } else {
        wxOf(obj)->UnsetToolTip();
    }
    return 0;
}

int DLLApp::ClientToScreen(GenWnd* obj, int* x, int* y) {
    wxOf(obj)->ClientToScreen(x, y);
    return 0;
}

int DLLApp::screenToClient(GenWnd* obj, int* x, int* y) {
    wxOf(obj)->ScreenToClient(x, y);
    return 0;
}

int DLLApp::warpPointer(GenWnd* obj, int x, int y) {
    wxOf(obj)->WarpPointer(x, y);
    return 0;
}

int DLLApp::GetCursorPos(GenWnd*, int* x, int* y) {
    // In screen coordinates, whichever object is passed.
    const wxPoint p = wxGetMousePosition();
    *x = p.x;
    *y = p.y;
    return 0;
}

int DLLApp::setWindowText(GenWnd* obj, const char* text) {
    wxWindow* w = wxOf(obj);
    const wxString s = fromUtf8(text);
    switch (obj->kind) {
    case kKindFrame:
        w->SetLabel(s);
        return 0;
    case kKindPanel: {
        auto* c = static_cast<ChildWindow*>(w);
        // Panels keep their text as a C string of their own. The old copy is freed before the new
        // one is made with wxStrdup, and both null and empty text are stored as a null pointer.
        free(c->textCopy);
        c->textCopy = text && *text ? wxStrdup(text) : nullptr;
        return 0;
    }
    case kKindEditBox:
        static_cast<wxTextCtrl*>(w)->SetValue(s);
        return 0;
    case kKindCheckBox:
    case kKindButton:
    case kKindStatic:
        w->SetLabel(s);
        return 0;
    default:
        // Kinds without a settable text, such as lists and combo boxes, answer -1.
        return -1;
    }
}

// The text is cut to fit the buffer. For an edit box the answer is the number of bytes written, or
// with a null buffer the bytes needed, so a caller can ask first and then pass that length plus
// one; the other supported kinds answer 0.
int DLLApp::getWindowText(GenWnd* obj, char* buf, int size) {
    wxWindow* w = wxOf(obj);
    switch (obj->kind) {
    case kKindFrame:
        copyOut(w->GetLabel(), buf, size);
        return 0;
    case kKindPanel: {
        auto* c = static_cast<ChildWindow*>(w);
        copyOut(c->textCopy ? wxString::FromUTF8(c->textCopy) : wxString(), buf, size);
        return 0;
    }
    case kKindEditBox: {
        const wxString value = static_cast<wxTextCtrl*>(w)->GetValue();
        // With no buffer: the length a buffer needs (without the NUL).
        return buf ? copyOut(value, buf, size) : int(value.ToUTF8().length());
    }
    case kKindStatic:
        copyOut(w->GetLabel(), buf, size);
        return 0;
    default:
        return -1;
    }
}

int DLLApp::Resize(GenWnd* obj, int width, int height) {
    // With flags 0, wx reads -1 as keeping the present value, so the position does not change.
    wxOf(obj)->SetSize(-1, -1, width, height, 0);
    return 0;
}

int DLLApp::SetClientSize(GenWnd* obj, int width, int height) {
    wxOf(obj)->SetClientSize(width, height);
    return 0;
}

int DLLApp::setMinSize(GenWnd* obj, int width, int height) {
    wxOf(obj)->SetMinSize(wxSize(width, height));
    return 0;
}

int DLLApp::setMaxSize(GenWnd* obj, int width, int height) {
    wxOf(obj)->SetMaxSize(wxSize(width, height));
    return 0;
}

int DLLApp::Move(GenWnd* obj, int x, int y) {
    // Here the two -1 values keep the present size.
    wxOf(obj)->SetSize(x, y, -1, -1, 0);
    return 0;
}

int DLLApp::SizeMove(GenWnd* obj, int x, int y, int width, int height) {
    // This flag makes -1 an ordinary coordinate, so a window can really be placed at x = -1
    // instead of keeping its old position.
    wxOf(obj)->SetSize(x, y, width, height, wxSIZE_ALLOW_MINUS_ONE);
    return 0;
}

int DLLApp::GetClientSize(GenWnd* obj, int* width, int* height) {
    wxOf(obj)->GetClientSize(width, height);
    return 0;
}

int DLLApp::GetSize(GenWnd* obj, int* width, int* height) {
    wxOf(obj)->GetSize(width, height);
    return 0;
}

int DLLApp::getWindowRect(GenWnd* obj, int* x, int* y, int* width, int* height) {
    // Relative to the parent for a child window, and to the screen for a top-level one.
    const wxRect r = wxOf(obj)->GetRect();
    *x = r.x;
    *y = r.y;
    *width = r.width;
    *height = r.height;
    return 0;
}

int DLLApp::chooseColor(GenWnd* obj, int* color) {
    const wxColour chosen = wxGetColourFromUser(wxOf(obj), toWx(*color), wxString());
    // A cancelled dialog gives an invalid colour, and the caller's value stays as it was.
    if (chosen.IsOk()) {
        *color = fromWx(chosen);
    }
    return 0;
}

int DLLApp::SetBackgroundColor(GenWnd* obj, int color) {
    // -1 is not a colour: it tells wx that the window's paint handler draws the background itself,
    // so wx does not erase it first.
    if (color == -1) {
        wxOf(obj)->SetBackgroundStyle(wxBG_STYLE_PAINT);
    } else {
        wxOf(obj)->SetBackgroundColour(toWx(color));
    }
    return 0;
}

int DLLApp::SetForegroundColor(GenWnd* obj, int color) {
    wxOf(obj)->SetForegroundColour(toWx(color));
    return 0;
}

int DLLApp::messageBox(GenWnd* owner, const char* message, const char* caption, unsigned flags) {
    // Flags and answer are both translated, so callers do not deal with wx's own numbers.
    const int answer = wxMessageBox(fromUtf8(message), fromUtf8(caption),
                                    long(messageBoxStyle(flags)), wxOf(owner));
    switch (answer) {
    case wxYES:
        return messageBoxResult(MessageBoxAnswer::Yes);
    case wxOK:
        return messageBoxResult(MessageBoxAnswer::Ok);
    case wxNO:
        return messageBoxResult(MessageBoxAnswer::No);
    case wxCANCEL:
        return messageBoxResult(MessageBoxAnswer::Cancel);
    default:
        return messageBoxResult(MessageBoxAnswer::Other);
    }
}

int DLLApp::InvalidateRect(GenWnd* obj, Rect* rect, int erase) {
    wxWindow* w = wxOf(obj);
    if (!w) {
        return 0; // destroyed while the closure was queued
    }
    if (rect) {
        // The object may change the rectangle in place before it is used, so the caller's copy can
        // differ afterwards.
        obj->AdjustInvalidRect(rect);
        const wxRect r(rect->x, rect->y, rect->width, rect->height);
        w->Refresh(erase != 0, &r);
    } else {
        w->Refresh(erase != 0, nullptr);
    }
    return 0;
}

// InvalidateRect leaves the painting for later; this paints before it returns. A null rectangle
// adds nothing, so only what was already invalid is drawn.
int DLLApp::Redraw(GenWnd* obj, Rect* rect) {
    wxWindow* w = wxOf(obj);
    if (rect) {
        obj->AdjustInvalidRect(rect);
        const wxRect r(rect->x, rect->y, rect->width, rect->height);
        w->Refresh(false, &r);
    }
    w->Update();
    return 0;
}

int DLLApp::getSysColor(int type, int* color) {
    int rgb = 0;
    // An override is returned as it was set; a system colour goes through adjustSysColor at the
    // end.
    if (colorOverrides.get(type, rgb)) {
        *color = rgb;
        return 0;
    }
    wxSystemColour id = wxSYS_COLOUR_WINDOWTEXT;
    switch (sysColorKind(type)) {
    case SysColour::ButtonFace:
        id = wxSYS_COLOUR_BTNFACE;
        break;
    case SysColour::Window:
        id = wxSYS_COLOUR_WINDOW;
        break;
    case SysColour::DarkShadow3D:
        id = wxSYS_COLOUR_3DDKSHADOW;
        break;
    case SysColour::ButtonHighlight:
        id = wxSYS_COLOUR_BTNHIGHLIGHT;
        break;
    case SysColour::AppWorkspace:
        id = wxSYS_COLOUR_APPWORKSPACE;
        break;
    case SysColour::WindowText:
        id = wxSYS_COLOUR_WINDOWTEXT;
        break;
    }
    *color = adjustSysColor(type, fromWx(wxSystemSettings::GetColour(id)));
    return 0;
}

int DLLApp::getSysMetric(int type) {
    static const wxSystemMetric kMetrics[] = {wxSYS_SCREEN_X,    wxSYS_SCREEN_Y,  wxSYS_CAPTION_Y,
                                              wxSYS_FRAMESIZE_Y, wxSYS_VSCROLL_X, wxSYS_HSCROLL_Y,
                                              wxSYS_BORDER_Y};
    // type is an index into the table, so 2 gives the caption height and anything outside 0 to 6
    // gives 0.
    if (type < 0 || type > 6) {
        return 0;
    }
    return wxSystemSettings::GetMetric(kMetrics[type]);
}

int DLLApp::getDefaultFont(FontDesc* out) {
    const wxFont f = wxSystemSettings::GetFont(wxSYS_DEFAULT_GUI_FONT);
    out->pointSize = f.GetPointSize();
    // Family, style and weight pass their present values to the conversion, so the caller has to
    // fill them in before the call.
    out->family = fontFamilyFromWx(f.GetFamily(), out->family);
    out->style = fontStyleFromWx(f.GetStyle(), out->style);
    out->weight = fontWeightFromWx(f.GetWeight(), out->weight);
    const wxString faceName = f.GetFaceName();
    const wxScopedCharBuffer face = faceName.ToUTF8();
    const size_t n = std::min(face.length(), sizeof out->faceName - 1);
    std::memcpy(out->faceName, face.data(), n);
    out->faceName[n] = '\0';
    return 0;
}

int DLLApp::chooseFont(GenWnd* owner, FontDesc* desc) {
    wxFont f = wxSystemSettings::GetFont(wxSYS_DEFAULT_GUI_FONT);
    // Raised to at least 1, so a size of zero or below does not reach wx.
    f.SetPointSize(std::max(1, desc->pointSize));
    f.SetFamily(wxFontFamily(fontFamilyToWx(desc->family)));
    f.SetStyle(wxFontStyle(fontStyleToWx(desc->style)));
    // A negative result stands for a weight without a wx value; the default font's weight is then
    // kept.
    if (const int w = fontWeightToWxOrKeep(desc->weight); w >= 0) {
        f.SetWeight(wxFontWeight(w));
    }
    f.SetFaceName(wxString::FromUTF8(desc->faceName));
    wxFontData data;
    data.SetInitialFont(f);
    data.SetColour(toWx(desc->color));
    wxFontDialog dialog(wxOf(owner), data);
    // On cancel the description is left exactly as it was passed in.
    if (dialog.ShowModal() != wxID_OK) {
        return 0;
    }
    const wxFontData& result = dialog.GetFontData();
    const wxFont chosen = result.GetChosenFont();
    desc->pointSize = chosen.GetPointSize();
    desc->family = fontFamilyFromWx(chosen.GetFamily(), desc->family);
    desc->style = fontStyleFromWx(chosen.GetStyle(), desc->style);
    desc->weight = fontWeightFromWx(chosen.GetWeight(), desc->weight);
    const wxString faceName = chosen.GetFaceName();
    const wxScopedCharBuffer face = faceName.ToUTF8();
    const size_t n = std::min(face.length(), sizeof desc->faceName - 1);
    std::memcpy(desc->faceName, face.data(), n);
    desc->faceName[n] = '\0';
    desc->color = fromWx(result.GetColour());
    return 1;
}

int DLLApp::getGeometry(GenWnd* obj, int* width, int* height) {
    return GetClientSize(obj, width, height);
}

int DLLApp::setStayOnTop(GenWnd* obj, int mode) {
    wxWindow* w = wxOf(obj);
    // Mode 0 changes nothing, 1 sets the flag, and other values clear it while keeping the
    // remaining style bits.
    if (!w || mode == 0) {
        return 0;
    }
    const long style = w->GetWindowStyleFlag();
    w->SetWindowStyleFlag(mode == 1 ? style | wxSTAY_ON_TOP : style & ~long(wxSTAY_ON_TOP));
    return 0;
}

int DLLApp::openFileDialog(GenWnd* owner, char* buf, int size, const char* title,
                           const char* filter, size_t filterBytes, int flags,
                           const char* defaultExt, const char* defaultDir,
                           const char* defaultFile) {
    const std::string wildcard = convertFileFilter(filter, filterBytes);
    // A delegate replaces the wx dialog altogether; it gets the filter already converted, and its
    // answer is returned as it is.
    if (fileDialogDelegate) {
        return fileDialogDelegate->openFile(owner, buf, size, title, wildcard.c_str(), flags,
                                            defaultExt, defaultDir, defaultFile);
    }
    // Flags 0x1 and 0x2 add to the open style, so 0x3 gives 0x1 | 0x10 | 0x200 = 0x211.
    long style = wxFD_OPEN;
    if (flags & 0x1) {
        style |= wxFD_FILE_MUST_EXIST;
    }
    if (flags & 0x2) {
        style |= wxFD_MULTIPLE;
    }
    const wxString path =
        wxFileSelector(fromUtf8(title), fromUtf8(defaultDir), fromUtf8(defaultFile),
                       fromUtf8(defaultExt), wxString::FromUTF8(wildcard), style, wxOf(owner));
    // An empty path means the user cancelled; the answer is 0 and the buffer is not written.
    if (path.empty()) {
        return 0;
    }
    copyOut(path, buf, size);
    return 1;
}

int DLLApp::saveFileDialog(GenWnd* owner, char* buf, int size, const char* title,
                           const char* filter, size_t filterBytes, int flags, const char* extra,
                           const char* defaultDir, const char* defaultFile) {
    const std::string wildcard = convertFileFilter(filter, filterBytes);
    if (fileDialogDelegate) {
        return fileDialogDelegate->saveFile(owner, buf, size, title, wildcard.c_str(), flags, extra,
                                            defaultDir, defaultFile);
    }
    long style = wxFD_SAVE;
    // Bit 0x1 asks for the overwrite prompt here, where in openFileDialog it demands an existing
    // file. The extra argument is used by the delegate only.
    if (flags & 0x1) {
        style |= wxFD_OVERWRITE_PROMPT;
    }
    wxFileDialog dialog(wxOf(owner), fromUtf8(title), fromUtf8(defaultDir), fromUtf8(defaultFile),
                        wxString::FromUTF8(wildcard), style, wxDefaultPosition, wxDefaultSize,
                        "filedlg");
    if (dialog.ShowModal() != wxID_OK || dialog.GetPath().empty()) {
        return 0;
    }
    copyOut(dialog.GetPath(), buf, size);
    return 1;
}

int DLLApp::chooseFolder(GenWnd* owner, char* buf, int size, const char* title, int flags,
                         const char* initialDir) {
    // flags matters to the delegate only; the wx dialog opens with its default style.
    if (fileDialogDelegate) {
        return fileDialogDelegate->chooseFolder(owner, buf, size, title, flags, initialDir);
    }
    const wxString path = wxDirSelector(fromUtf8(title), fromUtf8(initialDir), wxDD_DEFAULT_STYLE,
                                        wxDefaultPosition, wxOf(owner));
    if (path.empty()) {
        return 0;
    }
    copyOut(path, buf, size);
    return 1;
}

// Answers packed RGB rows without padding, allocated with new[] and owned by the caller. On
// failure it answers null and leaves width and height unset.
uint8_t* DLLApp::loadImageRGB(const char* path, int* width, int* height) {
    if (!path) {
        return nullptr;
    }
    wxLogNull quiet; // a bad file is an answer, not a dialog
    wxImage image;
    if (!image.LoadFile(wxString::FromUTF8(path), wxBITMAP_TYPE_ANY) || !image.IsOk()) {
        return nullptr;
    }
    const uint64_t w = uint64_t(image.GetWidth()), h = uint64_t(image.GetHeight());
    // Three bytes per pixel; the division below undoes the product to detect overflow. A 2 x 2
    // image gives 12, and 12 / 3 / 2 is 2 again, so 12 bytes are requested.
    const uint64_t bytes = w * h * 3;
    // A size past 64 bits asks for the largest, so the allocation fails.
    const size_t want =
        (h != 0 && bytes / 3 / h != w) ? std::numeric_limits<size_t>::max() : size_t(bytes);
    auto* out = new (std::nothrow) uint8_t[want];
    if (!out) {
        return nullptr;
    }
    std::memcpy(out, image.GetData(), want);
    *width = int(w);
    *height = int(h);
    return out;
}

PaintStruct* DLLApp::newMemoryPaintStruct(int width, int height) {
    PaintStruct* result = nullptr;
    // The closure and the result it writes to live on this stack, which is sound because
    // execCallback does not return while the closure is running. If it was not run, the result
    // stays null.
    struct Make final : ExecuteCallback {
        int w, h;
        PaintStruct** out;
        Make(int w, int h, PaintStruct** out) : w(w), h(h), out(out) {}
        void execute(GUIHandler*) override { *out = makeMemoryPaintStruct(w, h); }
    } make(width, height, &result);
    execCallback(&make, 1);
    return result;
}

void DLLApp::deleteMemoryPaintStruct(PaintStruct* context) {
    if (!context) {
        return;
    }
    // Freed on the GUI thread, where newMemoryPaintStruct made it.
    struct Free final : ExecuteCallback {
        PaintStruct* ps;
        explicit Free(PaintStruct* ps) : ps(ps) {}
        void execute(GUIHandler*) override { freeMemoryPaintStruct(ps); }
    } free(context);
    execCallback(&free, 1);
}

int DLLApp::getUpdateRect(GenWnd* obj, Rect* out) {
    // The bounding box of the damaged area, which can cover more than was damaged;
    // forEachUpdateRect gives the separate rectangles. wx keeps this region valid only while a
    // paint event is handled.
    const wxRect r = wxOf(obj)->GetUpdateRegion().GetBox();
    *out = Rect{r.x, r.y, r.width, r.height};
    return 0;
}

int DLLApp::forEachUpdateRect(GenWnd* obj, UpdateRectVisitor* visitor) {
    if (!visitor) {
        return 0;
    }
    for (wxRegionIterator it(wxOf(obj)->GetUpdateRegion()); it; ++it) {
        visitor->visit(Rect{it.GetX(), it.GetY(), it.GetW(), it.GetH()});
    }
    return 0;
}

Menu* DLLApp::newMenu() {
    return new (std::nothrow) Menu_wx;
}

void DLLApp::deleteMenu(Menu* menu) {
    delete menu;
}

void DLLApp::PopupMenu(GenWnd* obj, Menu* menu, int x, int y) {
    auto* m = dynamic_cast<Menu_wx*>(menu);
    wxWindow* w = wxOf(obj);
    if (m && w) {
        // Returns after the menu has been closed, so the menu must live through the whole call.
        w->PopupMenu(&m->menu, x, y);
    }
}

int DLLApp::setScrollBar(GenWnd* obj, int bar, int pos, int thumb, int range, int redraw) {
    // bar 1 is horizontal and other values vertical, here and in getScrollBar.
    wxOf(obj)->SetScrollbar(bar == 1 ? wxHORIZONTAL : wxVERTICAL, pos, thumb, range, redraw != 0);
    return 0;
}

int DLLApp::getScrollBar(GenWnd* obj, int bar, int* pos, int* thumb, int* range) {
    const int orient = bar == 1 ? wxHORIZONTAL : wxVERTICAL;
    wxWindow* w = wxOf(obj);
    *pos = w->GetScrollPos(orient);
    *thumb = w->GetScrollThumb(orient);
    *range = w->GetScrollRange(orient);
    return 0;
}

int DLLApp::showModal(GenWnd* obj) {
    auto* d = dynamic_cast<wxDialog*>(wxOf(obj));
    // Blocks in a nested event loop until the dialog ends and answers the code given to endModal,
    // or 0 for an object that is not a dialog.
    return d ? d->ShowModal() : 0;
}

int DLLApp::endModal(GenWnd* obj, int code) {
    if (auto* d = dynamic_cast<wxDialog*>(wxOf(obj))) {
        d->EndModal(code);
    }
    return 0;
}

Timer* DLLApp::newTimer(GenWnd* obj, int id) {
    return new (std::nothrow) Timer(obj, id);
}

void DLLApp::deleteTimer(Timer* timer) {
    delete timer;
}

bool DLLApp::startTimer(Timer* timer, int ms, bool oneShot) {
    return timer && timer->Start(ms, oneShot);
}

void DLLApp::stopTimer(Timer* timer) {
    if (timer) {
        timer->Stop();
    }
}

// Ends wx in the way it was started. Afterwards the DLLApp is gone, so the handler must not be
// used again.
void DLLApp::shutdown() {
    if (g_mode == 0) {
        // Has to go while wx is still up: its destructor leaves the host's pump and gives wx back
        // the loop that was active before.
        delete static_cast<HostPumpEventLoop*>(hookLoop);
        hookLoop = nullptr;
        g_hookInstalled = false;
        // wxEntryCleanup does not call OnExit, so mode 0, which does not go through wxEntry, calls
        // it by hand.
        OnExit();
        wxEntryCleanup(); // deletes the application object: nothing of `this` below
        return;
    }
    WindowThread* thread = g_guiThread;
    if (!thread) {
        return;
    }
    {
        // Waits for a synchronous call from another thread to finish before the frame is told to
        // quit.
        std::lock_guard<std::recursive_mutex> hold(lock);
        if (eventTarget) {
            if (!isGuiThread()) {
                // A quit request does not end the nested loops of open modal dialogs, so those are
                // cancelled first, and the dialog hook posts the quit when the last one has
                // closed.
                if (modalHook.openCount() == 0) {
                    wxCommandEvent quit(wxEVT_MENU, kRequestQuit);
                    eventTarget->GetEventHandler()->AddPendingEvent(quit);
                } else {
                    wxCommandEvent cancel(wxEVT_MENU, kRequestCancelDialogsThenQuit);
                    eventTarget->GetEventHandler()->AddPendingEvent(cancel);
                }
            } else {
                delete eventTarget;
            }
            // With the target gone, later closures from other threads are refused instead of being
            // posted to a frame that is going away.
            eventTarget = nullptr;
        }
    }
    // Waits until the GUI thread has left wx, waking it every 20 ms or so to make it look at its
    // queue. The guarded wake-up matters because the application may be deleted at some point
    // during this loop.
    while (!thread->isFinished()) {
        wakeAppIfAwake();
        std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The application object is gone with wx's clean-up: nothing of `this` below.
    delete thread;
    g_guiThread = nullptr;
    KUtils::deleteThreadManager(g_threadManager);
    g_threadManager = nullptr;
}

bool DLLApp::startLoop(InstanceHandle instance) {
    // In mode 1 a thread that already exists counts as success. A new one is only started here,
    // not waited for as in startGuiThread.
    if (g_mode == 1) {
        if (g_guiThread) {
            return true;
        }
        g_threadManager = KUtils::createThreadManager();
        g_guiThread = new WindowThread;
        g_threadManager->startThreadDefault(g_guiThread, instance);
        return true;
    }
    // Mode 0 shares the host's thread, so the loop can only be installed from the thread that runs
    // the host's pump.
    if (!KovaHost::UiPump::onUiThread()) {
        return false;
    }
    // The first call installs the loop; later calls keep it (the pump has one handler).
    if (!hookLoop) {
        auto* loop = new HostPumpEventLoop;
        loop->install();
        hookLoop = loop;
        g_hookInstalled = true;
    }
    return true;
}

bool DLLApp::setExiting(bool value) {
    // Answers the value from before the change, so a caller can tell whether it was the first to
    // set it.
    return exiting.exchange(value ? 1 : 0) != 0;
}

bool DLLApp::isExiting() {
    return exiting.load() != 0;
}

int DLLApp::setSysColorOverride(int type, int color) {
    return colorOverrides.set(type, color);
}

// Below 1 ms it handles what is pending and returns; otherwise it runs a nested loop for about
// that long, in which new events are handled as they come.
void DLLApp::processEvents_All(int ms) {
    if (ms < 1) {
        wxYield();
        return;
    }
    wxGUIEventLoop loop;
    struct TimerToStopEventLoop final : wxTimer {
        explicit TimerToStopEventLoop(wxEventLoopBase& l) : loop(l) {}
        void Notify() override { loop.Exit(0); }
        wxEventLoopBase& loop;
    } stop(loop);
    stop.StartOnce(ms);
    loop.Run();
}

void DLLApp::processPendingEvents() {
    ProcessPendingEvents();
}

void DLLApp::processPendingEventsAgain() {
    ProcessPendingEvents();
}

void DLLApp::setFileDialogDelegate(FileDialogDelegate* delegate) {
    // The pointer is stored as it is, so the delegate must outlive its use here; null brings back
    // the wx dialogs.
    fileDialogDelegate = delegate;
}

void DLLApp::setIconFromPixels(GenWnd* obj, const uint8_t* rgba, int width, int height) {
    auto* tlw = dynamic_cast<wxTopLevelWindow*>(wxGetTopLevelParent(wxOf(obj)));
    // The loop reads width * height * 4 bytes, which the caller's buffer must hold.
    if (!tlw || !rgba || width <= 0 || height <= 0) {
        return;
    }
    wxImage image(width, height);
    image.InitAlpha();
    // wxImage keeps colour and alpha in separate arrays. Pixel 2 is read from bytes 8 to 11: the
    // first three go to colour bytes 6 to 8 and the fourth to alpha entry 2.
    for (int i = 0; i < width * height; ++i) {
        image.GetData()[i * 3 + 0] = rgba[i * 4 + 0];
        image.GetData()[i * 3 + 1] = rgba[i * 4 + 1];
        image.GetData()[i * 3 + 2] = rgba[i * 4 + 2];
        image.GetAlpha()[i] = rgba[i * 4 + 3];
    }
    wxIcon icon;
    icon.CopyFromBitmap(wxBitmap(image));
    tlw->SetIcon(icon);
}

NativeHandle DLLApp::getNativeHandle2(GenWnd* obj) {
    return getNativeHandle(obj);
}

GUIKeyboardCallback* keyboardCallback() {
    return g_keyboard;
}

GUIHandler* startGuiThread(InstanceHandle instance) {
    // A later call finds the thread running, skips the start and answers the same application.
    if (!g_guiThread) {
        if (!bothStartsAllowed()) {
            return nullptr; // wx already runs in this process in another mode
        }
        g_mode = 1;
        g_keyboard = nullptr;
        // Cleared before the thread exists, so the wait below cannot be satisfied by an earlier
        // start.
        g_guiStarted.reset();
        g_threadManager = KUtils::createThreadManager();
        g_guiThread = new WindowThread;
        g_threadManager->startThreadDefault(g_guiThread, instance);
        // Ends when the frame handles the started request, or when the thread leaves wx because
        // the start failed.
        g_guiStarted.wait(KovaOS::kInfinite);
    }
    DLLApp* app = g_app;
    // eventTarget is set in OnInit, so a missing application or frame means wx did not start, and
    // the caller gets null.
    return app && app->eventTarget ? app : nullptr;
}

GUIHandler* startGui(InstanceHandle instance, int mode, GUIKeyboardCallback* keyboard) {
    if (mode != 0) {
        return startGuiThread(instance);
    }
    // The probe: the host's UI pump runs on this thread.
    if (!KovaHost::UiPump::onUiThread() || !bothStartsAllowed() || g_guiThread) {
        return nullptr;
    }
    // Set before wx starts, so keyboardCallback already answers it during OnInit; the failure
    // paths below take it back.
    g_keyboard = keyboard;
    g_mode = 0;
    wxSetAssertHandler(nullptr);
    wxLog::SetLogLevel(wxLOG_Info);
    int argc = 0;
    char* argv[] = {nullptr};
    // wxEntryStart creates the application object but neither calls OnInit nor runs a loop, which
    // suits a thread whose loop belongs to the host.
    if (!wxEntryStart(argc, argv)) {
        g_keyboard = nullptr;
        g_mode = 1;
        return nullptr;
    }
    if (!wxTheApp || !wxTheApp->CallOnInit()) {
        // wxEntryStart succeeded, so a failed OnInit has to be followed by the clean-up that also
        // deletes the application object.
        wxEntryCleanup();
        g_keyboard = nullptr;
        g_mode = 1;
        return nullptr;
    }
    // wx is initialised but gets no events of its own yet; startLoop hooks it into the host's
    // pump.
    return g_app;
}

} // namespace TRNGUI

// Defines the function through which wxEntry and wxEntryStart create the DLLApp, but no main,
// since the host program has its own. It stands outside the namespace because wx looks for that
// function in the global one.
wxIMPLEMENT_APP_NO_MAIN(TRNGUI::DLLApp);
