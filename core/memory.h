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
