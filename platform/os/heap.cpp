/*
 * Serves heap walks from a thread-local copy of mallinfo2's totals, so a walk must stay on the
 * thread that began it, and heap checks from a process-wide switch.
 */
#include "platform/os/heap.h"

#include <atomic>
#include <malloc.h>

namespace KovaOS {

namespace {
std::atomic<bool> gDamaged{false};

// The entry sizes of one walk, taken when the walk starts.
struct Snapshot {
    size_t sizes[3];
    int flags[3];
};
thread_local Snapshot tlsSnapshot{};

// A stable non-null token for each entry position.
char gEntryTokens[3];
} // namespace

int heapWalk(HeapEntry* entry) {
    if (!entry) {
        return HEAP_BADPTR;
    }
    int next = 0;
    if (!entry->pointer) {
        struct mallinfo2 info = mallinfo2();
        tlsSnapshot = {{info.uordblks, info.fordblks, info.hblkhd},
                       {HEAP_USEDENTRY, HEAP_FREEENTRY, HEAP_USEDENTRY}};
    } else {
        next = entry->index + 1;
    }
    // Zero totals are skipped: sizes {4096, 0, 8192} give index 0, then 2, then HEAP_END.
    while (next < 3 && tlsSnapshot.sizes[next] == 0) {
        ++next;
    }
    if (next >= 3) {
        return HEAP_END;
    }
    // Being non-null, the token makes the next call continue instead of taking a new snapshot.
    entry->pointer = &gEntryTokens[next];
    entry->size = tlsSnapshot.sizes[next];
    entry->useFlag = tlsSnapshot.flags[next];
    entry->index = next;
    return HEAP_OK;
}

int heapCheck() {
    return gDamaged.load(std::memory_order_relaxed) ? HEAP_BADNODE : HEAP_OK;
}

void setHeapReportedDamaged(bool damaged) {
    gDamaged.store(damaged, std::memory_order_relaxed);
}

} // namespace KovaOS
