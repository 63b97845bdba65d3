// Dynamic libraries, the Windows loader calls in portable form over dlopen: handles, exports,
// full path names and the loader's error texts. Paths are UTF-16 as the Windows calls take
// them (bytes that are not valid UTF-8 travel escaped, as the core's conversion carries them);
// '\' and '/' both separate folders.
#pragma once

#include "platform/os/file.h"

#include <cstdint>
#include <string>

namespace KovaOS {

constexpr uint32_t ERROR_BAD_EXE_FORMAT = 193;

using LibraryHandle = void*;

// Loads a library (dlopen, RTLD_NOW | RTLD_LOCAL): the handle, or null with the last error set:
// ERROR_MOD_NOT_FOUND when the file or a library it needs is missing, ERROR_BAD_EXE_FORMAT when
// the file is no loadable library (a folder, FIFO or device is refused without being opened);
// the loader's own text of the failure is kept for formatMessage on the calling thread. A name
// without a folder is taken in the working folder, never searched along the library path.
LibraryHandle loadLibraryW(const char16_t* path);
// Releases a handle of loadLibraryW; false (last error set) for null or when the loader fails.
bool freeLibrary(LibraryHandle handle);
// The export of that name, or null (last error ERROR_PROC_NOT_FOUND).
void* getProcAddress(LibraryHandle handle, const char* name);
constexpr uint32_t ERROR_PROC_NOT_FOUND = 127;

// The handles of loadLibraryW not yet freed, process-wide (a library loaded twice counts twice).
int liveLibraryHandles();

// The full path of path: a relative path is taken against the working folder, "." and ".."
// parts are resolved, doubled separators collapsed (a leading pair kept) and '/' written.
// Writes it terminated into buffer and answers its length in units (without the terminator);
// 0 (last error set) when no full path can be formed or it does not fit into units - 1 units.
// filePart, when given, points at the name after the last separator, or is null when the path
// ends with one.
uint32_t getFullPathNameW(const char16_t* path, char16_t* buffer, uint32_t units,
                          char16_t** filePart);

// The English text of a code; for ERROR_MOD_NOT_FOUND and ERROR_BAD_EXE_FORMAT the loader's
// text of the calling thread's last failure when there is one. Empty when there is no text.
std::string formatMessage(uint32_t code);

// The directory search of file.h behind UTF-16 names.
struct FindDataW {
    uint32_t attributes;
    int64_t size;
    int64_t lastWriteTime;
    char16_t fileName[260];
};
SearchHandle findFirstFileW(const char16_t* pattern, FindDataW* data);
bool findNextFileW(SearchHandle search, FindDataW* data);

} // namespace KovaOS
