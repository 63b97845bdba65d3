/*
 * Exercises the window class layer through its public calls and checks the messages a class
 * procedure receives, the values returned and the last error. Windows made by the fixture use the
 * class "Recorder", whose messages land in one shared recorder. A test makes a window, clears the
 * recorder when the creation messages don't matter, acts, then compares what was recorded. The
 * window table and the recorder outlive a single test, so the fixture resets both around each one.
 * Expected numbers are written out by hand from the frame widths and clamping rules.
 */
#include "platform/os/win32/window_class.h"

#include "platform/os/file.h"
#include "platform/os/win32/gdi.h"
#include "platform/os/win32/input.h"
#include "platform/os/win32/testing/recording_window.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace KovaOS;
using KovaOS::testing::recorder;
using KovaOS::testing::recordingModule;

class WindowClasses : public ::testing::Test {
protected:
    void SetUp() override {
        recordingModule();
        recorder() = {};
        setDiagnosticSink([](const std::string&) {});
    }
    void TearDown() override {
        // The windows go first and the recorder after them, so anything recorded while they are
        // torn down cannot reach the next test.
        resetWindows();
        recorder() = {};
        setDiagnosticSink(nullptr);
    }
    // Width and height are those of the window rectangle, so a framed style leaves a smaller
    // client area. The id travels in the menu argument, which createWindowEx reads as a control id
    // only for WS_CHILD; popups leave it 0.
    static HWND make(uint32_t style, int x, int y, int w, int h, HWND parent = nullptr, int id = 0,
                     void* param = nullptr) {
        return createWindowEx(0, u"Recorder", u"title", style, x, y, w, h, parent,
                              reinterpret_cast<HMENU>(intptr_t(id)), recordingModule(), param);
    }
};

TEST_F(WindowClasses, CreationSendsTheWindowsOrderWithTheCreateParameter) {
    int param = 0;
    const HWND h = make(WS_POPUP, 10, 20, 300, 200, nullptr, 0, &param);
    ASSERT_TRUE(h);
    EXPECT_EQ(recorder().numbers(), (std::vector<UINT>{WM_GETMINMAXINFO, WM_NCCREATE, WM_NCCALCSIZE,
                                                       WM_CREATE, WM_SIZE, WM_MOVE}));
    EXPECT_EQ(recorder().createParam, &param);
    const auto size = recorder().of(WM_SIZE).at(0);
    // WM_SIZE packs the client width in the low word of lParam and the height in the high word. A
    // bare WS_POPUP has no frame, so they equal the requested 300 and 200.
    EXPECT_EQ(loWord(WPARAM(size.lParam)), 300);
    EXPECT_EQ(hiWord(WPARAM(size.lParam)), 200);
    recorder().clear();
    destroyWindow(h);
    EXPECT_EQ(recorder().numbers(), (std::vector<UINT>{WM_DESTROY, WM_NCDESTROY}));
    EXPECT_FALSE(isWindow(h));
}

TEST_F(WindowClasses, RefusedCreationAnswersNull) {
    // The first case refuses at WM_NCCREATE with 0, so WM_DESTROY is never sent. The second gets
    // past it and refuses at WM_CREATE with -1, which takes the full destruction pair.
    const struct {
        LRESULT ncCreate, create;
        std::vector<UINT> tail; // what follows the refusal
    } cases[] = {{0, 0, {WM_NCDESTROY}}, {-2, -1, {WM_DESTROY, WM_NCDESTROY}}};
    for (const auto& c : cases) {
        recorder() = {};
        recorder().ncCreateAnswer = c.ncCreate;
        recorder().createAnswer = c.create;
        EXPECT_EQ(make(WS_POPUP, 0, 0, 10, 10), nullptr);
        const auto n = recorder().numbers();
        // Guards the iterator arithmetic below: with fewer messages than the tail, n.end() minus
        // its size would point before the beginning.
        ASSERT_GE(n.size(), c.tail.size());
        EXPECT_EQ(std::vector<UINT>(n.end() - c.tail.size(), n.end()), c.tail);
        EXPECT_TRUE(topLevelWindows().empty());
    }
}

