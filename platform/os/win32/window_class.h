// Window classes and windows with procedures: registration, creation in the Windows order of
// messages, the default procedure, and the geometry of windows (rectangles, client areas, screen
// coordinates). Windows of a class live in the same table as the dialogs of window.h and answer
// its calls (getParent, getDlgItem, setWindowText, destroyWindow, ...). A null or stale handle
// answers 0 or false from every call and sets ERROR_INVALID_WINDOW_HANDLE.
#pragma once

#include "platform/os/win32/window.h"

#include <cstdint>
#include <string>

struct HGDIOBJ__;
struct HCURSOR__;
struct HMENU__;

namespace KovaOS {

using LRESULT = intptr_t;
using HGDIOBJ = ::HGDIOBJ__*;
using HBRUSH = HGDIOBJ;
using HCURSOR = ::HCURSOR__*;
using HMENU = ::HMENU__*;
using WNDPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);

constexpr uint32_t ERROR_INVALID_WINDOW_HANDLE = 1400;
constexpr uint32_t ERROR_CANNOT_FIND_WND_CLASS = 1407;
constexpr uint32_t ERROR_CLASS_ALREADY_EXISTS = 1410;
constexpr uint32_t ERROR_CLASS_DOES_NOT_EXIST = 1411;

// Messages.
constexpr UINT WM_CREATE = 0x0001;
constexpr UINT WM_MOVE = 0x0003;
constexpr UINT WM_SIZE = 0x0005;
constexpr UINT WM_SETFOCUS = 0x0007;
constexpr UINT WM_KILLFOCUS = 0x0008;
constexpr UINT WM_SETTEXT = 0x000C;
constexpr UINT WM_GETTEXT = 0x000D;
constexpr UINT WM_GETTEXTLENGTH = 0x000E;
constexpr UINT WM_PAINT = 0x000F;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_ERASEBKGND = 0x0014;
constexpr UINT WM_SETCURSOR = 0x0020;
constexpr UINT WM_GETMINMAXINFO = 0x0024;
constexpr UINT WM_SETFONT = 0x0030;
constexpr UINT WM_GETFONT = 0x0031;
constexpr UINT WM_NOTIFY = 0x004E;
constexpr UINT WM_NCCREATE = 0x0081;
constexpr UINT WM_NCDESTROY = 0x0082;
constexpr UINT WM_NCCALCSIZE = 0x0083;
constexpr UINT WM_NCPAINT = 0x0085;
constexpr UINT WM_KEYDOWN = 0x0100;
constexpr UINT WM_KEYUP = 0x0101;
constexpr UINT WM_CHAR = 0x0102;
constexpr UINT WM_SYSKEYDOWN = 0x0104;
constexpr UINT WM_SYSKEYUP = 0x0105;
constexpr UINT WM_TIMER = 0x0113;
constexpr UINT WM_CTLCOLORSTATIC = 0x0138;
constexpr UINT WM_MOUSEMOVE = 0x0200;
constexpr UINT WM_LBUTTONDOWN = 0x0201;
constexpr UINT WM_LBUTTONUP = 0x0202;
constexpr UINT WM_LBUTTONDBLCLK = 0x0203;
constexpr UINT WM_RBUTTONDOWN = 0x0204;
constexpr UINT WM_RBUTTONUP = 0x0205;
constexpr UINT WM_RBUTTONDBLCLK = 0x0206;
constexpr UINT WM_MBUTTONDOWN = 0x0207;
constexpr UINT WM_MBUTTONUP = 0x0208;
constexpr UINT WM_MBUTTONDBLCLK = 0x0209;
constexpr UINT WM_MOUSEWHEEL = 0x020A;
constexpr UINT WM_CAPTURECHANGED = 0x0215;
constexpr UINT WM_DROPFILES = 0x0233;
constexpr UINT WM_CUT = 0x0300;
constexpr UINT WM_COPY = 0x0301;
constexpr UINT WM_PASTE = 0x0302;
constexpr UINT WM_CLEAR = 0x0303;
constexpr UINT WM_UNDO = 0x0304;
constexpr UINT WM_USER = 0x0400;
constexpr UINT DM_SETDEFID = WM_USER + 1;
constexpr UINT PBM_SETPOS = 0x0402;
constexpr UINT PBM_GETPOS = 0x0408;
constexpr UINT PBM_SETRANGE32 = 0x0406;
constexpr UINT STM_SETICON = 0x0170;
constexpr UINT STM_GETICON = 0x0171;

constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;

// Styles.
constexpr uint32_t WS_OVERLAPPED = 0;
constexpr uint32_t WS_POPUP = 0x80000000u;
constexpr uint32_t WS_CHILD = 0x40000000u;
constexpr uint32_t WS_VISIBLE = 0x10000000u;
constexpr uint32_t WS_DISABLED = 0x08000000u;
constexpr uint32_t WS_CAPTION = 0x00C00000u; // WS_BORDER | WS_DLGFRAME
constexpr uint32_t WS_BORDER = 0x00800000u;
constexpr uint32_t WS_DLGFRAME = 0x00400000u;
constexpr uint32_t WS_SYSMENU = 0x00080000u;
constexpr uint32_t WS_THICKFRAME = 0x00040000u;
constexpr uint32_t WS_TABSTOP = 0x00010000u;
constexpr uint32_t WS_EX_TOOLWINDOW = 0x00000080u;
constexpr uint32_t WS_EX_ACCEPTFILES = 0x00000010u;
constexpr uint32_t WS_EX_CLIENTEDGE = 0x00000200u;
constexpr uint32_t WS_EX_COMPOSITED = 0x02000000u;
constexpr uint32_t ES_AUTOHSCROLL = 0x0080;
constexpr uint32_t BS_PUSHBUTTON = 0;
constexpr uint32_t BS_DEFPUSHBUTTON = 1;
constexpr uint32_t BS_CHECKBOX = 2;
constexpr uint32_t BS_AUTOCHECKBOX = 3;
constexpr uint32_t BS_GROUPBOX = 7;
constexpr uint32_t CS_VREDRAW = 1;
constexpr uint32_t CS_HREDRAW = 2;
constexpr uint32_t CS_DBLCLKS = 8;
constexpr int GWL_STYLE = -16;
constexpr int GWL_EXSTYLE = -20;
constexpr int GWLP_ID = -12;
constexpr int CW_USEDEFAULT = int(0x80000000u);
constexpr int HTCLIENT = 1;
constexpr int SIZE_RESTORED = 0;

// System colours (getSysColor); a class brush of index + 1 paints with one.
constexpr int COLOR_WINDOW = 5;
constexpr int COLOR_WINDOWTEXT = 8;
constexpr int COLOR_BTNFACE = 15;
constexpr int COLOR_BTNSHADOW = 16;

struct POINT {
    int32_t x, y;
};
struct RECT {
    int32_t left, top, right, bottom;
};

struct NMHDR {
    HWND hwndFrom;
    uintptr_t idFrom;
    UINT code;
};

struct CreateStruct {
    void* lpCreateParams;
    HINSTANCE hInstance;
    HMENU hMenu;
    HWND hwndParent;
    int cy, cx, y, x;
    uint32_t style;
    const char16_t* lpszName;
    const char16_t* lpszClass;
    uint32_t dwExStyle;
};

struct MinMaxInfo {
    POINT ptReserved, ptMaxSize, ptMaxPosition, ptMinTrackSize, ptMaxTrackSize;
};

struct WndClass {
    uint32_t style = 0;
    WNDPROC lpfnWndProc = nullptr;
    int cbClsExtra = 0;
    int cbWndExtra = 0;
    HINSTANCE hInstance = nullptr;
    void* hIcon = nullptr;
    HCURSOR hCursor = nullptr;
    HBRUSH hbrBackground = nullptr; // a brush, or a system colour index + 1
    const char16_t* lpszMenuName = nullptr;
    const char16_t* lpszClassName = nullptr;
    void* hIconSm = nullptr; // the small icon (the extended record's last field)
};

