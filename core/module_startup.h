// Module-wide objects of the core library. They are made by the static initialisation of the
// core library while the module loads, before any plug-in entry point runs, in the order
// below, and released at unload in the reverse order; afterwards the tables are only read.
// None of them throws while the module loads: the build properties are made on first use, and
// the EXR attribute names are read on first use when memory ran out at load.
// Classes that keep module-wide state own a ModuleLock (core/critical_section_lock.h) defined
// at namespace scope beside them, made and deleted the same way.
#pragma once

#include "core/char_string.h"
#include "core/critical_section_lock.h"
#include "core/string_hash_map.h"
#include "core/table.h"

namespace KUtils {

// Guards the one-time initialisation of the EXR library (spin count 2000).
CriticalSection& exrInitLock();

// Build properties by name. "kovarevision" holds "REVISION DATE TIME" (the build date and
// time as the compiler writes them) when the build has a revision text; ours has none, so the
// table is empty.
const StringHashMap<CharString>& buildProperties();
// Fills `table` as the start-up does for a build whose revision text is `revision`.
void addBuildProperties(StringHashMap<CharString>& table, const char* revision);

// Names of the EXR header attributes that take part in image identity hashing, read once at
// start-up from "KOVA_EXR_HASH_ATTRIBUTES" (names separated by ';'); empty when it is unset.
const Table<CharString>& exrHashAttributes();
// Replaces `names` with the non-empty ';'-separated pieces of "KOVA_EXR_HASH_ATTRIBUTES" as it
// is now; leaves it untouched when the variable is unset or empty.
void readExrHashAttributes(Table<CharString>& names);

// The Radiance HDR exponent table: entry 0 is 0, entry e (1 .. 255) is 2^(e - 136).
extern float rgbeScaleTable[256];

} // namespace KUtils
