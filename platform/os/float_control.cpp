/*
 * Maps the two flush bits onto the processor's floating-point control register, with one get/set
 * pair compiled per architecture and an inert pair for the others.
 */
#include "platform/os/float_control.h"

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

namespace KovaOS {

#if defined(__x86_64__) || defined(__i386__)

uint32_t getFloatControl() {
    return _mm_getcsr();
}

void setFloatControl(uint32_t bits) {
    _mm_setcsr(bits);
}

#elif defined(__aarch64__)

// FPCR.FZ (bit 24) flushes both inputs and results; it stands for both bits.
uint32_t getFloatControl() {
    uint64_t fpcr;
    __asm__ volatile("mrs %0, fpcr" : "=r"(fpcr));
    return (fpcr & (uint64_t(1) << 24)) ? (kFlushToZero | kDenormalsAreZero) : 0;
}

void setFloatControl(uint32_t bits) {
    uint64_t fpcr;
    // Read first, so that the write changes FZ alone and the rounding mode and other fields
    // survive.
    __asm__ volatile("mrs %0, fpcr" : "=r"(fpcr));
    if (bits & (kFlushToZero | kDenormalsAreZero)) {
        fpcr |= uint64_t(1) << 24;
    } else {
        fpcr &= ~(uint64_t(1) << 24);
    }
    __asm__ volatile("msr fpcr, %0" : : "r"(fpcr));
}

#else

uint32_t getFloatControl() {
    return 0;
}

void setFloatControl(uint32_t) {}

#endif

void setFlushToZeroAndDenormalsAreZero() {
    // Merging with the current value keeps the thread's other MXCSR bits on x86.
    setFloatControl(getFloatControl() | kFlushToZero | kDenormalsAreZero);
}

} // namespace KovaOS
