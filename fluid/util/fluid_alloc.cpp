/*
 * Raw array memory that reports failure by a null return and a log line. The int, float and byte
 * functions go through the header's templates, which pass the element size down to
 * allocArrayBytes, where the byte count is checked for overflow. Blocks obtained there can be
 * resized by reallocArrayBytes and go back through freeArrayBytes.
 */
#include "fluid/util/fluid_alloc.h"

#include "fluid/util/log_message.h"
#include "platform/kova/valloc.h"

#include <cstdint>

namespace TRNUtils {

void* allocArrayBytes(size_t n, size_t elementSize) noexcept {
    if (n == 0 || elementSize == 0) {
        return nullptr;
    }
    void* block = nullptr;
    // Dividing tests the product without computing it: with 4-byte elements and a 64-bit size_t, n
    // = 2^62 is refused, where n * 4 would wrap to 0.
    if (n <= SIZE_MAX / elementSize) {
        // The core's nothrow array form: the renderer heap's vmalloc, null on failure.
        block = ::operator new[](n* elementSize, std::nothrow);
    }
    if (!block) {
        logMessage("[ERROR] newArray failed to allocate %.0f\n", double(n));
    }
    return block;
}

void* reallocArrayBytes(void* block, size_t n, size_t elementSize) noexcept {
    if (!block) {
        return allocArrayBytes(n, elementSize);
    }
    void* fresh = nullptr;
    // A zero size is refused too, so unlike allocArrayBytes it ends in the log line below, with
    // block still allocated.
    if (n > 0 && elementSize > 0 && n <= SIZE_MAX / elementSize) {
        // The core's array operators are vmalloc and vfree: their blocks resize in place.
        fresh = KUtils::vrealloc(block, n * elementSize);
    }
    if (!fresh) {
        logMessage("[ERROR] newArray failed to allocate %.0f\n", double(n));
    }
    return fresh;
}

void freeArrayBytes(void* block) noexcept {
    ::operator delete[](block);
}

int* allocIntArray(size_t n) noexcept {
    return allocArray<int>(n);
}
float* allocFloatArray(size_t n) noexcept {
    return allocArray<float>(n);
}
unsigned char* allocByteArray(size_t n) noexcept {
    return allocArray<unsigned char>(n);
}
void freeIntArray(int* block) noexcept {
    freeArray(block);
}
void freeFloatArray(float* block) noexcept {
    freeArray(block);
}
void freeByteArray(unsigned char* block) noexcept {
    freeArray(block);
}

void reportObjectAllocationFailure() noexcept {
    logMessage("[ERROR] newObject failed to allocate!\n");
}

} // namespace TRNUtils