TEST_F(WindowClasses, DestructionReachesChildrenFirst) {
    const HWND top = make(WS_POPUP, 0, 0, 100, 100);
    const HWND kid = make(WS_CHILD, 0, 0, 10, 10, top, 5);
    recorder().clear();
    destroyWindow(top);
    // Two messages for each of two windows. The parent at index 2 shows that its first message
    // waits until the child has had its share.
    ASSERT_EQ(recorder().messages.size(), 4u);
    EXPECT_EQ(recorder().messages[0].hwnd, kid);
    EXPECT_EQ(recorder().messages[0].msg, WM_DESTROY);
    EXPECT_EQ(recorder().messages[2].hwnd, top);
    EXPECT_EQ(recorder().messages[3].msg, WM_NCDESTROY);
    EXPECT_FALSE(isWindow(kid));
}

TEST_F(WindowClasses, RegistrationOncePerInstanceAndName) {
    WndClass wc;
    wc.lpfnWndProc = KovaOS::testing::recordingProc;
    wc.hInstance = recordingModule();
    wc.lpszClassName = u"recorder"; // another case of a registered name
    // Cleared first, so that an error left by an earlier call cannot satisfy the check that
    // follows.
    setLastError(0);
    EXPECT_EQ(registerClass(&wc), 0u);
    EXPECT_EQ(getLastError(), ERROR_CLASS_ALREADY_EXISTS);
    wc.lpszClassName = u"Twice";
    const UINT atom = registerClass(&wc);
    EXPECT_NE(atom, 0u);
    EXPECT_TRUE(unregisterClass(u"Twice", recordingModule()));
    // Registering the same record again works only if unregisterClass really freed the name.
    EXPECT_NE(registerClass(&wc), 0u);
    EXPECT_TRUE(unregisterClass(u"Twice", recordingModule()));
    EXPECT_EQ(createWindowEx(0, u"Twice", u"", 0, 0, 0, 1, 1, nullptr, nullptr, recordingModule(),
                             nullptr),
              nullptr);
    EXPECT_EQ(getLastError(), ERROR_CANNOT_FIND_WND_CLASS);
}

TEST_F(WindowClasses, ClassInfoAnswersTheRegistration) {
    WndClass wc;
    wc.style = 0x23;
    wc.lpfnWndProc = KovaOS::testing::recordingProc;
    wc.hInstance = recordingModule();
    // The icon values are arbitrary, distinct numbers that this test only compares, so swapping
    // the large and small icon would show.
    wc.hIcon = reinterpret_cast<void*>(uintptr_t(0x10));
    wc.hIconSm = reinterpret_cast<void*>(uintptr_t(0x20));
    wc.hCursor = loadCursor(nullptr, IDC_ARROW);
    wc.lpszClassName = u"Informed";
    ASSERT_NE(registerClass(&wc), 0u);
    WndClass got;
    ASSERT_TRUE(getClassInfo(recordingModule(), u"INFORMED", &got)); // any ASCII case
    EXPECT_EQ(got.style, 0x23u);
    EXPECT_EQ(got.lpfnWndProc, wc.lpfnWndProc);
    EXPECT_EQ(got.hIcon, wc.hIcon);
    EXPECT_EQ(got.hIconSm, wc.hIconSm);
    EXPECT_EQ(cursorName(got.hCursor), "IDC_ARROW");
    setLastError(0);
    // The instance is part of the key: the same name under a null instance is not found.
    EXPECT_FALSE(getClassInfo(nullptr, u"Informed", &got)) << "another instance's";
    EXPECT_EQ(getLastError(), ERROR_CLASS_DOES_NOT_EXIST);
    EXPECT_TRUE(unregisterClass(u"Informed", recordingModule()));
    EXPECT_FALSE(getClassInfo(recordingModule(), u"Informed", &got));
}

