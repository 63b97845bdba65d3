// The fluid library's allocation, which never throws: arrays of n elements and single objects
// from the renderer heap, null on failure. A failure logs "[ERROR] newArray failed to allocate
// %.0f\n" (the element count) or "[ERROR] newObject failed to allocate!\n". An element count
// whose byte size does not fit size_t is a failure.
//
// The arrays' blocks are raw memory: their elements are neither constructed nor destroyed here.
#pragma once

#include <cstddef>
#include <new>
#include <utility>

namespace TRNUtils {

// n elements of elementSize bytes; null (logged) on failure; null without a line for n = 0.
void* allocArrayBytes(size_t n, size_t elementSize) noexcept;
// Resizes a block of allocArrayBytes to n elements, keeping its first bytes (a null block is a
// new allocation). Null (logged) on failure, when the old block stays as it was.
void* reallocArrayBytes(void* block, size_t n, size_t elementSize) noexcept;
// Gives back a block of allocArrayBytes; null is ignored.
void freeArrayBytes(void* block) noexcept;

template <class T>
T* allocArray(size_t n) noexcept {
    return static_cast<T*>(allocArrayBytes(n, sizeof(T)));
}
template <class T>
void freeArray(T* block) noexcept {
    freeArrayBytes(const_cast<void*>(static_cast<const void*>(block)));
}

int* allocIntArray(size_t n) noexcept;
float* allocFloatArray(size_t n) noexcept;
unsigned char* allocByteArray(size_t n) noexcept;
void freeIntArray(int* block) noexcept;
void freeFloatArray(float* block) noexcept;
void freeByteArray(unsigned char* block) noexcept;

// Logs the object allocation failure line.
void reportObjectAllocationFailure() noexcept;

// A new T from the renderer heap, or null (logged) when the heap refuses. Exceptions of T's
// constructor pass.
template <class T, class... Args>
T* newObject(Args&&... args) {
    void* block = ::operator new(sizeof(T), std::nothrow);
    if (!block) {
        reportObjectAllocationFailure();
        return nullptr;
    }
    try {
        return ::new (block) T(std::forward<Args>(args)...);
    } catch (...) {
        ::operator delete(block);
        throw;
    }
}

template <class T>
void deleteObject(T* object) noexcept {
    delete object;
}

} // namespace TRNUtils
