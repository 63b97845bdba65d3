#include "core/exception_msg.h"
#include "core/module_export.h"

#include <cstddef>
#include <cstring>
#include <new>

KOVA_MODULE_EXPORT void* probeOperatorNew() {
    return reinterpret_cast<void*>(static_cast<void* (*)(size_t)>(&::operator new));
}

KOVA_MODULE_EXPORT void* probeAllocate(size_t size) {
    return new char[size];
}

KOVA_MODULE_EXPORT void probeRelease(void* block) {
    delete[] static_cast<char*>(block);
}

// Answers whether an allocation the core refused came back as the library's exception.
KOVA_MODULE_EXPORT int probeRefusedAllocation(size_t size, char* message, size_t capacity) {
    try {
        // Held in a volatile: an optimiser may drop a new/delete pair whose block goes unused.
        char* volatile block = new char[size];
        delete[] block;
    } catch (const KUtils::ExceptionMsg& e) {
        std::strncpy(message, e.getMessage(), capacity - 1);
        message[capacity - 1] = 0;
        return 1;
    }
    return 0;
}