TEST_F(WindowClasses, ClassNameIsCutToTheCapacity) {
    const HWND h = make(WS_POPUP, 0, 0, 10, 10);
    const struct {
        int capacity, answer;
        std::u16string text;
    } cases[] = {{0, 0, u"#"}, {1, 0, u""}, {4, 3, u"Rec"}, {64, 8, u"Recorder"}};
    for (const auto& c : cases) {
        // The terminator at index 1 makes the untouched buffer read as "#", which is how capacity
        // 0 proves that nothing was written. Capacity 1 leaves room for the terminator alone,
        // giving an empty string and 0. Capacity 4 fills indexes 0 to 3 with "Rec" and its
        // terminator, so index 4 must keep its mark.
        char16_t buf[64] = {u'#', 0, u'#', u'#', u'#', u'#'};
        EXPECT_EQ(getClassName(h, buf, c.capacity), c.answer) << c.capacity;
        EXPECT_EQ(std::u16string(buf), c.text) << c.capacity;
        if (c.capacity == 4) {
            EXPECT_EQ(buf[4], u'#'); // nothing past the capacity
        }
    }
}

TEST_F(WindowClasses, PredefinedClassesAreControls) {
    const HWND top = make(WS_POPUP, 0, 0, 200, 100);
    // Names match in any ASCII case, and the BUTTON style picks the kind: BS_AUTOCHECKBOX turns
    // the button into a check box. No instance is needed for a predefined class.
    const struct {
        const char16_t* cls;
        uint32_t style;
        ControlKind kind;
    } cases[] = {{u"STATIC", 0, ControlKind::Static},
                 {u"button", 0, ControlKind::Button},
                 {u"BUTTON", BS_AUTOCHECKBOX, ControlKind::CheckBox},
                 {u"Edit", 0, ControlKind::Edit},
                 {u"msctls_progress32", 0, ControlKind::ProgressBar}};
    int id = 10;
    for (const auto& c : cases) {
        const HWND ctl = createWindowEx(0, c.cls, u"x", WS_CHILD | c.style, 0, 0, 10, 10, top,
                                        reinterpret_cast<HMENU>(intptr_t(id)), nullptr, nullptr);
        ASSERT_TRUE(ctl);
        EXPECT_EQ(controlKind(ctl), c.kind);
        EXPECT_EQ(getDlgItem(top, id), ctl);
        ++id;
    }
    // Ids run from 10 in table order, so the fifth entry, the progress bar, has 14. Reordering the
    // table would break this lookup.
    const HWND bar = getDlgItem(top, 14);
    sendMessage(bar, PBM_SETRANGE32, 0, 65535);
    // 70000 lies above the range's maximum and is clamped to 65535 rather than refused.
    sendMessage(bar, PBM_SETPOS, 70000, 0);
    EXPECT_EQ(sendMessage(bar, PBM_GETPOS, 0, 0), 65535);
    sendMessage(bar, PBM_SETPOS, 16383, 0);
    EXPECT_EQ(sendMessage(bar, PBM_GETPOS, 0, 0), 16383);
}

TEST_F(WindowClasses, DefaultProcedure) {
    const HWND h = make(WS_POPUP, 0, 0, 4, 3);
    EXPECT_EQ(defWindowProc(h, WM_NCCREATE, 0, 0), 1);
    EXPECT_EQ(defWindowProc(h, 0x7FFF, 1, 2), 0);
    char16_t buf[4];
    defWindowProc(h, WM_SETTEXT, 0, LPARAM(u"abcdef"));
    EXPECT_EQ(defWindowProc(h, WM_GETTEXTLENGTH, 0, 0), 6);
    // The capacity of 4 counts the terminator, so three of the six units are copied and 3 is the
    // answer.
    EXPECT_EQ(defWindowProc(h, WM_GETTEXT, 4, LPARAM(buf)), 3);
    EXPECT_EQ(std::u16string(buf), u"abc");
    // The class brush is COLOR_WINDOW + 1: white.
    const HDC dc = getDC(h);
    EXPECT_EQ(defWindowProc(h, WM_ERASEBKGND, WPARAM(dc), 0), 1);
    releaseDC(h, dc);
    const WindowPixels px = windowPixels(h);
    // One pixel for each point of the 4 x 3 client area; the popup has no frame to take any away.
    ASSERT_EQ(px.pixels.size(), 12u);
    for (uint32_t p : px.pixels) {
        EXPECT_EQ(p, 0xFFFFFFu);
    }
    // Comes last because the default answer to WM_CLOSE destroys the window the earlier checks
    // use.
    defWindowProc(h, WM_CLOSE, 0, 0);
    EXPECT_FALSE(isWindow(h));
}

