/*
 * Wraps the KUtils heap calls so that exhaustion comes back as null or false; newArrayBytes checks
 * the byte count and then allocates through tryAllocate.
 */
#include "fluid/mesher/mesher_alloc.h"

#include "fluid/util/log_message.h"
#include "platform/kova/valloc.h"

#include <cerrno>
#include <limits>

namespace TRNUtils {

void* tryAllocate(size_t bytes) noexcept {
    // An empty request asks for one byte, so null does not stand for an empty block.
    return KUtils::vmalloc(bytes == 0 ? 1 : bytes);
}

void* tryAllocateZeroed(size_t bytes) noexcept {
    errno = 0;
    void* block = KUtils::vcalloc(bytes == 0 ? 1 : bytes, 1);
    if (errno == ENOMEM) {
        KUtils::vfree(block);
        return nullptr;
    }
    return block;
}

void tryFree(void* block) noexcept {
    if (block) {
        KUtils::vfree(block);
    }
}

bool newArrayBytes(void*& out, int64_t n, size_t elementSize) noexcept {
    out = nullptr;
    // Dividing tests the product before it is formed: with 8-byte elements and a 64-bit size_t, n
    // may reach 2^61 - 1.
    if (n >= 0 && elementSize > 0 &&
        uint64_t(n) <= std::numeric_limits<size_t>::max() / elementSize) {
        out = tryAllocate(size_t(n) * elementSize);
    }
    if (!out) {
        logMessage("[ERROR] newArray failed to allocate %.0f\n", double(n));
        return false;
    }
    return true;
}

} // namespace TRNUtils
