// Live counts of the shell's task allocations and objects (shell_dialogs.h), for tests that
// check every string is freed and every reference released.
#pragma once

#include <cstddef>

namespace KovaOS::testing {

size_t liveTaskAllocations();
size_t liveShellObjects();

} // namespace KovaOS::testing
