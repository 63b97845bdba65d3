// The shell: shellExecute records what it was asked to open and opens nothing.
#pragma once

#include "platform/os/win32/window_class.h"

#include <string>
#include <vector>

namespace KovaOS {

struct ShellCall {
    HWND owner = nullptr;
    std::u16string verb, file, parameters;
    int show = 0;
};

// Answers a value above 32 (success), as ShellExecuteW does.
HINSTANCE shellExecute(HWND owner, const char16_t* verb, const char16_t* file,
                       const char16_t* parameters, const char16_t* directory, int show);
const std::vector<ShellCall>& shellCalls();

} // namespace KovaOS
