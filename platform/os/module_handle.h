// Module handles: the load base of the shared object that holds an address, the role a Windows
// module handle plays. A module has no DllMain here, so its start-up code asks for its own
// handle by passing the address of one of its own symbols.
#pragma once

namespace KovaOS {

// The load base of the shared object (or the program) that contains address, as dladdr reports
// it; null when the address lies in no loaded object.
void* moduleHandleOf(const void* address);

// The file name of the shared object (or the program) that contains address, as dladdr
// reports it, copied with at most size - 1 bytes and terminated. Answers false, with the last
// error set (ERROR_INVALID_PARAMETER for a null buffer or size < 1, ERROR_MOD_NOT_FOUND when
// the address lies in no loaded object) and the buffer emptied where there is one.
bool moduleFileNameOf(const void* address, char* buffer, int size);

// The handle (as moduleHandleOf gives it) of a loaded shared object whose file is named name
// (its stem, "kovamatedit", or its whole file name, "kovamatedit.so"); null when none is loaded.
// Never loads anything.
void* findLoadedModule(const char* name);

} // namespace KovaOS
