#include "core/memory.h"
#include "platform/kova/valloc.h"

#include <new>

// The module's global allocation operators. Linked into each module with hidden visibility,
// so every module binds its own and all of them share the renderer core's heap.
namespace {
inline void* allocateOrThrow(size_t size) {
    if (void* p = KUtils::vmalloc(size)) {
        return p;
    }
    KUtils::reportAllocationFailure(size);
}
} // namespace

void* operator new(size_t size) {
    return allocateOrThrow(size);
}
void* operator new[](size_t size) {
    return allocateOrThrow(size);
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    return KUtils::vmalloc(size);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
    return KUtils::vmalloc(size);
}
void operator delete(void* p) noexcept {
    KUtils::vfree(p);
}
void operator delete[](void* p) noexcept {
    KUtils::vfree(p);
}
void operator delete(void* p, size_t) noexcept {
    KUtils::vfree(p);
}
void operator delete[](void* p, size_t) noexcept {
    KUtils::vfree(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    KUtils::vfree(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    KUtils::vfree(p);
}
