/*
 * Keeps a tooltip window's list of tools and answers the TTM_ messages that change or read it.
 * Messages that carry a tool record have it validated first, then look the tool up by window and
 * id. Text is resolved when a tool is added and stored as a copy, so later reads do not go back to
 * the caller's string. tooltipTools and tooltipsOf read the same state without messages.
 */
#include "platform/os/win32/tooltip.h"

#include "platform/os/win32/window_state.h"

#include <algorithm>

namespace KovaOS {

namespace {

using detail::find;
using detail::Window;

// Window and id together identify a tool; flags and text play no part, so adding with the same
// pair replaces the tool.
bool sameTool(const Window::Tool& t, const TOOLINFOW& info) {
    return t.hwnd == info.hwnd && t.id == info.uId;
}

// A valid record: its size covers the fields read.
const TOOLINFOW* toolInfo(LPARAM lParam) {
    const auto* info = reinterpret_cast<const TOOLINFOW*>(lParam);
    // Measuring up to lParam also accepts shorter records that end before that field.
    return info && info->cbSize >= offsetof(TOOLINFOW, lParam) ? info : nullptr;
}

std::u16string toolText(const TOOLINFOW& info) {
    const auto v = reinterpret_cast<uintptr_t>(info.lpszText);
    if (!info.lpszText || info.lpszText == LPSTR_TEXTCALLBACKW) {
        return u"";
    }
    // A value this small is a string resource id, not a pointer; without a module to load it from,
    // the text is empty.
    if (v < 0x10000) {
        char16_t buffer[4096];
        const int n = info.hinst ? loadString(info.hinst, UINT(v), buffer, 4096) : 0;
        return std::u16string(buffer, size_t(n));
    }
    return detail::boundedText(info.lpszText, 4096);
}

} // namespace

// Returns true when the message was handled, with its answer in out; false leaves out untouched.
bool detail::tooltipMessage(HWND, Window& w, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* out) {
    switch (msg) {
    case TTM_ADDTOOLW: {
        const TOOLINFOW* info = toolInfo(lParam);
        if (!info || w.tools.size() >= kMaxTools) {
            *out = 0;
            return true;
        }
        Window::Tool t{info->uFlags, info->hwnd, info->uId, toolText(*info)};
        auto it = std::find_if(w.tools.begin(), w.tools.end(),
                               [&](const Window::Tool& k) { return sameTool(k, *info); });
        if (it != w.tools.end()) {
            *it = t;
        } else {
            w.tools.push_back(t);
        }
        *out = 1;
        return true;
    }
    case TTM_DELTOOLW: {
        // Deleting an unknown tool changes nothing, and the answer is 0 either way.
        if (const TOOLINFOW* info = toolInfo(lParam)) {
            w.tools.erase(std::remove_if(w.tools.begin(), w.tools.end(),
                                         [&](const Window::Tool& k) { return sameTool(k, *info); }),
                          w.tools.end());
        }
        *out = 0;
        return true;
    }
    case TTM_GETTOOLCOUNT:
        *out = LRESULT(w.tools.size());
        return true;
    case TTM_GETTEXTW: {
        // wParam: the units of the record's buffer; at most that less one and a terminator.
        auto* info = reinterpret_cast<TOOLINFOW*>(lParam);
        *out = 0;
        if (!toolInfo(lParam) || !info->lpszText || wParam == 0) {
            return true;
        }
        auto it = std::find_if(w.tools.begin(), w.tools.end(),
                               [&](const Window::Tool& k) { return sameTool(k, *info); });
        const std::u16string text = it == w.tools.end() ? u"" : it->text;
        // wParam is not 0 here, so the subtraction cannot wrap. Text "Hello" with wParam 4 gives n
        // = 3: "Hel" and the terminator fill the buffer.
        const size_t n = std::min(text.size(), size_t(wParam) - 1);
        std::copy(text.begin(), text.begin() + n, info->lpszText);
        info->lpszText[n] = 0;
        return true;
    }
    case TTM_SETMAXTIPWIDTH: {
        const int old = w.maxTipWidth;
        w.maxTipWidth = int(lParam);
        *out = old;
        return true;
    }
    case TTM_GETMAXTIPWIDTH:
        *out = w.maxTipWidth;
        return true;
    default:
        (void)wParam;
        return false;
    }
}

std::vector<ToolRecord> tooltipTools(HWND tooltip) {
    std::vector<ToolRecord> out;
    Window* w = find(tooltip);
    if (w && w->kind == ControlKind::Tooltip) {
        // The records are copies, so the result stays valid after the tools change.
        for (const Window::Tool& t : w->tools) {
            out.push_back({t.flags, t.hwnd, t.id, t.text});
        }
    }
    return out;
}

std::vector<HWND> tooltipsOf(HWND window) {
    std::vector<HWND> out;
    for (HWND h : detail::state().order) {
        if (Window* w = find(h); w && w->kind == ControlKind::Tooltip && w->parent == window) {
            out.push_back(h);
        }
    }
    return out;
}

} // namespace KovaOS
