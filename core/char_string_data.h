// The shared text record behind a CharString: its allocator functions, the text buffer and a
// plain (single-thread) reference count.
#pragma once

#include <cstddef>
#include <cstdint>

namespace KUtils {

struct CharStringData {
    using ReallocFunction = void* (*)(void* block, size_t size);
    using FreeFunction = void (*)(void* block);

    ReallocFunction reallocFunction = nullptr;
    FreeFunction freeFunction = nullptr;
    char* text = nullptr;
    int32_t refCount = 0;

    CharStringData() = default;
    // A record with a buffer of n bytes (first byte 0), or none when n <= 0.
    explicit CharStringData(int n) { init(this, n); }

    // Binds the record to the renderer core's allocator, count 1, buffer of n bytes.
    static CharStringData* init(CharStringData* record, int n);

    // Resizes the buffer to n bytes through the stored reallocation function; answers whether
    // the buffer now has that size (the old buffer stays on failure).
    bool resize(int n);

    // Frees the buffer and then the record itself through the stored free function.
    void destroy();

    // A record allocated from the renderer core's heap.
    static CharStringData* create(int n);
};

} // namespace KUtils
