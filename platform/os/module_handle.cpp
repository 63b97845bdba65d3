#include "platform/os/module_handle.h"

#include "platform/os/file.h"

#include <cstring>
#include <dlfcn.h>

namespace KovaOS {

void* moduleHandleOf(const void* address) {
    Dl_info info{};
    if (!address || !dladdr(address, &info)) {
        return nullptr;
    }
    return info.dli_fbase;
}

bool moduleFileNameOf(const void* address, char* buffer, int size) {
    if (!buffer || size < 1) {
        setLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    buffer[0] = 0;
    Dl_info info{};
    if (!address || !dladdr(address, &info) || !info.dli_fname) {
        setLastError(ERROR_MOD_NOT_FOUND);
        return false;
    }
    const size_t length = std::strlen(info.dli_fname);
    const size_t copied = length < size_t(size) ? length : size_t(size) - 1;
    std::memcpy(buffer, info.dli_fname, copied);
    buffer[copied] = 0;
    return true;
}

} // namespace KovaOS
