// Files dropped on windows. dragAcceptFiles sets or clears WS_EX_ACCEPTFILES; the user driver's
// dropFiles gives WM_DROPFILES with a drop handle to the nearest window, from the one named up
// through its parents, that accepts drops (nothing when none does). A rich edit whose event mask
// has ENM_DROPFILES takes the drop itself and tells its parent with EN_DROPFILES in a WM_NOTIFY.
// A handle lives until dragFinish; a query after it, or a second dragFinish, is refused.
#pragma once

#include "platform/os/win32/window_class.h"

#include <string>
#include <vector>

struct HDROP__;

namespace KovaOS {

using HDROP = ::HDROP__*;

// The layer's limits of one drop.
constexpr size_t kMaxDropPaths = 4096;
constexpr size_t kMaxDropPathUnits = 32767;

void dragAcceptFiles(HWND hwnd, bool accept);
// index 0xFFFFFFFF: the count of paths. A null buffer: the length of path index. Else at most
// capacity - 1 units and a terminator; the units copied. 0, writing nothing, for a handle that
// is unknown or finished, an index beyond the count, a capacity of 0, or a null buffer with a
// capacity.
UINT dragQueryFile(HDROP drop, UINT index, char16_t* buffer, UINT capacity);
// Frees the handle; false for one unknown or finished.
bool dragFinish(HDROP drop);
// Handles not finished yet (tests).
size_t liveDropCount();

namespace user {
// False, with one diagnostic and nothing sent, beyond the limits above; true otherwise, also
// when no window takes the drop.
bool dropFiles(HWND hwnd, const std::vector<std::u16string>& paths);
} // namespace user

namespace detail {
// A new drop handle of paths (for the rich edit's notification).
HDROP newDrop(const std::vector<std::u16string>& paths);
} // namespace detail

} // namespace KovaOS
