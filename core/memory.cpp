#include "core/memory.h"

#include "core/debug_print.h"
#include "core/exception_msg.h"
#include "platform/kova/valloc.h"
#include "platform/os/heap.h"

#include <cinttypes>
#include <new>

namespace KUtils {

uint64_t getFreeHeapMemory() {
    debugPrintf("[getFreeHeapMemory] Getting free heap memory.\n");
    KovaOS::HeapEntry entry{};
    uint64_t freeBytes = 0;
    uint64_t visited = 0;
    int status;
    while ((status = KovaOS::heapWalk(&entry)) == KovaOS::HEAP_OK) {
        ++visited;
        if (entry.useFlag != KovaOS::HEAP_USEDENTRY) {
            freeBytes += entry.size;
        }
    }
    debugPrintf("[getFreeHeapMemory] heapstatus=%i\n", status);
    debugPrintf("[getFreeHeapMemory] Number of blocks visited: %" PRIu64 "\n", visited);
    return freeBytes;
}

void reportAllocationFailure(size_t size) {
    debugPrintf("[operator new] failed (size is %zu)\n", size);
    KovaOS::HeapEntry entry{};
    uint64_t heapTotal = 0;
    while (KovaOS::heapWalk(&entry) == KovaOS::HEAP_OK) {
        heapTotal += entry.size;
    }
    uint64_t freeTotal = getFreeHeapMemory();
    ExceptionMsg error("Memory allocation failure; %zu bytes requested; %" PRIu64
                       " bytes already in heap; %" PRIu64 " bytes free heap space.",
                       size, heapTotal, freeTotal);
    if (KovaOS::heapCheck() != KovaOS::HEAP_OK) {
        error.append(" Heap is reported damaged.\n");
    }
    throw error;
}

void* alignedAlloc(size_t size) {
    auto* raw = static_cast<unsigned char*>(vmalloc(size + 256));
    if (!raw) {
        return nullptr;
    }
    size_t gap = 128 - reinterpret_cast<uintptr_t>(raw) % 128;
    if (gap < 8) {
        gap += 128;
    }
    unsigned char* result = raw + gap;
    reinterpret_cast<void**>(result)[-1] = raw;
    return result;
}

void alignedFree(void* block) {
    if (block) {
        vfree(static_cast<void**>(block)[-1]);
    }
}

void alignedFreeArray(void* block) {
    alignedFree(block);
}

void popAllocTag(const uint64_t& tag) {
    vallocPopTag(tag);
}

AllocTagScope::AllocTagScope(uint64_t tag) : m_tag(tag) {
    vallocPushTag(tag, 0, 0);
}

AllocTagScope::~AllocTagScope() {
    popAllocTag(m_tag);
}

} // namespace KUtils

// The module's global allocation operators. Linked into each module with hidden visibility,
// so every module binds its own and all of them share the renderer core's heap.
namespace {
inline void* allocateOrThrow(size_t size) {
    if (void* p = KUtils::vmalloc(size)) {
        return p;
    }
    KUtils::reportAllocationFailure(size);
}
} // namespace

void* operator new(size_t size) {
    return allocateOrThrow(size);
}
void* operator new[](size_t size) {
    return allocateOrThrow(size);
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    return KUtils::vmalloc(size);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
    return KUtils::vmalloc(size);
}
void operator delete(void* p) noexcept {
    KUtils::vfree(p);
}
void operator delete[](void* p) noexcept {
    KUtils::vfree(p);
}
void operator delete(void* p, size_t) noexcept {
    KUtils::vfree(p);
}
void operator delete[](void* p, size_t) noexcept {
    KUtils::vfree(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    KUtils::vfree(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    KUtils::vfree(p);
}
