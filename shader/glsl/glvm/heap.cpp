/*
 * Keeps one process-wide pointer to the current allocation table, which starts at the C library's
 * wrappers; heap() reads it and setHeapHooks() swaps it with relaxed atomics.
 */
#include "shader/glsl/glvm/heap.h"

#include <atomic>
#include <cstdlib>

namespace glvm_detail {

namespace {

void* cMalloc(size_t size) {
    return std::malloc(size);
}
void* cCalloc(size_t n, size_t size) {
    return std::calloc(n, size);
}
void* cRealloc(void* p, size_t size) {
    return std::realloc(p, size);
}
void cFree(void* p) {
    std::free(p);
}

const HeapHooks kCHeap{cMalloc, cCalloc, cRealloc, cFree};
std::atomic<const HeapHooks*> gHooks{&kCHeap};

} // namespace

const HeapHooks& heap() {
    return *gHooks.load(std::memory_order_relaxed);
}

void setHeapHooks(const HeapHooks* hooks) {
    // Stores the pointer without copying the table, so it must outlive its use.
    gHooks.store(hooks ? hooks : &kCHeap, std::memory_order_relaxed);
}

} // namespace glvm_detail
