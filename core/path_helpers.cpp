/*
 * Builds, normalises and splits path text, and asks the system about files and folders. Two styles
 * live side by side: functions on a caller's fixed-size buffer, which stay within the given size,
 * and functions that return a CharString in normal form with '/' as the separator. Joining and
 * directory extraction both go through getNormalizedPath, so they accept either kind of slash.
 * createPathImpl works on its own copy of the path and makes the missing folders from the root
 * downwards.
 */
#include "core/path_helpers.h"

#include "core/text_encoding.h"
#include "core/text_utils.h"
#include "platform/os/file.h"
#include "platform/os/module_handle.h"

#include <cstring>
#include <string>

namespace KUtils {

namespace {

// Counts the terminator: createPathImpl accepts at most 259 characters.
constexpr int kMaxPath = 260;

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

// The length of the terminated text in buffer, or -1 when there is no terminator within size.
int terminatedLength(const char* buffer, int size) {
    if (!buffer || size < 1) {
        return -1;
    }
    const size_t n = strnlen(buffer, size_t(size));
    // strnlen answers size itself when it finds no terminator, which is told apart here from a
    // text that fits.
    return n < size_t(size) ? int(n) : -1;
}

} // namespace

void getTempPathUtf8(char* buffer, int size) {
    if (!buffer || size < 1) {
        return;
    }
    buffer[0] = 0;
    // A cut name would be another folder: only a whole one is taken.
    if (KovaOS::getTempFolder(buffer, size) >= size) {
        buffer[0] = 0;
    }
    if (!buffer[0]) {
        strcpyN(buffer, "/tmp", size);
    }
    stripTrailingSeparators(buffer, size);
}

// Answers 0 on success, -1 for an unusable buffer and otherwise the system's error code.
int getModuleFileNameUtf8(char* buffer, int size, const void* address) {
    if (!buffer || size <= 0) {
        return -1;
    }
    if (!address) {
        // An address inside this function selects the module that this code is linked into.
        address = reinterpret_cast<const void*>(&getModuleFileNameUtf8);
    }
    if (!KovaOS::moduleFileNameOf(address, buffer, size)) {
        return int(KovaOS::getLastError());
    }
    return 0;
}

// Appends in place and cuts the part when the buffer is full, without reporting it. A buffer with
// no terminator within size is left alone. One leading separator of the part is dropped, so "a"
// with "b" and "a/" with "/b" both give "a/b".
void appendPathComponent(char* buffer, const char* part, int size) {
    const int used = terminatedLength(buffer, size);
    if (used < 0) {
        return;
    }
    const bool hasPart = part && *part;
    int at = used;
    if (used > 0 && !isSeparator(buffer[used - 1]) && hasPart && at < size - 1) {
        buffer[at++] = '/';
    }
    if (hasPart) {
        const char* p = isSeparator(part[0]) ? part + 1 : part;
        while (*p && at < size - 1) {
            buffer[at++] = *p++;
        }
    }
    buffer[at] = 0;
}

void stripTrailingSeparators(char* buffer, int size) {
    int n = terminatedLength(buffer, size);
    // Stops at one character so that the root "/" survives. The length -1 of an unterminated
    // buffer also ends the loop at once.
    while (n > 1 && isSeparator(buffer[n - 1])) {
        buffer[--n] = 0;
    }
}

// The buffer is written only when the answer is true, so a caller can try several candidates in
// turn.
bool copyPathIfExists(char* buffer, int size, const char* path) {
    if (!path || !*path || !fileExistsUtf8(path)) {
        return false;
    }
    strcpyN(buffer, path, size);
    return true;
}

bool isDirectoryUtf8(const char* path) {
    const uint32_t attributes = KovaOS::getFileAttributes(path);
    // The error value is ruled out first, as its bits are not attributes.
    return attributes != KovaOS::INVALID_FILE_ATTRIBUTES &&
           (attributes & KovaOS::FILE_ATTRIBUTE_DIRECTORY);
}

CharString getNormalizedPath(const char* path) {
    if (!path || !*path) {
        return CharString();
    }
    std::string out;
    const char* p = path;
    // A leading pair is kept, since it marks a network path: "\\server\share" becomes
    // "//server/share".
    if (isSeparator(p[0]) && isSeparator(p[1])) {
        out = "//";
        p += 2;
    }
    while (*p) {
        if (isSeparator(*p)) {
            out += '/';
            // A run of mixed separators becomes one '/', so "a\/b" gives "a/b".
            while (isSeparator(*p)) {
                ++p;
            }
        } else {
            out += *p++;
        }
    }
    CharString result(out.c_str());
    resolveDotSegments(result);
    return result;
}

void normalizePath(CharString& path) {
    if (path.isEmpty()) {
        return;
    }
    path = getNormalizedPath(path.ptr());
}

CharString getFileDirectory(const char* path) {
    CharString normal = getNormalizedPath(path);
    // The separator is not part of the result: "a/b/c.txt" gives "a/b", and a bare name gives an
    // empty string.
    const int at = lastSeparator(normal.ptr());
    if (at < 0) {
        return CharString();
    }
    CharString folder;
    folder.assignN(normal.ptr(), at);
    return folder;
}

CharString joinPaths(const char* a, const char* b) {
    if (!a || !*a) {
        return getNormalizedPath(b);
    }
    if (!b || !*b) {
        return getNormalizedPath(a);
    }
    CharString normalB = getNormalizedPath(b);
    // Classified as written: a name with a single leading '\' is relative even though its
    // normal form starts with '/'.
    if (isAbsolutePath(b)) {
        return normalB;
    }
    const char* rest = normalB.c_str();
    // Drops the leading separators of the second part, so that the single one added below is the
    // only one between the parts.
    while (*rest == '/') {
        ++rest;
    }
    CharString joined = getNormalizedPath(a);
    // A folder that resolves to nothing ("a/..") adds nothing; the root folder "/" already
    // ends in a separator, and a second one would make "//name".
    const int length = joined.length();
    if (length > 0 && joined.ptr()[length - 1] != '/') {
        joined.append("/");
    }
    joined.append(rest);
    // Resolved again after joining, because a leading ".." in b can only be applied once a is in
    // front of it: "a/b" with "../c" becomes "a/c".
    resolveDotSegments(joined);
    return joined;
}

ErrorCode createPath(const char* path) {
    return createPathImpl(path, true);
}

// Makes each missing folder along the path. With lastIsDirectory false, the text after the last
// separator is taken as a file name and not created: "a/b/c.txt" makes "a" and "a/b".
ErrorCode createPathImpl(const char* path, bool lastIsDirectory) {
    static constexpr const char* kFunction = "createPathImpl";
    if (!path || !*path) {
        return makeError(kFunction, -1, "Empty string argument");
    }
    char work[1024];
    strcpyN(work, path, int(sizeof work));
    const int length = int(std::strlen(work));
    // The work buffer is far larger than this limit, so a path that had to be cut to fit it is
    // still refused here.
    if (length >= kMaxPath) {
        return makeError(kFunction, -1, "Path length exceeds MAX_PATH");
    }
    for (int i = 0; i < length; ++i) {
        if (work[i] == '\\') {
            work[i] = '/';
        }
    }
    // Skip the root: "X:/", a network path's "//server/", or a single leading '/'.
    int i = 0;
    if (length >= 3 && work[1] == ':' && work[2] == '/') {
        i = 2;
    } else if (length >= 2 && work[0] == '/' && work[1] == '/') {
        i = 2;
        while (i < length && work[i] != '/') {
            ++i;
        }
    }
    // For "//server/share/a" this leaves i at the start of "share", so the server name alone is
    // never queried or created.
    while (i < length && work[i] == '/') {
        ++i;
    }

    // A failure is remembered rather than returned, because a folder further down may still exist
    // or be creatable. Such a success clears it; otherwise the first failure since the last
    // success is reported.
    uint32_t pendingCode = 0;
    int pendingLength = 0;
    for (; i < length; ++i) {
        const bool atSeparator = work[i] == '/';
        // A level ends at a separator or, for a directory path, at the last character: "a/b" is
        // handled as "a" and then "a/b".
        if (!atSeparator && !(lastIsDirectory && i == length - 1)) {
            continue;
        }
        // The level as reported (with its separator) and as the system is asked (without it:
        // a trailing '/' would make a file in the way look missing).
        const std::string level(work, size_t(i) + 1);
        const std::string name(work, size_t(atSeparator ? i : i + 1));
        const uint32_t attributes = KovaOS::getFileAttributes(name.c_str());
        if (attributes != KovaOS::INVALID_FILE_ATTRIBUTES) {
            if (!(attributes & KovaOS::FILE_ATTRIBUTE_DIRECTORY)) {
                return makeError(kFunction, int(KovaOS::ERROR_ALREADY_EXISTS),
                                 "%s already exists, but is not a valid directory", level.c_str());
            }
            pendingCode = 0;
        } else if (KovaOS::createDirectory(name.c_str()) ||
                   KovaOS::getLastError() == KovaOS::ERROR_ALREADY_EXISTS) {
            // An already-exists failure counts as success, since the folder may have been made
            // elsewhere after the query above.
            pendingCode = 0;
        } else if (pendingCode == 0) {
            pendingCode = KovaOS::getLastError();
            pendingLength = int(level.size());
            // Zero means that no failure is pending, so a failure that left no error code needs
            // another code to be reported at all.
            if (pendingCode == 0) {
                pendingCode = KovaOS::ERROR_INVALID_FUNCTION;
            }
        }
    }
    if (pendingCode != 0) {
        const std::string level(work, size_t(pendingLength));
        return makeError(kFunction, int(pendingCode), "%s %s", level.c_str(),
                         getSystemErrorText(pendingCode).c_str());
    }
    return ErrorCode();
}

} // namespace KUtils