TEST_F(WindowClasses, StaleHandlesAnswerZero) {
    const HWND h = make(WS_POPUP, 0, 0, 4, 3);
    destroyWindow(h);
    setLastError(0);
    RECT r{};
    POINT p{};
    EXPECT_EQ(defWindowProc(h, WM_GETTEXTLENGTH, 0, 0), 0);
    EXPECT_EQ(getLastError(), ERROR_INVALID_WINDOW_HANDLE);
    EXPECT_EQ(sendMessage(h, WM_GETTEXTLENGTH, 0, 0), 0);
    EXPECT_FALSE(getClientRect(h, &r));
    EXPECT_FALSE(clientToScreen(h, &p));
    EXPECT_EQ(getWindowLongPtr(h, GWL_STYLE), 0);
    // A stale parent makes the whole creation fail; the child does not become a top-level window
    // instead.
    EXPECT_EQ(createWindowEx(0, u"Recorder", u"", WS_CHILD, 0, 0, 1, 1, h, nullptr,
                             recordingModule(), nullptr),
              nullptr);
}

TEST_F(WindowClasses, AdjustWindowRectForStyles) {
    // WS_CAPTION contains WS_BORDER, so a caption adds 1 on every side and 23 more on top: 100 - 1
    // - 23 = 76, or 82 with the 17-pixel tool caption. A sizing border replaces the thin one
    // instead of adding to it: 100 - 8 = 92 on the left and 100 - 8 - 23 = 69 on top.
    const struct {
        uint32_t style, exStyle;
        RECT out; // of the client rectangle (100, 100, 500, 230)
    } cases[] = {
        {0, 0, {100, 100, 500, 230}},
        {WS_BORDER, 0, {99, 99, 501, 231}},
        {WS_CAPTION | WS_SYSMENU, 0, {99, 76, 501, 231}},
        // The progress window's: a caption of a tool window with a system menu.
        {WS_CAPTION | WS_SYSMENU, WS_EX_TOOLWINDOW | WS_EX_COMPOSITED, {99, 82, 501, 231}},
        {WS_CAPTION | WS_THICKFRAME, 0, {92, 69, 508, 238}},
        {WS_CHILD, WS_EX_CLIENTEDGE, {98, 98, 502, 232}},
    };
    for (const auto& c : cases) {
        RECT r{100, 100, 500, 230};
        ASSERT_TRUE(adjustWindowRectEx(&r, c.style, false, c.exStyle));
        EXPECT_EQ(r.left, c.out.left) << std::hex << c.style;
        EXPECT_EQ(r.top, c.out.top) << std::hex << c.style;
        EXPECT_EQ(r.right, c.out.right) << std::hex << c.style;
        EXPECT_EQ(r.bottom, c.out.bottom) << std::hex << c.style;
    }
}

