/*
 * Wraps the core allocator with a no-throw form, 128-byte aligned blocks and a scope for
 * allocation tags, and turns a refused request into a logged diagnosis and an exception. The heap
 * figures come from walking the C runtime heap entry by entry.
 */
#include "core/memory.h"

#include "core/debug_print.h"
#include "core/exception_msg.h"
#include "platform/kova/valloc.h"
#include "platform/os/heap.h"

#include <cinttypes>

namespace KUtils {

uint64_t getFreeHeapMemory() {
    debugPrintf("[getFreeHeapMemory] Getting free heap memory.\n");
    KovaOS::HeapEntry entry{};
    uint64_t freeBytes = 0;
    uint64_t visited = 0;
    int status;
    // The walk resumes from entry, which must start zeroed; whatever status ends it is logged
    // below.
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

void* allocBytesNoThrow(size_t bytes) noexcept {
    try {
        return vmalloc(bytes);
    } catch (...) {
        return nullptr;
    }
}

void reportAllocationFailure(size_t size) {
    debugPrintf("[operator new] failed (size is %zu)\n", size);
    KovaOS::HeapEntry entry{};
    uint64_t heapTotal = 0;
    // Counts used and free entries alike, unlike getFreeHeapMemory().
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
    // The slack for the alignment must not wrap the request into a small block.
    if (size > SIZE_MAX - 256) {
        return nullptr;
    }
    auto* raw = static_cast<unsigned char*>(vmalloc(size + 256));
    if (!raw) {
        return nullptr;
    }
    // The gap is 1 to 128, never 0: an already aligned raw block still moves on by 128.
    size_t gap = 128 - reinterpret_cast<uintptr_t>(raw) % 128;
    // The raw pointer needs 8 bytes before the result. With raw % 128 = 124 the gap of 4 becomes
    // 132; the largest possible is 135, within the 256 spare bytes.
    if (gap < 8) {
        gap += 128;
    }
    unsigned char* result = raw + gap;
    reinterpret_cast<void**>(result)[-1] = raw;
    return result;
}

void alignedFree(void* block) {
    if (block) {
        // Reads back the address stored by alignedAlloc(), so only its blocks may be passed here.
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
