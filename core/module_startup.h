// Module-wide objects of the core library. They are made by the static initialisation of the
// core library while the module loads, before any plug-in entry point runs, in the order
// below, and released at unload in the reverse order; afterwards the tables are only read.
#pragma once

#include "core/critical_section_lock.h"

namespace KUtils {

// Guards the one-time initialisation of the EXR library (spin count 2000).
CriticalSection& exrInitLock();

// The Radiance HDR exponent table: entry 0 is 0, entry e (1 .. 255) is 2^(e - 136).
extern float rgbeScaleTable[256];

} // namespace KUtils
