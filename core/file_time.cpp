/*
 * Answers each query from one stat call, which follows symbolic links, so a linked file reports
 * its target's time.
 */
#include "core/file_time.h"

#include <sys/stat.h>

namespace KUtils {

int64_t getFileModificationTime(const char* path) {
    struct stat st;
    if (!path || !*path || ::stat(path, &st) != 0) {
        return 0;
    }
    return int64_t(st.st_mtime);
}

uint64_t getFileModificationTimeNs(const char* path, int64_t* size) {
    struct stat st;
    // Set before the checks, so that the early return leaves -1.
    if (size) {
        *size = -1;
    }
    if (!path || !*path || ::stat(path, &st) != 0) {
        return 0;
    }
    if (size) {
        *size = int64_t(st.st_size);
    }
    return uint64_t(st.st_mtim.tv_sec) * 1000000000u + uint64_t(st.st_mtim.tv_nsec);
}

} // namespace KUtils
