// A heap hook for tests: counts the calls and the live blocks, and fails the call of a chosen
// number. Installed for the scope of one object.
#pragma once

#include "shader/glsl/glvm/heap.h"

#include <cstdint>

namespace glvm_detail::testing {

class CountingHeap {
public:
    CountingHeap();
    ~CountingHeap();
    CountingHeap(const CountingHeap&) = delete;
    CountingHeap& operator=(const CountingHeap&) = delete;

    // The allocation (malloc, calloc or realloc) numbered `n` from now, counting from 0, fails;
    // -1 fails none.
    void failAt(int64_t n);

    int64_t live() const;        // blocks allocated and not freed
    int64_t allocations() const; // allocation calls so far, failed ones included
    int64_t frees() const;       // free calls of a non-null pointer
};

} // namespace glvm_detail::testing
