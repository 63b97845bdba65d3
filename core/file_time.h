// File modification times, for callers that recognise a file unchanged since they read it.
#pragma once

#include <cstdint>

namespace KUtils {

// Seconds since 1970, UTC; 0 for a null or empty path or a file that cannot be examined.
int64_t getFileModificationTime(const char* path);
// The modification time at the file system's full resolution, in nanoseconds since 1970; 0 for
// a null or empty path or a file that cannot be examined. size (optional) receives the size
// from the same query, -1 when there is none.
uint64_t getFileModificationTimeNs(const char* path, int64_t* size = nullptr);

} // namespace KUtils
