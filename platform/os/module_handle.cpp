/*
 * Looks up loaded objects, by address through dladdr or by name through dl_iterate_phdr, and
 * answers with their load base or file name.
 */
#include "platform/os/module_handle.h"

#include "platform/os/file.h"

#include <cstring>
#include <dlfcn.h>
#include <link.h>
#include <string>

namespace KovaOS {

void* moduleHandleOf(const void* address) {
    Dl_info info{};
    if (!address || !dladdr(address, &info)) {
        return nullptr;
    }
    return info.dli_fbase;
}

namespace {

struct Search {
    std::string name;
    const void* found = nullptr;
};

int visit(dl_phdr_info* info, size_t, void* data) {
    auto* search = static_cast<Search*>(data);
    // glibc reports the main program with an empty name, so it is passed over.
    if (!info->dlpi_name || !*info->dlpi_name) {
        return 0;
    }
    std::string file = info->dlpi_name;
    // Without a slash find_last_of gives npos, and npos + 1 is 0, so the whole name stays.
    file = file.substr(file.find_last_of('/') + 1);
    // Cut at the first dot: libc.so.6 has the stem libc.
    const std::string stem = file.substr(0, file.find('.'));
    if (file != search->name && stem != search->name) {
        return 0;
    }
    // An address inside the object: its first loaded segment.
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        if (info->dlpi_phdr[i].p_type == PT_LOAD) {
            search->found =
                reinterpret_cast<const void*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
            // A non-zero answer ends the iteration, so the first match wins.
            return 1;
        }
    }
    return 0;
}

} // namespace

void* findLoadedModule(const char* name) {
    if (!name || !*name) {
        return nullptr;
    }
    Search search{name};
    dl_iterate_phdr(visit, &search);
    return search.found ? moduleHandleOf(search.found) : nullptr;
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
    // For size 8 the ten characters of /a/libx.so are cut to /a/libx and the terminator.
    const size_t copied = length < size_t(size) ? length : size_t(size) - 1;
    std::memcpy(buffer, info.dli_fname, copied);
    buffer[copied] = 0;
    return true;
}

} // namespace KovaOS
