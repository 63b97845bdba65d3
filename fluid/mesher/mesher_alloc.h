// The mesher's allocation from the renderer core's heap in the form that yields no block
// instead of raising.
#pragma once

#include <cstddef>
#include <cstdint>

namespace TRNUtils {

// bytes from the heap, or null.
void* tryAllocate(size_t bytes) noexcept;
// Zero-filled bytes, or null; the C error number is cleared first and a block handed out with
// it set to ENOMEM counts as none (and is given back).
void* tryAllocateZeroed(size_t bytes) noexcept;
void tryFree(void* block) noexcept;

// n elements; on exhaustion out is null, "[ERROR] newArray failed to allocate %.0f\n" is
// logged with n and the answer is false. A count whose bytes overflow is exhaustion.
bool newArrayBytes(void*& out, int64_t n, size_t elementSize) noexcept;
template <class T>
bool newArray(T*& out, int64_t n) noexcept {
    void* block = nullptr;
    const bool ok = newArrayBytes(block, n, sizeof(T));
    out = static_cast<T*>(block);
    return ok;
}

} // namespace TRNUtils
