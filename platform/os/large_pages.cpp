#include "platform/os/large_pages.h"

#include <cstdint>

#ifdef __linux__
#include <sys/mman.h>
#endif

namespace KovaOS {

void adviseLargePages(void* block, size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (!block || bytes < 2 * kLargePageBytes) {
        return;
    }
    const uintptr_t begin = reinterpret_cast<uintptr_t>(block);
    const uintptr_t first = (begin + kLargePageBytes - 1) & ~uintptr_t(kLargePageBytes - 1);
    const uintptr_t last = (begin + bytes) & ~uintptr_t(kLargePageBytes - 1);
    if (last > first) {
        // Advice only: a refusal (no huge page support) leaves the block as it is.
        (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    }
#else
    (void)block;
    (void)bytes;
#endif
}

} // namespace KovaOS
