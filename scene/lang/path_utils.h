// Path and file helpers of the scene-import module. Paths are UTF-8 and may use '/' and '\'
// alike; the helpers produce '/'. Which paths are absolute is the platform's rule of
// isAbsolutePath (core/text_utils.h).
#pragma once

#include "core/char_string.h"
#include "core/file_list.h"
#include "core/file_time.h"
#include "core/path_helpers.h"

#include <cstdint>

namespace KUtils {

// True unless the path is absolute; also for null and empty paths.
bool isRelativePath(const char* path);

// getNormalizedPath (core/path_helpers.h) under the scene module's name.
inline CharString normalizePath(const char* path) {
    return getNormalizedPath(path);
}

// In place: every '/' and '\' becomes separator ('/' when 0), then, from the second character
// on, every run of separators shrinks to one. Answers the characters changed plus those
// removed (0 for a null or empty path).
int normalizePathSeparators(char* path, char separator);

// getFileDirectory: core/path_helpers.h.
// The normalised path after its last separator; all of it when it has none.
CharString getFileName(const char* path);

// joinPaths (core/path_helpers.h) under the scene module's name.
inline CharString joinPath(const char* folder, const char* name) {
    return joinPaths(folder, name);
}

// The process's current folder; a null string when the system reports none.
CharString getCurrentDirectory();

// Makes the folder of file (resolved against the current folder) the process's current folder
// and copies that folder into folderOut (at most folderCapacity - 1 characters). Answers 1 on
// success; 0 for a null or empty name or when the folder cannot be entered, folderOut then
// empty. The change is process-wide.
int changeDirectoryToFileFolder(const char* file, char* folderOut, int folderCapacity);

struct FileStat {
    int64_t size = 0;
    int64_t modificationTime = 0; // seconds since 1970, UTC
    int64_t accessTime = 0;
    int64_t changeTime = 0;
};

// 0 with the record filled, otherwise the C errno (22 when errno is 0).
int statUtf8(FileStat* record, const char* path);
// -1 for a null or empty path or a file that cannot be examined.
int64_t getFileSize(const char* path);
// getFileModificationTime and getFileModificationTimeNs: core/file_time.h.

// StringList and listDirectory: core/file_list.h.

} // namespace KUtils
