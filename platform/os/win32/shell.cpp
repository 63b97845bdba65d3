/*
 * Copies each launch request made on the UI thread into the shared window state, from which
 * shellCalls reads the list back.
 */
#include "platform/os/win32/shell.h"

#include "platform/os/win32/window_state.h"

namespace KovaOS {

namespace {

// Null gives an empty string, and copying stops after 32,768 units even without a terminator.
std::u16string bounded(const char16_t* text) {
    std::u16string out;
    for (size_t i = 0; text && text[i] && i < 32768; ++i) {
        out += text[i];
    }
    return out;
}

} // namespace

HINSTANCE shellExecute(HWND owner, const char16_t* verb, const char16_t* file,
                       const char16_t* parameters, const char16_t*, int show) {
    if (!detail::onUiThread("shellExecute")) {
        return nullptr;
    }
    detail::state().shellCalls.push_back(
        {owner, bounded(verb), bounded(file), bounded(parameters), show});
    return reinterpret_cast<HINSTANCE>(uintptr_t(42));
}

const std::vector<ShellCall>& shellCalls() {
    return detail::state().shellCalls;
}

} // namespace KovaOS
