// The C runtime heap's diagnostics: a walk over its entries and an integrity check, with the
// status codes of the Windows C runtime. The entries are a snapshot of glibc's statistics:
// one entry for the bytes in use, one for the free bytes and one for memory-mapped blocks.
#pragma once

#include <cstddef>

namespace KovaOS {

constexpr int HEAP_EMPTY = -1;
constexpr int HEAP_OK = -2;
constexpr int HEAP_BADBEGIN = -3;
constexpr int HEAP_BADNODE = -4;
constexpr int HEAP_END = -5;
constexpr int HEAP_BADPTR = -6;

constexpr int HEAP_FREEENTRY = 0;
constexpr int HEAP_USEDENTRY = 1;

struct HeapEntry {
    const void* pointer; // null starts a walk
    size_t size;
    int useFlag;
    int index; // position within the walk's snapshot
};

// Advances the walk: fills the next entry and answers HEAP_OK, or HEAP_END after the last.
int heapWalk(HeapEntry* entry);

// HEAP_OK when the heap is intact; HEAP_BADNODE while the damaged switch is on.
int heapCheck();

// Test switch: make heapCheck report a damaged heap.
void setHeapReportedDamaged(bool damaged);

} // namespace KovaOS
