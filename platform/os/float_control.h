// The floating-point control bits of the SSE unit (MXCSR on x86-64): flush-to-zero (0x8000)
// and denormals-are-zero (0x0040). Elsewhere the nearest flush-to-zero setting applies.
#pragma once

#include <cstdint>

namespace KovaOS {

constexpr uint32_t kFlushToZero = 0x8000;
constexpr uint32_t kDenormalsAreZero = 0x0040;

uint32_t getFloatControl();
void setFloatControl(uint32_t bits);
// Sets both bits on the calling thread; they stay set.
void setFlushToZeroAndDenormalsAreZero();

} // namespace KovaOS
