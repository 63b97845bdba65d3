// The library's thread-start wrapper: the arguments go on to KovaOS::beginThread unchanged and
// the started thread's handle comes back.
#pragma once

#include "platform/os/thread.h"

#include <cstddef>

namespace KUtils {

// Starts entry(arg) with a stack of stackSize bytes (0: the default). The handle is invalid
// when no thread could be made; a valid one must be joined or detached.
inline KovaOS::ThreadHandle beginThreadEx(KovaOS::ThreadEntry entry, void* arg,
                                          size_t stackSize = 0) {
    KovaOS::ThreadHandle handle;
    KovaOS::beginThread(handle, entry, arg, stackSize);
    return handle;
}

} // namespace KUtils
