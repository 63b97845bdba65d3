// A GUIHandler for headless runs (tests, the tool's create command): records every slot call
// with its arguments as one text line ("create Button", "background -1", "foreground 0xb8b8b8",
// "move 10 20") and answers from a table. Closures run at once on the calling thread. Create
// chooses the kind as the wx back end does (wrapperForClass) and gives the window a placeholder;
// DestroyWnd runs the wrapper's destruction sequence (clear window, OnDestroy unless a grid, clear
// handler, Release). Capture nesting is counted as the wx back end counts it. Thread-safe.
#pragma once

#include "fluid/ui/gui_handler.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace TRNGUI {

class RecordingHandler : public GUIHandler {
public:
    RecordingHandler() = default;
    virtual ~RecordingHandler() = default;

    // The lines recorded so far; clear() forgets them.
    std::vector<std::string> lines() const;
    void clear();
    // Sets what a slot answers, by its line's first word ("getWindowText", "sysmetric" ...).
    void answer(const std::string& name, int64_t value);

    // Outputs of the getters.
    int width = 0, height = 0;    // GetClientSize, GetSize, getGeometry
    std::string text;             // getWindowText
    int sysColor = 0;             // getSysColor
    bool failCreate = false;      // Create builds nothing
    GenWnd* mainWindow = nullptr; // the last frame created with style bit 0x1000000

    int execCallback(ExecuteCallback* cb, int wait) override;
    int execCallbackAsync(ExecuteCallback* cb) override;
    int addThreadCallback(ThreadCallback*) override;
    int removeThreadCallback(ThreadCallback*) override;
    int Create(GenWnd* obj, GenWnd* parent, const char* text, unsigned long style,
               unsigned long exStyle, int id, int x, int y, int width, int height, int minWidth,
               int minHeight) override;
    int DestroyWnd(GenWnd* obj) override;
    int Show(GenWnd*) override;
    int hide(GenWnd*) override;
    int Enable(GenWnd*, bool) override;
    int Close(GenWnd* obj, bool force) override;
    int scrollWindow(GenWnd*, int, int) override;
    int IsEnabled(GenWnd*) override;
    int isShown(GenWnd*) override;
    int IsChecked(GenWnd*) override;
    int SetChecked(GenWnd*, int) override;
    int trySetIcon(GenWnd*, const char* const*) override;
    int deleteNativeWrapper(NativeWrapper*) override;
    NativeHandle getNativeHandle(GenWnd*) override;
    NativeWrapper* wrapNativeHandle(NativeHandle) override;
    int Reparent(GenWnd*, GenWnd*) override;
    int attachNative(GenWnd*, NativeHandle) override;
    int getId(GenWnd*) override;
    int CaptureMouse(GenWnd*) override;
    int ReleaseMouse(GenWnd*) override;
    int bringToFront(GenWnd*) override;
    int SetCursor(GenWnd*, CursorType) override;
    int setToolTip(GenWnd*, const char*) override;
    int ClientToScreen(GenWnd*, int*, int*) override;
    int screenToClient(GenWnd*, int*, int*) override;
    int warpPointer(GenWnd*, int, int) override;
    int GetCursorPos(GenWnd*, int*, int*) override;
    int setWindowText(GenWnd*, const char*) override;
    int getWindowText(GenWnd*, char*, int) override;
    int Resize(GenWnd*, int, int) override;
    int SetClientSize(GenWnd*, int, int) override;
    int setMinSize(GenWnd*, int, int) override;
    int setMaxSize(GenWnd*, int, int) override;
    int Move(GenWnd*, int, int) override;
    int SizeMove(GenWnd*, int, int, int, int) override;
    int GetClientSize(GenWnd*, int*, int*) override;
    int GetSize(GenWnd*, int*, int*) override;
    int getWindowRect(GenWnd*, int*, int*, int*, int*) override;
    int chooseColor(GenWnd*, int*) override;
    int SetBackgroundColor(GenWnd*, int) override;
    int SetForegroundColor(GenWnd*, int) override;
    int messageBox(GenWnd*, const char*, const char*, unsigned) override;
    int InvalidateRect(GenWnd*, Rect*, int) override;
    int Redraw(GenWnd*, Rect*) override;
    int getSysColor(int, int*) override;
    int getSysMetric(int) override;
    int getDefaultFont(FontDesc*) override;
    int chooseFont(GenWnd*, FontDesc*) override;
    int getGeometry(GenWnd*, int*, int*) override;
    int setStayOnTop(GenWnd*, int) override;
    int openFileDialog(GenWnd*, char*, int, const char*, const char*, size_t, int, const char*,
                       const char*, const char*) override;
    int saveFileDialog(GenWnd*, char*, int, const char*, const char*, size_t, int, const char*,
                       const char*, const char*) override;
    int chooseFolder(GenWnd*, char*, int, const char*, int, const char*) override;
    uint8_t* loadImageRGB(const char*, int*, int*) override;
    PaintStruct* newMemoryPaintStruct(int, int) override;
    void deleteMemoryPaintStruct(PaintStruct*) override;
    int getUpdateRect(GenWnd*, Rect*) override;
    int forEachUpdateRect(GenWnd*, UpdateRectVisitor*) override;
    Menu* newMenu() override;
    void deleteMenu(Menu*) override;
    void PopupMenu(GenWnd*, Menu*, int, int) override;
    int setScrollBar(GenWnd*, int, int, int, int, int) override;
    int getScrollBar(GenWnd*, int, int*, int*, int*) override;
    int showModal(GenWnd*) override;
    int endModal(GenWnd*, int) override;
    Timer* newTimer(GenWnd*, int) override;
    void deleteTimer(Timer*) override;
    bool startTimer(Timer*, int, bool) override;
    void stopTimer(Timer*) override;
    int64_t Exec(GenWnd*, unsigned, int64_t, int64_t) override;
    void shutdown() override;
    bool startLoop(InstanceHandle) override;
    bool setExiting(bool) override;
    bool isExiting() override;
    NativeHandle getNativeHandle2(GenWnd*) override;

private:
    void record(const std::string& line);
    int64_t answerOf(const std::string& name) const;
    int intAnswer(const std::string& name) const { return int(answerOf(name)); }

    mutable std::mutex m_lock;
    std::vector<std::string> m_lines;
    std::map<std::string, int64_t> m_answers;
    std::map<const GenWnd*, int> m_checks;
    bool m_exiting = false;
};

// A colour as the recorded lines write it: -1, or 0x with six lower-case hex digits.
std::string colorText(int color);

} // namespace TRNGUI