TEST_F(WindowClasses, GeometryOfNestedWindows) {
    // The frame takes 1 pixel left and right and 1 + 23 + 1 vertically: 402 - 2 = 400 and 325 - 25
    // = 300. The client origin is therefore (100 + 1, 50 + 24) = (101, 74).
    const HWND top = make(WS_POPUP | WS_CAPTION, 100, 50, 402, 325); // client 400 x 300
    const HWND kid = make(WS_CHILD | WS_BORDER, 10, 20, 52, 42, top, 7);
    RECT r{};
    ASSERT_TRUE(getClientRect(top, &r));
    EXPECT_EQ(r.right, 400);
    EXPECT_EQ(r.bottom, 300);
    POINT p{0, 0};
    clientToScreen(kid, &p);
    // top's client origin (101, 74) plus the child's position and its 1-pixel border.
    EXPECT_EQ(p.x, 101 + 10 + 1);
    EXPECT_EQ(p.y, 74 + 20 + 1);
    screenToClient(kid, &p);
    EXPECT_EQ(p.x, 0);
    EXPECT_EQ(p.y, 0);
    ASSERT_TRUE(getWindowRect(kid, &r));
    // The window rectangle includes the child's own border, so it starts at 101 + 10 = 111, one
    // less than the client origin above, and ends at 111 + 52 = 163.
    EXPECT_EQ(r.left, 111);
    EXPECT_EQ(r.right, 163);
    EXPECT_EQ(getWindowLongPtr(kid, GWL_STYLE), LPARAM(WS_CHILD | WS_BORDER));
    EXPECT_EQ(getDlgCtrlID(kid), 7);
    ASSERT_TRUE(getClientRect(getDesktopWindow(), &r));
    EXPECT_EQ(r.right, 1920);
    EXPECT_EQ(r.bottom, 1080);

    recorder().clear();
    moveWindow(kid, 10, 20, 52, 42, false); // unchanged: nothing
    EXPECT_TRUE(recorder().messages.empty());
    // Moving x from 10 to 12 shifts the client origin and widening from 52 to 62 grows the client
    // from 50 to 60, so both messages come, WM_SIZE first. The pixel buffer takes the new client
    // width.
    moveWindow(kid, 12, 20, 62, 42, false);
    EXPECT_EQ(recorder().numbers(kid), (std::vector<UINT>{WM_SIZE, WM_MOVE}));
    EXPECT_EQ(windowPixels(kid).width, 60);
    recorder().clear();
    // SWP_NOSIZE makes the zero width and height ignored, so only the position changes and no
    // WM_SIZE is sent.
    setWindowPos(kid, nullptr, 30, 30, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    EXPECT_EQ(recorder().numbers(kid), (std::vector<UINT>{WM_MOVE}));
}

TEST_F(WindowClasses, OtherThreadsAreRefused) {
    const HWND h = make(WS_POPUP, 0, 0, 4, 3); // this thread owns the table now
    // Starts as a valid handle, so the null seen after the join must come from the refused call.
    // Both variables are read only after join, which is why they need no lock.
    HWND made = h;
    uint32_t error = 0;
    std::thread([&] {
        made = make(WS_POPUP, 0, 0, 4, 3);
        error = getLastError();
    }).join();
    EXPECT_EQ(made, nullptr);
    EXPECT_EQ(error, ERROR_ACCESS_DENIED);
}

TEST_F(WindowClasses, DialogControlsOfRegisteredClasses) {
    const HINSTANCE module = reinterpret_cast<HINSTANCE>(uintptr_t(0x6200));
    ControlTemplate custom{30, ControlKind::Window, 4, 8, 40, 16, u"", false, u"Recorder"};
    // A control whose class is unknown is left out without failing the dialog: id 31 is not found,
    // and two of the three templates become children.
    ControlTemplate missing{31, ControlKind::Window, 0, 0, 4, 4, u"", false, u"NoSuchClass"};
    registerDialog(module, {300,
                            100,
                            60,
                            false,
                            u"Dialog",
                            {{10, ControlKind::Button, 0, 0, 20, 10, u"OK"}, custom, missing}});
    const HWND d = createDialogParam(module, 300, nullptr, nullptr, 0);
    ASSERT_TRUE(d);
    const HWND c = getDlgItem(d, 30);
    ASSERT_TRUE(c);
    EXPECT_EQ(getParent(c), d);
    EXPECT_EQ(getDlgItem(d, 31), nullptr);
    EXPECT_EQ(children(d).size(), 2u);
    // The custom control goes through its class procedure's creation like any other window, and
    // just once.
    EXPECT_EQ(recorder().of(WM_NCCREATE).size(), 1u);
    // Template sizes are dialog units, here 1.5 pixels each horizontally: 40 x 1.5 = 60.
    EXPECT_EQ(windowPixels(c).width, 60); // 40 dialog units
    unregisterResources(module);
}

} // namespace