// The class's atom; 0 with ERROR_CLASS_ALREADY_EXISTS when the instance already registered the
// name (compared without regard to ASCII case), or with ERROR_INVALID_PARAMETER for a record
// without a name or procedure. "STATIC", "BUTTON", "EDIT" and "msctls_progress32" are
// predefined and map to the control kinds of window.h.
UINT registerClass(const WndClass* wc);
bool unregisterClass(const char16_t* name, HINSTANCE instance);
// The registration of the instance's class name: style, procedure, instance, icons, cursor and
// brush into out (the rest of out untouched); false with ERROR_CLASS_DOES_NOT_EXIST when there
// is none.
bool getClassInfo(HINSTANCE instance, const char16_t* name, WndClass* out);
// Copies at most capacity - 1 units of the window's class name and a terminator; the units
// copied.
int getClassName(HWND hwnd, char16_t* buffer, int capacity);

// A window of a registered or predefined class. For a class with a procedure the procedure gets
// WM_GETMINMAXINFO, WM_NCCREATE (a CreateStruct whose lpCreateParams is param), WM_NCCALCSIZE,
// WM_CREATE, WM_SIZE and WM_MOVE, in that order; FALSE from WM_NCCREATE or -1 from WM_CREATE
// destroys the window and answers null. menuOrId is the control id of a WS_CHILD window. x, y
// are in the parent's client area for a WS_CHILD window, else on the screen.
HWND createWindowEx(uint32_t exStyle, const char16_t* className, const char16_t* title,
                    uint32_t style, int x, int y, int width, int height, HWND parent,
                    HMENU menuOrId, HINSTANCE instance, void* param);
// WM_NCCREATE: TRUE; WM_ERASEBKGND: the client area in the class brush, 1; WM_SETCURSOR: the
// class cursor, FALSE; WM_CLOSE: destroys the window; WM_GETTEXT, WM_SETTEXT,
// WM_GETTEXTLENGTH on the window's text; WM_PAINT validates; anything else 0.
LRESULT defWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
// The class procedure of a window, or null.
WNDPROC windowProcOf(HWND hwnd);

// Widens a client rectangle to the window rectangle of a style: caption 23 pixels (17 with
// WS_EX_TOOLWINDOW), sizing border 8, thin border 1, client edge 2.
bool adjustWindowRectEx(RECT* rect, uint32_t style, bool menu, uint32_t exStyle);
bool getClientRect(HWND hwnd, RECT* rect);
bool getWindowRect(HWND hwnd, RECT* rect); // on the screen
// x, y as createWindowEx takes them; WM_SIZE when the client size changes, WM_MOVE when the
// client origin does.
bool moveWindow(HWND hwnd, int x, int y, int width, int height, bool repaint);
constexpr UINT SWP_NOSIZE = 0x0001;
constexpr UINT SWP_NOMOVE = 0x0002;
constexpr UINT SWP_NOZORDER = 0x0004;
constexpr UINT SWP_NOACTIVATE = 0x0010;
constexpr UINT SWP_SHOWWINDOW = 0x0040;
constexpr UINT SWP_HIDEWINDOW = 0x0080;
bool setWindowPos(HWND hwnd, HWND insertAfter, int x, int y, int width, int height, UINT flags);
// A window's screen origin is its parent's client origin plus its position (WS_CHILD), or its
// position; the desktop is 1920 x 1080 at 0, 0.
bool clientToScreen(HWND hwnd, POINT* point);
bool screenToClient(HWND hwnd, POINT* point);
HWND getDesktopWindow();
constexpr int kDesktopWidth = 1920;
constexpr int kDesktopHeight = 1080;

} // namespace KovaOS
