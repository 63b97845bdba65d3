/*
 * Makes and ends critical sections in storage the caller owns: placement new constructs, an
 * explicit destructor call ends, and no memory is allocated or freed.
 */
#include "core/critical_section_lock.h"

#include <new>

namespace KUtils {

CriticalSection* initCriticalSection(CriticalSection* section) {
    return new (section) CriticalSection(0);
}

CriticalSection* initCriticalSectionSpin(CriticalSection* section) {
    return new (section) CriticalSection(kCriticalSectionSpinCount);
}

void deleteCriticalSection(CriticalSection* section) noexcept {
    section->~CriticalSection();
}

} // namespace KUtils
