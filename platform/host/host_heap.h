// The host's heap. Objects a module hands to the host are allocated here and freed here, whatever
// global operator new/delete each side binds: every host base class that a module derives from
// and the host deletes declares KOVA_HOST_HEAP_OPERATORS.
#pragma once

#include <cstddef>
#include <new>

namespace KovaHost {

// malloc-backed; answers null when the system has no memory (hostHeapAlloc(0) gives a block).
void* hostHeapAlloc(std::size_t size) noexcept;
// Frees a block of hostHeapAlloc; null does nothing.
void hostHeapFree(void* block) noexcept;

} // namespace KovaHost

// Class-level allocation operators over the host heap: the throwing and the std::nothrow form.
#define KOVA_HOST_HEAP_OPERATORS                                                                   \
    static void* operator new(std::size_t size);                                                   \
    static void* operator new(std::size_t size, const std::nothrow_t&) noexcept;                   \
    static void operator delete(void* block) noexcept;                                             \
    static void operator delete(void* block, const std::nothrow_t&) noexcept

#define KOVA_HOST_HEAP_OPERATORS_DEFINE(Class)                                                     \
    void* Class::operator new(std::size_t size) {                                                  \
        void* p = ::KovaHost::hostHeapAlloc(size);                                                 \
        if (!p) {                                                                                  \
            throw std::bad_alloc();                                                                \
        }                                                                                          \
        return p;                                                                                  \
    }                                                                                              \
    void* Class::operator new(std::size_t size, const std::nothrow_t&) noexcept {                  \
        return ::KovaHost::hostHeapAlloc(size);                                                    \
    }                                                                                              \
    void Class::operator delete(void* block) noexcept {                                            \
        ::KovaHost::hostHeapFree(block);                                                           \
    }                                                                                              \
    void Class::operator delete(void* block, const std::nothrow_t&) noexcept {                     \
        ::KovaHost::hostHeapFree(block);                                                           \
    }
