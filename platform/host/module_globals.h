// A module's globals are built while dlopen runs, where an exception would end the process.
// The host's descriptor types, and modules for their own globals, call this instead of
// throwing; the module loader then refuses the module whose loading called it.
#pragma once

namespace KovaHost {

void noteFailedStaticConstruction();

} // namespace KovaHost
