// Allocation through the renderer core: the global allocation operators of every module call
// vmalloc/vfree, and report and throw ExceptionMsg when the core refuses a request.
#pragma once

#include <cstddef>
#include <cstdint>

namespace KUtils {

// Bytes in the free entries of the C runtime heap; logs three diagnostic lines.
uint64_t getFreeHeapMemory();

// The out-of-memory path of operator new: logs the heap diagnosis and throws ExceptionMsg.
[[noreturn]] void reportAllocationFailure(size_t size);

// 128-byte aligned blocks; the raw block's address sits in the 8 bytes before the result.
void* alignedAlloc(size_t size);
void alignedFree(void* block);
void alignedFreeArray(void* block);

// A block from the renderer core's allocator (release it with vfree), or null when the core
// refuses or throws; never throws. For containers that report a failed growth as an answer.
void* allocBytesNoThrow(size_t bytes) noexcept;

// Room for count elements of T (raw memory, nothing constructed), or null on any failure, a
// byte size that does not fit size_t included.
template <class T>
T* allocOrNull(size_t count) noexcept {
    if (count > SIZE_MAX / sizeof(T)) {
        return nullptr;
    }
    return static_cast<T*>(allocBytesNoThrow(count * sizeof(T)));
}

// Closes an allocation-tag scope opened with vallocPushTag.
void popAllocTag(const uint64_t& tag);

// Scope guard over an allocation tag.
class AllocTagScope {
public:
    explicit AllocTagScope(uint64_t tag);
    ~AllocTagScope();
    AllocTagScope(const AllocTagScope&) = delete;
    AllocTagScope& operator=(const AllocTagScope&) = delete;

private:
    uint64_t m_tag;
};

} // namespace KUtils
