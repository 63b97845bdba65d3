/*
 * Turns paths with mixed separators into '/' form, splits off file names, and asks the system for
 * the current folder, file sizes and times. Splitting normalises the path first, then looks for
 * its last separator. Entering a file's folder chains current folder, join, folder part and chdir,
 * so afterwards relative paths resolve differently in the whole process.
 */
#include "scene/lang/path_utils.h"

#include "core/text_utils.h"
#include "platform/os/file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace KUtils {
namespace {

bool isSeparator(char c) {
    return c == '/' || c == '\\';
}

// The position of the last separator of either kind, or -1.
int lastSeparator(const char* text) {
    int last = -1;
    for (int i = 0; text && text[i]; ++i) {
        if (isSeparator(text[i])) {
            last = i;
        }
    }
    return last;
}

} // namespace

bool isRelativePath(const char* path) {
    return !isAbsolutePath(path);
}

int normalizePathSeparators(char* path, char separator) {
    if (!path || !*path) {
        return 0;
    }
    const char sep = separator ? separator : '/';
    int changed = 0;
    for (char* p = path; *p; ++p) {
        if (isSeparator(*p) && *p != sep) {
            *p = sep;
            ++changed;
        }
    }
    int removed = 0;
    char* out = path + 1;
    for (const char* in = path + 1; *in; ++in) {
        // out - 1 equals path only for the second character, so a leading pair as in "//srv"
        // survives: "///a" keeps two, drops the third and counts 1.
        if (*in == sep && out[-1] == sep && out - 1 != path) {
            ++removed;
            continue;
        }
        *out++ = *in;
    }
    *out = '\0';
    return changed + removed;
}

CharString getFileName(const char* path) {
    CharString normal = normalizePath(path);
    const int at = lastSeparator(normal.ptr());
    return at < 0 ? normal : CharString(normal.ptr() + at + 1);
}

CharString getCurrentDirectory() {
    std::vector<char> buffer(256);
    while (!::getcwd(buffer.data(), buffer.size())) {
        // ERANGE means the path did not fit, so the buffer doubles from 256 to 512 and on; other
        // errors would not be cured by more room.
        if (errno != ERANGE) {
            return CharString();
        }
        buffer.resize(buffer.size() * 2);
    }
    return CharString(buffer.data());
}

int changeDirectoryToFileFolder(const char* file, char* folderOut, int folderCapacity) {
    // Emptied before anything can fail, so the early returns below need no cleanup.
    if (folderOut && folderCapacity > 0) {
        folderOut[0] = '\0';
    }
    if (!file || !*file) {
        return 0;
    }
    const CharString folder = getFileDirectory(joinPath(getCurrentDirectory().ptr(), file).ptr());
    // A file directly below the root has the root as its folder.
    const char* target = folder.isEmpty() ? "/" : folder.ptr();
    if (::chdir(target) != 0) {
        return 0;
    }
    if (folderOut) {
        strcpyN(folderOut, target, folderCapacity);
    }
    return 1;
}

int statUtf8(FileStat* record, const char* path) {
    struct stat st;
    // A null argument skips stat and would leave errno from some earlier call; zeroing it makes
    // that case answer EINVAL.
    errno = 0;
    if (!record || !path || ::stat(path, &st) != 0) {
        return errno != 0 ? errno : EINVAL;
    }
    record->size = int64_t(st.st_size);
    record->modificationTime = int64_t(st.st_mtime);
    record->accessTime = int64_t(st.st_atime);
    record->changeTime = int64_t(st.st_ctime);
    return 0;
}

int64_t getFileSize(const char* path) {
    FileStat record;
    if (!path || !*path || statUtf8(&record, path) != 0) {
        return -1;
    }
    return record.size;
}

} // namespace KUtils
