/*
 * Routes the interpreter's heap calls to the C allocator while counting them, and makes one chosen
 * call return null. The counters are file-wide because the hooks are plain functions; constructing
 * the object resets and installs them, destroying it removes the hooks.
 */
#include "shader/glsl/glvm/testing/counting_heap.h"

#include <cstdlib>

namespace glvm_detail::testing {

namespace {

// One hook at a time; tests of the interpreter run on one thread.
int64_t gLive = 0;
int64_t gCalls = 0;
int64_t gFrees = 0;
int64_t gFailAt = -1;

// Compares before counting, so numbering starts at 0 and the -1 of "none" cannot match.
bool failNow() {
    const bool fail = gCalls == gFailAt;
    ++gCalls;
    return fail;
}

void* countedMalloc(size_t size) {
    if (failNow()) {
        return nullptr;
    }
    void* p = std::malloc(size);
    gLive += p != nullptr;
    return p;
}

void* countedCalloc(size_t n, size_t size) {
    if (failNow()) {
        return nullptr;
    }
    void* p = std::calloc(n, size);
    gLive += p != nullptr;
    return p;
}

void* countedRealloc(void* old, size_t size) {
    if (failNow()) {
        return nullptr;
    }
    void* p = std::realloc(old, size);
    // A new block adds 1. A resized one adds 0, and so does a failure, which leaves the old block
    // allocated.
    gLive += (p != nullptr) - (old != nullptr && p != nullptr);
    return p;
}

void countedFree(void* p) {
    if (p) {
        --gLive;
        ++gFrees;
    }
    std::free(p);
}

const HeapHooks kHooks{countedMalloc, countedCalloc, countedRealloc, countedFree};

} // namespace

CountingHeap::CountingHeap() {
    gLive = gCalls = gFrees = 0;
    gFailAt = -1;
    setHeapHooks(&kHooks);
}

CountingHeap::~CountingHeap() {
    setHeapHooks(nullptr);
}

void CountingHeap::failAt(int64_t n) {
    // After 3 calls, failAt(0) stores 3 and the very next call fails, once.
    gFailAt = n < 0 ? -1 : gCalls + n;
}
int64_t CountingHeap::live() const {
    return gLive;
}
int64_t CountingHeap::allocations() const {
    return gCalls;
}
int64_t CountingHeap::frees() const {
    return gFrees;
}

} // namespace glvm_detail::testing
