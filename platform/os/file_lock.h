// Whole-file range locks of an open stream, as LockFileEx / UnlockFileEx over offset 0 and
// length 0xFFFFFFFF'FFFFFFFF. They are open-file-description locks: another process is refused
// a conflicting lock, and closing another descriptor of the same file in this process keeps it.
#pragma once

#include <cstdint>
#include <cstdio>

namespace KovaOS {

constexpr uint32_t LOCKFILE_FAIL_IMMEDIATELY = 0x00000001;
constexpr uint32_t LOCKFILE_EXCLUSIVE_LOCK = 0x00000002;
constexpr uint32_t ERROR_LOCK_VIOLATION = 33;

// A shared or exclusive lock on the whole file. Refused: false with getLastError() =
// ERROR_LOCK_VIOLATION (or the code of another failure). Without failImmediately it waits.
bool lockFileEx(FILE* file, bool exclusive, bool failImmediately);
// Releases the lock this stream's description holds; false when it cannot.
bool unlockFileEx(FILE* file);

} // namespace KovaOS
