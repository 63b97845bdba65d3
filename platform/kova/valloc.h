// Allocator of the renderer core: one heap shared by every module, with allocation tags and
// per-thread memory data. Thread-safe; never calls operator new.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__GNUC__)
#define KOVA2020_API __attribute__((visibility("default")))
#else
#define KOVA2020_API
#endif

namespace KUtils {

KOVA2020_API void* vmalloc(size_t size);
KOVA2020_API void* vcalloc(size_t count, size_t size);
KOVA2020_API void* vrealloc(void* block, size_t size);
KOVA2020_API void vfree(void* block);

// Allocation tags: the calling thread's current tag, under which its blocks are counted.
KOVA2020_API void vallocPushTag(uint64_t tag, uint64_t reserved0, uint64_t reserved1);
KOVA2020_API void vallocPopTag(uint64_t tag);
KOVA2020_API void vallocGetTag(uint64_t* tag);

// Whether the core's own default allocations are enabled; callers that copy or release
// stored texts save and restore it.
KOVA2020_API int vallocGetDefaultAllocationsEnable();
KOVA2020_API void vallocSetDefaultAllocations(int value);

// Per-thread memory data. While a record is installed, the thread's current tag is the word
// the caller handed in with it.
KOVA2020_API void vallocInitializeForCurrentThread();
KOVA2020_API void vallocTerminateForCurrentThread();
KOVA2020_API void vallocSetMemoryDataForCurrentThread(void* record, uint64_t* currentTag);
KOVA2020_API void* vallocGetMemoryDataForCurrentThread();

} // namespace KUtils
