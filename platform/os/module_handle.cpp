#include "platform/os/module_handle.h"

#include <dlfcn.h>

namespace KovaOS {

void* moduleHandleOf(const void* address) {
    Dl_info info{};
    if (!address || !dladdr(address, &info)) {
        return nullptr;
    }
    return info.dli_fbase;
}

} // namespace KovaOS
