// Module handles: the load base of the shared object that holds an address, the role a Windows
// module handle plays. A module has no DllMain here, so its start-up code asks for its own
// handle by passing the address of one of its own symbols.
#pragma once

namespace KovaOS {

// The load base of the shared object (or the program) that contains address, as dladdr reports
// it; null when the address lies in no loaded object.
void* moduleHandleOf(const void* address);

} // namespace KovaOS
