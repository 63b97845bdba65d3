// Tooltips: windows of the class "tooltips_class32" (ControlKind::Tooltip), owned by the window
// given as parent. Nothing is shown: a tooltip keeps its style, its tools (each a window or an
// id of its owner, with flags and a copy of its text) and its maximum tip width, and answers
// queries on them. A tooltip goes when its owner does.
#pragma once

#include "platform/os/win32/window_class.h"

#include <string>
#include <vector>

namespace KovaOS {

constexpr uint32_t TTS_ALWAYSTIP = 0x01;
constexpr uint32_t TTS_NOPREFIX = 0x02;
constexpr uint32_t TTS_USEVISUALSTYLE = 0x100;
constexpr UINT TTF_IDISHWND = 0x0001;
constexpr UINT TTF_SUBCLASS = 0x0010;
constexpr UINT TTF_PARSELINKS = 0x1000;
constexpr UINT TTM_GETTOOLCOUNT = WM_USER + 13;
constexpr UINT TTM_SETMAXTIPWIDTH = WM_USER + 24;
constexpr UINT TTM_GETMAXTIPWIDTH = WM_USER + 25;
constexpr UINT TTM_ADDTOOLW = WM_USER + 50;
constexpr UINT TTM_DELTOOLW = WM_USER + 51;
constexpr UINT TTM_GETTEXTW = WM_USER + 56;
inline char16_t* const LPSTR_TEXTCALLBACKW = reinterpret_cast<char16_t*>(intptr_t(-1));

struct TOOLINFOW {
    UINT cbSize = sizeof(TOOLINFOW);
    UINT uFlags = 0;
    HWND hwnd = nullptr; // the owner of the tool
    uintptr_t uId = 0;   // with TTF_IDISHWND: the tool's window
    RECT rect{0, 0, 0, 0};
    HINSTANCE hinst = nullptr;
    char16_t* lpszText = nullptr; // a text, or with hinst a string id below 0x10000
    LPARAM lParam = 0;
    void* lpReserved = nullptr;
};

// At most this many tools a tooltip, texts cut at 4,096 units; TTM_ADDTOOLW answers FALSE
// beyond the count.
constexpr size_t kMaxTools = 4096;

struct ToolRecord {
    UINT flags = 0;
    HWND owner = nullptr;
    uintptr_t id = 0;
    std::u16string text;
};
// The tools of a tooltip in the order they were added.
std::vector<ToolRecord> tooltipTools(HWND tooltip);
// The tooltips owned by window, in creation order.
std::vector<HWND> tooltipsOf(HWND window);

} // namespace KovaOS
