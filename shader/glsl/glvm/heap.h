// The C heap behind the interpreter's machines and pools, reached through one hook so that
// tests can count the calls and make any of them fail.
#pragma once

#include <cstddef>

namespace glvm_detail {

struct HeapHooks {
    void* (*allocate)(size_t size);                 // malloc
    void* (*allocateZeroed)(size_t n, size_t size); // calloc
    void* (*reallocate)(void* p, size_t size);      // realloc
    void (*release)(void* p);                       // free
};

// The hooks in use; the C library's functions unless a test replaced them.
const HeapHooks& heap();
// Installs hooks (null restores the C library's). Not for use while machines run.
void setHeapHooks(const HeapHooks* hooks);

inline void* heapAlloc(size_t size) {
    return heap().allocate(size);
}
inline void* heapCalloc(size_t n, size_t size) {
    return heap().allocateZeroed(n, size);
}
inline void* heapRealloc(void* p, size_t size) {
    return heap().reallocate(p, size);
}
inline void heapFree(void* p) {
    heap().release(p);
}

} // namespace glvm_detail
